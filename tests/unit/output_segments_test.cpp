// The output of a walk in several threads: its segments go out in the order
// of the tree, what is held behind the first is bounded, a failure stops what
// follows it, and a break writes what is held, then its message. The threads
// here take their turns by a script, and a wait is seen through the call
// table's pthread_cond_wait: no test sleeps.
#include "output.h"

#include "child_process.h"
#include "posix/test_seams.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// What one of the threads does when its turn comes.
struct turn {
    int who;
    std::function<void()> act;
};

// Runs the turns of `script` one at a time, in order, each on its thread:
// `who` i below segments.size() is a thread that writes in segments[i], the
// last one the calling thread, in its own segment.
void play_turns(const std::vector<out_segment *> &segments, const std::vector<turn> &script)
{
    std::mutex lock;
    std::condition_variable turn_over;
    size_t next = 0;
    bool late = false;
    auto play = [&](int who) {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            auto mine = [&] { return late || next == script.size() || script[next].who == who; };
            if (!turn_over.wait_for(hold, EVENT_DEADLINE, mine))
                late = true;
            if (late || next == script.size())
                return;
            hold.unlock();
            script[next].act();
            hold.lock();
            next++;
            turn_over.notify_all();
        }
    };
    std::vector<std::thread> threads;
    for (size_t i = 0; i < segments.size(); i++)
        threads.emplace_back([&, i] {
            out_segment_enter(segments[i]);
            play(static_cast<int>(i));
        });
    play(static_cast<int>(segments.size()));
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_FALSE(late) << "turn " << next << " did not come";
}

// The shape a walk gives: the first thread hands out a subtree (W0), goes on
// after it (R0, where it writes "r0"), hands out the next, and so on; the
// order of the tree is W0 R0 W1 R1 ... and the caller goes on in the last R.
std::vector<out_segment *> hand_out(int count)
{
    std::vector<out_segment *> handed;
    out_segments_begin();
    for (int i = 0; i < count; i++) {
        handed.push_back(out_split());
        if (i + 1 < count)
            out_line(("r" + std::to_string(i)).c_str());
    }
    return handed;
}

// Whatever order their threads write and finish in, the segments go out in
// the order of the tree: the bytes of one thread's walk.
TEST(OutputSegments, GoOutInTheOrderOfTheTree)
{
    const std::vector<int> finish_orders[] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {2, 0, 3, 1}, {1, 3, 2, 0}};
    for (const std::vector<int> &finish : finish_orders) {
        capture_begin();
        std::vector<out_segment *> handed = hand_out(3);
        std::vector<turn> script;
        for (int who = 0; who < 4; who++)
            script.push_back({who, [who] { out_line(("w" + std::to_string(who) + " a").c_str()); }});
        for (int who : finish) {
            script.push_back({who, [who] { out_line(("w" + std::to_string(who) + " b").c_str()); }});
            script.push_back({who, [] { out_segment_leave(); }});
        }
        play_turns(handed, script);
        EXPECT_EQ(capture_end(),
                  "w0 a\r\nw0 b\r\nr0\r\nw1 a\r\nw1 b\r\nr1\r\nw2 a\r\nw2 b\r\nw3 a\r\nw3 b\r\n")
            << "finished in the order " << finish[0] << finish[1] << finish[2] << finish[3];
    }
}

