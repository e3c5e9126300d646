// Shared helpers of the in-process tests: captured standard output, scripted
// standard input, throw-away directory trees.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

// Standard output goes to a file until capture_end, which returns its bytes.
void capture_begin();
std::string capture_end();
// The bytes of the file at `path`; empty when it cannot be read.
std::string read_whole_file(const std::string &path);

// Standard input reads these bytes (a pipe: no console), then end of input.
void script_input(const std::string &bytes);
void restore_input();

// The folder for temporary files: TMPDIR, else the system's default.
std::string temp_folder();

// A fresh folder below `under` (the temporary folder when null) in `folder`,
// and the process's current directory moved into it; a failure is fatal to
// the test (call it through ASSERT_NO_FATAL_FAILURE). remove_scratch goes
// back and deletes it, read-only entries included.
void make_scratch(std::string &folder, const char *under = nullptr);
void remove_scratch(const std::string &folder);
// Deletes a folder the test made, read-only entries included.
void remove_folder(const std::string &folder);

// Creates entries below the current directory, in the tree notation of the
// end-to-end tables (tests/toolkit/trees.py): "A/" a directory, "A/F" a file
// holding its path and a newline, "A/F=text" one holding that text, "ro A/R"
// a read-only file, "L -> target" a symbolic link; parents are implied.
void make_tree(const std::vector<std::string> &entries);
// Every path below `folder`, directories with a trailing '/'.
std::set<std::string> list_tree(const std::string &folder);

// The whole listing of `pattern` in the order FindFirstFileA and
// FindNextFileA give it: names and attributes.
std::vector<std::pair<std::string, unsigned long>> list_entries(const std::string &pattern);

// All run options and did_something clear, as at start.
void reset_run_state();

// How long a test waits for an event it has arranged: one that has not
// come by then is the test's failure, never its pass.
#include <chrono>
const std::chrono::seconds EVENT_DEADLINE(10);

// With posix_calls.pthread_create pointed at it, the threads CreateThread
// starts are joinable, and join_started_threads waits until every one of
// them has ended (its routine returned and the stand-in done with it).
#include <pthread.h>
int joinable_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *), void *arg);
void join_started_threads();
