// The look-ahead of a walk's listings, on a tmpfs where it runs:
// the same entries, attributes and order as the plain path, deletions while
// it reads ahead, listings nested and closed early, and no descriptor left
// behind. Also run under ThreadSanitizer.
#include "child_process.h"
#include "posix/files/files.h"
#include "posix/test_seams.h"
#include "test_support.h"
#include "workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <mutex>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

std::string scratch;

const unsigned long TMPFS_MAGIC_NUMBER = 0x01021994;

// A folder on a tmpfs where a folder can be made.
bool writable_tmpfs(const std::string &folder)
{
    struct statfs fs;
    if (statfs(folder.c_str(), &fs) != 0 || static_cast<unsigned long>(fs.f_type) != TMPFS_MAGIC_NUMBER)
        return false;
    std::string probe = folder + "/plim-probe-XXXXXX";
    if (mkdtemp(&probe[0]) == nullptr)
        return false;
    rmdir(probe.c_str());
    return true;
}

// A tmpfs of the process's own over the temporary folder, in a mount
// namespace of its own (so nobody else sees it and it goes with the
// process); why not, or "".
std::string mount_own_tmpfs()
{
    if (geteuid() != 0)
        return "not root, so no tmpfs of the test's own";
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("no mount namespace: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mounts not made private: ") + strerror(errno);
    if (mount("tmpfs", temp_folder().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256m,mode=1777") != 0)
        return "no tmpfs on " + temp_folder() + ": " + strerror(errno);
    return "";
}

// Where the look-ahead tests make their folders: TMPDIR when it is a
// writable tmpfs, else a writable /dev/shm, else a tmpfs of their own; ""
// and `why` where none can be had. Asked once.
std::string tmpfs_folder(std::string &why)
{
    static bool asked = false;
    static std::string folder, reason;
    if (!asked) {
        asked = true;
        if (writable_tmpfs(temp_folder()))
            folder = temp_folder();
        else if (writable_tmpfs("/dev/shm"))
            folder = "/dev/shm";
        else if ((reason = mount_own_tmpfs()).empty())
            folder = temp_folder();
        else
            reason = "no writable tmpfs in TMPDIR or /dev/shm, and " + reason;
    }
    why = reason;
    return folder;
}

class PosixLookahead : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        std::string folder = tmpfs_folder(why);
        if (folder.empty())
            GTEST_SKIP() << why << ": the look-ahead does not run elsewhere here";
        ASSERT_NO_FATAL_FAILURE(make_scratch(scratch, folder.c_str()));
        posix_ahead_recount();
    }
    void TearDown() override
    {
        if (scratch.empty())
            return;
        posix_ahead_settle();
        posix_reset_calls();
        remove_scratch(scratch);
        scratch.clear();
    }
};

void make_files(const std::string &dir, int count)
{
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (int i = 0; i < count; i++) {
        std::string path = dir + "/f" + std::to_string(i);
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, i % 7 == 0 ? 0444 : 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "data", 4), 4);
        close(fd);
    }
}

// The listing as it is handed out: names and attributes, in order.
std::vector<std::pair<std::string, unsigned long>> list(const std::string &pattern)
{
    return list_entries(pattern);
}

int open_descriptors()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    while (readdir(dir))
        count++;
    closedir(dir);
    return count;
}

// The descriptors held for the closers are gone once they are idle.
bool descriptors_back_to(int expected)
{
    posix_ahead_settle();
    return open_descriptors() == expected;
}

