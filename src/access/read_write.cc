// The read and write entries of the tape nodes, and the poll entry of the
// daemon node.
//
// Read and write share one routine; what differs between them is data (the
// direction records below).  The caller's transfer goes to physio with the
// strategy routine and clamp of the strategy path, which run one READ or
// WRITE command per piece in this thread while the entry holds the unit's
// busy flags.
//
// Of the diagnostic trace lines only the entry, node, size and exit lines
// are written; the per-call records of the trace classes CL_RDTRC and
// CL_WRTTRC (ent2, ent3, rcl1, apio, rrst, rcl2, rupd, exit, the A, B and C
// lines) and the CL_LEOM lines around a write with their pauses are not.
#include <cerrno>
#include <cstdint>

#include "platform/scsa/scsa.h"
#include "src/access/builders.h"
#include "src/core/busy.h"
#include "src/autoconf/detach.h"
#include "src/access/entry.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/core/models.h"
#include "src/access/open.h"
#include "src/core/registry.h"
#include "src/core/shared_int.h"

namespace {

constexpr uint32_t VARIABLE_XFER_MAX = 0x200000;  // one variable block, 2 MiB
// Values of `sew` that ask for a write mode.
constexpr uint8_t SEW_CLEAR = 0;
constexpr uint8_t SEW_ENCRYPT = 1;

// Everything that tells a read from a write.
struct direction {
  const char* tag;
  int rw;                 // physio direction, B_READ or B_WRITE
  int oflag;              // open flag the node needs, FREAD or FWRITE
  uint64_t* calls;        // entry calls since load (trace lines only)
  int32_t* trigger;       // byte count that raises the trace levels, 0 off
  uint8_t unit::*fired;   // the trigger fired in this open
  uint64_t unit::*bytes;  // bytes moved
  trace_class trc;        // CL_RDTRC or CL_WRTTRC
  trace_class cls;        // CL_READ or CL_WRITE
  setting_wc<uint8_t> unit::*odd_fixblk;
  setting_wc<uint8_t> unit::*mult_odd_fixblk;
  int16_t* offset_clear_before;  // debug: offset 0 before the transfer
  int16_t* offset_restore;       // debug: offset back after it
  int16_t* offset_clear_after;   // debug: then offset 0
  const char* pseudo_msg;
  const char* changer_msg;
  const char* gateway_msg;
  const char* odd_msg;
  const char* mult_odd_msg;
  const char* resid_msg;  // after the transfer: residual, block size, clamp (read: offset)
};

uint64_t read_calls = 0;
uint64_t write_calls = 0;

const direction reading = {
    "KOV_read", B_READ, FREAD, &read_calls, &KOV_rdtrc_trigger, &unit::rd_trigger_fired,
    &unit::rcnt, CL_RDTRC, CL_READ, &unit::read_odd_fixblk, &unit::read_mult_odd_fixblk,
    &KOV_rucl1, &KOV_rurst, &KOV_rucl2,
    "%s: unsupported operation for control node.\n",
    "%s: unsupported operation for medium changer.\n",
    "%s: unsupported operation for SAN data gateway.\n",
    "%s: Odd byte-count fixed-block reads not allowed.\n",
    "%s: Odd byte-count fixed-block reads must be for only one block\n",
    "%s: resid %d, blksz %d, max_xfrsz %d, loffset %lld\n",
};

const direction writing = {
    "KOV_write", B_WRITE, FWRITE, &write_calls, &KOV_wrttrc_trigger, &unit::wr_trigger_fired,
    &unit::wcnt, CL_WRTTRC, CL_WRITE, &unit::write_odd_fixblk, &unit::write_mult_odd_fixblk,
    &KOV_wucl1, &KOV_wurst, &KOV_wucl2,
    "%s: write() not allowed to control node.\n",
    "%s: write() not allowed to medium changer.\n",
    "%s: write() not allowed to SAN data gateway.\n",
    "%s: Odd byte-count fixed-block writes not allowed.\n",
    "%s: Odd byte-count fixed-block writes must be for only one block\n",
    "%s: resid %d, blksz %d, max_xfrsz %d \n",
};

// Trace levels a fired trigger raises: the direction's trace class, its
// data class, the strategy and CDB classes to 4, the ioctl class to 5.
void raise_trace(unit* un, const direction& d) {
  for (trace_class c : {d.trc, d.cls, CL_IOSTRATEGY, CL_CDB}) un->trc[c] = 4;
  un->trc[CL_IOCTL] = 5;
}

// The threshold compares as an unsigned 64-bit value (a negative one never
// fires).
void check_trigger(unit* un, const direction& d, uint64_t requested) {
  const uint64_t trigger = static_cast<uint64_t>(static_cast<int64_t>(*d.trigger));
  if (trigger != 0 && !(un->*d.fired) && trigger < un->*d.bytes + requested) {
    un->*d.fired = 1;
    raise_trace(un, d);
  }
  KOV_LOG(un, d.trc, 4, 15, "%s: %8llx . (ent1) ---> urcnt %20llu (0x%llx) \n", d.tag,
          static_cast<unsigned long long>(*d.calls),
          static_cast<unsigned long long>(un->*d.bytes),
          static_cast<unsigned long long>(un->*d.bytes));
}

// The transfer clamp and the block rules: sets max_xfrsz, or EINVAL.  A
// clamp of 0 would leave physio nothing to send, so it is refused too.
int block_rules(unit* un, const direction& d, uint64_t requested) {
  const uint32_t blksz = un->blksz.working;
  const uint32_t max_block = un->max_block_size;
  if (blksz == 0) {
    un->max_xfrsz = un->xfer_limit == 0 ? VARIABLE_XFER_MAX : max_block;
  } else {
    if (un->wide_cap > 0 && (blksz & 1) != 0) {
      if (!(un->*d.odd_fixblk).working) {
        KOV_LOG(un, CL_BASE, 1, LOG_WARN, d.odd_msg, d.tag);
        return EINVAL;
      }
      if (!(un->*d.mult_odd_fixblk).working && requested > blksz) {
        KOV_LOG(un, CL_BASE, 1, LOG_WARN, d.mult_odd_msg, d.tag);
        return EINVAL;
      }
    }
    if (blksz > max_block) {
      KOV_LOG(un, CL_BASE, 1, LOG_WARN,
              "%s: (LBP)The fixed block size %d must be less than max_block_size %d", d.tag,
              static_cast<int>(blksz), static_cast<int>(max_block));
      return EINVAL;
    }
    if (requested % blksz != 0) {
      KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: count improper multiple of block size", d.tag);
      return EINVAL;
    }
    un->max_xfrsz = max_block / blksz * blksz;
  }
  if (un->max_xfrsz == 0) {
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: no transfer size: max_block_size %d\n", d.tag,
            static_cast<int>(max_block));
    return EINVAL;
  }
  return 0;
}

