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
// once the run is being ended: the step must then change nothing.
bool out_step_begin(void);
void out_step_end(void);

// Ends the record of a run that is being ended (Ctrl-C, Ctrl-Break, an ending
// signal), from any thread: the step in hand finishes with its line, the
// lines held go out, then `last_line` (if not null) on a line of its own, and
// from then on nothing is written and no step begins. A step stuck in the
// system is not waited for longer than a second. A later call adds nothing.
void out_end_run(const char *last_line);
