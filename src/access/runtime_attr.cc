// Runtime attributes (vendor 0xD2) and the recommended access order
// builders.
#include "src/access/runtime_attr.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "src/access/builders.h"
#include "src/core/globals.h"
#include "src/core/kmem_buffer.h"
#include "src/core/log.h"
#include "src/access/mode_pages.h"

namespace {

// ---------------------------------------------------------------------------
// The attribute lists.
// ---------------------------------------------------------------------------

enum class attr_source : uint8_t {
  device_name,  // dsf of the path record, else its instance in decimal
  path_number,  // path index + 1 with failover and dpf, else 0
  host_name,    // utsname node name
  os_release,   // utsname release
  text,         // the row's fixed text
  version,      // KOVverlnk
};

struct AttributeRow {
  uint8_t number;
  uint8_t length;  // value bytes, zero padded
  attr_source source;
  const char* text;
};

constexpr AttributeRow kAttributes[ATTR_COUNT] = {
    {0, 32, attr_source::device_name, nullptr},
    {1, 4, attr_source::path_number, nullptr},
    {2, 32, attr_source::host_name, nullptr},
    {3, 16, attr_source::text, "Solaris"},
    {4, 32, attr_source::os_release, nullptr},
    {5, 16, attr_source::text, "Mirvane(x64)"},
    {6, 16, attr_source::version, nullptr},
};

constexpr size_t values_len() {
  size_t n = 0;
  for (const AttributeRow& r : kAttributes) n += r.length;
  return n;
}
static_assert(values_len() == ATTR_VALUES_LEN);

constexpr uint8_t ATTR_TYPE = 0x18;   // header byte 2
constexpr uint8_t ATTR_ASCII = 0x01;  // header byte 4: format ASCII
constexpr size_t VERSION_LEN = 8;     // bytes of KOVverlnk sent

std::string_view bounded(const char* s, size_t max) { return {s, strnlen(s, max)}; }

// Where the values of the full list come from.
class AttributeValues {
 public:
  AttributeValues(const unit* un, uint32_t path) : path_(&un->scsi_path[path]) {
    std::memcpy(&uts_, un->host_uts, sizeof uts_);
    const bool numbered = un->failover_enabled != 0 && un->dpf_support != 0;
    number(path_number_, numbered ? path + 1 : 0);
    number(instance_, path_->instance);
  }

  // The value of a row, before it is cut or padded to the row's length.
  std::string_view of(const AttributeRow& r) const {
    switch (r.source) {
      case attr_source::device_name:
        if (path_->dsf[0] != '\0') return bounded(path_->dsf, sizeof path_->dsf);
        return instance_;
      case attr_source::path_number: return path_number_;
      case attr_source::host_name: return bounded(uts_.nodename, r.length);
      case attr_source::os_release: return bounded(uts_.release, r.length);
      case attr_source::text: return r.text;
      case attr_source::version: return bounded(KOVverlnk, VERSION_LEN);
    }
    return {};
  }

 private:
  static void number(char (&out)[12], uint32_t v) { std::snprintf(out, sizeof out, "%u", v); }

