// Sense analysis of a command that ended in CHECK CONDITION.
//
// The order of the analysis: capture the sense, look for a drive dump,
// compute the residual, the vendor codes 0xEE/0xEF (the key request), the
// decision table by sense key with the procedures of keys 0, 1 and 6, then
// posting and the renewed PREVENT MEDIUM REMOVAL.  Every command sent from
// here runs inside a SecondaryScope, so the command in flight keeps its
// descriptor, CDB, residuals and sense, and a recovery command never
// launches recovery commands of its own.
#include "src/engine/sense.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/bytes/bytes.h"
#include "platform/ddi/ddi.h"
#include "src/access/builders.h"
#include "src/core/globals.h"
#include "src/engine/key_request.h"
#include "src/core/log.h"
#include "src/core/models.h"
#include "src/engine/opcodes.h"
#include "src/engine/secondary.h"

// ---------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------

namespace {

constexpr uint8_t RESP_FIXED = 0x70;
constexpr uint8_t RESP_FIXED_DEFERRED = 0x71;
constexpr uint8_t RESP_DESC = 0x72;
constexpr uint8_t RESP_DESC_DEFERRED = 0x73;

// Descriptor types of the descriptor format.
constexpr uint8_t DESC_INFORMATION = 0x00;
constexpr uint8_t DESC_STREAM = 0x04;

void parse_fixed(std::span<const uint8_t> b, sense_view* s) {
  if (b.size() > 2) {
    s->filemark = (b[2] & 0x80) != 0;
    s->eom = (b[2] & 0x40) != 0;
    s->ili = (b[2] & 0x20) != 0;
    s->key = b[2] & 0x0F;
  }
  if (b.size() >= 7) {
    s->valid = (b[0] & 0x80) != 0;
    s->info = get_be(b, 3, 4);
  }
  if (b.size() > 12) s->asc = b[12];
  if (b.size() > 13) s->ascq = b[13];
  if (b.size() >= 18) s->fsc = static_cast<uint16_t>(get_be(b, 16, 2));
}

void parse_descriptors(std::span<const uint8_t> b, sense_view* s) {
  if (b.size() > 1) s->key = b[1] & 0x0F;
  if (b.size() > 2) s->asc = b[2];
  if (b.size() > 3) s->ascq = b[3];
  size_t off = 8;
  while (off + 2 <= b.size()) {
    const uint8_t type = b[off];
    const size_t len = size_t{b[off + 1]} + 2;
    if (off + len > b.size()) break;  // a descriptor cut short is ignored
    std::span<const uint8_t> d = b.subspan(off, len);
    if (type == DESC_INFORMATION && len >= 12) {
      s->valid = (d[2] & 0x80) != 0;
      s->info = get_be(d, 4, 8);
    } else if (type == DESC_STREAM && len >= 4) {
      s->filemark = (d[3] & 0x80) != 0;
      s->eom = (d[3] & 0x40) != 0;
      s->ili = (d[3] & 0x20) != 0;
    }
    off += len;
  }
}

}  // namespace

sense_view parse_sense(std::span<const uint8_t> bytes) {
  sense_view s;
  std::span<const uint8_t> b = bytes.first(std::min(bytes.size(), KOV_SENSE_MAX));
  if (b.empty()) return s;
  s.response = b[0] & 0x7F;
  s.deferred = s.response == RESP_FIXED_DEFERRED || s.response == RESP_DESC_DEFERRED;
  // Additional length: byte 7 in both formats.
  size_t valid = b.size() > 7 ? std::min(b.size(), size_t{b[7]} + 8) : b.size();
  b = b.first(valid);
  s.length = static_cast<uint32_t>(valid);
  if (s.response == RESP_DESC || s.response == RESP_DESC_DEFERRED)
    parse_descriptors(b, &s);
  else if (s.response == RESP_FIXED || s.response == RESP_FIXED_DEFERRED)
    parse_fixed(b, &s);
  return s;
}

sense_view unit_sense(const unit* un) {
  const size_t n = std::min<size_t>(un->curr_sns_bytes, sizeof un->sense_data);
  return parse_sense(std::span<const uint8_t>(un->sense_data, n));
}

