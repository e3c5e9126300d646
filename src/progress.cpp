#include "progress.h"

#include "platform.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

// Each thread counts into a slot of its own, a cache line apart from the
// others, so that counting takes no lock and no line is shared between
// threads; the line sums the slots. A slot may be shared only past
// MAX_SLOTS threads, which the atomic adds keep right.
enum { MAX_SLOTS = 64 };
struct alignas(64) progress_slot {
    std::atomic<unsigned> files{0};
    std::atomic<unsigned> dirs{0};
};
static progress_slot slots[MAX_SLOTS];
static std::atomic<int> slots_taken{0};
static thread_local progress_slot *own_slot;

static const DWORD interval_ms = 100;
static std::atomic<bool> progress_on{false};
static HANDLE err_handle;
static DWORD started_ms;
// When the line is next due. The thread whose step finds it passed takes
// the next due time for itself, so that only it writes the line.
static std::atomic<DWORD> next_due_ms;
// Held while a line is written, so that two never mix (the last one with
// one being written, or two of a slow console): a step that finds it held
// leaves that line out rather than wait.
static CRITICAL_SECTION progress_lock;

static bool is_console(HANDLE handle)
{
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode);
}

void progress_setup(bool may_prompt)
{
    err_handle = GetStdHandle(STD_ERROR_HANDLE);
    if (may_prompt || is_console(GetStdHandle(STD_OUTPUT_HANDLE)) || !is_console(err_handle))
        return;
    InitializeCriticalSection(&progress_lock);
    started_ms = GetTickCount();
    next_due_ms.store(started_ms + interval_ms);
    progress_on.store(true);
}

static progress_slot *slot(void)
{
    if (own_slot == nullptr)
        own_slot = &slots[slots_taken.fetch_add(1) % MAX_SLOTS];
    return own_slot;
}

static void write_line(DWORD now, const char *end)
{
    unsigned files = 0, dirs = 0;
    for (progress_slot &counted : slots) {
        files += counted.files.load(std::memory_order_relaxed);
        dirs += counted.dirs.load(std::memory_order_relaxed);
    }
    DWORD elapsed = now - started_ms;
    char line[128];
    int size = snprintf(line, sizeof line, "\rPLIM: %u %s deleted, %u %s removed, %lu.%lu s%s",
                        files, files == 1 ? "file" : "files", dirs, dirs == 1 ? "directory" : "directories",
                        static_cast<unsigned long>(elapsed / 1000), static_cast<unsigned long>(elapsed % 1000 / 100),
                        end);
    if (size > 0)
        write_console_text(err_handle, line, static_cast<DWORD>(size));
}

// At each step: one clock read, and the line written only once it is due.
static void step_done(void)
{
    DWORD now = GetTickCount();
    DWORD due = next_due_ms.load(std::memory_order_relaxed);
    if (static_cast<int32_t>(now - due) < 0 || !next_due_ms.compare_exchange_strong(due, now + interval_ms))
        return;
    if (!TryEnterCriticalSection(&progress_lock))
        return;
    if (progress_on.load())
        write_line(now, "");
    LeaveCriticalSection(&progress_lock);
}

void progress_file_deleted(void)
{
    if (!progress_on.load(std::memory_order_relaxed))
        return;
    slot()->files.fetch_add(1, std::memory_order_relaxed);
    step_done();
}

void progress_dir_removed(void)
{
    if (!progress_on.load(std::memory_order_relaxed))
        return;
    slot()->dirs.fetch_add(1, std::memory_order_relaxed);
    step_done();
}

void progress_end(void)
{
    if (!progress_on.load() || !TryEnterCriticalSection(&progress_lock))
        return;
    if (progress_on.exchange(false))
        write_line(GetTickCount(), "\r\n");
    LeaveCriticalSection(&progress_lock);
}
