#include "output.h"

#include "file_ops.h"
#include "platform.h"
#include "workers.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Standard output in text mode, as a console program's C runtime gives it:
// every '\n' leaves as "\r\n", so both builds write the same bytes.

static HANDLE out_handle = INVALID_HANDLE_VALUE;
static bool out_unbuffered = true;
static bool out_console = false;
static char out_buffer[512];
static size_t out_used = 0;
static bool out_at_line_start = true;

// The buffer and every write are the output lock's. A step of the walk that
// changes the tree holds the step lock from its last look at `run_ending` to
// the end of its line, so that a run ended meanwhile still shows that line.
// Once a run is being ended no step begins, the walk's thread writes nothing
// but the line of the step in hand, and the handler keeps both locks until
// the process is gone: nothing follows the record's last line.
// Each thread of a walk has its own step lock, taken in the order threads
// first begin a step.
static CRITICAL_SECTION out_lock;
enum { MAX_STEP_THREADS = 64 };
static CRITICAL_SECTION step_locks[MAX_STEP_THREADS];
static std::atomic<int> step_threads{0};
static thread_local int own_step_lock = -1;
static bool locks_ready = false;
static std::atomic<bool> run_ending{false};
static std::atomic<bool> record_closed{false};
static thread_local bool in_step = false;

// Segments of a walk in several threads, in the order of the tree, from the
// head, which goes straight out; each is written by one thread, and all of
// them are the output lock's (`stopped` is read without it too). A segment
// that becomes the head has what it held written then. The text held is what
// the segment's thread formatted, line ends not yet made CR LF.
//
// A failure stops the walk by the order of the tree: every segment after the
// failing one is stopped (its thread takes no further step), and those before
// it go on to their end, as one thread would have done them. Only the first
// failure in that order is told: one met in a segment already stopped, or
// stopped later by a failure before it, has its text (from `failure_at` on)
// dropped. Stopped segments are always the last ones of the list.
struct out_segment {
    out_segment *next;
    text_buffer held;  // its text, `used` bytes of it
    size_t used;
    std::atomic<size_t> steps;  // steps reserved in it while it was held
    bool done;                  // its thread is done with it
    std::atomic<bool> stopped;  // a failure before it in the tree
    bool failed;                // its thread met a failure, told from `failure_at`
    size_t failure_at;
};
static std::atomic<out_segment *> head_segment;
static thread_local out_segment *own_segment;
static CONDITION_VARIABLE head_moved;  // the head moved, room was made, or segments were stopped

// What may be held behind the head: a held segment's thread reserves each of
// its steps in `held_steps` before the step begins, and the reservations go
// once the segment's text goes out. So a failure finds at most
// held_steps_max items done after it in the tree, whatever the threads.
// Memory: a step begins in a held segment only while at most held_bytes_max
// bytes are held, so what is held stays below that and one step's lines a
// thread.
static const size_t held_bytes_max = 1 << 20;
static const size_t held_steps_max = 8192;
static std::atomic<size_t> held_bytes{0};
static std::atomic<size_t> held_steps{0};
// Where the text of the calling thread's step in hand begins in its segment.
static thread_local bool step_text_unmarked = false;
static thread_local size_t step_text_at = 0;

// A step still going after this is taken to be stuck in the system (a hung
// network file system); the record's last line then goes out without it.
// Windows retries a busy removal for up to half a second.
static const DWORD step_wait_ms = 800;
static const DWORD out_wait_ms = 150;

static void write_all(const char *bytes, size_t size)
{
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(out_handle, bytes, static_cast<DWORD>(size), &written, nullptr) || written == 0)
            return;  // a failed write to standard output is not looked at
        bytes += written;
        size -= written;
    }
}

// A console is given characters, so names show right whatever its code page;
// any other character device (NUL) gets the bytes.
static void write_unbuffered(const char *bytes, size_t size)
{
    if (out_console)
        write_console_text(out_handle, bytes, static_cast<DWORD>(size));
    else
        write_all(bytes, size);
}

void out_setup(void)
{
    if (!locks_ready) {
        InitializeCriticalSection(&out_lock);
        for (CRITICAL_SECTION &lock : step_locks)
            InitializeCriticalSection(&lock);
        InitializeConditionVariable(&head_moved);
        locks_ready = true;
    }
    out_handle = GetStdHandle(STD_OUTPUT_HANDLE);
    out_unbuffered = GetFileType(out_handle) == FILE_TYPE_CHAR;
    DWORD mode = 0;
    out_console = out_unbuffered && GetConsoleMode(out_handle, &mode);
    platform_names_on_console(out_console);
    out_used = 0;
}

static void flush_held(void)
{
    if (out_used > 0)
        write_all(out_buffer, out_used);
    out_used = 0;
}

