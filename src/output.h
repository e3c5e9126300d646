// Standard output: unbuffered on a console, otherwise buffered in 512 bytes;
// every newline goes out as carriage return + line feed on both platforms.
// A console is written characters (write_console_text), anything else bytes.
// On a console a %s argument of out_printf is data (a name, a path): its
// control characters show as '?'. Formats use %s, %d and %% only.
#pragma once

void out_setup(void);
void out_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void out_line(const char *text);
void out_char(int c);
void out_flush(void);

// A step of the walk that changes the tree runs between out_step_begin and
// out_step_end, and prints its line in between, so that the record of a run
// that is ended keeps the line of every change made. out_step_begin is false
// once the run is being ended, or the calling thread's segment is stopped: the
// step must then change nothing. A thread whose segment is held waits here
// for room (at most 65,536 steps and 1 MiB held before it).
bool out_step_begin(void);
void out_step_end(void);

// Output of a walk that runs in several threads, in segments: each thread
// writes into its own, and the segments go out in the order of the tree,
// as one thread would have written them. The segment first in that order
// goes straight out; the others are held until their turn.
struct out_segment;
// The calling thread begins the first segment, as the walk begins.
void out_segments_begin(void);
// The calling thread hands out work that comes next in the tree: the
// segment returned is for it, and the caller goes on in a new one after it.
// Null when there is no memory for them: the caller does the work itself.
out_segment *out_split(void);
// The calling thread writes into `segment` from now on.
void out_segment_enter(out_segment *segment);
// The calling thread is done with its segment. Once every segment is done,
// output goes straight out again.
void out_segment_leave(void);
// A step failed in the calling thread's segment, and what it writes from now
// on (with `with_step_text`, from the first text of its step in hand: the
// step's own line names the item) tells the failure. Every segment after it
// in the tree is stopped. A failure in a segment already stopped is not the
// first in the tree, and its text is dropped; so is that of a failure after
// this one, told before it.
void out_failure_begin(bool with_step_text);
// The calling thread's segment is stopped by a failure before it in the tree:
// its walk stops at its next step and hands nothing out.
bool out_walk_stopped(void);

// Ends the record of a run that is being ended (Ctrl-C, Ctrl-Break, an ending
// signal), from any thread: the step in hand finishes with its line, the
// lines held go out, then `last_line` (if not null) on a line of its own, and
// from then on nothing is written and no step begins. A step stuck in the
// system is not waited for longer than a second. A later call adds nothing.
void out_end_run(const char *last_line);
