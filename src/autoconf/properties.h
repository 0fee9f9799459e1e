// Configuration properties of a device node, read once at attach into the
// unit, and the serial-number exclusion list checked after identification.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/ddi/ddi.h"
#include "src/core/unit.h"

// Reads every configuration property of the node into the unit and applies
// the attach-time rules (encryption settings outside the encryption models,
// the RESERVE direction flag, "auto-reserve" and "allow-rel", "block_size"
// above max_block_size, "reserve_key", "trclist").  Expects model_code,
// dma_max and max_block_size to be set.
void kov_read_properties(unit* un, dev_info_t* dip);

// One integer property with its default from the property table, cut to its
// stored width and widened back to int (for the settings attach needs before
// the full read).  A name outside the table gives its lookup with default 0.
int kov_read_property(dev_info_t* dip, std::string_view name);

// The "exclude_dev_list" check, after identification: ENXIO when an entry of
// the list equals the unit's serial_cmp over serial_cmp_len, else 0.
int kov_check_exclusion(unit* un, dev_info_t* dip);

// The list test itself: entries split at commas (blanks belong to an
// entry), empty entries skipped; true when one equals `serial`.
bool kov_serial_listed(std::string_view list, std::string_view serial);
