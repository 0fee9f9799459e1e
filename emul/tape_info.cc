// The tape drive's information and maintenance commands: REPORT DENSITY
// SUPPORT, LOG SENSE, SEND DIAGNOSTIC, READ and WRITE BUFFER, CHANGE
// DEFINITION, DISPLAY MESSAGE, runtime attributes and the recommended
// access order, and the announcements in its sense.
#include <algorithm>
#include <optional>

#include "emul/tape_conditions.h"
#include "emul/tape_drive.h"

namespace emul {

using namespace tape_conditions;

namespace {

void put_density(std::vector<uint8_t>& out, const DensityDescriptor& d) {
  std::array<uint8_t, DENSITY_DESCRIPTOR_LEN> b{};
  std::span<uint8_t> s(b);
  b[0] = d.primary;
  b[1] = d.secondary;
  b[2] = static_cast<uint8_t>((d.writable ? 0x80 : 0) | (d.duplicate ? 0x40 : 0) |
                              (d.default_density ? 0x20 : 0) | 0x01);  // DLV
  put_be(s.subspan(3, 2), DENSITY_DESCRIPTOR_LEN - 5);
  put_be(s.subspan(5, 3), d.bits_per_mm);
  put_be(s.subspan(8, 2), d.media_width);
  put_be(s.subspan(10, 2), d.tracks);
  put_be(s.subspan(12, 4), d.capacity_mb);
  put_text(s.subspan(16, 8), d.organization);
  put_text(s.subspan(24, 8), d.name);
  put_text(s.subspan(32, 20), d.description);
  out.insert(out.end(), b.begin(), b.end());
}

// SIM data split into parameters that each hold at most this much.
constexpr size_t SIM_CHUNK = 252;

// Log page parameter codes.

constexpr uint8_t DIAG_VENDOR_PAGE = 0x80;
constexpr uint16_t DIAG_FORCE_DUMP = 0x0160;

enum BufferMode : uint8_t { VENDOR_DATA = 1, DATA = 2, DESCRIPTOR = 3 };

// Runtime attribute lists.
constexpr size_t ATTRIBUTE_LIST_HEAD = 8;
constexpr size_t ATTRIBUTE_HEADER_LEN = 9;
constexpr uint8_t LAST_ATTRIBUTE = 6;

// The attributes of a list; none when the list is malformed (its length
// does not match its attributes, or an attribute number is unknown).
std::optional<std::vector<RuntimeAttribute>> split_attributes(std::span<const uint8_t> list) {
  if (list.size() < ATTRIBUTE_LIST_HEAD) return std::nullopt;
  std::vector<RuntimeAttribute> out;
  for (std::span<const uint8_t> rest = list.subspan(ATTRIBUTE_LIST_HEAD); !rest.empty();) {
    if (rest.size() < ATTRIBUTE_HEADER_LEN) return std::nullopt;
    size_t end = ATTRIBUTE_HEADER_LEN + rest[8];
    if (rest[3] > LAST_ATTRIBUTE || rest.size() < end) return std::nullopt;
    out.push_back({rest[3], rest[4], {rest.begin() + ATTRIBUTE_HEADER_LEN, rest.begin() + static_cast<long>(end)}});
    rest = rest.subspan(end);
  }
  return out;
}

// Recommended access order.
constexpr uint8_t SA_RAO = 0x1D;
constexpr uint8_t SA_RAO_LIMITS = 0x9D;  // SA_RAO with the limits bit
constexpr size_t RAO_LIMITS_LEN = 14;
constexpr size_t RAO_LIST_HEAD = 8;
constexpr size_t UDS_FIRST_OBJECT = 16;  // u64, then the last object at 24
constexpr size_t UDS_LAST_OBJECT = 24;

uint64_t first_object(const UdsDescriptor& d) { return get_be(std::span(d).subspan(UDS_FIRST_OBJECT, 8)); }
uint64_t last_object(const UdsDescriptor& d) { return get_be(std::span(d).subspan(UDS_LAST_OBJECT, 8)); }

void invalid_parameters(Command& cmd) { cmd.check(key::ILLEGAL_REQUEST, asc::INVALID_FIELD_IN_PARAMETERS); }

}  // namespace

void TapeDrive::announce_sim(std::vector<uint8_t> data) {
  std::lock_guard<std::mutex> g(lock_);
  sim_data_ = std::move(data);
  sim_available_ = true;
}

void TapeDrive::announce_dump(std::vector<uint8_t> dump) {
  std::lock_guard<std::mutex> g(lock_);
  dump.resize(std::min<size_t>(dump.size(), 0xFFFFFF));  // the descriptor's 24 bits
  buffers_[opt_.dump_buffer] = std::move(dump);
  dump_announced_ = true;
}

void TapeDrive::set_position_flags(uint8_t flags) {
  std::lock_guard<std::mutex> g(lock_);
  position_flags_ = flags;
}

void TapeDrive::set_self_test_failure(std::optional<Sense> failure) {
  std::lock_guard<std::mutex> g(lock_);
  self_test_failure_ = failure;
}

std::vector<uint8_t> TapeDrive::received(uint8_t opcode) const {
  auto it = received_.find(opcode);
  return it == received_.end() ? std::vector<uint8_t>{} : it->second;
}

void TapeDrive::annotate(Sense& s) {
  if (s.key == key::ILLEGAL_REQUEST) return;  // byte 15 carries the field pointer then
  if (sim_available_) s.marks[0] = opt_.sim_mark;
  if (dump_announced_) s.marks[1] = opt_.dump_mark;
}

// Takes a parameter list of `len` bytes into received_; false when the
// window cannot hold it (a data overrun).
// Takes `len` bytes of data-out; a smaller window is a data overrun.
bool TapeDrive::take_data(Command& cmd, size_t len) {
  if (cmd.data_out.size() < len) {
    cmd.reason = CMD_DATA_OVR;
    return false;
  }
  cmd.transferred = len;
  return true;
}

bool TapeDrive::take_list(Command& cmd, size_t len) {
  if (!take_data(cmd, len)) return false;
  received_[cmd.opcode()].assign(cmd.data_out.begin(), cmd.data_out.begin() + static_cast<long>(len));
  return true;
}

// Byte 1 bit 0 MEDIA: only the densities of the loaded cartridge; bit 1
// (medium types) is not supported.  Bytes 7-8 the allocation length.
void TapeDrive::report_density(Command& cmd) {
  bool media = cmd.cdb[1] & 0x01;
  if (cmd.cdb[1] & 0x02) return cmd.check(invalid_cdb_field(1, 1));
  if (media && !ready(cmd)) return;
  std::vector<uint8_t> out(4, 0);
  for (const DensityDescriptor& d : opt_.densities)
    if (!media || d.on_medium) put_density(out, d);
  put_be(std::span(out).first(2), std::min<size_t>(out.size() - 2, 0xFFFF));
  send_allocated(cmd, out, 7, 2);
}

std::vector<LogPage> TapeDrive::log_pages() const {
  uint64_t mib = 1 << 20;
  uint64_t used = loaded_ ? tape().used() : 0;
  uint64_t capacity = loaded_ ? tape().capacity() : 0;
  // Compressing: DCE in the data compression page and a compression
  // algorithm chosen in the device configuration page.
  const ModePage* dc = pages_.find(page_field::COMPRESSION);
  const ModePage* config = pages_.find(page_field::CONFIGURATION);
  bool compressing = dc && (dc->current[page_field::DCE_BYTE] & 0x80) &&
                     (!config || config->current[page_field::ALGORITHM_BYTE] != 0);

  std::vector<LogPage> pages;
  // Sequential access: data bytes written, on the medium.
  pages.push_back({0x0C, {counter(0, used, 8), counter(1, used, 8)}});
  // Device status, the very high frequency data of its first parameter:
  // byte 0 the device initialized (bit 0), write protected (bit 3) and
  // compressing (bit 4); byte 1 with a cartridge loaded: present (bit 4),
  // seated (bit 2), threaded (bit 1) and mounted (bit 0).
  const uint8_t vhf0 = static_cast<uint8_t>(0x01 | (loaded_ && protected_medium() ? 0x08 : 0) |
                                            (compressing ? 0x10 : 0));
  const uint8_t vhf1 = loaded_ ? 0x17 : 0x00;
  pages.push_back({0x11, {{0, 0x03, {vhf0, vhf1, 0, 0}}}});
  pages.push_back(tape_alert_page());
  LogPage p31{0x31, {}};
  if (opt_.page31 == Page31::Capacity) {
    uint64_t left = capacity > used ? capacity - used : 0;
    // The maximum capacity as SET CAPACITY scaled it.
    const uint64_t scaled = capacity * capacity_proportion_ / 0xFFFF;
    p31.parameters = {counter(1, left / mib), counter(2, 0), counter(3, scaled / mib), counter(4, 0)};
  } else {
    for (size_t at = 0; at < sim_data_.size(); at += SIM_CHUNK) {
      size_t n = std::min(SIM_CHUNK, sim_data_.size() - at);
      auto from = sim_data_.begin() + static_cast<long>(at);
      p31.parameters.push_back({static_cast<uint16_t>(at / SIM_CHUNK), 0x03, {from, from + static_cast<long>(n)}});
    }
  }
  pages.push_back(p31);
  return pages;
}

void TapeDrive::log_sense(Command& cmd) {
  emul::log_sense(cmd, log_pages());
  if (cmd.status == STATUS_GOOD && (cmd.cdb[2] & 0x3F) == 0x31) sim_available_ = false;
}

// Byte 1 bit 2 self test (no parameter list), bit 4 PF; bytes 3-4 the
// parameter list length.  The list is the vendor page 0x80 with its length
// in bytes 2-3; id 0x160 in bytes 4-5 makes the drive take a dump.
void TapeDrive::send_diagnostic(Command& cmd) {
  bool self_test = cmd.cdb[1] & 0x04;
  bool pf = cmd.cdb[1] & 0x10;
  size_t len = get_be(std::span(cmd.cdb).subspan(3, 2));
  if (self_test) {
    if (len != 0) return cmd.check(invalid_cdb_field(3));
    if (self_test_failure_) cmd.check(*self_test_failure_);
    return;
  }
  if (len == 0) return;
  if (!pf) return cmd.check(invalid_cdb_field(1, 4));
  if (!take_list(cmd, len)) return;
  std::span<const uint8_t> list = cmd.data_out.first(len);
  if (len < 4 || len < 4 + get_be(list.subspan(2, 2))) return cmd.check(key::ILLEGAL_REQUEST, asc::PARAMETER_LIST_LENGTH);
  if (list[0] != DIAG_VENDOR_PAGE) return cmd.check(key::ILLEGAL_REQUEST, asc::INVALID_FIELD_IN_PARAMETERS);
  if (len >= 6 && get_be(list.subspan(4, 2)) == DIAG_FORCE_DUMP) {
    std::vector<uint8_t> dump(opt_.forced_dump_size);
    for (size_t i = 0; i < dump.size(); ++i) dump[i] = static_cast<uint8_t>(i * 31 + 7);
    buffers_[opt_.dump_buffer] = std::move(dump);
    dump_announced_ = true;
  }
}

// Byte 1 bits 4-0 the mode, byte 2 the buffer id, bytes 3-5 the offset,
// bytes 6-8 the allocation length.
void TapeDrive::read_buffer(Command& cmd) {
  uint8_t mode = cmd.cdb[1] & 0x1F;
  auto it = buffers_.find(cmd.cdb[2]);
  if (it == buffers_.end()) return cmd.check(invalid_cdb_field(2));
  bool dump = it->first == opt_.dump_buffer;
  const std::vector<uint8_t>& data = it->second;
  size_t offset = get_be(std::span(cmd.cdb).subspan(3, 3));
  if (mode == DESCRIPTOR) {
    std::array<uint8_t, 4> d{};
    put_be(std::span(d).subspan(1, 3), dump ? data.size() : DATA_BUFFER_CAPACITY);
    return send_allocated(cmd, d, 6, 3);
  }
  if (mode != DATA && mode != VENDOR_DATA) return cmd.check(invalid_cdb_field(1, 0));
  if (offset > data.size()) return cmd.check(invalid_cdb_field(3));
  send_allocated(cmd, std::span(data).subspan(offset), 6, 3);
  if (dump && offset + cmd.transferred >= data.size()) dump_announced_ = false;
}

// Modes 1 and 2 write a data buffer at the offset; modes 4 to 7 (microcode)
// are taken as they come.
void TapeDrive::write_buffer(Command& cmd) {
  uint8_t mode = cmd.cdb[1] & 0x1F;
  uint8_t id = cmd.cdb[2];
  size_t offset = get_be(std::span(cmd.cdb).subspan(3, 3));
  size_t len = get_be(std::span(cmd.cdb).subspan(6, 3));
  bool data_mode = mode == DATA || mode == VENDOR_DATA;
  if (!data_mode && (mode < 4 || mode > 7)) return cmd.check(invalid_cdb_field(1, 0));
  if (data_mode && id == opt_.dump_buffer) return cmd.check(invalid_cdb_field(2));
  if (data_mode && offset + len > DATA_BUFFER_CAPACITY) return cmd.check(invalid_cdb_field(6));
  if (!take_list(cmd, len) || !data_mode) return;
  std::vector<uint8_t>& b = buffers_[id];
  b.resize(std::max(b.size(), offset + len));
  std::copy_n(cmd.data_out.begin(), len, b.begin() + static_cast<long>(offset));
}

// Byte 3 bits 6-0 the definition; byte 8 the parameter length (none
// taken).  The other initiators learn of it by a unit attention.
void TapeDrive::change_definition(Command& cmd) {
  if (cmd.cdb[8] != 0) return cmd.check(invalid_cdb_field(8));
  definition_ = cmd.cdb[3] & 0x7F;
  attention_to_others_locked(asc::OPERATING_DEFINITION_CHANGED, cmd.initiator);
}

// Byte 4 the parameter list length; the list is kept.
void TapeDrive::display_message(Command& cmd) { take_list(cmd, cmd.cdb[4]); }

// ----- runtime attributes -----

// Bytes 6-9 the parameter list length; a length of 0 sends nothing.
void TapeDrive::set_runtime_attributes(Command& cmd) {
  if (!opt_.runtime_attributes) return illegal_opcode(cmd);
  size_t len = get_be(std::span(cmd.cdb).subspan(6, 4));
  if (len == 0 || !take_data(cmd, len)) return;
  std::span<const uint8_t> list = cmd.data_out.first(len);
  if (!split_attributes(list)) return invalid_parameters(cmd);
  attribute_lists_[cmd.initiator].assign(list.begin(), list.end());
}

std::vector<uint8_t> TapeDrive::runtime_attribute_list(int initiator) const {
  auto it = attribute_lists_.find(initiator);
  return it == attribute_lists_.end() ? std::vector<uint8_t>{} : it->second;
}

std::vector<RuntimeAttribute> TapeDrive::runtime_attributes(int initiator) const {
  return split_attributes(runtime_attribute_list(initiator)).value_or(std::vector<RuntimeAttribute>{});
}

// ----- recommended access order -----

void TapeDrive::maintenance_in_tape(Command& cmd) {
  if (opt_.rao && cmd.cdb[1] == SA_RAO_LIMITS) return rao_limits(cmd);
  if (opt_.rao && cmd.cdb[1] == SA_RAO) return receive_rao(cmd);
  maintenance_in(cmd);  // the service actions of every device
}

void TapeDrive::maintenance_out(Command& cmd) {
  if (!opt_.rao || cmd.cdb[1] != SA_RAO) return cmd.check(invalid_cdb_field(1, 4));
  generate_rao(cmd);
}

// The same limits for every UDS type (byte 10).
void TapeDrive::rao_limits(Command& cmd) {
  std::array<uint8_t, RAO_LIMITS_LEN> b{};
  put_be16(std::span(b).subspan<0, 2>(), opt_.rao_max_uds_number);
  put_be16(std::span(b).subspan<2, 2>(), opt_.rao_max_uds_size);
  send_allocated(cmd, b, 6, 4);
}

// The new list replaces the initiator's previous one; a length of 0 sends
// nothing.
void TapeDrive::generate_rao(Command& cmd) {
  size_t len = get_be(std::span(cmd.cdb).subspan(6, 4));
  if (len == 0 || !take_data(cmd, len)) return;
  if (len < RAO_LIST_HEAD || (len - RAO_LIST_HEAD) % UDS_DESCRIPTOR_LEN != 0) return invalid_parameters(cmd);
  size_t count = (len - RAO_LIST_HEAD) / UDS_DESCRIPTOR_LEN;
  std::span<const uint8_t> data = cmd.data_out.first(len);
  if (count > opt_.rao_max_uds_number || get_be(data.subspan(4, 4)) != len - RAO_LIST_HEAD)
    return invalid_parameters(cmd);
  std::vector<UdsDescriptor> list(count);
  for (size_t i = 0; i < count; ++i) {
    std::copy_n(data.begin() + static_cast<long>(RAO_LIST_HEAD + i * UDS_DESCRIPTOR_LEN), UDS_DESCRIPTOR_LEN,
                list[i].begin());
    bool whole = get_be(std::span(list[i]).first(2)) == UDS_DESCRIPTOR_LEN - 2;
    if (!whole || first_object(list[i]) > last_object(list[i])) return invalid_parameters(cmd);
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const UdsDescriptor& a, const UdsDescriptor& b) { return first_object(a) < first_object(b); });
  rao_lists_[cmd.initiator] = std::move(list);
}

