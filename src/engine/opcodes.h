// What the driver knows about each SCSI operation code: one row per opcode
// it sends or names, the one place of every per-opcode fact.  The command
// descriptor takes the timeout class and the motion mark from here, the
// transport loop and the key request how a command moves the position and
// how it is tried again, the path change whether it first puts the tape
// back, the builders the CDB length, the pass-through the data direction,
// and the trace lines the name.  An opcode without a row is a misc command
// of no motion whose pass-through direction follows the caller's length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "src/core/unit.h"

// ---------------------------------------------------------------------------
// Operation codes.
// ---------------------------------------------------------------------------

constexpr uint8_t OP_TUR = 0x00;
constexpr uint8_t OP_REWIND = 0x01;
constexpr uint8_t OP_REQUEST_SENSE = 0x03;
constexpr uint8_t OP_FORMAT_MEDIUM = 0x04;
constexpr uint8_t OP_READ_BLOCK_LIMITS = 0x05;
constexpr uint8_t OP_INIT_ELEMENT_STATUS = 0x07;
constexpr uint8_t OP_READ = 0x08;
constexpr uint8_t OP_WRITE = 0x0A;
constexpr uint8_t OP_SET_CAPACITY = 0x0B;
constexpr uint8_t OP_READ_REVERSE = 0x0F;
constexpr uint8_t OP_WRITE_FILEMARKS = 0x10;
constexpr uint8_t OP_SPACE = 0x11;
constexpr uint8_t OP_INQUIRY = 0x12;
constexpr uint8_t OP_VERIFY = 0x13;
constexpr uint8_t OP_RECOVER_BUFFERED_DATA = 0x14;
constexpr uint8_t OP_MODE_SELECT6 = 0x15;
constexpr uint8_t OP_RESERVE6 = 0x16;
constexpr uint8_t OP_RELEASE6 = 0x17;
constexpr uint8_t OP_ERASE = 0x19;
constexpr uint8_t OP_MODE_SENSE6 = 0x1A;
constexpr uint8_t OP_LOAD_UNLOAD = 0x1B;
constexpr uint8_t OP_RECEIVE_DIAGNOSTIC = 0x1C;
constexpr uint8_t OP_SEND_DIAGNOSTIC = 0x1D;
constexpr uint8_t OP_PREVENT = 0x1E;
constexpr uint8_t OP_LOCATE = 0x2B;
constexpr uint8_t OP_VERIFY10 = 0x2F;
constexpr uint8_t OP_READ_POSITION = 0x34;
constexpr uint8_t OP_INIT_ELEMENT_STATUS_RANGE = 0x37;
constexpr uint8_t OP_WRITE_BUFFER = 0x3B;
constexpr uint8_t OP_READ_BUFFER = 0x3C;
constexpr uint8_t OP_CHANGE_DEFINITION = 0x40;
constexpr uint8_t OP_REPORT_DENSITY = 0x44;
constexpr uint8_t OP_LOG_SELECT = 0x4C;
constexpr uint8_t OP_LOG_SENSE = 0x4D;
constexpr uint8_t OP_MODE_SELECT10 = 0x55;
constexpr uint8_t OP_RESERVE10 = 0x56;
constexpr uint8_t OP_RELEASE10 = 0x57;
constexpr uint8_t OP_MODE_SENSE10 = 0x5A;
constexpr uint8_t OP_PR_IN = 0x5E;
constexpr uint8_t OP_PR_OUT = 0x5F;
constexpr uint8_t OP_VARIABLE_LENGTH = 0x7F;
constexpr uint8_t OP_ALLOW_OVERWRITE = 0x82;
constexpr uint8_t OP_READ16 = 0x88;
constexpr uint8_t OP_WRITE16 = 0x8A;
constexpr uint8_t OP_READ_ATTRIBUTE = 0x8C;
constexpr uint8_t OP_WRITE_ATTRIBUTE = 0x8D;
constexpr uint8_t OP_SPACE_16 = 0x91;
constexpr uint8_t OP_LOCATE_16 = 0x92;
constexpr uint8_t OP_REPORT_LUNS = 0xA0;
constexpr uint8_t OP_SECURITY_IN = 0xA2;
constexpr uint8_t OP_MAINTENANCE_IN = 0xA3;
constexpr uint8_t OP_MAINTENANCE_OUT = 0xA4;
constexpr uint8_t OP_MOVE_MEDIUM = 0xA5;
constexpr uint8_t OP_EXCHANGE_MEDIUM = 0xA6;
constexpr uint8_t OP_SECURITY_OUT = 0xB5;
constexpr uint8_t OP_SEND_VOLUME_TAG = 0xB6;
constexpr uint8_t OP_READ_ELEMENT_STATUS = 0xB8;
constexpr uint8_t OP_DISPLAY_MESSAGE = 0xC0;       // vendor: the operator display
constexpr uint8_t OP_RUNTIME_ATTRIBUTES = 0xD2;    // vendor: dynamic runtime attributes
constexpr uint8_t OP_VENDOR_D3 = 0xD3;
constexpr uint8_t OP_VENDOR_ELEMENT_RANGE = 0xE7;  // vendor form of 0x37

