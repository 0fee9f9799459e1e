// Tape parameter ioctls: one parameter by its type (STIOC_GET_PARM,
// STIOC_SET_PARM) and the older group 'O' commands: the parameter block,
// the inquiry and sense records, the position query and set.  Display and
// flush are the tape family's handlers.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "src/access/builders.h"
#include "src/ioctl/handlers.h"
#include "src/core/log.h"
#include "src/access/mode_pages.h"
#include "src/core/models.h"
#include "src/access/subpage_buffer.h"

namespace {

constexpr const char* kTag = IOC_TAG;

// Parameter types.
enum parm_type : uint8_t {
  // The numbers are what callers put in the record's type byte, so they are part of the ioctl
  // interface and cannot be renumbered. Values in the gaps, such as 12 or 134, match no case and
  // no flag row and end in EINVAL.
  PARM_BLKSIZE = 1,
  PARM_COMPRESSION = 2,
  PARM_BUFFERING = 3,
  PARM_IMMEDIATE = 4,
  PARM_TRAILER = 5,
  PARM_WRITE_PROTECT = 6,
  // Can be read but not set: set_parm sends it to the invalid-type exit, as it does
  // PARM_MAX_BLKSIZE.
  PARM_PAGE20 = 7,
  PARM_CAPACITY = 8,
  PARM_SILI = 9,
  PARM_DATASAFE = 10,
  PARM_PEW_SIZE = 11,
  PARM_CLOSE_FM = 128,
  PARM_ALT_READ_FM = 129,
  PARM_LIMIT_READ_RECOV = 130,
  PARM_LIMIT_WRITE_RECOV = 131,
  PARM_READ_ODD_FIXBLK = 132,
  PARM_READ_MULT_ODD_FIXBLK = 133,
  PARM_ALT_VB_SILI = 136,
  PARM_MAX_BLKSIZE = 138,
};

// Compression from the device status log page.
constexpr model_set compression_by_log = fam_lto3p;
// Capacity scaling by SET CAPACITY and the remaining-capacity log page.
constexpr model_set capacity_by_command = fam_lto2p;
// The programmable early warning size.
constexpr model_set pew_models = fam_lto | model_codes({42, 43});

// The immediate settings as one value: 1 all, 2 rewind, 3 filemarks, 5
// rewind and filemarks, 0 none.
struct immediate_form {
  // The caller's number for the combination. There is no row for 4, so setting 4 is refused.
  uint32_t value;
  uint8_t immediate, rew_immediate, wfm_immediate;
};
// Rows read value, immediate, rew_immediate, wfm_immediate. Value 1 sets only the first flag and
// clears the other two. immediate_value is the inverse and must be kept in step with this table.
constexpr immediate_form kImmediateForms[] = {
    {0, 0, 0, 0}, {1, 1, 0, 0}, {2, 0, 1, 0}, {3, 0, 0, 1}, {5, 0, 1, 1},
};

// The general flag is tested first because set_block can turn it on while leaving the rewind and
// filemark flags as they were; the answer is then 1 whatever those two hold. The test for both
// flags has to come before the single ones, or 5 would be reported as 2.
uint32_t immediate_value(const unit* un) {
  if (un->immediate.working != 0) return 1;
  if (un->rew_immediate.working != 0 && un->wfm_immediate.working != 0) return 5;
  if (un->rew_immediate.working != 0) return 2;
  if (un->wfm_immediate.working != 0) return 3;
  return 0;
}

// The parameters kept only in the unit, as flags (value != 0) by type.
struct flag_parm {
  uint8_t type;
  // A pointer to the unit's member, so one piece of code in get_parm and one in set_parm serve
  // each row. Only the working copy of the setting is touched.
  setting_wc<uint8_t> unit::*member;
};
// A type listed here must not also have its own case in the switches of get_parm or set_parm,
// since the case would be taken first. Supporting another plain flag takes just a row and its
// enumerator.
constexpr flag_parm kFlagParms[] = {
    {PARM_TRAILER, &unit::trailer},
    {PARM_SILI, &unit::sili},
    {PARM_ALT_READ_FM, &unit::alt_read_fm},
    {PARM_READ_ODD_FIXBLK, &unit::read_odd_fixblk},
    {PARM_READ_MULT_ODD_FIXBLK, &unit::read_mult_odd_fixblk},
    {PARM_ALT_VB_SILI, &unit::alt_vb_sili},
};
// Returns nullptr for a type that is no flag, which both callers turn into the invalid-type error.
const flag_parm* flag_parm_of(uint8_t type) {
  for (const flag_parm& f : kFlagParms)
    if (f.type == type) return &f;
  return nullptr;
}

// The recovery limits, signed -1, 0, 1.
setting_wc<int8_t> unit::*recovery_member(uint8_t type) {
  // Any type other than the read limit selects the write limit, so callers must pass one of the
  // two recovery types, as the case labels in get_parm and set_parm ensure.
  return type == PARM_LIMIT_READ_RECOV ? &unit::limit_read_recov : &unit::limit_write_recov;
}

// With a device-specific byte of 0x90, the shift gives 9 and the mask drops the write-protect bit,
// leaving mode 1.
uint8_t buffered_mode(const unit* un) { return (header_device_specific(un) >> 4) & 0x07; }
void set_buffered_mode(unit* un, uint8_t mode) {
  // A reference into the unit's mode data, so this changes only the copy in memory; the drive sees
  // it when the caller issues its mode select.
  uint8_t& dsp = header_device_specific_ref(un);
  // Clears bits 4-6 and keeps the rest, write protect included: 0xA0 with mode 1 becomes 0x80 |
  // 0x10 = 0x90.
  dsp = static_cast<uint8_t>((dsp & ~0x70) | ((mode & 0x07) << 4));
}

// The transfer limit follows the early-warning size and the logical block
// protection of the unit.
void update_xfer_limit(unit* un) {
  // A nonzero early-warning size settles the answer by itself, so pew_size must be stored before
  // this is called. Both callers do so.
  if (un->pew_size != 0) {
    un->xfer_limit = 0;
    return;
  }
  const uint8_t* lbp = un->lbp_info;
  // Byte 1 is the protection method, bytes 3 and 4 the write and read flags, as ioc_query_lbp
  // fills them. The limit is lifted only for method 1 with at least one of the flags on; method 1
  // with both off still gives 1. ioc_set_lbp applies the same rule, so the two have to change
  // together.
  un->xfer_limit = lbp[1] == 1 && (lbp[3] == 1 || lbp[4] == 1) ? 0 : 1;
}

// Bytes of the device configuration extension subpage (page 0x10 subpage
// 0x01) in the subpage buffer, after the 8-byte mode header.
constexpr size_t SP_PS_BYTE = 8;       // bit 7 PS
constexpr size_t SP_DATASAFE_BYTE = 13;  // bits 7-4
constexpr size_t SP_PEW_SIZE = 14;     // two bytes, big-endian

// --- GET ---

int get_parm(unit* un, uint8_t type, uint32_t* value) {
  int rc = 0;
  switch (type) {
    case PARM_BLKSIZE:
      if ((rc = mode_sense(un, 0, 0x10, POST_SNS)) != 0) return rc;
      // In this mode the descriptor carries a substitute length while the unit's block size is 0,
      // meaning variable. Taking the descriptor's length here would turn variable mode into a
      // fixed size, so blksz is left at 0 and 0 is what the caller gets.
      if (un->alt_vb_sili.working != 0 && un->blksz.working == 0 && un->model_code != 3) {
        put_be(un->mode_data.blk_desc, 4, un->altvb_blksz.working, 4);
      } else {
        un->blksz.working = block_length(un);
      }
      *value = un->blksz.working;
      return 0;
    case PARM_COMPRESSION:
      // These models answer from log page 0x11, where bit 4 of byte 8 is reduced to 0 or 1; the
      // others return byte 14 of mode page 0x10 as it stands.
      if (in_set(compression_by_log, un->model_code)) {
        if ((rc = log_sense(un, 0, 0x11, 0, 0, 0, POST_SNS)) != 0) return rc;
        un->compression = (un->log_data[8] & 0x10) != 0 ? 1 : 0;
      } else {
        if ((rc = mode_sense(un, 0, 0x10, POST_SNS)) != 0) return rc;
        un->compression = un->mode_data.page_10[14];
      }
      *value = un->compression;
      return 0;
    case PARM_BUFFERING:
      if ((rc = mode_sense(un, 0, 0x10, POST_SNS)) != 0) return rc;
      un->buffering.working = buffered_mode(un);
      *value = un->buffering.working;
      return 0;
    case PARM_IMMEDIATE: *value = immediate_value(un); return 0;
    case PARM_WRITE_PROTECT:
      // Three sources for one answer. Model 1 and the LTO drives give 0 or 1 from bit 7 of the
      // mode header, whichever page was asked for. The remaining models return the whole flag byte
      // of page 0x23, so there the value can be more than 1.
      if (un->model_code == 1) {
        if ((rc = mode_sense(un, 0, 0x00, POST_SNS)) != 0) return rc;
        *value = header_device_specific(un) >> 7;
      } else if (in_set(fam_lto, un->model_code)) {
        if ((rc = mode_sense(un, 0, 0x01, POST_SNS)) != 0) return rc;
        *value = header_device_specific(un) >> 7;
      } else {
        if ((rc = mode_sense(un, 0, 0x23, POST_SNS)) != 0) return rc;
        *value = un->mode_data.page_23[10];
      }
      return 0;
    case PARM_PAGE20:
      if ((rc = mode_sense(un, 0, 0x20, POST_SNS)) != 0) return rc;
      *value = un->mode_data.page_20[2];
      return 0;
    case PARM_CAPACITY:
      // The result is not the percentage given to set_capacity_scaling: these models report a
      // four-byte count from log page 0x31, the others one byte of page 0x23. On a failed log
      // sense the value is set to 0 along with the error.
      if (in_set(capacity_by_command, un->model_code)) {
        un->lgsns_pc = 0x40;
        rc = log_sense(un, 0, 0x31, 0, 0, 0, POST_SNS);
        *value = rc == 0 ? static_cast<uint32_t>(get_be(un->log_data, 24, 4)) : 0;
        return rc;
      }
      if ((rc = mode_sense(un, 0, 0x23, POST_SNS)) != 0) return rc;
      *value = un->mode_data.page_23[12];
      return 0;
    case PARM_DATASAFE: {
      SubpageBuffer sp(un);
      const ModeHeaderScope header_scope(un);
      if (!sp.allocated()) {
        KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: Error allocating buffer.\n", kTag);
        return ENOMEM;
      }
      // The buffer has to be lent before the sense, which delivers the subpage into it, and only
      // after the allocation test has passed.
      sp.lend();
      if ((rc = mode_sense_subpage(un, 0, 0x10, 0x01, POST_SNS)) != 0) return rc;
      *value = sp.bytes()[SP_DATASAFE_BYTE] >> 4;
      // Kept in the unit because set_pew_size writes this mode back into the same subpage.
      un->datasafe_mode = static_cast<uint8_t>(*value);
      return 0;
    }
    case PARM_PEW_SIZE: {
      if (!in_set(pew_models, un->model_code)) return EINVAL;
      SubpageBuffer sp(un);
      const ModeHeaderScope header_scope(un);
      if (!sp.allocated()) {
        KOV_LOG(un, CL_BASE, 3, LOG_WARN, "%s: Error allocating buffer.\n", kTag);
        return ENOMEM;
      }
      sp.lend();
      rc = mode_sense_subpage(un, 0, 0x10, 0x01, POST_SNS);
      KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: mode_sense_subpage() rc=%d\n", kTag, rc);
      if (rc != 0) return rc;
      *value = static_cast<uint32_t>(get_be(sp.bytes(), SP_PEW_SIZE, 2));
      // Reading the size also brings the unit up to date. Bytes 0x01 0xF4, for instance, give 500,
      // and the transfer limit then becomes 0.
      un->pew_size = *value;
      update_xfer_limit(un);
      return 0;
    }
    case PARM_CLOSE_FM: *value = un->close_fm.working; return 0;
    case PARM_LIMIT_READ_RECOV:
    case PARM_LIMIT_WRITE_RECOV:
      *value = static_cast<uint32_t>(int32_t{(un->*recovery_member(type)).working});
      return 0;
    case PARM_MAX_BLKSIZE: *value = un->max_block_size; return 0;
    default: break;
  }
  // Reached only by types without a case above, so the flag rows and the error for unknown types
  // share this tail.
  if (const flag_parm* f = flag_parm_of(type)) {
    *value = (un->*(f->member)).working;
    return 0;
  }
  KOV_LOG(un, CL_BASE, 3, LOG_WARN, "%s: invalid parm type %d\n", kTag, type);
  return EINVAL;
}

// --- SET ---

int invalid_value(unit* un, uint32_t value) {
  KOV_LOG(un, CL_BASE, 3, LOG_WARN, "%s: Invalid parm value 0x%x\n", kTag, value);
  return EINVAL;
}

// Write protection on a drive with page 0x23: byte 10 carries the medium's
// protection flags; a WORM or physically protected medium keeps them.
int set_write_protect_23(unit* un, int32_t value) {
  int rc = mode_sense(un, 0, 0x23, POST_SNS);
  if (rc != 0) return rc;
  uint8_t flags = un->mode_data.page_23[10];
  // Tested before the value is looked at, so such a medium gives EACCES even for a value that
  // would otherwise be invalid.
  if ((flags & 0x81) != 0) {
    KOV_LOG(un, CL_BASE, 3, LOG_NOTE, "%s: Tape WORM or physically write protected.\n", kTag);
    return EACCES;
  }
  // The accepted nonzero values are the bit to set, written in decimal: 16 is 0x10 and 64 is 0x40.
  // Value 0 sets nothing and leaves the work to the two lines below.
  switch (value) {
    case 0: break;
    case 1: flags |= 0x01; break;
    case 16: flags |= 0x10; break;
    case 64: flags |= 0x40; break;
    default: return invalid_value(un, static_cast<uint32_t>(value));
  }
  // A 0x10 left from before is turned into 0x08 unless it is the form being asked for. With flags
  // 0x10, value 0 gives 0x08 and value 1 gives 0x09.
  if (value != 16 && (flags & 0x10) != 0) flags = static_cast<uint8_t>((flags | 0x08) & ~0x10);
  // The same for the other form, 0x40 becoming 0x20. A request for 16 on flags 0x40 passes through
  // 0x50 and ends as 0x30.
  if (value != 64 && (flags & 0x40) != 0) flags = static_cast<uint8_t>((flags | 0x20) & ~0x40);
  un->medium_flags = flags;
  un->mode_data.page_23[10] = flags;
  return mode_select(un, 0, 0x23, POST_SNS);
}

int set_write_protect(unit* un, uint32_t value) {
  // Only the lowest bit of the value counts on this model, so 2 lifts the protection just as 0
  // does. unprotects repeats that rule and must follow any change here.
  if (un->model_code == 1) {
    int rc = mode_sense(un, 0, 0x00, POST_SNS);
    if (rc != 0) return rc;
    uint8_t& dsp = header_device_specific_ref(un);
    dsp = static_cast<uint8_t>((dsp & 0x7F) | ((value & 1) << 7));
    return mode_select(un, 0, 0x00, POST_SNS);
  }
  if (in_set(fam_lto, un->model_code)) {
    KOV_LOG(un, CL_BASE, 1, LOG_NOTE, "%s: Logical write protect not supported for this device.\n",
            kTag);
    return EINVAL;
  }
  return set_write_protect_23(un, static_cast<int32_t>(value));
}

// The forms of the write protect parameter that lift a protection.
bool unprotects(const unit* un, uint32_t value) {
  // Decides whether set_parm asks for a node opened for writing. It must cover each value that
  // set_write_protect treats as lifting, or a read-only open could remove the protection.
  return un->model_code == 1 ? (value & 1) == 0 : value == 0;
}

int set_capacity_scaling(unit* un, uint32_t value) {
  if (in_set(capacity_by_command, un->model_code)) {
    // The check precedes the arithmetic, so the product stays at or below 6,553,500 and cannot
    // overflow 32 bits.
    if (value < 1 || value > 100) return invalid_value(un, value);
    // Scales a percentage to the 16-bit range of the command: 100 gives 65535, and 50 gives 32767
    // because the division truncates.
    return set_capacity(un, value * 65535 / 100, POST_SNS);
  }
  const int rc = mode_sense(un, 0, 0x23, POST_SNS);
  if (rc != 0) return rc;
  un->mode_data.page_23[11] = 1;
  un->mode_data.page_23[12] = static_cast<uint8_t>(value);
  return mode_select(un, 0, 0x23, POST_SNS);
}

int set_datasafe(unit* un, uint32_t value) {
  SubpageBuffer sp(un);
  const ModeHeaderScope header_scope(un);
  if (!sp.allocated()) {
    KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: Error allocating buffer.\n", kTag);
    return ENOMEM;
  }
  PgSaveScope ps;
  sp.lend();
  // Read, change, write back: the subpage also holds fields that are not being set, such as the
  // early-warning size, and the select sends the whole of it.
  int rc = mode_sense_subpage(un, 0, 0x10, 0x01, POST_SNS);
  if (rc != 0) {
    KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: Mode Sense(pg x10 subpf x01) fail.", kTag);
    return rc;
  }
  std::span<uint8_t> b = sp.bytes();
  // The page's PS bit says whether the drive can save it, and a save is requested only then. It
  // has to be read before the next line clears it, since PS is reserved in mode select data: 0xD0
  // gives pg_save 1 and leaves 0x50.
  pg_save = b[SP_PS_BYTE] >> 7;
  b[SP_PS_BYTE] &= 0x7F;
  // The mode goes into the high half and the low half is kept, so 0x13 with value 2 becomes 0x23.
  b[SP_DATASAFE_BYTE] = static_cast<uint8_t>((b[SP_DATASAFE_BYTE] & 0x0F) | ((value << 4) & 0xF0));
  if (kov_on(un, CL_BASE, 9)) dump_bytes(un, "MODE SELECT DATASAFE", b);
  rc = mode_select_subpage(un, 0, 0x10, 0x01, POST_SNS);
  if (rc == 0) {
    // Updated only after the drive has accepted the select, so a refusal leaves the earlier mode
    // for set_pew_size to use.
    un->datasafe_mode = static_cast<uint8_t>(value);
  } else {
    KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: Mode Select(pg x10 subpf x01) fail.", kTag);
  }
  return rc;
}

int set_pew_size(unit* un, uint32_t value) {
  if (!in_set(pew_models, un->model_code)) return EINVAL;
  SubpageBuffer sp(un);
  const ModeHeaderScope header_scope(un);
  if (!sp.allocated()) {
    KOV_LOG(un, CL_BASE, 7, LOG_WARN, "%s: Error allocating buffer.\n", kTag);
    return ENOMEM;
  }
  PgSaveScope ps;
  sp.lend();
  int rc = mode_sense_subpage(un, 0, 0x10, 0x01, POST_SNS);
  KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: pew mode_sense rc=%d\n", kTag, rc);
  if (rc != 0) return rc;
  std::span<uint8_t> b = sp.bytes();
  pg_save = b[SP_PS_BYTE] >> 7;
  b[SP_PS_BYTE] = static_cast<uint8_t>((b[SP_PS_BYTE] & 0x7F) | 0x40);
  // The mode comes from the unit, not from the sense just made, so changing the early-warning size
  // also writes whichever mode un->datasafe_mode holds at that moment.
  b[SP_DATASAFE_BYTE] =
      static_cast<uint8_t>((b[SP_DATASAFE_BYTE] & 0x0F) | ((un->datasafe_mode << 4) & 0xF0));
  put_be(b, SP_PEW_SIZE, value & 0xFFFF, 2);
  if (kov_on(un, CL_BASE, 9)) dump_bytes(un, "MODE SELECT PEWSIZE", b);
  rc = mode_select_subpage(un, 0, 0x10, 0x01, POST_SNS);
  KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: pew mode_select rc=%d\n", kTag, rc);
  if (rc != 0) return rc;
  un->pew_size = value;
  update_xfer_limit(un);
  return 0;
}

int set_recovery(unit* un, uint8_t type, int32_t value) {
  (un->*recovery_member(type)).working = static_cast<int8_t>(value > 0 ? 1 : value < 0 ? -1 : 0);
  // With both limits at -1 there is nothing to send and the call succeeds without a command. As
  // soon as either is 0 or 1, limit_recov is issued, using the limits stored in the unit.
  if (un->limit_read_recov.working < 0 && un->limit_write_recov.working < 0) return 0;
  return limit_recov(un, POST_SNS);
}

// Takes the whole call and not just the unit because ioc_need_write needs it for the parameters
// that can expose or resize the medium.
int set_parm(ioc_call& c, uint8_t type, uint32_t value) {
  unit* un = c.un;
  int rc = 0;
  switch (type) {
    case PARM_BLKSIZE:
      // Refused before any command goes out; 0, the variable mode, passes this test.
      if (value > un->max_block_size) {
        KOV_LOG(un, CL_BASE, 3, LOG_WARN, "%s: blksz value %d invalid\n", kTag, int(value));
        return EINVAL;
      }
      return set_block_size(un, value);
    case PARM_COMPRESSION:
      if ((rc = mode_sense(un, 0, 0x10, POST_SNS)) != 0) return rc;
      un->compression = value != 0 ? 1 : 0;
      un->mode_data.page_10[14] = un->compression;
      if ((rc = mode_select(un, 0, 0x10, POST_SNS)) != 0) return rc;
      // Switching compression on takes a second select, of page 0x0F, on these models. Elsewhere,
      // and when switching off, page 0x10 is enough.
      if (!in_set(compression_by_log, un->model_code) || un->compression == 0) return 0;
      un->mode_data.page_0F[2] |= 0x80;  // DCE
      return mode_select(un, 0, 0x0F, POST_SNS);
    case PARM_BUFFERING:
      if ((rc = mode_sense(un, 0, 0x10, POST_SNS)) != 0) return rc;
      un->buffering.working = value != 0 ? 1 : 0;
      set_buffered_mode(un, un->buffering.working);
      return mode_select(un, 0, 0x10, POST_SNS);
    case PARM_IMMEDIATE:
      for (const immediate_form& f : kImmediateForms) {
        if (f.value != value) continue;
        un->immediate.working = f.immediate;
        un->rew_immediate.working = f.rew_immediate;
        un->wfm_immediate.working = f.wfm_immediate;
        return 0;
      }
      return invalid_value(un, value);
    // Lifting the protection, and a new capacity, need a node open for
    // writing; adding protection does not.
    case PARM_WRITE_PROTECT:
      // The access test runs before the model is considered, so an LTO drive opened read-only
      // answers value 0 with EACCES, and EINVAL only when opened for writing.
      if (unprotects(un, value) && (rc = ioc_need_write(c, kTag)) != 0) return rc;
      return set_write_protect(un, value);
    case PARM_CAPACITY:
      if ((rc = ioc_need_write(c, kTag)) != 0) return rc;
      return set_capacity_scaling(un, value);
    case PARM_DATASAFE: return set_datasafe(un, value);
    case PARM_PEW_SIZE: return set_pew_size(un, value);
    // The minimum is taken at 32 bits, before narrowing, so 256 becomes 2 and does not wrap to 0.
    case PARM_CLOSE_FM: un->close_fm.working = static_cast<uint8_t>(std::min<uint32_t>(value, 2)); return 0;
    case PARM_LIMIT_READ_RECOV:
    // The cast brings back the sign of the caller's unsigned field: 0xFFFFFFFF arrives in
    // set_recovery as -1.
    case PARM_LIMIT_WRITE_RECOV: return set_recovery(un, type, static_cast<int32_t>(value));
    case PARM_PAGE20:
    case PARM_MAX_BLKSIZE: break;
    default:
      if (const flag_parm* f = flag_parm_of(type)) {
        (un->*(f->member)).working = value != 0 ? 1 : 0;
        return 0;
      }
      break;
  }
  KOV_LOG(un, CL_BASE, 3, LOG_WARN, "%s: Invalid parm type 0x%x\n", kTag, type);
  return EINVAL;
}

// The parameter block's fields in the caller's layout.
template <class Block>
int query_block(unit* un, Block& r) {
  // One sense of page 0x10 supplies block size, buffering and compression; trailer and immediate
  // come from the unit alone.
  const int rc = mode_sense(un, 0, 0x10, POST_SNS);
  if (rc != 0) return rc;
  // In variable mode with alt_vb_sili the descriptor holds the substitute length, so the unit's 0
  // is kept and reported.
  if (!(un->alt_vb_sili.working != 0 && un->blksz.working == 0)) un->blksz.working = block_length(un);
  un->buffering.working = buffered_mode(un);
  un->compression = un->mode_data.page_10[14];
  r.block_size = un->blksz.working;
  r.buffering = un->buffering.working;
  r.compression = un->compression;
  r.trailer = un->trailer.working;
  r.immediate = un->immediate.working;
  return 0;
}

// Sets the five parameters with a single sense and select of page 0x10. A template because the two
// caller layouts have the same field names at different types or offsets.
template <class Block>
int set_block(unit* un, const Block& r) {
  if (r.block_size > un->max_block_size) return EINVAL;
  const int rc = mode_sense(un, 0, 0x10, POST_SNS);
  if (rc != 0) return rc;
  un->blksz.working = r.block_size;
  // Has to follow the store of the new block size, since it asks whether that size, not the
  // previous one, is variable.
  const bool dummy = un->alt_vb_sili.working != 0 && un->blksz.working == 0;
  put_be(un->mode_data.blk_desc, 4, dummy ? un->altvb_blksz.working : un->blksz.working, 4);
  un->buffering.working = r.buffering;
  un->compression = r.compression;
  un->trailer.working = r.trailer;
  un->immediate.working = r.immediate;
  set_buffered_mode(un, un->buffering.working);
  un->mode_data.page_10[14] = un->compression;
  return mode_select(un, 0, 0x10, POST_SNS);
}

}  // namespace

