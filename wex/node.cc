// Finding and opening the daemon node.
#include "wex/node.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "client/mirvane_client.h"
#include "wex/log.h"
#include "wex/options.h"
#include "wex/signals.h"

namespace wex {
namespace {

// Calls the driver's node through the node_ops table, which a test can replace. open_control_node
// opens the named path or searches two directories, and open_node records the descriptor in
// options.node_fd. open_node_or_stop repeats this until it succeeds or, without persistent_open,
// stops the daemon.
int client_ioctl(int fd, unsigned long request, void* arg) { return mvn_ioctl(fd, request, arg); }

constexpr int64_t kReopenPause = 5000 * kMillisecond;

bool open_node(const std::string& path) {
  const int fd = node_ops.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  options.node_fd = fd;
  return true;
}

// The first entry of `dir` whose name holds `part`, opened.  False when
// there is none, it does not open, or the directory cannot be read.
bool open_found(const std::string& dir, const char* part) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  std::string found;
  while (const dirent* e = readdir(d)) {
    if (std::strstr(e->d_name, part) != nullptr) {
      // No separator is added, so `dir` has to end in a slash.
      found = dir + e->d_name;
      break;
    }
  }
  const int saved = errno;
  closedir(d);
  if (found.empty()) return false;
  logmsg(LOG_LEVEL_NOTICE, "Found control node at %s.", found.c_str());
  // Kept even if the open below fails: the next call of open_control_node then tries this path and
  // does not search.
  options.control_node_file = found;
  errno = saved;
  return open_node(found);
}

}  // namespace

NodeOps node_ops = {mvn_open, mvn_close, client_ioctl, mvn_poll};

bool open_control_node() {
  if (!options.control_node_file.empty()) return open_node(options.control_node_file);
  // Gives a search that matches nothing an error to report.
  errno = ENOENT;
  return open_found(options.dev_dir, "kovdaemon") || open_found(options.pseudo_dir, "Mirvane@16382:kovdaemon");
}

void open_node_or_stop() {
  if (open_control_node()) return;
  // With persistent_open a failed open is not final, so it is logged as a notice.
  const int level = options.persistent_open ? LOG_LEVEL_NOTICE : LOG_LEVEL_ERROR;
  logmsg(level, "Can't open Mirvane control node (%s).", std::strerror(errno));
  if (!options.persistent_open) stop_daemon(level);
  logmsg(level, "Using persistent open, will retry open every 5 secs...");
  do {
    pause_ns(kReopenPause);
  } while (!open_control_node());
}

}  // namespace wex