// ---------------------------------------------------------------------------
// The attribute table.
// ---------------------------------------------------------------------------

// How a command moves the logical position of the tape.
enum class position_move : uint8_t {
  none,
  by_count,  // by the command's count: READ, WRITE, WRITE FILEMARKS, SPACE
  to_place,  // to a place it names: LOCATE, REWIND
};

// How a command is tried again.
enum class retry_class : uint8_t {
  plain,
  // A unit attention while the tape node is opening tries it again (the
  // commands of the device preparation).
  opening_ua,
  // It moves the tape before it fails: after a key request a re-issue
  // first goes back to where the command started.
  from_start,
};

// The data direction of a command sent through SIOC_PASSTHRU_COMMAND.
enum class pass_data : uint8_t {
  by_length,    // data out when the caller gives a length, else in
  in,           // data in, or no data
  out,          // data out
  reservation,  // the direction of the unit's reservation command (res_cmd_type)
};

struct opcode_row {
  uint8_t opcode;
  const char* name;       // for trace lines; "" has none
  uint8_t cdb_len;        // the length the driver sends it with; 0: the caller's
  timeout_class timeout;  // its timeout class
  bool motion;            // it becomes the unit's last_motion_cmd
  position_move position;
  retry_class retry;
  bool write_timeout_6419;  // the write class on the models of fam_6419
  pass_data passthru;       // its data direction through SIOC_PASSTHRU_COMMAND
  bool relocate;            // sent again on another path, it first goes back to where it started
};

