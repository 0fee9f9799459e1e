// Becoming the daemon; stop, restart and the key-server test.
#include "wex/control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/spawn.h"
#include "kovzul/inc/proxy.h"
#include "wex/log.h"
#include "wex/options.h"
#include "wex/paths.h"
#include "wex/signals.h"

namespace wex {
namespace {

// How long stop and restart wait for the running daemon to end (it may be
// storing a dump), and how often they look.
constexpr int64_t kEndWait = 30'000 * kMillisecond;
constexpr int64_t kEndLook = 100 * kMillisecond;

// A lock of the whole file.
struct flock whole_file(short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return l;
}

[[noreturn]] void already_running() {
  std::printf("Notice, KOV wex daemon is already running.\n");
  logmsg(LOG_LEVEL_ERROR, "KOV wex daemon is already running.");
  std::exit(1);
}

// Forks; the parent leaves with 0.
void fork_and_leave() {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    logmsg(LOG_LEVEL_ERROR, "Bad fork(%s)", std::strerror(errno));
    stop_daemon();
  }
  if (pid > 0) _exit(0);
}

// Waits until `pid` no longer holds the pid file's lock.
void wait_for_end(pid_t pid) {
  kovzul::Clock& clock = daemon_clock();
  const int64_t deadline = clock.now_ns() + kEndWait;
  while (running_daemon() == pid && clock.now_ns() < deadline) pause_ns(kEndLook);
}

// Sends the running daemon SIGTERM and waits for it: whether there was one.
bool end_running_daemon() {
  const pid_t pid = running_daemon();
  if (pid <= 0 || kill(pid, SIGTERM) != 0) return false;
  wait_for_end(pid);
  return true;
}

}  // namespace

pid_t running_daemon() {
  // Only a lock of another process is reported; this process holds none
  // here, so closing the descriptor releases nothing.
  const int fd = open(root_path(kPidFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  struct flock l = whole_file(F_WRLCK);
  const bool held = fcntl(fd, F_GETLK, &l) == 0 && l.l_type != F_UNLCK;
  close(fd);
  return held && l.l_pid != getpid() ? l.l_pid : 0;
}

void daemon_init() {
  // The lock is taken after the forks; a running daemon is told apart
  // before them, so the command that started this one sees the status.
  if (running_daemon() != 0) already_running();
  if (getppid() != 1) {
    fork_and_leave();
    fork_and_leave();
    setsid();
  }
  if (chdir("/") != 0) logmsg(LOG_LEVEL_WARNING, "Can't change to /(%s).", std::strerror(errno));
  umask(022);

  const std::string pid_path = root_path(kPidFile);
  const int fd = open(pid_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0644);
  if (fd < 0) {
    logmsg(LOG_LEVEL_ERROR, "Can't open wex.pid(%s).", std::strerror(errno));
    stop_daemon();
  }
  struct flock l = whole_file(F_WRLCK);
  if (fcntl(fd, F_SETLK, &l) != 0) {
    if (errno == EACCES || errno == EAGAIN) {
      close(fd);
      already_running();
    }
    logmsg(LOG_LEVEL_ERROR, "Can't lock wex.pid(%s)", std::strerror(errno));
    stop_daemon();
  }
  // The lock is ours: what an earlier daemon wrote goes.
  char text[24];
  const int n = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(n), 0) != n)
    logmsg(LOG_LEVEL_ERROR, "Can't write wex.pid(%s).", std::strerror(errno));
  const int flags = fcntl(fd, F_GETFD);
  if (flags < 0)
    logmsg(LOG_LEVEL_ERROR, "Can't get file desriptor info(%s).", std::strerror(errno));
  else if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)
    logmsg(LOG_LEVEL_ERROR, "Can't set file desriptor info(%s).", std::strerror(errno));
  options.pid_fd = fd;

  const int null = open("/dev/null", O_RDWR);
  if (null < 0) {
    logmsg(LOG_LEVEL_ERROR, "Can't open /dev/null(%s)", std::strerror(errno));
    stop_daemon();
  }
  std::fflush(nullptr);
  for (int std_fd = 0; std_fd < 3; ++std_fd) dup2(null, std_fd);
  if (null > 2) close(null);
  set_detached();

  const rlimit no_core{0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core) != 0)
    logmsg(LOG_LEVEL_WARNING, "Can't prevent core dumps(%s).", std::strerror(errno));
}

bool set_detach_trigger(int value) {
  if (host::run({root_path(kUtility), "setparm", "detach_trigger", std::to_string(value)}) < 0) {
    std::printf("Fail to set KOV detach trigger (%s).\n", std::strerror(errno));
    return false;
  }
  return true;
}

void stop_running_daemon() {
  if (end_running_daemon())
    std::printf("KOV wex daemon was stopped.\n");
  else
    std::printf("No instances of KOV wex daemon are running.\n");
  std::fflush(stdout);
  if (set_detach_trigger(1)) std::printf("Set KOV detach trigger On.\n");
  std::exit(1);
}

void restart_running_daemon() {
  std::printf(end_running_daemon() ? "Restarting KOV wex daemon...\n" : "Starting KOV wex daemon...\n");
}

void test_key_servers(bool debug) {
  std::printf(debug ? "ZUL testing with the debug flag on: \n" : "ZUL testing: \n");
  std::fflush(stdout);
  kovzul::ProxyContext context{};
  context.test = kovzul::kServerConnectionTest;
  context.debug = debug ? 1 : 0;
  context.clock = &daemon_clock();
  context.log = log_line;
  context.test_signatures = &options.test_signatures;
  int action = 0;
  const int rc = kovzul::proxy_mgr(context, action);
  if (!debug) {
    if (action == kovzul::RETRY_COMMAND)
      std::printf("testing servers complete, %d server is available\n", rc);
    else
      std::printf("testing servers complete, no any server is available\n");
  }
  std::exit(1);
}

}  // namespace wex
