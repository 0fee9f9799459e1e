// node_bench: throughput and round trips of the tape node, measured the way
// a program sees them (through the client library), beside what the same
// machine does without the system in the way.
//
// For each cartridge storage (files under the root, memory) it starts
// mirvaned on a generated description of one drive and, for each block
// size, writes the amount through the rewind tape node, reads it back and
// checks every block; beside it, in the same run, dd writes and reads the
// same amount on the same file system, and a bare Unix-domain stream
// carries it from one process to another.  Then the round trip of a call
// that moves no data (fstat, answered by the host; a zero-length read,
// answered by the driver) beside a bare request and answer over a
// Unix-domain socket, and that of a one-byte write (one command through
// the emulated adapter).
//
//   node_bench [--mib N] [--blocks K,...] [--storage files,memory]
//              [--dir DIR] [--trips N] [--rounds N]
//
// Each figure is the median of its rounds; the rounds of the node, dd and
// the stream alternate, so a machine busy with other work weighs on all
// three alike.
//
// Exit status 0, or 1 on any error (a failed call, a block read back
// wrong, a program that failed); speed never fails it.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "client/mirvane_client.h"
#include "host/spawn.h"

namespace {

using namespace bench;

struct Options {
  uint64_t mib = 1024;                                // bytes moved per block size, in MiB
  std::vector<size_t> blocks = {64 << 10, 256 << 10, 1 << 20};
  std::vector<std::string> storages = {"files", "memory"};
  std::string dir = fs::temp_directory_path().string();  // where the roots are made
  int trips = 20000;                                  // round trips measured
  int rounds = 3;                                     // runs of each figure (median)
};

const char kUsage[] =
    "usage: node_bench [--mib N] [--blocks K,...] [--storage files,memory] [--dir DIR] [--trips N]\n"
    "                  [--rounds N]\n"
    "  block sizes in KiB\n";

bool parse_args(int argc, char** argv, Options* o) {
  return parse_options(argc, argv,
                       {{"--mib", number_into(&o->mib, 1, 1 << 20)},
                        {"--trips", number_into(&o->trips, 1, 10'000'000)},
                        {"--rounds", number_into(&o->rounds, 1, 100)},
                        {"--dir", text_into(&o->dir)},
                        {"--storage", storages_into(&o->storages)},
                        {"--blocks", numbers_into(&o->blocks, 1, 16384, 1024)}});
}

struct Throughput {
  double write_mbs = 0, read_mbs = 0;
};

// The amount through the tape node: written, read back and checked.
Throughput node_transfer(const std::string& node, size_t block, uint64_t count) {
  const uint64_t bytes = block * count;
  return {mbs(bytes, node_write(node, block, count).transfer_s),
          mbs(bytes, node_read(node, block, count).transfer_s)};
}

// dd of the same amount to and from a file beside the cartridges.
Throughput dd_transfer(const std::string& root, size_t block, uint64_t count) {
  const std::string file = root + "/dd.img";
  Throughput t;
  t.write_mbs = mbs(block * count, run_at_once({dd_write_args(file, block, count, false)}));
  t.read_mbs = mbs(block * count, run_at_once({dd_read_args(file, block)}));
  std::remove(file.c_str());
  return t;
}

// Sets the socket buffers as the host and the client library do.
void large_buffers(int fd) {
  const int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// A child process at the other end of a Unix-domain stream pair; `body`
// runs in it with its end.
class Peer {
 public:
  explicit Peer(const std::function<int(int)>& body) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail_errno("socketpair");
    large_buffers(sv[0]);
    large_buffers(sv[1]);
    pid_ = fork();
    if (pid_ < 0) fail_errno("fork");
    if (pid_ == 0) {
      close(sv[0]);
      _exit(body(sv[1]));
    }
    close(sv[1]);
    fd_ = sv[0];
  }
  ~Peer() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) host::wait_exit(pid_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  int fd() const { return fd_; }
  // Ends the stream and gives the child's exit status.
  int finish() {
    shutdown(fd_, SHUT_WR);
    const int status = host::wait_exit(pid_);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// The amount as a bare stream from this process to another in blocks.
double stream_transfer(size_t block, uint64_t count) {
  Peer peer([block](int fd) {
    std::vector<char> buf(block);
    while (recv(fd, buf.data(), buf.size(), 0) > 0) {
    }
    return 0;
  });
  std::vector<uint8_t> data = pattern(block);
  const auto t0 = Clock::now();
  for (uint64_t n = 0; n < count; ++n)
    if (!write_all(peer.fd(), data.data(), block)) fail_errno("stream send");
  if (peer.finish() != 0) fail("stream receiver failed");
  return mbs(block * count, seconds_since(t0));
}

// Microseconds per round trip of `call`.
double per_trip_us(int trips, const std::function<bool()>& call) {
  const auto t0 = Clock::now();
  for (int i = 0; i < trips; ++i)
    if (!call()) fail_errno("round trip " + std::to_string(i));
  return seconds_since(t0) * 1e6 / trips;
}

struct Trips {
  double fstat_us = 0, empty_read_us = 0, byte_write_us = 0, bare_us = 0;
};

// The host's answer to fstat, the driver's to a zero-length read, a
// one-byte write (one SCSI command through the adapter each), and a bare
// 16-byte request with a 16-byte answer between two processes.
Trips round_trips(const std::string& node, int trips) {
  Trips t;
  {
    Node n(node, O_RDONLY);
    struct stat st;
    char byte;
    t.fstat_us = per_trip_us(trips, [&] { return mvn_fstat(n.fd(), &st) == 0; });
    t.empty_read_us = per_trip_us(trips, [&] { return mvn_read(n.fd(), &byte, 0) == 0; });
    n.close_checked("round trips");
  }
  {
    Node n(node, O_WRONLY);
    const char byte = 'x';
    t.byte_write_us = per_trip_us(trips, [&] { return mvn_write(n.fd(), &byte, 1) == 1; });
    n.close_checked("one-byte writes");
  }
  Peer echo([](int fd) {
    char msg[16];
    while (read_all(fd, msg, sizeof msg))
      if (!write_all(fd, msg, sizeof msg)) return 1;
    return 0;
  });
  char msg[16] = "ping";
  t.bare_us = per_trip_us(trips, [&] {
    return write_all(echo.fd(), msg, sizeof msg) && read_all(echo.fd(), msg, sizeof msg);
  });
  if (echo.finish() != 0) fail("echo peer failed");
  return t;
}

void run_storage(const Options& o, const std::string& storage) {
  BenchHost host(o.dir, storage, o.mib, 1);
  const std::string node = host.node(0);
  const uint64_t bytes = o.mib << 20;

  std::printf("\n%s cartridge (%s), %llu MiB per block size:\n", storage.c_str(),
              storage == "files" ? ("files under " + o.dir).c_str() : "in the host's memory",
              static_cast<unsigned long long>(o.mib));
  std::printf("  %7s  %12s %12s %12s  %12s %12s %12s  %12s %7s %7s\n", "block", "node write",
              "dd write", "node/dd", "node read", "dd read", "node/dd", "bare stream",
              "w/bare", "r/bare");
  // One untimed pass first: the first touch of fresh memory (the host's
  // cartridge memory, the page cache) costs the same for any program and is
  // not what is measured.
  node_write(node, 1 << 20, std::max<uint64_t>(1, bytes >> 20));
  for (size_t block : o.blocks) {
    const uint64_t count = std::max<uint64_t>(1, bytes / block);
    std::vector<double> figures[5];  // node write, node read, dd write, dd read, stream
    for (int r = 0; r < o.rounds; ++r) {
      const Throughput n = node_transfer(node, block, count);
      const Throughput d = dd_transfer(host.root(), block, count);
      const double round[5] = {n.write_mbs, n.read_mbs, d.write_mbs, d.read_mbs,
                               stream_transfer(block, count)};
      for (int f = 0; f < 5; ++f) figures[f].push_back(round[f]);
    }
    const Throughput node_t{median(figures[0]), median(figures[1])};
    const Throughput dd_t{median(figures[2]), median(figures[3])};
    const double stream = median(figures[4]);
    std::printf("  %6zuK  %9.0f MB/s %7.0f MB/s %12.2f  %7.0f MB/s %7.0f MB/s %12.2f  %7.0f MB/s %7.2f %7.2f\n",
                block >> 10, node_t.write_mbs, dd_t.write_mbs, node_t.write_mbs / dd_t.write_mbs,
                node_t.read_mbs, dd_t.read_mbs, node_t.read_mbs / dd_t.read_mbs, stream,
                node_t.write_mbs / stream, node_t.read_mbs / stream);
    std::fflush(stdout);
  }
  const Trips t = round_trips(node, o.trips);
  std::printf("  round trip without data (%d calls): fstat %.1f us, zero-length read %.1f us; "
              "bare Unix-socket request and answer %.1f us (fstat/bare %.2f); "
              "one-byte write %.1f us\n",
              o.trips, t.fstat_us, t.empty_read_us, t.bare_us, t.fstat_us / t.bare_us,
              t.byte_write_us);
  host.stop();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  return run_main("node_bench", kUsage, parse_args(argc, argv, &o), [&] {
    for (const std::string& storage : o.storages) run_storage(o, storage);
  });
}
