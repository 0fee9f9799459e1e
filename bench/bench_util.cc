/*
 * Trouble is reported here by throwing Failure, which run_main catches and turns into exit status
 * 1; the option parsers and descriptor loops return false instead and leave the reaction to their
 * caller. BenchHost writes its configuration under a temporary root, starts mirvaned on it and
 * sets MIRVANE_ROOT, so it has to exist before a Node is opened on a path from node(). node_write
 * and node_read derive each block from the same pattern and stamp, so a read matches only with the
 * block size and numbering of the write before it.
 */
#include "bench/bench_util.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "client/mirvane_client.h"
#include "host/spawn.h"

namespace bench {

void fail(const std::string& what) { throw Failure{what}; }
// Reads errno, so it must be called before anything else can change it.
void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double mbs(uint64_t bytes, double secs) { return secs > 0 ? double(bytes) / secs / 1e6 : 0; }

// The vector is a copy, so sorting leaves the caller's rounds in order. {4, 1, 3, 2} sorts to m =
// 2 and gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The result is never empty: "a,b," gives "a", "b" and "", and an empty text gives one empty
// piece. The number and storage handlers refuse such pieces.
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
  // The empty text needs its own test because strtoull leaves `end` at its terminator, as after a
  // full parse. "12k" stops at the k; an overflow shows only in errno, hence the reset above.
  // `*out` is untouched on refusal.
  if (s.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Handlers run as their pairs are met, so options before a refused one have already been stored.
bool parse_options(int argc, char** argv, const OptionHandlers& handlers) {
  for (int i = 1; i < argc; i += 2) {
    const auto it = handlers.find(argv[i]);
    if (it == handlers.end() || i + 1 >= argc || !it->second(argv[i + 1])) return false;
  }
  return true;
}

std::function<bool(const std::string&)> text_into(std::string* out) {
  // Assigns before testing, so a refused empty value still replaces the default. `out` must
  // outlive the handler.
  return [out](const std::string& v) { return !(*out = v).empty(); };
}

std::function<bool(const std::string&)> storages_into(std::vector<std::string>* out) {
  return [out](const std::string& v) {
    *out = split(v);
    for (const std::string& s : *out)
      if (s != "files" && s != "memory") return false;
    return true;
  };
}

namespace {

template <typename Op>
bool whole(Op op, char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = op(p, n);
    // Tested before the general failure below, since an interrupted call moved no bytes and can be
    // repeated with the same p and n.
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

bool write_all(int fd, const void* p, size_t n) {
  return whole([fd](char* c, size_t k) { return write(fd, c, k); },
               const_cast<char*>(static_cast<const char*>(p)), n);
}

// On false, part of the buffer may already be filled. The end of the stream counts as false too,
// which lets a caller loop until its peer closes.
bool read_all(int fd, void* p, size_t n) {
  return whole([fd](char* c, size_t k) { return read(fd, c, k); }, static_cast<char*>(p), n);
}

TempRoot::TempRoot(const std::string& dir) : labkit::TempDir("mvbench", dir) {
  if (!error().empty()) fail(error());
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
  if (!out) fail("cannot write " + p.string());
}

namespace {

// Serials are padded to two digits: drive 3 ends in 03, drive 12 in 12. For mib = 512 the capacity
// is 768, so the run fits with 256 to spare.
std::string description(const std::string& storage, uint64_t mib, int drives) {
  std::string d =
      "state_dir = \"var/opt/Mirvane/library\"\n"
      "[[adapter]]\n"
      "driver = \"isp\"\n"
      "instance = 0\n"
      "caps = { \"dma-max\" = 16777216, \"auto-rqsense\" = 1 }\n";
  for (int i = 0; i < drives; ++i) {
    const std::string n = std::to_string(i);
    d += "[[drive]]\n"
         "product = \"KVX7720-TD5\"\n"
         "serial = \"10130005" + std::string(i < 10 ? "0" : "") + n + "\"\n"
         "cartridge = \"BENCH" + n + "\"\n"
         "capacity_mib = " + std::to_string(mib + 256) + "\n"
         "early_warning_mib = 64\n"
         "storage = \"" + storage + "\"\n"
         "paths = [ { adapter = \"isp0\", target = " + n + ", lun = 0 } ]\n";
  }
  return d;
}

const char kDriverConf[] =
    "name=\"Mirvane\" parent=\"pseudo\" instance=16383;\n"
    "name=\"Mirvane\" parent=\"pseudo\" instance=16382;\n"
    "block_size=0 buffering=1;\n";

}  // namespace

BenchHost::BenchHost(const std::string& dir, const std::string& storage, uint64_t mib, int drives,
                     const std::string& program)
    : root_(dir) {
  // Both files must be in place before mirvaned starts on them. root_ is declared before
  // mirvaned_, so the directory is destroyed after the process object.
  const fs::path r = root_.path();
  write_file(r / "kernel/drv/Mirvane.conf", kDriverConf);
  write_file(r / "bench.toml", description(storage, mib, drives));
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "mirvaned";
  std::string error;
  if (!mirvaned_.start(program.empty() ? beside.string() : program, root_.path(),
                       (r / "bench.toml").string(), {}, &error))
    fail(error);
  // Process-wide and overwriting: the latest BenchHost wins, and children forked later inherit it.
  setenv("MIRVANE_ROOT", root_.path().c_str(), 1);
}

std::string BenchHost::node(int drive) const {
  return root_.path() + "/dev/rmt/" + std::to_string(drive) + "st";
}

void BenchHost::stop() {
  const int status = mirvaned_.stop();
  if (status != 0)
    fail("mirvaned exited with " + std::to_string(status) + ": " +
         host::read_text(root_.path() + "/mirvaned.err"));
}

Node::Node(const std::string& path, int flags) : fd_(mvn_open(path.c_str(), flags)) {
  if (fd_ < 0) fail_errno("open " + path);
}

Node::~Node() {
  if (fd_ >= 0) mvn_close(fd_);
}

void Node::close_checked(const std::string& what) {
  const int rc = mvn_close(fd_);
  // Cleared before the result is judged, so the destructor doesn't close the descriptor again when
  // this throws.
  fd_ = -1;
  if (rc != 0) fail_errno("close after " + what);
}

std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> b(size);
  // i * 131 repeats every 256 bytes; i >> 9 shifts the values by one every 512, so b[0] is 0 but
  // b[512] is 1.
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return b;
}

// The block must hold at least 8 bytes.
void stamp(std::vector<uint8_t>& block, uint64_t n) { std::memcpy(block.data(), &n, sizeof n); }

NodeTimes node_write(const std::string& node, size_t block, uint64_t count,
                     const std::function<void()>& ready) {
  std::vector<uint8_t> data = pattern(block);
  Node w(node, O_WRONLY);
  // Runs with the node already open, so processes released together don't count their opening in
  // the transfer.
  if (ready) ready();
  NodeTimes t;
  const auto t0 = Clock::now();
  for (uint64_t n = 0; n < count; ++n) {
    stamp(data, n);
    const ssize_t got = mvn_write(w.fd(), data.data(), block);
    // One call is one tape block, so a short count is a failure rather than something to carry on
    // from.
    if (got != static_cast<ssize_t>(block))
      fail_errno(node + ": write of block " + std::to_string(n) + " (" + std::to_string(got) + ")");
  }
  t.transfer_s = seconds_since(t0);
  const auto t1 = Clock::now();
  w.close_checked("writing " + node);
  t.close_s = seconds_since(t1);
  return t;
}

NodeTimes node_read(const std::string& node, size_t block, uint64_t count,
                    const std::function<void()>& ready) {
  std::vector<uint8_t> want = pattern(block);
  std::vector<uint8_t> in(block);
  Node r(node, O_RDONLY);
  if (ready) ready();
  NodeTimes t;
  const auto t0 = Clock::now();
  for (uint64_t n = 0; n < count; ++n) {
    const ssize_t got = mvn_read(r.fd(), in.data(), block);
    if (got != static_cast<ssize_t>(block))
      fail_errno(node + ": read of block " + std::to_string(n) + " (" + std::to_string(got) + ")");
    stamp(want, n);
    // The comparison is inside the timed loop, so the read figure includes the cost of checking.
    if (std::memcmp(in.data(), want.data(), block) != 0)
      fail(node + ": block " + std::to_string(n) + " read back differs");
  }
  t.transfer_s = seconds_since(t0);
  const auto t1 = Clock::now();
  r.close_checked("reading " + node);
  t.close_s = seconds_since(t1);
  return t;
}

std::vector<std::string> dd_write_args(const std::string& file, size_t block, uint64_t count,
                                       bool in_place) {
  std::vector<std::string> argv = {"dd", "if=/dev/zero", "of=" + file,
                                   "bs=" + std::to_string(block),
                                   "count=" + std::to_string(count), "status=none"};
  if (in_place) argv.push_back("conv=notrunc");
  return argv;
}

// Without a count, dd reads to the end of the file, so the amount is whatever was written.
std::vector<std::string> dd_read_args(const std::string& file, size_t block) {
  return {"dd", "if=" + file, "of=/dev/null", "bs=" + std::to_string(block), "status=none"};
}

int run_main(const char* name, const char* usage, bool parsed, const std::function<void()>& body) {
  if (!parsed) {
    std::fputs(usage, stderr);
    return 2;
  }
  // A write to a closed stream then fails with EPIPE and can be reported, instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  try {
    body();
  } catch (const Failure& f) {
    std::fprintf(stderr, "%s: %s\n", name, f.what.c_str());
    return 1;
  }
  return 0;
}

double run_at_once(const std::vector<std::vector<std::string>>& argvs) {
  std::vector<pid_t> pids;
  const auto t0 = Clock::now();
  for (const auto& argv : argvs) {
    const pid_t pid = host::spawn(argv);
    if (pid < 0) fail_errno("cannot start " + argv[0]);
    pids.push_back(pid);
  }
  bool ok = true;
  // wait_exit stands left of && so that every child is reaped even after one has failed.
  for (pid_t pid : pids) ok = host::wait_exit(pid) == 0 && ok;
  const double secs = seconds_since(t0);
  // Names the first command whichever one failed, and needs it to have at least three arguments.
  if (!ok) fail(argvs.front()[0] + " " + argvs.front()[1] + " " + argvs.front()[2] + " failed");
  return secs;
}

}  // namespace bench
