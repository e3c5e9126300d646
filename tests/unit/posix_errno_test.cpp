// errno to Win32 codes, and the per-thread last error.
#include "posix/stand_in.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

TEST(PosixErrno, TableGivesTheCodesWindowsGives)
{
    struct row {
        int err;
        bool missing_is_path;
        DWORD code;
    };
    const row rows[] = {
        {0,            false, ERROR_SUCCESS},
        {ENOENT,       false, ERROR_FILE_NOT_FOUND},
        {ENOENT,       true,  ERROR_PATH_NOT_FOUND},
        {ENOTDIR,      false, ERROR_PATH_NOT_FOUND},
        {EACCES,       false, ERROR_ACCESS_DENIED},
        {EPERM,        false, ERROR_ACCESS_DENIED},
        {EISDIR,       false, ERROR_ACCESS_DENIED},
        {ENOTEMPTY,    false, ERROR_DIR_NOT_EMPTY},
        {EBUSY,        false, ERROR_SHARING_VIOLATION},
        {ETXTBSY,      false, ERROR_SHARING_VIOLATION},
        {EROFS,        false, ERROR_WRITE_PROTECT},
        {ENAMETOOLONG, false, ERROR_FILENAME_EXCED_RANGE},
        {ENOSPC,       false, ERROR_DISK_FULL},
        {EDQUOT,       false, ERROR_DISK_FULL},
        {EIO,          false, ERROR_GEN_FAILURE},
        {EMFILE,       false, ERROR_TOO_MANY_OPEN_FILES},
        {ENFILE,       false, ERROR_TOO_MANY_OPEN_FILES},
        {ENOMEM,       false, ERROR_NOT_ENOUGH_MEMORY},
        {EBADF,        false, ERROR_INVALID_HANDLE},
        {EINVAL,       false, ERROR_INVALID_PARAMETER},
        {EXDEV,        false, ERROR_NOT_SAME_DEVICE},
        {ELOOP,        false, ERROR_CANT_RESOLVE_FILENAME},
        {EPIPE,        false, ERROR_NO_DATA},
        {ECHILD,       false, ERROR_GEN_FAILURE},
    };
    for (const row &r : rows)
        EXPECT_EQ(win32_error_from_errno(r.err, r.missing_is_path), r.code) << "errno " << r.err;
}

TEST(PosixErrno, StubErrnoAboveTheBaseNamesTheCodeItself)
{
    EXPECT_EQ(win32_error_from_errno(POSIX_WIN32_ERRNO_BASE + 33, false), 33u);
    EXPECT_EQ(win32_error_from_errno(POSIX_WIN32_ERRNO_BASE + 0, true), 0u);
    EXPECT_EQ(win32_error_from_errno(POSIX_WIN32_ERRNO_BASE + 65541, false), 65541u);
    set_last_error_from_errno(POSIX_WIN32_ERRNO_BASE + 299, false);
    EXPECT_EQ(GetLastError(), 299u);
}

TEST(PosixErrno, LastErrorIsPerThread)
{
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD seen_there = 1;
    std::thread other([&] {
        seen_there = GetLastError();
        SetLastError(ERROR_DIR_NOT_EMPTY);
    });
    other.join();
    EXPECT_EQ(seen_there, 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
}
