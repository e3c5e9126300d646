#include "startup.h"

#include "args.h"
#include "driver.h"
#include "output.h"
#include "progress.h"

void plim_main(void)
{
    // The output first: the names that the arguments' wildcards list are
    // shown as it shows them.
    out_setup();
    build_argv();
    int status = run_plim(arg_count, arg_vector);
    out_flush();
    progress_end();
    ExitProcess(static_cast<unsigned int>(status));
}
