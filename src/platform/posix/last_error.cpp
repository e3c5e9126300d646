// The calling thread's last error, and errno turned into the Win32 code that
// Windows gives for the same failure.
#include "core.h"

#include <cerrno>

// Keeps one error code per thread, zero until first set, so a failure on one thread cannot
// overwrite another's code. Failing calls store a Win32 code directly or pass an errno through the
// translation table, and both routes end in the same setter.
static thread_local DWORD last_error;

// Reading does not reset the code; it stays until the next store on this thread.
DWORD GetLastError(void)
{
    return last_error;
}

void SetLastError(DWORD code)
{
    last_error = code;
}

// `missing_is_path` affects ENOENT alone: opening a directory to list passes true and gets
// ERROR_PATH_NOT_FOUND. Values from POSIX_WIN32_ERRNO_BASE up skip the table, so base + 5 returns
// 5.
DWORD win32_error_from_errno(int err, bool missing_is_path)
{
    // Lets a stub name any Win32 code, including those no errno reaches.
    if (err >= POSIX_WIN32_ERRNO_BASE)
        return static_cast<DWORD>(err - POSIX_WIN32_ERRNO_BASE);
    switch (err) {
    case 0:            return ERROR_SUCCESS;
    case ENOENT:       return missing_is_path ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR:      return ERROR_PATH_NOT_FOUND;
    case EPERM:        return ERROR_ACCESS_DENIED;
    case EACCES:       return ERROR_ACCESS_DENIED;
    case EISDIR:       return ERROR_ACCESS_DENIED;
    case ENOTEMPTY:    return ERROR_DIR_NOT_EMPTY;
    case EEXIST:       return ERROR_ALREADY_EXISTS;
    case EBUSY:        return ERROR_SHARING_VIOLATION;
    case ETXTBSY:      return ERROR_SHARING_VIOLATION;
    case EAGAIN:       return ERROR_SHARING_VIOLATION;
    case EROFS:        return ERROR_WRITE_PROTECT;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC:       return ERROR_DISK_FULL;
    case EDQUOT:       return ERROR_DISK_FULL;
    case EIO:          return ERROR_GEN_FAILURE;
    case EMFILE:       return ERROR_TOO_MANY_OPEN_FILES;
    case ENFILE:       return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:       return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:        return ERROR_INVALID_HANDLE;
    case ENOTTY:       return ERROR_INVALID_HANDLE;
    case EINVAL:       return ERROR_INVALID_PARAMETER;
    case EFAULT:       return ERROR_INVALID_PARAMETER;
    case EXDEV:        return ERROR_NOT_SAME_DEVICE;
    case ELOOP:        return ERROR_CANT_RESOLVE_FILENAME;
    case EILSEQ:       return ERROR_INVALID_NAME;
    case EPIPE:        return ERROR_NO_DATA;  // a write to a pipe whose reader has gone
    case ENOTSUP:      return ERROR_NOT_SUPPORTED;
    case ENOSYS:       return ERROR_INVALID_FUNCTION;
    // An errno without a row still reports a failure, not ERROR_SUCCESS.
    default:           return ERROR_GEN_FAILURE;
    }
}

// `err` comes by value, so a caller can save errno before cleanup calls change it.
void set_last_error_from_errno(int err, bool missing_is_path)
{
    SetLastError(win32_error_from_errno(err, missing_is_path));
}

// Always returns FALSE, letting a BOOL function such as FindClose set the code and return in one
// statement.
BOOL posix_fail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}
