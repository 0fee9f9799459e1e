// What the benchmarks share: failures, temporary roots, the generated
// hardware description and driver configuration, descriptors of the
// client library, numbered blocks, dd runs and figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/spawn.h"
#include "tools/labkit/temp_dir.h"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A failure of the measurement itself: reported, and the exit status is 1.
struct Failure {
  std::string what;
};
[[noreturn]] void fail(const std::string& what);
[[noreturn]] void fail_errno(const std::string& what);

double seconds_since(Clock::time_point t0);
double mbs(uint64_t bytes, double secs);  // MB/s
double median(std::vector<double> v);

// Command-line pieces.
std::vector<std::string> split(const std::string& s);  // at commas
bool number(const std::string& s, uint64_t lo, uint64_t hi, uint64_t* out);
// Parses "--name value" pairs: each name's handler takes the value; false
// for an unknown name, a missing value or a value its handler refuses.
using OptionHandlers = std::map<std::string, std::function<bool(const std::string&)>>;
bool parse_options(int argc, char** argv, const OptionHandlers& handlers);
// Handlers: a number in [lo, hi] (stored times `unit`), a list of them
// separated by commas, a text that is not empty, the storages (files,
// memory).
template <typename T>
std::function<bool(const std::string&)> number_into(T* out, uint64_t lo, uint64_t hi,
                                                     uint64_t unit = 1) {
  return [=](const std::string& v) {
    uint64_t n = 0;
    if (!number(v, lo, hi, &n)) return false;
    *out = static_cast<T>(n * unit);
    return true;
  };
}
template <typename T>
std::function<bool(const std::string&)> numbers_into(std::vector<T>* out, uint64_t lo, uint64_t hi,
                                                      uint64_t unit = 1) {
  return [=](const std::string& v) {
    out->clear();
    for (const std::string& k : split(v)) {
      T n{};
      if (!number_into(&n, lo, hi, unit)(k)) return false;
      out->push_back(n);
    }
    return true;
  };
}
std::function<bool(const std::string&)> text_into(std::string* out);
std::function<bool(const std::string&)> storages_into(std::vector<std::string>* out);

// The whole of `n` bytes written to or read from `fd` (a short count is
// carried on, EINTR retried); false on an error or the end of the stream.
bool write_all(int fd, const void* p, size_t n);
bool read_all(int fd, void* p, size_t n);

// A temporary directory under `dir`, removed with everything below it; a
// Failure when it cannot be made.
class TempRoot : public labkit::TempDir {
 public:
  explicit TempRoot(const std::string& dir);
};

void write_file(const fs::path& p, const std::string& text);

// mirvaned on a temporary root under `dir`, with `drives` drives in
// variable-block mode on one adapter ("dma-max" 16 MiB) at targets 0 up,
// each with a cartridge that holds `mib` with room to spare, kept as
// `storage` says.  The client library is pointed at it (MIRVANE_ROOT).
// `program` is the host to run; empty: the mirvaned beside this program.
class BenchHost {
 public:
  BenchHost(const std::string& dir, const std::string& storage, uint64_t mib, int drives,
            const std::string& program = "");
  const std::string& root() const { return root_.path(); }
  std::string node(int drive) const;  // the drive's rewind tape node
  // Stops the host; a Failure when it did not exit 0.
  void stop();

 private:
  TempRoot root_;
  host::HostProcess mirvaned_;
};
// A descriptor of the client library, closed with the object.
class Node {
 public:
  Node(const std::string& path, int flags);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  int fd() const { return fd_; }
  // Closes now; a failed close is a Failure naming `what` was done.
  void close_checked(const std::string& what);

 private:
  int fd_;
};

// Block `n` of a run: a fixed pattern with the number in its first bytes,
// so a block out of place is seen.
std::vector<uint8_t> pattern(size_t size);
void stamp(std::vector<uint8_t>& block, uint64_t n);

// `count` numbered blocks of `block` bytes written through the tape node
// `node`, or read back through it and checked.  The clock starts once the
// node is open and `ready` (when given) returned; the close (after a
// write: the filemark, the rewind and the commit) is timed apart.
struct NodeTimes {
  double transfer_s = 0;
  double close_s = 0;
};
NodeTimes node_write(const std::string& node, size_t block, uint64_t count,
                     const std::function<void()>& ready = {});
NodeTimes node_read(const std::string& node, size_t block, uint64_t count,
                    const std::function<void()>& ready = {});

// The argument vector of dd writing `count` blocks of zeros to `file`
// (over what is there when `in_place`, else into a file it truncates
// first) or reading `file` to /dev/null.
std::vector<std::string> dd_write_args(const std::string& file, size_t block, uint64_t count,
                                       bool in_place);
std::vector<std::string> dd_read_args(const std::string& file, size_t block);
// Runs the argument vectors at once; seconds until the last ended.
double run_at_once(const std::vector<std::vector<std::string>>& argvs);

// The frame of a benchmark's main: the usage and exit status 2 when the
// options did not parse; else SIGPIPE ignored and `body` run, a Failure
// reported as "NAME: what" with exit status 1.
int run_main(const char* name, const char* usage, bool parsed, const std::function<void()>& body);

}  // namespace bench
