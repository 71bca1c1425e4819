/* The floor for a process that speaks the browser channel: reads one frame
 * (4-byte native-order length, then the body) and writes a fixed reply of the
 * size of the host's "ping" reply. With the argument "loop" it answers every
 * frame until the end of standard input. No JSON, no threads, no allocation
 * beyond one body buffer: whatever the host costs above this is its own. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char REPLY[] = "{\"ok\": true, \"protocol\": 1, \"app\": \"1.0.1\", \"id\": 0}";

static int read_all(int fd, void* buf, size_t n) {
  char* p = buf;
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got <= 0) return -1;
    p += got;
    n -= (size_t)got;
  }
  return 0;
}

static int write_all(int fd, const void* buf, size_t n) {
  const char* p = buf;
  while (n > 0) {
    ssize_t put = write(fd, p, n);
    if (put <= 0) return -1;
    p += put;
    n -= (size_t)put;
  }
  return 0;
}

int main(int argc, char** argv) {
  int loop = argc > 1 && strcmp(argv[1], "loop") == 0;
  char frame[4 + sizeof REPLY - 1];
  uint32_t reply_len = sizeof REPLY - 1;
  memcpy(frame, &reply_len, 4);
  memcpy(frame + 4, REPLY, reply_len);

  static char body[1 << 16];
  do {
    uint32_t n;
    if (read_all(0, &n, 4) != 0) return 0;
    if (n > sizeof body) return 1;
    if (read_all(0, body, n) != 0) return 0;
    if (write_all(1, frame, sizeof frame) != 0) return 1;
  } while (loop);
  return 0;
}
