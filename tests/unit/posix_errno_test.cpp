// What the stand-in reports when a real Linux call fails: each failure is
// brought about for real in a scratch folder, in a child process set up as
// the row needs, and seen through the Win32 call the program makes.
#include "child_process.h"
#include "posix/test_seams.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// What the child needs before the call.
enum setting {
    AS_IS,
    UNPRIVILEGED,     // a user the modes bind: root becomes nobody
    OTHER_USER,       // a user who owns nothing here: needs root
    READ_ONLY_MOUNT,  // mnt a read-only tmpfs holding f and d/, in a mount namespace of its own
    NO_DESCRIPTOR,    // every descriptor in use
};

// The child could not be set up as the row needs.
const DWORD NOT_SET_UP = 0xFFFFFFFF;

const uid_t NOBODY = 65534;

DWORD code_of(BOOL done)
{
    return done ? ERROR_SUCCESS : GetLastError();
}

DWORD listing_code(const char *pattern)
{
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern, &data);
    if (find == INVALID_HANDLE_VALUE)
        return GetLastError();
    FindClose(find);
    return ERROR_SUCCESS;
}

DWORD write_code(DWORD which)
{
    DWORD written = 0;
    return code_of(WriteFile(GetStdHandle(which), "x", 1, &written, nullptr));
}

bool drop_to_nobody()
{
    return setgid(NOBODY) == 0 && setuid(NOBODY) == 0;
}