// The record is stored back even after an error, which does no harm to the caller: the entry
// copies it out only on success.
int ioc_get_parm(ioc_call& c) {
  stioc_parm_t r = ioc_load<stioc_parm_t>(c.un);
  const int rc = get_parm(c.un, r.type, &r.value);
  ioc_store(c.un, r);
  return rc;
}

int ioc_set_parm(ioc_call& c) {
  const stioc_parm_t r = ioc_load<stioc_parm_t>(c.un);
  return set_parm(c, r.type, r.value);
}

int ioc_qryp(ioc_call& c) {
  int rc;
  if (c.ilp32()) {
    // Loaded first, though it is an output record, so that any field query_block does not fill
    // goes back as the caller sent it.
    parm_block32_t r = ioc_load<parm_block32_t>(c.un);
    if ((rc = query_block(c.un, r)) == 0) ioc_store(c.un, r);
  } else {
    parm_block_t r = ioc_load<parm_block_t>(c.un);
    if ((rc = query_block(c.un, r)) == 0) ioc_store(c.un, r);
  }
  return rc;
}

int ioc_setp(ioc_call& c) {
  return c.ilp32() ? set_block(c.un, ioc_load<parm_block32_t>(c.un))
                   : set_block(c.un, ioc_load<parm_block_t>(c.un));
}

