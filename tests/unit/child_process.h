// A part of a test that needs a process of its own (it ends the process,
// takes signals, changes the process for good or leaves its namespace): the
// test binary started again to run that part alone, from its main, as the
// program itself starts. No test forks.
#pragma once

#include <string>
#include <vector>

typedef int (*child_body)(const char *arg);

// Lists `body` under `name` for the test binary's main; CHILD_BODY does it.
bool list_child_body(const char *name, child_body body);

// A child's part: returns the child's exit status. `arg` is the text the
// test passed, "" when none.
#define CHILD_BODY(name)                                                 \
    static int name(const char *arg);                                    \
    static const bool name##_listed = list_child_body(#name, name);      \
    static int name([[maybe_unused]] const char *arg)

// In the test binary's main, before GoogleTest sees the arguments and
// while the current directory is the one it started in (run_child starts
// this file again): true when the process was started as a child, with the
// body's exit status in `status`.
bool run_child_body_if_asked(int argc, char **argv, int *status);

// A descriptor of this process that the child has as `target`.
struct child_fd {
    int target;
    int source;
};

// Runs the body listed as `name` with `arg` in a child started from the
// test binary's own file, in the current directory, with `fds` given as
// they say and every other descriptor as it is here, and waits for it.
// Returns its wait status, or -1 when it could not be started. What the
// child writes into a pipe is read after it ended: no more than a pipe holds.
int run_child(const char *name, const std::string &arg = "", const std::vector<child_fd> &fds = {});

// Everything that `fd` gives until its end.
std::string read_all(int fd);
