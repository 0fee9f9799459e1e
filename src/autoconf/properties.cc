// The configuration properties of a device node: one table, read in order
// into the unit, and the rules that follow the reads.
#include "src/autoconf/properties.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>

#include "src/core/log.h"
#include "src/core/models.h"
#include "src/core/trace.h"

namespace {

constexpr const char* TAG = "_attach";

// How a value is stored: its width and sign.
enum class width : uint8_t { u8, s8, s16, u32, s32 };

// Picks the width from the member's exact type. Only uint8_t, int8_t, int16_t and uint32_t pass
// the static_assert, so a table row that names a member of another type stops the build instead of
// being stored at the wrong size.
template <typename T>
constexpr width width_of() {
  if constexpr (std::is_same_v<T, uint8_t>) return width::u8;
  if constexpr (std::is_same_v<T, int8_t>) return width::s8;
  if constexpr (std::is_same_v<T, int16_t>) return width::s16;
  if constexpr (std::is_same_v<T, uint32_t>) return width::u32;
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint8_t> ||
                std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t>);
  return width::s32;
}

// A place in the unit: byte offset and width; offset NONE when absent.
struct field {
  size_t offset;
  width w;
};
// No member can have this offset, so it can mark absence. The width in no_field carries no
// meaning, and users test the offset before looking at it.
constexpr size_t NONE = SIZE_MAX;
constexpr field no_field{NONE, width::s32};

// offsetof is dependable only for standard-layout types, and store writes through such offsets.
static_assert(std::is_standard_layout_v<unit>);

// The null pointer is never dereferenced, since decltype does not evaluate its operand. Nested
// members such as max_busy_retry.configured work too.
#define KOV_FIELD(m) field{offsetof(unit, m), width_of<decltype(static_cast<unit*>(nullptr)->m)>()}

// Properties that are more than one integer into one place.
void read_lto_max_xfer(unit* un, dev_info_t* dip, int value);
void read_reserve_key(unit* un, dev_info_t* dip, int value);
void read_trclist(unit* un, dev_info_t* dip, int value);

// One row drives both the bulk read at attach and the single lookup in kov_read_property, so name,
// default and width cannot differ between the two.
struct property_row {
  const char* name;
  // Used when the node itself does not define the property.
  int dflt;
  field configured;  // no_field: the value is handled by `special` only
  field working;     // no_field: no working copy at attach
  void (*special)(unit*, dev_info_t*, int value);  // read after the integer
  bool after_identification;  // read by kov_check_exclusion, not here
};