namespace opcode_table {
using pm = position_move;
using rc = retry_class;
using pd = pass_data;

// In opcode order.
// clang-format off
inline constexpr opcode_row rows[] = {
  // opcode                      name                                     len timeout    motion position      retry           fam_6419  passthru       relocate
  {OP_TUR,                       "test unit ready",                       6, TO_INFO,    false, pm::none,     rc::opening_ua, false,    pd::in,        false},
  {OP_REWIND,                    "rewind",                                6, TO_REWIND,  true,  pm::to_place, rc::plain,      false,    pd::in,        true},
  {OP_REQUEST_SENSE,             "request sense",                         6, TO_INFO,    false, pm::none,     rc::plain,      false,    pd::in,        false},
  {OP_FORMAT_MEDIUM,             "format medium",                         6, TO_FORMAT,  true,  pm::none,     rc::plain,      false,    pd::in,        false},
  {OP_READ_BLOCK_LIMITS,         "read block limits",                     6, TO_INFO,    false, pm::none,     rc::plain,      false,    pd::in,        false},
  {OP_INIT_ELEMENT_STATUS,       "initialize element status",             6, TO_IESTAT,  false, pm::none,     rc::plain,      false,    pd::in,        false},
  {OP_READ,                      "read",                                  6, TO_READ,    true,  pm::by_count, rc::from_start, false,    pd::in,        true},
  {OP_WRITE,                     "write",                                 6, TO_WRITE,   true,  pm::by_count, rc::plain,      false,    pd::out,       true},
  {OP_SET_CAPACITY,              "set capacity",                          6, TO_SETCAP,  false, pm::none,     rc::plain,      false,    pd::in,        false},
  {OP_READ_REVERSE,              "read reverse",                          6, TO_MISC,    false, pm::none,     rc::plain,      false,    pd::by_length, false},
  {OP_WRITE_FILEMARKS,           "write filemarks",                       6, TO_WRITE,   true,  pm::by_count, rc::plain,      false,    pd::out,       true},
  {OP_SPACE,                     "space",                                 6, TO_LONG,    true,  pm::by_count, rc::from_start, false,    pd::in,        true},
  {OP_INQUIRY,                   "inquiry",                               6, TO_INFO,    false, pm::none,     rc::plain,      false,    pd::in,        false},
  {OP_VERIFY,                    "verify",                                6, TO_MISC,    false, pm::none,     rc::plain,      false,    pd::by_length, true},
  {OP_RECOVER_BUFFERED_DATA,     "recover buffered data",                 6, TO_MSPG23,  false, pm::none,     rc::from_start, false,    pd::in,        false},
  {OP_MODE_SELECT6,              "mode select",                           6, TO_INFO,    false, pm::none,     rc::opening_ua, false,    pd::out,       false},
  {OP_RESERVE6,                  "reserve",                               6, TO_INFO,    false, pm::none,     rc::plain,      true,     pd::reservation,false},
  {OP_RELEASE6,                  "release",                               6, TO_INFO,    false, pm::none,     rc::plain,      false,    pd::out,       false},
  {OP_ERASE,                     "erase",                                 6, TO_ERASE,   true,  pm::none,     rc::plain,      false,    pd::in,        true},
  {OP_MODE_SENSE6,               "mode sense",                            6, TO_INFO,    false, pm::none,     rc::opening_ua, false,    pd::in,        false},
  {OP_LOAD_UNLOAD,               "load unload",                           6, TO_LOAD,    true,  pm::none,     rc::plain,      false,    pd::in,        false},
  {OP_RECEIVE_DIAGNOSTIC,        "receive diagnostic results",            6, TO_INFO,    false, pm::none,     rc::plain,      false,    pd::in,        false},
  {OP_SEND_DIAGNOSTIC,           "send diagnostic",                       6, TO_SNDDIAG, false, pm::none,     rc::plain,      false,    pd::out,       false},
  {OP_PREVENT,                   "prevent allow medium removal",          6, TO_MISC,    false, pm::none,     rc::plain,      false,    pd::in,        false},
  {OP_LOCATE,                    "locate",                               10, TO_LONG,    true,  pm::to_place, rc::plain,      false,    pd::in,        true},
  {OP_VERIFY10,                  "verify(10)",                           10, TO_LONG,    true,  pm::none,     rc::from_start, false,    pd::in,        false},
  {OP_READ_POSITION,             "read position",                        10, TO_INFO,    false, pm::none,     rc::plain,      false,    pd::in,        false},
  {OP_INIT_ELEMENT_STATUS_RANGE, "initialize element status with range", 10, TO_MISC,    false, pm::none,     rc::plain,      false,    pd::in,        false},
  {OP_WRITE_BUFFER,              "write buffer",                         10, TO_WRBUF,   false, pm::none,     rc::plain,      false,    pd::out,       false},
  {OP_READ_BUFFER,               "read buffer",                          10, TO_WRBUF,   false, pm::none,     rc::plain,      false,    pd::in,        false},
  {OP_CHANGE_DEFINITION,         "change definition",                    10, TO_INFO,    false, pm::none,     rc::plain,      false,    pd::in,        false},
  {OP_REPORT_DENSITY,            "report density support",               10, TO_MISC,    false, pm::none,     rc::plain,      false,    pd::in,        false},
  {OP_LOG_SELECT,                "log select",                           10, TO_INFO,    false, pm::none,     rc::plain,      false,    pd::out,       false},
  {OP_LOG_SENSE,                 "log sense",                            10, TO_INFO,    false, pm::none,     rc::plain,      false,    pd::in,        false},
  {OP_MODE_SELECT10,             "mode select(10)",                      10, TO_INFO,    false, pm::none,     rc::opening_ua, false,    pd::out,       false},
  {OP_RESERVE10,                 "reserve(10)",                          10, TO_MISC,    false, pm::none,     rc::plain,      false,    pd::by_length, false},
  {OP_RELEASE10,                 "release(10)",                          10, TO_MISC,    false, pm::none,     rc::plain,      false,    pd::by_length, false},
  {OP_MODE_SENSE10,              "mode sense(10)",                       10, TO_INFO,    false, pm::none,     rc::opening_ua, false,    pd::in,        false},
  {OP_PR_IN,                     "persistent reserve in",                10, TO_INFO,    false, pm::none,     rc::plain,      false,    pd::in,        false},
  {OP_PR_OUT,                    "persistent reserve out",               10, TO_INFO,    false, pm::none,     rc::plain,      true,     pd::out,       false},
  {OP_VARIABLE_LENGTH,           "variable length",                       0, TO_MISC,    false, pm::none,     rc::plain,      false,    pd::by_length, false},
  {OP_ALLOW_OVERWRITE,           "allow overwrite",                      16, TO_INFO,    false, pm::none,     rc::plain,      false,    pd::by_length, false},
  {OP_READ16,                    "read(16)",                             16, TO_MISC,    false, pm::none,     rc::plain,      false,    pd::by_length, false},
  {OP_WRITE16,                   "write(16)",                            16, TO_MISC,    false, pm::none,     rc::plain,      false,    pd::by_length, false},
  {OP_READ_ATTRIBUTE,            "read attribute",                       16, TO_INFO,    false, pm::none,     rc::plain,      false,    pd::in,        false},
  {OP_WRITE_ATTRIBUTE,           "write attribute",                      16, TO_INFO,    false, pm::none,     rc::plain,      false,    pd::by_length, false},
  {OP_SPACE_16,                  "space(16)",                            16, TO_LONG,    true,  pm::by_count, rc::from_start, false,    pd::in,        true},
  {OP_LOCATE_16,                 "locate(16)",                           16, TO_LONG,    true,  pm::to_place, rc::plain,      false,    pd::in,        true},
  {OP_REPORT_LUNS,               "report luns",                          12, TO_MISC,    false, pm::none,     rc::plain,      false,    pd::in,        false},
  {OP_SECURITY_IN,               "security protocol in",                 12, TO_INFO,    false, pm::none,     rc::plain,      false,    pd::by_length, false},
  {OP_MAINTENANCE_IN,            "maintenance in",                       12, TO_INFO,    false, pm::none,     rc::plain,      false,    pd::in,        false},
  {OP_MAINTENANCE_OUT,           "maintenance out",                      12, TO_INFO,    false, pm::none,     rc::plain,      false,    pd::by_length, false},
  {OP_MOVE_MEDIUM,               "move medium",                          12, TO_REWIND,  false, pm::none,     rc::plain,      false,    pd::in,        false},
  {OP_EXCHANGE_MEDIUM,           "exchange medium",                      12, TO_REWIND,  false, pm::none,     rc::plain,      false,    pd::in,        false},
  {OP_SECURITY_OUT,              "security protocol out",                12, TO_INFO,    false, pm::none,     rc::plain,      false,    pd::by_length, false},
  {OP_SEND_VOLUME_TAG,           "send volume tag",                      12, TO_MISC,    false, pm::none,     rc::plain,      false,    pd::by_length, false},
  {OP_READ_ELEMENT_STATUS,       "read element status",                  12, TO_RESTAT,  false, pm::none,     rc::plain,      false,    pd::in,        false},
  {OP_DISPLAY_MESSAGE,           "",                                      6, TO_MISC,    false, pm::none,     rc::plain,      false,    pd::out,       false},
  {OP_RUNTIME_ATTRIBUTES,        "vendor d2",                            12, TO_INFO,    false, pm::none,     rc::plain,      false,    pd::by_length, false},
  {OP_VENDOR_D3,                 "vendor d3",                             0, TO_INFO,    false, pm::none,     rc::plain,      false,    pd::by_length, false},
  {OP_VENDOR_ELEMENT_RANGE,      "vendor e7",                            10, TO_MISC,    false, pm::none,     rc::plain,      false,    pd::by_length, false},
};
// clang-format on

}  // namespace opcode_table