// Where the walk's thread waits once its run is being ended, for the process to end.
static void wait_for_the_end(void)
{
    for (;;)
        Sleep(1000);
}

void out_flush(void)
{
    if (run_ending.load() && !in_step)
        wait_for_the_end();
    EnterCriticalSection(&out_lock);
    flush_held();
    LeaveCriticalSection(&out_lock);
}

static void buffer_bytes(const char *bytes, size_t size)
{
    while (size > 0) {
        if (out_used == sizeof out_buffer)
            flush_held();
        size_t room = sizeof out_buffer - out_used;
        size_t part = size < room ? size : room;
        memcpy(out_buffer + out_used, bytes, part);
        out_used += part;
        bytes += part;
        size -= part;
    }
}

static void buffer_text(const char *text, size_t size)
{
    while (size > 0) {
        const char *newline = static_cast<const char *>(memchr(text, '\n', size));
        size_t run = newline != nullptr ? static_cast<size_t>(newline - text) : size;
        buffer_bytes(text, run);
        if (newline == nullptr)
            return;
        buffer_bytes("\r\n", 2);
        text += run + 1;
        size -= run + 1;
    }
}

// Copies text into `copy` with CR LF line ends; whenever `copy` is full, what
// it holds is written first. The text between line ends goes in one copy.
static void copy_text(char *copy, size_t room, size_t *used, const char *text, size_t size)
{
    while (size > 0) {
        const char *newline = static_cast<const char *>(memchr(text, '\n', size));
        size_t run = newline != nullptr ? static_cast<size_t>(newline - text) : size;
        size -= run;
        while (run > 0) {
            if (*used == room) {
                write_unbuffered(copy, *used);
                *used = 0;
            }
            size_t part = run < room - *used ? run : room - *used;
            memcpy(copy + *used, text, part);
            *used += part;
            text += part;
            run -= part;
        }
        if (newline == nullptr)
            return;
        if (*used + 2 > room) {
            write_unbuffered(copy, *used);
            *used = 0;
        }
        copy[(*used)++] = '\r';
        copy[(*used)++] = '\n';
        text++;
        size--;
    }
}

// One call of an output function is one write on a console, so a prompt is
// whole on the screen before the key is read, and no character is split
// between two writes. A message too long for the local buffer is copied into
// an allocation; only without memory for it does it go out in parts.
static void out_text_held(const char *text, size_t size, bool newline)
{
    if (newline || size > 0)
        out_at_line_start = newline || text[size - 1] == '\n';
    if (!out_unbuffered) {
        buffer_text(text, size);
        if (newline)
            buffer_bytes("\r\n", 2);
        return;
    }
    size_t needed = size + (newline ? 2 : 0);
    for (size_t i = 0; i < size; i++)
        needed += text[i] == '\n';
    char local[1024];
    char *copy = local;
    size_t room = sizeof local;
    if (needed > room) {
        char *large = static_cast<char *>(malloc(needed));
        if (large != nullptr) {
            copy = large;
            room = needed;
        }
    }
    size_t used = 0;
    copy_text(copy, room, &used, text, size);
    if (newline)
        copy_text(copy, room, &used, "\n", 1);
    write_unbuffered(copy, used);
    if (copy != local)
        free(copy);
}

// Appends to a segment that is not the head; false when memory ran out.
static bool hold_text(out_segment *segment, const char *text, size_t size, bool newline)
{
    size_t needed = segment->used + size + (newline ? 1 : 0);
    if (!reserve(&segment->held, needed))
        return false;
    memcpy(segment->held.text + segment->used, text, size);
    segment->used += size;
    if (newline)
        segment->held.text[segment->used++] = '\n';
    held_bytes.fetch_add(size + newline);
    return true;
}

// Writes what the segment holds, which is no longer held, and lets its
// steps' reservations go.
static void write_held(out_segment *segment)
{
    held_steps.fetch_sub(segment->steps.exchange(0));
    if (segment->used == 0)
        return;
    held_bytes.fetch_sub(segment->used);
    out_text_held(segment->held.text, segment->used, false);
    free(segment->held.text);
    segment->held = text_buffer{};
    segment->used = 0;
}

// The segments done at the head go out, and the next one becomes the head.
static void advance_head(void)
{
    out_segment *head = head_segment.load();
    while (head != nullptr && head->done) {
        write_held(head);
        out_segment *next = head->next;
        delete head;
        head = next;
    }
    head_segment.store(head);
    if (head != nullptr)
        write_held(head);
    WakeAllConditionVariable(&head_moved);
}

// The failure told from `failure_at` in the segment is not the first in the
// order of the tree: its text goes (what is already out stays).
static void drop_failure(out_segment *segment)
{
    if (segment->failure_at < segment->used) {
        held_bytes.fetch_sub(segment->used - segment->failure_at);
        segment->used = segment->failure_at;
    }
}

