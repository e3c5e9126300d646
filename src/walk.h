// The removal engine: the tree walk, its one-key prompts and file operations.
#pragma once

#include "platform.h"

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
extern bool did_something;

int remove_tree(char *path);
int ask_answer(void);
int read_key(void);
int key_code_from_record(const KEY_EVENT_RECORD *key);

int clear_attributes(const char *path);
int erase_file(const char *path);
int erase_dir(const char *path);
// The full path of `path`, made at the size it needs, in a buffer that the
// next call reuses; null with the last error set.
const char *full_path(const char *path);
