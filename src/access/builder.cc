// The builder table, the builder pattern, the post-command hook block and
// the CHANGE DEFINITION hook.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "src/access/builders.h"
#include "src/engine/command.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/core/models.h"
#include "src/engine/opcodes.h"

namespace {

using lp = lun_place;
using hs = hook_scope;
using sp = second_pair;
// Works out to 0x0F: one bit for each of the four hooks, without the idle modifier.
constexpr uint8_t ABCD = HOOKS_ALL;
constexpr uint8_t AB = HOOK_A | HOOK_B;
// 0x0C. CHANGE DEFINITION uses this set because hook B is what issues that command: with HOOK_B in
// its row, a request still pending at the end would start change_definition again from inside
// itself.
constexpr uint8_t CD = HOOK_C | HOOK_D;
// 0x17. The extra bit launches nothing by itself; it makes run_hooks skip dump_retrieval while
// dump_busy is nonzero, so a READ BUFFER issued during a dump does not start another one.
constexpr uint8_t ABC_IDLE = HOOK_A | HOOK_B | HOOK_C | HOOK_C_IDLE;
constexpr uint32_t RD = B_READ;
constexpr uint32_t WR = B_WRITE;

}  // namespace

// clang-format off
constexpr builder_row kov_builder_table[BLD_COUNT] = {
  // id                            name                          tag                   op                       alt                           lun                dir hooks     scope           pair
  {BLD_TEST_UNIT_READY,            "test_unit_ready",            "tur",                OP_TUR,                  0,                            lp::bits_7_5,      RD, ABCD,     hs::tape_units, sp::none},
  {BLD_REWIND,                     "rewind",                     "rewind",             OP_REWIND,               0,                            lp::bits_7_5,      RD, ABCD,     hs::all_units,  sp::none},
  {BLD_REQUEST_SENSE,              "request_sense",              "req_sense",          OP_REQUEST_SENSE,        0,                            lp::bits_7_5,      RD, AB,       hs::tape_units, sp::rqsns},
  {BLD_FORMAT,                     "format",                     "format",             OP_FORMAT_MEDIUM,        0,                            lp::bits_7_5,      RD, ABCD,     hs::all_units,  sp::none},
  {BLD_READ_BLOCK_LIMITS,          "read_block_limits",          "rd_blklim",          OP_READ_BLOCK_LIMITS,    0,                            lp::bits_7_5,      RD, ABCD,     hs::all_units,  sp::none},
  {BLD_INIT_ELEM_STATUS,           "init_elem_status",           "init_elstat",        OP_INIT_ELEMENT_STATUS,  0,                            lp::bits_7_5,      RD, 0,        hs::none,       sp::none},
  {BLD_INIT_ELEM_STATUS_RANGE,     "init_elem_status_range",     "init_elstat",        OP_VENDOR_ELEMENT_RANGE, OP_INIT_ELEMENT_STATUS_RANGE, lp::bits_7_5,      RD, 0,        hs::none,       sp::none},
  {BLD_SET_CAPACITY,               "set_capacity",               "set_cap",            OP_SET_CAPACITY,         0,                            lp::none,          RD, ABCD,     hs::all_units,  sp::none},
  {BLD_WRITE_FILE_MARK,            "write_file_mark",            "wfm",                OP_WRITE_FILEMARKS,      0,                            lp::bits_7_5,      WR, ABCD,     hs::all_units,  sp::none},
  {BLD_SPACE,                      "space",                      "space",              OP_SPACE,                0,                            lp::bits_7_5,      RD, ABCD,     hs::all_units,  sp::space},
  {BLD_INQUIRY,                    "inquiry",                    "inquiry",            OP_INQUIRY,              0,                            lp::bits_7_5,      RD, ABCD,     hs::tape_units, sp::none},
  {BLD_VERIFY_TAPE_DATA,           "verify_tape_data",           "verify_tape_data",   OP_VERIFY,               0,                            lp::none,          RD, ABCD,     hs::all_units,  sp::none},
  {BLD_MODE_SELECT,                "mode_select",                "md_sel",             OP_MODE_SELECT6,         OP_MODE_SELECT10,             lp::bits_7_5,      WR, ABCD,     hs::tape_units, sp::mdsel},
  {BLD_MODE_SELECT_SUBPAGE,        "mode_select_subpage",        "md_sel_sp",          OP_MODE_SELECT10,        0,                            lp::bits_7_5,      WR, ABCD,     hs::tape_units, sp::mdsel},
  {BLD_RESERVE,                    "reserve",                    "reserve",            OP_RESERVE6,             0,                            lp::bits_7_5,      WR, ABCD,     hs::tape_units, sp::none},
  {BLD_RELEASE,                    "release",                    "release",            OP_RELEASE6,             0,                            lp::bits_7_5,      WR, AB,       hs::tape_units, sp::none},
  {BLD_ERASE,                      "erase",                      "erase",              OP_ERASE,                0,                            lp::bits_7_5,      RD, ABCD,     hs::all_units,  sp::none},
  {BLD_MODE_SENSE,                 "mode_sense",                 "md_sns",             OP_MODE_SENSE6,          OP_MODE_SENSE10,              lp::bits_7_5,      RD, ABCD,     hs::tape_units, sp::mdsns},
  {BLD_MODE_SENSE_SUBPAGE,         "mode_sense_subpage",         "md_sns_sp",          OP_MODE_SENSE10,         0,                            lp::bits_7_5,      RD, ABCD,     hs::tape_units, sp::mdsns},
  {BLD_LOAD_UNLOAD,                "load_unload",                "load_unload",        OP_LOAD_UNLOAD,          0,                            lp::bits_7_6_6407, RD, ABCD,     hs::all_units,  sp::none},
  {BLD_SEND_DIAG,                  "send_diag",                  "send_diag",          OP_SEND_DIAGNOSTIC,      0,                            lp::bits_7_5,      WR, ABCD,     hs::tape_units, sp::none},
  {BLD_PREVENT_ALLOW,              "prevent_allow",              "prvnt_allow",        OP_PREVENT,              0,                            lp::bits_7_5,      RD, ABCD,     hs::tape_units, sp::none},
  {BLD_LOCATE,                     "locate",                     "locate",             OP_LOCATE,               0,                            lp::bits_7_5,      RD, ABCD,     hs::all_units,  sp::none},
  {BLD_POS_TO_ELEM,                "pos_to_elem",                "pos_to_elem",        OP_LOCATE,               0,                            lp::bits_7_5,      RD, 0,        hs::none,       sp::none},
  {BLD_READ_POSITION,              "read_position",              "read_pos",           OP_READ_POSITION,        0,                            lp::bits_7_6_6407, RD, ABCD,     hs::all_units,  sp::rdpos},
  {BLD_NEW_READ_POSITION,          "new_read_position",          "new_read_pos",       OP_READ_POSITION,        0,                            lp::bits_7_5,      RD, ABCD,     hs::all_units,  sp::rdpos},
  {BLD_WRITE_BUFFER,               "write_buffer",               "write_bufer",        OP_WRITE_BUFFER,         0,                            lp::bits_7_5,      WR, ABCD,     hs::tape_units, sp::none},
  {BLD_READ_BUFFER,                "read_buffer",                "read_buffer",        OP_READ_BUFFER,          0,                            lp::bits_7_5,      RD, ABC_IDLE, hs::tape_units, sp::rdbuf},
  {BLD_CHANGE_DEFINITION,          "change_definition",          "change_def",         OP_CHANGE_DEFINITION,    0,                            lp::bits_7_5,      RD, CD,       hs::all_units,  sp::none},
  {BLD_REPORT_DENSITY,             "report_density",             "rpt_dens",           OP_REPORT_DENSITY,       0,                            lp::bits_7_5,      RD, ABCD,     hs::all_units,  sp::none},
  {BLD_LOG_SENSE,                  "log_sense",                  "log_sense",          OP_LOG_SENSE,            0,                            lp::bits_7_5,      RD, ABCD,     hs::tape_units, sp::lgsns},
  {BLD_PERSIST_RESERVE_IN,         "persist_reserve_in",         "per_res_in",         OP_PR_IN,                0,                            lp::none,          RD, ABCD,     hs::tape_units, sp::none},
  {BLD_PERSIST_RESERVE_OUT,        "persist_reserve_out",        "per_res_out",        OP_PR_OUT,               0,                            lp::none,          WR, ABCD,     hs::tape_units, sp::none},
  {BLD_ALLOW_DATA_OVERWRITE,       "allow_data_overwrite",       "allow_overw",        OP_ALLOW_OVERWRITE,      0,                            lp::none,          WR, ABCD,     hs::all_units,  sp::none},
  {BLD_LOCATE_16,                  "locate_16",                  "locate_16",          OP_LOCATE_16,            0,                            lp::none,          RD, ABCD,     hs::all_units,  sp::none},
  {BLD_REPORT_LUNS,                "report_luns",                "report_luns",        OP_REPORT_LUNS,          0,                            lp::none,          RD, ABCD,     hs::tape_units, sp::none},
  {BLD_MAINT_IN,                   "maint_in",                   "maint_in",           OP_MAINTENANCE_IN,       0,                            lp::none,          RD, ABCD,     hs::all_units,  sp::none},
  {BLD_QUERY_RAO_INFO,             "query_rao_info",             "query_rao_info",     OP_MAINTENANCE_IN,       0,                            lp::none,          RD, ABCD,     hs::all_units,  sp::none},
  {BLD_RECEIVE_RAO_LIST,           "receive_rao_list",           "receive_rao",        OP_MAINTENANCE_IN,       0,                            lp::none,          RD, ABCD,     hs::all_units,  sp::none},
  {BLD_GENERATE_RAO,               "generate_rao",               "generate_rao",       OP_MAINTENANCE_OUT,      0,                            lp::none,          WR, ABCD,     hs::all_units,  sp::none},
  {BLD_MOVE_MEDIUM,                "move_medium",                "move_medium",        OP_MOVE_MEDIUM,          0,                            lp::bits_7_5,      RD, 0,        hs::none,       sp::none},
  {BLD_EXCHANGE_MEDIUM,            "exchange_medium",            "exchange_medium",    OP_EXCHANGE_MEDIUM,      0,                            lp::bits_7_5,      RD, 0,        hs::none,       sp::none},
  {BLD_READ_ELEM_STATUS,           "read_elem_status",           "read_elstat",        OP_READ_ELEMENT_STATUS,  0,                            lp::bits_7_5,      RD, 0,        hs::none,       sp::none},
  {BLD_EXT_READ_ELEM_STATUS,       "ext_read_elem_status",       "ext_res",            OP_READ_ELEMENT_STATUS,  0,                            lp::bits_7_5,      RD, 0,        hs::none,       sp::none},
  {BLD_READ_ELEM_DEVIDS,           "read_elem_devids",           "devids",             OP_READ_ELEMENT_STATUS,  0,                            lp::bits_7_5,      RD, 0,        hs::none,       sp::none},
  {BLD_READ_CARTRIDGE_LOCATION,    "read_cartridge_location",    "slot_devids",        OP_READ_ELEMENT_STATUS,  0,                            lp::bits_7_5,      RD, 0,        hs::none,       sp::none},
  {BLD_DISPLAY_MSG,                "display_msg",                "display_msg",        OP_DISPLAY_MESSAGE,      0,                            lp::bits_7_5,      WR, ABCD,     hs::all_units,  sp::none},
  {BLD_SET_INITIATOR_ATTRIBUTES,   "set_initiator_attributes",   "__set_dyn_run_attr", OP_RUNTIME_ATTRIBUTES,   0,                            lp::none,          WR, ABCD,     hs::all_units,  sp::none},
  {BLD_CLEAR_INITIATOR_ATTRIBUTES, "clear_initiator_attributes", "__clear_attr",       OP_RUNTIME_ATTRIBUTES,   0,                            lp::none,          WR, ABCD,     hs::all_units,  sp::none},
};
// clang-format on

