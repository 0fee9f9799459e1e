// mirvaned: the process that stands in for the kernel (docs/mirvaned.md).
// It reads the hardware description, the tunables and the driver
// configuration, loads the driver, offers it every node of the device tree,
// makes the special files of what attached and serves them to clients until
// SIGTERM, when it detaches everything, unloads the driver and leaves.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "emul/library.h"
#include "host/devfs.h"
#include "host/driver_conf.h"
#include "host/node_tree.h"
#include "platform/devinfo/devinfo.h"
#include "host/server.h"
#include "platform/ddi/ddi_host.h"
#include "src/core/globals.h"
#include "src/core/registry.h"
#include "src/core/shared_int.h"

namespace {

constexpr const char* kDriver = "Mirvane";
constexpr major_t kMajor = 259;  // the driver's major number

struct Options {
  std::string root;
  std::string hardware;
  std::string conf;         // default <root>/kernel/drv/Mirvane.conf
  std::string console_log;  // default <root>/var/log/mirvaned.console
  std::string minor_perm;   // owner and mode of the special files, when set
  std::string release;      // system names the driver is given, when set
  std::string version;
  bool foreground = false;
  bool kstat = false;
  int ready_fd = -1;
  int max_files = host::Server::Options{}.max_files;
  int max_user_files = host::Server::Options{}.max_user_files;
};

const char kUsage[] =
    "usage: mirvaned [--root DIR] --hardware FILE [--conf FILE] [--console-log FILE]\n"
    "                [--minor-perm FILE] [--release TEXT] [--version TEXT]\n"
    "                [--foreground] [--kstat] [--ready-fd N]\n"
    "                [--max-files N] [--max-user-files N]\n";

bool parse_args(int argc, char** argv, Options* o) {
  struct Flag {
    const char* name;
    std::string Options::*text;
    bool Options::*flag;
    int Options::*number;  // with its smallest value
    long least;
  };
  static const Flag kFlags[] = {
      {"--root", &Options::root, nullptr, nullptr, 0},
      {"--hardware", &Options::hardware, nullptr, nullptr, 0},
      {"--conf", &Options::conf, nullptr, nullptr, 0},
      {"--console-log", &Options::console_log, nullptr, nullptr, 0},
      {"--minor-perm", &Options::minor_perm, nullptr, nullptr, 0},
      {"--release", &Options::release, nullptr, nullptr, 0},
      {"--version", &Options::version, nullptr, nullptr, 0},
      {"--foreground", nullptr, &Options::foreground, nullptr, 0},
      {"--kstat", nullptr, &Options::kstat, nullptr, 0},
      {"--ready-fd", nullptr, nullptr, &Options::ready_fd, 0},
      {"--max-files", nullptr, nullptr, &Options::max_files, 1},
      {"--max-user-files", nullptr, nullptr, &Options::max_user_files, 1},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const Flag* f = nullptr;
    for (const Flag& k : kFlags)
      if (arg == k.name) f = &k;
    if (f == nullptr) return false;
    if (f->flag != nullptr) {
      o->*(f->flag) = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (f->text != nullptr) {
      o->*(f->text) = value;
      continue;
    }
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(value, &end, 10);
    if (*value == '\0' || *end != '\0' || errno != 0 || n < f->least || n > 1 << 20) return false;
    o->*(f->number) = int(n);
  }
  // The installation root: --root, else MIRVANE_ROOT, else "/".
  if (o->root.empty()) {
    const char* env = std::getenv("MIRVANE_ROOT");
    o->root = env != nullptr && *env != '\0' ? env : "/";
  }
  if (o->hardware.empty()) return false;
  if (o->conf.empty()) o->conf = o->root + "/kernel/drv/Mirvane.conf";
  if (o->console_log.empty()) o->console_log = o->root + "/var/log/mirvaned.console";
  return true;
}

// SIGTERM and SIGINT: the handler sets the flag and wakes the main loop.
volatile sig_atomic_t g_stop = 0;
int g_wake[2] = {-1, -1};

void on_stop(int) {
  g_stop = 1;
  const int saved = errno;
  const char c = 's';
  [[maybe_unused]] ssize_t n = write(g_wake[1], &c, 1);
  errno = saved;
}

bool install_stop_handlers() {
  if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  return sigaction(SIGTERM, &sa, nullptr) == 0 && sigaction(SIGINT, &sa, nullptr) == 0;
}

void wait_for_stop() {
  while (!g_stop) {
    pollfd p{g_wake[0], POLLIN, 0};
    if (poll(&p, 1, -1) > 0) {
      char buf[16];
      while (read(g_wake[0], buf, sizeof buf) > 0) {
      }
    }
  }
}

void say_ready(int fd) {
  if (fd < 0) return;
  static const char kReady[] = "ready\n";
  [[maybe_unused]] ssize_t n = write(fd, kReady, sizeof kReady - 1);
  close(fd);
}

// Messages of the load, kept until the console log exists, then passed on
// with their routing.
void replay(const std::vector<plat::Message>& msgs) {
  for (const plat::Message& m : msgs) {
    if (m.dest == plat::DEST_SYSLOG)
      cmn_err(m.level, "!%s", m.text.c_str());
    else if (m.dest == plat::DEST_CONSOLE)
      cmn_err(m.level, "^%s", m.text.c_str());
    else
      cmn_err(m.level, "%s", m.text.c_str());
  }
}

// The tunables file, when the root has one; "" or "FILE:LINE: reason".
std::string apply_tunables(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {};
  std::string error;
  return plat::tunables_apply_file(path, &error) == 0 ? std::string() : error;
}

// The permission table: lines "NAME MODE UID GID" (NAME a minor-node name
// or "*", MODE octal), '#' comments; the first matching line applies.  ""
// or "FILE:LINE: reason".
std::string load_permissions(const std::string& path, std::vector<host::NodePermission>* out) {
  std::string text, error;
  if (!plat::read_file(path, &text, &error)) return error;
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string name, mode, uid, gid, extra;
    if (!(words >> name)) continue;
    host::NodePermission p{name, 0, 0, 0};
    char* end = nullptr;
    bool ok = bool(words >> mode >> uid >> gid) && !(words >> extra);
    if (ok) {
      const unsigned long m = std::strtoul(mode.c_str(), &end, 8);
      ok = *end == '\0' && m <= 07777;
      p.mode = mode_t(m);
    }
    for (auto [text, id] : {std::pair{&uid, &p.uid}, std::pair{&gid, &p.gid}}) {
      if (!ok) break;
      const unsigned long v = std::strtoul(text->c_str(), &end, 10);
      ok = !text->empty() && *end == '\0' && text->front() != '-' && v < 0xFFFFFFFFul;
      *id = static_cast<uid_t>(v);
    }
    if (!ok) return path + ":" + std::to_string(n) + ": expected NAME MODE UID GID (mode octal, at most 07777)";
    out->push_back(p);
  }
  return {};
}

class Host {
 public:
  explicit Host(const Options& o) : o_(o) {}
  ~Host();
  int run();

