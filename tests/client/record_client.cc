// Exchanges a pointer-holding record with the test driver's record node in
// this program's own data model: prints "<rval> <text reversed>", or
// "error <errno>".  With "bad" as the third argument the record points to
// an address that is not mapped.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "client/mirvane_client.h"

namespace {
constexpr unsigned long kRecordIoctl = 0x6d7401;  // the test driver's code
struct Record {  // {uint32 ptr; uint32 len} or {uint64 ptr; uint64 len}
  char* ptr;
  size_t len;
};
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int fd = mvn_open(argv[1], O_RDWR);
  if (fd < 0) {
    std::printf("error %d\n", errno);
    return 1;
  }
  char text[256];
  std::snprintf(text, sizeof text, "%s", argv[2]);
  Record r{text, std::strlen(text)};
  if (argc > 3 && std::strcmp(argv[3], "bad") == 0) r.ptr = reinterpret_cast<char*>(16);
  const int rval = mvn_ioctl(fd, kRecordIoctl, &r);
  if (rval < 0) {
    std::printf("error %d\n", errno);
    return 1;
  }
  std::printf("%d %.*s\n", rval, static_cast<int>(r.len), text);
  return mvn_close(fd) == 0 ? 0 : 1;
}
