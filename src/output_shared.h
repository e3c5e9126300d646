// What the three files of the output share; the rest of the program sees
// output.h alone. output.cpp: standard output in text mode. output_segments.cpp:
// the segments of a walk in several threads and what may be held behind the
// first. output_end.cpp: the steps of the walk and the record of a run ended.
#pragma once

#include "platform.h"

#include <cstddef>

// The output lock (output.cpp): the buffer and every write of standard
// output, and the segments of a walk (output_segments.cpp) but for the text
// a held segment holds, which its own lock guards. Lock order: a thread in a
// step holds its step lock (output_end.cpp) and then takes this one to write
// the step's line, never the other way round; this one before a segment's.
extern CRITICAL_SECTION out_lock;

// output.cpp, under the output lock: `text` to standard output now (to its
// buffer when it is not a character device), each '\n' as CR LF, and one
// more CR LF with `newline`.
void write_text(const char *text, size_t size, bool newline);
// Under the output lock: the record's last line, on a line of its own, and
// the buffer written out.
void write_last_line(const char *line);

// output_segments.cpp.
void segments_setup(void);
// Off the output lock: true when the calling thread's segment, held, takes
// the text under its own lock; false when the output lock's path is to
// decide (segment_takes_text).
bool segment_holds_text(const char *text, size_t size, bool newline);
// Under the output lock: true when the calling thread's segment takes the
// text (held until its turn, or dropped as the text of a failure that is not
// the first in the tree); false when it goes out now.
bool segment_takes_text(const char *text, size_t size, bool newline);
// Whether a step may begin in the calling thread's segment: it is not
// stopped, and (when it is held) the step is reserved. Called before the
// step lock is taken; it may wait for room under the output lock.
bool segment_may_step(void);
void segment_step_ended(void);
// Under the output lock: what every segment holds, in the order of the tree.
void write_every_held_segment(void);

// output_end.cpp.
void end_setup(void);
bool run_is_ending(void);
// A thread that is not in a step once the run is being ended waits here for
// the process to end: it writes nothing more.
void stop_here_if_run_ended(void);