namespace {

// Compares each row's id with its position, because run_builder indexes the table directly by
// builder_id. A row inserted in the table but not at the same place in the enum would otherwise
// send another command's opcode.
constexpr bool table_in_id_order() {
  for (int i = 0; i < BLD_COUNT; ++i) {
    if (kov_builder_table[i].id != i) return false;
  }
  return true;
}

// Every opcode a builder sends has a row with the length it is sent with.
constexpr bool opcodes_have_lengths() {
  for (const builder_row& b : kov_builder_table) {
    // The length found here becomes sd.cdblen and also limits how many CDB bytes run_builder
    // copies, so a length of 0 would drop the builder's whole layout.
    if (opcode_info(b.opcode).cdb_len == 0) return false;
    // Zero marks a row with no second form, so it is not looked up. Consequently opcode 0 cannot
    // serve as an alternate form.
    if (b.alt_opcode != 0 && opcode_info(b.alt_opcode).cdb_len == 0) return false;
  }
  return true;
}

// The busy word of a secondary pair, for the pairs that have one.
int* busy_word(unit* un, second_pair pair) {
  // A null result tells run_builder that the pair needs no exclusion: it then skips both take_busy
  // and release_busy.
  switch (pair) {
    case second_pair::space: return &un->space_2nd_busy;
    case second_pair::rdpos: return &un->rdpos_2nd_busy;
    default: return nullptr;
  }
}

// Holds copies of the unit's pointers. run_builder moves them into scsi_data, so what destroy_cmd
// does through &sd.cmd_bufp and &sd.cmd_pktp leaves the unit's own pointer fields as they were.
struct pair_ref {
  buf* bufp;
  scsi_pkt* pktp;
};

// The buffer and packet a command starts with.  The reserved pairs are
// never stored into, so a secondary command allocates afresh like any other.
pair_ref start_pair(const unit* un, second_pair pair, bool secondary) {
  if (!secondary) return {un->bufp, un->pktp};
  switch (pair) {
    case second_pair::rqsns: return {un->rqsns_2nd_bufp, un->rqsns_2nd_pktp};
    case second_pair::lgsns: return {un->lgsns_2nd_bufp, un->lgsns_2nd_pktp};
    case second_pair::mdsns: return {un->mdsns_2nd_bufp, un->mdsns_2nd_pktp};
    case second_pair::mdsel: return {un->mdsel_2nd_bufp, un->mdsel_2nd_pktp};
    case second_pair::space: return {un->space_2nd_bufp, un->space_2nd_pktp};
    case second_pair::rdpos: return {un->rdpos_2nd_bufp, un->rdpos_2nd_pktp};
    case second_pair::rdbuf: return {un->rdbuf_2nd_bufp, un->rdbuf_2nd_pktp};
    // run_builder does not pass none together with secondary, so this case just completes the
    // switch and falls back to the primary pair.
    case second_pair::none: break;
  }
  return {un->bufp, un->pktp};
}

// Takes the busy word of a secondary SPACE or READ POSITION: false (and the
// warning) when another secondary command holds it.
bool take_busy(unit* un, const builder_row& s, int* busy) {
  // The test and the set of the busy word happen under one hold of aux_mutex, so two secondary
  // commands cannot both find it 0.
  mutex_enter(&un->aux_mutex);
  if (*busy != 0) {
    // Dropped before logging and before the delay below, so that a loser waiting a second does not
    // hold up the owner, which needs aux_mutex to release the word.
    mutex_exit(&un->aux_mutex);
    if (s.pair == second_pair::space) {
      log_msg(un, LOG_WARN, "%s: Persistent space operation error. \n", s.tag);
    } else {
      log_msg(un, LOG_WARN, "%s: Persistent read position error. \n", s.tag);
      // The pause applies to READ POSITION alone, and just when both the trace level and bit 0x08
      // of KOV_dmask ask for it; otherwise the caller gets its EAGAIN at once.
      if (kov_on(un, CL_2ND, 1) && (KOV_dmask & 0x08) != 0) delay(static_cast<clock_t_k>(ONE_SEC));
    }
    return false;
  }
  *busy = 1;
  mutex_exit(&un->aux_mutex);
  return true;
}

// To be called by the command whose take_busy returned true. The word is a plain flag and not a
// count, so a release by anyone else would free it under its owner.
void release_busy(unit* un, int* busy) {
  mutex_enter(&un->aux_mutex);
  *busy = 0;
  mutex_exit(&un->aux_mutex);
}

// Bytes of the CDB build area zeroed before every command: at least 16,
// whatever the driver-wide maximum says, and never past the area.
size_t cdb_zero_len() {
  // The cap is applied last and therefore wins over the minimum. With a MAX_CDB_SIZE of 12 and a
  // minimum of 16, 16 bytes are cleared, provided the area is that large.
  return std::min<size_t>(std::max<size_t>(MAX_CDB_SIZE, KOV_MIN_CDB_SCRATCH), KOV_CDB_AREA);
}

}  // namespace

