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
