// Programs run as argument vectors (never through a shell), and a host
// process started on a root for the programs, tests and benchmarks that
// drive the system from outside.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace host {

struct SpawnOptions {
  std::vector<std::string> env;  // NAME=VALUE entries added to (or replacing) ours
  std::string dir;               // working directory; empty: ours
  std::string in;                // standard input from this file; empty: ours
  std::string out;               // standard output to this file; empty: ours
  int out_fd = -1;               // standard output to this descriptor (when `out` is empty)
  std::string err;               // standard error to this file (may be `out`); empty: ours
  int keep_fd = -1;              // a descriptor the program keeps open
};

// Starts the program argv[0] (searched on PATH when it has no '/'); its
// pid, or -1 with errno set.
pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});
// Waits for the program: its exit status, or 128 + the signal that ended it.
int wait_exit(pid_t pid);
// spawn and wait_exit; -1 when it could not start.
int run(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// mirvaned started in the foreground on a root, ready once start returns
// true (it has said so and closed the descriptor it said it on, so its
// descriptors are those it serves with); stopped with SIGTERM by stop()
// (or killed by the destructor when still running).
class HostProcess {
 public:
  HostProcess() = default;
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // `program` is the mirvaned binary; its standard output and error go to
  // root/mirvaned.out and root/mirvaned.err.  False with *error when it
  // ended, or did not become ready within two minutes (what it printed is
  // in *error).
  // `wrapper` runs it (an argument vector the program's own follows, e.g.
  // one that changes the user).
  bool start(const std::string& program, const std::string& root, const std::string& hardware,
             const std::vector<std::string>& extra, std::string* error,
             const std::vector<std::string>& wrapper = {});
  // SIGTERM and wait: the host's exit status, -1 when it was not running.
  int stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string root_;
};

// The whole text of a file ("" when it cannot be read).
std::string read_text(const std::string& path);

}  // namespace host
