// Tape motion and status builders: the commands that move the medium or
// report and set its position, with the unit's position and filemark
// bookkeeping.
#include <cerrno>
#include <cstring>

#include "src/access/builders.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/engine/sense.h"

namespace {

// A six-byte CDB, a ten-byte one and a sixteen-byte one, indexed by byte.
using cdb6 = uint8_t[6];
using cdb10 = uint8_t[10];
using cdb16 = uint8_t[16];

constexpr int32_t SPACE_COUNT_MIN = -(1 << 23);  // signed 24-bit field
constexpr int32_t SPACE_COUNT_MAX = (1 << 23) - 1;
constexpr int32_t WFM_COUNT_MAX = (1 << 24) - 1;  // unsigned 24-bit field

const char* tag_of(builder_id id) { return builder_row_of(id).tag; }

// A refused argument: nothing is issued and no hook runs.
int refuse(unit* un, builder_id id, int rc) {
  KOV_ENTER(un, tag_of(id));
  KOV_EXIT(un, tag_of(id), rc);
  return rc;
}

// The position guard: the position fields change only outside path
// failover and outside a command re-issued by the sense analysis.
bool position_guard(const unit* un) { return un->doing_failover == 0 && un->kstat_hold == 0; }

void set_position(unit* un, uint32_t pos) {
  if (!position_guard(un)) return;
  un->poscnt_valid = 1;
  un->poscnt = pos;
}

void lose_position(unit* un) {
  if (position_guard(un)) un->poscnt_valid = 0;
}

// A relative move: the counter follows it, and stays unknown when the
// start was unknown (a relative move does not tell where the tape is).
void move_position(unit* un, int32_t delta) {
  un->poscnt += static_cast<uint32_t>(delta);
}

void trace_failover_position(unit* un, const char* fmt, const char* tag) {
  KOV_LOG(un, CL_FAILOVER, 3, LOG_CONT, fmt, tag, un->doing_failover, un->poscnt_valid,
          static_cast<int>(un->poscnt));
}

// Immediate bit trace of the motion builders.
void trace_immediate(unit* un, builder_id id, int level, int imm) {
  KOV_LOG(un, CL_BASE, level, LOG_CONT, "%s: immediate %d\n", tag_of(id), imm);
}

// Beginning and end of medium from the flags byte of READ POSITION data.
constexpr uint8_t RP_BOP = 0x80;
constexpr uint8_t RP_EOP = 0x40;
constexpr uint8_t RP_LOLU = 0x04;
constexpr uint8_t RP_PERR = 0x02;

void note_medium_ends(unit* un, uint8_t flags) {
  if ((flags & RP_BOP) != 0) un->fm_count = 0;
  if ((flags & RP_EOP) == 0) un->notified = 0;
}

// Returned bytes of each service-action READ POSITION form that go into
// the caller's record.
struct rp_form {
  int sa;
  size_t record_bytes;
};
constexpr rp_form rp_forms[] = {{0, 23}, {6, 32}, {8, 39}};

size_t rp_record_bytes(int sa) {
  for (const rp_form& f : rp_forms) {
    if (f.sa == sa) return f.record_bytes;
  }
  return 0;
}

// VERIFY timeouts in seconds: {model code (0 = every other), long, short};
// the long one when verifying to end of data or by filemarks.
struct verify_timeout {
  uint8_t model_code;
  int long_s;
  int short_s;
};
constexpr verify_timeout verify_timeouts[] = {{43, 46020, 1440}, {0, 30000, 1920}};
constexpr uint8_t VERIFY_VTE = 0x20;
constexpr uint8_t VERIFY_BYFM = 0x08;

int verify_timeout_of(uint8_t model_code, uint8_t flags) {
  const bool long_form = (flags & (VERIFY_VTE | VERIFY_BYFM)) != 0;
  for (const verify_timeout& t : verify_timeouts) {
    if (t.model_code == model_code || t.model_code == 0) return long_form ? t.long_s : t.short_s;
  }
  return 0;
}

// The drive answered the last space at the beginning or the end of the
// medium (sense with EOM, which the sense analysis may pass as a
// success): nothing lies further in that direction.
bool met_medium_end(const unit* un) { return un->curr_sns_bytes != 0 && unit_sense(un).eom; }

// Runs shorter than asked for that a search passes over before it gives up.
constexpr int64_t FILEMARK_RUN_MAX_TRIES = 1 << 16;

// Spaces in direction d (+1 or -1) to the end of the next run of n > 1
// filemarks, for drives without sequential-filemark spacing: one
// filemark, then single blocks.  A block space that stops on a filemark
// (the sense analysis counts it in fm_count) lengthens the run; one that
// moves a block ends it, and a run too short starts the search again.
int filemark_run(unit* un, int d, int64_t n, int flags) {
  for (int64_t tries = 0; tries < FILEMARK_RUN_MAX_TRIES; ++tries) {
    int rc = space(un, d, SPACE_FILEMARKS, flags);
    if (rc != 0) return rc;
    if (met_medium_end(un)) return EIO;
    int64_t run = 1;
    for (;;) {
      const uint32_t fm_before = un->fm_count;
      rc = space(un, d, SPACE_BLOCKS, flags);
      const bool end = met_medium_end(un);
      if (rc == 0 && !end) break;  // a block moved
      if (end || un->fm_count == fm_before) {
        // End of data or an end of the medium right after the run.
        if (run >= n) return 0;
        return rc != 0 ? rc : EIO;
      }
      ++run;
    }
    if (run >= n) return 0;
  }
  return EIO;
}

}  // namespace

