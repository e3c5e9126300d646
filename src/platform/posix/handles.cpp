// The three standard handles: how they are numbered, what GetFileType says
// of each, and the closed descriptors a process may start with.
#include "stand_in.h"

#include <cerrno>

// The standard handles are 3, 7 and 11, as an old Windows console numbers
// them: never NULL nor INVALID_HANDLE_VALUE, and never a valid pointer.
static HANDLE handle_of_fd(int fd)
{
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd * 4 + 3));
}

int posix_fd_of_handle(HANDLE handle)
{
    intptr_t value = reinterpret_cast<intptr_t>(handle);
    if (value != 3 && value != 7 && value != 11)
        return -1;
    return static_cast<int>(value / 4);
}

// A process started with fd 0, 1 or 2 closed would hand those numbers to the
// next descriptors it opens (the event pipe, a listed directory), and standard
// input or output would then mean that. As a Windows process sees no handle
// there, they are taken by /dev/null before anything else runs.
__attribute__((constructor)) static void occupy_closed_standard_fds()
{
    for (int fd = 0; fd < 3; fd++) {
        if (posix_calls.fcntl(fd, F_GETFD, 0) != -1 || errno != EBADF)
            continue;
        int null_fd = posix_calls.openat(AT_FDCWD, "/dev/null", O_RDWR, 0);
        if (null_fd >= 0 && null_fd != fd) {
            posix_calls.dup2(null_fd, fd);
            posix_calls.close(null_fd);
        }
    }
}

HANDLE GetStdHandle(DWORD which)
{
    switch (which) {
    case STD_INPUT_HANDLE:  return handle_of_fd(0);
    case STD_OUTPUT_HANDLE: return handle_of_fd(1);
    case STD_ERROR_HANDLE:  return handle_of_fd(2);
    default:
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
}

DWORD GetFileType(HANDLE handle)
{
    int fd = posix_fd_of_handle(handle);
    struct stat st;
    if (fd < 0 || posix_calls.fstat(fd, &st) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FILE_TYPE_UNKNOWN;
    }
    if (S_ISCHR(st.st_mode))
        return FILE_TYPE_CHAR;  // a terminal, /dev/null, as the NUL device is on Windows
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return FILE_TYPE_PIPE;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode))
        return FILE_TYPE_DISK;
    SetLastError(ERROR_SUCCESS);
    return FILE_TYPE_UNKNOWN;
}
