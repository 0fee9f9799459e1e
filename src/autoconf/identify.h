// Attach-time identification of a tape drive or medium changer, the
// parsers of its vital product data pages, and the LUN map of a SAN data
// gateway.
#pragma once

#include <cstdint>
#include <span>

#include "src/core/unit.h"

// Identifies the device behind a registered unit: readiness, INQUIRY data,
// serial number, interface type and world wide names, LTO form, encryption
// capability, path record 0, failover, and a changer's element map.  A
// failed command leaves its fields as they were.  Always 0.
int kov_setup(unit* un);

// Builds the LUN map of the gateway's own kov_gate_head row (found by the
// unit's node): 0; ENXIO when the unit has no row; the errno of REPORT
// LUNS; ENOMEM when the map cannot be allocated; else the result of the
// last MAINTENANCE IN.
int new_create_gate_tab(unit* un);

// ---------------------------------------------------------------------------
// Vital product data parsers: pure functions over the bytes received.
// ---------------------------------------------------------------------------

// Lengths of the serial number taken from a unit serial number page (0x80).
struct vpd80_lengths {
  uint32_t serial_len;      // bytes copied into serial
  uint32_t serial_cmp_len;  // bytes copied into serial_cmp
};
// `page` holds the bytes received (at most the buffer); the lengths never
// exceed 32 nor the page bytes after the 4-byte header.
vpd80_lengths kov_vpd80_lengths(uint8_t model_code, std::span<const uint8_t> page);

// What the designation descriptors of a device identification page (0x83)
// say; fields a descriptor does not set keep the values handed in.
struct vpd83_ids {
  uint8_t iface_type;  // 0 unknown, 1 parallel SCSI, 2 Fibre Channel, 3 SAS
  uint64_t wwnn;
  uint64_t wwpn;
};
// Walks the descriptors in page order; a descriptor that runs past the page
// length or the bytes received ends the walk.
vpd83_ids kov_vpd83_parse(std::span<const uint8_t> page, vpd83_ids ids);

// The drive form of an LTO drive from its page 0xC0: index into
// kov_lto_forms, or -1 when bytes 35-36 name no known form.
int kov_vpd_c0_form(std::span<const uint8_t> page);

struct lto_form_row {
  char form[2];         // "hl", "fh" or "hh"
  const char* notice;   // the notice logged when found
};
extern const lto_form_row kov_lto_forms[3];

// Rows of a gateway map from REPORT LUNS data: the LUN entries that lie in
// the bytes received and in the list buffer.
uint32_t kov_report_luns_count(std::span<const uint8_t> list);