int test_unit_ready(unit* un, int sns) {
  cdb6 cdb = {};
  return run_builder(un, BLD_TEST_UNIT_READY, {.cdb = cdb, .snsmode = sns});
}

int rewind(unit* un, int imm) {
  cdb6 cdb = {};
  cdb[1] = static_cast<uint8_t>(imm & 1);
  const BuilderCall call{.cdb = cdb};
  const char* tag = tag_of(BLD_REWIND);
  return run_builder(
      un, BLD_REWIND, call,
      [&](int& rc, std::span<const uint8_t>) {
        if (rc == 0) {
          un->fm_count = 0;
          un->prev_read_fm = 0;
          set_position(un, 0);
        } else {
          lose_position(un);
        }
        trace_failover_position(un, "%s: doing_failover %d poscnt_valid %d poscnt %d\n", tag);
      },
      [&] { trace_immediate(un, BLD_REWIND, 7, imm & 1); });
}

int format(unit* un, int code, int imm) {
  cdb6 cdb = {};
  cdb[1] = static_cast<uint8_t>(imm & 1);
  cdb[2] = static_cast<uint8_t>(code & 0x0F);
  const BuilderCall call{.cdb = cdb};
  return run_builder(
      un, BLD_FORMAT, call, [&](int&, std::span<const uint8_t>) { un->prev_read_fm = 0; },
      [&] { trace_immediate(un, BLD_FORMAT, 12, imm & 1); });
}

int write_file_mark(unit* un, int count, int imm) {
  if (count < 0 || count > WFM_COUNT_MAX) return refuse(un, BLD_WRITE_FILE_MARK, EINVAL);
  cdb6 cdb = {};
  cdb[1] = static_cast<uint8_t>(imm & 1);
  put_be(cdb, 2, static_cast<uint32_t>(count), 3);
  const BuilderCall call{.cdb = cdb};
  const char* tag = tag_of(BLD_WRITE_FILE_MARK);
  un->xfersz = static_cast<uint32_t>(count);
  // The engine records every WRITE FILEMARKS as the last motion command;
  // with KOV_alt_motion one that writes nothing counts as no motion.
  const bool no_motion = KOV_alt_motion != 0 && count == 0;
  if (no_motion) un->last_motion_cmd = 0xFF;
  return run_builder(
      un, BLD_WRITE_FILE_MARK, call,
      [&](int& rc, std::span<const uint8_t>) {
        if (no_motion) un->last_motion_cmd = 0xFF;
        if (rc == 0) {
          un->fm_count += static_cast<uint32_t>(count);
          un->wfm_count = static_cast<uint8_t>(un->wfm_count + count);
          un->prev_read_fm = 0;
          if (position_guard(un)) move_position(un, count);
        } else {
          lose_position(un);
        }
        if (kov_on(un, CL_FAILOVER, 3) || kov_on(un, CL_BASE, 12)) {
          log_msg(un, LOG_CONT, "%s:doing_failover %d poscnt_valid %d poscnt %d\n", tag,
                  un->doing_failover, un->poscnt_valid, static_cast<int>(un->poscnt));
        }
      },
      [&] {
        KOV_LOG(un, CL_BASE, 12, LOG_CONT, "%s: WFM(%d) immediate %d\n", tag, count, imm & 1);
      });
}

