// Opcode names for trace lines: the commands the driver sends or passes
// through, by the name of their operation.
#include "src/core/scsi_names.h"

#include "platform/scsa/scsa.h"

namespace {

struct opcode_name {
  uint8_t opcode;
  const char* name;
};

// Rows may stand in any order, because half() places each by its opcode. If an opcode appeared
// twice, the later row would win.
constexpr opcode_name names[] = {
    {0x00, "test unit ready"},
    {0x01, "rewind"},
    {0x03, "request sense"},
    {0x04, "format medium"},
    {0x05, "read block limits"},
    {0x07, "initialize element status"},
    {0x08, "read"},
    {0x0A, "write"},
    {0x0B, "set capacity"},
    {0x0F, "read reverse"},
    {0x10, "write filemarks"},
    {0x11, "space"},
    {0x12, "inquiry"},
    {0x13, "verify"},
    {0x14, "recover buffered data"},
    {0x15, "mode select"},
    {0x16, "reserve"},
    {0x17, "release"},
    {0x19, "erase"},
    {0x1A, "mode sense"},
    {0x1B, "load unload"},
    {0x1C, "receive diagnostic results"},
    {0x1D, "send diagnostic"},
    {0x1E, "prevent allow medium removal"},
    {0x2B, "locate"},
    {0x2F, "verify(10)"},
    {0x34, "read position"},
    {0x37, "initialize element status with range"},
    {0x3B, "write buffer"},
    {0x3C, "read buffer"},
    {0x40, "change definition"},
    {0x44, "report density support"},
    {0x4C, "log select"},
    {0x4D, "log sense"},
    {0x55, "mode select(10)"},
    {0x56, "reserve(10)"},
    {0x57, "release(10)"},
    {0x5A, "mode sense(10)"},
    {0x5E, "persistent reserve in"},
    {0x5F, "persistent reserve out"},
    {0x7F, "variable length"},
    {0x82, "allow overwrite"},
    {0x88, "read(16)"},
    {0x8A, "write(16)"},
    {0x8C, "read attribute"},
    {0x8D, "write attribute"},
    {0x91, "space(16)"},
    {0x92, "locate(16)"},
    {0xA0, "report luns"},
    {0xA2, "security protocol in"},
    {0xA3, "maintenance in"},
    {0xA4, "maintenance out"},
    {0xA5, "move medium"},
    {0xA6, "exchange medium"},
    {0xB5, "security protocol out"},
    {0xB6, "send volume tag"},
    {0xB8, "read element status"},
    {0xD2, "vendor d2"},
    {0xD3, "vendor d3"},
    {0xE7, "vendor e7"},
};

// One half of the opcode space, indexed without the high bit.
constexpr opcode_name_table half(bool high) {
  // Value initialisation leaves a null pointer in the slots of opcodes that have no row in names.
  opcode_name_table t{};
  for (const opcode_name& n : names) {
    // Dropping the high bit lets both halves use indexes 0 to 0x7F. Opcode 0x8C goes to index 0x0C
    // of the high table; the low table skips it, so the two cannot collide.
    if (((n.opcode & 0x80) != 0) == high) t[n.opcode & 0x7F] = n.name;
  }
  return t;
}

}  // namespace

// Both tables are built at compile time, so names can be looked up without any set-up at load.
constexpr opcode_name_table scsi_command = half(false);
constexpr opcode_name_table hi_scsi_command = half(true);

const char* kov_cmd_name(uint8_t opcode) {
  // The opcode is masked just as half() masked it, to agree with the table passed along. For 0xB8
  // the lookup uses 0x38 in hi_scsi_command, the slot of "read element status"; opcodes below 0x80
  // need no change.
  if (opcode & 0x80) return scsi_cname(static_cast<uint8_t>(opcode & 0x7F), hi_scsi_command.data());
  return scsi_cname(opcode, scsi_command.data());
}
