/* The floor of the benchmark: what clearing a tree costs with no listing
 * at all. Given the tree's paths, listed beforehand, it unlinks the files
 * with N threads, then removes the directories a level at a time, deepest
 * first, the threads waiting for each other between levels.
 *
 *     floor THREADS LIST
 *
 * LIST holds records ended by a NUL byte: 'f' or 'd' and a path, a file
 * (or link) or a directory. Reading the list is not timed; the program
 * prints the wall and CPU seconds (user and system, all threads) of the
 * removal alone, "seconds cpu-seconds", and exits 1 if any removal failed.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

enum { MAX_THREADS = 256 };

static char **paths;          /* the files, then the directories deepest first */
static size_t file_count;
static size_t *level_start;   /* level i: paths[level_start[i] .. level_start[i + 1]) */
static size_t level_count;
static int threads;

static atomic_size_t next_index;
static atomic_int failures;
static pthread_barrier_t level_done;

/* Takes paths from [begin, end), a chunk at a time, until none are left:
 * about eight chunks a thread, few enough that threads mostly work in
 * directories of their own, enough to even out uneven files. */
static void remove_range(size_t begin, size_t end, int directories)
{
    size_t chunk = (end - begin) / ((size_t)threads * 8);
    if (chunk < 4)
        chunk = 4;
    for (;;) {
        size_t from = begin + atomic_fetch_add(&next_index, chunk);
        if (from >= end)
            return;
        size_t to = from + chunk < end ? from + chunk : end;
        for (size_t i = from; i < to; i++) {
            int result = directories ? rmdir(paths[i]) : unlink(paths[i]);
            if (result != 0) {
                if (atomic_fetch_add(&failures, 1) < 10)
                    fprintf(stderr, "floor: %s: %s\n", paths[i], strerror(errno));
            }
        }
    }
}

/* Every thread runs every phase; thread 0 resets the shared index between
 * them, while the others wait at the barrier. */
static void *remover(void *argument)
{
    int self = (int)(size_t)argument;
    remove_range(0, file_count, 0);
    for (size_t level = 0; level < level_count; level++) {
        pthread_barrier_wait(&level_done);
        if (self == 0)
            atomic_store(&next_index, 0);
        pthread_barrier_wait(&level_done);
        remove_range(level_start[level], level_start[level + 1], 1);
    }
    return NULL;
}

static size_t depth_of(const char *path)
{
    size_t depth = 0;
    for (; *path; path++)
        depth += *path == '/';
    return depth;
}

static double cpu_seconds(void)
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

static double wall_seconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

static char *read_all(const char *name, size_t *length)
{
    FILE *file = fopen(name, "rb");
    if (!file)
        return NULL;
    size_t capacity = 1 << 20, used = 0;
    char *text = malloc(capacity);
    size_t got;
    while (text && (got = fread(text + used, 1, capacity - used, file)) > 0) {
        used += got;
        if (used == capacity)
            text = realloc(text, capacity *= 2);
    }
    fclose(file);
    *length = used;
    return text;
}

int main(int argc, char **argv)
{
    if (argc != 3 || (threads = atoi(argv[1])) < 1 || threads > MAX_THREADS) {
        fprintf(stderr, "usage: floor THREADS LIST\n");
        return 2;
    }
    size_t length;
    char *text = read_all(argv[2], &length);
    if (!text) {
        fprintf(stderr, "floor: cannot read %s\n", argv[2]);
        return 2;
    }
    size_t records = 0, dir_count = 0, max_depth = 0;
    for (size_t i = 0; i < length; i += strlen(text + i) + 1) {
        records++;
        if (text[i] == 'd') {
            dir_count++;
            size_t depth = depth_of(text + i + 1);
            if (depth > max_depth)
                max_depth = depth;
        }
    }
    paths = malloc((records + 1) * sizeof *paths);
    level_count = dir_count ? max_depth + 1 : 0;
    level_start = calloc(level_count + 2, sizeof *level_start);
    size_t *per_depth = calloc(max_depth + 1, sizeof *per_depth);
    for (size_t i = 0; i < length; i += strlen(text + i) + 1)
        if (text[i] == 'f')
            paths[file_count++] = text + i + 1;
        else
            per_depth[depth_of(text + i + 1)]++;
    /* Level 0 is the deepest. */
    level_start[0] = file_count;
    for (size_t level = 0; level < level_count; level++)
        level_start[level + 1] = level_start[level] + per_depth[max_depth - level];
    size_t *filled = calloc(level_count + 1, sizeof *filled);
    for (size_t i = 0; i < length; i += strlen(text + i) + 1)
        if (text[i] == 'd') {
            size_t level = max_depth - depth_of(text + i + 1);
            paths[level_start[level] + filled[level]++] = text + i + 1;
        }
    pthread_barrier_init(&level_done, NULL, (unsigned)threads);
    pthread_t ids[MAX_THREADS];
    double cpu_before = cpu_seconds(), start = wall_seconds();
    for (int i = 1; i < threads; i++)
        pthread_create(&ids[i], NULL, remover, (void *)(size_t)i);
    remover((void *)0);
    for (int i = 1; i < threads; i++)
        pthread_join(ids[i], NULL);
    double elapsed = wall_seconds() - start;
    printf("%.6f %.6f\n", elapsed, cpu_seconds() - cpu_before);
    return atomic_load(&failures) ? 1 : 0;
}