int space(unit* un, int count, int code, int flags) {
  if (count < SPACE_COUNT_MIN || count > SPACE_COUNT_MAX) return refuse(un, BLD_SPACE, EINVAL);
  cdb6 cdb = {};
  cdb[1] = static_cast<uint8_t>(code & 7);
  put_be(cdb, 2, static_cast<uint32_t>(count), 3);  // two's complement, low 24 bits
  const BuilderCall call{.flags = flags, .cdb = cdb};
  const char* tag = tag_of(BLD_SPACE);
  un->poscnt_reread = 0;
  return run_builder(un, BLD_SPACE, call, [&](int& rc, std::span<const uint8_t>) {
    if (un->poscnt_reread) {
      // The sense analysis found where the tape stands (the beginning of
      // the medium): the counter is the drive's, whatever the SPACE did.
    } else if (rc == 0) {
      if (code == SPACE_FILEMARKS || code == SPACE_SEQ_FILEMARKS) {
        un->fm_count += static_cast<uint32_t>(count);
      }
      if (un->doing_failover == 0) {
        if (code == SPACE_BLOCKS) {
          move_position(un, count);
        } else {
          un->poscnt_valid = 0;
        }
      }
    } else {
      lose_position(un);
    }
    if (kov_on(un, CL_FAILOVER, 3) || kov_on(un, CL_BASE, 12)) {
      log_msg(un, LOG_CONT, "%s: doing_failover%d poscnt_valid %d poscnt %d\n", tag,
              un->doing_failover, un->poscnt_valid, static_cast<int>(un->poscnt));
    }
  });
}

int pseudo_space(unit* un, int count, int code, int flags) {
  const char* tag = "pseudo_space";
  KOV_ENTER(un, tag);
  int rc = 0;
  switch (code) {
    case SPACE_BLOCKS:
    case SPACE_FILEMARKS: rc = space(un, count, code, flags); break;
    case SPACE_EOD: rc = space(un, 0, SPACE_EOD, flags); break;
    case SPACE_SEQ_FILEMARKS: {
      if (count == 0) return space(un, 0, SPACE_FILEMARKS, flags);
      const int d = count < 0 ? -1 : 1;
      const int64_t n = count < 0 ? -static_cast<int64_t>(count) : count;
      if (n == 1) return space(un, d, SPACE_FILEMARKS, flags);
      rc = filemark_run(un, d, n, flags);
      break;
    }
    default: rc = EINVAL; break;
  }
  KOV_EXIT(un, tag, rc);
  return rc;
}

int set_capacity(unit* un, uint32_t value, int sns) {
  if (value > 0xFFFF) return refuse(un, BLD_SET_CAPACITY, EINVAL);
  cdb6 cdb = {};
  put_be(cdb, 3, value, 2);
  return run_builder(un, BLD_SET_CAPACITY, {.cdb = cdb, .snsmode = sns});
}

int erase(unit* un, int imm) {
  cdb6 cdb = {};
  cdb[1] = static_cast<uint8_t>(0x01 | ((imm & 1) << 1));  // always the long erase
  const BuilderCall call{.cdb = cdb};
  return run_builder(un, BLD_ERASE, call, {}, [&] { trace_immediate(un, BLD_ERASE, 12, imm & 1); });
}

int load_unload(unit* un, int load, int imm) {
  cdb6 cdb = {};
  cdb[1] = static_cast<uint8_t>(imm & 1);
  cdb[4] = static_cast<uint8_t>(load & 1);
  const BuilderCall call{.cdb = cdb};
  return run_builder(
      un, BLD_LOAD_UNLOAD, call,
      [&](int& rc, std::span<const uint8_t>) {
        if (rc == 0) un->fm_count = 0;
      },
      [&] { trace_immediate(un, BLD_LOAD_UNLOAD, 12, imm & 1); });
}

int prevent_allow(unit* un, int prevent) {
  cdb6 cdb = {};
  cdb[4] = static_cast<uint8_t>(prevent & 1);
  return run_builder(un, BLD_PREVENT_ALLOW, {.cdb = cdb});
}

