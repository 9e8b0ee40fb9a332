/* Times whole processes: runs each given command in turn, many rounds, with standard input
 * from /dev/null, and prints the median wall time of each in microseconds.
 * Usage: spawn_timer ROUNDS -- CMD1 ARGS... -- CMD2 ARGS... */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Cuts argv in place into one argument list per command, spawns the commands interleaved, and
   keeps each command's samples side by side for sorting. */
extern char **environ;

static int cmp(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    /* Returning the difference as an int would turn 0.4 into 0, a false tie. */
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: spawn_timer ROUNDS -- CMD... [-- CMD...]\n");
        return 2;
    }
    int rounds = atoi(argv[1]);
    char **cmds[8];
    int ncmd = 0;
    for (int i = 2; i < argc && ncmd < 8; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            /* Ends the previous command's argument list; the last one ends at argv[argc], already
               NULL. */
            argv[i] = NULL;
            if (i + 1 < argc)
                cmds[ncmd++] = &argv[i + 1];
        }
    }
    double *times = calloc((size_t)(rounds * ncmd), sizeof(double));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    /* Keeps the commands' output from mixing with the medians. */
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    for (int r = 0; r < rounds; ++r) {
        for (int c = 0; c < ncmd; ++c) {
            struct timespec t0, t1;
            pid_t pid;
            clock_gettime(CLOCK_MONOTONIC, &t0);
            /* The command is taken as a path; PATH is not searched. */
            if (posix_spawn(&pid, cmds[c][0], &fa, NULL, cmds[c], environ) != 0) {
                perror("posix_spawn");
                return 1;
            }
            int status;
            waitpid(pid, &status, 0);
            clock_gettime(CLOCK_MONOTONIC, &t1);
            /* A negative nanosecond part corrects the seconds: 1.9 s to 2.1 s gives 1000000 -
               800000 = 200000. */
            times[c * rounds + r] = (t1.tv_sec - t0.tv_sec) * 1e6 + (t1.tv_nsec - t0.tv_nsec) / 1e3;
        }
    }
    for (int c = 0; c < ncmd; ++c) {
        qsort(&times[c * rounds], (size_t)rounds, sizeof(double), cmp);
        /* An even count takes the upper middle: 4 rounds print index 2. */
        printf("%.1f\n", times[c * rounds + rounds / 2]);
    }
    return 0;
}
