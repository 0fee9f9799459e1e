// Tape operation and status ioctls: the tape operations, the status record,
// the drive-type description, medium and density information, buffer
// flush, display messages, density and block-limit reports, the device
// number from the serial number, and medium formatting.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "src/access/builders.h"
#include "src/core/globals.h"
#include "src/ioctl/handlers.h"
#include "src/core/log.h"
#include "src/core/models.h"

namespace {

constexpr const char* kTag = IOC_TAG;

// The device-specific byte of the mode header: buffered mode (bits 4-6),
// write protect (bit 7); and the header's medium type byte.
uint8_t device_specific(const unit* un) { return un->mode_data.header[un->use_md_sns_10 ? 3 : 2]; }
// The medium type sits one byte later in the 10-byte form because that header opens with a
// two-byte data length where the 6-byte form has one. use_md_sns_10 must therefore still describe
// the MODE SENSE that filled the header.
uint8_t medium_type(const unit* un) { return un->mode_data.header[un->use_md_sns_10 ? 2 : 1]; }

// The rewind flag of the immediate settings.
int rewind_flag(const unit* un) {
  // Either setting alone is enough to make rewinds return early. A forced immediate rewind, as at
  // the end of op_erase, does not ask this function.
  return un->immediate.working != 0 || un->rew_immediate.working != 0 ? 1 : 0;
}

// A count that the builders take as a 32-bit value, in either direction;
// a count that does not fit is refused, never cut.
bool count32(int64_t count, int* out) {
  // The lower bound is -INT32_MAX, not INT32_MIN, because the backward operations negate the
  // count: -2147483647 passes and can be negated in an int, while -2147483648 is refused since its
  // negation would overflow.
  if (count < -INT32_MAX || count > INT32_MAX) return false;
  *out = static_cast<int>(count);
  return true;
}

// ---------------------------------------------------------------------------
// Tape operations.
// ---------------------------------------------------------------------------

// Models that space to end of data.
constexpr model_set eom_models = model_codes({1, 3, 5, 8, 9, 10, 12, 16, 17, 18, 20, 22, 23, 25, 34}) |
                                 model_range(27, 32) | model_range(36, 43) | model_range(50, 53);

// The operation record in the caller's layout, whichever code carried it.
struct tape_op_rec {
  // Wide enough for both caller layouts. MTGRSZ also returns its result through `count`, which
  // ioc_tape_op then writes back to the caller's record.
  int16_t op;
  int64_t count;
};

// A count of 0 moves nothing, so the note of a file mark met by the last read still holds. Any
// other count drops it, even when the command failed, as the tape may have moved part of the way.
void clear_read_fm_if(unit* un, int count) {
  if (count != 0) un->prev_read_fm = 0;
}

// The row of an operation in KOV_mt_op_list, or nullptr.
const mt_op_row* op_row(int16_t op) {
  // The list ends at a row with an empty name. The cast sign-extends a negative code, so -1 is
  // compared as 0xFFFFFFFFFFFFFFFF and cannot match a small positive code by accident.
  for (const mt_op_row& r : KOV_mt_op_list) {
    if (r.name[0] == '\0') break;
    if (r.op == static_cast<uint64_t>(op)) return &r;
  }
  return nullptr;
}

int op_weof(unit* un, int count) {
  // Cleared first so that a failed read does not leave an older position behind. The position is
  // only logged here: a failure to read it does not stop the write.
  std::memset(un->rdposdat_t, 0, sizeof un->rdposdat_t);
  if (read_position(un, 1, 0) != 0) {
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: read_position failure\n", kTag);
  } else {
    KOV_LOG(un, CL_BASE, 9, LOG_NOTE, "%s: read_position success, actual pos = %8llX\n", kTag,
            static_cast<unsigned long long>(get_be(un->rdposdat_t, RDPOS_FIRSTB, 4)));
  }
  // wfm_immediate counts for a single mark only. With just that setting on, a count of 1 is sent
  // as immediate and a count of 2 waits for the drive; immediate.working covers every count.
  const bool one = count == 1;
  const int imm = un->immediate.working != 0 || (one && un->wfm_immediate.working != 0) ? 1 : 0;
  return write_file_mark(un, count, imm);
}

int op_unload(unit* un) {
  const int rc = load_unload(un, 0, un->immediate.working);
  // After a good unload the two density bytes of page 0x25 are read again into enc_saved_25, the
  // same pair that ioc_set_density keeps. If this MODE SENSE fails, the saved pair stays as it was
  // and the unload still counts as a success.
  if (rc == 0 && in_set(fam_6419e, un->model_code) && mode_sense(un, 0, 0x25, POST_SNS) == 0) {
    un->enc_saved_25[0] = un->mode_data.page_25[9];
    un->enc_saved_25[1] = un->mode_data.page_25[10];
  }
  un->prev_read_fm = 0;
  return rc;
}

// An immediate erase runs on in the drive: its sense says so until it ends.
int op_erase(unit* un) {
  int rc = erase(un, un->immediate.working);
  if (rc != 0) return rc;
  un->prev_read_fm = 0;
  // Without the immediate setting erase() has waited for the end, so the rewind can follow at once
  // and uses the configured flag.
  if (un->immediate.working == 0) return rewind(un, rewind_flag(un));
  for (int64_t elapsed = 0;;) {
    delay(static_cast<clock_t_k>(FIVE_SEC));
    elapsed += 5;
    // Tested after the delay and before the sense is asked for: with a limit of 60 the sense is
    // read at 5 to 55 seconds, and the twelfth delay ends in ETIMEDOUT. Only the delays are
    // counted, not the time the commands take.
    if (elapsed >= un->timeouts[TO_ERASE]) return ETIMEDOUT;
    if (request_sense(un, 0) != 0) return EIO;
    // These two codes mean the drive is still at work. Any other value ends the wait, so from here
    // on the result of the operation is that of the rewind.
    if (un->last_ascq != 0x0018 && un->last_ascq != 0x0016) break;
  }
  return rewind(un, 1);
}

int op_eom(unit* un, uint32_t cmd) {
  // Checked before anything is sent, so an unsupported model keeps its position and its
  // prev_read_fm. `cmd` serves the log line only.
  if (!in_set(eom_models, un->model_code)) {
    KOV_LOG(un, CL_BASE, 3, LOG_WARN, "%s: unsupported tape op, type = %c\n", kTag,
            char(ioc_group(cmd)));
    return EINVAL;
  }
  const int rc = space(un, 0, SPACE_EOD, 0);
  un->prev_read_fm = 0;
  return rc;
}

int op_nbsf(unit* un, int count) {
  // Ends at the start of a file, not at its end. From inside the third file with a count of 1, the
  // first step stops before the second mark, the next before the first mark, and the step forward
  // crosses that one, to the start of the second file. A count of 0 gives the start of the current
  // file. A failed step ends the sequence where it stands.
  int rc = space(un, -count, SPACE_FILEMARKS, 0);
  if (rc == 0) rc = space(un, -1, SPACE_FILEMARKS, 0);
  if (rc == 0) rc = space(un, 1, SPACE_FILEMARKS, 0);
  clear_read_fm_if(un, count);
  return rc;
}

// The block length of the block descriptor, and whether a non-SAS unit in
// variable mode keeps the dummy length there.
bool keeps_dummy_length(const unit* un) {
  return un->iface_type != 3 && un->alt_vb_sili.working != 0 && un->blksz.working == 0;
}

int op_srsz(unit* un, int64_t count) {
  // The test runs on the full 64-bit count, before the cast below cuts it to 32 bits. The negative
  // test comes first because a negative count would turn into a huge unsigned one. A count of 0
  // passes and selects variable mode.
  if (count < 0 || static_cast<uint64_t>(count) > un->max_block_size) {
    KOV_LOG(un, CL_BASE, 3, LOG_WARN, "%s: MTSRSZ count %d greater than max block size %d\n", kTag,
            int(count), int(un->max_block_size));
    return EINVAL;
  }
  return set_block_size(un, static_cast<uint32_t>(count));
}

int op_grsz(unit* un, int64_t* count) {
  const int rc = mode_sense(un, 0, 0x10, POST_SNS);
  if (rc != 0) return rc;
  // Takes over the length the drive reports. With the dummy length in the descriptor this is
  // skipped, as it would turn variable mode into a fixed size; the caller then gets 0.
  if (!keeps_dummy_length(un)) un->blksz.working = block_length(un);
  *count = un->blksz.working;
  return 0;
}

// The actions of the operations.  `count` is the record's count checked
// to 32 bits where the operation takes one; MTSRSZ and MTGRSZ work on the
// record's count itself.
int act_weof(ioc_call& c, tape_op_rec&, int count) { return op_weof(c.un, count); }
// A positive count goes forward and a negative one backward. The BSF and BSR actions pass the
// negated count, so a caller's negative count reverses their direction as well.
int act_space(unit* un, int count, int code) {
  const int rc = space(un, count, code, 0);
  clear_read_fm_if(un, count);
  return rc;
}
int act_fsf(ioc_call& c, tape_op_rec&, int count) { return act_space(c.un, count, SPACE_FILEMARKS); }
int act_bsf(ioc_call& c, tape_op_rec&, int count) { return act_space(c.un, -count, SPACE_FILEMARKS); }
int act_fsr(ioc_call& c, tape_op_rec&, int count) { return act_space(c.un, count, SPACE_BLOCKS); }
int act_bsr(ioc_call& c, tape_op_rec&, int count) { return act_space(c.un, -count, SPACE_BLOCKS); }
// Also serves MTRETEN, which is thus carried out as a plain rewind.
int act_rewind(ioc_call& c, tape_op_rec&, int) {
  const int rc = rewind(c.un, rewind_flag(c.un));
  c.un->prev_read_fm = 0;
  return rc;
}
int act_unload(ioc_call& c, tape_op_rec&, int) { return op_unload(c.un); }
int act_nop(ioc_call& c, tape_op_rec&, int) { return test_unit_ready(c.un, POST_SNS); }
int act_erase(ioc_call& c, tape_op_rec&, int) { return op_erase(c.un); }
int act_eom(ioc_call& c, tape_op_rec&, int) { return op_eom(c.un, c.cmd); }
int act_nbsf(ioc_call& c, tape_op_rec&, int count) { return op_nbsf(c.un, count); }
int act_srsz(ioc_call& c, tape_op_rec& rec, int) { return op_srsz(c.un, rec.count); }
int act_grsz(ioc_call& c, tape_op_rec& rec, int) { return op_grsz(c.un, &rec.count); }
int act_load(ioc_call& c, tape_op_rec&, int) {
  const int rc = load_unload(c.un, 1, c.un->immediate.working);
  c.un->prev_read_fm = 0;
  return rc;
}

struct op_action {
  int16_t op;
  bool counted;  // the action takes the count (checked to 32 bits)
  int (*act)(ioc_call& c, tape_op_rec& rec, int count);
};
// Rows marked false get a count of 0, and the record's count is not range-checked for them: a
// rewind with a huge count still runs. MTSRSZ and MTGRSZ are false because they use the 64-bit
// count in the record.
constexpr op_action kOpActions[] = {
    {MTWEOF, true, act_weof},   {MTFSF, true, act_fsf},       {MTBSF, true, act_bsf},
    {MTFSR, true, act_fsr},     {MTBSR, true, act_bsr},       {MTREW, false, act_rewind},
    {MTOFFL, false, act_unload}, {MTNOP, false, act_nop},     {MTRETEN, false, act_rewind},
    {MTERASE, false, act_erase}, {MTEOM, false, act_eom},     {MTNBSF, true, act_nbsf},
    {MTSRSZ, false, act_srsz},  {MTGRSZ, false, act_grsz},    {MTLOAD, false, act_load},
    {STLOAD, false, act_load},  {STUNLOAD, false, act_unload},
};

// Looks up the action, narrows the count and checks write access, in that order, before the action
// runs. An unknown code, an oversized count or a node not open for writing is thus refused without
// a command to the drive.
int run_op(ioc_call& c, tape_op_rec& rec) {
  const op_action* a = nullptr;
  for (const op_action& r : kOpActions)
    if (r.op == rec.op) a = &r;
  if (a == nullptr) {
    KOV_LOG(c.un, CL_BASE, 3, LOG_WARN, "%s: invalid tape op\n", kTag);
    return EINVAL;
  }
  int count = 0;
  if (a->counted && !count32(rec.count, &count)) return EINVAL;
  // The operations that write or erase the medium need a node open for
  // writing; nothing is sent otherwise.
  const mt_op_row* row = op_row(rec.op);
  if (row != nullptr && row->writes_medium) {
    if (int rc = ioc_need_write(c, kTag); rc != 0) return rc;
  }
  return a->act(c, rec, count);
}

// After an operation that succeeded: whether the medium is ready, and
// where it is.
void settle(unit* un) {
  // The unit is expected to be not ready after an unload, so its sense is posted only when tracing
  // is on. The outcome goes into medium_ready and does not change the result of the operation.
  const int sns = kov_on(un, CL_BASE, 3) ? POST_SNS : NEVERPOST_SNS;
  if (test_unit_ready(un, sns) != 0) {
    un->medium_ready = 0;
    return;
  }
  un->medium_ready = 1;
  // Refreshes rdposdat_t, from which ioc_device_status later takes the block number without asking
  // the drive. A failure is ignored.
  read_position(un, 1, 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared with the parameter handlers.
// ---------------------------------------------------------------------------

uint32_t block_length(const unit* un) {
  // Four bytes from offset 4 of the block descriptor, high byte first: 00 04 00 00 gives 262144.
  // Valid only after a MODE SENSE has filled the descriptor.
  return static_cast<uint32_t>(get_be(un->mode_data.blk_desc, 4, 4));
}

int set_block_size(unit* un, uint32_t size) {
  // The page is read first so that the MODE SELECT below sends back the drive's own values with
  // only the block length changed.
  int rc = mode_sense(un, 0, 0x10, POST_SNS);
  if (rc != 0) return rc;
  // Must come before the next line, since keeps_dummy_length tests this value. For a size of 0
  // with alt_vb_sili on a non-SAS unit, the descriptor gets altvb_blksz; otherwise it gets the
  // size itself.
  un->blksz.working = size;
  put_be(un->mode_data.blk_desc, 4, keeps_dummy_length(un) ? un->altvb_blksz.working : size, 4);
  rc = mode_select(un, 0, 0x10, POST_SNS);
  // Only explains the likely cause in the log; the error of the MODE SELECT is returned unchanged.
  if (rc != 0 && un->iface_type == 3 && size % 4 != 0) {
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: The block size must be multiple of 4 for SAS drive! \n",
            kTag);
  }
  return rc;
}

uint8_t header_device_specific(const unit* un) { return device_specific(un); }
// Lets a handler change the byte in place between a MODE SENSE and a MODE SELECT. The reference
// points into the unit's shared mode data, so the next MODE SENSE overwrites what was set through
// it.
uint8_t& header_device_specific_ref(unit* un) {
  return un->mode_data.header[un->use_md_sns_10 ? 3 : 2];
}



// ---------------------------------------------------------------------------
// Handlers.
// ---------------------------------------------------------------------------

int ioc_tape_op(ioc_call& c) {
  unit* un = c.un;
  const bool by_case = c.cmd == MTIOCTOP;
  const size_t size = c.ilp32() ? sizeof(mtop32) : sizeof(mtop);
  // MTIOCTOP passes a pointer, so the record is fetched here and a changed one is copied back
  // below. For the other codes the record is taken from ioctl_buf as it stands, and a result is
  // left there.
  if (by_case) {
    if (int rc = ioc_copyin(c, uint64_t(c.arg), un->ioctl_buf, size); rc != 0) return rc;
  }
  if (kov_on(un, CL_64BIT, 1)) dump_bytes(un, "TAPE OP DATA:", un->ioctl_buf, size);
  tape_op_rec rec;
  if (c.ilp32()) {
    const mtop32 m = ioc_load<mtop32>(un);
    rec = {m.mt_op, m.mt_count};
  } else {
    const mtop m = ioc_load<mtop>(un);
    rec = {m.mt_op, m.mt_count};
  }
  c.op_name = KOV_mt_op_name(static_cast<uint64_t>(static_cast<int64_t>(rec.op)));

  const int rc = run_op(c, rec);
  if (rc != 0) return rc;
  // The one operation with an answer. The record is loaded again so that its other fields go back
  // unchanged and only the count is replaced.
  if (rec.op == MTGRSZ) {
    if (c.ilp32()) {
      mtop32 m = ioc_load<mtop32>(un);
      m.mt_count = static_cast<int32_t>(rec.count);
      ioc_store(un, m);
    } else {
      mtop m = ioc_load<mtop>(un);
      m.mt_count = rec.count;
      ioc_store(un, m);
    }
    if (by_case) {
      if (int r = ioc_copyout(c, un->ioctl_buf, uint64_t(c.arg), size); r != 0) return r;
    }
  }
  // Reached only after success; a failed operation leaves medium_ready as it was.
  settle(un);
  return 0;
}

namespace {

// mt_flags by model.
constexpr model_set flags_10_models = model_codes({3, 5, 6, 8, 9, 10});
constexpr model_set flags_20_models = model_codes({1, 2, 20, 25, 34, 42, 43});

template <class Rec>
void fill_status(const unit* un, Rec& r) {
  // Fills the record from what earlier commands left in the unit and sends none itself, so the
  // values are as old as those commands. The casts to each field's own type let one template serve
  // both the 32-bit and the native layout.
  r.mt_type = 0x24;
  r.mt_dsreg = 0;
  // The low four bits of sense byte 2 are the sense key; the upper bits are flags and are masked
  // off.
  r.mt_erreg = static_cast<int16_t>(un->sense_data[2] & 0x0F);
  r.mt_resid = static_cast<decltype(r.mt_resid)>(un->resid);
  r.mt_fileno = static_cast<decltype(r.mt_fileno)>(un->fm_count);
  r.mt_blkno = static_cast<decltype(r.mt_blkno)>(get_be(un->rdposdat_t, RDPOS_FIRSTB, 4));
  // The two model sets do not overlap, so the value is 0x11 (model 5), 0x21 (model 20) or plain
  // 0x01 (model 12).
  r.mt_flags = static_cast<uint16_t>(0x01 | (in_set(flags_10_models, un->model_code) ? 0x10 : 0) |
                                     (in_set(flags_20_models, un->model_code) ? 0x20 : 0));
  r.mt_bf = un->mt_bf.working;
}

}  // namespace

int ioc_device_status(ioc_call& c) {
  unit* un = c.un;
  size_t size;
  if (c.ilp32()) {
    mtget32 r = ioc_load<mtget32>(un);
    fill_status(un, r);
    ioc_store(un, r);
    size = sizeof r;
  } else {
    mtget r = ioc_load<mtget>(un);
    fill_status(un, r);
    ioc_store(un, r);
    size = sizeof r;
  }
  if (kov_on(un, CL_64BIT, 1)) dump_bytes(un, "DEVICE STATUS DATA:", un->ioctl_buf, size);
  if (c.cmd == MTIOCGET) return ioc_copyout(c, un->ioctl_buf, uint64_t(c.arg), size);
  return 0;
}

namespace {

// ---------------------------------------------------------------------------
// The drive-type description by model.
// ---------------------------------------------------------------------------

// Densities a command reports: `set` lists the values of byte 6 of mode
// page 0x23 that choose `in` over `out` (no set: `in` always).
struct density_choice {
  uint8_t set[4];
  uint8_t set_len;
  uint8_t in[4];
  uint8_t out[4];
  // One length serves both lists.
  uint8_t len;  // densities in `in` and `out`
};

constexpr int kTimeouts = 7;  // non-motion, io, rewind, space, load, unload, erase

constexpr density_choice fixed(std::initializer_list<uint8_t> d) {
  density_choice c{};
  for (uint8_t v : d) c.in[c.len++] = v;
  return c;
}
constexpr density_choice by_page(std::initializer_list<uint8_t> set, std::initializer_list<uint8_t> in,
                                 std::initializer_list<uint8_t> out) {
  // `len` is counted from `in` alone, so `out` must have as many entries: a shorter one would be
  // reported with zeros at its end.
  density_choice c{};
  for (uint8_t v : set) c.set[c.set_len++] = v;
  for (uint8_t v : in) c.in[c.len++] = v;
  uint8_t n = 0;
  for (uint8_t v : out) c.out[n++] = v;
  return c;
}

// The entries follow the order given at kTimeouts. Each dt/di pair differs in a single entry: I/O
// here (780 and 0), erase for kT20 (14100 and 9060), unload for kT43 (720 and 660).
constexpr uint16_t kT6407dt[kTimeouts] = {30, 780, 780, 5520, 780, 780, 5520};
constexpr uint16_t kT6407di[kTimeouts] = {30, 0, 780, 5520, 780, 780, 5520};
constexpr uint16_t kT20dt[kTimeouts] = {30, 1080, 480, 840, 720, 660, 14100};
constexpr uint16_t kT20di[kTimeouts] = {30, 1080, 480, 840, 720, 660, 9060};
constexpr uint16_t kT42[kTimeouts] = {30, 1080, 480, 840, 720, 720, 21600};
constexpr uint16_t kT43dt[kTimeouts] = {30, 1080, 600, 1320, 780, 720, 46020};
constexpr uint16_t kT43di[kTimeouts] = {30, 1080, 600, 1320, 780, 660, 46020};
constexpr uint16_t kTlto[kTimeouts] = {60, 1080, 960, 15840, 780, 960, 15300};
constexpr uint16_t kTnone[kTimeouts] = {};

struct drive_type_spec {
  model_set models;
  uint8_t type;
  density_choice dt, di;
  uint8_t default_dt, default_di;
  const uint16_t* timeouts_dt;
  const uint16_t* timeouts_di;
};

const drive_type_spec kDriveTypes[] = {
    {model_codes({5}), 0x24, fixed({0x00, 0x29, 0x2a, 0x2c}), fixed({0x00, 0x29, 0x2a, 0x2c}), 1, 0,
     kT6407dt, kT6407di},
    {model_codes({9}), 0x24, fixed({0x00, 0x29, 0x2a, 0x2c}), fixed({0x00, 0x29, 0x2a, 0x2c}), 2, 0,
     kT6407dt, kT6407di},
    {model_codes({10}), 0x24, fixed({0x00, 0x29, 0x2a, 0x2c}), fixed({0x00, 0x29, 0x2a, 0x2c}), 3, 0,
     kT6407dt, kT6407di},
    {model_codes({20}), 0x24, fixed({0x51}), fixed({0x51}), 0, 0, kT20dt, kT20di},
    {model_codes({25}), 0x24, by_page({0x71, 0x72}, {0x71, 0x72}, {0x51, 0x52}),
     by_page({0x71, 0x72}, {0x71, 0x72}, {0x51, 0x52}), 1, 1, kT20dt, kT20di},
    {model_codes({34}), 0x24, by_page({0x71, 0x72, 0x73}, {0x71, 0x72, 0x73}, {0x51, 0x52, 0x53}),
     by_page({0x71, 0x72, 0x73}, {0x72, 0x73}, {0x52, 0x53}), 2, 1, kT20dt, kT20di},
    {model_codes({42}), 0x24, by_page({0x72, 0x73, 0x74}, {0x72, 0x73, 0x74}, {0x52, 0x53, 0x54}),
     by_page({0x71, 0x72, 0x73, 0x74}, {0x72, 0x73, 0x74}, {0x52, 0x53, 0x54}), 2, 2, kT42, kT42},
    {model_codes({43}), 0x24, by_page({0x74, 0x75}, {0x74, 0x75}, {0x54, 0x55}),
     by_page({0x74, 0x75}, {0x74, 0x75}, {0x54, 0x55}), 1, 1, kT43dt, kT43di},
    {model_codes({12, 16}), 0x3b, fixed({0x40}), fixed({0x40}), 0, 0, kTlto, kTlto},
    {model_codes({17, 18, 36, 37}), 0x3b, fixed({0x40, 0x42}), fixed({0x40, 0x42}), 1, 1, kTlto, kTlto},
    {model_codes({22, 23, 27, 28}), 0x3b, fixed({0x40, 0x42, 0x44}), fixed({0x40, 0x42, 0x44}), 2, 2,
     kTlto, kTlto},
    {model_range(29, 32), 0x3b, fixed({0x42, 0x44, 0x46}), fixed({0x42, 0x44, 0x46}), 2, 2, kTlto, kTlto},
    {model_range(38, 41), 0x3b, fixed({0x44, 0x46, 0x58}), fixed({0x44, 0x46, 0x58}), 2, 2, kTlto, kTlto},
    {model_range(50, 53), 0x3b, fixed({0x46, 0x58, 0x5a}), fixed({}), 2, 0, kTlto, kTlto},
};
// For a model that no row lists: its own type code, no densities and all timeouts 0. It keeps
// drive_type_of from having to return a null.
constexpr drive_type_spec kOtherDrive = {model_codes({}), 0x36, fixed({}), fixed({}), 0, 0, kTnone, kTnone};

const drive_type_spec& drive_type_of(uint8_t model) {
  for (const drive_type_spec& s : kDriveTypes)
    if (in_set(s.models, model)) return s;
  return kOtherDrive;
}

void put_densities(mt_drtype& r, const density_choice& d, uint8_t page23_byte6) {
  // For model 25, a page byte of 0x71 or 0x72 reports 0x71, 0x72, and any other value reports
  // 0x51, 0x52. The record was zeroed before, so unused density slots stay 0.
  bool in = d.set_len == 0;
  for (uint8_t i = 0; i < d.set_len; ++i) in = in || d.set[i] == page23_byte6;
  std::memcpy(r.densities, in ? d.in : d.out, d.len);
}

// Builds the record for `dt` (MTIOCGETDRIVETYPE) or not (STIOC_GET_DEVICE_INFO);
// the result of the MODE SENSE of page 0x23 where the model needs it.
int build_drive_type(unit* un, bool dt, mt_drtype& r) {
  // The whole record is handed to the caller, so every byte that is not set below must be zero.
  std::memset(&r, 0, sizeof r);
  static constexpr char kName[] = "KOV SCSI Tape & Medium Changer Device Driver";
  static_assert(sizeof kName - 1 == 44 && sizeof kName <= sizeof r.name);
  if (dt) {
    std::memcpy(r.name, un->vendor_product, sizeof un->vendor_product);
    std::memcpy(r.vid, un->inq_data + 8, 4);
  } else {
    std::memcpy(r.name, kName, sizeof kName - 1);
    // INQUIRY bytes 8 to 31 are the vendor (8 bytes) and the product (16). The other branch keeps
    // only the first four bytes of the vendor.
    std::memcpy(r.vid, un->inq_data + 8, 24);
  }
  r.bsize = static_cast<int32_t>(un->blksz.working);
  int rc = 0;
  // A failure does not stop the build: the densities are then chosen from the page data the unit
  // already holds, and the error is returned with the finished record.
  if (in_set(fam_6419e, un->model_code)) rc = mode_sense(un, 0, 0x23, POST_SNS);
  const drive_type_spec& s = drive_type_of(un->model_code);
  r.type = s.type;
  put_densities(r, dt ? s.dt : s.di, un->mode_data.page_23[6]);
  r.default_density = dt ? s.default_dt : s.default_di;
  const uint16_t* t = dt ? s.timeouts_dt : s.timeouts_di;
  // Must stay in the order of the timeout arrays, as the loop below pairs them by index.
  uint16_t* fields[kTimeouts] = {&r.non_motion_timeout, &r.io_timeout,     &r.rewind_timeout,
                                 &r.space_timeout,      &r.load_timeout,   &r.unload_timeout,
                                 &r.erase_timeout};
  for (int i = 0; i < kTimeouts; ++i) *fields[i] = t[i];
  KOV_LOG(un, CL_64BIT, 1, LOG_CONT, "%s: drvtyp.type %x, drvtyp.bsize %d, drvtyp.options %d\n ",
          kTag, r.type, int(r.bsize), int(r.options));
  KOV_LOG(un, CL_64BIT, 1, LOG_CONT, "%s: drvtyp.max_rretries %d, drvtyp.default_density %d\n", kTag,
          int(r.max_rretries), r.default_density);
  KOV_LOG(un, CL_64BIT, 1, LOG_CONT, "%s: drvtyp.vid[] %s, drvtyp.name[] %.64s\n", kTag, r.vid, r.name);
  return rc;
}

}  // namespace

int ioc_drive_type(ioc_call& c) {
  unit* un = c.un;
  mt_drtype r;
  if (c.cmd != MTIOCGETDRIVETYPE) {
    const int rc = build_drive_type(un, false, r);
    if (kov_on(un, CL_64BIT, 1)) dump_bytes(un, "DRIVETYPE DATA:", &r, sizeof r);
    ioc_store(un, r);
    return rc;
  }
  // For MTIOCGETDRIVETYPE the argument points to a small request, which in turn gives the address
  // and size of the caller's record.
  int32_t size;
  uint64_t to;
  if (c.ilp32()) {
    mtdrivetype_request32 q;
    if (int rc = ioc_copyin(c, uint64_t(c.arg), &q, sizeof q); rc != 0) return rc;
    if (kov_on(un, CL_64BIT, 1)) dump_bytes(un, "DRIVE REQUEST DATA:", &q, sizeof q);
    size = q.size;
    to = q.mtdtp;
  } else {
    mtdrivetype_request q;
    if (int rc = ioc_copyin(c, uint64_t(c.arg), &q, sizeof q); rc != 0) return rc;
    if (kov_on(un, CL_64BIT, 1)) dump_bytes(un, "DRIVE REQUEST DATA:", &q, sizeof q);
    size = q.size;
    to = q.mtdtp;
  }
  KOV_LOG(un, CL_64BIT, 1, LOG_CONT, "%s: drvtyp_req_p->mtdtp %p\n", kTag,
          reinterpret_cast<void*>(static_cast<uintptr_t>(to)));
  KOV_LOG(un, CL_64BIT, 1, LOG_CONT, "%s: drvtyp_req_p->size %d\n", kTag, int(size));
  // A negative size would become a huge copy: refused.  More than the
  // record is the record.
  if (size < 0) return EINVAL;
  const int rc = build_drive_type(un, true, r);
  if (kov_on(un, CL_64BIT, 1)) dump_bytes(un, "DRIVETYPE DATA:", &r, sizeof r);
  const size_t n = std::min<size_t>(size_t(size), sizeof r);
  // The record goes out even when the MODE SENSE failed. A copy error takes precedence over that
  // command's error.
  if (int f = ioc_copyout(c, &r, to, n, "%s: copyout failure, cmd %llx, rc %d\n"); f != 0) return f;
  return rc;
}

int ioc_media_info(ioc_call& c) {
  unit* un = c.un;
  media_info_t r = ioc_load<media_info_t>(un);
  // Stored as zeros before the MODE SENSE, so that a failure does not leave old values in these
  // two fields of the answer.
  r.media_type = 0;
  r.density = 0;
  ioc_store(un, r);
  const int rc = mode_sense(un, 0, 0x10, POST_SNS);
  if (rc != 0) return rc;
  r.write_protect = (device_specific(un) & 0x80) != 0 ? 1 : 0;
  if (un->model_code == 1) {
    r.media_type = 400;
    r.density = un->mode_data.page_10[14] != 0 ? 0x4000000 : 0x2000000;
  } else {
    r.media_type = medium_type(un);
    // The density byte is reported only if the last check found a medium ready; settle keeps that
    // flag after each successful tape operation.
    r.density = un->medium_ready != 0 ? un->mode_data.blk_desc[0] : 0;
  }
  ioc_store(un, r);
  return 0;
}

namespace {
int density_models(const unit* un) { return in_set(fam_6419e, un->model_code) ? 0 : EINVAL; }
}  // namespace

int ioc_get_density(ioc_call& c) {
  unit* un = c.un;
  if (int rc = density_models(un); rc != 0) return rc;
  const int rc = mode_sense(un, 0, 0x25, POST_SNS);
  if (rc != 0) return rc;
  density_t r = ioc_load<density_t>(un);
  r.density_code = un->mode_data.blk_desc[0];
  r.default_write = un->mode_data.page_25[9];
  r.pending_write = un->mode_data.page_25[10];
  ioc_store(un, r);
  return 0;
}

int ioc_set_density(ioc_call& c) {
  unit* un = c.un;
  if (int rc = density_models(un); rc != 0) return rc;
  // Only the two write densities are used; density_code is not looked at. The page is read before
  // it is changed so that its other bytes go back as the drive sent them.
  const density_t r = ioc_load<density_t>(un);
  int rc = mode_sense(un, 0, 0x25, POST_SNS);
  if (rc != 0) return rc;
  un->mode_data.page_25[9] = r.default_write;
  un->mode_data.page_25[10] = r.pending_write;
  rc = mode_select(un, 0, 0x25, POST_SNS);
  // enc_saved_25 follows only a setting that the drive accepted.
  if (rc == 0) {
    un->enc_saved_25[0] = r.default_write;
    un->enc_saved_25[1] = r.pending_write;
  }
  return rc;
}

int ioc_sync_buffer(ioc_call& c) {
  // Writing zero file marks puts no mark on the tape but makes the drive write out its buffer.
  // With the immediate setting the command may return before that is done.
  const int rc = write_file_mark(c.un, 0, c.un->immediate.working);
  return rc != 0 ? rc : read_position(c.un, 1, 0);
}

int ioc_display_msg(ioc_call& c) {
  const display_msg_t r = ioc_load<display_msg_t>(c.un);
  return display_msg(c.un, r.function, reinterpret_cast<const uint8_t*>(r.msg0),
                     reinterpret_cast<const uint8_t*>(r.msg1));
}

int ioc_report_density_support(ioc_call& c) {
  report_density_support_t r = ioc_load<report_density_support_t>(c.un);
  const int rc = report_density(c.un, &r);
  // The record carries the request in and the answer out; after a failure the caller's buffer
  // keeps the request.
  if (rc == 0) ioc_store(c.un, r);
  return rc;
}

int ioc_read_blklim(ioc_call& c) {
  unit* un = c.un;
  const int rc = read_block_limits(un, POST_SNS);
  if (rc != 0) return rc;
  block_limits_t r;
  std::memcpy(r.data, un->blk_limits, sizeof r.data);
  ioc_store(un, r);
  return 0;
}

int ioc_device_sn(ioc_call& c) {
  unit* un = c.un;
  uint32_t value = 0;
  // Bounded, as the serial field may be full without a terminator. A serial of fewer than five
  // characters gives the number 0, still with success.
  const size_t len = strnlen(un->serial, sizeof un->serial);
  if (len >= 5) {
    const char* d = un->serial + len - 5;
    // The last five characters become hex digits from bit 20 down to bit 4, leaving the low four
    // bits free: "12345" gives 0x123450. For model 1 those bits take a unit digit, so 3 makes it
    // 0x123453.
    for (int i = 0; i < 5; ++i) value |= uint32_t(ascii2hex(d[i])) << (20 - 4 * i);
    if (un->model_code == 1) {
      value |= un->inq_data[56] == 1 ? (un->inq_data[58] & 0x0Fu) : (un->gw_lun & 0x0Fu);
    }
  }
  ioc_store(un, value);
  return 0;
}

int ioc_format_tape(ioc_call& c) {
  unit* un = c.un;
  const format_tape_t r = ioc_load<format_tape_t>(un);
  // The medium must be at its beginning for the format command, so a failed rewind ends the
  // sequence. prev_read_fm is dropped only once the format was accepted, and the final position
  // read decides the result.
  int rc = rewind(un, rewind_flag(un));
  if (rc == 0) rc = format(un, r.format, r.immediate);
  if (rc == 0) {
    un->prev_read_fm = 0;
    rc = read_position(un, 1, 0);
  }
  return rc;
}
