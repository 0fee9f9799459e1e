// wex, the monitor daemon: stores the drive dumps the driver posts and
// carries the key requests of drives that use system-managed encryption to
// the key servers.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "kovzul/inc/clock.h"
#include "wex/control.h"
#include "wex/log.h"
#include "wex/loop.h"
#include "wex/node.h"
#include "wex/options.h"
#include "wex/paths.h"
#include "wex/signals.h"

namespace {

// The clock of a daemon under test (MIRVANE_VIRTUAL_CLOCK set): every
// pause passes at once on virtual time, after a millisecond of real time
// that keeps the daemon's loop from spinning.
class ProgramVirtualClock final : public kovzul::Clock {
 public:
  int64_t now_ns() override { return clock_.now_ns(); }
  void sleep_ns(int64_t ns) override {
    clock_.sleep_ns(ns);
    usleep(1000);
  }
  int poll_until(std::span<pollfd> fds, int64_t deadline_ns) override { return clock_.poll_until(fds, deadline_ns); }

 private:
  kovzul::VirtualClock clock_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace wex;
  set_defaults(argv);
  static ProgramVirtualClock virtual_clock;
  if (std::getenv("MIRVANE_VIRTUAL_CLOCK") != nullptr) set_daemon_clock(&virtual_clock);
  install_signal_handlers();
  if (geteuid() != 0) std::printf("Daemon must be executed with superuser permisions.\n");
  if (parse_config(root_path(kConfigFile)) != 0) parse_config(root_path(kOptConfigFile));
  parse_options(argc, argv);
  set_detach_trigger(0);
  init_log();
  daemon_init();
  open_node_or_stop();
  print_options();
  send_enables();
  poll_loop();
}
