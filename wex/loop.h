// The daemon's poll loop on the daemon node: key requests first, drive
// dumps second, the driver's unload last; and the stop and restart the
// signals ask for.
#pragma once

#include <cstdint>

#include "kovzul/inc/proxy_context.h"
#include "src/abi/control_ioctl.h"

namespace wex {

// The key-manager proxy's state, for the daemon's life.
extern kovzul::ProxyContext proxy;

inline constexpr int kKeyAnswerTries = 30;
inline constexpr int kDumpTries = 30;

// IOC_DUMP_ENABLE or _DISABLE, then IOC_ZUL_ENABLE or _DISABLE, by the
// settings (their results are not looked at).
void send_enables();

// One pass: poll, then the control information, a key request, a dump and
// the unload request, then the pause.  `info` is kept from pass to pass.
void poll_pass(ControlInfo& info);
[[noreturn]] void poll_loop();

// The answer to the key request `info` posts, up to 30 tries 0.1 s apart;
// afterwards the request part of `info` is cleared.
void serve_key_request(ControlInfo& info);
// The dump `info` posts, stored in up to 30 tries 60 s apart, then the
// directory pruned; afterwards the dump part of `info` is cleared.
void serve_dump(ControlInfo& info);

// SIGINT, SIGTERM: dumps disabled, a posted dump stored once, node and pid
// file closed, pid file removed; exit 0.
[[noreturn]] void on_terminate();
// SIGHUP: node and pid file closed, pid file removed, and the same program
// run again with the same arguments from the directory it started in.
[[noreturn]] void on_hangup();

}  // namespace wex