inline constexpr const auto& kov_opcode_rows = opcode_table::rows;

// The row of an opcode without one of its own.
inline constexpr opcode_row kov_opcode_default = {
    0, "", 0, TO_MISC, false, position_move::none, retry_class::plain, false, pass_data::by_length,
    false};

// CDB length of the standard command groups by the top three bits of the
// opcode; 0 for the reserved group 3 and the vendor groups 6 and 7.
constexpr uint8_t cdb_group_length(uint8_t opcode) {
  constexpr uint8_t lengths[8] = {6, 10, 10, 0, 16, 12, 0, 0};
  return lengths[opcode >> 5];
}

namespace opcode_table {

// Row index + 1 by opcode, 0 for an opcode without a row.
constexpr std::array<uint8_t, 256> build_index() {
  std::array<uint8_t, 256> index{};
  for (size_t i = 0; i < std::size(kov_opcode_rows); ++i)
    index[kov_opcode_rows[i].opcode] = uint8_t(i + 1);
  return index;
}
inline constexpr std::array<uint8_t, 256> index = build_index();

// The checks that keep a table of opcode rows sound.  Strictly ascending
// opcodes: none twice.
constexpr bool in_opcode_order(std::span<const opcode_row> rows) {
  for (size_t i = 1; i < rows.size(); ++i)
    if (rows[i - 1].opcode >= rows[i].opcode) return false;
  return true;
}
// Every row has a name (maybe empty); a command of a standard group is sent
// with the group's length, one of another group has a length of its own or
// none.
constexpr bool lengths_fit_groups(std::span<const opcode_row> rows) {
  for (const opcode_row& r : rows) {
    const uint8_t g = cdb_group_length(r.opcode);
    if (r.name == nullptr || (g != 0 && r.cdb_len != g)) return false;
  }
  return true;
}
// A command that moves the position moves the tape.
constexpr bool position_implies_motion(std::span<const opcode_row> rows) {
  for (const opcode_row& r : rows)
    if (r.position != position_move::none && !r.motion) return false;
  return true;
}

}  // namespace opcode_table