bool sense_changer_node(const unit* un) { return (getminor(un->devno) & 0x08) != 0; }

// ---------------------------------------------------------------------------
// The analysis
// ---------------------------------------------------------------------------


namespace {

void sense_count_error(unit* un, const char* name) {
  if (!un->is_tape || un->err_kstat == nullptr) return;
  kstat_named_t* kn = KSTAT_NAMED_PTR(un->err_kstat);
  for (uint_t i = 0; i < un->err_kstat->ks_ndata; ++i) {
    if (std::strncmp(kn[i].name, name, sizeof kn[i].name) == 0) {
      kn[i].value.ui32 += 1;
      return;
    }
  }
}


constexpr uint8_t ASC_ACCESS_DENIED = 0xEE;
constexpr uint8_t ASC_KEY_REQUEST = 0xEF;

constexpr uint8_t MODEL_GATEWAY = 11;

// Flag word bit of a command sent on behalf of another.
constexpr int SECONDARY = 1;

const char* const kTag = "chk_sns";

struct analysis {
  unit* un;
  scsi_pkt* pkt;
  sense_view s;
  uint8_t op;
  bool changer;
  int64_t count;   // the command's count in bytes (fixed mode) or as sent
  int* budget;
  int rc = 0;
  bool force_post = false;  // posted whatever the sense mode
  bool done = false;        // a re-issued command settled it: no posting
};

bool fixed_mode(const unit* un) { return un->blksz.working != 0; }

void zero(analysis& a) { *a.budget = 0; }
void retry(analysis& a) { *a.budget -= 1; }

void soft(unit* un) { sense_count_error(un, "Soft Errors"); }
void hard(unit* un) { sense_count_error(un, "Hard Errors"); }

// --- step 1: capture ---
void capture(unit* un, scsi_pkt* pkt) {
  const size_t head = offsetof(scsi_arq_status, sts_sensedata);
  if (un->arq && (pkt->pkt_state & STATE_ARQ_DONE) && pkt->pkt_scbp != nullptr &&
      pkt->pkt_scblen > static_cast<int>(head)) {
    const auto* arq = reinterpret_cast<const scsi_arq_status*>(pkt->pkt_scbp);
    size_t n = KOV_SENSE_MAX - std::min<size_t>(arq->sts_rqpkt_resid, KOV_SENSE_MAX);
    n = std::min(n, static_cast<size_t>(pkt->pkt_scblen) - head);
    std::memset(&un->arq_status, 0, sizeof un->arq_status);
    std::memcpy(&un->arq_status, pkt->pkt_scbp, head + n);
    un->arq_snsp = pkt->pkt_scbp + head;
    std::memset(un->sense_data, 0, sizeof un->sense_data);
    std::memcpy(un->sense_data, un->arq_snsp, n);
    un->curr_sns_bytes = static_cast<uint32_t>(n);
  }
}

// --- step 3: residual ---
void residual(analysis& a) {
  unit* un = a.un;
  if (un->model_code == MODEL_GATEWAY || a.changer) return;
  const uint8_t* cdb = a.pkt->pkt_cdbp;
  int64_t cdb_count = a.pkt->pkt_cdblen >= 5 && cdb != nullptr
                          ? static_cast<int64_t>(get_be(std::span(cdb, 5), 2, 3))
                          : 0;
  // SPACE counts backwards with a negative count; the device's residue is
  // the magnitude of what was not done.
  if (a.op == OP_SPACE && (cdb_count & 0x800000) != 0) cdb_count = 0x1000000 - cdb_count;
  // The count in the units of the residue: bytes for a READ or WRITE in
  // fixed-block mode (its CDB counts blocks), as sent for every other
  // command (a SPACE counts blocks or filemarks whatever the mode), so that
  // "nothing done" compares alike in both modes.
  const bool transfer = a.op == OP_READ || a.op == OP_WRITE;
  const int64_t blk = un->blksz.working;
  const int64_t mult = transfer && blk != 0 ? blk : 1;
  a.count = cdb_count * mult;
  if (!a.s.valid) return;
  const int64_t r = a.s.signed_info() * mult;
  if (!transfer || r < 0) {
    un->resid = r;  // a negative residual of a transfer is an overlength block
  } else {
    // A device residue beyond the request would let the caller's progress
    // run backwards: bounded by the count.
    if (r > a.count) {
      KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: residual %lld beyond the command's count %lld\n", kTag,
              static_cast<long long>(r), static_cast<long long>(a.count));
    }
    un->resid = std::min(r, a.count);
  }
  KOV_LOG(un, CL_LEOM, 1, LOG_CONT, "%s: u.resid = sns_info_fld %llu \n", kTag,
          static_cast<unsigned long long>(un->resid));
}

