// The one place that chooses the platform: the real Win32 headers on Windows,
// our POSIX stand-in everywhere else. Nothing above this header tests the platform.
#pragma once

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include "posix/win32_api.h"
#endif

// Windows keeps a deleted file's name until the last handle to it closes (a
// virus scanner or an indexer often holds one for a moment), so removing the
// emptied directory right after can fail for a moment. There, a removal is
// tried again a few times; elsewhere once is enough.
#ifdef _WIN32
#define BUSY_RETRY_TRIES 10
#else
#define BUSY_RETRY_TRIES 1
#endif
#define BUSY_RETRY_PAUSE_MS 50

// The POSIX stand-in refuses a typed name that several entries answer to
// when case is ignored; Windows (a case-sensitive directory) and Wine take
// one of them. There the program itself lists the directory to tell.
#ifdef _WIN32
#define SYSTEM_REFUSES_CASE_TWINS false
#else
#define SYSTEM_REFUSES_CASE_TWINS true
#endif

// The platform's start, first in main: what a Windows process has before its
// main runs. The POSIX stand-in fills descriptors 0-2 where closed, ignores
// SIGPIPE and keeps argc and argv for GetCommandLineA. On Windows it starts
// the watch on the program's threads (thread_watch.cpp).
void platform_start(int argc, char **argv);

// Every thread the program starts is watched as it starts: under Wine a
// signal (SIGQUIT) can end one thread alone, without a word to the process,
// and that end is then taken for the Ctrl-Break it stands for. A POSIX
// signal is the whole process's, so there nothing is watched.
#ifdef _WIN32
void watch_thread(HANDLE thread);
#else
inline void watch_thread(HANDLE) {}
#endif

// Whether a walk may hand the listing of a directory to another thread: each
// thread that walks holds open listings of its own, and where the process
// may hold few open directories (a POSIX limit on descriptors), the thread
// that meets a directory keeps it, and with it what one thread needs to go
// on alone. Windows has no such limit.
#ifdef _WIN32
inline bool listings_may_spread(void) { return true; }
#else
bool listings_may_spread(void);
#endif

// What the walk tells the platform of its threads: the processors the
// process may run on, and how many of its workers are at work (not asleep),
// read as it goes. The POSIX look-ahead (a reader and closers beside the
// first thread's walk) runs only on a processor that none of them needs;
// until it is told, it does not run. Windows has no look-ahead.
#ifdef _WIN32
inline void platform_walk_threads(int, int (*)(void)) {}
#else
void platform_walk_threads(int processors, int (*workers_at_work)(void));
#endif

// Whether the output shows names on a console, as the output found it:
// there a name's control characters show as '?', and the POSIX stand-in
// lists such a name under an alias spelt so, so that the name shown, typed
// back, finds the entry. Windows shows every character as it is.
#ifdef _WIN32
inline void platform_names_on_console(bool) {}
#else
void platform_names_on_console(bool on_console);
#endif

typedef BOOL(WINAPI *path_operation)(LPCSTR path);

// Calls `operation` up to `tries` times while it fails with
// ERROR_DIR_NOT_EMPTY or ERROR_SHARING_VIOLATION, pausing between tries;
// the last failure's code stays in GetLastError.
BOOL call_while_busy(path_operation operation, LPCSTR path, int tries);

// Writes `size` bytes of text in the process's code page to the console
// behind `console` as the characters they spell, whatever the console's own
// output code page, and changes no console setting. Windows converts them
// for WriteConsoleW; a POSIX terminal takes the bytes as they are.
BOOL write_console_text(HANDLE console, const char *text, DWORD size);

// Copies text that is data (a name, a path, an argument: never the
// program's own messages) into `shown` as the console is to show it, and
// returns its length, never more than `size`. A POSIX terminal acts on
// control characters, so each C0, DEL and C1 control (U+0080 to U+009F, and
// a byte 0x80 to 0x9F that is no part of valid UTF-8) shows as '?'; a
// Windows console draws every character, so there the text is unchanged.
DWORD console_shown_text(const char *text, DWORD size, char *shown);
