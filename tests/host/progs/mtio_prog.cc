// A program of this system's own tape requests (<sys/mtio.h>) on a tape
// node, run under the preload shim of its data model.  Prints one line per
// request with the errno it got:
//   rewind <e>          MTIOCTOP MTREW
//   fsf <e>             MTIOCTOP MTFSF 1
//   fsr <e>             MTIOCTOP MTFSR 1
//   status <e> file=<n> block=<n> bot=<0|1> online=<0|1>
//   pos <e> <block>     MTIOCPOS
//   seek <e>            MTIOCTOP MTSEEK 0
//   status <e> file=<n> block=<n> bot=<0|1> online=<0|1>
//   drvbuffer <e>       MTIOCTOP MTSETDRVBUFFER (no counterpart)
//   config <e>          MTIOCGETCONFIG (no counterpart)
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

int rc(int r) { return r == 0 ? 0 : errno; }

int op(int fd, short what, int count) {
  struct mtop m = {what, count};
  return rc(ioctl(fd, MTIOCTOP, &m));
}

void status(int fd) {
  struct mtget g = {};
  const int e = rc(ioctl(fd, MTIOCGET, &g));
  std::printf("status %d file=%d block=%d bot=%d online=%d\n", e, int(g.mt_fileno), int(g.mt_blkno),
              GMT_BOT(g.mt_gstat) ? 1 : 0, GMT_ONLINE(g.mt_gstat) ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int fd = open(argv[1], O_RDONLY);
  if (fd < 0) {
    std::printf("open %d\n", errno);
    return 1;
  }
  std::printf("rewind %d\n", op(fd, MTREW, 1));
  std::printf("fsf %d\n", op(fd, MTFSF, 1));
  std::printf("fsr %d\n", op(fd, MTFSR, 1));
  status(fd);
  struct mtpos p = {};
  const int e = rc(ioctl(fd, MTIOCPOS, &p));
  std::printf("pos %d %ld\n", e, long(p.mt_blkno));
  std::printf("seek %d\n", op(fd, MTSEEK, 0));
  status(fd);
  std::printf("drvbuffer %d\n", op(fd, MTSETDRVBUFFER, 0));
  struct mtconfiginfo c = {};
  std::printf("config %d\n", rc(ioctl(fd, MTIOCGETCONFIG, &c)));
  return close(fd) == 0 ? 0 : 1;
}
