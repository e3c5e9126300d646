// Start-up: the argument vector, standard output, the run, the exit status.
#pragma once

// The whole program after main: builds the argument vector, sets up standard
// output, runs the driver, writes what output still holds and ends the
// process with the driver's result. The fault build calls it as well.
[[noreturn]] void plim_main(void);
