/* Speaks the browser channel to a program it spawns and times it.
 *
 *   bench_channel cold REPS CMD...      one cold start per rep: spawn, "ping",
 *                                       read the reply, close stdin, wait
 *   bench_channel pipeline N CMD...     N "ping" frames written back to back
 *   bench_channel burst N CMD...        N "settings" frames in one write
 *   bench_channel mem [devices] CMD...  memory after a "ping" (and after a
 *                                       "devices" request)
 *
 * Results go to standard output as key=value pairs, one line per run. The
 * serving process is the spawned one's child when it has one (an earlier
 * host forked at start-up), else the spawned process itself. Every run is bounded by an
 * alarm that kills what it spawned. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { RUN_TIME_LIMIT_S = 120, MAX_REQUESTS = 100000 };

static volatile pid_t g_spawned = -1;
static volatile pid_t g_serving = -1;

static void on_alarm(int sig) {
  (void)sig;
  if (g_serving > 0) kill(g_serving, SIGKILL);
  if (g_spawned > 0) kill(g_spawned, SIGKILL);
  static const char msg[] = "bench_channel: time limit reached\n";
  ssize_t ignored = write(2, msg, sizeof msg - 1);
  (void)ignored;
  _exit(3);
}

static void die(const char* what) {
  perror(what);
  if (g_serving > 0) kill(g_serving, SIGKILL);
  if (g_spawned > 0) kill(g_spawned, SIGKILL);
  exit(2);
}

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

struct child {
  pid_t pid;
  int in;  /* we write requests here */
  int out; /* we read replies here */
};

static struct child spawn(char** argv) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) die("pipe2");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  struct child c;
  int rc = posix_spawnp(&c.pid, argv[0], &fa, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    errno = rc;
    die(argv[0]);
  }
  g_spawned = c.pid;
  close(to_child[0]);
  close(from_child[1]);
  c.in = to_child[1];
  c.out = from_child[0];
  return c;
}

static void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t put = write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) die("write to the program");
    p += put;
    n -= (size_t)put;
  }
}

/* Appends one frame holding `body` to buf at *len. */
static void put_frame(char* buf, size_t* len, const char* body) {
  uint32_t n = (uint32_t)strlen(body);
  memcpy(buf + *len, &n, 4);
  memcpy(buf + *len + 4, body, n);
  *len += 4 + n;
}

/* Buffered frame reader over the program's standard output. */
struct reader {
  int fd;
  char buf[1 << 16];
  size_t start, end;
  char body[1 << 20];
};

static int fill(struct reader* r, size_t need) {
  while (r->end - r->start < need) {
    if (r->start > 0) {
      memmove(r->buf, r->buf + r->start, r->end - r->start);
      r->end -= r->start;
      r->start = 0;
    }
    ssize_t got = read(r->fd, r->buf + r->end, sizeof r->buf - r->end);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    r->end += (size_t)got;
  }
  return 0;
}

/* Reads one frame into r->body (NUL-terminated). Returns its length, or -1 at
 * the end of the stream. */
static long read_frame(struct reader* r) {
  uint32_t n;
  if (fill(r, 4) != 0) return -1;
  memcpy(&n, r->buf + r->start, 4);
  r->start += 4;
  if (n >= sizeof r->body) die("reply too large");
  size_t copied = 0;
  while (copied < n) {
    if (r->end == r->start && fill(r, 1) != 0) return -1;
    size_t take = r->end - r->start;
    if (take > n - copied) take = n - copied;
    memcpy(r->body + copied, r->buf + r->start, take);
    r->start += take;
    copied += take;
  }
  r->body[n] = '\0';
  return (long)n;
}

/* The reply's numeric id (the host writes it last), or -1. */
static long reply_id(const char* body) {
  const char* key = NULL;
  for (const char* p = strstr(body, "\"id\": "); p; p = strstr(p + 1, "\"id\": ")) key = p;
  if (!key) return -1;
  char* end;
  long id = strtol(key + 6, &end, 10);
  return end == key + 6 ? -1 : id;
}

