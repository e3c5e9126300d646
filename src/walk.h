// The removal engine: the walk of a tree, and the options it goes by.
#pragma once

#include "platform.h"

#include <atomic>

enum {
    TREE_NOTHING = -1,
    TREE_DONE = 0,
    TREE_STOP = 1,
    TREE_KEPT = 2,
};

extern bool opt_files_only;
extern bool opt_no_children;
extern bool ask_files;
extern bool ask_dirs;
extern std::atomic<bool> did_something;

int remove_tree(char *path);
