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
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <thread>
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

// The descriptors held for the closer are gone once it has had its turn.
bool descriptors_back_to(int expected)
{
    for (int i = 0; i < 500; i++) {
        posix_ahead_flush();
        if (open_descriptors() == expected)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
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
    WIN32_FIND_DATAA data;
    HANDLE outer = FindFirstFileA("T\\*.*", &data);
    // Past the entries a listing hands out before its look-ahead starts.
    int entries = 1;
    for (; outer != INVALID_HANDLE_VALUE && entries < 40 && FindNextFileA(outer, &data); entries++) {
    }
    if (entries < 40)
        return 1;
    // The reader holds files of the listing ahead of the walk.
    for (int i = 0; i < 500 && open_descriptors() < before + 20; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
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

std::atomic<pthread_t> walk_thread;
std::atomic<int> released_by_walk, released_by_others, fs_asked, entries_read;

// The descriptors the look-ahead holds, marked as it opens them.
enum { MARKED_FDS = 4096 };
std::atomic<bool> held_fd[MARKED_FDS];

int marked_openat_held(int dirfd, const char *name)
{
    int fd = posix_real_calls.openat_held(dirfd, name);
    if (fd >= 0 && fd < MARKED_FDS)
        held_fd[fd].store(true);
    return fd;
}

// The close of a held descriptor slow enough for the closers to fall behind
// the walk, as on a file system slow to free, telling which thread made it.
int slow_release(int fd)
{
    if (fd >= 0 && fd < MARKED_FDS && held_fd[fd].exchange(false)) {
        if (pthread_equal(pthread_self(), walk_thread.load()))
            released_by_walk++;
        else
            released_by_others++;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return close(fd);
}

// The walk's unlink slowed so that the reader stays ahead of it however
// busy the machine is: how many files it holds then does not hang on a race.
int slow_unlinkat(int dirfd, const char *path, int flags)
{
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    return posix_real_calls.unlinkat(dirfd, path, flags);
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

TEST_F(PosixLookahead, AFullCloseQueueIsWaitedForNeverClosedByTheWalk)
{
    int before = open_descriptors();
    make_files("T", 1500);
    posix_ahead_settle();
    walk_thread.store(pthread_self());
    released_by_walk.store(0);
    released_by_others.store(0);
    posix_calls.openat_held = marked_openat_held;
    posix_calls.close = slow_release;
    posix_calls.unlinkat = slow_unlinkat;
    ASSERT_TRUE(delete_all("T"));
    ASSERT_TRUE(RemoveDirectoryA("T"));
    posix_ahead_drain();
    EXPECT_EQ(released_by_walk.load(), 0);
    // More than the queue holds went through it.
    EXPECT_GT(released_by_others.load(), 256);
    posix_ahead_settle();
    posix_reset_calls();
    EXPECT_TRUE(descriptors_back_to(before));
}

namespace {

// In the child below: a byte into descriptor 3 for each descriptor the
// look-ahead opens to hold ('o') and each whose close begins ('c').
int reported_openat_held(int dirfd, const char *name)
{
    int fd = marked_openat_held(dirfd, name);
    if (fd >= 0 && write(3, "o", 1) != 1)
        _exit(90);
    return fd;
}

int reported_release(int fd)
{
    if (fd >= 0 && fd < MARKED_FDS && held_fd[fd].load() && write(3, "c", 1) != 1)
        _exit(90);
    return slow_release(fd);
}

// In a child, with the report pipe as descriptor 3: T deleted as the walk
// does, its files' descriptors let go slowly, then ExitProcess at once.
CHILD_BODY(exit_lets_every_held_descriptor_go)
{
    posix_calls.openat_held = reported_openat_held;
    posix_calls.close = reported_release;
    posix_calls.unlinkat = slow_unlinkat;
    if (!delete_all("T") || !RemoveDirectoryA("T"))
        return 1;
    ExitProcess(0);
}

}  // namespace

TEST_F(PosixLookahead, ExitProcessWaitsUntilTheClosersLetEveryHeldDescriptorGo)
{
    make_files("T", 1500);
    int report_pipe[2];
    ASSERT_EQ(0, pipe(report_pipe));
    int status = run_child("exit_lets_every_held_descriptor_go", "", {{3, report_pipe[1]}});
    close(report_pipe[1]);
    std::string marks = read_all(report_pipe[0]);
    close(report_pipe[0]);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    ASSERT_EQ(WEXITSTATUS(status), 0) << "T not deleted";
    long held = std::count(marks.begin(), marks.end(), 'o');
    long closing = std::count(marks.begin(), marks.end(), 'c');
    // More than the close queue holds went through it, and every one was
    // in a close by the end, but for one a closer (four at most) may have
    // claimed and not yet begun to close.
    EXPECT_GT(held, 256);
    EXPECT_LE(closing, held);
    EXPECT_GE(closing, held - 4);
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