static pid_t serving_pid(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task/%d/children", (int)pid, (int)pid);
  FILE* f = fopen(path, "r");
  int child = -1;
  if (f) {
    if (fscanf(f, "%d", &child) != 1) child = -1;
    fclose(f);
  }
  return child > 0 ? child : pid;
}

/* One "Name:   value kB" field of /proc/<pid>/status, or -1. */
static long status_field(pid_t pid, const char* name) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  long value = -1;
  size_t len = strlen(name);
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, name, len) == 0 && line[len] == ':') {
      value = strtol(line + len + 1, NULL, 10);
      break;
    }
  }
  fclose(f);
  return value;
}

static long pss_kb(pid_t pid) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/smaps_rollup", (int)pid);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  long value = -1;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "Pss:", 4) == 0) {
      value = strtol(line + 4, NULL, 10);
      break;
    }
  }
  fclose(f);
  return value;
}

/* CPU time of the last program finished, with the descendants it waited for
 * (none for the host; an earlier host's parent waited for its child). */
static double g_cpu_us;

static int finish(struct child* c) {
  close(c->in);
  int status = 0;
  struct rusage ru;
  while (wait4(c->pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) die("wait4");
  }
  g_cpu_us = ru.ru_utime.tv_sec * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_sec * 1e6 +
             ru.ru_stime.tv_usec;
  close(c->out);
  g_spawned = -1;
  g_serving = -1;
  return status;
}

static const char PING[] = "{\"type\": \"ping\", \"id\": 0}";

/* Sends one "ping" and reads its reply: the program is up and serving. */
static void warm_up(struct child* c, struct reader* r) {
  char buf[64];
  size_t len = 0;
  put_frame(buf, &len, PING);
  write_all(c->in, buf, len);
  if (read_frame(r) < 0) die("no reply to the first ping");
  g_serving = serving_pid(c->pid);
}

static int cold(int reps, char** cmd) {
  static struct reader r;
  for (int i = 0; i < reps; ++i) {
    alarm(RUN_TIME_LIMIT_S);
    double t0 = now_us();
    struct child c = spawn(cmd);
    r.fd = c.out;
    r.start = r.end = 0;
    char buf[64];
    size_t len = 0;
    put_frame(buf, &len, PING);
    write_all(c.in, buf, len);
    long n = read_frame(&r);
    int status = finish(&c);
    double t1 = now_us();
    if (n < 0) die("no reply");
    printf("us=%.1f cpu_us=%.0f status=%d\n", t1 - t0, g_cpu_us, status);
    fflush(stdout);
  }
  return 0;
}

struct writer_job {
  int fd;
  char* buf;
  size_t len;
};

static void* writer_main(void* arg) {
  struct writer_job* job = arg;
  write_all(job->fd, job->buf, job->len);
  return NULL;
}

struct sampler {
  pid_t pid;
  volatile int stop;
  long peak_threads;
};

static void* sampler_main(void* arg) {
  struct sampler* s = arg;
  const struct timespec pause = {0, 200 * 1000};
  while (!s->stop) {
    long t = status_field(s->pid, "Threads");
    if (t > s->peak_threads) s->peak_threads = t;
    nanosleep(&pause, NULL);
  }
  return NULL;
}

/* Writes n frames of `type` (ids 1..n) and reads n replies, timing from the
 * first byte written to the last reply read. */