static_assert(std::size(kov_opcode_rows) < 255);
static_assert(opcode_table::in_opcode_order(kov_opcode_rows), "opcode rows out of order or twice");
static_assert(opcode_table::lengths_fit_groups(kov_opcode_rows), "a CDB length against its group");
static_assert(opcode_table::position_implies_motion(kov_opcode_rows), "positioning without motion");

// The row of an opcode (kov_opcode_default when it has none).
constexpr const opcode_row& opcode_info(uint8_t opcode) {
  const uint8_t i = opcode_table::index[opcode];
  return i == 0 ? kov_opcode_default : kov_opcode_rows[i - 1];
}

// READ and WRITE: the transfers of the strategy path, whose packet is the
// buf's own, not the command descriptor's.
constexpr bool is_transfer(uint8_t opcode) { return opcode == OP_READ || opcode == OP_WRITE; }

// ---------------------------------------------------------------------------
// Names for trace lines.
// ---------------------------------------------------------------------------

// Names of opcodes 0x00 to 0x7F (`scsi_command`), and of 0x80 to 0xFF
// indexed with the high bit removed (`hi_scsi_command`).  Both have the 256
// entries of the platform's name lookup; the entries from 0x80 on are empty,
// and an empty entry has no name.
using opcode_name_table = std::array<const char*, 256>;
extern const opcode_name_table scsi_command;
extern const opcode_name_table hi_scsi_command;

// The name of an opcode, from the table of its half.
const char* kov_cmd_name(uint8_t opcode);