// Every property of a device node, in reading order.
const property_row kov_properties[] = {
    {"target", -1, KOV_FIELD(target), no_field, nullptr, false},
    {"lun", -1, KOV_FIELD(lun), no_field, nullptr, false},
    {"max-busy-retry", 3002, KOV_FIELD(max_busy_retry.configured), KOV_FIELD(max_busy_retry.working), nullptr, false},
    {"max-drv-retry", 302, KOV_FIELD(max_drv_retry.configured), KOV_FIELD(max_drv_retry.working), nullptr, false},
    {"max-smc-retry", 152, KOV_FIELD(max_smc_retry.configured), KOV_FIELD(max_smc_retry.working), nullptr, false},
    {"auto-rqsense", 1, KOV_FIELD(auto_rqsense), no_field, nullptr, false},
    {"lto_max_xfer", int(KOV_2MIB), no_field, no_field, read_lto_max_xfer, false},
    {"altvb-dummy-blksz", 2, KOV_FIELD(altvb_blksz.configured), no_field, nullptr, false},
    {"block_size", 0, KOV_FIELD(blksz.configured), no_field, nullptr, false},
    {"buffering", 1, KOV_FIELD(buffering.configured), no_field, nullptr, false},
    {"immediate", 0, KOV_FIELD(immediate.configured), no_field, nullptr, false},
    {"rew_immediate", 0, KOV_FIELD(rew_immediate.configured), no_field, nullptr, false},
    {"wfm_immediate", 0, KOV_FIELD(wfm_immediate.configured), no_field, nullptr, false},
    {"trailer", 0, KOV_FIELD(trailer.configured), no_field, nullptr, false},
    {"sili", 0, KOV_FIELD(sili.configured), no_field, nullptr, false},
    {"vol-post-sim", 0, KOV_FIELD(vol_post_sim.configured), no_field, nullptr, false},
    {"post_sim", 0, KOV_FIELD(post_sim.configured), no_field, nullptr, false},
    {"close_fm", 0, KOV_FIELD(close_fm.configured), no_field, nullptr, false},
    {"alt_read_fm", 0, KOV_FIELD(alt_read_fm.configured), no_field, nullptr, false},
    {"alt_vb_sili", 1, KOV_FIELD(alt_vb_sili.configured), no_field, nullptr, false},
    {"wide_xfer", 1, KOV_FIELD(wide_xfer.configured), no_field, nullptr, false},
    {"read_odd_fixblk", 0, KOV_FIELD(read_odd_fixblk.configured), no_field, nullptr, false},
    {"read_mult_odd_fixblk", 0, KOV_FIELD(read_mult_odd_fixblk.configured), no_field, nullptr, false},
    {"write_odd_fixblk", 0, KOV_FIELD(write_odd_fixblk.configured), no_field, nullptr, false},
    {"write_mult_odd_fixblk", 0, KOV_FIELD(write_mult_odd_fixblk.configured), no_field, nullptr, false},
    {"limit_read_recov", 0, KOV_FIELD(limit_read_recov.configured), no_field, nullptr, false},
    {"limit_write_recov", 0, KOV_FIELD(limit_write_recov.configured), no_field, nullptr, false},
    {"failover", 1, KOV_FIELD(failover), no_field, nullptr, false},
    {"dpf_support", 1, KOV_FIELD(dpf_support), no_field, nullptr, false},
    {"sscbsz", 1, KOV_FIELD(sscbsz.configured), KOV_FIELD(sscbsz.working), nullptr, false},
    {"zero-bufsz", 0, KOV_FIELD(zero_bufsz.configured), KOV_FIELD(zero_bufsz.working), nullptr, false},
    {"force-barcode", 0, KOV_FIELD(force_barcode.configured), no_field, nullptr, false},
    {"QEB_barcode_length", 6, KOV_FIELD(QEB_barcode_length.configured), no_field, nullptr, false},
    {"allow-rel", 0, KOV_FIELD(allow_rel.configured), no_field, nullptr, false},
    {"auto-reserve", 1, KOV_FIELD(auto_reserve.configured), no_field, nullptr, false},
    {"log_reserve", 1, KOV_FIELD(log_reserve), no_field, nullptr, false},
    {"reserve_type", 1, KOV_FIELD(reserve_type), no_field, nullptr, false},
    {"QEB_6419_barcode_length", 1, KOV_FIELD(QEB_6419_barcode_length), no_field, nullptr, false},
    {"Dynamic_Runtime_Attribute", 1, KOV_FIELD(Dynamic_Runtime_Attribute), no_field, nullptr, false},
    {"reserve_key", 0, no_field, no_field, read_reserve_key, false},
    {"mt_bf", 0, KOV_FIELD(mt_bf.configured), no_field, nullptr, false},
    {"cdb16_support", 0, KOV_FIELD(cdb16_support), no_field, nullptr, false},
    {"sys_encryption_proxy", 1, KOV_FIELD(dflt_sys_enc_proxy), no_field, nullptr, false},
    {"sys_encryption_write", 2, KOV_FIELD(sys_encryption_write), no_field, nullptr, false},
    {"hot_unplug_support", 0, KOV_FIELD(hot_unplug_support), no_field, nullptr, false},
    {"res_cmd_type", 0x100, KOV_FIELD(res_cmd_type), no_field, nullptr, false},
    {"trclist", 0, no_field, no_field, read_trclist, false},
    {"exclude_dev_list", 0, no_field, no_field, nullptr, true},
};
// Adding or removing a row means changing this count as well.
static_assert(std::size(kov_properties) == 48);

#undef KOV_FIELD

// Calls f with a value of the type a width stands for.
template <typename F>
void with_type(width w, F f) {
  // The argument passed to f is always zero; only its type matters. A new width needs a case here,
  // or f would not be called for it.
  switch (w) {
    case width::u8: return f(uint8_t{});
    case width::s8: return f(int8_t{});
    case width::s16: return f(int16_t{});
    case width::u32: return f(uint32_t{});
    case width::s32: return f(int32_t{});
  }
}

// Stores `value` cut to the field's width.
void store(unit* un, field f, int value) {
  // Lets callers pass both fields of a row without checking which of them exist.
  if (f.offset == NONE) return;
  auto* p = reinterpret_cast<unsigned char*>(un) + f.offset;
  with_type(f.w, [&](auto t) {
    // Values outside the width are reduced, not rejected: 300 in an unsigned one-byte field is
    // stored as 44.
    const auto v = static_cast<decltype(t)>(value);
    std::memcpy(p, &v, sizeof v);
  });
}

// `value` as the width keeps it, widened back to int.
int cut(width w, int value) {
  // Gives what a reader of the stored field would see: -1 comes back as 255 from u8, and 200 as
  // -56 from s8.
  int kept = value;
  with_type(w, [&](auto t) { kept = static_cast<int>(static_cast<decltype(t)>(value)); });
  return kept;
}

const property_row* find_row(std::string_view name) {
  for (const property_row& r : kov_properties)
    if (name == r.name) return &r;
  return nullptr;
}

