// The worker threads of a walk: subtrees of the tree handed to them, each
// cleared by one worker through the same walk, while the thread that
// handed it out goes on with what comes after it.
#pragma once

#include "platform.h"

#include <cstddef>

struct out_segment;

// The subtrees handed out from one directory of a walk, which goes only
// once they are all done.
struct task_group {
    int pending;
    bool stopped;  // one of them stopped: the directory stays
};

// A subtree handed out: its directory's path and listing, open with its
// first entry, and the output segment its lines go in.
struct walk_task {
    char *path;
    size_t length;
    HANDLE listing;
    WIN32_FIND_DATAA first;
    out_segment *segment;
    task_group *group;
};

// Threads that walk, the first one included: PLIM_JOBS, else one a
// processor the process may run on, at most 16. 1: the walk is one thread's.
int walk_jobs(void);
// Tells the platform, before a walk, the processors the process may run on
// and how it counts the workers at work (platform_walk_threads).
void workers_tell_platform(void);
// Sleeps on `condition` as SleepConditionVariableCS does, untimed: a worker
// asleep is not at work.
void worker_sleep(CONDITION_VARIABLE *condition, CRITICAL_SECTION *lock);
// Starts the workers, once; false when none could start.
bool workers_start(void);
// Returns once every worker started is asleep, waiting for a task: the
// process may end then without cutting a thread's start or end short, and
// what the workers did is seen by the caller.
void workers_settle(void);
// A place for a task: a worker that is idle, or (for the walk's first
// thread, in the top directory) a place in the queue behind the workers at
// tasks, kept for the caller until it gives a task; false when there is none.
bool worker_reserve(bool at_top);
void worker_unreserve(void);
// Gives the task to the place reserved; the group counts it.
void worker_give(walk_task *task);
// Waits until every task of the group is done and frees it; false when one
// of them stopped. A null group has nothing to wait for.
bool group_wait(task_group *group);

// Clears the subtree of a task on the calling thread (walk.cpp).
int walk_subtree(walk_task *task);