// What a held segment holds goes out as it was written, whatever its pieces
// share with the ones before them: a piece that is all a start of the one
// before, one that differs from it in its last byte alone, an empty line, a
// piece without its line end, pieces longer than a write, and more than a
// write's worth of them.
TEST(OutputSegments, HeldTextGoesOutAsWritten)
{
    const std::string long_line(40000, 'x');
    std::vector<std::pair<std::string, bool>> pieces = {  // the text, and whether it is a line
        {"File TREE\\sub\\a.txt deleted!\n", false}, {"File TREE\\sub\\ab.txt deleted!", true},
        {"File TREE\\", false}, {"sub\\ deleted!\n", false}, {"", true}, {"", false}, {"\n", false},
        {"Directory TREE\\sub removed!", true}, {long_line, true}, {long_line + "y", true},
        {long_line.substr(1), true}, {"TREE\\a1", true}, {"TREE\\a2", true}, {"TREE\\a1", true},
        {"Directory TREE removed!", true},
    };
    for (int i = 0; i < 3000; i++)
        pieces.push_back({"File TREE\\big\\" + std::to_string(i % 7 * 1000 + i) + " deleted!", true});
    capture_begin();
    out_segment *head = hand_out(1)[0];
    std::string expected;
    for (const auto &piece : pieces) {
        if (piece.second)
            out_line(piece.first.c_str());
        else
            out_printf("%s", piece.first.c_str());
        for (char c : piece.first + (piece.second ? "\n" : ""))
            expected += c == '\n' ? "\r\n" : std::string(1, c);
    }
    std::thread head_thread([head] {
        out_segment_enter(head);
        out_line("head");
        out_segment_leave();
    });
    head_thread.join();
    out_segment_leave();
    EXPECT_EQ(capture_end(), "head\r\n" + expected);
}

// A step of the calling thread with its line; the step's bytes as they go out.
std::string step_with_line(const std::string &line)
{
    bool began = out_step_begin();
    EXPECT_TRUE(began) << line.substr(0, 20);
    out_line(line.c_str());
    if (began)
        out_step_end();
    return line + "\r\n";
}

// How a failure is met: within its step, its text from the step's own line
// on (the line names the item); after its step; outside any step.
enum failure_kind { IN_STEP, AFTER_STEP, NO_STEP };

void fail(const std::string &who, failure_kind kind)
{
    if (kind != NO_STEP) {
        bool began = out_step_begin();
        EXPECT_TRUE(began) << who;
        if (!began)
            return;
        out_line((who + " tries").c_str());
        if (kind == IN_STEP)
            out_failure_begin(true);
        else
            out_step_end();
    }
    if (kind != IN_STEP)
        out_failure_begin(false);
    out_line((who + " failed").c_str());
    if (kind == IN_STEP)
        out_step_end();
}

// A failure stops every segment after it in the tree (no step begins there
// any more; the lines of steps done there stay), and only the first failure
// in that order is told, whichever was met first.
TEST(OutputSegments, AFailureStopsWhatFollowsIt)
{
    const char *names[] = {"a", "b", "m"};  // in W0 and W1, and the caller in R1
    const struct {
        const char *what;
        std::vector<std::pair<int, failure_kind>> failures;  // in the order they are met
        std::string after_steps;                              // the output after each one's first step
        bool stopped[3];
    } cases[] = {
        {"the first segment's failure", {{0, AFTER_STEP}},
         "a tries\r\na failed\r\nr0\r\nb step\r\nm step\r\n", {false, true, true}},
        {"a failure in the middle", {{1, AFTER_STEP}},
         "r0\r\nb step\r\nb tries\r\nb failed\r\nm step\r\n", {false, false, true}},
        {"a later one met first goes, with its step's line", {{2, IN_STEP}, {1, AFTER_STEP}},
         "r0\r\nb step\r\nb tries\r\nb failed\r\nm step\r\n", {false, false, true}},
        {"a later one met first goes, its step's line stays", {{2, AFTER_STEP}, {1, AFTER_STEP}},
         "r0\r\nb step\r\nb tries\r\nb failed\r\nm step\r\nm tries\r\n", {false, false, true}},
        {"one met in a stopped segment goes", {{1, AFTER_STEP}, {2, NO_STEP}},
         "r0\r\nb step\r\nb tries\r\nb failed\r\nm step\r\n", {false, false, true}},
    };
    for (const auto &c : cases) {
        capture_begin();
        std::vector<out_segment *> handed = hand_out(2);
        std::vector<turn> script;
        for (int who = 0; who < 3; who++)
            script.push_back({who, [&names, who] { step_with_line(std::string(names[who]) + " step"); }});
        for (const auto &failure : c.failures)
            script.push_back({failure.first, [&names, failure] { fail(names[failure.first], failure.second); }});
        bool stopped[3], stepped[3];
        for (int who = 0; who < 3; who++)
            script.push_back({who, [&stopped, &stepped, who] {
                stopped[who] = out_walk_stopped();
                stepped[who] = out_step_begin();
                if (stepped[who])
                    out_step_end();
            }});
        for (int who = 0; who < 3; who++)
            script.push_back({who, [] { out_segment_leave(); }});
        play_turns(handed, script);
        EXPECT_EQ(capture_end(), "a step\r\n" + c.after_steps) << c.what;
        for (int who = 0; who < 3; who++) {
            EXPECT_EQ(stopped[who], c.stopped[who]) << c.what << ": " << names[who];
            EXPECT_EQ(stepped[who], !c.stopped[who]) << c.what << ": " << names[who];
        }
    }
}

