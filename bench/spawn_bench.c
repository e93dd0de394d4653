/* spawn_bench: per-request process cost of CGI programs, measured the way a
   web server pays it: posix_spawn with the request's CGI variables, standard
   output read from a pipe to its end, the child reaped.

     spawn_bench [-r NAME/REF ...] ROUNDS BATCH NAME PROGRAM ENVFILE [NAME PROGRAM ENVFILE ...]

   ENVFILE holds the child's whole environment, one VAR=value a line. Each
   round runs BATCH requests of every workload, one request of each in turn
   (interleaved, so a noisy machine hits all alike); a sample is the mean
   wall time of one request in a round. Prints, per workload: median, min and max in
   microseconds and the median's ratio to the first workload (the floor).
   A child that exits non-zero or writes nothing is an error.

   -r NAME/REF (repeatable) also prints NAME's time over REF's round by
   round: the median of those ratios with the middle half around it. Two
   workloads of one round run within milliseconds of each other, so load
   that comes and goes between rounds cancels out of the ratio.

   Beside the wall time, each request's CPU time (user and system, from
   getrusage of the reaped children) is summed the same way: on a loaded
   machine it moves far less than the wall time, since waiting for a core
   is not in it, and it is printed as a column and, with -r, as a second
   round-by-round ratio. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  const char* name;
  const char* program;
  char** env;
  double* samples;
  double* cpu_samples;
} Workload;

static char** ReadEnv(const char* path) {
  FILE* file = fopen(path, "r");
  if (!file) {
    perror(path);
    exit(2);
  }
  size_t count = 0, cap = 16;
  char** env = malloc(cap * sizeof *env);
  char* line = NULL;
  size_t size = 0;
  ssize_t n;
  while ((n = getline(&line, &size, file)) > 0) {
    if (line[n - 1] == '\n') line[--n] = 0;
    if (n == 0) continue;
    if (count + 2 > cap) env = realloc(env, (cap *= 2) * sizeof *env);
    env[count++] = strdup(line);
  }
  env[count] = NULL;
  free(line);
  fclose(file);
  return env;
}

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

/* User and system time of every reaped child so far, in seconds. */
static double ChildrenCpu(void) {
  struct rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/* One request; returns the bytes read from standard output. */
static long RunOnce(const Workload* w) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    perror("pipe");
    exit(2);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  char* argv[] = {(char*)w->program, NULL};
  pid_t pid;
  int rc = posix_spawn(&pid, w->program, &actions, NULL, argv, w->env);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    fprintf(stderr, "%s: %s\n", w->program, strerror(rc));
    exit(2);
  }
  char buffer[65536];
  long total = 0;
  for (;;) {
    ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got > 0) {
      total += got;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  close(out[0]);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || total == 0) {
    fprintf(stderr, "%s: failed (status %d, %ld bytes)\n", w->name, status, total);
    exit(3);
  }
  return total;
}

static int Compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* Sorts `values` and returns their median. */
static double SortedMedian(double* values, int n) {
  qsort(values, n, sizeof(double), Compare);
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

static const Workload* Find(const Workload* loads, int count, const char* name, size_t length) {
  for (int i = 0; i < count; ++i) {
    if (strlen(loads[i].name) == length && strncmp(loads[i].name, name, length) == 0) {
      return &loads[i];
    }
  }
  fprintf(stderr, "-r: no workload %.*s\n", (int)length, name);
  exit(2);
}

/* The median of NAME's samples over REF's, round by round; `ratios` gets
   them sorted. */
static double RoundRatios(const double* name, const double* ref, int rounds, double* ratios) {
  for (int r = 0; r < rounds; ++r) ratios[r] = name[r] / ref[r];
  return SortedMedian(ratios, rounds);
}

/* "NAME/REF": the median and quartiles of NAME's samples over REF's, round
   by round, wall time and CPU time. */
static void PrintPairedRatio(const Workload* loads, int count, int rounds, const char* pair) {
  const char* slash = strchr(pair, '/');
  if (slash == NULL) {
    fprintf(stderr, "-r %s: not NAME/REF\n", pair);
    exit(2);
  }
  const Workload* name = Find(loads, count, pair, (size_t)(slash - pair));
  const Workload* ref = Find(loads, count, slash + 1, strlen(slash + 1));
  double* ratios = calloc(rounds, sizeof(double));
  double median = RoundRatios(name->samples, ref->samples, rounds, ratios);
  printf("%s / %s round by round: median %.2f, middle half %.2f to %.2f", name->name, ref->name,
         median, ratios[rounds / 4], ratios[(3 * rounds) / 4]);
  median = RoundRatios(name->cpu_samples, ref->cpu_samples, rounds, ratios);
  printf("; CPU time %.2f, %.2f to %.2f\n", median, ratios[rounds / 4], ratios[(3 * rounds) / 4]);
  free(ratios);
}

int main(int argc, char** argv) {
  const char* program = argv[0];
  const char* pairs[16];
  int pair_count = 0;
  while (argc > 2 && strcmp(argv[1], "-r") == 0 && pair_count < 16) {
    pairs[pair_count++] = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc < 6 || (argc - 3) % 3 != 0) {
    fprintf(stderr, "usage: %s [-r NAME/REF ...] ROUNDS BATCH NAME PROGRAM ENVFILE ...\n", program);
    return 2;
  }
  int rounds = atoi(argv[1]), batch = atoi(argv[2]);
  int count = (argc - 3) / 3;
  Workload* loads = calloc(count, sizeof *loads);
  for (int i = 0; i < count; ++i) {
    loads[i].name = argv[3 + 3 * i];
    loads[i].program = argv[4 + 3 * i];
    loads[i].env = ReadEnv(argv[5 + 3 * i]);
    loads[i].samples = calloc(rounds, sizeof(double));
    loads[i].cpu_samples = calloc(rounds, sizeof(double));
    RunOnce(&loads[i]); /* warm the page cache and the program's files */
  }
  /* Interleaved request by request, so a burst of load from elsewhere
     falls on every workload of the round alike. */
  for (int r = 0; r < rounds; ++r) {
    for (int b = 0; b < batch; ++b) {
      for (int i = 0; i < count; ++i) {
        double start = Now(), cpu_start = ChildrenCpu();
        RunOnce(&loads[i]);
        loads[i].samples[r] += (Now() - start) / batch * 1e6;
        loads[i].cpu_samples[r] += (ChildrenCpu() - cpu_start) / batch * 1e6;
      }
    }
  }
  double floor_median = 0, floor_cpu = 0;
  double* sorted = calloc(rounds, sizeof(double));
  printf("%-16s %10s %10s %10s %8s %8s %8s\n", "workload", "median_us", "min_us", "max_us", "ratio",
         "cpu_us", "ratio");
  for (int i = 0; i < count; ++i) {
    memcpy(sorted, loads[i].samples, rounds * sizeof(double)); /* kept in order for -r */
    double median = SortedMedian(sorted, rounds);
    double low = sorted[0], high = sorted[rounds - 1];
    memcpy(sorted, loads[i].cpu_samples, rounds * sizeof(double));
    double cpu_median = SortedMedian(sorted, rounds);
    if (i == 0) {
      floor_median = median;
      floor_cpu = cpu_median;
    }
    printf("%-16s %10.0f %10.0f %10.0f %8.2f %8.0f %8.2f\n", loads[i].name, median, low, high,
           median / floor_median, cpu_median, cpu_median / floor_cpu);
  }
  for (int p = 0; p < pair_count; ++p) PrintPairedRatio(loads, count, rounds, pairs[p]);
  return 0;
}
