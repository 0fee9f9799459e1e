// A program of the driver's tape requests through the client library, in
// this program's own data model: the drive-type description at a pointer,
// the same request with a pointer to nothing, then a tape operation and a
// parameter to show the unit is free again.  Prints one line per request:
//   drivetype <errno> type=<hex> bsize=<n> dens=<hex>,<hex>,<hex> default=<n> erase=<s> vid=<text>
//   badptr <errno>
//   nop <errno>
//   maxblock <errno> <value>
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/mirvane_client.h"
#include "src/abi/tape_ioctl.h"

namespace {

constexpr bool kIlp32 = sizeof(void*) == 4;

int rc(int r) { return r == 0 ? 0 : errno; }

int drive_type(int fd, void* to) {
  if constexpr (kIlp32) {
    mtdrivetype_request32 q{static_cast<int32_t>(sizeof(mt_drtype)),
                            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(to))};
    return rc(mvn_ioctl(fd, MTIOCGETDRIVETYPE, &q));
  } else {
    mtdrivetype_request q{};
    q.size = sizeof(mt_drtype);
    q.mtdtp = reinterpret_cast<uintptr_t>(to);
    return rc(mvn_ioctl(fd, MTIOCGETDRIVETYPE, &q));
  }
}

int nop(int fd) {
  if constexpr (kIlp32) {
    mtop32 m{MTNOP, {}, 0};
    return rc(mvn_ioctl(fd, STIOC_TAPE_OP_32, &m));
  } else {
    mtop m{MTNOP, {}, 0};
    return rc(mvn_ioctl(fd, STIOC_TAPE_OP, &m));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int fd = mvn_open(argv[1], O_RDONLY);
  if (fd < 0) {
    std::printf("open %d\n", errno);
    return 1;
  }
  mt_drtype d{};
  const int e = drive_type(fd, &d);
  std::printf("drivetype %d type=%x bsize=%d dens=%x,%x,%x default=%d erase=%u vid=%s\n", e, d.type,
              int(d.bsize), d.densities[0], d.densities[1], d.densities[2], d.default_density,
              unsigned(d.erase_timeout), d.vid);
  std::printf("badptr %d\n", drive_type(fd, reinterpret_cast<void*>(16)));
  std::printf("nop %d\n", nop(fd));
  stioc_parm_t p{138, {}, 0};
  const int pe = rc(mvn_ioctl(fd, STIOC_GET_PARM, &p));
  std::printf("maxblock %d %u\n", pe, unsigned(p.value));
  return mvn_close(fd) == 0 ? 0 : 1;
}
