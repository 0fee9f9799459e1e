// The pass-through commands: SIOC_PASSTHRU_COMMAND (the driver's record,
// which the monitor daemon uses on the daemon node during a key exchange)
// and USCSICMD (the platform's user-SCSI command).  Both run any CDB
// through the command engine on one unit and copy their record in and back
// themselves, by the caller's data model; both turn RESERVE(6) and
// RELEASE(6) into their persistent equivalents on a unit that uses
// persistent reservations.
//
// On the daemon node the pass-through runs on the unit of the drive whose
// key request is posted, whose own thread waits in its command meanwhile;
// the slot is held for the whole command (key_slot_hold), so the
// requester's release cannot take the descriptor back under it.  Only the
// key exchange's commands are taken there: MODE SENSE(10) of page 0x25 and
// MODE SELECT(10) of a page 0x25 parameter list.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "src/access/builders.h"
#include "src/access/reservations.h"
#include "src/core/globals.h"
#include "src/core/kmem_buffer.h"
#include "src/core/log.h"
#include "src/core/registry.h"
#include "src/engine/command.h"
#include "src/engine/key_request.h"
#include "src/engine/opcodes.h"
#include "src/ioctl/handlers.h"
#include "src/ioctl/reset_levels.h"

namespace {

constexpr const char* kTag = IOC_TAG;

// The pass-through's kernel data buffer: the most a command moves.
constexpr uint32_t kPassThruBuffer = 65536;
// The data phase of a pass-through whose buf_len is 0.
constexpr uint32_t kPassThruDefaultLength = 10240;
// The most USCSICMD moves in one command: the platform's transfer clamp.
constexpr uint64_t kUscsiMaxBuffer = 1u << 20;
// The record's CDB field.
constexpr uint8_t kMaxPassThruCdb = sizeof(PassThruRecord::cdb);

constexpr uint8_t kKeyExchangePage = 0x25;

// ---------------------------------------------------------------------------
// The data direction of SIOC_PASSTHRU_COMMAND by opcode (opcodes.h).
// ---------------------------------------------------------------------------
uint64_t passthru_bflags(const unit* un, uint8_t op, uint32_t buf_len) {
  switch (opcode_info(op).passthru) {
    case pass_data::in: return B_READ;
    case pass_data::out: return B_WRITE;
    case pass_data::reservation: return un->res_cmd_type == B_WRITE ? B_WRITE : B_READ;
    case pass_data::by_length: break;
  }
  return buf_len != 0 ? B_WRITE : B_READ;
}

// ---------------------------------------------------------------------------
// Pieces both commands share.
// ---------------------------------------------------------------------------

// RESERVE(6) / RELEASE(6) on a unit that uses persistent reservations: the
// persistent equivalent instead, nothing of the caller's sent.
int redirect_reservation(unit* un, uint8_t op) {
  int rc;
  if (op == OP_RESERVE6) {
    un->my_key = 0;
    rc = read_reservation(un, 1, nullptr, POST_SNS);
    if (rc == 0) {
      if (un->my_key != 0) {
        un->my_key = 0;  // the unit holds it already
      } else {
        rc = persistent_reserve(un, POST_SNS);
      }
    }
    if (rc == 0) un->reserved = 1;
  } else {
    rc = persistent_release(un);
    if (rc == 0) un->reserved = 0;
  }
  if (rc == 0) {
    KOV_LOG(un, CL_USCSI, 1, LOG_CONT, "%s: Re-direct to issue PERSISTENT RESERVE OUT\n", kTag);
  }
  return rc;
}

bool redirected(const unit* un, uint8_t op) {
  return un->use_pr != 0 && (op == OP_RESERVE6 || op == OP_RELEASE6);
}

// The command's packet while it is still the descriptor's (a recovery step
// that freed it says so with a skip flag).
const scsi_pkt* live_packet(const unit* un) {
  if (un->destroy_pkt_invalid1 != 0 || un->destroy_pkt_invalid2 != 0) return nullptr;
  return un->scsi_data.cmd_pktp;
}

// Where the sense of the command just run is: the auto request sense copy
// when the adapter did it, else the saved sense when the status was not
// good, else none.
struct sense_view {
  const uint8_t* bytes = nullptr;
  size_t len = 0;
};
sense_view command_sense(const unit* un, bool arq_done, bool bad_status) {
  const size_t n = std::min<size_t>(un->curr_sns_bytes, sizeof un->sense_data);
  if (un->arq != 0 && arq_done) return {un->arq_status.sts_sensedata, n};
  if (bad_status) return {un->sense_data, n};
  return {};
}

// After a PREVENT ALLOW MEDIUM REMOVAL that succeeded on a tape unit, the
// unit remembers whether removal is prevented.
void note_prevent(unit* un, const uint8_t* cdb) {
  if (cdb[0] != OP_PREVENT || un->is_tape == 0) return;
  un->prevent_removal = cdb[4] & 1;
  KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: unit->prevent_removal=%d\n", kTag, un->prevent_removal);
}

// The descriptor of a pass-through command on `un`.
void fill_descriptor(unit* un, const uint8_t* cdb, uint8_t cdblen, uint64_t bflags,
                     uint32_t datalen, int timeout) {
  scsi_data& sd = un->scsi_data;
  sd.cmd_bufp = un->bufp;
  sd.cmd_pktp = un->pktp;
  sd.cmd_type = 0;
  sd.cmd = cdb[0];
  sd.cdblen = cdblen;
  sd.datalen = datalen;
  sd.bflags = bflags;
  sd.snsmode = POST_SNS;
  if (sd.pkt_cdbp != nullptr) {
    std::memset(sd.pkt_cdbp, 0, std::min<size_t>(std::max<size_t>(MAX_CDB_SIZE, cdblen), KOV_CDB_AREA));
    std::memcpy(sd.pkt_cdbp, cdb, cdblen);
    sd.copy_cdb = 1;
  }
  sd.pkt_time_ovr = timeout;
  sd.set_time = 1;
}

// `data` as the command's data-out source: a kernel buffer, also for the
// commands whose source is otherwise a caller's address (WRITE BUFFER).
void set_data_out(unit* un, uint8_t* data) {
  scsi_data& sd = un->scsi_data;
  sd.bufferp = data;
  sd.outdata = 1;
  sd.copyin_mode |= FKIOCTL;
}

// Ends a pass-through command: its packet and buffer go, the descriptor's
// marks are cleared.
void finish_descriptor(unit* un) {
  scsi_data& sd = un->scsi_data;
  destroy_cmd(un, &sd.cmd_bufp, &sd.cmd_pktp);
  sd.copy_cdb = 0;
  sd.set_time = 0;
  sd.pkt_time_ovr = 0;
  sd.outdata = 0;
  sd.bufferp = nullptr;
  sd.copyin_mode &= ~FKIOCTL;
}

// The command's buffer while it is still the descriptor's.
const buf* live_buffer(const unit* un) {
  return live_packet(un) != nullptr ? un->scsi_data.cmd_bufp : nullptr;
}

// The bytes of the command's buffer not moved (the residual, bounded by the
// buffer) and the bytes it moved.
uint64_t residual(const unit* un) {
  const buf* bp = live_buffer(un);
  if (bp == nullptr) return 0;
  return static_cast<uint64_t>(std::clamp<int64_t>(un->resid, 0, static_cast<int64_t>(bp->b_bcount)));
}
uint32_t transferred(const unit* un) {
  const buf* bp = live_buffer(un);
  return bp == nullptr ? 0 : static_cast<uint32_t>(bp->b_bcount - residual(un));
}

// The held daemon-node target, put back on every path out.
class KeyHold {
 public:
  unit* take(int32_t inst) {
    un_ = key_slot_hold(inst);
    return un_;
  }
  ~KeyHold() {
    if (un_ != nullptr) key_slot_put();
  }
  KeyHold() = default;
  KeyHold(const KeyHold&) = delete;
  KeyHold& operator=(const KeyHold&) = delete;

