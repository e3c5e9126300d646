#include "startup.h"

#include "args.h"
#include "driver.h"
#include "output.h"
#include "progress.h"

void plim_main(void)
{
    build_argv();
    out_setup();
    int status = run_plim(arg_count, arg_vector);
    out_flush();
    progress_end();
    ExitProcess(static_cast<unsigned int>(status));
}