 private:
  int validate_and_load();
  int claim_root();
  void attach_all();
  int detach_all();
  std::string run_path(const char* name) const { return o_.root + "/var/run/" + name; }
  // The device-tree snapshot for the programs that list devices.
  std::string snapshot_path() const { return run_path("mirvaned.devinfo"); }

  const Options& o_;
  host::HardwareDesc desc_;
  host::DriverConf conf_;
  emul::Library lib_;
  host::NodeTree tree_;
  std::vector<host::NodePermission> permissions_ = host::default_node_permissions();
  std::optional<host::Devfs> devfs_;
  std::vector<dev_info_t*> attached_;
  std::vector<plat::Message> load_messages_;  // until the console log exists
  int lock_fd_ = -1;
  bool loaded_ = false;
};

Host::~Host() {
  if (lock_fd_ >= 0) close(lock_fd_);
}

// Everything that can be wrong with the files is found before anything is
// made: the description (and what it asks of this root and the driver),
// the configuration, the permission table and the tunables (whose names
// are checked against the driver's once it is loaded).
int Host::validate_and_load() {
  std::string error;
  if (!host::load_hardware(o_.hardware, &desc_, &error) ||
      !host::check_hardware(desc_, o_.root, KOV_MAX_UNITS, &error) ||
      !host::load_driver_conf(o_.conf, &conf_, &error) ||
      !host::check_conf_props(conf_, o_.conf, &error)) {
    std::fprintf(stderr, "mirvaned: %s\n", error.c_str());
    return 2;
  }
  if (!o_.minor_perm.empty()) {
    permissions_.clear();
    if (!(error = load_permissions(o_.minor_perm, &permissions_)).empty()) {
      std::fprintf(stderr, "mirvaned: %s\n", error.c_str());
      return 2;
    }
  }
  const std::string system = o_.root + "/etc/system";
  if (!(error = apply_tunables(system)).empty()) {
    std::fprintf(stderr, "mirvaned: %s\n", error.c_str());
    return 2;
  }
  if (!o_.release.empty() || !o_.version.empty())
    plat::set_utsname_override(o_.release.empty() ? nullptr : o_.release.c_str(),
                               o_.version.empty() ? nullptr : o_.version.c_str());
  plat::register_driver_major(kDriver, kMajor);
  plat::ScopedCapture load_messages;
  int rc = _init();
  if (rc != 0) {
    for (const plat::Message& m : load_messages.sink().take()) std::fputs(m.text.c_str(), stderr);
    std::fprintf(stderr, "mirvaned: the driver did not load (%s)\n", std::strerror(rc));
    return 1;
  }
  if (!(error = apply_tunables(system)).empty()) {
    _fini();
    std::fprintf(stderr, "mirvaned: %s\n", error.c_str());
    return 2;
  }
  // Lines for modules this host does not have set nothing.
  for (const auto& [where, module] : plat::tunables_unclaimed()) {
    std::fprintf(stderr, "mirvaned: warning: %s: no module \"%s\"; the line sets nothing\n",
                 where.c_str(), module.c_str());
    cmn_err(CE_WARN, "mirvaned: %s: no module \"%s\"; the line sets nothing", where.c_str(),
            module.c_str());
  }
  loaded_ = true;
  load_messages_ = load_messages.sink().take();
  plat::set_message_sink(nullptr);
  return 0;
}

// One root, one host: a second one on the root exits 3 and touches
// nothing.  The first removes what a host that did not stop left, then
// makes its directories and opens the console log.
int Host::claim_root() {
  std::error_code ec;
  std::filesystem::create_directories(o_.root + "/var/run", ec);
  const std::string lock = run_path("mirvaned.lock");
  lock_fd_ = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) {
    std::fprintf(stderr, "mirvaned: %s: %s\n", lock.c_str(), std::strerror(errno));
    return 1;
  }
  if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    char pid[32] = {};
    [[maybe_unused]] ssize_t n = pread(lock_fd_, pid, sizeof pid - 1, 0);
    pid[std::strcspn(pid, "\n")] = '\0';
    std::fprintf(stderr, "mirvaned: %s: another host (pid %s) serves this root\n", o_.root.c_str(),
                 *pid != '\0' ? pid : "?");
    return 3;
  }
  // The pid only names the holder in a second host's message.
  const std::string pid = std::to_string(getpid()) + "\n";
  [[maybe_unused]] const bool named = ftruncate(lock_fd_, 0) == 0 &&
                                      pwrite(lock_fd_, pid.data(), pid.size(), 0) == ssize_t(pid.size());
  std::filesystem::create_directories(o_.root + "/var/log", ec);
  plat::set_console_log(o_.console_log);
  replay(load_messages_);
  load_messages_.clear();
  if (const int left = host::Devfs::remove_left(o_.root, kMajor, run_path("mirvaned.files")); left > 0)
    cmn_err(CE_NOTE, "mirvaned: removed %d special files and links a host that did not stop left",
            left);
  return 0;
}