 private:
  unit* un_ = nullptr;
};

// The key exchange's commands, the only ones the daemon node takes: MODE
// SENSE(10) of page 0x25 and MODE SELECT(10) whose parameter list holds a
// page 0x25 after its header and block descriptors.
bool key_exchange_command(const uint8_t* cdb, const uint8_t* data, uint32_t len) {
  if (cdb[0] == OP_MODE_SENSE10) return (cdb[2] & 0x3F) == kKeyExchangePage;
  if (cdb[0] != OP_MODE_SELECT10 || data == nullptr || len < 8) return false;
  const size_t page = 8 + (size_t{data[6]} << 8 | data[7]);
  return page < len && (data[page] & 0x3F) == kKeyExchangePage;
}

// ---------------------------------------------------------------------------
// SIOC_PASSTHRU_COMMAND
// ---------------------------------------------------------------------------

// The record copied back whole: 0, or EFAULT with its message.
template <class R>
int copy_back(ioc_call& c, unit* target, const R& rec, const char* fmt) {
  if (ddi_copyout(&rec, reinterpret_cast<void*>(c.arg), sizeof rec, c.mode) == 0) return 0;
  KOV_LOG(target, CL_BASE, 1, LOG_WARN, fmt, kTag, static_cast<unsigned long long>(c.cmd), EFAULT);
  return EFAULT;
}

template <class R>
void fill_sense(R& rec, const sense_view& s) {
  const size_t n = std::min(s.len, sizeof rec.sense);
  if (s.bytes != nullptr) std::memcpy(rec.sense, s.bytes, n);
  rec.sense_length = static_cast<uint8_t>(n);
}

template <class R>
int passthru(ioc_call& c) {
  c.failure_line = false;  // every exit of this command is its own
  unit* const node = c.un;
  const bool daemon_node = node->cur_inst == KOV_DAEMON_INSTANCE;
  if ((daemon_node && key_slot_unit() == nullptr) || (!daemon_node && node->devp == nullptr)) {
    KOV_LOG(node, CL_BASE, 1, LOG_WARN, "%s: Can't find the instanse point.", kTag);
    return ENXIO;
  }

  R rec;
  if (ddi_copyin(reinterpret_cast<const void*>(c.arg), &rec, sizeof rec, c.mode) != 0) {
    KOV_LOG(node, CL_BASE, 2, LOG_WARN, "%s: a ddi_copyin failure, cmd %llx, rc %d\n", kTag,
            static_cast<unsigned long long>(c.cmd), EFAULT);
    return EFAULT;
  }

  // The target: the waiting drive on the daemon node, held while the
  // command runs; the node's own unit elsewhere.  Either way the record
  // names the drive whose key request is posted.
  const int32_t inst = static_cast<int32_t>(rec.instance);
  KeyHold hold;
  unit* un = node;
  if (daemon_node ? (un = hold.take(inst)) == nullptr : !key_slot_names(inst)) {
    KOV_LOG(node, CL_BASE, 1, LOG_WARN, "%s: inst# mismatch %d(zul %d)", kTag, key_slot_inst(),
            inst);
    return EINVAL;
  }
  KOV_LOG(un, CL_USCSI, 7, LOG_CONT, "%s: Issuing KOV passthrough command.", kTag);
  KOV_LOG(un, CL_USCSI, 1, LOG_CONT, "%s: Copying in KOV passthru struct...", kTag);

  const uint8_t cdblen = rec.cdb_length;
  if (cdblen > MAX_CDB_SIZE || cdblen > kMaxPassThruCdb) {
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: USCSI cdb length exceeds maximum (%d).", kTag,
            int(std::min<uint32_t>(MAX_CDB_SIZE, kMaxPassThruCdb)));
    return EINVAL;
  }
  if (cdblen == 0) {
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: USCSI cdb length of 0.", kTag);
    return EINVAL;
  }
  if (rec.buf_len > kPassThruBuffer) {
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: buf_len %u exceeds the buffer (%u).", kTag,
            unsigned(rec.buf_len), unsigned(kPassThruBuffer));
    return EINVAL;
  }
  KOV_LOG(un, CL_USCSI, 1, LOG_CONT, "%s: Allocating temporary cdb (size=%d).", kTag, int(cdblen));
  kmem_buffer cdb(cdblen);
  if (!cdb) return ENOMEM;
  KOV_LOG(un, CL_USCSI, 1, LOG_CONT, "%s: Copying in CDB...", kTag);
  std::memcpy(cdb.get(), rec.cdb, cdblen);

  if (redirected(un, cdb[0])) {
    const int rc = redirect_reservation(un, cdb[0]);
    rec.number_bytes = static_cast<uint32_t>(std::clamp<int64_t>(un->resid, 0, UINT32_MAX));
    fill_sense(rec, command_sense(un, rc != 0, un->last_status != 0));
    const int copied = copy_back(c, un, rec, "%s: d ddi_copyout failure, cmd %llx, rc %d\n");
    return copied != 0 ? copied : rc;
  }

  const uint32_t datalen = rec.buf_len != 0 ? rec.buf_len : kPassThruDefaultLength;
  KOV_LOG(un, CL_USCSI, 1, LOG_CONT, "%s: Creating scsi packet...", kTag);
  KOV_LOG(un, CL_USCSI, 1, LOG_CONT, "%s:buf_len %d, bufsz %d", kTag, int(rec.buf_len),
          int(datalen));
  kmem_buffer data(kPassThruBuffer);
  if (!data) {
    KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: Error allocating buffer.\n", kTag);
    return ENOMEM;
  }
  const bool data_in = rec.data != 0 && rec.buf_len != 0;
  if (data_in) {
    KOV_LOG(un, CL_USCSI, 1, LOG_CONT, "%s: Copy in user data buffer...", kTag);
    if (ddi_copyin(reinterpret_cast<const void*>(static_cast<uintptr_t>(rec.data)), data.get(),
                   rec.buf_len, c.mode) != 0) {
      KOV_LOG(un, CL_BASE, 2, LOG_WARN, "%s: b ddi_copyin failure, cmd %llx, rc %d\n", kTag,
              static_cast<unsigned long long>(c.cmd), EFAULT);
      return EFAULT;
    }
  }
  if (daemon_node && !key_exchange_command(cdb.get(), data_in ? data.get() : nullptr, rec.buf_len)) {
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: cmd 0x%x is not a key exchange command.\n", kTag,
            cdb[0]);
    return EINVAL;
  }

  KOV_LOG(un, CL_USCSI, 1, LOG_CONT, "%s: Copying CDB to scsi pkt...", kTag);
  KOV_LOG(un, CL_USCSI, 1, LOG_CONT, "%s: Setting timeout to %d secs.", kTag, int(rec.timeout));
  fill_descriptor(un, cdb.get(), cdblen, passthru_bflags(un, cdb[0], rec.buf_len), datalen,
                  static_cast<int>(std::min<uint32_t>(rec.timeout, INT32_MAX)));
  if (data_in) set_data_out(un, data.get());

  const int rc = issue_cmd(un);
  if (rc == 0) note_prevent(un, cdb.get());

  rec.number_bytes = 0;
  int copied = 0;
  if (rc == 0) {
    // Back to the caller's buffer only what it declared (buf_len 0: none,
    // though the data phase was 10240 bytes).
    const uint32_t moved = transferred(un);
    if (rec.data != 0 && rec.buf_len != 0 && moved != 0) {
      KOV_LOG(un, CL_USCSI, 1, LOG_CONT, "%s: Copying out user data buffer...", kTag);
      if (ddi_copyout(live_buffer(un)->b_un.b_addr,
                      reinterpret_cast<void*>(static_cast<uintptr_t>(rec.data)), moved,
                      c.mode) != 0) {
        KOV_LOG(un, CL_BASE, 2, LOG_WARN, "%s: c ddi_copyout failure, cmd %llx, rc %d\n", kTag,
                static_cast<unsigned long long>(c.cmd), EFAULT);
        copied = EFAULT;
      }
    }
    rec.number_bytes = moved;
  }
  if (copied == 0) {
    const scsi_pkt* pkt = live_packet(un);
    const bool arq_done = pkt != nullptr ? (pkt->pkt_state & STATE_ARQ_DONE) != 0 : rc != 0;
    const bool bad_status = pkt != nullptr ? pkt->pkt_scbp[0] != STATUS_GOOD : un->last_status != 0;
    const sense_view s = command_sense(un, arq_done, bad_status);
    KOV_LOG(un, CL_USCSI, 1, LOG_CONT,
            un->arq != 0 && arq_done ? "%s: Copying out sense data from auto_sense..."
                                     : "%s: Copying out sense data...",
            kTag);
    fill_sense(rec, s);
  }
  finish_descriptor(un);

  if (copied == 0) {
    KOV_LOG(un, CL_USCSI, 1, LOG_CONT, "%s: Copying out PASSTHRU struct...", kTag);
    copied = copy_back(c, un, rec, "%s: d ddi_copyout failure, cmd %llx, rc %d\n");
  }
  run_hooks(un, HOOKS_ALL);
  if (kov_on(un, CL_EXIT, 3) || kov_on(un, CL_BASE, 3)) {
    log_msg(un, LOG_CONT, "%s: Exit PASSTHRU ioctl (rc %d)...", kTag, copied != 0 ? copied : rc);
  }
  return copied != 0 ? copied : rc;
}