int ioc_qryinquiry(ioc_call& c) {
  unit* un = c.un;
  const int rc = inquiry(un, -1, POST_SNS);
  if (rc != 0) return rc;
  qry_inquiry_t r = ioc_load<qry_inquiry_t>(un);
  std::memcpy(r.inquiry, un->inq_data, sizeof r.inquiry);
  ioc_store(un, r);
  return 0;
}

int ioc_qrysense(ioc_call& c) {
  unit* un = c.un;
  qry_sense_t r = ioc_load<qry_sense_t>(un);
  // Type 2 accepts the sense the unit already holds, if there is any. Other types, or type 2 with
  // nothing held, ask the drive, which replaces the held sense.
  if (!(un->curr_sns_bytes != 0 && r.sense_type == 2)) {
    if (int rc = request_sense(un, 0); rc != 0) return rc;
  }
  std::memcpy(r.sense, un->sense_data, sizeof r.sense);
  // Taken after the possible request above, so it describes the sense being returned.
  r.count = static_cast<int32_t>(un->curr_sns_bytes);
  ioc_store(un, r);
  return 0;
}

int ioc_qrypos(ioc_call& c) {
  unit* un = c.un;
  qry_position_t r = ioc_load<qry_position_t>(un);
  // The caller's block_type chooses which position is read; the fields below are then decoded from
  // the unit's copy of the drive's big-endian answer.
  const int rc = read_position(un, r.block_type, 0);
  if (rc != 0) return rc;
  r.eop = (un->rdposdat_t[RDPOS_FLAGS] & 0x40) != 0 ? 1 : 0;
  r.curpos = static_cast<uint32_t>(get_be(un->rdposdat_t, RDPOS_FIRSTB, 4));
  r.lbot = static_cast<uint32_t>(get_be(un->rdposdat_t, RDPOS_LASTB, 4));
  ioc_store(un, r);
  return 0;
}

int ioc_setpos(ioc_call& c) {
  unit* un = c.un;
  const qry_position_t r = ioc_load<qry_position_t>(un);
  const int rc = locate(un, r.curpos, r.block_type, un->immediate.working, POST_SNS);
  // Reads the position again after a successful locate, so the unit's position data matches the
  // new place. A failure of that read becomes the command's result even though the locate itself
  // succeeded.
  return rc != 0 ? rc : read_position(un, 1, 0);
}