// Logical end of tape: the first write after the early warning reports 0
// bytes written, later ones fail unless writing in the trailer area is on.
// 0 to go on; -1 for the 0-byte write; else the errno.
int end_of_tape(unit* un, const direction& d) {
  if (!un->eot) return 0;
  if (!un->notified) {
    un->notified = 1;
    log_msg(un, LOG_NOTE, "%s: %7llx < Logical EOT notification, rc 0", d.tag,
            static_cast<unsigned long long>(*d.calls));
    return -1;
  }
  if (un->trailer.working) return 0;
  KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: write after logical EOT failure\n", d.tag);
  return ENOSPC;
}

// Encryption write mode: the drive is switched to the mode `sew` asks for
// (0 clear, 1 encrypted; any other value asks for none) before the write,
// when it is not known to be there already.
int encryption_mode(unit* un, const direction& d) {
  if (!in_set(set_enc, un->model_code) || !un->enc_enabled || !un->proxy_active) return 0;
  if (un->sew != SEW_CLEAR && un->sew != SEW_ENCRYPT) return 0;
  const uint8_t want = un->sew;
  if (un->sme_state == want) return 0;
  const int rc = encryption_handling(un, want == SEW_ENCRYPT ? 1 : 2);
  if (rc == 0) {
    un->sme_state = want;
    return 0;
  }
  un->sme_state = 31;
  KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: sme_state unknown before to write (rc %d)\n", d.tag, rc);
  return EACCES;
}

// Checks of the node and of the request, with both busy flags held.  A
// gateway unit moves no tape data: read and write alike refuse its node
// with EINVAL and a message of their own (rather than a READ sent to the
// gateway, or a write judged by the state of a tape node it does not have).
int node_checks(unit* un, const direction& d, dev_t dev) {
  const minor_t minor = getminor(dev);
  const char* refused = un->model_code == MODEL_PSEUDO      ? d.pseudo_msg
                        : (minor & MINOR_CHANGER) != 0      ? d.changer_msg
                        : un->model_code == MODEL_GATEWAY   ? d.gateway_msg
                                                            : nullptr;
  if (refused != nullptr) {
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, refused, d.tag);
    return EINVAL;
  }
  if (un->tape_state != NODE_OPEN) {
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: tape drive not open\n", d.tag);
    return EBADF;
  }
  if ((un->oflag & static_cast<uint32_t>(d.oflag)) == 0) {
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: invalid flags\n", d.tag);
    return EINVAL;
  }
  return 0;
}

