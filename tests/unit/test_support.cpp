/*
 * Lets a test drive code that reads standard input, writes standard output and changes real files,
 * all inside its own process. Descriptors 0 and 1 are swapped with dup2 and the originals kept in
 * file-level variables, so each redirection needs its matching restore and the helpers are not
 * meant for concurrent use. Scratch trees are built and listed with plain POSIX calls, while
 * list_entries goes through the Win32-style calls.
 */
#include "test_support.h"

#include "output.h"
#include "answers.h"
#include "file_ops.h"
#include "keys.h"
#include "walk.h"
#include "posix/test_seams.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

// A value of -1 means the descriptor is not redirected at present.
static int saved_stdout = -1;
static int saved_stdin = -1;
static std::string capture_path;
// Holds one directory only: a second make_scratch before remove_scratch overwrites where to go
// back to.
static std::string scratch_home;

std::string temp_folder()
{
    const char *tmpdir = getenv("TMPDIR");
    return tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : P_tmpdir;
}

void capture_begin()
{
    capture_path = temp_folder() + "/plim-capture-XXXXXX";
    int fd = mkstemp(&capture_path[0]);
    ASSERT_GE(fd, 0) << "no file for the captured output in " << temp_folder() << ": " << strerror(errno);
    // Text already buffered must leave through the old descriptor, or it would end up in the
    // capture.
    fflush(stdout);
    saved_stdout = dup(1);
    dup2(fd, 1);
    close(fd);
    out_setup();
}

std::string capture_end()
{
    // Pending output has to go out while descriptor 1 is still the capture file.
    out_flush();
    if (saved_stdout < 0)
        return "";
    dup2(saved_stdout, 1);
    close(saved_stdout);
    saved_stdout = -1;
    std::string bytes = read_whole_file(capture_path);
    unlink(capture_path.c_str());
    return bytes;
}

std::string read_whole_file(const std::string &path)
{
    std::string bytes;
    FILE *file = fopen(path.c_str(), "rb");
    // c is an int so that a 0xFF byte stays distinct from EOF.
    for (int c; file != nullptr && (c = fgetc(file)) != EOF;)
        bytes.push_back(static_cast<char>(c));
    if (file != nullptr)
        fclose(file);
    return bytes;
}

void script_input(const std::string &bytes)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_LT(bytes.size(), 4096u);  // fits the pipe: no writer thread needed
    ASSERT_EQ(write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // With the last write end closed, the reader gets end of input after the bytes instead of
    // blocking.
    close(ends[1]);
    // Only the first redirection saves the original, so repeated calls cannot replace it with an
    // earlier pipe.
    if (saved_stdin < 0)
        saved_stdin = dup(0);
    dup2(ends[0], 0);
    close(ends[0]);
}

void restore_input()
{
    if (saved_stdin >= 0) {
        dup2(saved_stdin, 0);
        close(saved_stdin);
        saved_stdin = -1;
    }
}

void make_scratch(std::string &folder, const char *under)
{
    // Stays empty if mkdtemp fails, which makes remove_scratch do nothing.
    folder.clear();
    std::string templ = (under != nullptr ? std::string(under) : temp_folder()) + "/plim-test-XXXXXX";
    ASSERT_NE(mkdtemp(&templ[0]), nullptr) << "no scratch folder as " << templ << ": " << strerror(errno);
    char cwd[4096];
    scratch_home = getcwd(cwd, sizeof cwd) ? cwd : "/";
    folder = templ;
    ASSERT_EQ(chdir(templ.c_str()), 0) << "cannot enter the scratch folder " << templ << ": " << strerror(errno);
    posix_forget_cwd();
}

static int remove_one(const char *path, const struct stat *, int, struct FTW *)
{
    chmod(path, 0700);
    return remove(path);
}

void remove_scratch(const std::string &folder)
{
    if (folder.empty())
        return;
    if (chdir(scratch_home.c_str()) != 0)
        perror("chdir");
    posix_forget_cwd();
    remove_folder(folder);
}