static void out_text(const char *text, size_t size, bool newline)
{
    if (run_ending.load() && !in_step)
        wait_for_the_end();
    EnterCriticalSection(&out_lock);
    out_segment *segment = own_segment;
    if (segment != nullptr && step_text_unmarked) {
        step_text_unmarked = false;
        step_text_at = segment->used;
    }
    // The text of a failure that is not the first in the tree goes nowhere.
    if (segment != nullptr && segment->failed && segment->stopped.load()) {
        LeaveCriticalSection(&out_lock);
        return;
    }
    // Without memory to hold it, a line waits for its turn to go out.
    while (segment != nullptr && segment != head_segment.load() && !hold_text(segment, text, size, newline))
        worker_sleep(&head_moved, &out_lock);
    if (segment == nullptr || segment == head_segment.load())
        out_text_held(text, size, newline);
    LeaveCriticalSection(&out_lock);
}

void out_segments_begin(void)
{
    out_segment *first = new out_segment();
    EnterCriticalSection(&out_lock);
    own_segment = first;
    head_segment.store(first);
    LeaveCriticalSection(&out_lock);
}

out_segment *out_split(void)
{
    out_segment *work = new (std::nothrow) out_segment();
    out_segment *rest = new (std::nothrow) out_segment();
    if (work == nullptr || rest == nullptr) {
        delete work;
        delete rest;
        return nullptr;
    }
    EnterCriticalSection(&out_lock);
    out_segment *current = own_segment;
    // Work split from a stopped segment comes after the failure too.
    work->stopped.store(current->stopped.load());
    rest->stopped.store(current->stopped.load());
    rest->next = current->next;
    work->next = rest;
    current->next = work;
    current->done = true;
    own_segment = rest;
    if (current == head_segment.load())
        advance_head();
    LeaveCriticalSection(&out_lock);
    return work;
}

void out_segment_enter(out_segment *segment)
{
    own_segment = segment;
}

void out_segment_leave(void)
{
    EnterCriticalSection(&out_lock);
    own_segment->done = true;
    if (own_segment == head_segment.load())
        advance_head();
    own_segment = nullptr;
    LeaveCriticalSection(&out_lock);
}

bool out_walk_stopped(void)
{
    return own_segment != nullptr && own_segment->stopped.load(std::memory_order_relaxed);
}

void out_failure_begin(bool with_step_text)
{
    out_segment *segment = own_segment;
    if (segment == nullptr)
        return;
    EnterCriticalSection(&out_lock);
    segment->failed = true;
    segment->failure_at = with_step_text && !step_text_unmarked ? step_text_at : segment->used;
    if (segment->stopped.load()) {
        drop_failure(segment);
    } else {
        for (out_segment *later = segment->next; later != nullptr && !later->stopped.load(); later = later->next) {
            later->stopped.store(true);
            if (later->failed)
                drop_failure(later);
        }
    }
    WakeAllConditionVariable(&head_moved);
    LeaveCriticalSection(&out_lock);
}

// A step reserved in the held segment, when there is room for it.
static bool reserve_held_step(out_segment *segment)
{
    size_t steps = held_steps.load();
    while (steps < held_steps_max && held_bytes.load() <= held_bytes_max) {
        if (held_steps.compare_exchange_weak(steps, steps + 1)) {
            segment->steps.fetch_add(1);
            return true;
        }
    }
    return false;
}

// A thread whose segment is held waits for room for its step: the head's
// thread never waits here and makes room as it goes, so the wait ends. False
// when the segment is stopped or the run is being ended meanwhile.
static bool wait_for_held_step(out_segment *segment)
{
    bool may_step = true;
    EnterCriticalSection(&out_lock);
    for (;;) {
        if (segment->stopped.load() || run_ending.load()) {
            may_step = false;
            break;
        }
        if (segment == head_segment.load() || reserve_held_step(segment))
            break;
        worker_sleep(&head_moved, &out_lock);
    }
    LeaveCriticalSection(&out_lock);
    return may_step;
}

// A step in a held segment begins once it is reserved, and no step begins in
// a stopped segment. The stop mark is read after the reservation is taken:
// a step that goes on was reserved before its segment was stopped, so what
// a failure finds done after it is within what was reserved at that moment.
// The head is read first: a segment that is the head was stopped, if at all,
// before it became the head.
static bool may_begin_step(void)
{
    out_segment *segment = own_segment;
    if (segment == nullptr)
        return true;
    bool is_head = segment == head_segment.load();
    if (!is_head && !reserve_held_step(segment) && !wait_for_held_step(segment))
        return false;
    if (segment->stopped.load())
        return false;
    step_text_unmarked = true;
    return true;
}

