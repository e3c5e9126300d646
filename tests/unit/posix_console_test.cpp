// The console half of the stand-in on a real pseudo-terminal: modes, key
// records, control events and the terminal mode put back on every way out.
#include "child_process.h"
#include "platform.h"
#include "posix/console/console.h"
#include "posix/test_seams.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Puts `fd` on standard input for the life of the object and then the old one back.
struct stdin_swap {
    int saved;
    explicit stdin_swap(int fd) : saved(dup(0)) { dup2(fd, 0); }
    ~stdin_swap()
    {
        if (saved >= 0) {
            dup2(saved, 0);
            close(saved);
        } else {
            close(0);
        }
    }
};

HANDLE input()
{
    return GetStdHandle(STD_INPUT_HANDLE);
}

// A pseudo-terminal whose slave is standard input.
class posix_console : public ::testing::Test {
protected:
    int master = -1;
    int slave = -1;
    struct termios start;
    stdin_swap *swap = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
        ASSERT_EQ(0, tcgetattr(slave, &start));
        swap = new stdin_swap(slave);
        alarm(30);
    }
    void TearDown() override
    {
        alarm(0);
        delete swap;
        if (master >= 0)
            close(master);
        close(slave);
    }

    void type(const std::string &bytes)
    {
        ASSERT_EQ((ssize_t)bytes.size(), write(master, bytes.data(), bytes.size()));
    }

    // One record; the alarm set up above ends a read that would wait for ever.
    KEY_EVENT_RECORD next_key()
    {
        INPUT_RECORD record;
        memset(&record, 0, sizeof record);
        DWORD read = 0;
        EXPECT_TRUE(ReadConsoleInputA(input(), &record, 1, &read));
        EXPECT_EQ(1u, read);
        EXPECT_EQ(KEY_EVENT, record.EventType);
        return record.Event.KeyEvent;
    }

    void expect_start_mode()
    {
        struct termios now;
        ASSERT_EQ(0, tcgetattr(slave, &now));
        EXPECT_EQ(start.c_lflag, now.c_lflag);
        EXPECT_EQ(start.c_iflag, now.c_iflag);
        EXPECT_EQ(start.c_cc[VINTR], now.c_cc[VINTR]);
        EXPECT_EQ(start.c_cc[VMIN], now.c_cc[VMIN]);
        EXPECT_EQ(start.c_cc[VTIME], now.c_cc[VTIME]);
    }
};

TEST(posix_console_handles, are_three_distinct_usable_values)
{
    HANDLE handles[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                        GetStdHandle(STD_ERROR_HANDLE)};
    for (HANDLE h : handles) {
        EXPECT_NE(nullptr, h);
        EXPECT_NE(INVALID_HANDLE_VALUE, h);
    }
    EXPECT_NE(handles[0], handles[1]);
    EXPECT_NE(handles[1], handles[2]);
    EXPECT_NE(handles[0], handles[2]);
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE, GetStdHandle(5));
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
}

TEST(posix_console_handles, file_type_follows_what_the_fd_is)
{
    int master, slave, pipe_fds[2], sockets[2];
    ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
    ASSERT_EQ(0, pipe(pipe_fds));
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sockets));
    std::string file_name = temp_folder() + "/plim_console_XXXXXX";
    int file = mkstemp(&file_name[0]);
    ASSERT_GE(file, 0) << "no file in " << temp_folder() << ": " << strerror(errno);
    int null = open("/dev/null", O_RDONLY);
    ASSERT_GE(null, 0);

    const struct {
        const char *name;
        int fd;
        DWORD type;
    } cases[] = {
        {"terminal",     slave,       FILE_TYPE_CHAR},
        {"/dev/null",    null,        FILE_TYPE_CHAR},
        {"regular file", file,        FILE_TYPE_DISK},
        {"pipe",         pipe_fds[0], FILE_TYPE_PIPE},
        {"socket",       sockets[0],  FILE_TYPE_PIPE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        stdin_swap swap(c.fd);
        EXPECT_EQ(c.type, GetFileType(input()));
    }
    EXPECT_EQ((DWORD)FILE_TYPE_UNKNOWN, GetFileType(INVALID_HANDLE_VALUE));

    unlink(file_name.c_str());
    for (int fd : {master, slave, pipe_fds[0], pipe_fds[1], sockets[0], sockets[1], file, null})
        close(fd);
}

