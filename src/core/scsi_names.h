// Opcode names for trace lines.
#pragma once

#include <array>
#include <cstdint>

// Names of opcodes 0x00 to 0x7F (`scsi_command`), and of 0x80 to 0xFF
// indexed with the high bit removed (`hi_scsi_command`).  Both have the 256
// entries of the platform's name lookup; the entries from 0x80 on are empty,
// and an empty entry has no name.
using opcode_name_table = std::array<const char*, 256>;
extern const opcode_name_table scsi_command;
extern const opcode_name_table hi_scsi_command;

// The name of an opcode, from the table of its half.
const char* kov_cmd_name(uint8_t opcode);
