// The subset of the Win32 API that the program calls, declared for POSIX.
// Names, values and layouts are those of Windows so that the engine compiles
// unchanged on both; the implementations live beside this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

#define WINAPI

typedef int BOOL;
typedef unsigned short WORD;
// Exactly 32 bits: `unsigned long`, its type on Windows, is 64 bits wide on most 64-bit POSIX
// systems and would change the struct layouts and where counters wrap.
typedef uint32_t DWORD;
typedef DWORD *LPDWORD;
typedef char CHAR;
typedef wchar_t WCHAR;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef void *HANDLE;
typedef void *HMODULE;
typedef void *LPOVERLAPPED;
// As wide as a pointer, which sets how many processors an affinity mask can show: 64 in a 64-bit
// build.
typedef uintptr_t DWORD_PTR, *PDWORD_PTR;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define MAX_PATH 260
// Not null, so a null test does not catch it. GetCurrentProcess returns this same value as its
// pseudo-handle, while CreateThread reports failure with null.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
// Has all 32 bits set, so compare with it before testing one attribute: masked with
// FILE_ATTRIBUTE_DIRECTORY it would look like a folder.
#define INVALID_FILE_ATTRIBUTES (static_cast<DWORD>(-1))

// The error codes that the stand-in, the engine or their tests name (winerror.h values).
#define ERROR_SUCCESS 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_NOT_SAME_DEVICE 17
#define ERROR_NO_MORE_FILES 18
#define ERROR_WRITE_PROTECT 19
#define ERROR_READ_FAULT 30
#define ERROR_GEN_FAILURE 31
#define ERROR_SHARING_VIOLATION 32
#define ERROR_LOCK_VIOLATION 33
#define ERROR_HANDLE_EOF 38
#define ERROR_NOT_SUPPORTED 50
#define ERROR_INVALID_PARAMETER 87
#define ERROR_DISK_FULL 112
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_INVALID_NAME 123
#define ERROR_DIR_NOT_EMPTY 145
#define ERROR_ALREADY_EXISTS 183
// Tells an unset variable from an empty one, as GetEnvironmentVariableA returns 0 for both. An
// empty value leaves the last error untouched, so clear that before the call.
#define ERROR_ENVVAR_NOT_FOUND 203
#define ERROR_TIMEOUT 1460
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_NO_DATA 232
#define ERROR_DIRECTORY 267
#define ERROR_CANT_RESOLVE_FILENAME 1921

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    // The size is high * 2^32 + low: 5 GiB is high 1, low 1073741824.
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

// Console
#define STD_INPUT_HANDLE (static_cast<DWORD>(-10))
#define STD_OUTPUT_HANDLE (static_cast<DWORD>(-11))
#define STD_ERROR_HANDLE (static_cast<DWORD>(-12))

#define ENABLE_PROCESSED_INPUT 0x0001
#define ENABLE_LINE_INPUT 0x0002
#define ENABLE_ECHO_INPUT 0x0004

#define FILE_TYPE_UNKNOWN 0x0000
#define FILE_TYPE_DISK 0x0001
#define FILE_TYPE_CHAR 0x0002
#define FILE_TYPE_PIPE 0x0003

#define KEY_EVENT 0x0001

#define RIGHT_ALT_PRESSED 0x0001
#define LEFT_ALT_PRESSED 0x0002
#define RIGHT_CTRL_PRESSED 0x0004
#define LEFT_CTRL_PRESSED 0x0008
#define SHIFT_PRESSED 0x0010
#define CAPSLOCK_ON 0x0080

#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2

typedef struct _KEY_EVENT_RECORD {
    BOOL bKeyDown;
    WORD wRepeatCount;
    WORD wVirtualKeyCode;
    WORD wVirtualScanCode;
    union {
        WCHAR UnicodeChar;
        CHAR AsciiChar;
    } uChar;
    DWORD dwControlKeyState;
} KEY_EVENT_RECORD;

typedef struct _INPUT_RECORD {
    WORD EventType;
    union {
        KEY_EVENT_RECORD KeyEvent;
    } Event;
} INPUT_RECORD, *PINPUT_RECORD;

