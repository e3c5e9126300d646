// The process's command line and module path. POSIX hands a program its
// arguments already split, so GetCommandLineA joins them again into one line
// that the program's own splitting gives back unchanged: only a backslash
// before a double quote is special to it, and a backslash pair stays two
// backslashes, so the quoting below is made for exactly those rules.

#include "stand_in.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <unistd.h>

static const char *injected_line;
static char *rebuilt_line;

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

static bool is_wild(char c)
{
    return c == '*' || c == '?';
}

// Windows quotes the program name; no Windows file name holds a quote or a
// tab, and either would end the quoted name early, so they become '_'.
static void add_program_name(std::string &line, const char *name)
{
    line += '"';
    for (; *name != '\0'; name++)
        line += (*name == '"' || *name == '\t') ? '_' : *name;
    line += '"';
}

// A stretch of an argument without * or ?. It is quoted when it holds a blank
// or a tab. A closing quote right after a backslash would read as a literal
// quote, so a trailing run of backslashes is put after the closing quote,
// where a * , a ? or the end of the argument follows it.
static void add_stretch(std::string &line, const char *text, size_t length)
{
    bool quoted = false;
    for (size_t i = 0; i < length; i++)
        quoted = quoted || is_blank(text[i]);
    size_t inside = length;
    if (quoted)
        while (inside > 0 && text[inside - 1] == '\\')
            inside--;
    if (quoted)
        line += '"';
    for (size_t i = 0; i < length; i++) {
        if (quoted && i == inside)
            line += '"';
        if (text[i] == '"')
            line += '\\';
        line += text[i];
    }
    if (quoted && inside == length)
        line += '"';
}

// Wildcards stay outside quotes, so that the program expands them itself.
static void add_argument(std::string &line, const char *arg)
{
    if (*arg == '\0') {
        line += "\"\"";
        return;
    }
    while (*arg != '\0') {
        size_t length = 0;
        while (arg[length] != '\0' && !is_wild(arg[length]))
            length++;
        add_stretch(line, arg, length);
        arg += length;
        if (is_wild(*arg))
            line += *arg++;
    }
}

char *posix_build_command_line(int argc, const char *const *argv)
{
    std::string line;
    add_program_name(line, argc > 0 ? argv[0] : "");
    for (int i = 1; i < argc; i++) {
        line += ' ';
        add_argument(line, argv[i]);
    }
    return strdup(line.c_str());
}

// /proc/self/cmdline: every argument followed by a NUL.
static std::string read_own_arguments(void)
{
    std::string bytes;
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    char chunk[4096];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        bytes.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    return bytes;
}

static char *rebuild_command_line(void)
{
    std::string bytes = read_own_arguments();
    std::vector<const char *> argv;
    for (size_t at = 0; at < bytes.size(); at += strlen(bytes.c_str() + at) + 1)
        argv.push_back(bytes.c_str() + at);
    return posix_build_command_line(static_cast<int>(argv.size()), argv.data());
}

void posix_set_command_line(const char *line)
{
    injected_line = line;
}

LPSTR GetCommandLineA(void)
{
    if (injected_line != nullptr)
        return const_cast<LPSTR>(injected_line);
    if (rebuilt_line == nullptr)
        rebuilt_line = rebuild_command_line();
    return rebuilt_line;
}

// A path longer than the buffer is cut to size - 1 characters and a NUL, the
// result is the size and the error ERROR_INSUFFICIENT_BUFFER, as Windows does.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size)
{
    if (module != nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length < 0) {
        set_last_error_from_errno(errno, false);
        return 0;
    }
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (static_cast<size_t>(length) >= size) {
        memcpy(buffer, path, size - 1);
        buffer[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    memcpy(buffer, path, static_cast<size_t>(length));
    buffer[length] = '\0';
    return static_cast<DWORD>(length);
}