// Deletes every entry of `dir` (files, read-only files, child directories)
// as the walk does: each while it is the listing's last entry.
bool delete_all(const std::string &dir)
{
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((dir + "\\*.*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return false;
    bool ok = true;
    do {
        std::string name = data.cFileName;
        if (name == "." || name == "..")
            continue;
        std::string child = dir + "\\" + name;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            ok = ok && delete_all(child) && RemoveDirectoryA(child.c_str());
        else
            ok = ok && (!(data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) || SetFileAttributesA(child.c_str(), 0)) &&
                 DeleteFileA(child.c_str());
    } while (ok && FindNextFileA(find, &data));
    FindClose(find);
    return ok;
}

}  // namespace

TEST_F(PosixLookahead, HandsOutWhatThePlainPathDoes)
{
    make_files("T", 300);
    ASSERT_EQ(mkdir("T/sub", 0755), 0);
    ASSERT_EQ(symlink("sub", "T/link"), 0);
    ASSERT_EQ(symlink("f1", "T/filelink"), 0);
    ASSERT_EQ(mkfifo("T/fifo", 0644), 0);
    // "*.**" matches every name too, but is no walk's pattern: the plain path.
    auto ahead = list("T\\*.*");
    auto plain = list("T\\*.**");
    EXPECT_EQ(ahead.size(), 306u);
    EXPECT_EQ(ahead, plain);
}

TEST_F(PosixLookahead, DeletesWhileReadingAheadAndLeavesNoDescriptor)
{
    int before = open_descriptors();
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        make_files("T", 200);
        make_files("T/a", 150);
        make_files("T/a/b", 70);
        make_files("T/c", 10);
        ASSERT_TRUE(delete_all("T"));
        ASSERT_TRUE(RemoveDirectoryA("T"));
        struct stat st;
        ASSERT_NE(lstat("T", &st), 0);
    }
    EXPECT_TRUE(descriptors_back_to(before));
}

TEST_F(PosixLookahead, ListingsClosedEarlyLetTheirDescriptorsGo)
{
    int before = open_descriptors();
    make_files("T", 200);
    make_files("T/sub", 200);
    for (int taken : {0, 1, 5, 63, 64, 65, 150}) {
        SCOPED_TRACE(taken);
        WIN32_FIND_DATAA data;
        HANDLE outer = FindFirstFileA("T\\*.*", &data);
        ASSERT_NE(outer, INVALID_HANDLE_VALUE);
        for (int i = 0; i < taken && FindNextFileA(outer, &data); i++) {
            if (i == taken / 2) {
                HANDLE inner = FindFirstFileA("T\\sub\\*.*", &data);
                ASSERT_NE(inner, INVALID_HANDLE_VALUE);
                for (int j = 0; j < i && FindNextFileA(inner, &data); j++) {
                }
                FindClose(inner);
            }
        }
        FindClose(outer);
    }
    EXPECT_TRUE(descriptors_back_to(before));
}

namespace {

// What the helpers have done, for a test to wait on: changes under
// `events_lock`, with `event` told.
std::mutex events_lock;
std::condition_variable event;
int files_held;  // opened by the look-ahead to hold

int counted_openat_held(int dirfd, const char *name)
{
    int fd = posix_real_calls.openat_held(dirfd, name);
    std::lock_guard<std::mutex> hold(events_lock);
    files_held += fd >= 0;
    event.notify_all();
    return fd;
}

int opens_refused;
int openat_no_descriptor(int dirfd, const char *path, int flags, mode_t mode)
{
    if (opens_refused-- > 0) {
        errno = EMFILE;
        return -1;
    }
    return posix_real_calls.openat(dirfd, path, flags, mode);
}

// In a child, as the look-ahead stops holding for good: T (200 files) and
// T/sub listed below the current directory; 0, or the step that failed.
CHILD_BODY(held_descriptors_given_back)
{
    int before = open_descriptors();
    files_held = 0;
    posix_calls.openat_held = counted_openat_held;
    WIN32_FIND_DATAA data;
    HANDLE outer = FindFirstFileA("T\\*.*", &data);
    // Past the entries a listing hands out before its look-ahead starts.
    int entries = 1;
    for (; outer != INVALID_HANDLE_VALUE && entries < 40 && FindNextFileA(outer, &data); entries++) {
    }
    if (entries < 40)
        return 1;
    // The reader holds files of the listing ahead of the walk.
    {
        std::unique_lock<std::mutex> hold(events_lock);
        if (!event.wait_for(hold, EVENT_DEADLINE, [] { return files_held >= 20; }))
            return 2;
    }
    if (open_descriptors() < before + 20)
        return 2;
    // The next open of the walk finds no descriptor free: they go, and it
    // is tried again.
    opens_refused = 1;
    posix_calls.openat = openat_no_descriptor;
    HANDLE inner = FindFirstFileA("T\\sub\\*.*", &data);
    posix_calls.openat = posix_real_calls.openat;
    if (inner == INVALID_HANDLE_VALUE || opens_refused != -1)
        return 3;
    // Only the two listings' own descriptors are left, the names handed
    // out stay whole and nothing is held from then on.
    if (open_descriptors() != before + 2)
        return 4;
    FindClose(inner);
    while (FindNextFileA(outer, &data))
        entries++;
    FindClose(outer);
    return entries == 203 && descriptors_back_to(before) ? 0 : 5;
}

}  // namespace

