// Polls a special file together with a pipe through plain system calls
// (run under the preload shim); prints "ok" or the step that went wrong.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>

namespace {

struct Step {
  const char* what;
  bool feed_pipe;     // a byte into the pipe first
  bool feed_special;  // a byte into the special file first
  int timeout;
  int ready;          // poll's result
  short special_rev;  // POLLIN expected on the special file?
  short pipe_rev;
};

constexpr Step kSteps[] = {
    {"pipe ready, special file not", true, false, -1, 1, 0, POLLIN},
    {"nothing ready, no wait", false, false, 0, 0, 0, 0},
    {"special file ready, pipe not", false, true, -1, 1, POLLIN, 0},
    {"both ready", true, false, -1, 2, POLLIN, POLLIN},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int fd = open(argv[1], O_RDWR);
  int p[2];
  if (fd < 0 || pipe(p) != 0) {
    std::printf("open failed\n");
    return 1;
  }
  char c;
  for (const Step& s : kSteps) {
    if (s.feed_pipe && write(p[1], "x", 1) != 1) return 1;
    if (s.feed_special && write(fd, "y", 1) != 1) return 1;
    pollfd set[2] = {{fd, POLLIN, 0}, {p[0], POLLIN, 0}};
    const int rc = poll(set, 2, s.timeout);
    if (rc != s.ready || set[0].revents != s.special_rev || set[1].revents != s.pipe_rev) {
      std::printf("%s: %d %x %x\n", s.what, rc, set[0].revents, set[1].revents);
      return 1;
    }
    if (s.pipe_rev != 0 && read(p[0], &c, 1) != 1) return 1;
  }
  if (read(fd, &c, 1) != 1 || c != 'y') {
    std::printf("read back failed\n");
    return 1;
  }
  std::printf("ok\n");
  return close(fd) == 0 ? 0 : 1;
}