  const path_rec* path_;
  ddi_utsname_t uts_;
  char path_number_[12];
  char instance_[12];
};

// Lays out a list in `buf` (zeroed): the head, then each attribute's header
// and, with `values`, its value; without, every value length is 0.
// Returns the list length.
size_t lay_out(std::span<uint8_t> buf, const AttributeValues* values) {
  size_t at = ATTR_LIST_HEAD;
  for (const AttributeRow& r : kAttributes) {
    const uint8_t len = values != nullptr ? r.length : 0;
    uint8_t* h = &buf[at];
    h[2] = ATTR_TYPE;
    h[3] = r.number;
    h[4] = ATTR_ASCII;
    h[8] = len;
    at += ATTR_HEADER_LEN;
    if (values != nullptr) {
      const std::string_view v = values->of(r);
      std::memcpy(&buf[at], v.data(), std::min<size_t>(v.size(), len));
    }
    at += len;
  }
  return at;
}

// Builds the list in a fresh buffer and sends it with the 0xD2 command of
// builder `id`.
int send_attributes(unit* un, builder_id id, const AttributeValues* values) {
  const char* tag = builder_row_of(id).tag;
  KOV_ENTER(un, tag);
  kmem_buffer buf(ATTR_BUFFER_LEN);
  if (!buf) {
    KOV_LOG(un, CL_BASE, 6, LOG_WARN, "%s: attribute_data_p memory allocation failed.\n", tag);
    KOV_EXIT(un, tag, ENOMEM);
    return ENOMEM;
  }
  const size_t len = lay_out(buf.bytes(), values);
  if (values != nullptr && kov_on(un, CL_BASE, 9)) {
    log_msg(un, LOG_NOTE, "%s: data_len = %16llX", tag,
            static_cast<unsigned long long>(len - ATTR_LIST_HEAD));
    log_msg(un, LOG_NOTE, "%s: attr_len = %16llX", tag, static_cast<unsigned long long>(len));
  }
  if (kov_on(un, CL_BASE, 9)) dump_bytes(un, "unit->scsi_data.bufferp:", buf.get(), len);

  uint8_t cdb[12] = {};
  put_be(cdb, 6, len, 4);
  const BuilderCall call{.cdb = cdb,
                         .datalen = static_cast<uint32_t>(len),
                         .data_out = buf.get(),
                         .entered = true};
  return run_builder(un, id, call);
}

// ---------------------------------------------------------------------------
// Recommended access order.
// ---------------------------------------------------------------------------

constexpr uint8_t SA_RAO = 0x1D;       // MAINTENANCE IN/OUT service action
constexpr uint8_t SA_RAO_INFO = 0x9D;  // MAINTENANCE IN byte 1 of the limits request

// An argument refused before anything is sent.
int refused(unit* un, const char* tag) {
  KOV_ENTER(un, tag);
  KOV_EXIT(un, tag, EINVAL);
  return EINVAL;
}

// How many UDS the host can take: all the drive reports when a list of
// that size (capped at RAO_LIST_MAX) can be allocated, fewer when the cap
// cuts it, 0 for a size of 0.  ENOMEM when the trial allocation fails.
int host_uds_number(unit* un, const char* tag, uint16_t number, uint16_t size, uint16_t* host) {
  const uint64_t wanted = uint64_t{number} * size + RAO_LIST_HEADER_LEN;
  if (kov_enter_on(un)) {
    log_msg(un, LOG_CONT, "Max Kernel Memory: %llu\n", static_cast<unsigned long long>(wanted));
  }
  if (size == 0) {
    *host = 0;
    return 0;
  }
  const uint64_t fit = std::min<uint64_t>(number, (RAO_LIST_MAX - RAO_LIST_HEADER_LEN) / size);
  const size_t trial = static_cast<size_t>(fit * size + RAO_LIST_HEADER_LEN);
  void* block = kmem_alloc(trial, KM_NOSLEEP);
  if (block == nullptr) {
    KOV_LOG(un, CL_BASE, 6, LOG_WARN, "%s: attribute_data_p memory allocation failed.\n", tag);
    return ENOMEM;
  }
  kmem_free(block, trial);
  *host = static_cast<uint16_t>(fit);
  return 0;
}

// Host order to big-endian, in place, of the T at b[off].
template <class T>
void to_be_in_place(std::span<uint8_t> b, size_t off) {
  T v;
  std::memcpy(&v, &b[off], sizeof v);
  put_be(b, off, v, sizeof v);
}

// The header word and, in each descriptor, the u16 at 0 and the first and
// last logical object (u64 at 16 and 24).
void uds_list_to_be(std::span<uint8_t> list, uint32_t count) {
  to_be_in_place<uint32_t>(list, 4);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t d = RAO_LIST_HEADER_LEN + size_t{i} * RAO_UDS_DESC_LEN;
    to_be_in_place<uint16_t>(list, d);
    to_be_in_place<uint64_t>(list, d + 16);
    to_be_in_place<uint64_t>(list, d + 24);
  }
}

}  // namespace

int set_initiator_attributes(unit* un, uint32_t path) {
  if (path >= KOV_MAX_PATHS) return refused(un, builder_row_of(BLD_SET_INITIATOR_ATTRIBUTES).tag);
  const AttributeValues values(un, path);
  return send_attributes(un, BLD_SET_INITIATOR_ATTRIBUTES, &values);
}

