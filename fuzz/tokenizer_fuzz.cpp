// The command-line splitter against a small model of its rules, with
// wildcard expansion off: every directory search of the stand-in fails, so a
// wildcard token stays as typed.
#include "args.h"
#include "posix/stand_in.h"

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

static bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// The tokens after the program name, by the rules as written.
static std::vector<std::string> model(const char *in)
{
    while (blank(*in))
        in++;
    if (*in == '"') {
        in++;
        while (*in && *in != '"' && *in != '\t')
            in++;
        if (*in == '"')
            in++;
    } else {
        while (*in && !blank(*in))
            in++;
    }
    std::vector<std::string> tokens;
    for (;;) {
        while (blank(*in))
            in++;
        if (!*in)
            break;
        std::string token;
        bool quoted = false;
        while (*in && (quoted || !blank(*in))) {
            if (in[0] == '\\' && in[1] == '"') {
                token += '"';
                in += 2;
            } else if (*in == '"') {
                quoted = !quoted;
                in++;
            } else {
                token += *in++;
            }
        }
        tokens.push_back(token);
        if (!*in)
            break;
        in++;
    }
    return tokens;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    posix_calls.openat = no_openat;
    posix_calls.getcwd = no_getcwd;
    std::string line(reinterpret_cast<const char *>(data), size);
    line = line.c_str();  // a command line ends at its first NUL
    posix_set_command_line(line.c_str());
    build_argv();

    std::vector<std::string> want = model(line.c_str());
    if (arg_count < 1 || arg_vector[arg_count] != nullptr || arg_capacity % 16 != 0 || arg_count >= arg_capacity)
        abort();
    if (static_cast<size_t>(arg_count - 1) != want.size())
        abort();
    for (int i = 1; i < arg_count; i++)
        if (want[static_cast<size_t>(i - 1)] != arg_vector[i])
            abort();
    free_argv();
    posix_set_command_line(nullptr);
    return 0;
}
