// Group 'j': the jukebox interface (revision 17).  Elements are addressed by
// an SJI type and a 1-based index; the error code of the last command stays
// in the unit (sji_code) for SJIGES, which returns it with its text.
#include "src/ioctl/sji.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "src/access/builders.h"
#include "src/access/changer.h"
#include "src/core/log.h"
#include "src/ioctl/handlers.h"
#include "src/ioctl/sji.h"

namespace {

// The jukebox error codes the handlers set themselves.
enum sji_err : uint32_t {
  SJI_OK = 0,
  SJI_BAD_REVISION = 1,
  SJI_BAD_SIZE = 2,
  SJI_BAD_TYPE = 4,
  SJI_NO_INVERT = 5,
  SJI_BAD_DRIVE = 6,
  SJI_BAD_SLOT = 7,
  SJI_BAD_TRANSPORT = 8,
  SJI_BAD_INLET = 9,
  SJI_NOT_SUPPORTED = 11,
  SJI_BAD_RANGE = 13,
  SJI_UNKNOWN = 41,
  SJI_PICKER = 46,
};

// The error-code mapping of a failed device command, against the sense of
// the unit's last command: {key, ASC, ASCQ} (SENSE_ANY matches any value)
// to an errno and a code, first match wins.
struct sji_error_row {
  int errno_value;
  uint8_t key, asc, ascq;
  uint8_t code;
};
constexpr sji_error_row sji_error[] = {
    {EIO, 0x05, 0x3B, 0x0E, 36},
    {EIO, 0x05, 0x3B, 0x0D, 35},
    {EINVAL, 0x05, SENSE_ANY, SENSE_ANY, 11},
    {EIO, SENSE_ANY, SENSE_ANY, SENSE_ANY, 34},
};

// The texts, by code (stored unpadded; SJIGES pads them to 40).
constexpr const char* kUndefined = "Undefined error";
constexpr const char* sji_message[SJI_MESSAGES] = {
    "No error to report",
    "Invalid/unsupported SJI revision number",
    "Invalid buffer size specified in command",
    "Jukebox not supported",
    "Invalid element type",
    "Invert operation not supported",
    "Invalid drive address",
    "Invalid slot address",
    "Invalid transport address",
    "Invalid inlet address",
    "Device config not supported or unkown",
    "Command not supported",
    "Door close required",
    "Invalid range address",
    // clang-format off
    kUndefined, kUndefined, kUndefined, kUndefined, kUndefined, kUndefined,  // 14-19
    kUndefined, kUndefined, kUndefined, kUndefined, kUndefined, kUndefined,  // 20-25
    kUndefined, kUndefined, kUndefined, kUndefined, kUndefined, kUndefined,  // 26-31
    // clang-format on
    "Unit attention door open",
    "No cartridge holder",
    "Unrecoverable jukebox error",
    "Destination element is full",
    "Source element is empty",
    "Transport element is full",
    "Unit attention power on/off",
    "Unit attention bus reset",
    "Unit attention mode select",
    "Unknown error",
    "Fail in open of device",
    "Unable to inquiry jukebox",
    "Unconditional retryable error",
    "Command and sense fail",
    "Picker cannot be src/dest",
    "Inlet/outlet operation occured",
    "Drive door closed",
};

// Per SJI type (1 drive, 2 inlet, 3 slot, 4 transport): its element
// address page run (index into elem_map), the SCSI element type code, and
// the code of an index beyond its elements.
struct sji_type_row {
  size_t map;
  int scsi_type;
  uint32_t bad_index;
};
constexpr sji_type_row kTypes[] = {
    {6, ELEM_DATA_TRANSFER, SJI_BAD_DRIVE},
    {4, ELEM_IMPORT_EXPORT, SJI_BAD_INLET},
    {2, ELEM_STORAGE, SJI_BAD_SLOT},
    {0, ELEM_TRANSPORT, SJI_BAD_TRANSPORT},
};
const sji_type_row* type_row(int type) {
  return type >= SJI_TYPE_DRIVE && type <= SJI_TYPE_TRANSPORT ? &kTypes[type - 1] : nullptr;
}

// An EINVAL refusal with its jukebox code.
int refuse(unit* un, uint32_t code) {
  un->sji_code = code;
  return EINVAL;
}

// The buffer and size of a record laid out by the caller's data model.
struct sji_buffer {
  uint64_t at;
  int64_t size;
};

sji_buffer buffer_of(ioc_call& c) {
  if (c.ilp32()) {
    const auto r = ioc_load<sji_request32_t>(c.un);
    return {r.buffer, r.size};
  }
  const auto r = ioc_load<sji_request_t>(c.un);
  return {r.buffer, r.size};
}

// A copy of an answer to the caller's buffer: EFAULT with code 13.
int answer(ioc_call& c, const void* src, uint64_t at, size_t n) {
  if (ioc_copyout(c, src, at, n) == 0) return 0;
  c.un->sji_code = SJI_BAD_RANGE;
  return EFAULT;
}

// The checks of a buffer: none (13), too small (2).
int check_buffer(unit* un, const sji_buffer& b, int64_t need) {
  if (b.at == 0) return refuse(un, SJI_BAD_RANGE);
  if (b.size < need) return refuse(un, SJI_BAD_SIZE);
  return 0;
}

// A device command's result, a failure mapped.
int mapped(unit* un, int rc) { return rc != 0 ? get_sji_error(un, rc) : 0; }

// MODE SENSE of the element address page, its failure mapped.
int element_page(unit* un) { return mapped(un, mode_sense(un, 0, 0x1D, POST_SNS)); }

// An element that a command moves or reads: it must exist; an index of 0
// names none and is refused with the type's address code, except where it
// means "no element" (the second destination of an exchange).
int element_named(unit* un, int type, uint32_t index, bool zero_is_none = false) {
  if (const int rc = check_element(un, type, index); rc != 0) return rc;
  if (index == 0 && !zero_is_none) return refuse(un, type_row(type)->bad_index);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The pieces
// ---------------------------------------------------------------------------

int get_sji_error(unit* un, int err) {
  un->sji_code = SJI_UNKNOWN;
  const command_sense sense = last_command_sense(un);
  for (const sji_error_row& r : sji_error) {
    if (!sense_matches(sense, r.key, r.asc, r.ascq)) continue;
    un->sji_code = r.code;
    return r.errno_value;
  }
  return err;
}

uint16_t convert_address(const unit* un, int type, uint32_t index) {
  const sji_type_row* t = type_row(type);
  if (t == nullptr) return 0;
  return static_cast<uint16_t>(un->elem_map[t->map] + index - 1);
}

int check_element(unit* un, int type, uint32_t index) {
  const sji_type_row* t = type_row(type);
  if (t == nullptr || un->elem_map[t->map + 1] == 0) return refuse(un, SJI_BAD_TYPE);
  if (index > un->elem_map[t->map + 1]) return refuse(un, t->bad_index);
  return 0;
}

void sji_error_status(uint32_t code, sji_error_status_t* out) {
  std::memset(out, 0, sizeof *out);
  out->code = static_cast<uint8_t>(code);
  const char* text = code < SJI_MESSAGES ? sji_message[code] : "";
  std::memset(out->text, ' ', sizeof out->text);
  std::memcpy(out->text, text, std::min(std::strlen(text), sizeof out->text));
}

// ---------------------------------------------------------------------------
// The handlers
// ---------------------------------------------------------------------------

int ioc_sjirjc(ioc_call& c) {
  unit* un = c.un;
  un->sji_code = SJI_OK;
  const uint8_t revision =
      c.ilp32() ? ioc_load<sji_request32_t>(un).arg : ioc_load<sji_request_t>(un).arg;
  if (revision != SJI_REVISION) return refuse(un, SJI_BAD_REVISION);
  const sji_buffer b = buffer_of(c);
  if (const int rc = check_buffer(un, b, sizeof(sji_config_t)); rc != 0) return rc;
  if (const int rc = element_page(un); rc != 0) return rc;
  const uint16_t* m = un->elem_map;
  auto first = [](uint16_t count) -> uint16_t { return count != 0 ? 1 : 0; };
  sji_config_t cfg{};
  cfg.flags = un->model_code == 6 ? 0x9A : 0;
  cfg.drives = m[7];
  cfg.first_drive = first(m[7]);
  cfg.inlets = m[5];
  cfg.first_inlet = first(m[5]);
  cfg.slots = m[3];
  cfg.first_slot = first(m[3]);
  cfg.transports = m[1];
  cfg.first_transport = first(m[1]);
  return answer(c, &cfg, b.at, sizeof cfg);
}

int ioc_sjirdp(ioc_call& c) {
  unit* un = c.un;
  un->sji_code = SJI_OK;
  const uint8_t type =
      c.ilp32() ? ioc_load<sji_request32_t>(un).arg : ioc_load<sji_request_t>(un).arg;
  const sji_buffer b = buffer_of(c);
  if (const int rc = check_buffer(un, b, sizeof(sji_index_range_t)); rc != 0) return rc;
  if (const int rc = element_page(un); rc != 0) return rc;
  const sji_type_row* t = type_row(type);
  if (t == nullptr || un->elem_map[t->map + 1] == 0) return refuse(un, SJI_BAD_TYPE);
  const sji_index_range_t range{1, un->elem_map[t->map + 1]};
  return answer(c, &range, b.at, sizeof range);
}

int ioc_sjimm(ioc_call& c) {
  unit* un = c.un;
  un->sji_code = SJI_OK;
  const sji_move_t r = ioc_load<sji_move_t>(un);
  if ((r.flags & 0x80) != 0) return refuse(un, SJI_NO_INVERT);
  if (r.src_type == SJI_TYPE_TRANSPORT || r.dst_type == SJI_TYPE_TRANSPORT)
    return refuse(un, SJI_PICKER);
  if (r.src_type == r.dst_type && r.src_index == r.dst_index) return refuse(un, SJI_BAD_RANGE);
  if (const int rc = element_page(un); rc != 0) return rc;
  if (const int rc = element_named(un, r.src_type, r.src_index); rc != 0) return rc;
  if (const int rc = element_named(un, r.dst_type, r.dst_index); rc != 0) return rc;
  return mapped(un, move_medium(un, 0, convert_address(un, r.src_type, r.src_index),
                                convert_address(un, r.dst_type, r.dst_index), 0));
}

int ioc_sjiges(ioc_call& c) {
  unit* un = c.un;
  sji_buffer b;
  if (c.ilp32()) {
    const auto r = ioc_load<sji_buffer32_t>(un);
    b = {r.buffer, r.size};
  } else {
    const auto r = ioc_load<sji_buffer_t>(un);
    b = {r.buffer, r.size};
  }
  if (b.at == 0 || b.size < static_cast<int64_t>(sizeof(sji_error_status_t))) return EINVAL;
  sji_error_status_t status;
  sji_error_status(un->sji_code, &status);
  return answer(c, &status, b.at, sizeof status);
}

int ioc_sjiem(ioc_call& c) {
  unit* un = c.un;
  un->sji_code = SJI_OK;
  const sji_exchange_t r = ioc_load<sji_exchange_t>(un);
  if ((r.flags & 0xC0) != 0) return refuse(un, SJI_NO_INVERT);
  if (r.transport_index != 0) return refuse(un, SJI_BAD_TRANSPORT);
  if (r.src_type == SJI_TYPE_TRANSPORT || r.dst1_type == SJI_TYPE_TRANSPORT ||
      r.dst2_type == SJI_TYPE_TRANSPORT)
    return refuse(un, SJI_PICKER);
  if ((r.src_type == r.dst1_type && r.src_index == r.dst1_index) ||
      (r.dst1_type == r.dst2_type && r.dst1_index == r.dst2_index))
    return refuse(un, SJI_BAD_RANGE);
  if (const int rc = element_page(un); rc != 0) return rc;
  if (const int rc = element_named(un, r.src_type, r.src_index); rc != 0) return rc;
  if (const int rc = element_named(un, r.dst1_type, r.dst1_index); rc != 0) return rc;
  if (const int rc = element_named(un, r.dst2_type, r.dst2_index, true); rc != 0) return rc;
  const uint16_t first = convert_address(un, r.dst1_type, r.dst1_index);
  if (r.dst2_index != 0) {
    const int rc = move_medium(un, 0, first, convert_address(un, r.dst2_type, r.dst2_index), 0);
    if (rc != 0) return mapped(un, rc);
  }
  return mapped(un, move_medium(un, 0, convert_address(un, r.src_type, r.src_index), first, 0));
}

int ioc_sjiinq(ioc_call& c) {
  unit* un = c.un;
  un->sji_code = SJI_OK;
  const sji_buffer b = buffer_of(c);
  if (const int rc = check_buffer(un, b, sizeof(sji_inquiry_t)); rc != 0) return rc;
  if (const int rc = inquiry(un, -1, POST_SNS); rc != 0) return mapped(un, rc);
  sji_inquiry_t inq;
  std::memcpy(&inq, un->inq_data + 8, sizeof inq);
  return answer(c, &inq, b.at, sizeof inq);
}

int ioc_sjiinlt(ioc_call& c) { return refuse(c.un, SJI_NOT_SUPPORTED); }
int ioc_sjisetdbg(ioc_call& c) { return refuse(c.un, SJI_NOT_SUPPORTED); }

int ioc_sjiielem(ioc_call& c) {
  c.un->sji_code = SJI_OK;
  return mapped(c.un, init_elem_status(c.un));
}

int ioc_sjidooropen(ioc_call& c) {
  c.un->sji_code = SJI_OK;
  return mapped(c.un, prevent_allow(c.un, (ioc_load<sji_door_t>(c.un).lock >> 7) & 1));
}

namespace {

// The range and buffer of SJIRELEM / SJIRTAG.
struct range_fields {
  int type;
  uint32_t first;
  uint32_t second;  // last index, or number of elements
  sji_buffer b;
};
range_fields range_fields_of(ioc_call& c) {
  if (c.ilp32()) {
    const auto r = ioc_load<sji_range_request32_t>(c.un);
    return {r.type, r.first, r.last, {r.buffer, r.size}};
  }
  const auto r = ioc_load<sji_range_request_t>(c.un);
  return {r.type, r.first, r.last, {r.buffer, r.size}};
}

// `n` elements of the range's type from its first index, each read in
// volume-tag mode and answered by `entry` into an entry of `entry_len`
// bytes at buffer + `offset` + k x entry_len.
template <class Entry>
int read_elements(ioc_call& c, const range_fields& f, uint32_t n, size_t offset, size_t entry_len,
                  Entry entry) {
  unit* un = c.un;
  const uint16_t address = convert_address(un, f.type, f.first);
  const int scsi_type = type_row(f.type)->scsi_type;
  for (uint32_t k = 0; k < n; ++k) {
    un->es_voltag = ES_VOLTAG;
    un->es_dvcid = 0;
    if (const int rc = read_elem_status(un, static_cast<uint16_t>(address + k), scsi_type); rc != 0)
      return mapped(un, rc);
    uint8_t e[sizeof(sji_tag_entry_t)] = {};
    entry(e, (un->elem_buf[2] & 0x01) != 0);
    if (const int rc = answer(c, e, f.b.at + offset + uint64_t(k) * entry_len, entry_len); rc != 0)
      return rc;
  }
  return 0;
}

}  // namespace

int ioc_sjirelem(ioc_call& c) {
  unit* un = c.un;
  un->sji_code = SJI_OK;
  const range_fields f = range_fields_of(c);
  // A last index below the first is an empty range (not a count that
  // wraps round).
  if (f.second < f.first) return refuse(un, SJI_BAD_RANGE);
  const uint32_t n = f.second - f.first + 1;
  if (n == 0 || f.b.at == 0) return refuse(un, SJI_BAD_RANGE);
  if (f.b.size < int64_t(sizeof(sji_element_entry_t)) * n + int64_t(SJI_RELEM_FIRST))
    return refuse(un, SJI_BAD_SIZE);
  if (const int rc = element_page(un); rc != 0) return rc;
  if (const int rc = element_named(un, f.type, f.second); rc != 0) return rc;
  if (const int rc = element_named(un, f.type, f.first); rc != 0) return rc;
  return read_elements(
      c, f, n, SJI_RELEM_FIRST, sizeof(sji_element_entry_t),
      [&](uint8_t* e, bool full) { e[0] = static_cast<uint8_t>(0x20 | (full ? 0x40 : 0)); });
}

int ioc_sjirtag(ioc_call& c) {
  unit* un = c.un;
  un->sji_code = SJI_OK;
  const range_fields f = range_fields_of(c);
  const uint32_t n = f.second;
  if (n == 0 || f.b.at == 0) return refuse(un, SJI_BAD_RANGE);
  if (f.b.size < int64_t(sizeof(sji_tag_entry_t)) * n + int64_t(SJI_RTAG_FIRST))
    return refuse(un, SJI_BAD_SIZE);
  if (const int rc = element_page(un); rc != 0) return rc;
  if (const int rc = element_named(un, f.type, f.first + n - 1); rc != 0) return rc;
  if (f.first == 0) return refuse(un, type_row(f.type)->bad_index);
  return read_elements(c, f, n, SJI_RTAG_FIRST, sizeof(sji_tag_entry_t),
                       [&](uint8_t* e, bool full) {
                         e[0] = static_cast<uint8_t>(0x30 | (full ? 0x40 : 0));
                         std::memcpy(e + 1, un->elem_buf + 12, sizeof(sji_tag_entry_t::volume_tag));
                       });
}
