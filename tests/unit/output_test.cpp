#include "output.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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
    std::string all = capture_end();
    EXPECT_EQ(before_flush, 512);

    std::string expected;
    for (int i = 0; i < 20; i++)
        expected += line + "\r\n";
    expected += "end 7\r\n!";
    EXPECT_EQ(all, expected);
}

}  // namespace