int get_int(dev_info_t* dip, const char* name, int dflt) {
  // DONTPASS limits the search to this node, so a value set on a parent is not picked up.
  // read_trclist differs on purpose and passes no such flag.
  return ddi_prop_get_int(DDI_DEV_T_ANY, dip, DDI_PROP_DONTPASS, name, dflt);
}

void read_lto_max_xfer(unit* un, dev_info_t*, int value) {
  // Depends on model_code being set before the properties are read. Other models keep the
  // max_block_size they had, which block_size_rule compares against later.
  if (!in_set(fam_lto, un->model_code)) return;
  un->max_block_size = kov_max_block_size(un->model_code, value);
}

// A string property of the node alone; the copy is freed on scope exit.
class prop_string {
 public:
  prop_string(dev_info_t* dip, const char* name)
      : rc_(ddi_prop_lookup_string(DDI_DEV_T_ANY, dip, DDI_PROP_DONTPASS, name, &text_)) {}
  ~prop_string() {
    // The string belongs to this object only when the lookup succeeded; after a failure there is
    // nothing to free.
    if (rc_ == DDI_PROP_SUCCESS) ddi_prop_free(text_);
  }
  // Copying is barred because two objects would free the same string.
  prop_string(const prop_string&) = delete;
  prop_string& operator=(const prop_string&) = delete;
  int rc() const { return rc_; }
  // The view points into the string owned here and must not outlive the object. A failed lookup
  // reads as empty text, so check rc to tell it from an empty property.
  std::string_view text() const { return rc_ == DDI_PROP_SUCCESS ? std::string_view(text_) : std::string_view(); }

 private:
  // Must stay declared before rc_. Members are initialized in declaration order, and the lookup
  // that initializes rc_ writes this pointer; in the opposite order the nullptr would overwrite
  // the result and the string would be lost.
  char* text_ = nullptr;
  int rc_;
};

// The key is logged by its length only: it must never reach a log.
void read_reserve_key(unit* un, dev_info_t* dip, int) {
  // The integer handed in by the table loop is ignored, as the key is a string and needs its own
  // lookup. In every early return below, dflt_reserve_key stays as it was.
  prop_string key(dip, "reserve_key");
  if (key.rc() != DDI_PROP_SUCCESS) {
    KOV_LOG(un, CL_BASE, 10, LOG_CONT, "%s: Fail to get the reserve_key (rc %d)", TAG, key.rc());
    return;
  }
  const std::string_view k = key.text();
  // A key that is too long is refused as a whole; cutting it would register a different key from
  // the one configured.
  if (k.size() > sizeof un->dflt_reserve_key) {
    KOV_LOG(un, CL_BASE, 0, LOG_CONT,
            "%s: reserve_key can't great than 8 bytes (%zu bytes given) in Mirvane.conf", TAG,
            k.size());
    return;
  }
  if (k.empty()) {
    KOV_LOG(un, CL_BASE, 0, LOG_CONT, "%s: No any reserve_key input in Mirvane.conf", TAG);
    return;
  }
  // Shorter keys are padded with zero bytes: three characters leave five zeros and no remains of
  // an earlier key.
  std::memset(un->dflt_reserve_key, 0, sizeof un->dflt_reserve_key);
  std::memcpy(un->dflt_reserve_key, k.data(), k.size());
  KOV_LOG(un, CL_BASE, 9, LOG_CONT, "%s: dflt_reserve_key: %zu bytes\n", TAG, k.size());
}

// Levels for this unit, from the node or any parent; the property is then
// removed from the node so that a later attach does not see it again.
void read_trclist(unit* un, dev_info_t* dip, int) {
  int* entries = nullptr;
  uint_t count = 0;
  // The flags argument is 0, so the search goes on to the parents when the node has no such
  // property.
  const int rc = ddi_prop_lookup_int_array(DDI_DEV_T_ANY, dip, 0, "trclist", &entries, &count);
  if (rc != DDI_PROP_SUCCESS) {
    KOV_LOG(un, CL_BASE, 12, LOG_CONT, "%s: gp_rc %d \n", TAG, rc);
  } else {
    kov_apply_trclist(un, entries, count);
    // The array was allocated by the lookup and is released only on this branch, once the levels
    // have been applied.
    ddi_prop_free(entries);
  }
  // Tried even if the lookup failed, and a failure is only logged. It acts on this node alone, so
  // a list defined on a parent remains. The device number is built from major and base_minor,
  // which must be set by then.
  const int rm = ddi_prop_remove(makedevice(un->major, un->base_minor), dip, "trclist");
  if (rm == DDI_PROP_SUCCESS)
    KOV_LOG(un, CL_TRCLST, 1, LOG_CONT, "%s: Removed trclist property \n", TAG);
  else
    KOV_LOG(un, CL_TRCLST, 1, LOG_CONT, "%s: gp_rc %d removing trclist\n", TAG, rm);
}

