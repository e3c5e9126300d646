// The command-line splitter, two ways, with wildcard expansion off (every
// directory search of the stand-in fails, so a wildcard token stays as
// typed):
// - any line: the vector is well formed;
// - a round trip: the input split at its NUL bytes is an argument list,
//   which GetCommandLineA's joining (posix_build_command_line) makes one
//   line of, and the program's own splitting must give it back unchanged.
#include "args.h"
#include "posix/test_seams.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static int no_openat(int, const char *, int, mode_t)
{
    errno = ENOENT;
    return -1;
}

static char *no_getcwd(char *, size_t)
{
    errno = ENOENT;
    return nullptr;
}

static void split_line(const char *line)
{
    posix_set_command_line(line);
    build_argv();
    if (arg_count < 1 || arg_vector[arg_count] != nullptr || arg_capacity % 16 != 0 || arg_count >= arg_capacity)
        abort();
}

static void done_with_line(void)
{
    free_argv();
    posix_set_command_line(nullptr);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    posix_calls.openat = no_openat;
    posix_calls.getcwd = no_getcwd;
    std::string input(reinterpret_cast<const char *>(data), size);

    split_line(input.c_str());  // a command line ends at its first NUL
    done_with_line();

    std::vector<std::string> args = {"plim"};
    for (size_t start = 0; start <= input.size();) {
        size_t end = input.find('\0', start);
        if (end == std::string::npos)
            end = input.size();
        args.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    std::vector<const char *> argv;
    for (const std::string &arg : args)
        argv.push_back(arg.c_str());
    char *line = posix_build_command_line(static_cast<int>(argv.size()), argv.data());
    split_line(line);
    if (static_cast<size_t>(arg_count) != args.size())
        abort();
    for (int i = 1; i < arg_count; i++)
        if (args[static_cast<size_t>(i)] != arg_vector[i])
            abort();
    done_with_line();
    free(line);
    return 0;
}
