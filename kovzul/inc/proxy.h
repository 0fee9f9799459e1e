// The key-manager proxy session: carries one drive's key-manager exchange
// between the drive (MODE SENSE and MODE SELECT of mode page 0x25 through
// the daemon node's pass-through) and a key server (the transport), and
// ends with the action and the result the daemon returns to the driver.
// The same routine runs the server connection test.
#pragma once

#include <cstdint>

#include "kovzul/inc/proxy_context.h"
#include "src/abi/scsi_ioctl.h"

namespace kovzul {

// Actions of a session (the key_action of the daemon's answer).
inline constexpr int FAIL_COMMAND = 2;   // the driver fails the waiting command
inline constexpr int RETRY_COMMAND = 3;  // the driver re-issues it (test: servers answered)

// The pass-through record and command of the caller's data model: a 32-bit
// daemon passes its 4-byte buffer addresses in the 32-bit form.
#if UINTPTR_MAX == UINT32_MAX
using NodePassThru = PassThruRecord32;
inline constexpr uint32_t kNodePassThruCommand = SIOC_PASSTHRU_COMMAND_32;
#else
using NodePassThru = PassThruRecord;
inline constexpr uint32_t kNodePassThruCommand = SIOC_PASSTHRU_COMMAND;
#endif

// Each drive command of a session is allowed this long, in seconds.
inline constexpr uint32_t kDriveCommandTimeout = 60;
// The command of a session that is no longer carried out: at most nine
// drive commands per session.
inline constexpr int kSessionCommandLimit = 10;

// Runs one session of the kind context.test on context.instance through
// context.node_fd: returns the result (0, or ENOMEM, ECANCELED,
// EADDRNOTAVAIL, ENETDOWN, ECONNABORTED; for the connection test the number
// of servers that answered) and sets `action`.  At its end the server
// socket is closed and context.test is 0 again.
//
// A key server's reply that is malformed, or that asks the drive for
// anything but MODE SENSE(10) of page 0x25 or MODE SELECT(10) of a page
// 0x25 parameter list, ends the session as a failed exchange (ECANCELED);
// nothing of it reaches the drive.
int proxy_mgr(ProxyContext& context, int& action);

}  // namespace kovzul
