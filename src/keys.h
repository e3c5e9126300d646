// One key from the console, as a PC keyboard's BIOS gives it.
#pragma once

#include "platform.h"

// The code of the key in `key`: a character, 0x100 + a scan code for a key of
// two codes, or -1 for a key that gives nothing.
int key_code_from_record(const KEY_EVENT_RECORD *key);
// The next code from the console, with line input and echo off while it
// waits; a key of two codes gives 0, then its second code at the next call.
// -1 when standard input is no console.
int read_key(void);
