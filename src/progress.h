// The count on standard error: while the output goes to a file or a pipe
// and standard error is a console, one line of the files deleted, the
// directories removed and the time so far, rewritten at most ten times a
// second, and at the end the same line with the totals. Nothing when a run
// may prompt, when standard output is a console or standard error is not.
#pragma once

// Decides whether the count is shown, and starts its clock.
void progress_setup(bool may_prompt);
// A file deleted, a directory removed: counted by the thread that did it.
void progress_file_deleted(void);
void progress_dir_removed(void);
// Leaves the line with the totals and the time, and ends the count; a
// later call adds nothing. Called at the end of a run, before a prompt and
// when the run is broken off (from any thread: what is being written then
// is not waited for).
void progress_end(void);