// --- the rules after the reads ---

void encryption_rule(unit* un) {
  // Models outside set_enc lose both settings whatever the configuration says. This has to happen
  // before read_encryption derives ske from dflt_sys_enc_proxy.
  if (in_set(set_enc, un->model_code)) return;
  un->dflt_sys_enc_proxy = 0;
  un->sys_encryption_write = 0;
}

constexpr uint32_t RES_CMD_TYPES[] = {0x100, 0x40};

void res_cmd_type_rule(unit* un) {
  // Only the two listed values are kept; 0x80, for example, is logged and replaced by 0x100, which
  // is also the property's default.
  for (uint32_t ok : RES_CMD_TYPES)
    if (un->res_cmd_type == ok) return;
  KOV_LOG(un, CL_ARQSNS, 1, LOG_CONT,
          "%s: res_cmd_type value 0x%x invalid; must be 0x%x or 0x%x, setting to 0x%x\n", TAG,
          un->res_cmd_type, 0x40u, 0x100u, 0x100u);
  un->res_cmd_type = 0x100;
}

void auto_reserve_rule(unit* un) {
  // Turning auto-reserve off forces allow-rel on, even where the configuration sets it to 0.
  if (un->auto_reserve.configured == 0) un->allow_rel.configured = 1;
}

void block_size_rule(unit* un) {
  // A block size above the limit is not lowered to the limit but reset to 0, the property's
  // default. With a limit of 2 MiB, a configured 4 MiB becomes 0.
  if (un->blksz.configured > un->max_block_size) un->blksz.configured = 0;
}

}  // namespace

// Call this once model_code, major and base_minor are set and before kov_setup, which uses
// dpf_support and the encryption proxy value. Rows are handled in table order.
void kov_read_properties(unit* un, dev_info_t* dip) {
  for (const property_row& r : kov_properties) {
    // The exclusion list is compared with the serial number, which is not known until
    // identification has run.
    if (r.after_identification) continue;
    // The integer lookup is made for string and array properties too; their special handlers
    // discard the value and look the property up again.
    const int v = get_int(dip, r.name, r.dflt);
    store(un, r.configured, v);
    store(un, r.working, v);
    if (r.special != nullptr) r.special(un, dip, v);
  }
  // The rules wait for the end of the loop because they compare or override fields set by
  // different rows, whatever the order of the table.
  encryption_rule(un);
  res_cmd_type_rule(un);
  auto_reserve_rule(un);
  block_size_rule(un);
}

// Reads the node afresh and stores nothing in the unit, so corrections made by the rules after the
// bulk read do not show in the result.
int kov_read_property(dev_info_t* dip, std::string_view name) {
  const property_row* r = find_row(name);
  // A name that is not in the table is still looked up, with default 0. The std::string copy
  // supplies the terminator that a string_view need not have.
  if (r == nullptr) return get_int(dip, std::string(name).c_str(), 0);
  const int v = get_int(dip, r->name, r->dflt);
  // Cut to the field's width so that the result equals what store would have kept; rows without a
  // configured field return the value unchanged.
  return r->configured.offset == NONE ? v : cut(r->configured.w, v);
}

// Compares whole entries exactly, with no trimming and no case folding: the list "A1,,B2" matches
// B2 but not B, and in "A1, B2" the second entry begins with a space and does not match B2.
bool kov_serial_listed(std::string_view list, std::string_view serial) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = list.substr(0, comma);
    // Empty entries are skipped, so an empty serial number never matches, even in a list with
    // doubled commas.
    if (!entry.empty() && entry == serial) return true;
    // Without a comma this was the last entry, and npos + 1 would wrap to zero and repeat it
    // forever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Needs serial_cmp and its length, so it belongs after kov_setup. A missing property excludes
// nothing and gives 0; ENXIO means the serial number is listed.
int kov_check_exclusion(unit* un, dev_info_t* dip) {
  prop_string list(dip, "exclude_dev_list");
  if (list.rc() != DDI_PROP_SUCCESS) {
    KOV_LOG(un, CL_BASE, 9, LOG_CONT, "%s: get the exclude_dev_list (rc %d)", TAG, list.rc());
    return 0;
  }
  KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: exclude_dev_list %.*s", TAG, int(list.text().size()),
          list.text().data());
  // The list is matched against serial_cmp, so for models whose page length counts four more
  // bytes, an entry has to include those bytes as well. The length is also held one below the
  // array size.
  const size_t n = std::min<size_t>(un->serial_cmp_len, sizeof un->serial_cmp - 1);
  return kov_serial_listed(list.text(), std::string_view(un->serial_cmp, n)) ? ENXIO : 0;
}