bool mount_read_only_tmpfs()
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("plim-test", "mnt", "tmpfs", 0, "size=64k") != 0)
        return false;
    make_tree({"mnt/f", "mnt/d/"});
    return mount(nullptr, "mnt", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// The lowest free descriptor becomes the limit, so no open can succeed.
bool use_every_descriptor()
{
    int lowest_free = dup(0);
    if (lowest_free < 0)
        return false;
    close(lowest_free);
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    limit.rlim_cur = static_cast<rlim_t>(lowest_free);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

bool set_up(setting where)
{
    switch (where) {
    case AS_IS:           return true;
    case UNPRIVILEGED:    return geteuid() != 0 || drop_to_nobody();
    case OTHER_USER:      return geteuid() == 0 && drop_to_nobody();
    case READ_ONLY_MOUNT: return mount_read_only_tmpfs();
    case NO_DESCRIPTOR:   return use_every_descriptor();
    }
    return false;
}

struct failure_case {
    const char *name;
    setting where;
    DWORD code;           // what Windows gives for the same failure
    DWORD (*call)(void);  // the failing call's last error, ERROR_SUCCESS if it did not fail
};

DWORD read_code(void)
{
    char byte;
    DWORD got = 0;
    return code_of(ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr));
}

// Below the scratch folder: file, full/f, loop -> loop, locked/f (locked
// read-only), unreadable/ (no read permission), sticky/theirs (a sticky
// folder open to all, the file the test runner's), mnt/.
const failure_case failure_cases[] = {
    // ENOENT, for the last name and for a folder on the way
    {"missing_file", AS_IS, ERROR_FILE_NOT_FOUND, [] { return code_of(DeleteFileA("none")); }},
    {"missing_folder_on_the_way", AS_IS, ERROR_PATH_NOT_FOUND, [] { return code_of(DeleteFileA("none\\f")); }},
    // ENOTDIR
    {"file_on_the_way", AS_IS, ERROR_PATH_NOT_FOUND, [] { return code_of(DeleteFileA("file\\f")); }},
    // ENOTEMPTY
    {"folder_not_empty", AS_IS, ERROR_DIR_NOT_EMPTY, [] { return code_of(RemoveDirectoryA("full")); }},
    // EISDIR
    {"folder_deleted_as_file", AS_IS, ERROR_ACCESS_DENIED, [] { return code_of(DeleteFileA("full")); }},
    {"folder_as_input", AS_IS, ERROR_ACCESS_DENIED,
     [] {
         dup2(open(".", O_RDONLY | O_DIRECTORY), 0);
         return read_code();
     }},
    // ENAMETOOLONG: a name longer than NAME_MAX
    {"name_too_long", AS_IS, ERROR_FILENAME_EXCED_RANGE,
     [] { return code_of(DeleteFileA(std::string(256, '1').c_str())); }},
    {"name_too_long_listed", AS_IS, ERROR_FILENAME_EXCED_RANGE,
     [] { return listing_code((std::string(256, '1') + "\\*.*").c_str()); }},
    // ELOOP
    {"link_loop_on_the_way", AS_IS, ERROR_CANT_RESOLVE_FILENAME, [] { return code_of(DeleteFileA("loop\\f")); }},
    // EPIPE
    {"reader_gone", AS_IS, ERROR_NO_DATA,
     [] {
         int ends[2];
         if (pipe(ends) != 0)
             return NOT_SET_UP;
         close(ends[0]);
         dup2(ends[1], 1);
         return write_code(STD_OUTPUT_HANDLE);
     }},
    // EBADF
    {"standard_error_closed", AS_IS, ERROR_INVALID_HANDLE,
     [] {
         close(2);
         return write_code(STD_ERROR_HANDLE);
     }},
    // EACCES
    {"folder_read_only", UNPRIVILEGED, ERROR_ACCESS_DENIED, [] { return code_of(DeleteFileA("locked\\f")); }},
    {"folder_unreadable", UNPRIVILEGED, ERROR_ACCESS_DENIED, [] { return listing_code("unreadable\\*.*"); }},
    // EPERM
    {"sticky_folder", OTHER_USER, ERROR_ACCESS_DENIED, [] { return code_of(DeleteFileA("sticky\\theirs")); }},
    {"attributes_not_owned", OTHER_USER, ERROR_ACCESS_DENIED,
     [] { return code_of(SetFileAttributesA("sticky\\theirs", FILE_ATTRIBUTE_READONLY)); }},
    // EROFS
    {"read_only_file_system", READ_ONLY_MOUNT, ERROR_WRITE_PROTECT, [] { return code_of(DeleteFileA("mnt\\f")); }},
    {"read_only_attributes", READ_ONLY_MOUNT, ERROR_WRITE_PROTECT,
     [] { return code_of(SetFileAttributesA("mnt\\f", FILE_ATTRIBUTE_READONLY)); }},
    {"read_only_folder_removal", READ_ONLY_MOUNT, ERROR_WRITE_PROTECT,
     [] { return code_of(RemoveDirectoryA("mnt\\d")); }},
    // EBUSY
    {"mount_point_removal", READ_ONLY_MOUNT, ERROR_SHARING_VIOLATION, [] { return code_of(RemoveDirectoryA("mnt")); }},
    // EMFILE
    {"no_descriptor_left", NO_DESCRIPTOR, ERROR_TOO_MANY_OPEN_FILES, [] { return listing_code("full\\*.*"); }},
};

void PrintTo(const failure_case &c, std::ostream *out)
{
    *out << c.name;
}

class PosixErrno : public ::testing::TestWithParam<failure_case> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(make_scratch(scratch));
        make_tree({"file", "full/", "full/f", "loop -> loop", "locked/", "locked/f", "unreadable/", "sticky/",
                   "sticky/theirs", "mnt/"});
        // Another user must reach what is below the scratch folder.
        ASSERT_EQ(chmod(scratch.c_str(), 0755), 0);
        ASSERT_EQ(chmod("locked", 0555), 0);
        ASSERT_EQ(chmod("unreadable", 0311), 0);
        ASSERT_EQ(chmod("sticky", 01777), 0);
    }
    void TearDown() override { remove_scratch(scratch); }
    std::string scratch;
};

// In a child, in the scratch folder: the call of the row named `arg`, set
// up as it says, its last error written to descriptor 3.
CHILD_BODY(failing_call)
{
    for (const failure_case &c : failure_cases)
        if (strcmp(c.name, arg) == 0) {
            DWORD code = set_up(c.where) ? c.call() : NOT_SET_UP;
            return write(3, &code, sizeof code) == sizeof code ? 0 : 1;
        }
    return 2;
}

// Runs the row's call in a child set up as it says; the child's last error.
DWORD code_in_child(const failure_case &c)
{
    int report[2];
    if (pipe(report) != 0)
        return NOT_SET_UP;
    run_child("failing_call", c.name, {{3, report[1]}});
    close(report[1]);
    std::string bytes = read_all(report[0]);
    close(report[0]);
    DWORD code = NOT_SET_UP - 1;
    if (bytes.size() == sizeof code)
        memcpy(&code, bytes.data(), sizeof code);
    return code;
}

