#include "output.h"

#include "posix/test_seams.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

off_t bytes_written_so_far()
{
    struct stat st;
    return fstat(1, &st) == 0 ? st.st_size : -1;
}

// Redirected output is held in 512 bytes and goes out whenever they are full,
// every newline as CR LF.
TEST(Output, RedirectedOutputIsBufferedIn512BytesWithCrLf)
{
    capture_begin();
    std::string line(40, 'x');
    for (int i = 0; i < 20; i++)   // 20 lines of 40 + "\r\n": 840 bytes
        out_line(line.c_str());
    off_t before_flush = bytes_written_so_far();
    out_printf("%s %d\n", "end", 7);
    out_char('!');
    out_printf("\a%s\n", "a\x1b[2J\xc2\x9b");  // redirected, a name's bytes stay
    std::string all = capture_end();
    EXPECT_EQ(before_flush, 512);

    std::string expected;
    for (int i = 0; i < 20; i++)
        expected += line + "\r\n";
    expected += "end 7\r\n!\aa\x1b[2J\xc2\x9b\r\n";
    EXPECT_EQ(all, expected);
}

std::vector<std::string> console_writes;

ssize_t recorded_write(int fd, const void *bytes, size_t size)
{
    if (fd != 1)
        return posix_real_calls.write(fd, bytes, size);
    console_writes.emplace_back(static_cast<const char *>(bytes), size);
    return static_cast<ssize_t>(size);
}

// On a console every call of an output function is one write, however long
// the message and wherever its newlines are, so a prompt is whole before a
// key is read and no multi-byte character is cut between two writes.
TEST(Output, OneWritePerCallOnAConsole)
{
    const std::string name = "\xe6\x97\xa5\xe6\x9c\xac caf\xc3\xa9 \xf0\x9f\x98\x80";
    const std::string long_name = std::string(1200, 'n') + name;
    struct {
        const char *what;
        void (*write)(const std::string &name);
        std::string expected;
    } cases[] = {
        {"short line", [](const std::string &n) { out_line(("File " + n + " deleted!").c_str()); },
         "File " + name + " deleted!\r\n"},
        {"empty line", [](const std::string &) { out_line(""); }, "\r\n"},
        {"1023 bytes, no newline", [](const std::string &) { out_printf("%s", std::string(1023, 'x').c_str()); },
         std::string(1023, 'x')},
        {"1023 bytes and a newline", [](const std::string &) { out_line(std::string(1023, 'x').c_str()); },
         std::string(1023, 'x') + "\r\n"},
        {"long line", [](const std::string &n) { out_line((std::string(1200, 'n') + n).c_str()); },
         long_name + "\r\n"},
        {"long text, newlines inside", [](const std::string &n) {
             out_printf("%s\n%s\n", (std::string(1200, 'n') + n).c_str(), n.c_str()); },
         long_name + "\r\n" + name + "\r\n"},
        {"echo", [](const std::string &) { out_char('Y'); }, "Y"},
        // What an argument brings is data: its controls show as '?'; the
        // format's own bell and newlines stay.
        {"controls in data", [](const std::string &n) {
             out_printf("\a%s%%%d %s\n", "a\x1b]0;t\x07\r\n\xc2\x9b", 4, n.c_str()); },
         "\aa?]0;t????%4 " + name + "\r\n"},
        {"controls in long data", [](const std::string &) {
             out_printf("<%s>\n", (std::string(1500, 'x') + "\x1b").c_str()); },
         "<" + std::string(1500, 'x') + "?>\r\n"},
    };

    // Standard output is the terminal only while the cases run: a failure
    // is reported once it is back.
    std::vector<std::vector<std::string>> writes;
    int master = -1, slave = -1;
    ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
    fflush(stdout);
    int saved = dup(1);
    dup2(slave, 1);
    out_setup();
    posix_calls.write = recorded_write;
    for (const auto &c : cases) {
        console_writes.clear();
        c.write(name);
        writes.push_back(console_writes);
    }
    posix_ahead_settle();
    posix_reset_calls();
    dup2(saved, 1);
    close(saved);
    close(slave);
    close(master);
    out_setup();

    for (size_t i = 0; i < writes.size(); i++) {
        EXPECT_EQ(writes[i].size(), 1u) << cases[i].what;
        std::string all;
        for (const std::string &part : writes[i])
            all += part;
        EXPECT_EQ(all, cases[i].expected) << cases[i].what;
    }
}

}  // namespace