// ---------------------------------------------------------------------------
// USCSICMD
// ---------------------------------------------------------------------------

// The reset flags, tested in this order; the first one set is done.
struct uscsi_reset_row {
  int32_t flag;
  uint32_t level;  // the driver's level (src/ioctl/reset_levels.h)
  const char* name;
};
constexpr uscsi_reset_row kUscsiResets[] = {
    {USCSI_RESET_LUN, KOV_RESET_LUN, "USCSI_RESET_LUN"},
    {USCSI_RESET, KOV_RESET_TARGET, "USCSI_RESET_TARGET"},
    {USCSI_RESET_ALL, KOV_RESET_ALL, "USCSI_RESET_ALL"},
};

template <class U>
int uscsi_copy_back(ioc_call& c, const U& u, const char* what) {
  if (ddi_copyout(&u, reinterpret_cast<void*>(c.arg), sizeof u, c.mode) == 0) return 0;
  if (what != nullptr) {
    KOV_LOG(c.un, CL_BASE, 1, LOG_WARN, "%s: ddi_copyout failure for %s\n", kTag, what);
  } else {
    KOV_LOG(c.un, CL_BASE, 1, LOG_WARN, "%s: ddi_copyout failure, cmd %llx, rc %d\n", kTag,
            static_cast<unsigned long long>(c.cmd), EFAULT);
  }
  c.failure_line = false;
  return EFAULT;
}

