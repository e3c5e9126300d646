// The three standard handles: how they are numbered, what GetFileType says
// of each, and the closed descriptors a process may start with.
#include "console.h"

#include <cerrno>
#include <unistd.h>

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

// The null device, opened without following a link, or -1: the /dev of a
// container, or one that someone else mounted, may hold a link or a file
// there, and whatever standard output then wrote would go into it.
static int open_null_device(void)
{
    int fd = posix_calls.openat(AT_FDCWD, "/dev/null", O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    struct stat st;
    if (posix_calls.fstat(fd, &st) == 0 && posix_is_null_device(st)) {
        posix_calls.fcntl(fd, F_SETFL, 0);  // O_NONBLOCK was only for opening an odd node
        return fd;
    }
    posix_calls.close(fd);
    return -1;
}

// Without the null device: a pipe end with nothing at the other end, which
// no one outside can reach. Standard input gets the read end (the end of
// input at once), an output the write end (each write fails, as one to a
// closed handle does).
static int open_dead_pipe_end(int fd)
{
    int ends[2];
    if (posix_calls.pipe(ends) != 0)
        return -1;
    int keep = fd == 0 ? 0 : 1;
    posix_calls.close(ends[1 - keep]);
    return ends[keep];
}

// A process started with fd 0, 1 or 2 closed would hand those numbers to the
// next descriptors it opens (the event pipe, a listed directory), and standard
// input or output would then mean that. As a Windows process sees no handle
// there, they are filled before anything else opens one: by the null device,
// else by a dead pipe end. A process that cannot fill them, with no
// descriptor left in the system, ends at once.
void posix_fill_standard_fds(void)
{
    for (int fd = 0; fd < 3; fd++) {
        if (posix_calls.fcntl(fd, F_GETFD, 0) != -1 || errno != EBADF)
            continue;
        int filler = open_null_device();
        if (filler < 0)
            filler = open_dead_pipe_end(fd);
        if (filler < 0)
            _exit(1);
        if (filler != fd) {
            posix_calls.dup2(filler, fd);
            posix_calls.close(filler);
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
