// The backup product's interfaces: the completion codes both of its groups
// write into their records, the element abnormal states, and the element
// records of its inventories (src/ioctl/prav_library.cc,
// src/ioctl/prav_inventory.cc, src/ioctl/prav_drive.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "src/abi/prav_ioctl.h"
#include "src/core/unit.h"

// The completion code of `err` and the unit's last sense by the table;
// -1 when no row matches.  Stores `err` and the code in prav_errno and
// prav_cc.
int get_prav_compcode(unit* un, int err);
// The abnormal state of an element by its (ASC << 8) | ASCQ; 0 for others.
uint32_t get_prav_abnormal_state(uint32_t asc_ascq);

// The kinds of element records, by the element type of the descriptor.
enum class prav_kind : uint8_t { robot, slot, port, drive };
// Which records an inventory answers with.
enum class prav_form : uint8_t { plain, enhanced };

// What the conversion takes from the unit.
struct prav_context {
  uint8_t model_code;
  uint32_t barcode_length;      // working QEB_barcode_length
  uint8_t barcode_length_6419;  // QEB_6419_barcode_length
};
prav_context prav_context_of(const unit* un);

// Bytes of a record of `kind` in `form` (56, 60, 84 or 92).
size_t prav_record_size(prav_kind kind, prav_form form);
// The record of an element descriptor (the 128-byte element status
// record, addresses in host order) into `out` (prav_record_size bytes).
void prav_convert(std::span<const uint8_t, 128> e, prav_kind kind, prav_form form,
                  const prav_context& ctx, std::span<uint8_t> out);
