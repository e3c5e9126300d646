// The run driver: banner, options, one path after another, summary, status.
#pragma once

#include "platform.h"

int run_plim(int argc, char **argv);
BOOL WINAPI break_handler(DWORD event);