void remove_folder(const std::string &folder)
{
    // make everything writable first, then delete depth first
    nftw(folder.c_str(), [](const char *p, const struct stat *s, int, struct FTW *) {
        // chmod follows links, so this pass skips them to leave their targets' modes alone.
        if (!S_ISLNK(s->st_mode))
            chmod(p, S_ISDIR(s->st_mode) ? 0700 : 0600);
        return 0;
    }, 16, FTW_PHYS);
    // FTW_DEPTH hands over a directory after its contents, when remove can succeed on it.
    nftw(folder.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

// Every directory above `path` (relative, '/' separated), made where missing.
static void make_parents(const std::string &path)
{
    // Stops before a trailing slash: "a/b/" makes only "a" here, and make_tree makes "a/b" itself.
    for (size_t slash = path.find('/'); slash != std::string::npos && slash + 1 < path.size();
         slash = path.find('/', slash + 1)) {
        std::string parent = path.substr(0, slash);
        ASSERT_TRUE(mkdir(parent.c_str(), 0755) == 0 || errno == EEXIST) << parent;
    }
}

void make_tree(const std::vector<std::string> &entries)
{
    for (const std::string &entry : entries) {
        bool read_only = entry.compare(0, 3, "ro ") == 0;
        std::string path = read_only ? entry.substr(3) : entry;
        size_t arrow = path.find(" -> ");
        size_t equals = path.find('=');
        std::string text = path + "\n";
        // For "named -> outside" the arrow is at 5, so the link is the first 5 characters and the
        // target starts at 9. The target need not exist.
        if (arrow != std::string::npos) {
            ASSERT_NO_FATAL_FAILURE(make_parents(path.substr(0, arrow)));
            ASSERT_EQ(symlink(path.substr(arrow + 4).c_str(), path.substr(0, arrow).c_str()), 0) << entry;
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(make_parents(path));
        if (!path.empty() && path.back() == '/') {
            ASSERT_TRUE(mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) << entry;
            continue;
        }
        if (equals != std::string::npos) {
            // Explicit text is written as given, without the newline that the default text has.
            text = path.substr(equals + 1);
            path.resize(equals);
        }
        FILE *file = fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr) << entry;
        fputs(text.c_str(), file);
        fclose(file);
        // Done after writing, since a file already at 0444 would refuse an ordinary user's open
        // for writing.
        if (read_only) {
            ASSERT_EQ(chmod(path.c_str(), 0444), 0) << entry;
        }
    }
}

static void list_into(const std::string &folder, const std::string &prefix, std::set<std::string> &paths)
{
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string full = folder + "/" + name;
        struct stat st;
        // lstat keeps a link to a directory a plain entry, so the listing never leaves the tree or
        // loops through a link.
        if (lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            paths.insert(prefix + name + "/");
            list_into(full, prefix + name + "/", paths);
        } else {
            paths.insert(prefix + name);
        }
    }
    closedir(dir);
}

std::set<std::string> list_tree(const std::string &folder)
{
    std::set<std::string> paths;
    list_into(folder, "", paths);
    return paths;
}

void reset_run_state()
{
    opt_files_only = opt_no_children = ask_files = ask_dirs = did_something = false;
}

std::vector<std::pair<std::string, unsigned long>> list_entries(const std::string &pattern)
{
    std::vector<std::pair<std::string, unsigned long>> entries;
    WIN32_FIND_DATAA data;
    // The "." and ".." entries are kept when the calls return them: the thread test expects 4 for
    // a folder of two files.
    HANDLE find = FindFirstFileA(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return entries;
    do
        entries.emplace_back(data.cFileName, data.dwFileAttributes);
    while (FindNextFileA(find, &data));
    // Tells a finished listing from a broken one, and is read before FindClose can change the
    // error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    FindClose(find);
    return entries;
}

static std::vector<pthread_t> joinable_threads;

int joinable_pthread_create(pthread_t *thread, const pthread_attr_t *, void *(*body)(void *), void *arg)
{
    // The caller's attributes are dropped for the defaults, under which a thread is joinable.
    int err = pthread_create(thread, nullptr, body, arg);
    if (err == 0)
        joinable_threads.push_back(*thread);
    return err;
}

void join_started_threads()
{
    for (pthread_t thread : joinable_threads)
        pthread_join(thread, nullptr);
    // A thread may be joined only once, so the handles are forgotten before the next call.
    joinable_threads.clear();
}