int locate(unit* un, uint32_t addr, int type, int imm, int sns) {
  cdb10 cdb = {};
  cdb[1] = static_cast<uint8_t>((type == 2 ? 0x04 : 0) | (imm & 1));
  put_be(cdb, 3, addr, 4);
  const BuilderCall call{.cdb = cdb, .snsmode = sns};
  const char* tag = tag_of(BLD_LOCATE);
  return run_builder(
      un, BLD_LOCATE, call,
      [&](int& rc, std::span<const uint8_t>) {
        if (rc == 0) {
          set_position(un, addr);
        } else {
          lose_position(un);
        }
        trace_failover_position(un, "%s: doing_failover %d poscnt_valid %d poscnt %d\n", tag);
      },
      [&] {
        trace_immediate(un, BLD_LOCATE, 12, imm & 1);
        KOV_LOG(un, CL_FAILOVER, 3, LOG_CONT, "%s: poscnt_valid %d poscnt %d \n", tag,
                un->poscnt_valid, static_cast<int>(un->poscnt));
      });
}

int locate_16(unit* un, int dest_type, const uint8_t id[8], uint8_t cp, uint8_t partition, int imm,
              int sns) {
  if (id == nullptr) return refuse(un, BLD_LOCATE_16, EINVAL);
  cdb16 cdb = {};
  cdb[1] = static_cast<uint8_t>((imm & 1) | (dest_type == 1 ? 0x08 : 0) | (cp != 0 ? 0x02 : 0));
  if (cp != 0) cdb[3] = partition;
  std::memcpy(cdb + 4, id, 8);
  const BuilderCall call{.cdb = cdb, .snsmode = sns};
  const char* tag = tag_of(BLD_LOCATE_16);
  return run_builder(
      un, BLD_LOCATE_16, call,
      [&](int& rc, std::span<const uint8_t>) {
        // A logical file identifier names a file, not a block: where the
        // file begins is not known from it.
        if (rc == 0 && dest_type != 1) {
          set_position(un, static_cast<uint32_t>(get_be({id, 8}, 0, 8)));
        } else {
          lose_position(un);
        }
        KOV_LOG(un, CL_BASE, 9, LOG_CONT, "%s: doing_failover %d poscnt_valid %d poscnt %d\n", tag,
                un->doing_failover, un->poscnt_valid, static_cast<int>(un->poscnt));
      },
      [&] { trace_immediate(un, BLD_LOCATE_16, 12, imm & 1); });
}

int read_position(unit* un, int type, int flags) {
  cdb10 cdb = {};
  cdb[1] = static_cast<uint8_t>(type == 2 ? 0x01 : 0);
  const BuilderCall call{.flags = flags, .cdb = cdb, .datalen = RDPOS_SIZE};
  const char* tag = tag_of(BLD_READ_POSITION);
  return run_builder(
      un, BLD_READ_POSITION, call,
      [&](int& rc, std::span<const uint8_t> data) {
        if (rc == 0 && data.size() >= RDPOS_SIZE) {
          std::memcpy(un->rdposdat_t, data.data(), RDPOS_SIZE);
          const uint8_t f = un->rdposdat_t[RDPOS_FLAGS];
          un->bom = (f & RP_BOP) != 0 ? 1 : 0;
          un->eot = (f & RP_EOP) != 0 ? 1 : 0;
          note_medium_ends(un, f);
          set_position(un, static_cast<uint32_t>(get_be(un->rdposdat_t, RDPOS_FIRSTB, 4)));
          KOV_LOG(un, CL_RDPOS, 1, LOG_CONT,
                  "%s: Size rdposdat_t: %lu, Offsets: part %lu, res1 %lu, firstb %lu, \n", tag,
                  static_cast<unsigned long>(RDPOS_SIZE), static_cast<unsigned long>(RDPOS_PART),
                  static_cast<unsigned long>(RDPOS_RES1), static_cast<unsigned long>(RDPOS_FIRSTB));
          KOV_LOG(un, CL_RDPOS, 1, LOG_CONT,
                  "%s: Offsets: lastb %lu, res2 %lu, blkcnt %lu, bytecnt %lu \n", tag,
                  static_cast<unsigned long>(RDPOS_LASTB), static_cast<unsigned long>(RDPOS_RES2),
                  static_cast<unsigned long>(RDPOS_BLKCNT),
                  static_cast<unsigned long>(RDPOS_BYTECNT));
          if (kov_on(un, CL_BASE, 12)) {
            dump_bytes(un, "READ POSITION DATA:", un->rdposdat_t, RDPOS_SIZE);
            if (kov_on(un, CL_RDPOS, 2)) delay(static_cast<clock_t_k>(ONE_TWENTIETH_SEC));
          }
        } else {
          if (rc == 0) rc = EIO;  // no data buffer: nothing was returned
          lose_position(un);
        }
        KOV_LOG(un, CL_FAILOVER, 3, LOG_CONT,
                "%s: unit->doing_failover %d poscnt_valid %d poscnt %d\n", tag,
                un->doing_failover, un->poscnt_valid, static_cast<int>(un->poscnt));
      },
      [&] {
        KOV_LOG(un, CL_FAILOVER, 3, LOG_CONT, "%s: before poscnt_valid %d poscnt %d \n", tag,
                un->poscnt_valid, static_cast<int>(un->poscnt));
      });
}

