// The file operations of the walk, each setting the error number when it fails,
// and the buffers it makes at the size they need.
#include "file_ops.h"

#include "errors.h"

#include <cstdlib>

int clear_attributes(const char *path)
{
    return SetFileAttributesA(path, 0) ? 0 : set_error_from_os();
}

int erase_file(const char *path)
{
    return call_while_busy(DeleteFileA, path, BUSY_RETRY_TRIES) ? 0 : set_error_from_os();
}

int erase_dir(const char *path)
{
    return call_while_busy(RemoveDirectoryA, path, BUSY_RETRY_TRIES) ? 0 : set_error_from_os();
}


bool reserve(text_buffer *buffer, size_t size)
{
    if (size <= buffer->size)
        return true;
    size_t grown = buffer->size ? buffer->size : 256;
    while (grown < size)
        grown *= 2;
    char *text = static_cast<char *>(realloc(buffer->text, grown));
    if (text == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    buffer->text = text;
    buffer->size = grown;
    return true;
}

static thread_local text_buffer full_buffer;

const char *full_path(const char *path)
{
    // Asked for its size, then called with it; asked again should the
    // answer have grown in between.
    DWORD size = GetFullPathNameA(path, 0, nullptr, nullptr);
    for (;;) {
        if (size == 0 || !reserve(&full_buffer, size))
            return nullptr;
        DWORD length = GetFullPathNameA(path, size, full_buffer.text, nullptr);
        if (length == 0)
            return nullptr;
        if (length < size)
            return full_buffer.text;
        size = length;
    }
}
