// The argument vector, split from the process's command line by the program
// itself, with DOS wildcard arguments expanded.
#pragma once

extern int arg_count;
extern char **arg_vector;
extern int arg_capacity;  // slots allocated in arg_vector, a multiple of 16

void build_argv(void);
void append_arg(const char *text, bool copy);
void expand_wild_arg(char *token);

// The first entry that names no one thing (a wildcard whose directory part
// or match is a case twin, or a match that is path syntax), where the run
// stops with "Invalid path or filename!"; null when there is none.
extern const char *arg_refused;

// Whether an entry is a token as the user typed it, not a match of the
// expansion (whose names were checked as they were listed).
bool arg_is_typed(const char *entry);

// Test seam: when set to N > 0, the Nth allocation of the vector's storage
// from now on fails as if memory had run out; 0 lets every one succeed.
extern int arg_failing_allocation;

// Test seam: frees what the last build_argv allocated and empties the vector,
// so that a test can build it again without leaking. The program never calls it.
void free_argv(void);
