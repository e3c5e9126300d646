// What only the tests (and the fault program) reach of the POSIX stand-in:
// the call table by name, and the seams that put the process somewhere
// else than where it runs.
#pragma once

#include "core.h"

#include <typeinfo>

// The real calls, as the table starts.
extern const posix_call_table posix_real_calls;

// The entries by name, for tests and the fault program. posix_set_call
// points one at `call`, which must have the entry's own type: false, with
// nothing changed, for an unknown name or another type. posix_reset_call
// puts the real call back in one entry (false for an unknown name),
// posix_reset_calls in all. An entry already real is not written again:
// the stand-in's own threads may be reading it.
typedef void (*posix_any_call)(void);
bool posix_set_call_typed(const char *name, posix_any_call call, const std::type_info &type);
template <typename F> bool posix_set_call(const char *name, F *call)
{
    return posix_set_call_typed(name, reinterpret_cast<posix_any_call>(call), typeid(F *));
}
bool posix_reset_call(const char *name);
void posix_reset_calls(void);
// The name of entry `index` in table order, or null past the last.
const char *posix_call_name(size_t index);

// Test seam: the folder that a drive letter (and a path starting with a
// backslash) names; null puts back the real root "/".
void posix_set_drive_root(const char *folder);
// The current directory is read once and kept; a test that changes it makes
// the stand-in read it again.
void posix_forget_cwd(void);

// Test seam: the text GetCommandLineA returns; null goes back to the one
// rebuilt from the process's own arguments.
void posix_set_command_line(const char *line);

// The command line GetCommandLineA rebuilds from argv: the program name in
// quotes, then each argument quoted so that the program's own splitting gives
// it back unchanged, with * and ? left outside quotes. The result is malloc'd.
char *posix_build_command_line(int argc, const char *const *argv);

// Test seam: waits until the helpers have nothing left to do, so that a
// test may put other calls into the table.
void posix_ahead_settle(void);

// Test seam: counts again, once the helpers have settled, how many
// descriptors the look-ahead may hold, as a new process would: a test that
// lowered the limit, or made the walk give its descriptors back, otherwise
// leaves the look-ahead of every later test in the process holding none.
void posix_ahead_recount(void);