typedef BOOL(WINAPI *PHANDLER_ROUTINE)(DWORD ctrl_type);

// Errors
DWORD GetLastError(void);
void SetLastError(DWORD code);

// File system
HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);
BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data);
BOOL FindClose(HANDLE find);
BOOL DeleteFileA(LPCSTR path);
BOOL RemoveDirectoryA(LPCSTR path);
BOOL SetFileAttributesA(LPCSTR path, DWORD attributes);
DWORD GetFileAttributesA(LPCSTR path);
DWORD GetFullPathNameA(LPCSTR path, DWORD size, LPSTR buffer, LPSTR *file_part);

// Text
DWORD CharUpperBuffA(LPSTR text, DWORD length);

// Console and handles
HANDLE GetStdHandle(DWORD which);
DWORD GetFileType(HANDLE handle);
BOOL GetConsoleMode(HANDLE handle, LPDWORD mode);
BOOL SetConsoleMode(HANDLE handle, DWORD mode);
BOOL ReadConsoleInputA(HANDLE handle, PINPUT_RECORD records, DWORD length, LPDWORD read);
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add);
BOOL WriteFile(HANDLE handle, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped);
BOOL ReadFile(HANDLE handle, LPVOID data, DWORD size, LPDWORD read, LPOVERLAPPED overlapped);

// Locks: a critical section may be entered again by the thread that holds it.
typedef struct _CRITICAL_SECTION {
    // SleepConditionVariableCS hands this straight to the pthread wait, which must be able to free
    // it completely. Entered twice, it could stay locked while its owner sleeps and keep out the
    // thread that should wake it.
    pthread_mutex_t mutex;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

typedef struct _CONDITION_VARIABLE {
    // Needs InitializeConditionVariable, which ties it to CLOCK_MONOTONIC. Timed waits compute
    // their deadline on that clock; read against the default realtime clock it would normally lie
    // far in the past, and the wait would end at once.
    pthread_cond_t cond;
} CONDITION_VARIABLE, *PCONDITION_VARIABLE;

// Tested before any deadline is computed; the next lower value is an ordinary timed wait of about
// 49.7 days.
#define INFINITE 0xFFFFFFFF

void InitializeConditionVariable(PCONDITION_VARIABLE condition);
// TRUE does not prove that the awaited state holds, since pthread waits may wake spuriously: test
// it again in a loop, as the work queue does. The timeout becomes an absolute time with a carry:
// 1500 ms from 10 s + 700000000 ns gives 11 s + 1200000000 ns, stored as 12 s + 200000000 ns.
BOOL SleepConditionVariableCS(PCONDITION_VARIABLE condition, LPCRITICAL_SECTION section, DWORD ms);
// A wake with nobody asleep is not remembered, so change the awaited state under the section that
// the sleeper holds.
void WakeConditionVariable(PCONDITION_VARIABLE condition);
void WakeAllConditionVariable(PCONDITION_VARIABLE condition);

// Threads
typedef DWORD(WINAPI *LPTHREAD_START_ROUTINE)(LPVOID parameter);
// Routine and parameter travel in a heap block that the new thread copies and frees, or the caller
// frees if creation fails. `security` and `flags` are ignored, `id` receives 0, and a stack size
// below PTHREAD_STACK_MIN leaves the default.
HANDLE CreateThread(LPVOID security, size_t stack_size, LPTHREAD_START_ROUTINE routine, LPVOID parameter,
                    DWORD flags, LPDWORD id);
HANDLE GetCurrentProcess(void);
// Both masks get the same value, built from the number of usable processors and not from their
// positions: 6 of them give 0x3F, whichever they are.
BOOL GetProcessAffinityMask(HANDLE process, PDWORD_PTR process_mask, PDWORD_PTR system_mask);

// Environment
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);

// Process
LPSTR GetCommandLineA(void);
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
[[noreturn]] void ExitProcess(unsigned int status);
void Sleep(DWORD milliseconds);
// Milliseconds since some moment before the process began; wraps around.
DWORD GetTickCount(void);
