// The poll loop, the key answer, the dump store's retries, and the stop and
// restart.
#include "wex/loop.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "kovzul/inc/proxy.h"
#include "wex/dump.h"
#include "wex/log.h"
#include "wex/node.h"
#include "wex/options.h"
#include "wex/paths.h"
#include "wex/signals.h"

namespace wex {

// Waits on the node, reads one ControlInfo from the driver and hands it to serve_key_request, then
// to serve_dump. Both clear their own part of the record when done, because the same record is
// carried into the next pass. Storing a dump can take many tries, so serve_dump rereads the record
// between them and answers key requests meanwhile. on_terminate and on_hangup leave the loop for
// good, closing the node and releasing the pid file first.
kovzul::ProxyContext proxy{};

namespace {

constexpr int64_t kPassPause = 500 * kMillisecond;
constexpr int64_t kKeyAnswerPause = 100 * kMillisecond;
constexpr int64_t kDumpRetryPause = 60'000 * kMillisecond;

// The dump part of ControlInfo that is cleared once a dump was served.
constexpr size_t kDumpPartStart = offsetof(ControlInfo, dump_inst);
constexpr size_t kDumpPartEnd = offsetof(ControlInfo, request);
// The dump part is bytes 12 to 59 and the request starts at 60; a changed layout stops the build
// before serve_dump's memset can clear the wrong fields.
static_assert(kDumpPartStart == 12 && kDumpPartEnd - kDumpPartStart == 48);

bool read_control_info(ControlInfo& info) {
  return node_ops.ioctl(options.node_fd, IOC_CONTROL_INFO, &info) == 0;
}

void close_node() {
  // A node_fd of 0 stands for no open node, so a second call does nothing.
  if (options.node_fd > 0) node_ops.close(options.node_fd);
  options.node_fd = 0;
}

// Removed while it is still locked, so that it is never another daemon's.
void release_pid_file() {
  if (options.pid_fd < 0) return;
  unlink(root_path(kPidFile).c_str());
  close(options.pid_fd);
  options.pid_fd = -1;
}

}  // namespace

void send_enables() {
  node_ops.ioctl(options.node_fd, options.dumps_enabled ? IOC_DUMP_ENABLE : IOC_DUMP_DISABLE, nullptr);
  node_ops.ioctl(options.node_fd, options.zul_enabled ? IOC_ZUL_ENABLE : IOC_ZUL_DISABLE, nullptr);
}

void serve_key_request(ControlInfo& info) {
  const KeyManagerRequest& request = info.request;
  int action = 0;
  proxy.node_fd = options.node_fd;
  proxy.instance = request.key_inst;
  proxy.test = static_cast<int>(request.key_test);
  proxy.clock = &daemon_clock();
  proxy.log = log_line;
  proxy.node_ioctl = node_ops.ioctl;
  proxy.test_signatures = &options.test_signatures;
  logmsg(LOG_LEVEL_DEBUG, "Calling proxy_mgr (inst %d)...", request.key_inst);
  const int rc = kovzul::proxy_mgr(proxy, action);
  logmsg(LOG_LEVEL_DEBUG, "Response from proxy_mgr (inst %d)...\n", request.key_inst);
  if (rc != 0) logmsg(LOG_LEVEL_DEBUG, "proxy_mgr rc (%d) error (%s).", rc, std::strerror(rc));

  // The driver is answered even when proxy_mgr failed: its code travels in key_result, beside the
  // instance, test value and serial copied from the request.
  KeyManagerRequest answer{};
  answer.key_inst = request.key_inst;
  answer.key_test = request.key_test;
  answer.key_action = static_cast<uint32_t>(action);
  answer.key_result = static_cast<uint32_t>(rc);
  std::memcpy(answer.key_serial, request.key_serial, sizeof answer.key_serial);
  for (int tries = 0; tries < kKeyAnswerTries;) {
    const int rc_answer = node_ops.ioctl(options.node_fd, IOC_GET_ZUL, &answer);
    if (rc_answer == 0) break;
    logmsg(LOG_LEVEL_ERROR, "IOC_GET_ZUL fail rc (%d) error (%s)", rc_answer, std::strerror(errno));
    ++tries;
    logmsg(LOG_LEVEL_NOTICE, "Retry for 30 times to get zul. Retry %d...", tries);
    // No pause follows the last try, so 30 failures cost 29 pauses, about 2.9 s.
    if (tries < kKeyAnswerTries) pause_ns(kKeyAnswerPause);
  }
  info.key_pending = 0;
  // `request` refers to this same memory, so it may be cleared only after its last use.
  info.request = KeyManagerRequest{};
}

void serve_dump(ControlInfo& info) {
  int rc = -1;
  for (int tries = 0;;) {
    rc = get_dump(info);
    // `tries` counts failures only; 30 of them span 29 pauses, about 29 minutes.
    if (rc == 0 || ++tries == kDumpTries) break;
    logmsg(LOG_LEVEL_WARNING, "Retry for 30 times to get dump in each 60 seconds. Retry %d...", tries);
    pause_ns(kDumpRetryPause);
    // The driver posts a dump again with its new size when it changed, and
    // no longer posts one that is gone; a key request that came meanwhile
    // is answered before the next try.
    if (read_control_info(info)) {
      if (info.key_pending) serve_key_request(info);
      if (!info.dump_ready) break;
    }
  }
  if (rc == -1) logmsg(LOG_LEVEL_ERROR, "get dump error (%s).", std::strerror(errno));
  // Ends this dump's series of tries, so that the next dump does not go on writing the same file.
  space_warning = 0;
  dump_space_limit();
  info.dump_ready = 0;
  std::memset(reinterpret_cast<char*>(&info) + kDumpPartStart, 0, kDumpPartEnd - kDumpPartStart);
}

void poll_pass(ControlInfo& info) {
  act_on_signals();
  const int events = node_ops.poll(options.node_fd, POLLIN, -1);
  if (events < 0) {
    // A signal ended the wait; returning without the pause lets the next pass reach act_on_signals
    // at once.
    if (errno == EINTR) return;
    logmsg(LOG_LEVEL_ERROR, "poll error(%s).", std::strerror(errno));
    stop_daemon(LOG_LEVEL_NOTICE);
  }
  if (events == 0) logmsg(LOG_LEVEL_ERROR, "poll returned zero.");
  if ((events & POLLIN) != 0) {
    if (!read_control_info(info)) logmsg(LOG_LEVEL_ERROR, "Can't get control info(%s).", std::strerror(errno));
    if (info.key_pending) serve_key_request(info);
    if (info.dump_ready) serve_dump(info);
  }
  // Tested after POLLIN, so that requests posted together with the unload are served while the
  // node is still open.
  if ((events & POLLHUP) != 0) {
    logmsg(LOG_LEVEL_NOTICE, "Mirvane driver is unloading. Closing control node.");
    close_node();
    stop_daemon(LOG_LEVEL_NOTICE);
  }
  pause_ns(kPassPause);
}

void poll_loop() {
  ControlInfo info{};
  for (;;) poll_pass(info);
}

void on_terminate() {
  if (options.node_fd > 0) {
    node_ops.ioctl(options.node_fd, IOC_DUMP_DISABLE, nullptr);
    // A fresh record, since the one poll_loop keeps is out of reach here; the dump gets a single
    // try, without serve_dump's pauses.
    ControlInfo info{};
    if (read_control_info(info) && info.dump_ready == 1) get_dump(info);
  }
  close_node();
  release_pid_file();
  logmsg(LOG_LEVEL_NOTICE, "KOV wex daemon stopped.");
  close_log();
  std::exit(0);
}

void on_hangup() {
  close_node();
  release_pid_file();
  logmsg(LOG_LEVEL_NOTICE, "KOV wex daemon restarting...");
  close_log();
  // A relative argv[0] such as "./wex" is found only from the starting directory.
  if (chdir(options.start_dir.c_str()) != 0) {
    // The new run starts where it can; its paths are absolute.
  }
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  // The signal mask survives exec, so a SIGHUP left blocked would keep the new run from being
  // restarted in turn.
  sigprocmask(SIG_UNBLOCK, &hangup, nullptr);
  execvp(options.argv[0], options.argv);
  // Saved because init_log, needed again to report the failure, can change errno.
  const int e = errno;
  init_log();
  logmsg(LOG_LEVEL_ERROR, "exec error trying to restart KOV wex daemon (%s).", std::strerror(e));
  stop_daemon();
}

}  // namespace wex