// --- recovery commands ---

// SPACE back over one filemark and, when that worked, READ POSITION.
// Returns the result of the last command sent; *spaced tells whether the
// SPACE succeeded.
int back_over_filemark(unit* un, bool* spaced) {
  SecondaryScope scope(un);
  *spaced = false;
  if (!scope.allowed()) return EIO;
  int rc = space(un, -1, 1, SECONDARY);
  if (rc != 0) return rc;
  *spaced = true;
  rc = read_position(un, 1, SECONDARY);
  if (rc == 0) un->poscnt_reread = 1;  // the transfer's position is the drive's
  return rc;
}

// Makes the packet send the part of a WRITE not yet written: the window
// moves past the written bytes, the CDB count becomes the device's residue
// (sense bytes 4-6).  False when there is nothing to send again.
bool resend_remainder(analysis& a) {
  unit* un = a.un;
  buf* bp = static_cast<buf*>(a.pkt->pkt_private);
  if (bp == nullptr || un->resid <= 0 || a.s.length < 7 || a.pkt->pkt_cdblen < 5) return false;
  const size_t left = std::min<size_t>(static_cast<size_t>(un->resid), bp->b_bcount);
  bp->b_un.b_addr += bp->b_bcount - left;
  bp->b_bcount = left;
  bp->b_resid = 0;
  std::memcpy(a.pkt->pkt_cdbp + 2, un->sense_data + 4, 3);
  return true;
}

// --- logical end of medium ---
void end_of_medium(analysis& a) {
  unit* un = a.un;
  un->bom = 0;
  un->eot = 1;
  a.rc = 0;
  switch (a.op) {
    case OP_WRITE:
      if (un->notified && un->resid != 0) {
        KOV_LOG(un, CL_LEOM, 1, LOG_CONT, "%s: Write cmd...notified %lld resid %lld", kTag,
                static_cast<long long>(un->notified), static_cast<long long>(un->resid));
        if (KOV_no_reset_resid || !resend_remainder(a)) {
          zero(a);
        } else if (KOV_no_retry_on_resid) {
          zero(a);
        } else {
          a.rc = ENXIO;
          retry(a);
        }
        KOV_LOG(un, CL_LEOM, 1, LOG_CONT, "%s: breaking w/ rc %d retry %d", kTag, a.rc, *a.budget);
      } else {
        zero(a);
        KOV_LOG(un, CL_LEOM, 1, LOG_CONT, "%s: EOM, breaking w/ rc %d retry %d", kTag, a.rc,
                *a.budget);
      }
      return;
    case OP_WRITE_FILEMARKS:
      return zero(a);
    default:
      if (un->resid != 0) {
        KOV_LOG(un, CL_LEOM, 1, LOG_CONT, "%s: Unknown state...notified %lld resid %lld", kTag,
                static_cast<long long>(un->notified), static_cast<long long>(un->resid));
        a.rc = EIO;
      }
      return zero(a);
  }
}

