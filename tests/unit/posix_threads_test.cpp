// The file calls made from several threads at once: each thread clears a
// tree of its own through listings, lookups of names typed in another case
// and deletions, while others list and look at a shared folder. Every call
// gives what it gives from one thread; run under ThreadSanitizer too.
#include "posix/test_seams.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string scratch;

class PosixThreads : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(make_scratch(scratch)); }
    void TearDown() override
    {
        posix_ahead_settle();
        remove_scratch(scratch);
    }
};

// Clears the directory `path` (Win32 text) as the walk does, depth first;
// false at the first call that fails.
bool clear_dir(const std::string &path)
{
    WIN32_FIND_DATAA entry;
    HANDLE listing = FindFirstFileA((path + "\\*.*").c_str(), &entry);
    if (listing == INVALID_HANDLE_VALUE)
        return false;
    bool ok = true;
    do {
        if (strcmp(entry.cFileName, ".") == 0 || strcmp(entry.cFileName, "..") == 0)
            continue;
        std::string child = path + "\\" + entry.cFileName;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            ok = clear_dir(child) && RemoveDirectoryA(child.c_str());
        else if (entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
            ok = SetFileAttributesA(child.c_str(), 0) && DeleteFileA(child.c_str());
        else
            ok = DeleteFileA(child.c_str());
    } while (ok && FindNextFileA(listing, &entry));
    if (ok && GetLastError() != ERROR_NO_MORE_FILES)
        ok = false;
    FindClose(listing);
    return ok;
}

// Tree `t<n>`: three levels of directories with 40 files each (past the
// size at which the look-ahead starts), every fifth file read-only.
std::vector<std::string> thread_tree(int n)
{
    std::vector<std::string> entries;
    std::string base = "t" + std::to_string(n) + "/";
    std::string levels[] = {base, base + "a/", base + "a/b/"};
    for (const std::string &dir : levels) {
        entries.push_back(dir);
        for (int i = 0; i < 40; i++)
            entries.push_back((i % 5 == 0 ? "ro " : "") + dir + "f" + std::to_string(i));
    }
    entries.push_back(base + "c/");
    return entries;
}

TEST_F(PosixThreads, TreesClearedFromSeveralThreadsAtOnce)
{
    const int clearers = 4;
    std::vector<std::string> entries = {"shared/", "shared/Name", "shared/other"};
    for (int n = 0; n < clearers; n++) {
        std::vector<std::string> tree = thread_tree(n);
        entries.insert(entries.end(), tree.begin(), tree.end());
    }
    make_tree(entries);

    std::vector<int> cleared(clearers, 0);
    std::vector<std::thread> threads;
    for (int n = 0; n < clearers; n++)
        threads.emplace_back([n, &cleared] {
            // Typed in upper case, as the program's arguments are.
            std::string root = "T" + std::to_string(n);
            cleared[n] = clear_dir(root) && RemoveDirectoryA(root.c_str());
        });
    int looked = 0, listed = 0;
    threads.emplace_back([&looked, &listed] {
        for (int round = 0; round < 200; round++) {
            looked += GetFileAttributesA("SHARED\\NAME") == FILE_ATTRIBUTE_ARCHIVE;
            char full[4096];
            looked += GetFullPathNameA("shared\\..\\shared\\name", sizeof full, full, nullptr) > 0;
            listed += list_entries("shared\\*").size() == 4;
        }
    });
    for (std::thread &thread : threads)
        thread.join();

    for (int n = 0; n < clearers; n++)
        EXPECT_EQ(cleared[n], 1) << "tree t" << n;
    EXPECT_EQ(looked, 400);
    EXPECT_EQ(listed, 200);
    EXPECT_EQ(list_tree(scratch), (std::set<std::string>{"shared/", "shared/Name", "shared/other"}));
}

}  // namespace