TEST_F(PosixLookahead, AnOpenShortOfDescriptorsHasTheHeldOnesGivenBack)
{
    make_files("T", 200);
    make_files("T/sub", 10);
    int status = run_child("held_descriptors_given_back");
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 no listing, 2 nothing held, 3 not tried again, 4 held still, 5 listing";
}

namespace {

// T of LISTED files deleted as the walk does, in an order set through the
// call table rather than by the machine's speed. The walk's unlink of each
// file waits until the reader has come to the next one in the listing's
// order, so that the reader is ahead of every entry the walk takes (but
// for the first one or two, which the walk reads itself). The closers are held
// back at first, as on a file system slow to free, until the reader meets
// the cap on held descriptors and reads a file without holding it; from
// then on the walk waits until they have kept up to within KEPT_UP, so that
// every file the reader comes to can be held. From the `hold_back_from`th
// unlink on, they are held back again, until the process ends (the
// at-exit hook below).
enum { LISTED = 1500, KEPT_UP = 128 };
// The cap the closers meet must be well above what they keep up to.
enum { CAP_NEEDED = 200 };

// The descriptors the look-ahead holds, marked as it opens them.
enum { MARKED_FDS = 4096 };

std::atomic<int> fs_asked, entries_read;

// All under events_lock.
pthread_t walk_thread;
bool held_fd[MARKED_FDS];
int place_of[LISTED];     // where file fN comes in the listing's order
int reader_furthest;      // the furthest place whose status the reader read
int closes_begun;         // of held descriptors, off the walk's thread
int released_by_walk;     // held descriptors closed on the walk's thread
int unlinks;              // of files, by the walk
int hold_back_from;       // the unlink from which the closers are held back again
bool cap_met;             // the reader read a file without holding it
bool closers_held_back;
bool late;                // a wait outlived EVENT_DEADLINE: none waits from then on
int report_fd = -1;       // in the child: 'o' a file held, 'c' a close begun, 'x' the exit begun

// The place of the file a path names, or -1.
int place_of_file(const char *path)
{
    const char *name = strrchr(path, '/');
    name = name ? name + 1 : path;
    if (name[0] != 'f')
        return -1;
    int number = atoi(name + 1);
    return number >= 0 && number < LISTED ? place_of[number] : -1;
}

// Under events_lock.
void status_read_at(const char *path)
{
    int place = place_of_file(path);
    if (place > reader_furthest)
        reader_furthest = place;
}

// The order below the current directory of T's files, as a listing reads
// it; false when it cannot be read.
bool start_order(int hold_back_again_from)
{
    std::lock_guard<std::mutex> hold(events_lock);
    DIR *dir = opendir("T");
    if (!dir)
        return false;
    int places = 0;
    while (struct dirent *entry = readdir(dir))
        if (entry->d_name[0] == 'f' && places < LISTED)
            place_of[atoi(entry->d_name + 1)] = places++;
    closedir(dir);
    walk_thread = pthread_self();
    std::fill(std::begin(held_fd), std::end(held_fd), false);
    files_held = closes_begun = released_by_walk = unlinks = 0;
    reader_furthest = -1;
    hold_back_from = hold_back_again_from;
    cap_met = late = false;
    closers_held_back = true;
    return places == LISTED;
}

// Under events_lock.
void report(char mark)
{
    if (report_fd >= 0 && write(report_fd, &mark, 1) != 1)
        _exit(90);
}

int ordered_openat_held(int dirfd, const char *name)
{
    int fd = posix_real_calls.openat_held(dirfd, name);
    std::lock_guard<std::mutex> hold(events_lock);
    if (fd >= 0 && fd < MARKED_FDS) {
        held_fd[fd] = true;
        files_held++;
        report('o');
    }
    status_read_at(name);
    event.notify_all();
    return fd;
}

// Off the walk's thread only the reader reads a status this way: a file it
// does not hold.
int ordered_statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *st)
{
    {
        std::lock_guard<std::mutex> hold(events_lock);
        if (!pthread_equal(pthread_self(), walk_thread)) {
            status_read_at(path);
            cap_met = true;
            if (unlinks < hold_back_from)
                closers_held_back = false;
            event.notify_all();
        }
    }
    return posix_real_calls.statx(dirfd, path, flags, mask, st);
}