int new_read_position(unit* un, int sa, read_tape_position_t* rec, int flags) {
  constexpr uint32_t LEN = sizeof(read_tape_position_t);
  cdb10 cdb = {};
  cdb[1] = static_cast<uint8_t>(sa & 0x1F);
  if (sa == 8) put_be(cdb, 7, LEN, 2);
  const BuilderCall call{.flags = flags, .cdb = cdb, .datalen = LEN};
  const char* tag = tag_of(BLD_NEW_READ_POSITION);
  return run_builder(un, BLD_NEW_READ_POSITION, call, [&](int& rc, std::span<const uint8_t> data) {
    if (rc != 0 || data.size() < LEN) {
      if (rc == 0) rc = EIO;
      lose_position(un);
      return;
    }
    const uint8_t f = data[0];
    if ((f & RP_BOP) != 0) un->bom = 1;
    if ((f & RP_EOP) != 0) un->eot = 1;
    note_medium_ends(un, f);

    const size_t shown = rp_record_bytes(sa);
    if (shown != 0 && kov_on(un, CL_BASE, 9)) {
      dump_bytes(un, "READ POSITION DATA:", data.first(shown));
    }
    bool parsed = false;
    uint32_t pos = 0;
    switch (sa) {
      case 0:
        if ((f & (RP_LOLU | RP_PERR)) != (RP_LOLU | RP_PERR)) {
          un->cur_partition = data[1];
          pos = static_cast<uint32_t>(get_be(data, 4, 4));
          parsed = true;
        }
        break;
      case 6:
        if ((f & RP_LOLU) != 0) {
          KOV_LOG(un, CL_BASE, 6, LOG_CONT, "%s: the bit of LOLU is set to 1 \n", tag);
          if (rec == nullptr) rc = EIO;
        } else {
          un->cur_partition = data[7];
          pos = static_cast<uint32_t>(get_be(data, 12, 4));
          parsed = true;
        }
        break;
      case 8:
        if ((f & (RP_LOLU | RP_PERR)) != 0) {
          KOV_LOG(un, CL_BASE, 6, LOG_CONT, "%s: the bit of LOLU or PERR is set to 1 \n", tag);
          if (rec == nullptr) rc = EIO;
        } else {
          un->cur_partition = data[1];
          pos = static_cast<uint32_t>(get_be(data, 12, 4));
          parsed = true;
        }
        break;
      default: break;
    }
    if (parsed) {
      set_position(un, pos);
      KOV_LOG(un, CL_BASE, 9, LOG_CONT, "%s: poscnt %d\n", tag, static_cast<int>(un->poscnt));
    }
    if (rec != nullptr) {
      std::memcpy(rec->data, data.data(), shown);
      if (kov_on(un, CL_BASE, 9)) dump_bytes(un, "READ POSITION STRUCTURE DATA:", rec, LEN);
    }
  });
}

int allow_data_overwrite(unit* un, const allow_data_overwrite_t* rec, int sns) {
  if (rec == nullptr) return refuse(un, BLD_ALLOW_DATA_OVERWRITE, EINVAL);
  cdb16 cdb = {};
  cdb[2] = rec->allow_format_overwrite != 0 ? 2 : 1;
  cdb[3] = rec->partition;
  put_be(cdb, 4, rec->logical_block_id, 8);
  return run_builder(un, BLD_ALLOW_DATA_OVERWRITE, {.cdb = cdb, .snsmode = sns});
}

int verify_tape_data(unit* un, const verify_tape_data_t* rec) {
  if (rec == nullptr) return refuse(un, BLD_VERIFY_TAPE_DATA, EINVAL);
  cdb6 cdb = {};
  cdb[1] = static_cast<uint8_t>(rec->flags & 0x3F);
  if ((rec->flags & VERIFY_VTE) == 0) std::memcpy(cdb + 2, rec->length, 3);
  const int seconds = verify_timeout_of(un->model_code, rec->flags);
  return run_builder(un, BLD_VERIFY_TAPE_DATA, {.cdb = cdb, .time_ovr = seconds});
}
