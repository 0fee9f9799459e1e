// Model codes and device classes: the product table, the class table and
// the rules derived from the model code.
#include "src/core/models.h"

#include <algorithm>
#include <iterator>

// In the order attach tests them; the last matching row wins.
const product_row kov_product_table[KOV_PRODUCT_ROWS] = {
    {1, "06251C??", 6, 6, 1, PRODUCT_CUT8},
    {2, "06251E??", 6, 6, 2, 0},
    {3, "06251F??", 6, 6, 8, 0},
    {4, "06318B??", 6, 6, 3, 0},
    {5, "06318C??", 6, 6, 3, 0},
    {6, "06324L??", 6, 6, 4, 0},
    {7, "06407B??", 6, 6, 5, 0},
    {8, "06407E??", 6, 6, 9, 0},
    {9, "06407H??", 6, 6, 10, 0},
    {10, "06419J1A", 6, 6, 20, 0},
    {11, "06419E05", 8, 6, 25, 0},
    {12, "06419E06", 8, 6, 34, 0},
    {13, "06419E07", 8, 6, 42, 0},
    {14, "06419E08", 8, 6, 43, 0},
    {15, "5128-205", 6, 8, 6, 0},
    {16, "5128-305", 6, 8, 6, 0},
    {17, "5164-205", 6, 8, 7, 0},
    {18, "SAN Gateway", 11, 12, 11, PRODUCT_GATEWAY},
    {19, "KVX7720-TD1", 11, 11, 12, 0},
    {20, "ZEPHRAN-TD1", 11, 11, 16, 0},
    {21, "KVX7720-TD2", 11, 11, 17, 0},
    {22, "ZEPHRAN-TD2", 11, 11, 18, 0},
    {23, "KVX7720-HH2", 11, 11, 36, 0},
    {24, "ZEPHRAN-HH2", 11, 11, 37, 0},
    {25, "KVX7720-TD3", 11, 11, 22, 0},
    {26, "ZEPHRAN-TD3", 11, 11, 23, 0},
    {27, "KVX7720-HH3", 11, 11, 27, 0},
    {28, "ZEPHRAN-HH3", 11, 11, 28, 0},
    {29, "KVX7720-TD4", 11, 11, 29, 0},
    {30, "ZEPHRAN-TD4", 11, 11, 30, 0},
    {31, "KVX7720-HH4", 11, 11, 31, 0},
    {32, "ZEPHRAN-HH4", 11, 11, 32, 0},
    {33, "KVX7720-TD5", 11, 11, 38, 0},
    {34, "ZEPHRAN-TD5", 11, 11, 39, 0},
    {35, "KVX7720-HH5", 11, 11, 40, 0},
    {36, "ZEPHRAN-HH5", 11, 11, 41, 0},
    {37, "KVX7720-TD6", 11, 11, 50, 0},
    {38, "ZEPHRAN-TD6", 11, 11, 51, 0},
    {39, "KVX7720-HH6", 11, 11, 52, 0},
    {40, "ZEPHRAN-HH6", 11, 11, 53, 0},
    {41, "KVX7721-TA", 10, 10, 13, 0},
    {42, "KVX7722-TL", 10, 10, 19, 0},
    {43, "KVX7723-TL", 10, 10, 14, 0},
    {44, "06533L??", 6, 6, 15, 0},
    {45, "KVX7721-TA2", 11, 11, 21, 0},
    {46, "4862-MTL", 8, 8, 24, 0},
    {47, "4857-TL", 7, 7, 26, 0},
    {48, "4869-TL", 7, 7, 33, 0},
    {49, "4855-L1U", 8, 8, 35, 0},
    {50, "4855-TL", 7, 7, 35, 0},
};