int failing_fstat(int, struct stat *)
{
    errno = EIO;
    return -1;
}

TEST(posix_console_handles, file_type_is_unknown_when_the_status_cannot_be_read)
{
    posix_calls.fstat = failing_fstat;
    SetLastError(0);
    DWORD type = GetFileType(input());
    DWORD code = GetLastError();
    posix_reset_calls();
    EXPECT_EQ((DWORD)FILE_TYPE_UNKNOWN, type);
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, code);
}

// A pipe and the null device are no console, as on Windows (Wine agrees).
TEST(posix_console_handles, console_calls_fail_off_a_terminal)
{
    int pipe_fds[2];
    ASSERT_EQ(0, pipe(pipe_fds));
    close(pipe_fds[1]);
    int null = open("/dev/null", O_RDONLY);
    ASSERT_GE(null, 0);
    for (int fd : {pipe_fds[0], null}) {
        SCOPED_TRACE(fd == null ? "/dev/null" : "pipe");
        stdin_swap swap(fd);
        DWORD mode = 0;
        SetLastError(0);
        EXPECT_FALSE(GetConsoleMode(input(), &mode));
        EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
        SetLastError(0);
        EXPECT_FALSE(SetConsoleMode(input(), 0));
        EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
        INPUT_RECORD record;
        DWORD got = 7;
        SetLastError(0);
        EXPECT_FALSE(ReadConsoleInputA(input(), &record, 1, &got));
        EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
        // Plain reads see the end of input as success with no bytes.
        char byte;
        got = 7;
        EXPECT_TRUE(ReadFile(input(), &byte, 1, &got, nullptr));
        EXPECT_EQ(0u, got);
    }
    close(pipe_fds[0]);
    close(null);
}

TEST_F(posix_console, set_console_mode_maps_onto_termios)
{
    const struct {
        DWORD mode;
        bool canonical;
        bool echo;
        bool interrupt;
    } cases[] = {
        {0,                                                               false, false, false},
        {ENABLE_PROCESSED_INPUT,                                          false, false, true },
        {ENABLE_LINE_INPUT,                                               true,  false, false},
        {ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT,                           true,  true,  false},
        {ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT,  true,  true,  true },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_TRUE(SetConsoleMode(input(), c.mode));
        struct termios now;
        ASSERT_EQ(0, tcgetattr(slave, &now));
        EXPECT_EQ(c.canonical, (now.c_lflag & ICANON) != 0);
        EXPECT_EQ(c.echo, (now.c_lflag & ECHO) != 0);
        EXPECT_EQ(c.interrupt ? start.c_cc[VINTR] : (cc_t)_POSIX_VDISABLE, now.c_cc[VINTR]);
        EXPECT_NE(0u, now.c_lflag & ISIG) << "Ctrl-\\ must keep raising its signal";
        EXPECT_EQ(start.c_cc[VQUIT], now.c_cc[VQUIT]);
        if (!c.canonical) {
            EXPECT_EQ(1, now.c_cc[VMIN]);
            EXPECT_EQ(0, now.c_cc[VTIME]);
        }
        DWORD back = 0xFFFF;
        EXPECT_TRUE(GetConsoleMode(input(), &back));
        EXPECT_EQ(c.mode, back);
    }
    ASSERT_TRUE(SetConsoleMode(input(), 0));
    posix_restore_console();
    expect_start_mode();
}