// Checked while compiling, so a misplaced row stops the build instead of sending a wrong command.
static_assert(table_in_id_order(), "builder table rows must follow builder_id");
static_assert(opcodes_have_lengths(), "a builder's opcode without its CDB length");

// Yields bits to be ORed into byte 1, leaving the low bits to the builder's own fields. LUN 2
// gives 0x40 in the three-bit form.
uint8_t builder_lun_bits(const unit* un, const builder_row& row) {
  switch (row.lun) {
    case lun_place::none: return 0;
    case lun_place::bits_7_6_6407:
      // This form has two bits for the LUN: LUN 2 gives 0x80, and LUN 5 gives 0x140, which the
      // mask cuts to 0x40. Other models leave the switch and get the three-bit form.
      if (in_set(fam_6407, un->model_code)) return static_cast<uint8_t>((un->lun << 6) & 0xC0);
      break;
    case lun_place::bits_7_5: break;
  }
  // Three bits hold LUNs 0 to 7; LUN 5 gives 0xA0, while LUN 8 shifts to 0x100 and is masked to 0.
  return static_cast<uint8_t>((un->lun << 5) & 0xE0);
}

// The descriptor is the unit's own scsi_data, not a local, so whatever one command sets there has
// to be undone before the next. An error found before the issue skips the whole descriptor block
// but still goes through the hook block and the exit trace.
int run_builder(unit* un, builder_id id, const BuilderCall& call, builder_done done,
                builder_before before) {
  const builder_row& s = kov_builder_table[id];
  // change_definition writes an entry line that includes its parameter and sets entered, which
  // avoids a second line here.
  if (!call.entered) KOV_ENTER(un, s.tag);

  // Bit 0 of the flag word selects a reserved pair just where the row names one. REWIND called
  // with flags 1 still starts with the primary buffer and packet.
  const bool secondary = (call.flags & 1) != 0 && s.pair != second_pair::none;
  int* busy = secondary ? busy_word(un, s.pair) : nullptr;
  scsi_data& sd = un->scsi_data;
  // Starting from the refusal code makes the first error win: a refused command neither tests the
  // build area nor takes the busy word.
  int rc = call.refuse;
  if (rc == 0 && sd.pkt_cdbp == nullptr) rc = EINVAL;  // no CDB build area
  // Kept apart from busy, which is also non-null for a command that lost the race. Releasing on
  // busy alone would clear the word of the command that is still running.
  bool held = false;
  if (rc == 0 && busy != nullptr) {
    held = take_busy(un, s, busy);
    if (!held) rc = EAGAIN;
  }

  if (rc == 0) {
    const pair_ref start = start_pair(un, s.pair, secondary);
    // A reserved pair is only the starting value; the rest of the command works on the
    // descriptor's copies.
    sd.cmd_bufp = start.bufp;
    sd.cmd_pktp = start.pktp;
    sd.cmd_type = call.flags;
    // alt_form is meant for rows with a nonzero alt_opcode, such as MODE SENSE and MODE SELECT; on
    // other rows it would send opcode 0.
    sd.cmd = call.alt_form ? s.alt_opcode : s.opcode;
    // Looked up from the opcode just chosen, so the alternate form gets its own length: 10 bytes
    // for MODE SENSE(10) against 6 for MODE SENSE(6).
    sd.cdblen = opcode_info(sd.cmd).cdb_len;
    sd.bflags = call.bflags != 0 ? call.bflags : s.bflags;
    sd.datalen = call.datalen;
    sd.snsmode = call.snsmode;

    // Bytes the builder does not supply must read as zero and not as leftovers of the previous,
    // perhaps longer, CDB.
    std::memset(sd.pkt_cdbp, 0, cdb_zero_len());
    const size_t n = std::min<size_t>(call.cdb.size(), sd.cdblen);
    // Byte 0 is skipped because the opcode travels in sd.cmd. The test also covers an empty span,
    // where n is 0 and n - 1 would wrap to a huge size. A 10-byte layout sent with a 6-byte opcode
    // copies bytes 1 to 5.
    if (n > 1) std::memcpy(sd.pkt_cdbp + 1, call.cdb.data() + 1, n - 1);
    // Has to follow the copy, which would otherwise overwrite the LUN bits. A builder's byte 1 of
    // 0x01 on LUN 2 becomes 0x41.
    sd.pkt_cdbp[1] |= builder_lun_bits(un, s);
    sd.copy_cdb = 1;

    if (call.data_out != nullptr) {
      // The cast is needed because bufferp also serves as a non-const pointer; outdata marks it as
      // the source of the data for this command.
      sd.bufferp = const_cast<void*>(call.data_out);
      sd.outdata = 1;
    }
    if (call.time_ovr != 0) {
      sd.pkt_time_ovr = call.time_ovr;
      sd.set_time = 1;
    }
    if (call.pkt_flags != 0) {
      sd.pkt_flags_ovr |= call.pkt_flags;
      sd.set_flags = 1;
    }

    // Placed after the overrides, so the callback sees the finished descriptor and can still
    // change it, for example the CDB bytes.
    if (before) before();
    rc = issue_cmd(un);
    if (done) {
      std::span<const uint8_t> data;
      // The pointer is read back from the descriptor because issue_cmd may have replaced the
      // starting buffer. Without a buffer the callback still runs, with an empty span, so it must
      // check the size before reading.
      if (sd.cmd_bufp != nullptr && sd.cmd_bufp->b_un.b_addr != nullptr) {
        data = {reinterpret_cast<const uint8_t*>(sd.cmd_bufp->b_un.b_addr), sd.datalen};
      }
      // rc is passed by reference: a value changed here is what the exit trace shows and what the
      // caller receives.
      done(rc, data);
    }

    // Must come after the callback, whose span points into this buffer. A builder that needs the
    // data later has to copy it there.
    destroy_cmd(un, &sd.cmd_bufp, &sd.cmd_pktp);
    // The flags live in the unit's descriptor and would otherwise apply to the next command too.
    // Each group below is cleared under the same test that set it.
    sd.copy_cdb = 0;
    if (call.data_out != nullptr) {
      sd.outdata = 0;
      sd.bufferp = nullptr;
    }
    if (call.time_ovr != 0) {
      sd.set_time = 0;
      sd.pkt_time_ovr = 0;
    }
    if (call.pkt_flags != 0) {
      sd.set_flags = 0;
      sd.pkt_flags_ovr = 0;
    }
  }

  // Released ahead of the hooks, which may issue commands of their own on this unit and reuse the
  // same scsi_data; by now the descriptor is finished with as well.
  if (held) release_busy(un, busy);
  // Hook results are not merged into rc, so a failing hook does not alter what this command
  // reports.
  run_row_hooks(un, s);
  KOV_EXIT(un, s.tag, rc);
  return rc;
}