// Bytes 2-5 the index of the first descriptor, 6-9 the allocation length.
void TapeDrive::receive_rao(Command& cmd) {
  auto it = rao_lists_.find(cmd.initiator);
  std::span<const UdsDescriptor> list;
  if (it != rao_lists_.end()) list = it->second;
  uint64_t from = get_be(std::span(cmd.cdb).subspan(2, 4));
  if (from > list.size()) return cmd.check(invalid_cdb_field(2));
  list = list.subspan(static_cast<size_t>(from));
  std::vector<uint8_t> out(RAO_LIST_HEAD, 0);
  put_be32(std::span(out).subspan<0, 4>(), static_cast<uint32_t>(from));
  put_be32(std::span(out).subspan<4, 4>(), static_cast<uint32_t>(list.size() * UDS_DESCRIPTOR_LEN));
  for (const UdsDescriptor& d : list) out.insert(out.end(), d.begin(), d.end());
  send_allocated(cmd, out, 6, 4);
}

// ----- encryption settings -----

std::vector<uint8_t> TapeDrive::encryption_settings() const {
  const ModePage* p = pages_.find(page_field::ENCRYPTION, page_field::ENCRYPTION_SETTINGS);
  return p ? p->current : std::vector<uint8_t>{};
}

uint8_t TapeDrive::encryption_write_mode() const {
  std::vector<uint8_t> s = encryption_settings();
  return s.empty() ? 0 : s[page_field::WRITE_MODE_BYTE] & page_field::WRITE_MODE_MASK;
}

