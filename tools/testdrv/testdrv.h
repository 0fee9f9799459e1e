// A small test driver for the host's special-file service and the client
// library: its own entry points and minor nodes, no devices.
//
//   "st", "stn"  echo: writes are kept, reads return them in order (poll:
//                POLLIN when something is kept, POLLOUT always); a write
//                beyond the echo limit keeps what fits and fails with
//                ENOSPC
//   "rec"        kRecordIoctl: copies in a record {ptr; len} laid out by
//                the caller's data model, then the len bytes at ptr; writes
//                them back reversed; rval is len
//   (every node but the echo nodes answers poll with no events and no
//   pollhead: it cannot wake a poller)
//   "wait"       exclusive; kWaitIoctl waits interruptibly until released
//                (EINTR when the caller is signalled or goes away)
//   "priv"       kPrivIoctl succeeds for a privileged caller only (EPERM)
//   "alias"      its open moves the device number to the "stn" node's
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ddi/ddi_host.h"

namespace testdrv {

constexpr const char* kDriver = "mvntest";
constexpr major_t kMajor = 231;

enum Minor : minor_t { kEcho = 0, kEchoN = 4, kRecord = 1, kWait = 2, kPriv = 3, kAlias = 5 };

constexpr uint32_t kRecordIoctl = 0x6d7401;
constexpr uint32_t kWaitIoctl = 0x6d7402;
constexpr uint32_t kPrivIoctl = 0x6d7403;
constexpr uint32_t kMaxRecordBytes = 4096;

struct Record32 {
  uint32_t ptr;
  uint32_t len;
};
struct Record64 {
  uint64_t ptr;
  uint64_t len;
};
static_assert(sizeof(Record32) == 8 && sizeof(Record64) == 16);

cb_ops* ops();
// Registers the driver's major number and creates its node below `parent`
// (NULL: the root) with every minor node; the node is removed with
// plat::node_destroy.
dev_info_t* create_node(dev_info_t* parent, int instance);
// Clears the kept data and the counters; no echo limit.
void reset();
// The most bytes the echo nodes keep at once.
void set_echo_limit(size_t bytes);

// Observations for tests.
int opens(minor_t m);
int closes(minor_t m);
// Blocks until `n` waits of the wait node have begun in all.
void await_waits_begun(int n);
// Blocks until the echo nodes' poll entry has run `n` times in all.
void await_polls(int n);
void await_closes(minor_t m, int n);
int last_wait_result();
// Calls of the write entry, and the open flags (uio_fmode) of the last.
int writes();
int last_write_mode();
// Ends every wait of the wait node normally.
void release_waits();

}  // namespace testdrv
