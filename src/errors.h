// Error numbers: the reason of the last failure, from the system's error code
// through one table, and the message that tells it to the user.
#pragma once

#include <cstdint>

// The calling thread's: each thread of a walk reports its own failures.
extern thread_local int32_t error_number;
extern const signed char os_error_map[299];

int set_error_from_code(int code);
int set_error_from_os(void);
void report_error(void);