// The waits of one thread, seen as it goes to sleep through the call table.
std::mutex waits_lock;
std::condition_variable wait_seen;
pthread_t watched_thread;
int waits_seen;

int watched_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex)
{
    if (pthread_equal(pthread_self(), watched_thread)) {
        std::lock_guard<std::mutex> hold(waits_lock);
        waits_seen++;
        wait_seen.notify_all();
    }
    return posix_real_calls.pthread_cond_wait(cond, mutex);
}

// The head's thread: its line, then, once the watched thread waits, it is
// done with its segment (`done` set just before).
void lead_until_a_wait(out_segment *head, bool *done)
{
    out_segment_enter(head);
    out_line("head");
    std::unique_lock<std::mutex> hold(waits_lock);
    EXPECT_TRUE(wait_seen.wait_for(hold, EVENT_DEADLINE, [] { return waits_seen > 0; }));
    *done = true;
    hold.unlock();
    out_segment_leave();
}

// A thread whose segment is held reserves each step: it takes 65,536 steps
// (fewer when 1 MiB is held first, and the reservations of the segments
// before its own count), then waits rather than take one more, and goes on
// once the head's thread is done. What a held line shares with the line
// before it is held once.
TEST(OutputSegments, AHeldThreadWaitsAtTheBound)
{
    const struct {
        size_t line_size;
        int split_after;  // steps before the caller hands out work again (0: never)
        int steps;        // that go without a wait
        bool number_last;  // the lines share all but their number
    } cases[] = {
        {8, 0, 65536, false},
        {8, 5000, 65536, false},     // R0's 5,000 still held count in R1
        {600 * 1024, 0, 2, false},   // 1.2 MiB held: the third waits
        {256, 0, 65536, true},       // 16 MiB of lines, held in less than 1 MiB
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("lines of " + std::to_string(c.line_size) + " bytes");
        capture_begin();
        out_segment *head = hand_out(1)[0];
        watched_thread = pthread_self();
        waits_seen = 0;
        posix_calls.pthread_cond_wait = watched_cond_wait;
        bool head_done = false;
        std::thread head_thread(lead_until_a_wait, head, &head_done);
        std::thread empty_thread;
        std::string expected = "head\r\n";
        for (int i = 0; i < c.steps; i++) {
            if (i == c.split_after && i > 0) {
                out_segment *empty = out_split();
                empty_thread = std::thread([empty] {
                    out_segment_enter(empty);
                    out_segment_leave();
                });
            }
            std::string filler(c.line_size, 'x');
            expected += step_with_line(c.number_last ? filler + " " + std::to_string(i)
                                                     : std::to_string(i) + " " + filler);
        }
        EXPECT_EQ(waits_seen, 0);
        expected += step_with_line("after");
        {
            std::lock_guard<std::mutex> hold(waits_lock);
            EXPECT_TRUE(head_done) << "a step past the bound began before the head moved";
            EXPECT_GE(waits_seen, 1);
        }
        out_segment_leave();
        head_thread.join();
        if (empty_thread.joinable())
            empty_thread.join();
        posix_reset_call("pthread_cond_wait");
        // Where they differ, not gtest's diff of lines, which grows with the
        // square of their count.
        std::string written = capture_end();
        size_t differ = std::mismatch(written.begin(), written.end(), expected.begin(), expected.end()).first -
                        written.begin();
        EXPECT_EQ(written.size(), expected.size());
        EXPECT_EQ(written.substr(differ, 40), expected.substr(differ, 40)) << "at byte " << differ;
    }
}

