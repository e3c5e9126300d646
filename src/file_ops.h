// The walk's file operations: each returns 0, or -1 on a failure, with its
// error number set for report_error (error_number).
#pragma once

#include "platform.h"

#include <cstddef>

int clear_attributes(const char *path);
int erase_file(const char *path);
int erase_dir(const char *path);

// Text made at the size it needs.
struct text_buffer {
    char *text;
    size_t size;
};
// Grows `buffer` to hold `size` bytes, its text kept; false when memory ran
// out, with the last error saying so.
bool reserve(text_buffer *buffer, size_t size);

// The full path of `path`, made at the size it needs, in a buffer of the
// calling thread that its next call reuses; null with the last error set.
const char *full_path(const char *path);
