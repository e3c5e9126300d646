// The output of a walk in several threads, in segments in the order of the
// tree, and what may be held behind the first of them.
#include "output.h"

#include "file_ops.h"
#include "output_shared.h"
#include "workers.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

// Segments of a walk in several threads, in the order of the tree, from the
// head, which goes straight out; each is written by one thread. The list and
// every field are the output lock's, but for the atomic ones, which are also
// read without it (`stopped` by the segment's own thread, `steps` as it
// reserves a step), and the text held, which is its `held_lock`'s: the
// segment's thread holds its lines under that lock alone, so that threads
// whose segments are held do not queue for the output lock one line at a
// time. Who changes the text held otherwise (writing it, dropping a
// failure) holds both, the output lock first. A segment that becomes the
// head has what it held written then, under its held lock: a line held
// just before is written with it, and one that comes after finds the
// segment the head and goes out under the output lock. The text held is
// what the segment's thread formatted, line ends not yet made CR LF, each
// piece without the start it shares with the piece before it: the lines of
// one directory differ in their last name alone, so a held line costs
// little more than its name.
//
// A failure stops the walk by the order of the tree: every segment after the
// failing one is stopped (its thread takes no further step), and those before
// it go on to their end, as one thread would have done them. Only the first
// failure in that order is told: one met in a segment already stopped, or
// stopped later by a failure before it, has its text (from `failure_at` on)
// dropped. Stopped segments are always the last ones of the list.
struct out_segment {
    out_segment *next;
    CRITICAL_SECTION held_lock;
    text_buffer held;  // its pieces, `used` bytes of them (held_lock)
    size_t used;
    text_buffer last;  // the last piece held whole, `last_used` bytes of it (held_lock)
    size_t last_used;
    std::atomic<size_t> steps;  // steps reserved in it while it was held
    bool done;                  // its thread is done with it
    std::atomic<bool> stopped;  // a failure before it in the tree
    bool failed;                // its thread met a failure, told from `failure_at`
    size_t failure_at;
};
// Changed under the output lock; read without it to see whether the
// calling thread's segment is the head (a segment, once the head, stays it
// until its thread is done with it).
static std::atomic<out_segment *> head_segment;
static thread_local out_segment *own_segment;
// The head moved, room was made, or segments were stopped; waited on under
// the output lock.
static CONDITION_VARIABLE head_moved;

// What may be held behind the head: a held segment's thread reserves each of
// its steps in `held_steps` before the step begins, and the reservations go
// once the segment's text goes out. So a failure finds at most
// held_steps_max items done after it in the tree, whatever the threads.
// Memory: a step begins in a held segment only while at most held_bytes_max
// bytes are held, so what is held stays below that and one step's lines a
// thread. Both counts are changed under the output lock but for a
// reservation, which a thread takes without it; so they are atomic.
static const size_t held_bytes_max = 1 << 20;
static const size_t held_steps_max = 65536;
static std::atomic<size_t> held_bytes{0};
static std::atomic<size_t> held_steps{0};
// Where the text of the calling thread's step in hand begins in its segment.
static thread_local bool step_text_unmarked = false;
static thread_local size_t step_text_at = 0;

void segments_setup(void)
{
    InitializeConditionVariable(&head_moved);
}

// A held piece: the count of bytes it shares with the piece before it, the
// count of the rest, then the rest; each count in 7-bit groups, lowest first.
static size_t count_size(size_t count)
{
    size_t size = 1;
    while (count >>= 7)
        size++;
    return size;
}

static char *put_count(char *at, size_t count)
{
    while (count >= 0x80) {
        *at++ = static_cast<char>(0x80 | (count & 0x7F));
        count >>= 7;
    }
    *at++ = static_cast<char>(count);
    return at;
}

static const char *get_count(const char *at, size_t *count)
{
    size_t value = 0;
    for (int shift = 0;; shift += 7) {
        unsigned char byte = static_cast<unsigned char>(*at++);
        value |= static_cast<size_t>(byte & 0x7F) << shift;
        if (byte < 0x80)
            break;
    }
    *count = value;
    return at;
}

// A held segment's pieces are made whole again here when it goes out, each
// no longer than one already held, for which room is made as it is held; and
// gathered into blocks for the writes. Both are the output lock's; the room
// made is also read without it, by a thread about to hold a piece, which
// leaves a longer one to the output lock's path.
static text_buffer whole_piece;
static std::atomic<size_t> whole_piece_room{0};
static char write_block[16384];

static out_segment *new_segment(void)
{
    out_segment *segment = new (std::nothrow) out_segment();
    if (segment != nullptr)
        InitializeCriticalSection(&segment->held_lock);
    return segment;
}

static void delete_segment(out_segment *segment)
{
    if (segment == nullptr)
        return;
    DeleteCriticalSection(&segment->held_lock);
    delete segment;
}

// Under the output lock: room to make a held piece of `size` whole again.
static bool room_for_piece(size_t size)
{
    if (!reserve(&whole_piece, size))
        return false;
    whole_piece_room.store(whole_piece.size);
    return true;
}