int ordered_close(int fd)
{
    {
        std::unique_lock<std::mutex> hold(events_lock);
        if (fd >= 0 && fd < MARKED_FDS && held_fd[fd]) {
            held_fd[fd] = false;
            if (pthread_equal(pthread_self(), walk_thread)) {
                released_by_walk++;
            } else {
                if (!event.wait_for(hold, EVENT_DEADLINE, [] { return late || !closers_held_back; }))
                    late = true;
                closes_begun++;
                report('c');
                event.notify_all();
            }
        }
    }
    return posix_real_calls.close(fd);
}

int ordered_unlinkat(int dirfd, const char *path, int flags)
{
    if (!(flags & AT_REMOVEDIR)) {
        std::unique_lock<std::mutex> hold(events_lock);
        unlinks++;
        if (unlinks == hold_back_from)
            closers_held_back = true;
        int next = place_of_file(path) + 1;
        if (!event.wait_for(hold, EVENT_DEADLINE, [next] {
                return late || ((next == LISTED || reader_furthest >= next) &&
                                (closers_held_back || files_held - closes_begun <= KEPT_UP));
            }))
            late = true;
    }
    return posix_real_calls.unlinkat(dirfd, path, flags);
}

void order_calls(void)
{
    posix_calls.openat_held = ordered_openat_held;
    posix_calls.statx = ordered_statx;
    posix_calls.close = ordered_close;
    posix_calls.unlinkat = ordered_unlinkat;
}

// Why the walk above cannot be set up here, or "".
std::string why_no_order(void)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2)
        return "one processor: the look-ahead does not run";
    int cap = posix_ahead_share(posix_descriptors_free());
    if (cap < CAP_NEEDED)
        return "the look-ahead may hold only " + std::to_string(cap) + " descriptors here (the descriptor limit)";
    return "";
}

// The listings ask for the file system of their directory, and read it
// entry by entry on the plain path, all at once when the look-ahead starts.
int counted_fstatfs(int fd, struct statfs *fs)
{
    fs_asked++;
    return posix_real_calls.fstatfs(fd, fs);
}

struct dirent *counted_readdir(DIR *dir)
{
    entries_read++;
    return posix_real_calls.readdir(dir);
}

// Whether the kernel says of a directory whether it is a mount's root.
bool mount_root_known(const char *path)
{
    struct statx sx;
    return statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
           (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
}

}  // namespace

// The closers fall a cap behind and catch up again, and the queue's slots
// are used past its end: no held descriptor is ever closed on the walk's
// thread, which would pay for the freeing the closers are there for.
TEST_F(PosixLookahead, HeldDescriptorsAreClosedByTheClosersNeverByTheWalk)
{
    std::string why = why_no_order();
    if (!why.empty())
        GTEST_SKIP() << why;
    int before = open_descriptors();
    make_files("T", LISTED);
    posix_ahead_settle();
    ASSERT_TRUE(start_order(INT_MAX));
    order_calls();
    ASSERT_TRUE(delete_all("T"));
    ASSERT_TRUE(RemoveDirectoryA("T"));
    posix_ahead_drain();
    posix_ahead_settle();
    posix_reset_calls();
    std::lock_guard<std::mutex> hold(events_lock);
    EXPECT_FALSE(late) << "a wait for the look-ahead outlived its deadline";
    EXPECT_TRUE(cap_met);
    EXPECT_EQ(released_by_walk, 0);
    // More than the close queue holds went through it.
    EXPECT_GT(closes_begun, 256);
    EXPECT_EQ(closes_begun, files_held);
    EXPECT_EQ(open_descriptors(), before);
}

namespace {

// The process begins to end: the closers may go on.
void exit_begins(void)
{
    std::lock_guard<std::mutex> hold(events_lock);
    report('x');
    closers_held_back = false;
    event.notify_all();
}

// In a child, with the report pipe as descriptor 3: T deleted in the order
// above, the closers held back for its last files, then ExitProcess at once.
CHILD_BODY(exit_lets_every_held_descriptor_go)
{
    if (!start_order(LISTED - 300))
        return 3;
    report_fd = 3;
    posix_set_at_exit(POSIX_AT_EXIT_CONSOLE, exit_begins);
    order_calls();
    if (!delete_all("T") || !RemoveDirectoryA("T"))
        return 1;
    {
        std::lock_guard<std::mutex> hold(events_lock);
        if (late)
            return 2;
    }
    ExitProcess(0);
}

}  // namespace

