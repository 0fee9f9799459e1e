// The jukebox interface's pieces that its handlers share (src/ioctl/sji.cc).
#pragma once

#include <cstdint>

#include "src/abi/sji_ioctl.h"
#include "src/core/unit.h"

// Texts of the jukebox error codes 0 to 48.
constexpr uint32_t SJI_MESSAGES = 49;

// The errno and the unit's sji_code of a failed device command, from its
// sense by the mapping table; `err` with code 41 when no row matches.
int get_sji_error(unit* un, int err);
// The element address of an SJI type and 1-based index (0 for a type
// outside 1-4).
uint16_t convert_address(const unit* un, int type, uint32_t index);
// 0, or EINVAL with sji_code set: a type outside 1-4 or without elements
// (4), an index above the type's element count (6, 9, 7, 8).
int check_element(unit* un, int type, uint32_t index);
// The SJIGES answer for a code: the code, its text blank-padded to 40, zeros.
void sji_error_status(uint32_t code, sji_error_status_t* out);