// The transfer itself, with the debug switches of the file offset.  The
// strategy path keeps the bytes the pieces moved and ends the transfer
// where one call ends (xfer_moved, xfer_end), for this call only.
int transfer(unit* un, const direction& d, dev_t dev, uio* uiop) {
  const off_t offset = uiop->uio_loffset;
  if (*d.offset_clear_before) uiop->uio_loffset = 0;
  un->last_errno = 0;
  const ssize_t before = uiop->uio_resid;
  un->xfer_moved = 0;
  un->xfer_end = 0;
  const int rc = physio(io_strategy, nullptr, dev, d.rw, KOV_minphys, uiop);
  un->xfer_moved = 0;
  un->xfer_end = 0;
  if (*d.offset_restore) uiop->uio_loffset = offset;
  if (*d.offset_clear_after) uiop->uio_loffset = 0;
  if (uiop->uio_resid < before) un->*d.bytes += static_cast<uint64_t>(before - uiop->uio_resid);
  KOV_LOG(un, CL_BASE, 4, LOG_CONT, d.resid_msg, d.tag, static_cast<int>(uiop->uio_resid),
          static_cast<int>(un->blksz.working), static_cast<int>(un->max_xfrsz),
          static_cast<long long>(uiop->uio_loffset));
  return rc;
}

// Everything after the busy flags are held; 0 or an errno.
int held(unit* un, const direction& d, dev_t dev, uio* uiop) {
  int rc = node_checks(un, d, dev);
  if (rc != 0) return rc;
  const uint64_t requested = uiop->uio_resid > 0 ? static_cast<uint64_t>(uiop->uio_resid) : 0;
  check_trigger(un, d, requested);
  rc = block_rules(un, d, requested);
  if (rc != 0) return rc;
  KOV_LOG(un, d.cls, 11, LOG_CONT, "%s: bufsz=0x%x, blksz=0x%x, xfrsz=0x%x\n", d.tag,
          static_cast<unsigned>(requested), un->blksz.working, un->max_xfrsz);
  if (d.rw == B_WRITE) {
    rc = end_of_tape(un, d);
    if (rc == -1) return 0;  // nothing moved: the caller sees 0 bytes written
    if (rc == 0) rc = encryption_mode(un, d);
    if (rc != 0) return rc;
  }
  rc = transfer(un, d, dev, uiop);
  run_hooks(un, HOOKS_ALL);
  return rc;
}

int read_write(const direction& d, dev_t caller_dev, uio* uiop) {
  ++*d.calls;
  unit* un = kov_unit_of(caller_dev);
  if (un == nullptr) {
    KOV_LOG(nullptr, CL_BASE, 1, LOG_WARN, "%s: ddi_get_soft_state failure\n", d.tag);
    return ENXIO;
  }
  kov_sync_base(un);
  const minor_t minor = un->base_minor | (getminor(caller_dev) & MINOR_NODE_BITS);
  const dev_t dev = makedevice(static_cast<major_t>(un->major), minor);
  KOV_LOG(un, CL_FAILOVER, 3, LOG_CONT, "%s: new inst %d minor %d devno %d cur inst %d\n", d.tag,
          static_cast<int>(un->instance), static_cast<int>(minor), static_cast<int>(dev),
          static_cast<int>(un->cur_inst));
  KOV_ENTER(un, d.tag);
  if (uiop == nullptr) {
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: bad uio pointer\n", d.tag);
    return EFAULT;
  }
  int rc = kov_busy_enter(un, d.tag);
  if (rc != 0) return rc;
  un->devno = dev;
  rc = held(un, d, dev, uiop);
  kov_busy_exit(un);
  KOV_EXIT(un, d.tag, rc);
  return rc;
}

}  // namespace

int KOV_read(dev_t dev, struct uio* uiop, cred_t*) { return read_write(reading, dev, uiop); }

int KOV_write(dev_t dev, struct uio* uiop, cred_t*) { return read_write(writing, dev, uiop); }

// Poll of the monitor daemon: only the daemon node has events, and only a
// poll there marks the daemon present.  An unload request is reported
// before anything else, so a poll for input cannot hide it.
int KOV_chpoll(dev_t dev, short events, int anyyet, short* reventsp, pollhead** phpp) {
  short revents = 0;
  if (kov_minor_to_instance(getminor(dev)) == KOV_DAEMON_INSTANCE) {
    // The unload's request may arrive while this poll looks: it is never
    // overwritten by the mark of a polling daemon.
    int state = kov_load(KOV_daemon_state);
    for (;;) {
      if (state == DAEMON_UNLOADING) {
        if (!kov_swap_if(KOV_daemon_state, state, DAEMON_NONE)) continue;
        revents = static_cast<short>(POLLHUP_K | (events & POLLIN_K));
        break;
      }
      if ((events & POLLIN_K) == 0) break;
      if (kov_swap_if(KOV_daemon_state, state, DAEMON_POLLING)) {
        revents = POLLIN_K;
        break;
      }
    }
    if (revents == 0 && !anyyet && phpp != nullptr) *phpp = &KOV_pollhead;
  }
  if (reventsp != nullptr) *reventsp = revents;
  return 0;
}