// On a console, what a %s argument brings (a path, a name, a typed
// argument) is data, and shows as console_shown_text makes it: never longer
// than the plain text. The format's own text goes out as it is, the bell of
// the summary line included. The program's formats use %s, %d and %% only.
static size_t format_for_console(char *out, const char *format, va_list args)
{
    size_t used = 0;
    for (const char *f = format; *f; f++) {
        if (*f != '%') {
            out[used++] = *f;
            continue;
        }
        f++;
        if (*f == 's') {
            const char *text = va_arg(args, const char *);
            used += console_shown_text(text, static_cast<DWORD>(strlen(text)), out + used);
        } else if (*f == 'd') {
            used += static_cast<size_t>(sprintf(out + used, "%d", va_arg(args, int)));
        } else if (*f == '%') {
            out[used++] = '%';
        } else {
            break;
        }
    }
    return used;
}

// A line longer than the local buffer is formatted into one kept for the
// next long line, so that a deep tree's lines are formatted once each; one
// for each thread of a walk.
static thread_local text_buffer long_line;

void out_printf(const char *format, ...)
{
    char local[1024];
    char *buffer = long_line.size > sizeof local ? long_line.text : local;
    size_t room = long_line.size > sizeof local ? long_line.size : sizeof local;
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int size = vsnprintf(buffer, room, format, args);
    va_end(args);
    if (size >= 0 && static_cast<size_t>(size) >= room) {
        if (reserve(&long_line, static_cast<size_t>(size) + 1)) {
            buffer = long_line.text;
            room = long_line.size;
            if (!out_console)
                vsnprintf(buffer, room, format, again);
        } else {
            size = -1;
        }
    }
    if (size >= 0) {
        size_t length = out_console ? format_for_console(buffer, format, again) : static_cast<size_t>(size);
        out_text(buffer, length, false);
    }
    va_end(again);
}

void out_line(const char *text)
{
    out_text(text, strlen(text), true);
}

void out_char(int c)
{
    char byte = static_cast<char>(c);
    out_text(&byte, 1, false);
}

static CRITICAL_SECTION *own_step(void)
{
    if (own_step_lock < 0)
        own_step_lock = step_threads.fetch_add(1) % MAX_STEP_THREADS;
    return &step_locks[own_step_lock];
}

bool out_step_begin(void)
{
    if (!may_begin_step())
        return false;
    // Looked at first too, so that a walk that is ended lets the lock go for good.
    if (run_ending.load())
        return false;
    CRITICAL_SECTION *lock = own_step();
    EnterCriticalSection(lock);
    if (run_ending.load()) {
        LeaveCriticalSection(lock);
        return false;
    }
    in_step = true;
    return true;
}

void out_step_end(void)
{
    in_step = false;
    step_text_unmarked = false;
    LeaveCriticalSection(own_step());
}

static bool enter_within(CRITICAL_SECTION *lock, DWORD wait_ms)
{
    for (DWORD waited = 0;; waited += 10) {
        if (TryEnterCriticalSection(lock))
            return true;
        if (waited >= wait_ms)
            return false;
        Sleep(10);
    }
}

// Every thread's step lock that its step lets go within one wait in all,
// each taken as soon as it is free: a step that never ends (stuck in the
// system, or its thread ended alone under Wine) keeps none of the others
// from being waited for.
static void enter_steps_within(DWORD wait_ms)
{
    int threads = step_threads.load();
    if (threads > MAX_STEP_THREADS)
        threads = MAX_STEP_THREADS;
    bool taken[MAX_STEP_THREADS] = {};
    int left = threads;
    DWORD start = GetTickCount();
    for (;;) {
        for (int i = 0; i < threads; i++) {
            if (!taken[i] && TryEnterCriticalSection(&step_locks[i])) {
                taken[i] = true;
                left--;
            }
        }
        if (left == 0 || GetTickCount() - start >= wait_ms)
            return;
        Sleep(10);
    }
}

void out_end_run(const char *last_line)
{
    // A later event (a second Ctrl-C, another routine) adds nothing: it
    // waits for the first one's record, then lets the process end.
    if (run_ending.exchange(true)) {
        for (DWORD waited = 0; !record_closed.load() && waited < step_wait_ms + out_wait_ms; waited += 10)
            Sleep(10);
        return;
    }
    // Every thread's step in hand.
    enter_steps_within(step_wait_ms);
    // Output that is itself stuck takes nothing more.
    if (enter_within(&out_lock, out_wait_ms)) {
        // What the threads of a walk hold, in the order of the tree.
        for (out_segment *segment = head_segment; segment != nullptr; segment = segment->next)
            write_held(segment);
        if (last_line != nullptr) {
            if (!out_at_line_start)
                out_text_held("\n", 1, false);
            out_text_held(last_line, strlen(last_line), true);
        }
        flush_held();
    }
    record_closed.store(true);
}