// The hooks share the unit's pending flags, so their order matters: A can both consume and raise
// the request that B serves. C and D are not held back while the unit is opening.
void run_hooks(unit* un, uint8_t hooks) {
  // The commands of re_reservation clear chgdef_pending as they start: the
  // request is read before they run so that it is not lost.
  const bool chgdef_due = un->chgdef_pending != 0;
  // Sampled once, so A and B decide on the same state even if re_reservation changes tape_state.
  const bool opening = un->tape_state == NODE_OPENING;

  // A nonzero re_reserving keeps the hook blocks of commands issued during a re-reservation from
  // starting another one.
  if ((hooks & HOOK_A) != 0 && !opening && un->tape_state != NODE_TRANSITIONAL &&
      un->ua_pending != 0 && un->re_reserving == 0) {
    re_reservation(un);
  }
  // Two tests because A may run in between: the saved value catches a request that A's commands
  // cleared, the fresh one catches a request raised meanwhile.
  if ((hooks & HOOK_B) != 0 && !opening && (chgdef_due || un->chgdef_pending != 0)) {
    change_definition(un, 0x60);
  }
  if ((hooks & HOOK_C) != 0 && un->dump_avail != 0 &&
      ((hooks & HOOK_C_IDLE) == 0 || un->dump_busy == 0)) {
    // With HOOK_C_IDLE absent, dump_busy is not consulted here at all; an available dump is
    // enough.
    dump_retrieval(un);
  }
  if ((hooks & HOOK_D) != 0 && un->resconf_pending != 0 && un->resconf_busy == 0) {
    log_reservation_conflict(un);
  }
}

