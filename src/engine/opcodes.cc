// The opcode name tables of the platform's name lookup, from the attribute
// table.
#include "src/engine/opcodes.h"

#include "platform/scsa/scsa.h"

namespace {

// One half of the opcode space, indexed without the high bit.
constexpr opcode_name_table half(bool high) {
  opcode_name_table t{};
  for (const opcode_row& r : kov_opcode_rows) {
    if (r.name[0] != '\0' && ((r.opcode & 0x80) != 0) == high) t[r.opcode & 0x7F] = r.name;
  }
  return t;
}

}  // namespace

constexpr opcode_name_table scsi_command = half(false);
constexpr opcode_name_table hi_scsi_command = half(true);

const char* kov_cmd_name(uint8_t opcode) {
  if (opcode & 0x80) return scsi_cname(static_cast<uint8_t>(opcode & 0x7F), hi_scsi_command.data());
  return scsi_cname(opcode, scsi_command.data());
}
