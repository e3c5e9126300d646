// The process's command line and module path. POSIX hands a program its
// arguments already split, so GetCommandLineA joins them again into one line
// that the program's own splitting gives back unchanged: only a backslash
// before a double quote is special to it, and a backslash pair stays two
// backslashes, so the quoting below is made for exactly those rules.

#include "core.h"
#include "test_seams.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

static const char *injected_line;
static char *own_line;  // from the arguments the process got
static char *own_name;  // and its argv[0]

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

// Nothing runs before main for this: main hands over argc and argv, so no /proc, which a chroot may lack.
void posix_keep_arguments(int argc, char **argv)
{
    own_line = posix_build_command_line(argc, argv);
    if (argc > 0 && argv[0] != nullptr)
        own_name = strdup(argv[0]);
}

void posix_set_command_line(const char *line)
{
    injected_line = line;
}

LPSTR GetCommandLineA(void)
{
    if (injected_line != nullptr)
        return const_cast<LPSTR>(injected_line);
    if (own_line == nullptr)
        own_line = posix_build_command_line(0, nullptr);
    return own_line;
}

// Reads the link `path` whole, into a buffer grown until it fits. False with
// errno set.
static bool read_link(const char *path, std::string *target)
{
    for (size_t size = 256;; size *= 2) {
        target->resize(size);
        ssize_t length = posix_calls.readlink(path, &(*target)[0], size);
        if (length < 0)
            return false;
        if (static_cast<size_t>(length) < size) {
            target->resize(static_cast<size_t>(length));
            return true;
        }
    }
}

// The current directory's text at whatever length, or "" when it cannot be read.
static std::string current_text(void)
{
    std::string text(256, '\0');
    while (!posix_calls.getcwd(&text[0], text.size())) {
        if (errno != ERANGE)
            return "";
        text.resize(text.size() * 2);
    }
    text.resize(strlen(text.c_str()));
    return text;
}

// Without /proc: the file name the process was started from, as the kernel
// got it (a shell passes the path it found on PATH), made absolute against
// the current directory, which is still the one it started in; else argv[0],
// made absolute only when it names a folder, as a bare name came from PATH.
// False with errno set.
static bool path_as_started(std::string *path)
{
    const char *name = posix_exec_file_name();
    bool relative_to_cwd = true;
    if (name == nullptr || *name == '\0') {
        name = own_name;
        relative_to_cwd = name != nullptr && strchr(name, '/') != nullptr;
    }
    if (name == nullptr || *name == '\0') {
        errno = ENOENT;
        return false;
    }
    *path = name;
    std::string cwd = name[0] != '/' && relative_to_cwd ? current_text() : "";
    if (!cwd.empty())
        *path = cwd + (cwd == "/" ? "" : "/") + name;
    return true;
}

// A path longer than the buffer is cut to size - 1 characters and a NUL, the
// result is the size and the error ERROR_INSUFFICIENT_BUFFER, as Windows does.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size)
{
    if (module != nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::string path;
    const char *own = posix_own_executable_link();
    if (!(own && read_link(own, &path)) && !path_as_started(&path)) {
        set_last_error_from_errno(errno, false);
        return 0;
    }
    size_t length = path.size();
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (length >= size) {
        memcpy(buffer, path.c_str(), size - 1);
        buffer[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    memcpy(buffer, path.c_str(), length + 1);
    return static_cast<DWORD>(length);
}