// The scope is tested before the hook set, so on a unit with is_tape 0 a tape_units row runs
// nothing, whatever bits it has. Rows such as MOVE MEDIUM have scope none and a set of 0.
void run_row_hooks(unit* un, const builder_row& row) {
  switch (row.scope) {
    case hook_scope::none: return;
    case hook_scope::tape_units:
      if (un->is_tape == 0) return;
      break;
    case hook_scope::all_units: break;
  }
  run_hooks(un, row.hooks);
}

// Runs as hook B after another command, so it has to leave that command's sense data and current
// opcode as it found them. The outcome of CHANGE DEFINITION itself is logged and then dropped;
// ENOMEM is the one error returned, and then nothing has been sent.
int change_definition(unit* un, int parm) {
  const char* tag = kov_builder_table[BLD_CHANGE_DEFINITION].tag;
  if (kov_enter_on(un)) log_msg(un, LOG_CONT, "%s: enter (Parm 0x%x)\n", tag, parm);

  constexpr size_t SAVE_LEN = sizeof(un->sense_data);
  // KM_NOSLEEP makes the allocation fail at once instead of waiting for memory, hence the null
  // check.
  auto* save = static_cast<uint8_t*>(kmem_alloc(SAVE_LEN, KM_NOSLEEP));
  if (save == nullptr) {
    KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: Error allocating save_sense.\n", tag);
    KOV_EXIT(un, tag, ENOMEM);
    return ENOMEM;
  }
  std::memcpy(save, un->sense_data, SAVE_LEN);
  // The nested command goes through the same unit, so cur_cmd is saved along with the sense it
  // belongs to.
  const uint8_t saved_cmd = un->cur_cmd;

  uint8_t cdb[10] = {};
  // Keeps the low seven bits: the 0x60 passed by the hook block stays 0x60, and 0xE0 would also
  // become 0x60.
  cdb[3] = static_cast<uint8_t>(parm & 0x7F);
  cdb[8] = 0;  // no parameter data
  BuilderCall call;
  call.cdb = cdb;
  call.entered = true;
  // The sense of the command that asked for the hook is what its caller
  // sees: put it back before the hooks run, and report success whatever
  // CHANGE DEFINITION did.
  run_builder(un, BLD_CHANGE_DEFINITION, call,
                             [&](int& result, std::span<const uint8_t>) {
                               // Tested before result is set to 0 below; afterwards the failure
                               // could no longer be seen.
                               if (result != 0) {
                                 KOV_LOG(un, CL_BASE, 6, LOG_CONT,
                                         "%s: Fail to change definition.\n", tag);
                               }
                               std::memcpy(un->sense_data, save, SAVE_LEN);
                               un->cur_cmd = saved_cmd;
                               un->curr_sns_bytes = SAVE_LEN;
                               result = 0;
                             });
  // Freed after run_builder has returned, since the callback copies from it during the call.
  kmem_free(save, SAVE_LEN);
  // Also reached when run_builder gave up before issuing, for instance without a CDB build area;
  // the callback is then not called and its error is ignored here.
  return 0;
}
