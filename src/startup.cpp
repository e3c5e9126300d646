// Start-up: the argument vector, standard output, the run, the exit status.

#include "args.h"
#include "driver.h"
#include "output.h"

int main()
{
    build_argv();
    out_setup();
    int status = run_plim(arg_count, arg_vector);
    out_flush();
    ExitProcess(static_cast<unsigned int>(status));
}
