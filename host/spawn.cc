/*
 * Starts child programs with posix_spawnp, with their environment, directory and standard streams
 * set, and turns their end into one int. On top of that, HostProcess runs one long-lived child:
 * start launches it and blocks until it reports readiness over a pipe, and stop or the destructor
 * ends and reaps it. Failures come back as -1, false or an empty string rather than as exceptions
 * thrown here. The pid held by HostProcess is the shared state: a positive value means a child
 * still to be reaped.
 */
#include "host/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ddi/ddi_host.h"

extern char** environ;

namespace host {
namespace {

// Our environment with `extra` laid over it (an entry replaces ours of the
// same name).
std::vector<std::string> environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The name keeps its '=', so an extra "PATH=/x" replaces "PATH=/bin" but leaves "PATHEXT=y"
    // alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || x.rfind(name, 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The result points into `strings`, which must outlive it and stay unmodified; the closing null is
// the end mark that argv and envp need.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawn file actions, destroyed with the object.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

}  // namespace

// Returns the child's pid, which the caller must reap, or -1 with errno set.
pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& o) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environment(o.env);
  std::vector<char*> argp = pointers(args), envp = pointers(env);
  FileActions fa;
  // File actions run in the child in the order added, so relative stream paths below are resolved
  // against `o.dir`.
  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(fa.get(), o.dir.c_str());
  if (!o.in.empty()) posix_spawn_file_actions_addopen(fa.get(), 0, o.in.c_str(), O_RDONLY, 0);
  constexpr int kOutFlags = O_WRONLY | O_CREAT | O_TRUNC;
  if (!o.out.empty())
    posix_spawn_file_actions_addopen(fa.get(), 1, o.out.c_str(), kOutFlags, 0644);
  else if (o.out_fd >= 0)
    posix_spawn_file_actions_adddup2(fa.get(), o.out_fd, 1);
  if (!o.err.empty() && o.err == o.out)
    posix_spawn_file_actions_adddup2(fa.get(), 1, 2);  // both into one file, in order
  else if (!o.err.empty())
    posix_spawn_file_actions_addopen(fa.get(), 2, o.err.c_str(), kOutFlags, 0644);
  // A dup2 onto itself clears close-on-exec in the child alone: programs
  // other threads start meanwhile do not inherit the descriptor.
  if (o.keep_fd >= 0) posix_spawn_file_actions_adddup2(fa.get(), o.keep_fd, o.keep_fd);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argp[0], fa.get(), nullptr, argp.data(), envp.data());
  if (rc != 0) {
    // posix_spawnp returns its error number instead of setting errno.
    errno = rc;
    return -1;
  }
  return pid;
}

// Returns the exit status, or 128 plus the signal number for a killed child: SIGKILL (9) gives
// 137. A result of -1 means the wait failed.
int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

int run(const std::vector<std::string>& argv, const SpawnOptions& options) {
  const pid_t pid = spawn(argv, options);
  return pid < 0 ? -1 : wait_exit(pid);
}

// An unreadable file and an empty one both give an empty string.
std::string read_text(const std::string& path) {
  std::string text;
  return plat::read_file(path, &text, nullptr) ? text : std::string();
}

HostProcess::~HostProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    wait_exit(pid_);
  }
}

bool HostProcess::start(const std::string& program, const std::string& root,
                        const std::string& hardware, const std::vector<std::string>& extra,
                        std::string* error, const std::vector<std::string>& wrapper) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return false;
  }
  root_ = root;
  std::vector<std::string> argv = wrapper;
  for (const std::string& a : {program, std::string("--root"), root, std::string("--hardware"),
                               hardware, std::string("--foreground"), std::string("--ready-fd"),
                               std::to_string(ready[1])})
    argv.push_back(a);
  argv.insert(argv.end(), extra.begin(), extra.end());
  SpawnOptions o;
  o.out = root + "/mirvaned.out";
  o.err = root + "/mirvaned.err";
  // The child gets the descriptor under the same number that `--ready-fd` names in its arguments.
  o.keep_fd = ready[1];
  pid_ = spawn(argv, o);
  // While this copy of the write end stayed open, the read loop below could never see the end of
  // the pipe.
  close(ready[1]);
  bool ok = pid_ > 0;
  if (ok) {
    // "ready\n" and then the end of the pipe: the host has closed its end
    // too, so what it holds when start returns is what it serves with.
    // The bound only keeps a host that hangs from hanging its caller.
    std::string said;
    bool ended = false;
    pollfd pf{ready[0], POLLIN, 0};
    // "ready\n" is 6 bytes, so at 6 the loop still waits for the end; a seventh byte stops it with
    // `ended` false, and the start fails. The 120 seconds bound each wait, not the total.
    while (!ended && said.size() <= 6 && poll(&pf, 1, 120'000) == 1) {
      char buf[8];
      const ssize_t n = read(ready[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) said.append(buf, size_t(n));
      ended = n <= 0;
    }
    ok = ended && said == "ready\n";
  }
  close(ready[0]);
  if (!ok) {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_exit(pid_);
      // Once reaped, the pid may be reused by the system, so the destructor must not signal it.
      pid_ = -1;
    }
    *error = "mirvaned did not become ready: " + read_text(o.err);
  }
  return ok;
}

// Waits without a time limit after SIGTERM; -1 also when no child is running.
int HostProcess::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  const int status = wait_exit(pid_);
  pid_ = -1;
  return status;
}

}  // namespace host