namespace {

// The first n characters of `text` equal those of `ident`.
bool prefix_matches(std::string_view text, const char* ident, size_t n) {
  std::string_view id(ident);
  return n <= id.size() && text.size() >= n && text.substr(0, n) == id.substr(0, n);
}

// The text up to its first NUL, without trailing blanks.
std::string_view trimmed(std::string_view text) {
  // Without a NUL, find gives npos and min turns that into the full size, so unterminated text is
  // kept whole.
  text = text.substr(0, std::min(text.find('\0'), text.size()));
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

struct class_row {
  device_class cls;
  model_set codes;
};

// The sets do not overlap, so the order of the rows does not affect kov_device_class. Codes in no
// row, such as 0 and 44 to 49, end as DC_NONE.
constexpr class_row class_table[] = {
    {DC_TAPE, model_codes({1, 2, 12, 16, 17, 18, 20, 22, 23, 25, 34}) | model_range(27, 32) |
                  model_range(36, 43) | model_range(50, 53)},
    {DC_BY_TYPE, model_codes({3, 5, 8, 9, 10})},
    {DC_CHANGER, model_codes({4, 6, 7, 13, 14, 15, 19, 21, 24, 26, 33, 35})},
    {DC_GATEWAY, model_codes({11})},
};

// Models whose changer, when the device type says so, has a library type
// of its own.
constexpr model_set by_type_libraries = model_codes({5, 9, 10});

// Models that take the six-byte MODE SENSE and MODE SELECT.
constexpr model_set six_byte_mode =
    model_codes({0, 1, 2, 4, 6, 7, 8, 13, 14, 19, 24}) | model_range(44, 49);

constexpr int DTYPE_SEQUENTIAL = 0x01;
constexpr int DTYPE_CHANGER = 0x08;
constexpr int DTYPE_ARRAY_CTRL = 0x0C;

}  // namespace

uint8_t kov_model_code(std::string_view product) {
  product = product.substr(0, std::min(product.size(), KOV_PRODUCT_CMP_LEN));
  uint8_t code = 0;
  for (const product_row& row : kov_product_table) {
    // The loop goes on after a match because a later identifier can extend an earlier one.
    // "KVX7721-TA2" first matches the 10 characters of "KVX7721-TA" and gets code 13, then matches
    // all 11 of its own row and ends with 21.
    if (prefix_matches(product, row.ident, row.attach_len)) code = row.model_code;
  }
  return code;
}

bool kov_probe_product(std::string_view product, int dtype) {
  const bool gateway_type = dtype == DTYPE_ARRAY_CTRL;
  for (const product_row& row : kov_product_table) {
    const bool gateway_row = (row.flags & PRODUCT_GATEWAY) != 0;
    // The gateway row is tried for type 0x0C alone. There "SAN Gateway" padded with blanks passes,
    // while "SAN Gateway 2" fails, although the 11-character prefix in kov_model_code would accept
    // it.
    if (gateway_row != gateway_type) continue;
    // The gateway row's probe length takes in the terminator: the whole
    // trimmed text must be the identifier.
    if (gateway_row ? trimmed(product) == row.ident
                    : prefix_matches(product, row.ident, row.probe_len)) {
      return true;
    }
  }
  return false;
}

uint8_t kov_model_flags(uint8_t model_code) {
  uint8_t flags = 0;
  for (const product_row& row : kov_product_table) {
    // Rows can share a code (both 5128 rows have 6), so the flags of all matching rows are
    // combined.
    if (row.model_code == model_code) flags |= row.flags;
  }
  return flags;
}

device_class kov_device_class(uint8_t model_code) {
  for (const class_row& row : class_table) {
    if (in_set(row.codes, model_code)) return row.cls;
  }
  return DC_NONE;
}

class_flags kov_class_flags(uint8_t model_code, int dtype, bool changer_bit) {
  switch (kov_device_class(model_code)) {
    case DC_TAPE:
      return {1, 0, 0, 0};
    case DC_CHANGER:
      return {0, 1, 0, model_code};
    case DC_GATEWAY:
      return {0, 0, 1, 0};
    case DC_BY_TYPE:
      // A drive with the changer bit set is tape and changer at once, but its library type stays
      // 0. Code 5 gives {1, 1, 0, 0} here; as device type 8 it gives {0, 1, 0, 5}, and code 3 as
      // type 8 gives {0, 1, 0, 0}.
      if (dtype == DTYPE_SEQUENTIAL) return {1, uint8_t(changer_bit ? 1 : 0), 0, 0};
      if (dtype == DTYPE_CHANGER) {
        return {0, 1, 0, in_set(by_type_libraries, model_code) ? model_code : 0u};
      }
      return {0, 0, 0, 0};
    case DC_NONE:
      break;
  }
  return {0, 0, 0, 0};
}

void kov_set_class(unit* un, uint8_t model_code, int dtype, bool changer_bit) {
  const class_flags f = kov_class_flags(model_code, dtype, changer_bit);
  un->is_tape = f.is_tape;
  un->is_smc = f.is_smc;
  un->is_sdg = f.is_sdg;
  un->lib_type = f.lib_type;
}

// Reads un->model_code, so that field must be set before the call.
void kov_apply_model_identity(unit* un) {
  const uint8_t flags = kov_model_flags(un->model_code);
  if (flags & PRODUCT_CUT8)
    std::fill(std::begin(un->product_id) + 8, std::end(un->product_id), '\0');
  if (flags & PRODUCT_GATEWAY) {
    // Index 3 is the blank in "SAN Gateway", which becomes "SAN_Gateway". The fill of node_kind
    // has to precede the copy, since copy_n writes three characters and no terminator.
    un->product_id[3] = '_';
    std::fill(std::begin(un->node_kind), std::end(un->node_kind), '\0');
    std::copy_n("sdg", 3, un->node_kind);
  }
}

uint8_t kov_md_sns_10_default(uint8_t model_code, int tunable) {
  // Code 0, the result for an unmatched product, is in the set too, so it gets the six-byte form
  // whatever the tunable says.
  return in_set(six_byte_mode, model_code) ? 0 : static_cast<uint8_t>(tunable);
}

uint32_t kov_max_block_size(uint8_t model_code, int32_t lto_max_xfer) {
  if (in_set(fam_6407 | fam_6419, model_code)) return KOV_2MIB;
  // Zero is caught before std::min, which would otherwise return a largest block of 0. A property
  // of 1048576 is returned unchanged, and 4194304 is capped to 2097152.
  if (in_set(fam_lto, model_code))
    return lto_max_xfer <= 0 ? KOV_2MIB : std::min(static_cast<uint32_t>(lto_max_xfer), KOV_2MIB);
  return KOV_256KIB;
}
