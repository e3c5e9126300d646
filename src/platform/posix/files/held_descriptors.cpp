// The descriptors the look-ahead holds: how many it may, counted from those
// the process has free, and the count of those it holds.
#include "posix/files/files.h"
#include "posix/files/lookahead.h"

#include <climits>

// Descriptors held at most: half of what is free past DESCRIPTORS_SPARE,
// and never more than POSIX_MAX_HELD.
static const rlim_t DESCRIPTORS_SPARE = 512;
static const rlim_t MAX_HELD = POSIX_MAX_HELD;
// Where the kernel lists none, the open descriptors are counted by poll up
// to `scan_limit`, `scan_batch` at a time.
static const rlim_t scan_limit = 65536;
static const nfds_t scan_batch = 256;

std::atomic<int> posix_held_count{0};
int posix_held_cap;

bool posix_held_claim(void)
{
    if (posix_held_count.load() >= posix_held_cap)
        return false;
    posix_held_count.fetch_add(1);
    return true;
}

void posix_held_release(int fd)
{
    if (fd >= 0)
        posix_calls.close(fd);
    posix_held_count.fetch_sub(1);
}

// The descriptors open in this process: from the kernel's list where it
// has one, else counted by poll, which marks a closed one POLLNVAL: a call
// for each `scan_batch` of the limit (under a limit of 20,000, 0.7 ms, as
// long as clearing a small tree takes). Past `scan_limit` they count as
// free; were they not, the walk's own opens would still come first.
static int open_descriptors(rlim_t limit)
{
    int listed = posix_descriptors_listed();
    if (listed >= 0)
        return listed;
    int open = 0;
    rlim_t end = limit < scan_limit ? limit : scan_limit;
    for (rlim_t base = 0; base < end; base += scan_batch) {
        struct pollfd batch[scan_batch];
        nfds_t count = end - base < scan_batch ? static_cast<nfds_t>(end - base) : scan_batch;
        for (nfds_t i = 0; i < count; i++)
            batch[i] = {static_cast<int>(base + i), 0, 0};
        if (posix_calls.poll(batch, count, 0) < 0)
            return -1;
        for (nfds_t i = 0; i < count; i++)
            open += !(batch[i].revents & POLLNVAL);
    }
    return open;
}

int posix_descriptors_free(void)
{
    struct rlimit limit;
    if (posix_calls.getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    int open = open_descriptors(limit.rlim_cur);
    if (open < 0)
        return -1;
    rlim_t free = limit.rlim_cur > static_cast<rlim_t>(open) ? limit.rlim_cur - static_cast<rlim_t>(open) : 0;
    return free > INT_MAX ? INT_MAX : static_cast<int>(free);
}

int posix_ahead_share(int free)
{
    // Well below what is free: the walk itself needs a descriptor per
    // level, and they must never run out because files are held.
    rlim_t spare = free > static_cast<int>(DESCRIPTORS_SPARE) ? (free - DESCRIPTORS_SPARE) / 2 : 0;
    return spare > MAX_HELD ? static_cast<int>(MAX_HELD) : static_cast<int>(spare);
}

// What is free is the limit less what the process has open (inherited
// ones included), counted once, as the helpers start.
int posix_held_cap_now(void)
{
    int free = posix_descriptors_free();
    return free < 0 ? 0 : posix_ahead_share(free);
}
