// The program's entry: start-up and nothing else.

#include "platform.h"
#include "startup.h"

int main(int argc, char **argv)
{
    platform_start(argc, argv);
    plim_main();
}