// Under the segment's held lock, by its thread: appends to a segment that is
// not the head; false when memory ran out, or when the piece is longer than
// any made whole yet.
static bool hold_text(out_segment *segment, const char *text, size_t size, bool newline)
{
    size_t piece = size + (newline ? 1 : 0);
    if (piece == 0)
        return true;
    if (piece > whole_piece_room.load())
        return false;
    size_t shared = 0;
    size_t comparable = size < segment->last_used ? size : segment->last_used;
    while (shared < comparable && text[shared] == segment->last.text[shared])
        shared++;
    size_t rest = piece - shared;
    size_t stored = count_size(shared) + count_size(rest) + rest;
    if (!reserve(&segment->held, segment->used + stored) || !reserve(&segment->last, piece))
        return false;
    char *at = put_count(put_count(segment->held.text + segment->used, shared), rest);
    memcpy(at, text + shared, size - shared);
    memcpy(segment->last.text + shared, text + shared, size - shared);
    if (newline) {
        at[size - shared] = '\n';
        segment->last.text[size] = '\n';
    }
    segment->last_used = piece;
    segment->used += stored;
    held_bytes.fetch_add(stored);
    return true;
}

static void forget_last_piece(out_segment *segment)
{
    free(segment->last.text);
    segment->last = text_buffer{};
    segment->last_used = 0;
}

// The pieces held, whole, to standard output.
static void write_pieces(const char *held, size_t size)
{
    const char *end = held + size;
    size_t in_block = 0;
    while (held < end) {
        size_t shared, rest;
        held = get_count(get_count(held, &shared), &rest);
        memcpy(whole_piece.text + shared, held, rest);
        held += rest;
        size_t piece = shared + rest;
        if (in_block + piece > sizeof write_block) {
            write_text(write_block, in_block, false);
            in_block = 0;
        }
        if (piece > sizeof write_block) {
            write_text(whole_piece.text, piece, false);
        } else {
            memcpy(write_block + in_block, whole_piece.text, piece);
            in_block += piece;
        }
    }
    if (in_block > 0)
        write_text(write_block, in_block, false);
}

// Writes what the segment holds, which is no longer held, and lets its
// steps' reservations go. A reservation taken just as the segment became the
// head goes when the segment is done (advance_head writes it again then).
static void write_held(out_segment *segment)
{
    held_steps.fetch_sub(segment->steps.exchange(0));
    EnterCriticalSection(&segment->held_lock);
    forget_last_piece(segment);
    if (segment->used > 0) {
        held_bytes.fetch_sub(segment->used);
        write_pieces(segment->held.text, segment->used);
        free(segment->held.text);
        segment->held = text_buffer{};
        segment->used = 0;
    }
    LeaveCriticalSection(&segment->held_lock);
}

void write_every_held_segment(void)
{
    for (out_segment *segment = head_segment; segment != nullptr; segment = segment->next)
        write_held(segment);
}

// The segments done at the head go out, and the next one becomes the head.
static void advance_head(void)
{
    out_segment *head = head_segment.load();
    while (head != nullptr && head->done) {
        write_held(head);
        out_segment *next = head->next;
        delete_segment(head);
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
    EnterCriticalSection(&segment->held_lock);
    if (segment->failure_at < segment->used) {
        held_bytes.fetch_sub(segment->used - segment->failure_at);
        segment->used = segment->failure_at;
    }
    forget_last_piece(segment);
    LeaveCriticalSection(&segment->held_lock);
}

// By the segment's thread, under its held lock.
static void mark_step_text(out_segment *segment)
{
    if (step_text_unmarked) {
        step_text_unmarked = false;
        step_text_at = segment->used;
    }
}

bool segment_holds_text(const char *text, size_t size, bool newline)
{
    out_segment *segment = own_segment;
    if (segment == nullptr || segment == head_segment.load())
        return false;
    EnterCriticalSection(&segment->held_lock);
    bool held = false;
    if (segment != head_segment.load()) {
        mark_step_text(segment);
        held = (segment->failed && segment->stopped.load()) || hold_text(segment, text, size, newline);
    }
    LeaveCriticalSection(&segment->held_lock);
    return held;
}

bool segment_takes_text(const char *text, size_t size, bool newline)
{
    out_segment *segment = own_segment;
    if (segment == nullptr)
        return false;
    EnterCriticalSection(&segment->held_lock);
    mark_step_text(segment);
    LeaveCriticalSection(&segment->held_lock);
    // The text of a failure that is not the first in the tree goes nowhere.
    if (segment->failed && segment->stopped.load())
        return true;
    // Without memory to hold it, a line waits for its turn to go out.
    while (segment != head_segment.load()) {
        EnterCriticalSection(&segment->held_lock);
        bool held = room_for_piece(size + (newline ? 1 : 0)) && hold_text(segment, text, size, newline);
        LeaveCriticalSection(&segment->held_lock);
        if (held)
            return true;
        worker_sleep(&head_moved, &out_lock);
    }
    return false;
}

void out_segments_begin(void)
{
    out_segment *first = new out_segment();
    InitializeCriticalSection(&first->held_lock);
    EnterCriticalSection(&out_lock);
    own_segment = first;
    head_segment.store(first);
    LeaveCriticalSection(&out_lock);
}

out_segment *out_split(void)
{
    out_segment *work = new_segment();
    out_segment *rest = new_segment();
    if (work == nullptr || rest == nullptr) {
        delete_segment(work);
        delete_segment(rest);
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
    EnterCriticalSection(&current->held_lock);
    forget_last_piece(current);
    LeaveCriticalSection(&current->held_lock);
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
    EnterCriticalSection(&own_segment->held_lock);
    forget_last_piece(own_segment);
    LeaveCriticalSection(&own_segment->held_lock);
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
    EnterCriticalSection(&segment->held_lock);
    segment->failure_at = with_step_text && !step_text_unmarked ? step_text_at : segment->used;
    LeaveCriticalSection(&segment->held_lock);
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
        if (segment->stopped.load() || run_is_ending()) {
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
bool segment_may_step(void)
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

void segment_step_ended(void)
{
    step_text_unmarked = false;
}
