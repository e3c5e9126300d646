// The one place that chooses the platform: the real Win32 headers on Windows,
// our POSIX stand-in everywhere else. Nothing above this header tests the platform.
#pragma once

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include "posix/win32_api.h"
#endif