TEST_P(PosixErrno, GivesTheCodeWindowsGives)
{
    const failure_case &c = GetParam();
    DWORD code = code_in_child(c);
    if (code == NOT_SET_UP)
        GTEST_SKIP() << "cannot be set up here (needs root, or mount namespaces)";
    EXPECT_EQ(code, c.code);
}

INSTANTIATE_TEST_SUITE_P(RealFailures, PosixErrno, ::testing::ValuesIn(failure_cases),
                         [](const ::testing::TestParamInfo<failure_case> &info) { return info.param.name; });

int fail_getcwd_errno;
char *failing_getcwd(char *, size_t)
{
    errno = fail_getcwd_errno;
    return nullptr;
}

int fail_unlinkat_errno;
int failing_unlinkat(int, const char *, int)
{
    errno = fail_unlinkat_errno;
    return -1;
}

// A stub of any entry's type, never called here.
template <typename R, typename... A> R stub_call(A...)
{
    return R();
}

void not_a_call(int, int, int, int, int, int, int) {}

// Every entry is set and put back by its name alone, and only to a call of
// its own type; putting all back leaves no stub anywhere.
TEST(PosixCalls, EveryEntryIsSetAndResetByItsName)
{
    size_t count = 0;
#define CHECK_ENTRY(name, real, result, params)                                     \
    {                                                                               \
        SCOPED_TRACE(#name);                                                        \
        EXPECT_STREQ(posix_call_name(count), #name);                                \
        count++;                                                                    \
        result(*stub) params = stub_call;                                       \
        EXPECT_FALSE(posix_set_call(#name, not_a_call));                            \
        EXPECT_EQ(posix_calls.name, posix_real_calls.name);                         \
        EXPECT_TRUE(posix_set_call(#name, stub));                                   \
        EXPECT_EQ(posix_calls.name, stub);                                          \
        EXPECT_TRUE(posix_reset_call(#name));                                       \
        EXPECT_EQ(posix_calls.name, posix_real_calls.name);                         \
        EXPECT_TRUE(posix_set_call(#name, stub));                                   \
    }
    POSIX_CALLS(CHECK_ENTRY)
    posix_reset_calls();
#define CHECK_REAL(name, real, result, params) EXPECT_EQ(posix_calls.name, posix_real_calls.name) << #name;
    POSIX_CALLS(CHECK_REAL)
#undef CHECK_REAL
#undef CHECK_ENTRY
    EXPECT_EQ(posix_call_name(count), nullptr);
    EXPECT_FALSE(posix_set_call("unlink", stub_call<int, const char *>));
    EXPECT_FALSE(posix_reset_call("unlink"));
}

// A test's stub names any Win32 code exactly, those no errno reaches too.
TEST(PosixLastError, AStubNamesItsCodeExactly)
{
    std::string scratch;
    ASSERT_NO_FATAL_FAILURE(make_scratch(scratch));
    make_tree({"file"});
    ASSERT_TRUE(posix_set_call("getcwd", failing_getcwd));
    fail_getcwd_errno = POSIX_WIN32_ERRNO_BASE + 0;
    char buffer[MAX_PATH];
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetFullPathNameA("file", MAX_PATH, buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), 0u);
    posix_reset_calls();
    posix_calls.unlinkat = failing_unlinkat;
    for (DWORD code : {299u, 65541u}) {
        fail_unlinkat_errno = POSIX_WIN32_ERRNO_BASE + static_cast<int>(code);
        EXPECT_FALSE(DeleteFileA("file"));
        EXPECT_EQ(GetLastError(), code);
    }
    posix_reset_calls();
    remove_scratch(scratch);
}

TEST(PosixLastError, IsPerThread)
{
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD seen_there = 1;
    std::thread other([&] {
        seen_there = GetLastError();
        SetLastError(ERROR_DIR_NOT_EMPTY);
    });
    other.join();
    EXPECT_EQ(seen_there, 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
}

}  // namespace
