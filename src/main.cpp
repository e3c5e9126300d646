// The program's entry: start-up and nothing else.

#include "startup.h"

int main()
{
    plim_main();
}