// --- key 0 ---
void filemark(analysis& a) {
  unit* un = a.un;
  un->fm_count += 1;
  KOV_LOG(un, CL_LEOM, 1, LOG_CONT, "%s: Filemark detected...", kTag);
  zero(a);
  if (a.op != OP_READ || un->no_recovery) {
    a.rc = EIO;
    return;
  }
  bool spaced = false;
  // Data came before the filemark when this command read some, or an
  // earlier piece of the same read call did (a filemark at the start of a
  // later piece still ends the call's data).
  const bool data_before = a.count != un->resid || un->xfer_moved != 0;
  if (data_before && !un->bsd_mode) {
    // Some data came before the filemark: the read returns them and the
    // next read meets the filemark.
    a.rc = back_over_filemark(un, &spaced);
    un->prev_read_fm = 0;
  } else if (un->alt_read_fm.working && !un->bsd_mode) {
    a.rc = back_over_filemark(un, &spaced);
    if (spaced) {
      if (un->prev_read_fm) a.rc = EIO;  // a second filemark in a row
      un->prev_read_fm = 1;
    }
    KOV_LOG(un, CL_LEOM, 1, LOG_CONT,
            "%s: (fm detected) u.resid = CDB count (times blksz, if fixed) %llu \n", kTag,
            static_cast<unsigned long long>(a.count));
  } else {
    a.rc = 0;
  }
}

void no_sense(analysis& a) {
  unit* un = a.un;
  if (a.s.filemark) return filemark(a);
  if (a.s.ili) {
    KOV_LOG(un, CL_LEOM, 1, LOG_CONT, "%s: ILI detected...", kTag);
    zero(a);
    if (a.op == OP_READ && fixed_mode(un))
      a.rc = EIO;
    else if (static_cast<int32_t>(static_cast<uint32_t>(un->resid)) < 0)
      a.rc = ENOMEM;  // the block was longer than asked for
    else
      a.rc = a.op == OP_VERIFY ? EIO : 0;
    return;
  }
  if (a.s.code() == 0x0007 && (a.op == OP_WRITE || a.op == OP_WRITE_FILEMARKS)) {
    a.rc = ENOSPC;
    return zero(a);
  }
  if (a.s.code() == 0x0004 && un->eot) {
    KOV_LOG(un, CL_LEOM, 1, LOG_CONT, "%s: BOM detected...", kTag);
    un->bom = 1;
    un->eot = 0;
    un->fm_count = 0;
    // The drive stands at the beginning of the tape: block 0, whatever the
    // command got done of its count.
    if (!un->doing_failover && !un->kstat_hold) {
      un->poscnt = 0;
      un->poscnt_valid = 1;
      un->poscnt_reread = 1;
    }
    a.rc = a.count == un->resid ? EIO : 0;
    return zero(a);
  }
  if (un->eot) {
    KOV_LOG(un, CL_LEOM, 1, LOG_CONT, "%s: Default, must be at LEOM", kTag);
    return end_of_medium(a);
  }
  KOV_LOG(un, CL_LEOM, 1, LOG_CONT, "%s: #### Where are we?!", kTag);
  a.rc = EIO;
  soft(un);
  zero(a);
}

// --- key 1 ---
void recovered(analysis& a) {
  unit* un = a.un;
  switch (a.s.code()) {
    case 0x0017:
      if (!un->cleaning_noted) {
        un->cleaning_noted = 1;
        log_msg(un, LOG_NOTE, "%s", un->sn_labels[5]);
      }
      break;
    case 0x8383:
      log_msg(un, LOG_NOTE, "%s", un->sn_labels[6]);
      break;
    case 0x3700:
      log_msg(un, LOG_NOTE, "%.*s parameter was rounded.", static_cast<int>(sizeof un->sn_labels[0]),
              un->sn_labels[0]);
      break;
    default:
      break;
  }
}

// --- key 6 ---
void ua_bookkeeping(analysis& a) {
  unit* un = a.un;
  if (un->doing_failover || un->no_recovery || un->app_reservation) return;
  un->ua_pending = 1;
  hard(un);
}