// ---- A break ---------------------------------------------------------------------

// The child's events, each set once by one thread and waited for by another.
std::mutex events_lock;
std::condition_variable event;
bool in_step, handler_waits, step_ended, parked;
pthread_t handler_thread;
bool step_stuck;

void set_event(bool *flag)
{
    std::lock_guard<std::mutex> hold(events_lock);
    *flag = true;
    event.notify_all();
}

bool wait_event(bool *flag)
{
    std::unique_lock<std::mutex> hold(events_lock);
    return event.wait_for(hold, EVENT_DEADLINE, [flag] { return *flag; });
}

// The handler's wait for a step lock goes through Sleep: the first one lets
// the step go on and (unless it is stuck) comes back once it has ended.
int handler_nanosleep(const struct timespec *wait, struct timespec *left)
{
    if (pthread_equal(pthread_self(), handler_thread) && !handler_waits) {
        set_event(&handler_waits);
        if (!step_stuck)
            wait_event(&step_ended);
    }
    return posix_real_calls.nanosleep(wait, left);
}

int parking_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex)
{
    if (!pthread_equal(pthread_self(), handler_thread))
        set_event(&parked);
    return posix_real_calls.pthread_cond_wait(cond, mutex);
}

DWORD WINAPI step_at_the_break(LPVOID segment)
{
    out_segment_enter(static_cast<out_segment *>(segment));
    out_line("w line");
    out_step_begin();
    set_event(&in_step);
    if (step_stuck)
        for (;;)
            pause();
    wait_event(&handler_waits);
    out_line("File W deleted!");
    out_step_end();
    set_event(&step_ended);
    out_line("after the end");  // waits for the process to end
    return 0;
}

// In a child: standard output into the file after the ':' of `arg`; a walk in
// two segments, the second held, and a break while the first one's thread is
// in a step, which ends ("ends") or never does ("stuck").
CHILD_BODY(break_with_segments_held)
{
    std::string what = arg;
    size_t colon = what.find(':');
    step_stuck = what.substr(0, colon) == "stuck";
    int fd = open(what.substr(colon + 1).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
    out_setup();
    out_segments_begin();
    out_line("first");
    out_segment *handed = out_split();
    out_line("r line");
    out_printf("r part");  // the message goes on a line of its own
    handler_thread = pthread_self();
    posix_calls.nanosleep = handler_nanosleep;
    posix_calls.pthread_cond_wait = parking_cond_wait;
    if (CreateThread(nullptr, 0, step_at_the_break, handed, 0, nullptr) == nullptr || !wait_event(&in_step))
        return 4;
    out_end_run("Ctrl-Break pressed! Program aborted");
    out_end_run("a second message");  // adds nothing
    if (!step_stuck && !wait_event(&parked))
        return 5;
    return 0;
}

// A break waits for the step in hand to end with its line, then writes what
// the segments hold, in order, and the message; a step that never ends is
// not waited for. After it, nothing more is written.
TEST(OutputSegments, ABreakWritesWhatIsHeldThenItsMessage)
{
    const std::string message = "Ctrl-Break pressed! Program aborted\r\n";
    const struct {
        const char *step;
        std::string expected;
    } cases[] = {
        {"ends", "first\r\nw line\r\nFile W deleted!\r\nr line\r\nr part\r\n" + message},
        {"stuck", "first\r\nw line\r\nr line\r\nr part\r\n" + message},
    };
    for (const auto &c : cases) {
        std::string record = temp_folder() + "/plim-break-XXXXXX";
        int fd = mkstemp(&record[0]);
        ASSERT_GE(fd, 0);
        close(fd);
        int status = run_child("break_with_segments_held", std::string(c.step) + ":" + record);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.step << ": status " << status;
        std::string bytes = read_whole_file(record);
        unlink(record.c_str());
        EXPECT_EQ(bytes, c.expected) << c.step;
    }
}

}  // namespace