TEST_F(posix_console, read_console_input_decodes_the_terminal_bytes)
{
    ASSERT_TRUE(SetConsoleMode(input(), 0));
    // The unknown sequence gives no record; CR arrives as LF through ICRNL.
    type("y\033[6~\033[17;2~\033[99xN\r");
    const struct {
        WORD vk;
        char ascii;
        DWORD state;
    } expected[] = {
        {0x59, 'y',  0            },
        {0x22, 0,    0            },
        {0x75, 0,    SHIFT_PRESSED},
        {0x4E, 'N',  SHIFT_PRESSED},
        {0x0D, '\r', 0            },
    };
    for (const auto &e : expected) {
        KEY_EVENT_RECORD key = next_key();
        EXPECT_EQ(e.vk, key.wVirtualKeyCode);
        EXPECT_EQ(e.ascii, key.uChar.AsciiChar);
        EXPECT_EQ(e.state, key.dwControlKeyState);
        EXPECT_EQ(TRUE, key.bKeyDown);
        EXPECT_EQ(1, key.wRepeatCount);
    }
    posix_restore_console();
    expect_start_mode();
}

// Before either read waits, the hook of the file half runs once, while
// nothing has been read yet.
int hook_calls;
size_t unread_at_hook;
int hook_fd;
void count_hook(void)
{
    hook_calls++;
    int pending = 0;
    ioctl(hook_fd, FIONREAD, &pending);
    unread_at_hook = static_cast<size_t>(pending);
}

TEST_F(posix_console, each_read_of_input_runs_the_hook_before_it_waits)
{
    hook_fd = slave;
    hook_calls = 0;
    posix_hook before = posix_set_before_input_wait(count_hook);
    ASSERT_TRUE(SetConsoleMode(input(), 0));
    // Each key waits on the terminal before the read, so that it is there
    // to be counted when the hook runs.
    struct pollfd ready = {slave, POLLIN, 0};
    type("y");
    ASSERT_EQ(1, poll(&ready, 1, 5000));
    EXPECT_EQ('y', next_key().uChar.AsciiChar);
    EXPECT_EQ(1, hook_calls);
    EXPECT_EQ(1u, unread_at_hook);
    type("n");
    ASSERT_EQ(1, poll(&ready, 1, 5000));
    char byte = 0;
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(input(), &byte, 1, &got, nullptr));
    EXPECT_EQ('n', byte);
    EXPECT_EQ(2, hook_calls);
    EXPECT_EQ(1u, unread_at_hook);
    posix_set_before_input_wait(before);
    posix_restore_console();
}

// With processed input off Ctrl-C is a key; Ctrl-\ still goes to its signal
// (here to no one: the terminal has no foreground process group).
TEST_F(posix_console, ctrl_c_is_a_key_and_ctrl_backslash_is_not)
{
    ASSERT_TRUE(SetConsoleMode(input(), 0));
    type("\x1c\x03");
    KEY_EVENT_RECORD key = next_key();
    EXPECT_EQ(0x43, key.wVirtualKeyCode);
    EXPECT_EQ(3, key.uChar.AsciiChar);
    EXPECT_EQ((DWORD)LEFT_CTRL_PRESSED, key.dwControlKeyState);
    posix_restore_console();
}

TEST_F(posix_console, a_lone_esc_is_told_from_alt)
{
    ASSERT_TRUE(SetConsoleMode(input(), 0));
    type("\033");
    KEY_EVENT_RECORD key = next_key();
    EXPECT_EQ(0x1B, key.wVirtualKeyCode);
    EXPECT_EQ(0u, key.dwControlKeyState);
    type("\033y");
    key = next_key();
    EXPECT_EQ(0x59, key.wVirtualKeyCode);
    EXPECT_EQ((DWORD)LEFT_ALT_PRESSED, key.dwControlKeyState);
    posix_restore_console();
}

ssize_t failing_read(int, void *, size_t)
{
    errno = POSIX_WIN32_ERRNO_BASE + ERROR_READ_FAULT;
    return -1;
}

TEST_F(posix_console, read_console_input_reports_a_failed_read)
{
    ASSERT_TRUE(SetConsoleMode(input(), 0));
    posix_calls.read = failing_read;
    INPUT_RECORD record;
    DWORD got = 0;
    SetLastError(0);
    EXPECT_FALSE(ReadConsoleInputA(input(), &record, 1, &got));
    EXPECT_EQ((DWORD)ERROR_READ_FAULT, GetLastError());
    posix_ahead_settle();
    posix_reset_calls();

    close(master);  // the terminal hangs up
    master = -1;
    SetLastError(0);
    EXPECT_FALSE(ReadConsoleInputA(input(), &record, 1, &got));
    EXPECT_NE(0u, GetLastError());
}