TEST_F(PosixLookahead, ExitProcessWaitsUntilTheClosersLetEveryHeldDescriptorGo)
{
    std::string why = why_no_order();
    if (!why.empty())
        GTEST_SKIP() << why;
    make_files("T", LISTED);
    int report_pipe[2];
    ASSERT_EQ(0, pipe(report_pipe));
    int status = run_child("exit_lets_every_held_descriptor_go", "", {{3, report_pipe[1]}});
    close(report_pipe[1]);
    std::string marks = read_all(report_pipe[0]);
    close(report_pipe[0]);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    ASSERT_EQ(WEXITSTATUS(status), 0) << "1 T not deleted, 3 T not read, 2 a wait for the look-ahead outlived its deadline";
    size_t exit_at = marks.find('x');
    ASSERT_NE(exit_at, std::string::npos) << "the exit hooks did not run";
    long held = std::count(marks.begin(), marks.end(), 'o');
    long closing = std::count(marks.begin(), marks.end(), 'c');
    long waiting_at_exit = held - std::count(marks.begin(), marks.begin() + exit_at, 'c');
    // The closers were a cap behind as the exit began.
    EXPECT_GE(waiting_at_exit, CAP_NEEDED);
    // More than the close queue holds went through it, and every one was
    // closed by the end: the exit waits until the closers are done with
    // each descriptor they took, not only until the queue is empty.
    EXPECT_GT(held, 256);
    EXPECT_EQ(closing, held);
}

TEST_F(PosixLookahead, SmallDirectoriesStartItAndNestedOnesTakeTheirParentsFileSystem)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2)
        GTEST_SKIP() << "one processor: the look-ahead does not start";
    make_files("S", 6);
    make_files("S/a", 3);
    make_files("S/a/b", 2);
    // The first entry of a directory of six is handed out once all six are
    // read: the look-ahead has them.
    entries_read.store(0);
    posix_calls.readdir = counted_readdir;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA("S\\*.*", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(FindNextFileA(find, &data));
    EXPECT_GE(entries_read.load(), 7);
    FindClose(find);
    posix_ahead_settle();
    posix_reset_calls();
    // Only the outermost listing asks, where the kernel tells a mount's root.
    fs_asked.store(0);
    posix_calls.fstatfs = counted_fstatfs;
    ASSERT_TRUE(delete_all("S"));
    ASSERT_TRUE(RemoveDirectoryA("S"));
    posix_ahead_settle();
    posix_reset_calls();
    EXPECT_EQ(fs_asked.load(), mount_root_known(scratch.c_str()) ? 1 : 3);
}

namespace {

// The workers at work, as the walk would tell them.
std::atomic<int> told_at_work;
int workers_told_at_work()
{
    return told_at_work.load();
}

}  // namespace

