// The one lock of the file half of the stand-in. The open listings, the
// index of names, the kept current directory and the look-ahead's rings are
// the process's, not a thread's, as a handle on Windows is; each file call
// holds this lock from start to end, so calls from several threads take
// turns and each sees the state the one before it left.
#include "stand_in.h"

static pthread_mutex_t file_lock = PTHREAD_MUTEX_INITIALIZER;

posix_file_turn::posix_file_turn()
{
    pthread_mutex_lock(&file_lock);
}

posix_file_turn::~posix_file_turn()
{
    pthread_mutex_unlock(&file_lock);
}