// ---- Ways out of the process, each in a child of its own --------------------

int report_fd = -1;
pthread_t main_thread;
BOOL last_routine_result;
std::atomic<int> routine_done;  // set on the control routine's thread
// The routines' thread has read on for its next event since the routines
// ran: the event is handled to its end, and the process goes on.
std::mutex handling_lock;
std::condition_variable handling_changed;
bool handled_to_the_end;  // under handling_lock

// Writes the routine's letter, the event and whether it ran off the main thread.
void report(char letter, DWORD event)
{
    char mark[3] = {letter, (char)('0' + event), pthread_equal(pthread_self(), main_thread) ? 'm' : 't'};
    if (write(report_fd, mark, sizeof mark) != (ssize_t)sizeof mark)
        _exit(90);
}

BOOL WINAPI first_routine(DWORD event)
{
    report('a', event);
    return FALSE;
}

BOOL WINAPI last_routine(DWORD event)
{
    report('b', event);
    routine_done = 1;
    return last_routine_result;
}

// The read the routines' thread waits for events in (the main thread reads
// nothing here).
ssize_t event_read(int fd, void *buf, size_t size)
{
    if (!pthread_equal(pthread_self(), main_thread) && routine_done) {
        std::lock_guard<std::mutex> hold(handling_lock);
        handled_to_the_end = true;
        handling_changed.notify_all();
    }
    return posix_real_calls.read(fd, buf, size);
}

struct ending_case {
    const char *name;
    int signal;  // 0: ExitProcess(0x1FF)
    BOOL result;
    const char *report;
    int end_signal;  // 0: a normal exit with `status`
    int status;
};

const ending_case ending_cases[] = {
    {"ctrl c declined ends by SIGINT",   SIGINT,  FALSE, "b0ta0t", SIGINT,  0  },
    {"ctrl break declined, no core",     SIGQUIT, FALSE, "b1ta1t", SIGQUIT, 0  },
    {"close ends even when handled",     SIGHUP,  TRUE,  "b2t",    SIGHUP,  0  },
    {"ctrl c handled goes on",           SIGINT,  TRUE,  "b0t",    0,       7  },
    {"terminate is a close event",       SIGTERM, FALSE, "b2ta2t", SIGTERM, 0  },
    {"any other ending signal as well",  SIGUSR1, TRUE,  "b2t",    SIGUSR1, 0  },
    {"a real-time one too",              SIGRTMAX, FALSE, "b2ta2t", SIGRTMAX, 0 },
    {"exit process keeps the low byte",  0,       FALSE, "",       0,       255},
};

// In a child, with the terminal as standard input and the report pipe as
// descriptor 3: ending_cases[arg] brought about.
CHILD_BODY(way_out)
{
    const ending_case &c = ending_cases[atoi(arg)];
    for (int number : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, c.signal})
        signal(number, SIG_DFL);  // the test runner may have them ignored
    // Let a core file be written, so that one the code fails to prevent shows.
    struct rlimit core;
    if (getrlimit(RLIMIT_CORE, &core) == 0) {
        core.rlim_cur = core.rlim_max;
        setrlimit(RLIMIT_CORE, &core);
    }
    report_fd = 3;
    main_thread = pthread_self();
    last_routine_result = c.result;
    posix_calls.read = event_read;  // taken by the routines' thread as it starts
    if (!SetConsoleMode(input(), 0) || !SetConsoleCtrlHandler(first_routine, TRUE) ||
        !SetConsoleCtrlHandler(last_routine, TRUE))
        return 91;
    if (c.signal == 0)
        ExitProcess(0x1FF);
    kill(getpid(), c.signal);
    // An ending comes before the routines' thread reads on, or never.
    std::unique_lock<std::mutex> hold(handling_lock);
    if (!handling_changed.wait_for(hold, EVENT_DEADLINE, [] { return handled_to_the_end; }))
        ExitProcess(92);
    ExitProcess(7);
}