bool one_of(uint16_t v, std::initializer_list<uint16_t> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// After a reset or a medium change a drive with system-managed encryption
// has lost its settings: read page 0x25 again and put the writing mode
// back.  0, or the errno that ends the analysis.
int encryption_resetup(analysis& a) {
  unit* un = a.un;
  SecondaryScope scope(un);
  if (!scope.allowed()) return 0;
  (void)mode_sense(un, SECONDARY, 0x25, NOPOST_SNS);
  if (un->ske) {
    if (un->keypath_conf) {
      un->proxy_active = 1;
    } else {
      un->proxy_active = 0;
      if (encryption_handling(un, 5) != 0)
        KOV_LOG(un, CL_BASE, 4, LOG_WARN, "%s:Discard key failure after UA!", kTag);
      log_msg(un, LOG_WARN, "%s: Key Path configure invalid after UA!\n", kTag);
    }
  }
  if (un->tape_state == NODE_OPENING || un->tape_state == NODE_TRANSITIONAL) return 0;
  struct mode_row {
    uint8_t sew;
    int op;
    uint8_t state;
    int fail_rc;
  };
  constexpr mode_row kModes[] = {{1, 1, 1, EACCES}, {0, 2, 0, EIO}};
  for (const mode_row& m : kModes) {
    if (un->sew != m.sew) continue;
    if (encryption_handling(un, m.op) == 0) {
      un->sme_state = m.state;
      return 0;
    }
    un->sme_state = 31;
    *a.budget = 5;
    return m.fail_rc;
  }
  return 0;
}

void unit_attention(analysis& a) {
  unit* un = a.un;
  const uint16_t code = a.s.code();
  a.rc = EIO;
  if (code == 0x2800) {
    un->medium_ready = 1;
    un->bom = 1;
    un->eot = 0;
  }
  if (un->model_code == MODEL_GATEWAY || a.changer) return retry(a);
  if (one_of(code, {0x2F00, 0x2A01, 0x2A02, 0x3F01, 0x3F02, 0x3F03})) {
    ua_bookkeeping(a);
    a.force_post = true;
    return zero(a);
  }
  // ASC 0x29 with any qualifier (power on, bus or device reset, the loss
  // of the path's nexus): each ends what this host had set up on the
  // drive, its reservation and mode settings, as 29/00 does, and each
  // may have moved the tape, so none is simply tried again.
  const bool reset = (code >> 8) == 0x29;
  if (reset || one_of(code, {0x2800, 0x5A01})) {
    if (code != 0x5A01 && un->proxy_active && !un->doing_failover) {
      const int rc = encryption_resetup(a);
      if (rc != 0) {
        hard(un);
        a.rc = rc;
        return;
      }
    }
    if (reset) {
      ua_bookkeeping(a);
      a.force_post = true;
      return zero(a);
    }
    if (un->tape_state == NODE_OPENING) {
      if (opcode_info(a.op).retry == retry_class::opening_ua) return retry(a);
      hard(un);
      return zero(a);
    }
    ua_bookkeeping(a);
    return zero(a);
  }
  if (one_of(code, {0x2880, 0x2801, 0x3B12, 0x3B13, 0x3B14, 0x3B15, 0x3000})) return zero(a);
  if (code == 0x0002) {
    if (a.s.eom) return end_of_medium(a);
    a.rc = 0;
    return zero(a);
  }
  retry(a);
}

// --- the decision table ---
void decide(analysis& a) {
  unit* un = a.un;
  const sense_rule* r = find_sense_rule(a.s, a.changer);
  if (r == nullptr) {  // not reached: every key has a catch-all row
    a.rc = EIO;
    return zero(a);
  }
  a.rc = r->rc;
  if (r->budget == sense_budget::zero) zero(a);
  if (r->budget == sense_budget::retry) retry(a);
  if (r->effects & FX_EOT_FROM_EOM) un->eot = a.s.eom ? 1 : 0;
  if (r->effects & FX_NOT_READY) un->medium_ready = un->bom = un->eot = 0;
  if ((r->effects & FX_CHGDEF) && sense_chgdef_model(un->model_code) && !un->doing_failover &&
      !un->no_recovery)
    un->chgdef_pending = 1;
  if (a.changer && ((r->effects & FX_FAILOVER) ||
                    ((r->effects & FX_FAILOVER_CODE) &&
                     sense_failover_code(a.s.key, a.s.code(), un->model_code))))
    un->do_failover = 1;
  if (r->count == sense_count::soft) soft(un);
  if (r->count == sense_count::hard) hard(un);
  switch (r->proc) {
    case sense_proc::no_sense: return no_sense(a);
    case sense_proc::recovered: return recovered(a);
    case sense_proc::unit_attention: return unit_attention(a);
    case sense_proc::none: return;
  }
}

// --- step 5: posting and clean-up ---
void post(analysis& a, int snsmode) {
  unit* un = a.un;
  const bool posted = a.force_post || (a.rc != 0 && snsmode != NEVERPOST_SNS);
  const int need = a.s.key != 0 ? 2 : (a.rc != 0 ? 0 : 5);
  if ((posted || kov_on(un, CL_BASE, 6)) && kov_on(un, CL_BASE, need)) {
    log_msg(un, LOG_NOTE, "%s: cmd 0x%x(%s), key/asc/ascq 0x%x/%x/%x, defer %d, retry %d, rc %d\n",
            kTag, a.op, kov_cmd_name(a.op), a.s.key, a.s.asc, a.s.ascq, a.s.deferred ? 1 : 0,
            *a.budget, a.rc);
  }
  KOV_LOG(un, CL_RQSNS, 3, LOG_CONT,
          "%s: cmd 0x%x(%s), key/asc/ascq 0x%x/%x/%x, defer %d, retry %d, rc %d\n", kTag, a.op,
          kov_cmd_name(a.op), a.s.key, a.s.asc, a.s.ascq, a.s.deferred ? 1 : 0, *a.budget, a.rc);
  KOV_LOG(un, CL_RQSNS, 4, LOG_CONT, "%s: FSC 0x%x \n", kTag, a.s.fsc);
  // The hex dump whatever the result and the sense mode.
  if (!conf_flag && kov_on(un, CL_BASE, 3))
    dump_bytes(un, un->sn_labels[2], un->sense_data, a.s.length);

  // Medium removal stays prevented; never for a PREVENT itself or for a
  // command that is already sent on behalf of another.
  if (un->prevent_removal == 1 && un->is_tape && a.op != OP_PREVENT &&
      (un->scsi_data.cmd_type & SECONDARY) == 0) {
    SecondaryScope scope(un);
    if (scope.allowed()) {
      const int temp_rc = prevent_allow(un, 1);
      KOV_LOG(un, CL_BASE, 7, LOG_CONT, "    %s : prevent_allow sent, temp_rc = %d\n", kTag,
              temp_rc);
    }
  }
}

}  // namespace

