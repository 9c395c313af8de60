// Start-up timing in rounds: each round runs every command once, in an order
// rotated from round to round, so that a machine that slows down or speeds up
// during the run weighs on all commands alike (hyperfine runs all of one
// command, then all of the next). Prints each command's median and its ratio
// to the first command's.
//   spawn_rounds ROUNDS WARMUP "CMD ARGS..." "CMD ARGS..." ...
// Commands are split on blanks; their output goes to /dev/null.
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kMaxCommands = 16, kMaxWords = 32 };

static char* words[kMaxCommands][kMaxWords + 1];

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static double run_once(char** argv, posix_spawn_file_actions_t* actions) {
    pid_t pid;
    int status;
    double start = now_ms();
    if (posix_spawn(&pid, argv[0], actions, NULL, argv, environ) != 0) {
        perror(argv[0]);
        exit(2);
    }
    if (waitpid(pid, &status, 0) != pid) {
        perror("waitpid");
        exit(2);
    }
    return now_ms() - start;
}

static int by_value(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    if (argc < 4 || argc - 3 > kMaxCommands) {
        fprintf(stderr, "usage: spawn_rounds ROUNDS WARMUP \"CMD ARGS\"... (at most %d commands)\n", kMaxCommands);
        return 2;
    }
    int rounds = atoi(argv[1]), warmup = atoi(argv[2]), commands = argc - 3;
    if (rounds < 1 || warmup < 0) return 2;
    for (int c = 0; c < commands; ++c) {
        int n = 0;
        for (char* word = strtok(argv[3 + c], " "); word != NULL && n < kMaxWords; word = strtok(NULL, " "))
            words[c][n++] = word;
        words[c][n] = NULL;
        if (n == 0) return 2;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    double* times = calloc((size_t)commands * (size_t)rounds, sizeof *times);
    if (times == NULL) return 2;
    for (int r = -warmup; r < rounds; ++r) {
        for (int i = 0; i < commands; ++i) {
            int c = (i + (r < 0 ? 0 : r)) % commands;
            double ms = run_once(words[c], &actions);
            if (r >= 0) times[c * rounds + r] = ms;
        }
    }
    double first = 0;
    printf("%-40s %10s %8s\n", "command", "median ms", "ratio");
    for (int c = 0; c < commands; ++c) {
        qsort(times + c * rounds, (size_t)rounds, sizeof *times, by_value);
        double median = times[c * rounds + rounds / 2];
        if (c == 0) first = median;
        char name[256] = "";
        for (int w = 0; words[c][w] != NULL; ++w) {
            // A program is named by its folder and file: two builds of one tool differ by folder.
            const char* base = words[c][w];
            if (w == 0) {
                for (const char* p = base; *p != '\0'; ++p) {
                    if (*p == '/' && strchr(p + 1, '/') != NULL) base = p + 1;
                }
            }
            if (w > 0) strncat(name, " ", sizeof name - strlen(name) - 1);
            strncat(name, base, sizeof name - strlen(name) - 1);
        }
        printf("%-40s %10.3f %8.2f\n", name, median, median / first);
    }
    free(times);
    posix_spawn_file_actions_destroy(&actions);
    return 0;
}
