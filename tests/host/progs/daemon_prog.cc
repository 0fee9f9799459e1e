// A program playing the monitor daemon on the daemon node through the
// client library, in this program's own data model (the daemon is a 32-bit
// program).  It paces itself on the node: between passes it waits a few
// milliseconds for the node's POLLHUP.
//   hup NODE         polls for input ("polling"), then waits for the
//                    unload's POLLHUP ("hup <events hex>") and closes.
//   dump NODE FILE   switches dump retrieval on ("enabled"), waits for a
//                    posted dump, fetches it into FILE:
//                    "dump <instance> <size> <serial> <errno>".
//   key NODE ACTION  ("polling") waits for a posted key request and answers
//                    it with ACTION: "answered <instance> <test> <errno>".
// Gives up after two minutes or more without the event ("timeout"): far
// beyond any load, it only keeps a broken driver from hanging the test.
#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/mirvane_client.h"
#include "src/abi/control_ioctl.h"

namespace {

constexpr bool kIlp32 = sizeof(void*) == 4;
constexpr int kPasses = 24'000;
constexpr int kPauseMs = 5;

int rc(int r) { return r == 0 ? 0 : errno; }

void say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// One pass of the daemon's loop: a poll for input, then the control
// information.  False when the node hung up.
bool pass(int fd, ControlInfo* ci) {
  if (mvn_poll(fd, POLLIN, 0) & POLLHUP) return false;
  std::memset(ci, 0, sizeof *ci);
  return mvn_ioctl(fd, IOC_CONTROL_INFO, ci) == 0;
}
bool pause_on(int fd) { return (mvn_poll(fd, 0, kPauseMs) & POLLHUP) == 0; }

int fetch(int fd, const ControlInfo& ci, const char* file) {
  std::vector<char> buf(ci.dump_size);
  int e;
  if constexpr (kIlp32) {
    uint32_t p = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buf.data()));
    e = rc(mvn_ioctl(fd, IOC_GET_DUMP_32, &p));
  } else {
    uint64_t p = reinterpret_cast<uintptr_t>(buf.data());
    e = rc(mvn_ioctl(fd, IOC_GET_DUMP, &p));
  }
  if (e == 0) {
    FILE* f = std::fopen(file, "wb");
    if (f == nullptr || std::fwrite(buf.data(), 1, buf.size(), f) != buf.size()) e = EIO;
    if (f != nullptr) std::fclose(f);
  }
  std::printf("dump %u %u %s %d\n", ci.dump_inst, ci.dump_size, ci.dump_serial, e);
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* what = argv[1];
  const int fd = mvn_open(argv[2], O_RDWR);
  if (fd < 0) {
    std::printf("open %d\n", errno);
    return 1;
  }
  ControlInfo ci;
  if (std::strcmp(what, "hup") == 0) {
    if (mvn_poll(fd, POLLIN, 0) != POLLIN) return 1;
    say("polling\n");
    const int ev = mvn_poll(fd, 0, 120'000);
    std::printf("hup %x\n", ev);
    return (ev & POLLHUP) != 0 && mvn_close(fd) == 0 ? 0 : 1;
  }
  if (std::strcmp(what, "dump") == 0 && argc > 3) {
    if (mvn_ioctl(fd, IOC_DUMP_ENABLE) != 0) {
      std::printf("enable %d\n", errno);
      return 1;
    }
    say("enabled\n");
    for (int i = 0; i < kPasses && pass(fd, &ci) && pause_on(fd); ++i)
      if (ci.dump_ready != 0) return fetch(fd, ci, argv[3]) == 0 && mvn_close(fd) == 0 ? 0 : 1;
  } else if (std::strcmp(what, "key") == 0 && argc > 3) {
    bool first = true;
    for (int i = 0; i < kPasses && pass(fd, &ci) && pause_on(fd); ++i) {
      if (first) say("polling\n");
      first = false;
      if (ci.key_pending == 0) continue;
      KeyManagerRequest a{};
      a.key_inst = ci.request.key_inst;
      a.key_action = static_cast<uint32_t>(std::atoi(argv[3]));
      std::memcpy(a.key_serial, ci.request.key_serial, sizeof a.key_serial);
      const int e = rc(mvn_ioctl(fd, IOC_GET_ZUL, &a));
      std::printf("answered %d %u %d\n", a.key_inst, ci.request.key_test, e);
      return mvn_close(fd) == 0 ? 0 : 1;
    }
  } else {
    return 2;
  }
  say("timeout\n");
  return 1;
}