TEST_F(posix_console, each_way_out_ends_as_windows_would_and_restores_the_terminal)
{
    for (size_t i = 0; i < sizeof ending_cases / sizeof ending_cases[0]; i++) {
        const ending_case &c = ending_cases[i];
        SCOPED_TRACE(c.name);
        int report_pipe[2];
        ASSERT_EQ(0, pipe(report_pipe));
        int status = run_child("way_out", std::to_string(i), {{0, slave}, {3, report_pipe[1]}});
        close(report_pipe[1]);
        std::string marks = read_all(report_pipe[0]);
        close(report_pipe[0]);
        ASSERT_NE(-1, status) << "no child";

        EXPECT_EQ(c.report, marks);
        if (c.end_signal) {
            ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
            EXPECT_EQ(c.end_signal, WTERMSIG(status));
            EXPECT_FALSE(WCOREDUMP(status));
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
            EXPECT_EQ(c.status, WEXITSTATUS(status));
        }
        expect_start_mode();
    }
}

// Run by ExitProcess as the files' exit hook: whether the terminal is in
// line mode with echo again by then.
void report_line_mode(void)
{
    struct termios mode;
    char mark = tcgetattr(0, &mode) == 0 && (mode.c_lflag & ICANON) && (mode.c_lflag & ECHO) ? 'l' : 'r';
    if (write(3, &mark, 1) != 1)
        _exit(90);
}

// In a child, with the terminal as standard input and the report pipe as
// descriptor 3: the files' exit hook set before the console changes a mode
// (as when the look-ahead starts before the first prompt), then ExitProcess.
CHILD_BODY(exit_hooks_in_order)
{
    posix_set_at_exit(POSIX_AT_EXIT_FILES, report_line_mode);
    if (!SetConsoleMode(input(), 0))
        return 91;
    ExitProcess(5);
}

TEST_F(posix_console, exit_process_puts_the_terminal_back_before_the_files_hook_runs)
{
    ASSERT_TRUE((start.c_lflag & ICANON) && (start.c_lflag & ECHO)) << "the pseudo-terminal starts in raw mode";
    int report_pipe[2];
    ASSERT_EQ(0, pipe(report_pipe));
    int status = run_child("exit_hooks_in_order", "", {{0, slave}, {3, report_pipe[1]}});
    close(report_pipe[1]);
    std::string marks = read_all(report_pipe[0]);
    close(report_pipe[0]);
    ASSERT_NE(-1, status) << "no child";
    EXPECT_EQ("l", marks);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(5, WEXITSTATUS(status));
    expect_start_mode();
}

}  // namespace

// Data shown on a terminal: every C0, DEL and C1 control a '?', whether C1
// comes as UTF-8 or as a lone byte; valid UTF-8 of other characters as it
// is, also where one of its bytes is 0x80-0x9F (U+00DB is c3 9b).
TEST(posix_console_text, data_controls_show_as_question_marks)
{
    const struct {
        std::string text, shown;
    } rows[] = {
        {"plain name.txt",                    "plain name.txt"},
        {"a\x1b]0;title\x07z",                "a?]0;title?z"},
        {"cr\rlf\nbs\btab\tdel\x7f",          "cr?lf?bs?tab?del?"},
        {"csi\xc2\x9b" "31m osc\xc2\x9d",     "csi?31m osc?"},
        {"\xc2\x80\xc2\x9f\xc2\xa0",          "??\xc2\xa0"},
        {"raw\x9b" "2J \x80\x9f",             "raw?2J ??"},
        {"\xc3\x9b\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\xc3\x9b\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"},
        {"overlong \xc0\x9b \xe0\x82\x9b",    "overlong \xc0? \xe0??"},
        {"surrogate \xed\xa0\x80",            "surrogate \xed\xa0?"},
        {"cut \xe6\x97",                      "cut \xe6?"},
        {"latin-1 \xe9\xff",                  "latin-1 \xe9\xff"},
    };
    for (const auto &row : rows) {
        std::string shown(row.text.size(), '\0');
        DWORD length = console_shown_text(row.text.data(), static_cast<DWORD>(row.text.size()), &shown[0]);
        shown.resize(length);
        EXPECT_EQ(shown, row.shown) << row.text;
    }
}
