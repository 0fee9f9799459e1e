// mirvaned, the program, on a temporary root with the shipped demo: the
// fixture of the tests that run the host as its users do.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/spawn.h"
#include "tools/labkit/temp_dir.h"

namespace hosttest {

namespace fs = std::filesystem;

// The programs and the demo lie beside the test program.
fs::path bin_dir();
// The whole text of a file ("" when it cannot be read).
inline std::string read_file(const fs::path& p) { return host::read_text(p); }
void write_file(const fs::path& p, const std::string& text);
// Every file below `dir` that is not a directory.
std::vector<std::string> files_below(const fs::path& dir);

// A number of /proc/PID/status ("Threads", "RssAnon" in KiB ...), -1 when
// the process or the field is not there.
long proc_status(pid_t pid, const std::string& field);
// The descriptors process `pid` has open.
int open_fds(pid_t pid);
// The process's descriptors and what each is, for a failure's message.
std::string fd_table(pid_t pid);
// Whether `done` comes true, asked every millisecond: for what the host
// does in its own threads after a client went away, which nothing tells
// the test.  The bound, two minutes, is far beyond any machine's load: it
// only keeps a host that never gets there from hanging the test.
bool eventually(const std::function<bool()>& done);

class MirvanedTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the host in the foreground on the root; true once it is ready.
  bool start(const std::vector<std::string>& extra = {});
  // SIGTERM and wait: the host's exit status.
  int stop() { return host_->stop(); }
  // Starts the host in the foreground and does not wait for it: its pid.
  // Its standard output and error go to out_path() and err_path(), or to
  // those with `suffix` added.
  pid_t launch(const std::vector<std::string>& extra = {}, const std::string& suffix = "");
  // Runs the host to its end (a one-shot mode or a refused start): its exit
  // status.
  int run(const std::vector<std::string>& extra) { return host::wait_exit(launch(extra)); }

  static std::string program() { return (bin_dir() / "mirvaned").string(); }
  // Where the host's standard output and error go (as HostProcess puts them).
  std::string out_path() const { return (root_ / "mirvaned.out").string(); }
  std::string err_path() const { return (root_ / "mirvaned.err").string(); }
  std::string console() const { return read_file(root_ / "var/log/mirvaned.console"); }
  // The special file of minor node `minor` of the node at `node` (its path
  // in the device tree).
  std::string special(const std::string& node, const char* minor) const {
    return (root_ / ("devices" + node + ":" + minor)).string();
  }
  // The operator's program of a changer (mvn-changer) on the changer node
  // of `node` with `args`: its exit status, what it printed in *output.
  int changer_program(const std::string& node, const std::vector<std::string>& args, std::string* output);
  // The element address (0xNNNN) that the changer of `node` finds holding
  // `volume`.
  std::string element_of(const std::string& node, const std::string& volume);

  std::optional<labkit::TempDir> dir_;
  fs::path root_;
  std::string hardware_;
  std::optional<host::HostProcess> host_;
  std::string error_;
};

}  // namespace hosttest