template <class U>
int uscsi_reset(ioc_call& c, U& u, const uscsi_reset_row& r) {
  unit* un = c.un;
  const bool done = kov_scsi_reset(&un->devp->sd_address, r.level) == 1;
  u.uscsi_status = done ? 1 : 0;
  KOV_LOG(un, CL_BASE, 7, LOG_CONT, done ? "%s: %s successful\n" : "%s: %s failed\n", kTag, r.name);
  const int copied = uscsi_copy_back(c, u, r.name);
  c.failure_line = false;
  return copied != 0 ? copied : done ? 0 : EIO;
}

// Sense into the caller's request-sense buffer, with USCSI_RQENABLE:
// the status of the request sense, the sense bytes (at most uscsi_rqlen)
// and the residual of that buffer.  0 or EFAULT.
template <class U>
int uscsi_sense(ioc_call& c, U& u, bool arq_done, bool bad_status) {
  unit* un = c.un;
  u.uscsi_rqstatus = un->arq != 0 && arq_done ? un->arq_status.sts_rqpkt_status : 0;
  const sense_view s = command_sense(un, arq_done, bad_status);
  const size_t n = std::min<size_t>(s.len, u.uscsi_rqlen);
  u.uscsi_rqresid = static_cast<uint8_t>(u.uscsi_rqlen - n);
  if (n == 0) return 0;
  if (u.uscsi_rqbuf == 0 ||
      ddi_copyout(s.bytes, reinterpret_cast<void*>(static_cast<uintptr_t>(u.uscsi_rqbuf)), n,
                  c.mode) != 0) {
    KOV_LOG(un, CL_BASE, 1, LOG_WARN,
            s.bytes == un->sense_data ? "%s: ddi_copyout failure, cmd %llx, rc %d \n"
                                      : "%s: ddi_copyout failure from auto_sense, cmd %llx, rc %d\n",
            kTag, static_cast<unsigned long long>(c.cmd), EFAULT);
    return EFAULT;
  }
  return 0;
}