// Offers the driver every node; a stop asked for meanwhile ends it after
// the node in hand.
void Host::attach_all() {
  dev_ops* ops = plat::module_dev_ops(kDriver);
  for (host::NodeTree::Node& n : tree_.nodes()) {
    if (g_stop) return;
    const char* path = n.path.c_str();
    const int probe = ops->devo_probe(n.dip);
    if (probe != DDI_PROBE_SUCCESS && probe != DDI_PROBE_DONTCARE) {
      cmn_err(CE_NOTE, "mirvaned: %s: probe refused the node", path);
      continue;
    }
    if (ops->devo_attach(n.dip, DDI_ATTACH) != DDI_SUCCESS) {
      cmn_err(CE_NOTE, "mirvaned: %s: attach refused the node", path);
      continue;
    }
    plat::node_set_attached(n.dip, true);
    attached_.push_back(n.dip);
    const int rc = devfs_->add_node(n.dip);
    if (rc != 0)
      cmn_err(CE_WARN, "mirvaned: %s: special files not made (%s)", path, std::strerror(rc));
    else
      cmn_err(CE_NOTE, "mirvaned: %s attached", path);
  }
  std::string error;
  if (!devinfo::write_snapshot(devinfo::take_snapshot(), snapshot_path(), &error))
    cmn_err(CE_WARN, "mirvaned: device-tree snapshot: %s", error.c_str());
  for (const host::SpecialFile& f : devfs_->files()) {
    if (f.plain) {
      cmn_err(CE_NOTE, "mirvaned: character special files are not permitted here; plain files stand in");
      break;
    }
  }
}