int clear_initiator_attributes(unit* un) {
  return send_attributes(un, BLD_CLEAR_INITIATOR_ATTRIBUTES, nullptr);
}

int query_rao_info(unit* un, query_rao_info_t* rec) {
  const char* tag = builder_row_of(BLD_QUERY_RAO_INFO).tag;
  if (rec == nullptr) return refused(un, tag);
  uint8_t cdb[12] = {};
  cdb[1] = SA_RAO_INFO;
  cdb[9] = RAO_INFO_LEN;
  cdb[10] = rec->uds_type;
  const BuilderCall call{.cdb = cdb, .datalen = RAO_INFO_LEN};
  return run_builder(un, BLD_QUERY_RAO_INFO, call, [&](int& rc, std::span<const uint8_t> data) {
    if (rc != 0) return;
    uint8_t reply[RAO_INFO_LEN];
    take_data(reply, data, builder_received(un, RAO_INFO_LEN));
    rec->max_uds_num = static_cast<uint16_t>(get_be(reply, 0, 2));
    rec->max_uds_size = static_cast<uint16_t>(get_be(reply, 2, 2));
    rc = host_uds_number(un, tag, rec->max_uds_num, rec->max_uds_size, &rec->max_host_uds_num);
    if (rc != 0) return;
    if (kov_on(un, CL_BASE, 3)) dump_bytes(un, "QUERY_RAO_INFO :", reply, sizeof reply);
    if (kov_enter_on(un)) {
      log_msg(un, LOG_CONT, "%s:max uds num: %d\n", tag, rec->max_uds_num);
      log_msg(un, LOG_CONT, "%s:max uds size: %d\n", tag, rec->max_uds_size);
      log_msg(un, LOG_CONT, "%s:max host uds num: %d\n", tag, rec->max_host_uds_num);
    }
  });
}

int generate_rao(unit* un, const generate_rao_t* rec, std::span<uint8_t> list) {
  const char* tag = builder_row_of(BLD_GENERATE_RAO).tag;
  if (rec == nullptr) return refused(un, tag);
  const uint32_t len = rec->length;
  if (len < RAO_LIST_HEADER_LEN || (len - RAO_LIST_HEADER_LEN) % RAO_UDS_DESC_LEN != 0 ||
      len > RAO_LIST_MAX || len > list.size()) {
    return refused(un, tag);
  }
  KOV_ENTER(un, tag);
  const uint32_t count = (len - RAO_LIST_HEADER_LEN) / RAO_UDS_DESC_LEN;
  uds_list_to_be(list, count);
  if (kov_exit_on(un)) {
    log_msg(un, LOG_CONT, "uds_type:%d number of uds:%d \n", rec->uds_type, int(count));
  }
  uint8_t cdb[12] = {};
  cdb[1] = SA_RAO;
  cdb[2] = rec->process;
  cdb[3] = rec->uds_type;
  put_be(cdb, 6, len, 4);
  const BuilderCall call{.cdb = cdb, .datalen = len, .data_out = list.data(), .entered = true};
  return run_builder(un, BLD_GENERATE_RAO, call, {}, [&] {
    if (kov_on(un, CL_BASE, 9)) dump_bytes(un, "unit->scsi_data.bufferp:", list.first(len));
  });
}

int receive_rao_list(unit* un, const receive_rao_t* rec, std::span<uint8_t> dest) {
  const char* tag = builder_row_of(BLD_RECEIVE_RAO_LIST).tag;
  if (rec == nullptr || rec->length > RAO_LIST_MAX || rec->length > dest.size()) {
    return refused(un, tag);
  }
  const uint32_t len = rec->length;
  uint8_t cdb[12] = {};
  cdb[1] = SA_RAO;
  put_be(cdb, 2, rec->rrao_list_offset, 4);
  put_be(cdb, 6, len, 4);
  const BuilderCall call{.cdb = cdb, .datalen = len};
  return run_builder(un, BLD_RECEIVE_RAO_LIST, call, [&](int& rc, std::span<const uint8_t> data) {
    if (rc != 0) return;
    const size_t n = take_data(dest.first(len), data, builder_received(un, len));
    if (kov_on(un, CL_BASE, 3)) dump_bytes(un, "RECEIVE_RAO_LIST :", dest.first(n));
  });
}