template <class U>
int uscsi(ioc_call& c) {
  unit* un = c.un;
  U u;
  if (ddi_copyin(reinterpret_cast<const void*>(c.arg), &u, sizeof u, c.mode) != 0) {
    KOV_LOG(un, CL_BASE, 2, LOG_WARN, "%s: ddi_copyin failure, cmd %llx, rc %d\n", kTag,
            static_cast<unsigned long long>(c.cmd), EFAULT);
    c.failure_line = false;
    return EFAULT;
  }
  KOV_LOG(un, CL_USCSI, 1, LOG_CONT, "%s: Issuing USCSI passthrough command.", kTag);

  for (const uscsi_reset_row& r : kUscsiResets) {
    if ((u.uscsi_flags & r.flag) != 0) return uscsi_reset(c, u, r);
  }

  const uint8_t cdblen = u.uscsi_cdblen;
  if (cdblen > MAX_CDB_SIZE || cdblen == 0) {
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: USCSI cdb length exceeds maximum (%d).", kTag,
            int(MAX_CDB_SIZE));
    c.failure_line = false;
    return EINVAL;
  }
  const uint64_t buflen = u.uscsi_buflen;
  if (buflen > kUscsiMaxBuffer) {
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: uscsi_buflen %llu exceeds maximum (%llu).", kTag,
            static_cast<unsigned long long>(buflen), static_cast<unsigned long long>(kUscsiMaxBuffer));
    c.failure_line = false;
    return EINVAL;
  }
  kmem_buffer cdb(std::max<size_t>(cdblen, KOV_MIN_CDB_SCRATCH));
  if (!cdb) {
    c.failure_line = false;
    return ENOMEM;
  }
  if (ioc_copyin(c, u.uscsi_cdb, cdb.get(), cdblen) != 0) return EFAULT;

  // Each flag reads the capability as it is by then: with both, the
  // switch on is followed by the switch off.
  scsi_address* addr = &un->devp->sd_address;
  if ((u.uscsi_flags & USCSI_SYNC) != 0 && scsi_ifgetcap(addr, "synchronous", 1) == 0) {
    const int r = scsi_ifsetcap(addr, "synchronous", 1, 1);
    KOV_LOG(un, CL_USCSI, 1, LOG_CONT, "%s: Set USCSI_SYNC (rc = %d)\n", kTag, r);
  }
  if ((u.uscsi_flags & USCSI_ASYNC) != 0 && scsi_ifgetcap(addr, "synchronous", 1) == 1) {
    const int r = scsi_ifsetcap(addr, "synchronous", 0, 1);
    KOV_LOG(un, CL_USCSI, 1, LOG_CONT, "%s: Set USCSI_ASYNC (rc = %d)\n", kTag, r);
    if (r != 1) {
      c.failure_line = false;
      return EINVAL;
    }
  }
  un->no_recovery = (u.uscsi_flags & USCSI_DIAGNOSE) != 0 ? 1 : 0;
  struct recovery_back {
    unit* un;
    ~recovery_back() { un->no_recovery = 0; }
  } recovery{un};

  if (redirected(un, cdb[0])) {
    const int rc = redirect_reservation(un, cdb[0]);
    u.uscsi_status = static_cast<int16_t>(un->last_status);
    u.uscsi_resid = static_cast<decltype(u.uscsi_resid)>(std::max<int64_t>(un->resid, 0));
    KOV_LOG(un, CL_BASE, 10, LOG_CONT, "%s: uscsi_resid %d,  b_resid %d \n", kTag,
            int(u.uscsi_resid), int(un->resid));
    if ((u.uscsi_flags & USCSI_RQENABLE) != 0 && uscsi_sense(c, u, rc != 0, un->last_status != 0) != 0) {
      c.failure_line = false;
      return EFAULT;
    }
    const int copied = uscsi_copy_back(c, u, nullptr);
    return copied != 0 ? copied : rc;
  }

  const bool read = (u.uscsi_flags & USCSI_READ) != 0;
  fill_descriptor(un, cdb.get(), cdblen, read ? B_READ : B_WRITE, static_cast<uint32_t>(buflen),
                  u.uscsi_timeout);
  std::optional<kmem_buffer> out;
  if (!read && buflen != 0) {
    if (u.uscsi_bufaddr == 0) {
      KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: The user sets NULL uscsi_bufaddr pointer.\n", kTag);
      finish_descriptor(un);
      c.failure_line = false;
      return EINVAL;
    }
    KOV_LOG(un, CL_USCSI, 1, LOG_CONT, "%s: Allocate Mem for bufferp...", kTag);
    out.emplace(buflen);
    if (!*out) {
      KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: Error allocating buffer.\n", kTag);
      finish_descriptor(un);
      c.failure_line = false;
      return ENOMEM;
    }
    if (ioc_copyin(c, u.uscsi_bufaddr, out->get(), buflen) != 0) {
      finish_descriptor(un);
      return EFAULT;
    }
    set_data_out(un, out->get());
  }
  if (read && buflen != 0 && u.uscsi_bufaddr == 0) {
    KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: The user sets uscsi_bufaddr pointer to NULL.\n", kTag);
    finish_descriptor(un);
    c.failure_line = false;
    return EINVAL;
  }

  const int rc = issue_cmd(un);
  int fault = 0;
  if (rc == 0) {
    note_prevent(un, cdb.get());
    const uint64_t n = std::min<uint64_t>(transferred(un), buflen);
    if (read && n != 0 &&
        ioc_copyout(c, live_buffer(un)->b_un.b_addr, u.uscsi_bufaddr, n) != 0) {
      fault = EFAULT;
    }
  }
  const scsi_pkt* pkt = live_packet(un);
  const uint8_t status = pkt != nullptr ? pkt->pkt_scbp[0] : static_cast<uint8_t>(un->last_status);
  const bool arq_done = pkt != nullptr ? (pkt->pkt_state & STATE_ARQ_DONE) != 0 : rc != 0;
  u.uscsi_status = status;
  KOV_LOG(un, CL_USCSI, 1, LOG_CONT, "%s: Status is (0x%x).", kTag, status);
  u.uscsi_resid = static_cast<decltype(u.uscsi_resid)>(residual(un));
  if (fault == 0 && (u.uscsi_flags & USCSI_RQENABLE) != 0) {
    fault = uscsi_sense(c, u, arq_done, status != STATUS_GOOD);
  }
  finish_descriptor(un);
  if (fault != 0) {
    run_hooks(un, HOOKS_ALL);
    c.failure_line = false;
    return fault;
  }
  if (uscsi_copy_back(c, u, nullptr) != 0) {
    run_hooks(un, HOOKS_ALL);
    return EFAULT;
  }
  run_hooks(un, HOOKS_ALL);
  return rc != 0 ? EIO : 0;
}

}  // namespace

int ioc_passthru(ioc_call& c) {
  return c.ilp32() ? passthru<PassThruRecord32>(c) : passthru<PassThruRecord>(c);
}

int ioc_uscsi(ioc_call& c) { return c.ilp32() ? uscsi<uscsi_cmd32>(c) : uscsi<uscsi_cmd>(c); }