int check_sense(unit* un, scsi_pkt* pkt, int* rc, int* budget, int snsmode) {
  KOV_ENTER(un, kTag);
  *rc = 0;
  capture(un, pkt);
  analysis a{un, pkt, unit_sense(un), pkt->pkt_cdbp != nullptr ? pkt->pkt_cdbp[0] : uint8_t{0},
             sense_changer_node(un), 0, budget};
  un->last_ascq = a.s.code();

  if (!conf_flag && !un->doing_failover) (void)dump_available(un);
  if (kov_on(un, CL_LEOM, 1)) {
    log_msg(un, LOG_CONT, "%s: kaa %x/%x/%x dfr %d eom %d fm %d ili %d valid %d info %u ", kTag,
            a.s.key, a.s.asc, a.s.ascq, a.s.deferred, a.s.eom, a.s.filemark, a.s.ili, a.s.valid,
            static_cast<unsigned>(a.s.info));
    dump_bytes(un, "chk_sns: ", un->sense_data, a.s.length);
  }

  residual(a);

  if (a.s.asc == ASC_ACCESS_DENIED) {
    a.rc = EACCES;
    zero(a);
  } else {
    const bool key_req = a.s.asc == ASC_KEY_REQUEST;
    if (key_req) a.rc = key_request(un, pkt, budget, &a.done);
    if (a.rc == 0 && !a.done) {
      decide(a);
      if (key_req) zero(a);  // the command's first packet is gone
    }
  }

  if (!a.done) post(a, snsmode);
  *rc = a.rc;
  KOV_EXIT(un, kTag, a.rc);
  return a.rc;
}
