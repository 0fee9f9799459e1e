// Exchanges a pointer-holding record with the test driver's record node in
// this program's own data model: prints "<rval> <text reversed>", or
// "error <errno>".  With "bad" as the third argument the record points to
// an address that is not mapped.  With "echo" as the third argument the
// first is an echo node instead: the text and a block larger than the data
// window are written and read back (the node keeps a byte stream), and "echo <text> <block bytes>" is
// printed.  A first argument "fd:N" names no node: descriptor N, which
// this program was started with, is the open file (taken over).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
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
  const bool inherited = std::strncmp(argv[1], "fd:", 3) == 0;
  const int fd = inherited ? std::atoi(argv[1] + 3) : mvn_open(argv[1], O_RDWR);
  if (inherited && mvn_adopt(fd) != 1) {
    std::printf("not a connection\n");
    return 1;
  }
  if (fd < 0) {
    std::printf("error %d\n", errno);
    return 1;
  }
  char text[256];
  std::snprintf(text, sizeof text, "%s", argv[2]);
  if (argc > 3 && std::strcmp(argv[3], "echo") == 0) {
    std::vector<char> block(3u << 20), back(block.size());
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + (i >> 16));
    const ssize_t len = static_cast<ssize_t>(std::strlen(text));
    char in[256] = {};
    if (mvn_write(fd, text, static_cast<size_t>(len)) != len ||
        mvn_write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()) ||
        mvn_read(fd, in, static_cast<size_t>(len)) != len ||
        mvn_read(fd, back.data(), back.size()) != static_cast<ssize_t>(back.size())) {
      std::printf("error %d\n", errno);
      return 1;
    }
    std::printf("echo %s %zu\n", in, block == back ? block.size() : 0);
    return mvn_close(fd) == 0 ? 0 : 1;
  }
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