// Entries read before the fourth is handed out: a listing whose look-ahead
// starts reads them all at once, the plain path one by one.
int entries_read_by_the_fourth(const char *dir)
{
    entries_read.store(0);
    posix_calls.readdir = counted_readdir;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((std::string(dir) + "\\*.*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return -1;
    for (int i = 0; i < 3; i++)
        FindNextFileA(find, &data);
    int read = entries_read.load();
    FindClose(find);
    posix_ahead_settle();
    posix_reset_calls();
    return read;
}

TEST_F(PosixLookahead, NoListingStartsItWhileEveryProcessorHasAWalk)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    int processors = CPU_COUNT(&set);
    if (processors < 2)
        GTEST_SKIP() << "one processor: the look-ahead never runs";
    make_files("T", 40);
    make_files("U", 40);
    posix_ahead_settle();
    // This thread walks; the workers at work take every other processor.
    told_at_work.store(processors - 1);
    platform_walk_threads(processors, workers_told_at_work);
    EXPECT_LT(entries_read_by_the_fourth("T"), 20);
    // Once one of them sleeps, a processor is free again.
    told_at_work.store(processors - 2);
    EXPECT_GE(entries_read_by_the_fourth("U"), 41);
    workers_tell_platform();
}

namespace {

// T: files a0..a19, then the directory sub (files f0..f2), then b0..b19.
// The walk goes into sub when the listing gives it; the files of T after
// sub in the listing's order are those the reader reads while it is there.
enum { BESIDE = 20 };

// All under events_lock.
std::vector<std::string> after_sub;   // T's files after sub, as listed
std::vector<std::string> read_ahead;  // those of them the reader has read
bool walk_in_sub;
bool sub_late;  // a wait outlived EVENT_DEADLINE

bool listed_after_sub(const char *name)
{
    return std::find(after_sub.begin(), after_sub.end(), name) != after_sub.end();
}

// Off the walk's thread: a status of T's files after sub is read once the
// walk is in sub, where it waits for them; the reader would read them
// before otherwise, while the walk deletes the files listed first.
void read_off_the_walk(const char *name)
{
    std::unique_lock<std::mutex> hold(events_lock);
    if (pthread_equal(pthread_self(), walk_thread) || !listed_after_sub(name))
        return;
    if (!event.wait_for(hold, EVENT_DEADLINE, [] { return walk_in_sub || sub_late; }))
        sub_late = true;
    if (std::find(read_ahead.begin(), read_ahead.end(), name) == read_ahead.end())
        read_ahead.push_back(name);
    event.notify_all();
}

int sub_openat_held(int dirfd, const char *name)
{
    read_off_the_walk(name);
    return posix_real_calls.openat_held(dirfd, name);
}

int sub_statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *st)
{
    read_off_the_walk(path);
    return posix_real_calls.statx(dirfd, path, flags, mask, st);
}

// The walk deletes sub's files (f0..f2) once the reader has read every
// file of T after sub.
int sub_unlinkat(int dirfd, const char *path, int flags)
{
    if (!(flags & AT_REMOVEDIR) && path[0] == 'f') {
        std::unique_lock<std::mutex> hold(events_lock);
        walk_in_sub = true;
        event.notify_all();
        if (!event.wait_for(hold, EVENT_DEADLINE, [] { return read_ahead.size() == after_sub.size() || sub_late; }))
            sub_late = true;
    }
    return posix_real_calls.unlinkat(dirfd, path, flags);
}

void make_file(const std::string &path)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
}

}  // namespace

// While the walk is in a subdirectory, the reader reads the files listed
// after it beside it: the walk finds them read when it comes back, also
// where every directory is small.
TEST_F(PosixLookahead, TheReaderReadsTheListingAroundOnceTheInnermostIsRead)
{
    std::string why = why_no_order();
    if (!why.empty())
        GTEST_SKIP() << why;
    int before = open_descriptors();
    ASSERT_EQ(mkdir("T", 0755), 0);
    for (int i = 0; i < BESIDE; i++)
        ASSERT_NO_FATAL_FAILURE(make_file("T/a" + std::to_string(i)));
    make_files("T/sub", 3);
    for (int i = 0; i < BESIDE; i++)
        ASSERT_NO_FATAL_FAILURE(make_file("T/b" + std::to_string(i)));
    std::vector<std::pair<std::string, unsigned long>> listed = list("T\\*.*");
    {
        std::lock_guard<std::mutex> hold(events_lock);
        after_sub.clear();
        read_ahead.clear();
        DIR *dir = opendir("T");
        ASSERT_NE(dir, nullptr);
        bool past_sub = false;
        while (struct dirent *entry = readdir(dir)) {
            if (past_sub && entry->d_name[0] != '.')
                after_sub.push_back(entry->d_name);
            past_sub = past_sub || strcmp(entry->d_name, "sub") == 0;
        }
        closedir(dir);
        if (after_sub.size() < BESIDE / 2)
            GTEST_SKIP() << "this file system lists sub near the end of T";
        walk_thread = pthread_self();
        walk_in_sub = sub_late = false;
    }
    posix_ahead_settle();
    posix_calls.openat_held = sub_openat_held;
    posix_calls.statx = sub_statx;
    posix_calls.unlinkat = sub_unlinkat;
    ASSERT_TRUE(delete_all("T"));
    ASSERT_TRUE(RemoveDirectoryA("T"));
    posix_ahead_settle();
    posix_reset_calls();
    std::lock_guard<std::mutex> hold(events_lock);
    EXPECT_FALSE(sub_late) << "the reader did not read T's files after sub while the walk was in sub";
    EXPECT_EQ(read_ahead.size(), after_sub.size());
    EXPECT_EQ(listed.size(), 2u + 2 * BESIDE + 1);
    EXPECT_TRUE(descriptors_back_to(before));
}