uint8_t TapeDrive::encryption_key_discard() const {
  std::vector<uint8_t> s = encryption_settings();
  return s.empty() ? 0 : s[page_field::KEY_DISCARD_BYTE];
}

TapeDrive::DataKey TapeDrive::data_key() const {
  std::lock_guard<std::mutex> g(lock_);
  return data_key_;
}

// The data-key subpage from its page code on: header (4), the parameters,
// the key descriptor's type 0x11 at 76 and its length (32) at 78, the key
// at 80, the identifier's length at 122 and the identifier at 124.
bool TapeDrive::data_key_select(Command& cmd, bool ten) {
  constexpr uint8_t DATA_KEY = 0xE0;
  constexpr size_t KEY_TYPE = 76, KEY_AT = 80, KEY_LEN = 32, DKI_LEN = 122, DKI_AT = 124;
  const size_t len = ten ? get_be(std::span(cmd.cdb).subspan(7, 2)) : 0;
  if (!ten || len < 8 || cmd.data_out.size() < len) return false;
  const std::span<const uint8_t> list = cmd.data_out.first(len);
  const size_t at = 8 + get_be(list.subspan(6, 2));
  if (list.size() < at + 4 || (list[at] & 0x7F) != (0x40 | page_field::ENCRYPTION) ||
      list[at + 1] != DATA_KEY)
    return false;
  cmd.transferred = len;
  const std::span<const uint8_t> page = list.subspan(at);
  const size_t plen = get_be(page.subspan(2, 2)) + 4;
  const bool with_dki = plen == 0x8C + 4;
  const bool well_formed =
      opt_.encryption && (with_dki || plen == 0x80 + 4) && page.size() >= plen &&
      page[KEY_TYPE] == 0x11 && get_be(page.subspan(KEY_TYPE + 2, 2)) == KEY_LEN &&
      (!with_dki || get_be(page.subspan(DKI_LEN, 2)) <= 12);
  if (!well_formed) {
    cmd.check(key::ILLEGAL_REQUEST, asc::INVALID_FIELD_IN_PARAMETERS);
    return true;
  }
  const std::span<const uint8_t> k = page.subspan(KEY_AT, KEY_LEN);
  data_key_.key.assign(k.begin(), k.end());
  data_key_.identifier.clear();
  if (with_dki) {
    const size_t n = get_be(page.subspan(DKI_LEN, 2));
    data_key_.identifier.assign(page.begin() + long(DKI_AT), page.begin() + long(DKI_AT + n));
  }
  return true;
}

}  // namespace emul
