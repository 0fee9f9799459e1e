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
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/mirvane_client.h"
#include "host/spawn.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t comma; (comma = s.find(',', start)) != std::string::npos; start = comma + 1)
    out.push_back(s.substr(start, comma - start));
  out.push_back(s.substr(start));
  return out;
}

bool number(const std::string& s, uint64_t lo, uint64_t hi, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool parse_args(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    uint64_t n = 0;
    if (a == "--mib") {
      if (!number(v, 1, 1 << 20, &o->mib)) return false;
    } else if (a == "--trips") {
      if (!number(v, 1, 10'000'000, &n)) return false;
      o->trips = static_cast<int>(n);
    } else if (a == "--rounds") {
      if (!number(v, 1, 100, &n)) return false;
      o->rounds = static_cast<int>(n);
    } else if (a == "--dir") {
      o->dir = v;
    } else if (a == "--storage") {
      o->storages = split(v);
      for (const std::string& s : o->storages)
        if (s != "files" && s != "memory") return false;
    } else if (a == "--blocks") {
      o->blocks.clear();
      for (const std::string& k : split(v)) {
        if (!number(k, 1, 16384, &n)) return false;
        o->blocks.push_back(static_cast<size_t>(n) << 10);
      }
    } else {
      return false;
    }
  }
  return true;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A failure of the measurement itself: reported, and the exit status is 1.
struct Failure {
  std::string what;
};

[[noreturn]] void fail(const std::string& what) { throw Failure{what}; }
[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

// A temporary root, removed with everything below it.
class TempRoot {
 public:
  explicit TempRoot(const std::string& dir) {
    std::string t = (fs::path(dir) / "mvbench-XXXXXX").string();
    if (mkdtemp(t.data()) == nullptr) fail_errno("mkdtemp in " + dir);
    path_ = t;
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
  if (!out) fail("cannot write " + p.string());
}

// One drive, variable-block mode, a cartridge that holds the amount with
// room to spare, kept as `storage` says.
std::string description(const std::string& storage, uint64_t mib) {
  return "state_dir = \"var/opt/Mirvane/library\"\n"
         "[[adapter]]\n"
         "driver = \"isp\"\n"
         "instance = 0\n"
         "caps = { \"dma-max\" = 16777216, \"auto-rqsense\" = 1 }\n"
         "[[drive]]\n"
         "product = \"KVX7720-TD5\"\n"
         "serial = \"1013000501\"\n"
         "cartridge = \"BENCH1\"\n"
         "capacity_mib = " + std::to_string(mib + 256) + "\n"
         "early_warning_mib = 64\n"
         "storage = \"" + storage + "\"\n"
         "paths = [ { adapter = \"isp0\", target = 3, lun = 0 } ]\n";
}

const char kConf[] =
    "name=\"Mirvane\" parent=\"pseudo\" instance=16383;\n"
    "name=\"Mirvane\" parent=\"pseudo\" instance=16382;\n"
    "block_size=0 buffering=1;\n";

// A descriptor of the client library, closed with the object.
class Node {
 public:
  Node(const std::string& path, int flags) : fd_(mvn_open(path.c_str(), flags)) {
    if (fd_ < 0) fail_errno("open " + path);
  }
  ~Node() {
    if (fd_ >= 0) mvn_close(fd_);
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  int fd() const { return fd_; }
  void close_checked(const std::string& what) {
    const int rc = mvn_close(fd_);
    fd_ = -1;
    if (rc != 0) fail_errno("close after " + what);
  }

 private:
  int fd_;
};

// The block of number `n`: a pattern with the number in its first bytes,
// so a block out of place is seen.
void stamp(std::vector<uint8_t>& block, uint64_t n) { std::memcpy(block.data(), &n, sizeof n); }

std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return b;
}

struct Throughput {
  double write_mbs = 0, read_mbs = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double mbs(uint64_t bytes, double secs) { return secs > 0 ? double(bytes) / secs / 1e6 : 0; }

// The amount written through the rewind tape node (the close writes the
// filemark and rewinds); MB/s.
double node_write(const std::string& node, size_t block, uint64_t count) {
  std::vector<uint8_t> data = pattern(block);
  Node w(node, O_WRONLY);
  const auto t0 = Clock::now();
  for (uint64_t n = 0; n < count; ++n) {
    stamp(data, n);
    const ssize_t got = mvn_write(w.fd(), data.data(), block);
    if (got != static_cast<ssize_t>(block))
      fail_errno("write of block " + std::to_string(n) + " (" + std::to_string(got) + ")");
  }
  const double rate = mbs(block * count, seconds_since(t0));
  w.close_checked("writing");
  return rate;
}

// The amount through the tape node: written, read back and checked.
Throughput node_transfer(const std::string& node, size_t block, uint64_t count) {
  std::vector<uint8_t> data = pattern(block);
  Throughput t;
  t.write_mbs = node_write(node, block, count);
  {
    Node r(node, O_RDONLY);
    std::vector<uint8_t> in(block);
    const auto t0 = Clock::now();
    for (uint64_t n = 0; n < count; ++n) {
      const ssize_t got = mvn_read(r.fd(), in.data(), block);
      if (got != static_cast<ssize_t>(block))
        fail_errno("read of block " + std::to_string(n) + " (" + std::to_string(got) + ")");
      stamp(data, n);
      if (std::memcmp(in.data(), data.data(), block) != 0)
        fail("block " + std::to_string(n) + " read back differs");
    }
    t.read_mbs = mbs(block * count, seconds_since(t0));
    r.close_checked("reading");
  }
  return t;
}

// dd of the same amount to and from a file beside the cartridges.
Throughput dd_transfer(const std::string& root, size_t block, uint64_t count) {
  const std::string file = root + "/dd.img";
  const std::string bs = "bs=" + std::to_string(block);
  Throughput t;
  auto timed = [&](const std::vector<std::string>& argv) {
    const auto t0 = Clock::now();
    if (host::run(argv) != 0) fail(argv[0] + " " + argv[1] + " " + argv[2] + " failed");
    return mbs(block * count, seconds_since(t0));
  };
  t.write_mbs = timed({"dd", "if=/dev/zero", "of=" + file, bs, "count=" + std::to_string(count),
                       "status=none"});
  t.read_mbs = timed({"dd", "if=" + file, "of=/dev/null", bs, "status=none"});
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

bool send_all(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool recv_all(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = recv(fd, c, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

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
    if (!send_all(peer.fd(), data.data(), block)) fail_errno("stream send");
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
    while (recv_all(fd, msg, sizeof msg))
      if (!send_all(fd, msg, sizeof msg)) return 1;
    return 0;
  });
  char msg[16] = "ping";
  t.bare_us = per_trip_us(trips, [&] {
    return send_all(echo.fd(), msg, sizeof msg) && recv_all(echo.fd(), msg, sizeof msg);
  });
  if (echo.finish() != 0) fail("echo peer failed");
  return t;
}

fs::path bin_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

void run_storage(const Options& o, const std::string& storage) {
  TempRoot root(o.dir);
  const fs::path r = root.path();
  write_file(r / "kernel/drv/Mirvane.conf", kConf);
  write_file(r / "bench.toml", description(storage, o.mib));
  host::HostProcess mirvaned;
  std::string error;
  if (!mirvaned.start((bin_dir() / "mirvaned").string(), root.path(), (r / "bench.toml").string(),
                      {}, &error))
    fail(error);
  setenv("MIRVANE_ROOT", root.path().c_str(), 1);
  const std::string node = (r / "dev/rmt/0st").string();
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
      const Throughput d = dd_transfer(root.path(), block, count);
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
  const int status = mirvaned.stop();
  if (status != 0) fail("mirvaned exited with " + std::to_string(status) + ": " +
                        host::read_text(root.path() + "/mirvaned.err"));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_args(argc, argv, &o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    for (const std::string& storage : o.storages) run_storage(o, storage);
  } catch (const Failure& f) {
    std::fprintf(stderr, "node_bench: %s\n", f.what.c_str());
    return 1;
  }
  return 0;
}
