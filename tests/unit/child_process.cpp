/*
 * Starts the test binary again to run one registered function in a process of its own. Bodies
 * enter a fixed table during static initialization; main then calls run_child_body_if_asked, which
 * records the binary's path and, in a child, finds the body by name and runs it. In the parent,
 * run_child passes the name and the argument on the command line, and it fails as long as that
 * path is empty.
 */
#include "child_process.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

enum { MAX_BODIES = 16 };
static const char *body_names[MAX_BODIES];
static child_body bodies[MAX_BODIES];
// Zero before dynamic initializers run, so bodies in several source files can register in whatever
// order those initializers come.
static int body_count;
static char own_file[PATH_MAX];

bool list_child_body(const char *name, child_body body)
{
    for (int i = 0; i < body_count; i++)
        if (strcmp(body_names[i], name) == 0) {
            fprintf(stderr, "two child bodies named %s\n", name);
            abort();
        }
    if (body_count == MAX_BODIES) {
        fprintf(stderr, "more than %d child bodies: raise MAX_BODIES\n", MAX_BODIES);
        abort();
    }
    body_names[body_count] = name;
    bodies[body_count++] = body;
    return true;
}

// The test binary's own file, taken while the current directory is still
// the one it was started in: /proc, else the path it was started by.
static void find_own_file(void)
{
    if (realpath("/proc/self/exe", own_file) != nullptr)
        return;
    const char *started = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
    if (started == nullptr || realpath(started, own_file) == nullptr)
        own_file[0] = '\0';
}

bool run_child_body_if_asked(int argc, char **argv, int *status)
{
    // Needed in the parent too, hence before the arguments are looked at: run_child starts the
    // file found here.
    find_own_file();
    if (argc != 4 || strcmp(argv[1], "--child") != 0)
        return false;
    for (int i = 0; i < body_count; i++)
        if (strcmp(body_names[i], argv[2]) == 0) {
            *status = bodies[i](argv[3]);
            return true;
        }
    fprintf(stderr, "no child body named %s\n", argv[2]);
    *status = 125;
    return true;
}

int run_child(const char *name, const std::string &arg, const std::vector<child_fd> &fds)
{
    if (own_file[0] == '\0')
        return -1;
    // Each source goes to its target from a copy well above both, as a
    // source may already be a target's number.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::vector<int> copies;
    for (const child_fd &fd : fds) {
        // Close-on-exec removes the copy from the child when it starts; the dup2 onto the target
        // gives a descriptor without that flag.
        int copy = fcntl(fd.source, F_DUPFD_CLOEXEC, 100);
        if (copy >= 0) {
            copies.push_back(copy);
            posix_spawn_file_actions_adddup2(&actions, copy, fd.target);
        }
    }
    char *argv[] = {own_file, const_cast<char *>("--child"), const_cast<char *>(name),
                    const_cast<char *>(arg.c_str()), nullptr};
    // Puts out what this process has buffered before the child writes to the same descriptors, so
    // the order of the output holds.
    fflush(nullptr);
    pid_t child = -1;
    // A source that could not be copied leaves the counts unequal, and then no child is started.
    int err = copies.size() == fds.size() ? posix_spawn(&child, own_file, &actions, nullptr, argv, environ) : EBADF;
    posix_spawn_file_actions_destroy(&actions);
    for (int copy : copies)
        close(copy);
    if (err != 0)
        return -1;
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return status;
}

std::string read_all(int fd)
{
    std::string bytes;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0)
            bytes.append(buffer, static_cast<size_t>(got));
        else if (got == 0 || errno != EINTR)
            return bytes;
    }
}