// Detaches in the reverse order of attach, first as the driver's unload
// would, with the detach trigger as the utility's setparm left it (the
// daemon clears it at its start and sets it when stopped with -s); what
// the driver refuses for want of the trigger is detached with it set, as
// the host stops in any case.  0, or 1 when a node stayed attached or the
// driver did not unload.
int Host::detach_all() {
  dev_ops* ops = plat::module_dev_ops(kDriver);
  int status = 0;
  for (auto it = attached_.rbegin(); it != attached_.rend(); ++it) {
    devfs_->remove_node(*it);
    bool detached = ops->devo_detach(*it, DDI_DETACH) == DDI_SUCCESS;
    if (!detached && KOV_detach_trigger == 0) {
      KOV_detach_trigger = 1;
      detached = ops->devo_detach(*it, DDI_DETACH) == DDI_SUCCESS;
    }
    if (detached) {
      plat::node_set_attached(*it, false);
    } else {
      char path[MAXPATHLEN];
      cmn_err(CE_WARN, "mirvaned: %s: detach refused", ddi_pathname(*it, path));
      status = 1;
    }
  }
  attached_.clear();
  std::remove(snapshot_path().c_str());
  const int rc = _fini();
  if (rc != 0) {
    cmn_err(CE_WARN, "mirvaned: the driver did not unload (%s)", std::strerror(rc));
    status = 1;
  }
  loaded_ = false;
  return status;
}

int Host::run() {
  if (int rc = validate_and_load(); rc != 0) return rc;
  if (int rc = claim_root(); rc != 0) {
    _fini();
    return rc;
  }
  std::string error;
  if (!host::build_library(desc_, o_.root, &lib_, &error, [] { return g_stop != 0; })) {
    _fini();
    if (g_stop) return 0;
    std::fprintf(stderr, "mirvaned: %s\n", error.c_str());
    cmn_err(CE_WARN, "mirvaned: %s", error.c_str());
    return 1;
  }
  tree_.build(desc_, lib_, conf_, kDriver);
  devfs_.emplace(o_.root, permissions_);
  if (const int rc = devfs_->keep_manifest(run_path("mirvaned.files")); rc != 0)
    cmn_err(CE_WARN, "mirvaned: %s: %s", run_path("mirvaned.files").c_str(), std::strerror(rc));
  attach_all();
  if (g_stop) {
    cmn_err(CE_NOTE, "mirvaned: stopping");
    return detach_all();
  }

  if (o_.kstat) {
    const std::string listing = plat::kstat_format();
    std::fwrite(listing.data(), 1, listing.size(), stdout);
    std::fflush(stdout);
    return detach_all();
  }
  host::Server server(*devfs_, {run_path("mirvaned.sock"), nullptr, o_.max_files,
                                o_.max_user_files});
  if (const int rc = server.start(); rc != 0) {
    cmn_err(CE_WARN, "mirvaned: %s: %s", server.socket_path().c_str(), std::strerror(rc));
    detach_all();
    return 1;
  }
  cmn_err(CE_NOTE, "mirvaned: serving %s", server.socket_path().c_str());
  say_ready(o_.ready_fd);
  wait_for_stop();
  cmn_err(CE_NOTE, "mirvaned: stopping");
  // The driver's unload first asks a daemon that polls its node to close
  // it (POLLHUP) and gives it two seconds: that must reach the daemon
  // while its connection is served.  The devices are still attached, so
  // this attempt leaves the module in place; the one after the detaches
  // removes it.
  if (kov_load(KOV_daemon_state) == DAEMON_POLLING) (void)_fini();
  // A command held for a fault's timeout ends now: the stop waits for the
  // commands in flight.
  lib_.end_timeouts();
  server.stop();
  int status = detach_all();
  // The drives write their buffers to the media: the cartridges go to
  // stable storage.
  if (!lib_.flush(&error)) {
    cmn_err(CE_WARN, "mirvaned: cartridge not flushed: %s", error.c_str());
    status = 1;
  }
  return status;
}

// Without --foreground the host runs in a child of its own session; the
// parent waits for it to be ready (exit 0) or to fail (its exit status).
int run_in_background(const Options& o) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return 1;
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    close(ready[0]);
    setsid();
    Options child = o;
    if (child.ready_fd >= 0) close(child.ready_fd);
    child.ready_fd = ready[1];
    _exit(Host(child).run());
  }
  close(ready[1]);
  char buf[8];
  ssize_t n;
  while ((n = read(ready[0], buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  if (n > 0) {
    say_ready(o.ready_fd);
    return 0;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_args(argc, argv, &o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!install_stop_handlers()) {
    std::perror("mirvaned");
    return 1;
  }
  if (o.ready_fd >= 0) fcntl(o.ready_fd, F_SETFD, FD_CLOEXEC);
  // Every client's open file is a descriptor of the host: as many as the
  // system lets it have.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  return o.foreground || o.kstat ? Host(o).run() : run_in_background(o);
}
