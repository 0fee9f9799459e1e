// Model codes and device classes.
//
// Every attached device gets a model code from the product identification
// of its INQUIRY data.  The code decides the device's class (tape drive,
// medium changer, both, or SAN data gateway), its library type, its largest
// block and, through the named model sets below, most model-dependent
// behaviour of the driver.
//
// Everything here is data and pure functions over bytes and integers; the
// one helper that touches a unit only fills its class fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "src/core/unit.h"

// ---------------------------------------------------------------------------
// Model sets: one bit per model code (0..127).
// ---------------------------------------------------------------------------
struct model_set {
  uint64_t bits[2];

  constexpr bool has(unsigned code) const {
    return code < 128 && ((bits[code >> 6] >> (code & 63)) & 1u) != 0;
  }
  constexpr model_set operator|(model_set o) const {
    return {{bits[0] | o.bits[0], bits[1] | o.bits[1]}};
  }
  // The members of this set that are not in `o`.
  constexpr model_set operator-(model_set o) const {
    return {{bits[0] & ~o.bits[0], bits[1] & ~o.bits[1]}};
  }
  constexpr bool operator==(const model_set&) const = default;
};

constexpr model_set model_codes(std::initializer_list<unsigned> codes) {
  model_set s{{0, 0}};
  for (unsigned c : codes) {
    if (c < 128) s.bits[c >> 6] |= uint64_t{1} << (c & 63);
  }
  return s;
}
// Codes lo to hi, both included.
constexpr model_set model_range(unsigned lo, unsigned hi) {
  model_set s{{0, 0}};
  for (unsigned c = lo; c <= hi && c < 128; ++c) s.bits[c >> 6] |= uint64_t{1} << (c & 63);
  return s;
}

constexpr bool in_set(model_set set, unsigned code) { return set.has(code); }

// Oldest cartridge drive family.
inline constexpr model_set fam_6251 = model_codes({1, 2, 8});
// Older enterprise drive family (LUN in CDB byte 1 bits 6 and 7 for some commands).
inline constexpr model_set fam_6407 = model_codes({5, 9, 10});
// Current enterprise drive family and its encryption-capable members.
inline constexpr model_set fam_6419 = model_codes({20, 25, 34, 42, 43});
inline constexpr model_set fam_6419e = model_codes({25, 34, 42, 43});
// Enterprise drives (SIM/MIM log page, recovery limits).
inline constexpr model_set fam_ent = model_codes({3, 5, 9, 10, 20, 25, 34, 42, 43});
// LTO drives, and those of the second and of the third generation and later.
// Half-height members: 27, 28, 31, 32, 36, 37, 40, 41, 52, 53.
inline constexpr model_set fam_lto = model_codes({12, 16, 17, 18, 22, 23}) | model_range(27, 32) |
                                     model_range(36, 41) | model_range(50, 53);
inline constexpr model_set fam_lto2p = fam_lto - model_codes({12, 16});
inline constexpr model_set fam_lto3p = fam_lto - model_codes({12, 16, 17, 18, 36, 37});
// Encryption capable.
inline constexpr model_set set_enc =
    model_codes({25, 34, 42, 43}) | model_range(29, 32) | model_range(38, 41) | model_range(50, 53);
// Drives with data path failover and persistent reservations.
inline constexpr model_set set_dpf = model_codes({17, 18, 20, 22, 23, 25, 34}) |
                                     model_range(27, 32) | model_range(38, 43) |
                                     model_range(50, 53);
// Libraries with control path failover.
inline constexpr model_set set_cpf = model_codes({14, 15, 19, 24, 26, 33});
// Drives that take dynamic runtime attributes.
inline constexpr model_set set_dra = model_range(38, 43) | model_range(50, 53);

// ---------------------------------------------------------------------------
// Product table.
// ---------------------------------------------------------------------------

// Row flags.
constexpr uint8_t PRODUCT_CUT8 = 0x01;     // product_id is cut to 8 characters
constexpr uint8_t PRODUCT_GATEWAY = 0x02;  // probe: device type 0x0C only, terminator
                                           // compared; product_id[3] := '_', node "sdg"

struct product_row {
  uint8_t order;       // position in the table, from 1
  const char* ident;   // product identification ('?' never compared)
  uint8_t attach_len;  // characters compared at attach
  uint8_t probe_len;   // characters compared at probe
  uint8_t model_code;
  uint8_t flags;  // PRODUCT_*
};

constexpr size_t KOV_PRODUCT_ROWS = 50;
extern const product_row kov_product_table[KOV_PRODUCT_ROWS];

// Characters of the INQUIRY product identification that attach looks at.
constexpr size_t KOV_PRODUCT_CMP_LEN = 15;

// The model code of a product identification (INQUIRY bytes 16 onwards;
// only the first 15 characters are looked at).  Every row is tested and the
// last match wins; 0 when no row matches.
uint8_t kov_model_code(std::string_view product);

// Probe's test of a product identification (INQUIRY bytes 16 to 31) of a
// device of type `dtype`: type 0x0C is accepted only as exactly
// "SAN Gateway" once trailing blanks are cut; other types when a product row
// matches over its probe length.
bool kov_probe_product(std::string_view product, int dtype);

// The product row flags that apply to a model code (PRODUCT_CUT8 for 1,
// PRODUCT_GATEWAY for 11, else 0).
uint8_t kov_model_flags(uint8_t model_code);

// ---------------------------------------------------------------------------
// Device class by model code.
// ---------------------------------------------------------------------------
enum device_class : uint8_t {
  DC_NONE = 0,     // no node is made
  DC_TAPE = 1,     // tape drive
  DC_BY_TYPE = 2,  // decided by the device type and the changer bit
  DC_CHANGER = 3,  // medium changer
  DC_GATEWAY = 4,  // SAN data gateway
};

device_class kov_device_class(uint8_t model_code);

struct class_flags {
  uint8_t is_tape;
  uint8_t is_smc;
  uint8_t is_sdg;
  uint32_t lib_type;
  constexpr bool operator==(const class_flags&) const = default;
};

// The class flags and library type of a device: `dtype` is INQUIRY byte 0
// bits 0 to 4, `changer_bit` is bit 3 of INQUIRY byte 6.
class_flags kov_class_flags(uint8_t model_code, int dtype, bool changer_bit);

// Fills the unit's is_tape, is_smc, is_sdg and lib_type.
void kov_set_class(unit* un, uint8_t model_code, int dtype, bool changer_bit);

// The identity rules of the unit's model: product_id cut to 8 characters
// (PRODUCT_CUT8); character 3 of product_id becomes '_' and node_kind "sdg"
// (PRODUCT_GATEWAY).
void kov_apply_model_identity(unit* un);

// ---------------------------------------------------------------------------
// Mode command form and block size.
// ---------------------------------------------------------------------------

// The use_md_sns_10 default of a model: `tunable` (KOV_use_md_sns_10)
// except for the models that take the six-byte MODE SENSE and MODE SELECT.
uint8_t kov_md_sns_10_default(uint8_t model_code, int tunable);

constexpr uint32_t KOV_2MIB = 2097152;
constexpr uint32_t KOV_256KIB = 262144;

// The largest block of a model, from the "lto_max_xfer" property.  A
// non-positive "lto_max_xfer" counts as 2 MiB.  The adapter's "dma-max"
// plays no part: it limits how the adapter moves a command's data, not how
// large one command (one block in variable-block mode) may be.
uint32_t kov_max_block_size(uint8_t model_code, int32_t lto_max_xfer);
