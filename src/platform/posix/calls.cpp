// The POSIX calls of the stand-in, reached through one table so that a test
// can make any of them fail.
#include "core.h"
#include "test_seams.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

// openat is variadic; the table wants a plain signature.
static int real_openat(int dirfd, const char *path, int flags, mode_t mode)
{
    return ::openat(dirfd, path, flags, mode);
}

static ssize_t real_read(int fd, void *buf, size_t size)
{
    return ::read(fd, buf, size);
}

static ssize_t real_write(int fd, const void *buf, size_t size)
{
    return ::write(fd, buf, size);
}

// fcntl is variadic too; every command the stand-in gives takes an int.
static int real_fcntl(int fd, int command, int arg)
{
    return ::fcntl(fd, command, arg);
}

// constexpr, so that posix_calls below is set before any constructor runs.
#define REAL_CALL(name, real, result, params) real,
constexpr posix_call_table posix_real_calls = {POSIX_CALLS(REAL_CALL)};
#undef REAL_CALL

posix_call_table posix_calls = posix_real_calls;

// ---- The entries by name --------------------------------------------------------

struct call_entry {
    const char *name;
    const std::type_info &type;
    void (*set)(posix_any_call call);  // a call of the entry's own type
    void (*reset)(void);
};

#define CALL_ENTRY(name, real, result, params)                                                \
    {#name, typeid(decltype(posix_calls.name)),                                              \
     [](posix_any_call call) { posix_calls.name = reinterpret_cast<result(*) params>(call); }, \
     [] {                                                                                     \
         if (posix_calls.name != posix_real_calls.name)                                       \
             posix_calls.name = posix_real_calls.name;                                        \
     }},
static const call_entry call_entries[] = {POSIX_CALLS(CALL_ENTRY)};
#undef CALL_ENTRY

static const call_entry *entry_named(const char *name)
{
    for (const call_entry &entry : call_entries)
        if (strcmp(entry.name, name) == 0)
            return &entry;
    return nullptr;
}

bool posix_set_call_typed(const char *name, posix_any_call call, const std::type_info &type)
{
    const call_entry *entry = entry_named(name);
    if (!entry || entry->type != type)
        return false;
    entry->set(call);
    return true;
}

bool posix_reset_call(const char *name)
{
    const call_entry *entry = entry_named(name);
    if (!entry)
        return false;
    entry->reset();
    return true;
}

void posix_reset_calls(void)
{
    for (const call_entry &entry : call_entries)
        entry.reset();
}

const char *posix_call_name(size_t index)
{
    return index < sizeof call_entries / sizeof call_entries[0] ? call_entries[index].name : nullptr;
}
