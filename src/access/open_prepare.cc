// The device preparation of an open: the per-open settings, the device's
// identity, readiness and reservation, the mode pages and encryption, the
// tape node's settings and append positioning, the gateway LUN map, and the
// open state.  Each step is one function returning an open_step; the first
// that fails leaves through open_fail (src/access/open.cc).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "src/access/builders.h"
#include "src/core/busy.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/core/models.h"
#include "src/access/mode_pages.h"
#include "src/access/open.h"
#include "src/core/registry.h"
#include "src/access/reservations.h"
#include "src/access/runtime_attr.h"
#include "src/engine/sense.h"
#include "src/access/timeouts.h"

namespace {

constexpr const char* TAG = "_open";

// Total TEST UNIT READY commands of one open: ten tries and a burst of
// three after each, so a drive that keeps alternating ABORTED COMMAND and
// GOOD cannot hold the open.
constexpr int TUR_TRIES = 10;
constexpr int TUR_BURST = 3;
// Comes to 10 + 3 * 10 = 40 commands. The try count starts over with every ABORTED COMMAND burst,
// so in that case only this total ends the loop of step_readiness.
constexpr int TUR_CAP = TUR_TRIES + TUR_BURST * TUR_TRIES;
constexpr int MODE_SENSE_BURST = 3;

constexpr uint8_t MODEL_6251 = 1;
constexpr uint8_t MODEL_LIB = 14;
constexpr uint8_t SEW_CLEAR = 0;
constexpr uint8_t SEW_ENCRYPT = 1;
constexpr int ENC_WRITE_CLEAR = 2;
constexpr int ENC_WRITE_ENCRYPTED = 1;

// Messages: level, gate and text.
constexpr open_msg warn1(const char* fmt) { return {LOG_WARN, CL_BASE, 1, fmt}; }
constexpr open_msg note(int thr, const char* fmt) { return {LOG_NOTE, CL_BASE, thr, fmt}; }
constexpr open_msg always(int level, const char* fmt) { return {level, CL_NULL, -128, fmt}; }

// The sense mode of the commands whose mode follows the trace level.
int trace_mode(unit* un) { return kov_on(un, CL_BASE, 3) ? POST_SNS : NEVERPOST_SNS; }

bool is_gateway(const unit* un) { return un->model_code == MODEL_GATEWAY; }

// A setting is a pair: the configured value stays as it is, the working one may be changed for one
// session, as step_recovery_limits does. Copying it back at the next tape open keeps such a change
// from carrying over.
template <typename S>
void reset(S& s) {
  s.working = s.configured;
}

// --- steps 1 to 10: the settings of this open ---

open_step step_minor_bits(const open_ctx& c) {
  // The three fields describe the tape session in progress. A changer open on the same unit must
  // not overwrite them with the bits of its own minor number.
  if (c.keep_tape_session) return step_ok();
  unit* un = c.un;
  // The minor bit has the opposite sense of the field: a set MINOR_NOREWIND gives 0, a clear one
  // gives 1.
  un->rewind_on_close = (c.minor & MINOR_NOREWIND) == 0;
  un->bsd_mode = (c.minor & MINOR_BSD) != 0;
  un->compression = (c.minor & MINOR_COMPRESS) != 0;
  return step_ok();
}

// The working settings, their configured values again.
void reset_working_settings(unit* un) {
  reset(un->altvb_blksz);
  reset(un->blksz);
  reset(un->buffering);
  reset(un->immediate);
  reset(un->rew_immediate);
  reset(un->wfm_immediate);
  reset(un->trailer);
  reset(un->sili);
  reset(un->close_fm);
  reset(un->alt_read_fm);
  reset(un->alt_vb_sili);
  reset(un->wide_xfer);
  reset(un->read_odd_fixblk);
  reset(un->read_mult_odd_fixblk);
  reset(un->write_odd_fixblk);
  reset(un->write_mult_odd_fixblk);
  reset(un->limit_read_recov);
  reset(un->limit_write_recov);
  reset(un->QEB_barcode_length);
  reset(un->mt_bf);
  reset(un->force_barcode);
  reset(un->auto_reserve);
  reset(un->allow_rel);
  reset(un->vol_post_sim);
}

// What a tape session keeps from its open to its close.
void reset_tape_session(unit* un, int flags) {
  reset_working_settings(un);
  un->reserved = 0;
  un->use_pr = 0;
  un->bom = un->eot = un->notified = un->cleaning_noted = 0;
  un->last_motion_cmd = 0xFF;
  un->close_motion_cmd = 0;
  un->wfm_count = 0;
  un->rd_trigger_fired = un->wr_trigger_fired = 0;
  un->wcnt = 0;
  un->oflag = uint32_t(flags);
  un->prev_read_fm = 0;
  un->poscnt = un->poscnt_valid = 0;
  un->enc_key_discard = 0;
  un->xfer_limit = 1;
  un->datasafe_mode = 0;
  // While a reservation is retained from an earlier session the key flag has to outlive the reset;
  // persistent_reservation later decides by the same res_retained.
  if (un->res_retained == 0) un->user_key_set = 0;
  std::memset(un->lbp_info, 0, sizeof un->lbp_info);
}

open_step step_resets(const open_ctx& c) {
  unit* un = c.un;
  // Has to run before the steps that read working settings, such as step_sim_level and
  // step_reservation. A changer open beside an open tape node skips it and so reads the values the
  // tape session is using.
  if (!c.keep_tape_session) reset_tape_session(un, c.flags);
  // At most one of cpf and dpf is nonzero: a unit without the tape function takes its failover
  // setting into cpf, a tape unit takes dpf_support into dpf. step_reservation looks at dpf when
  // it chooses the kind of reservation.
  if (un->is_tape == 0) {
    un->cpf = un->failover;
    un->dpf = 0;
  } else {
    un->cpf = 0;
    un->dpf = un->dpf_support;
  }
  un->path_changed = un->chgdef_pending = un->do_failover = 0;
  un->page31_valid = un->sim_avail = 0;
  un->last_status = 0;
  if (!c.keep_tape_session) {
    un->ua_pending = 0;  // the tape close looks at it
    // Set back to 0 by step_write_protect, and only for a tape node that passes the write-protect
    // check. After an earlier failure, or on another node, it stays 1.
    un->mode_pages_pending = 1;
  }
  un->scsi_data.copy_cdb = 0;
  un->scsi_data.outdata = 0;
  un->scsi_data.set_time = 0;
  un->scsi_data.set_flags = 0;
  // resconf_busy starts at 0 here and is raised again by step_readiness when a TEST UNIT READY
  // meets a reservation conflict.
  un->kstat_hold = un->resconf_busy = un->resconf_pending = 0;
  KOV_LOG(un, CL_LEOM, 1, LOG_CONT, "%s: %8llx   u.eot %d, u.notified %d, u.trailer %d\n", TAG,
          (unsigned long long)c.sequence, un->eot, un->notified, un->trailer.working);
  // At this trace level the open pauses for a moment while it holds both busy flags, so tracing
  // changes the timing of opens.
  if (kov_on(un, CL_LEOM, 2)) delay(clock_t_k(ONE_TWENTIETH_SEC));
  return step_ok();
}

open_step step_sim_level(const open_ctx& c) {
  unit* un = c.un;
  // The driver-wide level applies when vol_post_sim is on or the unit has no level of its own.
  // With a configured level of 2, vol_post_sim 0 gives 2, and vol_post_sim 1 gives KOV_post_sim.
  if (un->vol_post_sim.working != 0 || un->post_sim.configured == 0)
    un->post_sim.working = uint8_t(KOV_post_sim);
  else
    un->post_sim.working = un->post_sim.configured;
  return step_ok();
}

open_step step_capabilities(const open_ctx& c) {
  unit* un = c.un;
  // Path balancing has already set devp, so the capabilities are those of the adapter this open
  // uses. Without a device the two fields keep their former values.
  if (un->devp == nullptr) return step_ok();
  // scsi_ifgetcap returns -1 for a capability that is not defined; the cast stores that as
  // 0xFFFFFFFF, here and in dma_max.
  un->wide_cap = uint32_t(scsi_ifgetcap(&un->devp->sd_address, "wide-xfer", 1));
  un->dma_max = uint32_t(scsi_ifgetcap(&un->devp->sd_address, "dma-max", 1));
  return step_ok();
}

open_step step_encryption_state(const open_ctx& c) {
  if (c.keep_tape_session) return step_ok();
  unit* un = c.un;
  un->proxy_active = 0;
  // The value 31 stays until set_write_mode stores 0 or 1, which it does only after the drive has
  // accepted a write mode.
  un->sme_state = 31;
  // Models outside set_enc get 0 whatever the setting says; step_encryption leaves early for them
  // as well.
  un->sew = in_set(set_enc, un->model_code) ? un->sys_encryption_write : 0;
  return step_ok();
}

// Placed after the steps that settle the values it prints; it changes none of them.
open_step step_settings_trace(const open_ctx& c) {
  unit* un = c.un;
  if (kov_on(un, CL_BASE, 3))
    log_msg(un, LOG_CONT,
            "%s: im %d rew_im %d wfm_im %d bf %d tr %d si %d cf %d af %d av %d (%u) ar %d lm %d/%d "
            "wd %d (%u) rf %d/%d wf %d/%d bsz %u fo %d dpf %d ske %d sew %d\n",
            TAG, un->immediate.working, un->rew_immediate.working, un->wfm_immediate.working,
            un->buffering.working, un->trailer.working, un->sili.working, un->close_fm.working,
            un->alt_read_fm.working, un->alt_vb_sili.working, un->altvb_blksz.working,
            int(un->auto_reserve.working), un->limit_read_recov.working, un->limit_write_recov.working,
            un->wide_xfer.working, un->wide_cap, un->read_odd_fixblk.working,
            un->read_mult_odd_fixblk.working, un->write_odd_fixblk.working,
            un->write_mult_odd_fixblk.working, un->blksz.working, un->cpf, un->dpf, un->ske, un->sew);
  KOV_LOG(un, CL_BASE, 12, LOG_CONT, "%s: mt_bf value %d\n", TAG, un->mt_bf.working);
  KOV_LOG(un, CL_BASE, 12, LOG_CONT, "%s: QEB barcode length for LTO1/2 %d\n", TAG,
          int(un->QEB_barcode_length.working));
  KOV_LOG(un, CL_ARQSNS, 1, LOG_CONT, "%s: unit->zero_bufsz %d... \n", TAG, int(un->zero_bufsz.working));
  if (kov_on(un, CL_RDTRC, 4) || kov_on(un, CL_WRTTRC, 4))
    log_msg(un, LOG_CONT, "%s: u.rcnt %20llu (0x%llx), u.wcnt %20llu (0x%llx) \n", TAG,
            (unsigned long long)un->rcnt, (unsigned long long)un->rcnt,
            (unsigned long long)un->wcnt, (unsigned long long)un->wcnt);
  return step_ok();
}

open_step step_timeouts(const open_ctx& c) {
  kov_set_timeouts(c.un);
  return step_ok();
}

open_step step_sense_reset(const open_ctx& c) {
  unit* un = c.un;
  // step_readiness and step_mode_sense decide by the sense key, so sense bytes left by an earlier
  // session must be gone before the first command of this open.
  std::memset(un->sense_data, 0, sizeof un->sense_data);
  un->curr_sns_bytes = 0;
  KOV_LOG(un, CL_ARQSNS, 5, LOG_CONT, "%s: Resetting unit->curr_sns_bytes to zero...\n", TAG);
  return step_ok();
}

open_step step_cdb_area(const open_ctx& c) {
  unit* un = c.un;
  // The area is allocated only when the unit has none, and it stays with the unit afterwards, on a
  // failed open too.
  if (un->scsi_data.pkt_cdbp != nullptr) return step_ok();
  log_msg(un, LOG_NOTE, "%s: A NULL pointer for pkt_cdbp\n", TAG);
  // KM_NOSLEEP returns a null pointer instead of waiting for memory, which is why the result is
  // tested and can end the open with ENOMEM. Neither attributes nor a reservation exist yet, so
  // the plain closed exit is enough.
  un->scsi_data.pkt_cdbp = static_cast<uint8_t*>(kmem_zalloc(KOV_CDB_AREA, KM_NOSLEEP));
  if (un->scsi_data.pkt_cdbp != nullptr) return step_ok();
  return step_fail(ENOMEM, open_exit::closed,
                   {LOG_NOTE, CL_BASE, 0, "%s: Allocted kernel memory for pkt_cdbp lose\n"});
}

open_step step_runtime_attributes(const open_ctx& c) {
  unit* un = c.un;
  // open_fail tests the same two conditions before it clears the attributes; a change to one test
  // needs the same change in the other. A failure to write them is only logged and the open goes
  // on.
  if (un->Dynamic_Runtime_Attribute == 0 || !in_set(set_dra, un->model_code)) return step_ok();
  const int rc = set_initiator_attributes(un, un->cur_path);
  if (rc != 0)
    KOV_LOG(un, CL_BASE, 6, LOG_NOTE, "%s: write dynamic runtime attribute failure (rc %d)\n", TAG, rc);
  return step_ok();
}

// --- step 11: identity ---

constexpr size_t INQ_SERIAL_AT = 38;
constexpr size_t INQ_SERIAL_LEN = 12;
constexpr size_t VPD_HEADER = 4;
constexpr char MODEL14_REVISION[] = "2.10.0007";

// The serial number is read again the way attach read it, over what attach
// left, in the length attach established (serial_len): the same device
// gives the same serial number, and its labels stay as they were.
void serial_from_inquiry(unit* un) {
  // Acts as the fallback for these models: bytes 38 to 49 of the inquiry data are stored first,
  // and serial_from_vpd then writes over them if the drive answers page 0x80.
  if (un->model_code != MODEL_6251 && !in_set(fam_ent, un->model_code)) return;
  std::memcpy(un->serial, un->inq_data + INQ_SERIAL_AT, INQ_SERIAL_LEN);
}

// A page shorter than that length (another device in the place) gives
// zeros for the characters it lacks.
void serial_from_vpd(unit* un) {
  // A drive that refuses the page keeps the serial number already stored, and the open goes on.
  if (inquiry(un, 0x80, trace_mode(un)) != 0) return;
  const uint32_t n = std::min<uint32_t>(un->serial_len, sizeof un->serial - 1);
  // Byte 3 of the page is its length. With a serial_len of 12 and a page length of 10, ten
  // characters are copied and the last two become zero, so no characters of a former device remain
  // at the end.
  const uint32_t got = std::min<uint32_t>(n, un->vpd_data[3]);
  std::memcpy(un->serial, un->vpd_data + VPD_HEADER, got);
  std::memset(un->serial + got, 0, n - got);
}

void revision_from_inquiry(unit* un) {
  // The other models get only four bytes, so the clearing is what removes the rest of an older,
  // longer text.
  std::memset(un->revision, 0, sizeof un->revision);
  const char* text = reinterpret_cast<const char*>(un->inq_data + 36);
  if (un->model_code == MODEL_LIB) {
    std::memcpy(un->revision, text, 19);
    // The inquiry data need not hold a terminating zero, so the search for the end of the text is
    // limited to the bytes left after offset 36.
    const size_t len = strnlen(text, sizeof un->inq_data - 36);
    // A comparison as text, character by character: 2.10.0007 itself counts as newer, 2.10.0006
    // does not.
    const bool newer = std::string_view(text, len) >= MODEL14_REVISION;
    // Clears the top three bits of setup_flags and puts back at most 0x20; the lower five bits are
    // kept.
    un->setup_flags = uint8_t((un->setup_flags & ~0xE0) | (newer ? 0x20 : 0));
    return;
  }
  std::memcpy(un->revision, un->inq_data + 32, 4);
}

// The world wide names from the NAA descriptors of page 0x83: association
// 0 the node, 1 the port; the identifier's first bytes (at most 8) from
// the most significant end.
void names_from_vpd(unit* un) {
  // Cleared before the inquiry, so that a drive that refuses the page has zero names and not those
  // of an earlier open. That refusal does not end the open.
  un->wwnn = un->wwpn = 0;
  un->vpd_page = 0;
  // serial_from_vpd has used the same buffer for page 0x80; without the clearing, a short answer
  // would be followed by bytes of that page.
  std::memset(un->vpd_data, 0, sizeof un->vpd_data);
  if (inquiry(un, 0x83, NEVERPOST_SNS) != 0) return;
  const std::span<const uint8_t> page(un->vpd_data);
  // The page length in bytes 2 and 3 does not count the header: a length of 24 puts the end at 28.
  // The size of the buffer limits it, whatever length the device reports.
  const size_t end = std::min<size_t>(VPD_HEADER + get_be(page, 2, 2), page.size());
  for (size_t at = VPD_HEADER; at + 4 <= end;) {
    const std::span<const uint8_t> d = page.subspan(at);
    const size_t len = d[3];
    // A descriptor that claims to run past the end stops the walk, so d[4 + k] below stays inside
    // the page. Each round moves on by at least the four header bytes, even for a length of 0, so
    // the loop ends.
    if (at + 4 + len > end) break;
    if ((d[1] & 0x0F) == 3) {
      // The first byte lands in bits 63 to 56, the next in 55 to 48: an identifier of only the
      // bytes 0x50 0x01 gives 0x5001000000000000. Of a 16-byte identifier the first eight bytes
      // count.
      uint64_t name = 0;
      for (size_t k = 0; k < std::min<size_t>(len, 8); ++k) name |= uint64_t(d[4 + k]) << (56 - 8 * k);
      const uint8_t assoc = (d[1] >> 4) & 0x03;
      // With several descriptors of the same association the last one stands. Associations other
      // than 0 and 1 are passed over.
      if (assoc == 0) un->wwnn = name;
      if (assoc == 1) un->wwpn = name;
    }
    at += 4 + len;
  }
}

// One format per label, counted by the compiler: a missing comma joins two
// formats and fails the count below.
constexpr const char* label_formats[] = {
    "%s S/N %s",
    "%s S/N %s ARQ STATUS:",
    "%s S/N %s SENSE DATA:",
    "%s S/N %s SIM/MIM DATA:",
    "%s S/N %s IOCTL SENSE DATA:",
    "%s S/N %s needs cleaning.",
    "%s S/N %s has been cleaned.",
};
static_assert(std::size(label_formats) == sizeof(unit::sn_labels) / sizeof(unit::sn_labels[0]));

// Must follow the serial number steps, since the labels are formatted from the stored serial.
// snprintf cuts a label that does not fit its slot.
void make_labels(unit* un) {
  // One byte longer than the field and zeroed, so the text ends in a zero for %s even when the
  // field is filled to its last byte.
  char product[sizeof un->product_id + 1] = {};
  char serial[sizeof un->serial + 1] = {};
  std::memcpy(product, un->product_id, sizeof un->product_id);
  std::memcpy(serial, un->serial, sizeof un->serial);
  for (size_t i = 0; i < std::size(label_formats); ++i)
    std::snprintf(un->sn_labels[i], sizeof un->sn_labels[i], label_formats[i], product, serial);
}

open_step step_identity(const open_ctx& c) {
  unit* un = c.un;
  std::memset(un->inq_data, 0, sizeof un->inq_data);
  // The only inquiry whose failure ends the open. It has to come first, because the serial number
  // and revision steps read the inq_data it fills.
  const int rc = inquiry(un, -1, POST_SNS);
  if (rc != 0) return step_fail(rc, open_exit::closed, warn1("%s: inquiry failure\n"));
  serial_from_inquiry(un);
  serial_from_vpd(un);
  revision_from_inquiry(un);
  names_from_vpd(un);
  make_labels(un);
  return step_ok();
}

// --- step 12: readiness and reservation ---

uint8_t last_key(unit* un) { return unit_sense(un).key; }

// Sends TEST UNIT READY until the drive answers GOOD or a limit is reached, and leaves the result
// in medium_ready for the later steps. ABORTED COMMAND starts a burst, NOT READY is decided by the
// open flags, and another sense key uses up one of the ten tries.
open_step step_readiness(const open_ctx& c) {
  unit* un = c.un;
  if (is_gateway(un)) return step_ok();
  const int mode = trace_mode(un);
  int rc = 0;
  int sent = 0;
  for (int count = 0; count < TUR_TRIES && sent < TUR_CAP;) {
    ++count;
    ++sent;
    rc = test_unit_ready(un, mode);
    if (rc == 0) {
      un->medium_ready = 1;
      break;
    }
    const uint8_t key = last_key(un);
    if (key == KEY_ABORTED_COMMAND) {
      // The burst reuses the try counter. If its second command succeeds, the outer loop goes on
      // with count 2, sends one more TEST UNIT READY, and needs GOOD from that one to finish.
      count = 0;
      do {
        ++count;
        ++sent;
        rc = test_unit_ready(un, mode);
      } while (rc != 0 && count < TUR_BURST && sent < TUR_CAP);
      // Only a full burst of three failures ends the open here. A burst that the cap cuts short
      // goes on to the next line and leaves the outer loop through its own condition.
      if (rc != 0 && count == TUR_BURST)
        return step_fail(rc, open_exit::A, note(3, "%s: test_unit_ready failure (SK 0xB)\n"));
      un->medium_ready = rc == 0;  // what the cap leaves when it ends the loop here
      continue;
    }
    if (key == KEY_NOT_READY) {
      // With FNDELAY or FNONBLOCK a drive without a ready medium can still be opened; medium_ready
      // 0 then turns off the write-protect check and step_position.
      if ((c.flags & (FNDELAY | FNONBLOCK)) == 0)
        return step_fail(rc, open_exit::A, note(3, "%s: test_unit_ready failure\n"));
      un->medium_ready = 0;
      break;
    }
    un->medium_ready = 0;
    // A conflict is noted but tried again, since it may end meanwhile. The open fails only if the
    // conflict is still the last status after the loop.
    if (un->last_status == STATUS_RESERVATION_CONFLICT) un->resconf_busy = 1;
  }
  // Ten tries that end in another error do not fail the open; it goes on with medium_ready 0.
  if (rc != 0 && un->last_status == STATUS_RESERVATION_CONFLICT)
    return step_fail(rc, open_exit::A, note(3, "%s: test_unit_ready failure (Reserve Conflict)\n"));
  return step_ok();
}

// Leaves by exit A, so that open_fail sends no release for a reservation this open did not get.
open_step reserve_fail(int rc, const char* fmt) { return step_fail(rc, open_exit::A, warn1(fmt)); }

// A persistent reservation by what the unit retained from its last session.
open_step persistent_reservation(unit* un) {
  int rc = 0;
  // Nothing retained means a new reservation. A retained kind 3 is only read back, kind 1 is
  // released and replaced by a persistent one, and another kind is reserved again.
  if (un->res_retained == 0) {
    if ((rc = persistent_reserve(un, POST_SNS)) != 0)
      return reserve_fail(rc, "%s: persistent reservation failed (rc %d).\n");
  } else if (un->reserve_kind == 3) {
    if ((rc = read_reservation(un, 1, nullptr, POST_SNS)) != 0)
      return reserve_fail(rc, "%s: persistent reserve failure (rc %d).\n");
  } else if (un->reserve_kind == 1) {
    // Cleared for the release and set again if that fails, because the old reservation then still
    // stands. Once the release has succeeded, a failing persistent_reserve leaves both
    // res_retained and reserve_kind at 0.
    un->res_retained = 0;
    if ((rc = release(un)) != 0) {
      un->res_retained = 1;
      return reserve_fail(rc, "%s: release_6 failure (rc %d).\n");
    }
    un->reserve_kind = 0;
    if ((rc = persistent_reserve(un, POST_SNS)) != 0)
      return reserve_fail(rc, "%s: Fail to persist reservation (rc %d).\n");
    un->res_retained = 1;
  } else if ((rc = persistent_reserve(un, POST_SNS)) != 0) {
    return reserve_fail(rc, "%s: persist reservation failed (rc %d).\n");
  }
  // Reached by every branch that succeeded, so the session counts as reserved whether the
  // reservation is new or retained.
  un->reserved = 1;
  un->app_preempted = 0;
  return step_ok();
}

open_step step_reservation(const open_ctx& c) {
  unit* un = c.un;
  // The reservation belongs to the tape session when its node is open; open_fail likewise skips
  // the release for such an open.
  if (is_gateway(un) || c.keep_tape_session) return step_ok();
  // Set before the auto_reserve test, as open_fail picks the kind of release by it even when the
  // open reserved nothing. With dpf 1, failover_enabled 0 and reserve_type 1 the result is 0, and
  // the plain reserve is used.
  un->use_pr = in_set(set_dpf, un->model_code) &&
               ((un->dpf != 0 && un->failover_enabled != 0) || un->reserve_type == 3);
  if (un->auto_reserve.working == 0) return step_ok();
  if (un->use_pr != 0) return persistent_reservation(un);
  const int rc = reserve(un, POST_SNS);
  if (rc != 0) return reserve_fail(rc, "%s: reserve failure (rc %d).\n");
  un->reserved = 1;
  return step_ok();
}

// --- steps 13 and 14: mode data and encryption ---

open_step step_mode_reset(const open_ctx& c) {
  unit* un = c.un;
  // The later page steps change single bytes of mode_data and send the page back, so data from an
  // earlier open must not remain in it.
  std::memset(&un->mode_data, 0, sizeof un->mode_data);
  std::memset(un->mode_buf, 0, sizeof un->mode_buf);
  if (in_set(fam_ent, un->model_code) || in_set(fam_lto, un->model_code) || is_gateway(un)) {
    // Taken from the driver-wide setting at each open, because step_mode_sense turns the flag off
    // when the 10-byte command fails.
    un->use_md_sns_10 = uint8_t(KOV_use_md_sns_10);
    KOV_LOG(un, CL_MDSNS, 3, LOG_CONT, "%s: unit->use_md_sns_10 %d\n", TAG, un->use_md_sns_10);
  } else {
    un->use_md_sns_10 = 0;
  }
  return step_ok();
}

open_step mode_sense_fail(int rc) {
  return step_fail(rc, open_exit::B, always(LOG_WARN, "%s: mode_sense failure, rc %d\n"));
}

open_step step_mode_sense(const open_ctx& c) {
  unit* un = c.un;
  if (un->is_sdg != 0) return step_ok();
  int rc = mode_sense(un, 0, 0x3F, POST_SNS);
  // The first repeat goes out whatever rc is, the next ones only while the command fails. That
  // makes one to three repeats, four commands in all at most.
  if (last_key(un) == KEY_ABORTED_COMMAND) {
    for (int i = 0; i < MODE_SENSE_BURST && (i == 0 || rc != 0); ++i) rc = mode_sense(un, 0, 0x3F, POST_SNS);
    if (rc != 0)
      return step_fail(rc, open_exit::B, note(3, "%s: mode_sense failure (Sense key 0xB)\n"));
  }
  // E2BIG ends the open at once, without the attempt with the 6-byte command.
  if (rc == E2BIG) return mode_sense_fail(rc);
  if (rc != 0 && un->use_md_sns_10 != 0) {
    // Stays off for the rest of the open, so read_key_path then refuses a drive enabled for
    // encryption with EINVAL.
    un->use_md_sns_10 = 0;
    KOV_LOG(un, CL_BASE, 9, LOG_CONT, "%s: mode_sns_10 failure; trying mode_sns_6...\n", TAG);
    rc = mode_sense(un, 0, 0x3F, POST_SNS);
  }
  if (rc != 0) return mode_sense_fail(rc);
  return step_ok();
}

// Page 0x25 of an encryption-enabled drive: 0, or the errno that ends the
// open.
int read_key_path(unit* un) {
  if (un->use_md_sns_10 == 0) {
    log_msg(un, LOG_WARN, "%s: The encryption drive requests md_sns_10 support!\n", TAG);
    return EINVAL;
  }
  const int rc = mode_sense(un, 0, 0x25, POST_SNS);
  KOV_LOG(un, CL_BASE, 3, LOG_NOTE,
          "%s: Tape drive has encryption capable %d, enable %d method %d and state %d).\n", TAG,
          un->enc_capable, un->enc_enabled, un->enc_method, un->enc_state);
  if (rc == 0) {
    // The proxy becomes active only with both ske and a configured key path. A missing key path
    // gives a warning and does not fail the open.
    if (un->ske != 0) {
      if (un->keypath_conf != 0)
        un->proxy_active = 1;
      else
        KOV_LOG(un, CL_BASE, 7, LOG_WARN, "%s: Key Path configure invalid!\n", TAG);
    }
    return 0;
  }
  // Without ske an unreadable page 0x25 does not matter. With it the open ends with EACCES, not
  // with the errno of the command.
  if (un->ske == 0) return 0;
  log_msg(un, LOG_WARN, "%s:Open: Mode Sense page x25 failure!\n", TAG);
  return EACCES;
}

// The write mode of system-managed encryption for an open for writing: 0,
// or the errno that ends the open.
int set_write_mode(const open_ctx& c) {
  unit* un = c.un;
  if (un->sew == SEW_ENCRYPT && (c.flags & FAPPEND) != 0) {
    log_msg(un, LOG_WARN, "%s: Write from BOP is set for O_APPEND incorrectly!\n", TAG);
    return EINVAL;
  }
  // Other values of sew leave the drive's write mode alone, and sme_state keeps its 31.
  if (un->sew != SEW_CLEAR && un->sew != SEW_ENCRYPT) return 0;
  const bool encrypt = un->sew == SEW_ENCRYPT;
  // The argument is numbered differently from sew: sew 1 passes 1, but sew 0 passes 2. Passing sew
  // through directly would be wrong for the clear mode.
  const int rc = encryption_handling(un, encrypt ? ENC_WRITE_ENCRYPTED : ENC_WRITE_CLEAR);
  if (rc == 0)
    un->sme_state = encrypt ? 1 : 0;
  else
    log_msg(un, LOG_WARN, "%s: sys_encryption_write setup failure!\n", TAG);
  return rc;  // a drive that did not take the write mode ends the open
}

open_step step_encryption(const open_ctx& c) {
  unit* un = c.un;
  if (un->is_sdg != 0 || !in_set(set_enc, un->model_code)) return step_ok();
  // A drive that cannot encrypt, or is not enabled for it, does not fail the open, even with ske
  // set; the mismatch is only noted.
  if (un->enc_capable == 0) {
    if (un->ske != 0)
      KOV_LOG(un, CL_BASE, 7, LOG_NOTE, "%s: The drive doesn't have encryption capable!\n", TAG);
    return step_ok();
  }
  if (un->enc_enabled == 0) {
    if (un->ske != 0)
      KOV_LOG(un, CL_BASE, 7, LOG_NOTE, "%s: The drive isn't enabled for encryption support!\n", TAG);
    return step_ok();
  }
  int rc = read_key_path(un);
  // The write mode is set only for an open for writing, and only after the key path step has
  // succeeded.
  if (rc == 0 && (c.flags & FWRITE) != 0) rc = set_write_mode(c);
  // The message is empty because the helpers log their own warnings; open_fail prints nothing for
  // a null format.
  if (rc != 0) return step_fail(rc, open_exit::B, {});
  return step_ok();
}

// --- step 15: the tape node's settings ---

bool tape_node(const open_ctx& c) { return c.node == KOV_NODE_TAPE && !is_gateway(c.un); }

open_step step_write_protect(const open_ctx& c) {
  unit* un = c.un;
  if (!tape_node(c)) return step_ok();
  // Bit 0x80 of the device-specific byte is the write-protect bit in the SCSI mode header. It
  // describes a loaded medium, so it counts only when the medium is ready.
  if ((c.flags & FWRITE) != 0 && (mode_device_specific(un) & 0x80) != 0 && un->medium_ready != 0)
    return step_fail(EACCES, open_exit::B, note(1, "%s: Tape is write-protected.\n"));
  un->mode_pages_pending = 0;
  return step_ok();
}

open_step step_page_25(const open_ctx& c) {
  unit* un = c.un;
  // The result of the MODE SELECT is dropped, so a drive that refuses the page does not stop the
  // open.
  if (!tape_node(c) || !in_set(fam_ent, un->model_code)) return step_ok();
  un->mode_data.page_25[8] |= 0x01;
  if (in_set(fam_6419e, un->model_code)) {
    un->mode_data.page_25[9] = un->mode_data.page_25[10] = 0;
    std::memset(un->enc_saved_25, 0, sizeof un->enc_saved_25);
  }
  (void)mode_select(un, 0, 0x25, POST_SNS);
  return step_ok();
}

open_step step_time_of_day(const open_ctx& c) {
  unit* un = c.un;
  if (!tape_node(c) || !in_set(fam_6419, un->model_code)) return step_ok();
  if (set_tod(un, POST_SNS) != 0)
    KOV_LOG(un, CL_BASE, 6, LOG_WARN, "%s: MODE_SELECT pg 0x21 failure \n", TAG);
  return step_ok();
}

open_step step_recovery_limits(const open_ctx& c) {
  unit* un = c.un;
  if (!tape_node(c) || !in_set(fam_ent, un->model_code) || KOV_set_recov_opts == 0) return step_ok();
  if (KOV_limit_recov != 0) {
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: Unconditionally setting read & write recovery < 5 seconds!\n", TAG);
    // Only the working values change. The configured ones return with the next
    // reset_working_settings.
    un->limit_read_recov.working = un->limit_write_recov.working = 1;
  }
  // A negative value means no limit is set. With -1 for both nothing is sent; with -1 for reading
  // and 0 for writing the page goes out.
  if (un->limit_read_recov.working < 0 && un->limit_write_recov.working < 0) return step_ok();
  const int rc = limit_recov(un, POST_SNS);
  if (rc != 0) return step_fail(rc, open_exit::B_no_clear, warn1("%s: MODE_SELECT pg 0x01 failure \n"));
  return step_ok();
}

open_step step_page_10(const open_ctx& c) {
  unit* un = c.un;
  if (!tape_node(c)) return step_ok();
  const bool sas = un->iface_type == 3;
  // Has to come before the MODE SELECT, which sends the page as it stands at that moment.
  prepare_device_configuration(un);
  const int rc = mode_select(un, 0, 0x10, POST_SNS);
  if (rc == 0) return step_ok();
  open_step s = step_fail(rc, open_exit::B, warn1("%s: MODE_SELECT pg 0x10 failure \n"));
  // Adds a hint to the failure without changing its errno: a block size of 1022 leaves a remainder
  // of 2 and gets the second line, while 1024 and 0 do not.
  if (sas && un->blksz.working % 4 != 0)
    s.extra = "%s: Open failure: The block size must be multiple of 4 for SAS drive! \n";
  return s;
}

open_step step_page_0f(const open_ctx& c) {
  unit* un = c.un;
  if (!tape_node(c) || !in_set(fam_lto3p, un->model_code) || un->compression == 0) return step_ok();
  // Bit 0x80 of byte 2 is the compression enable bit of the SCSI data compression page. Without
  // the compression bit in the minor number the page is not sent at all, and the drive keeps its
  // setting.
  un->mode_data.page_0F[2] |= 0x80;
  const int rc = mode_select(un, 0, 0x0F, POST_SNS);
  if (rc != 0) return step_fail(rc, open_exit::B, warn1("%s: MODE_SELECT pg 0xF failure \n"));
  return step_ok();
}

// FAPPEND: the tape between the two filemarks that end the recorded data.
open_step step_append(const open_ctx& c) {
  unit* un = c.un;
  if (!tape_node(c) || (c.flags & FAPPEND) == 0) return step_ok();
  // For a tape of data, filemark, filemark: the search starts at the beginning, runs past the two
  // filemarks in a row, then goes back over one. The next write therefore replaces the second
  // filemark and continues after the first.
  int rc = rewind(un, 0);
  if (rc != 0) return step_fail(rc, open_exit::B, warn1("%s: rewind failure\n"));
  if (in_set(fam_lto, un->model_code)) {
    if ((rc = pseudo_space(un, 2, 2, 0)) != 0)
      return step_fail(rc, open_exit::B, warn1("%s: Pseudo space sequential FM failure\n"));
  } else if ((rc = space(un, 2, 2, 0)) != 0) {
    return step_fail(rc, open_exit::B, warn1("%s: space failure\n"));
  }
  if ((rc = space(un, -1, 1, 0)) != 0) return step_fail(rc, open_exit::B, warn1("%s: space failure\n"));
  return step_ok();
}

open_step step_position(const open_ctx& c) {
  unit* un = c.un;
  // Follows step_append, so the position read is the one the session starts from. Without a ready
  // medium the command is not sent.
  if (!tape_node(c) || un->medium_ready == 0) return step_ok();
  std::memset(un->rdposdat_t, 0, sizeof un->rdposdat_t);
  const int rc = read_position(un, 1, 0);
  if (rc != 0) return step_fail(rc, open_exit::B, warn1("%s: read_position failure\n"));
  if (kov_on(un, CL_BASE, 9)) dump_bytes(un, "READ POSITION DATA:", un->rdposdat_t, sizeof un->rdposdat_t);
  return step_ok();
}

// --- step 16: the LUN map of a gateway in front of the device ---

open_step step_gateway_map(const open_ctx& c) {
  unit* un = c.un;
  if (is_gateway(un)) return step_ok();
  KOV_LOG(un, CL_GATE, 1, LOG_CONT, "%s: unit->lun %d\n", TAG, int(un->lun));
  for (uint32_t i = 0; i < KOV_MAX_GATES; ++i) {
    const gate_head_rec& g = kov_gate_head[i];
    KOV_LOG(un, CL_GATE, 1, LOG_CONT, "%s: unit->p_dinfp 0x%llx, gate[%d].p_dinfp 0x%llx\n", TAG,
            (unsigned long long)(uintptr_t)un->p_dinfp, int(i), (unsigned long long)(uintptr_t)g.p_dinfp);
    // The entry in use whose parent node is also the unit's parent is the gateway in front of this
    // device. The first match ends the search, with or without a row for the LUN.
    if (g.dip == nullptr || g.p_dinfp != un->p_dinfp) continue;
    un->gw_behind = 1;
    // Cleared before the search, so that a LUN no longer in the table does not keep the mapping of
    // an earlier open.
    un->gw_mapped = 0;
    un->gw_bus = un->gw_target = un->gw_lun = 0;
    // The smaller of the stated count and what the table size can hold, so the loop stays within
    // the table: a count of 10 with room for 8 rows gives 8. A missing table gives 0.
    const uint64_t rows =
        g.gate_tabp == nullptr ? 0 : std::min<uint64_t>(g.count, g.tabsize / sizeof(gate_map_row));
    if (kov_on(un, CL_GATE, 1)) {
      log_msg(un, LOG_CONT, "%s: idx %d, gate_tabp 0x%llx, tabsize %d", TAG, int(i),
              (unsigned long long)(uintptr_t)g.gate_tabp, int(g.tabsize));
      dump_bytes(un, "GATE TAB:", g.gate_tabp, size_t(rows * sizeof(gate_map_row)));
    }
    for (uint64_t r = 0; r < rows; ++r) {
      const gate_map_row& row = g.gate_tabp[r];
      if (row.lun != un->lun) continue;
      un->gw_mapped = 1;
      un->gw_bus = row.bus;
      un->gw_target = row.target;
      un->gw_lun = row.dev_lun;
      break;
    }
    break;
  }
  // Only this model needs a mapping to be opened behind a gateway; the others go on with gw_mapped
  // 0.
  if (un->model_code == MODEL_6251 && un->gw_behind != 0 && un->gw_mapped == 0)
    return step_fail(ENODEV, open_exit::B_no_clear,
                     warn1("%s: Cannot obtain valid LUN mapping for device.\n"));
  return step_ok();
}

// --- step 17: open ---

int open_success(const open_ctx& c) {
  unit* un = c.un;
  // State and adapter count are both set before kov_busy_exit gives up the busy flags. In the
  // other order another open or a close could find the node open but not yet counted.
  open_set_state(un, c.state, NODE_OPEN);
  kov_usage_count(un, c.node);
  kov_busy_exit(un);
  if (kov_on(un, CL_2ND, 3)) {
    log_msg(un, LOG_CONT, "%s: &unit->bufp           0x%llx \n", TAG, (unsigned long long)(uintptr_t)&un->bufp);
    log_msg(un, LOG_CONT, "%s: &unit->pktp           0x%llx \n", TAG, (unsigned long long)(uintptr_t)&un->pktp);
    log_msg(un, LOG_CONT, "%s: &unit->save_bufp      0x%llx \n", TAG,
            (unsigned long long)(uintptr_t)&un->save_bufp);
    log_msg(un, LOG_CONT, "%s: &unit->save_pktp      0x%llx \n", TAG,
            (unsigned long long)(uintptr_t)&un->save_pktp);
    if ((KOV_dmask & 1) != 0) delay(clock_t_k(ONE_SEC));
  }
  KOV_EXIT(un, TAG, 0);
  return 0;
}

using step_fn = open_step (*)(const open_ctx&);

// The preparation in its order.
constexpr step_fn steps[] = {
    step_minor_bits,         // 1  node bits of the minor
    step_resets,             // 2  per-open resets
    step_sim_level,          // 3  SIM posting level
    step_capabilities,       // 4  adapter capabilities
    step_encryption_state,   // 5  encryption state
    step_settings_trace,     // 6
    step_timeouts,           // 7  command timeouts by model
    step_sense_reset,        // 8
    step_cdb_area,           // 9  the CDB build area
    step_runtime_attributes, // 10
    step_identity,           // 11
    step_readiness,          // 12 TEST UNIT READY loop
    step_reservation,        //    and the reservation
    step_mode_reset,         // 13
    step_mode_sense,         // 14 mode sense
    step_encryption,         //    and encryption set-up
    step_write_protect,      // 15 tape node: write protection
    step_page_25,            //    page 0x25
    step_time_of_day,        //    page 0x21
    step_recovery_limits,    //    page 0x01
    step_page_10,            //    page 0x10
    step_page_0f,            //    page 0x0F
    step_append,             //    FAPPEND positioning
    step_position,           //    READ POSITION
    step_gateway_map,        // 16
};

}  // namespace

// Expects the unit with both busy flags taken by KOV_open, and gives them up on success and on
// failure. The exit a step names fits its place: those up to the reservation use closed or A,
// those after it a form of B. Moving a step across step_reservation means changing its exit too.
int open_prepare(const open_ctx& c) {
  for (step_fn step : steps) {
    const open_step s = step(c);
    // The exit field decides, not rc: a step that returned an errno with open_exit::none would
    // count as successful.
    if (s.exit != open_exit::none) return open_fail(c, s);
  }
  return open_success(c);
}