static int many(const char* type, int n, char** cmd) {
  if (n < 1 || n > MAX_REQUESTS) die("request count");
  alarm(RUN_TIME_LIMIT_S);
  static struct reader r;
  struct child c = spawn(cmd);
  r.fd = c.out;
  warm_up(&c, &r);

  size_t cap = (size_t)n * 80;
  char* buf = malloc(cap);
  unsigned char* seen = calloc((size_t)n + 1, 1);
  if (!buf || !seen) die("malloc");
  size_t len = 0;
  for (int i = 1; i <= n; ++i) {
    char body[64];
    snprintf(body, sizeof body, "{\"type\": \"%s\", \"id\": %d}", type, i);
    put_frame(buf, &len, body);
  }

  struct sampler s = {g_serving, 0, status_field(g_serving, "Threads")};
  pthread_t sampler_thread, writer_thread;
  pthread_create(&sampler_thread, NULL, sampler_main, &s);
  struct writer_job job = {c.in, buf, len};
  double t0 = now_us();
  pthread_create(&writer_thread, NULL, writer_main, &job);
  int replies = 0, ok = 0, distinct = 0;
  while (replies < n) {
    if (read_frame(&r) < 0) break;
    ++replies;
    if (strncmp(r.body, "{\"ok\": true", 11) == 0) ++ok;
    long id = reply_id(r.body);
    if (id >= 1 && id <= n && !seen[id]) {
      seen[id] = 1;
      ++distinct;
    }
  }
  double t1 = now_us();
  pthread_join(writer_thread, NULL);
  s.stop = 1;
  pthread_join(sampler_thread, NULL);
  long hwm = status_field(g_serving, "VmHWM");
  long rss = status_field(g_serving, "VmRSS");
  finish(&c);
  printf("us=%.1f replies=%d ok=%d distinct_ids=%d peak_threads=%ld hwm_kb=%ld rss_kb=%ld\n",
         t1 - t0, replies, ok, distinct, s.peak_threads, hwm, rss);
  free(buf);
  free(seen);
  return replies == n ? 0 : 1;
}

static void print_memory(const char* when, pid_t pid) {
  printf("when=%s hwm_kb=%ld rss_kb=%ld anon_kb=%ld file_kb=%ld pss_kb=%ld threads=%ld\n", when,
         status_field(pid, "VmHWM"), status_field(pid, "VmRSS"), status_field(pid, "RssAnon"),
         status_field(pid, "RssFile"), pss_kb(pid), status_field(pid, "Threads"));
  fflush(stdout);
}

static int mem(int devices, char** cmd) {
  alarm(RUN_TIME_LIMIT_S);
  static struct reader r;
  struct child c = spawn(cmd);
  r.fd = c.out;
  warm_up(&c, &r);
  const struct timespec settle = {0, 300 * 1000 * 1000};
  nanosleep(&settle, NULL);
  print_memory("ping", g_serving);
  if (devices) {
    char buf[64];
    size_t len = 0;
    put_frame(buf, &len, "{\"type\": \"devices\", \"id\": 1}");
    write_all(c.in, buf, len);
    if (read_frame(&r) < 0) die("no reply to devices");
    nanosleep(&settle, NULL);
    print_memory("devices", g_serving);
  }
  finish(&c);
  return 0;
}

int main(int argc, char** argv) {
  signal(SIGALRM, on_alarm);
  signal(SIGPIPE, SIG_IGN);
  if (argc >= 4 && strcmp(argv[1], "cold") == 0) return cold(atoi(argv[2]), argv + 3);
  if (argc >= 4 && strcmp(argv[1], "pipeline") == 0) return many("ping", atoi(argv[2]), argv + 3);
  if (argc >= 4 && strcmp(argv[1], "burst") == 0) return many("settings", atoi(argv[2]), argv + 3);
  if (argc >= 4 && strcmp(argv[1], "mem") == 0 && strcmp(argv[2], "devices") == 0)
    return mem(1, argv + 3);
  if (argc >= 3 && strcmp(argv[1], "mem") == 0) return mem(0, argv + 2);
  fprintf(
      stderr,
      "usage: %s cold REPS CMD... | pipeline N CMD... | burst N CMD... | mem [devices] CMD...\n",
      argv[0]);
  return 2;
}
