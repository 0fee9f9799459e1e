// Position and partition ioctls: the block positions of READ POSITION and
// LOCATE in their record forms, the medium partitions (query, creation,
// the active partition) and the permission to overwrite.
//
// The logical identifiers of SET_TAPE_POSITION and SET_ACTIVE_PARTITION
// are in host byte order, as READ_TAPE_POSITION returns them, so that a
// position read is a position that can be located again.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "src/access/builders.h"
#include "src/core/log.h"
#include "src/ioctl/handlers.h"

namespace {

constexpr const char* kTag = IOC_TAG;

// The eight identifier bytes LOCATE(16) takes, big-endian.
struct be_id {
  uint8_t b[8];
  explicit be_id(uint64_t v) { put_be(b, 0, v, 8); }
};

// A 64-bit field of a record in the caller's layout (4-byte aligned in the
// ILP32 one).
uint64_t load_u64(const unit* un, size_t at) {
  uint64_t v;
  std::memcpy(&v, un->ioctl_buf + at, sizeof v);
  return v;
}

// The fields the record forms of READ_TAPE_POSITION turn from big-endian
// into host order: {offset in the data, width}, per form.
struct rp_field {
  uint8_t at;
  uint8_t width;
};
struct rp_conversion {
  uint8_t form;
  rp_field fields[5];
};
constexpr rp_conversion kConversions[] = {
    {0, {{4, 4}, {8, 4}, {12, 4}, {16, 4}}},
    {6, {{8, 8}, {16, 8}}},
    {8, {{2, 2}, {4, 4}, {8, 8}, {16, 8}, {24, 8}}},
};

void store_host(uint8_t* at, uint64_t v, size_t width) {
  const uint16_t v16 = static_cast<uint16_t>(v);
  const uint32_t v32 = static_cast<uint32_t>(v);
  if (width == 2) std::memcpy(at, &v16, 2);
  if (width == 4) std::memcpy(at, &v32, 4);
  if (width == 8) std::memcpy(at, &v, 8);
}

void to_host_order(uint8_t form, uint8_t* data) {
  for (const rp_conversion& c : kConversions) {
    if (c.form != form) continue;
    for (const rp_field& f : c.fields) {
      if (f.width == 0) break;
      const uint64_t v = get_be({data + f.at, f.width}, 0, f.width);
      store_host(data + f.at, v, f.width);
    }
  }
}

// Page 0x11, the medium partition page: its bytes in the unit's mode data.
constexpr size_t PART_MAX_ADDITIONAL = 2;  // additional partitions the drive can make
constexpr size_t PART_ADDITIONAL = 3;      // additional partitions defined
constexpr size_t PART_FLAGS = 4;           // FDP SDP IDP PSUM POFM ...
constexpr size_t PART_UNITS = 6;           // bits 7-4 method, 3-0 partition units
constexpr size_t PART_SIZES = 8;           // two bytes each
constexpr size_t ACTIVE_PARTITION = 3;     // of page 0x10

// The partition types of CREATE_PARTITION: the flags byte of page 0x11.
struct partition_kind {
  uint8_t type;
  uint8_t flags;
};
constexpr partition_kind kPartitionKinds[] = {{3, 0x9C}, {2, 0x5C}, {1, 0x3C}};
constexpr uint8_t IDP_TYPE = 1;  // initiator-defined sizes

// The page's length as the drive gave it, bounded by its buffer.
size_t page_11_length(const unit* un) {
  const auto& p = un->mode_data.page_11;
  return std::min<size_t>(p[1] + 2u, sizeof p);
}

constexpr int PARTITION_TUR_TRIES = 30;

}  // namespace

// ---------------------------------------------------------------------------
// Positions.
// ---------------------------------------------------------------------------

int ioc_get_position(ioc_call& c) {
  unit* un = c.un;
  stioc_position_t rec = ioc_load<stioc_position_t>(un);
  int rc = read_position(un, rec.block_type, 0);
  if (rc != 0) return rc;
  const std::span<const uint8_t> d(un->rdposdat_t);
  rec.bot = (d[RDPOS_FLAGS] & 0x80) != 0 ? 1 : 0;
  rec.eot = (d[RDPOS_FLAGS] & 0x40) != 0 ? 1 : 0;
  rec.partition = d[RDPOS_PART];
  rec.curpos = static_cast<uint32_t>(get_be(d, RDPOS_FIRSTB, 4));
  rec.lbot = static_cast<uint32_t>(get_be(d, RDPOS_LASTB, 4));
  rec.num_blocks = static_cast<uint32_t>(get_be(d, RDPOS_BLKCNT, 3));
  rec.num_bytes = static_cast<uint32_t>(get_be(d, RDPOS_BYTECNT, 4));
  ioc_store(un, rec);
  if (rec.block_type != 1) rc = read_position(un, 1, 0);  // the logical position again
  return rc;
}

int ioc_set_position(ioc_call& c) {
  unit* un = c.un;
  const stioc_position_t rec = ioc_load<stioc_position_t>(un);
  const int rc = locate(un, rec.curpos, rec.block_type, un->immediate.working, POST_SNS);
  if (rc != 0) return rc;
  return read_position(un, 1, 0);
}

int ioc_read_tape_position(ioc_call& c) {
  unit* un = c.un;
  read_tape_position_t rec{};
  rec.data_format = un->ioctl_buf[0];
  KOV_LOG(un, CL_BASE, 9, LOG_NOTE, "%s: type = %d\n", kTag, rec.data_format);
  const int rc = new_read_position(un, rec.data_format, &rec, 0);
  if (rc != 0) return rc;
  to_host_order(rec.data_format, rec.data);
  const size_t data_at =
      c.ilp32() ? offsetof(read_tape_position32_t, data) : offsetof(read_tape_position_t, data);
  std::memcpy(un->ioctl_buf + data_at, rec.data, sizeof rec.data);
  if (kov_on(un, CL_BASE, 9)) dump_bytes(un, "READ_TAPE_POSITION:", un->ioctl_buf, c.row->copy_out);
  return 0;
}

int ioc_set_tape_position(ioc_call& c) {
  unit* un = c.un;
  const uint64_t id = load_u64(un, c.ilp32() ? offsetof(set_tape_position32_t, logical_id)
                                              : offsetof(set_tape_position_t, logical_id));
  return locate_16(un, un->ioctl_buf[0], be_id(id).b, 0, 0, 0, POST_SNS);
}

int ioc_set_active_partition(ioc_call& c) {
  unit* un = c.un;
  const uint64_t id = load_u64(un, c.ilp32() ? offsetof(set_active_partition32_t, logical_block_id)
                                              : offsetof(set_active_partition_t, logical_block_id));
  return locate_16(un, 0, be_id(id).b, 1, un->ioctl_buf[0], 0, POST_SNS);
}

int ioc_allow_data_overwrite(ioc_call& c) {
  unit* un = c.un;
  allow_data_overwrite_t rec{};
  if (c.ilp32()) {
    const allow_data_overwrite32_t r = ioc_load<allow_data_overwrite32_t>(un);
    rec.partition = r.partition;
    rec.logical_block_id = r.logical_block_id;
    rec.allow_format_overwrite = r.allow_format_overwrite;
  } else {
    rec = ioc_load<allow_data_overwrite_t>(un);
  }
  if (rec.allow_format_overwrite > 1) return EINVAL;
  return allow_data_overwrite(un, &rec, POST_SNS);
}

// ---------------------------------------------------------------------------
// Partitions.
// ---------------------------------------------------------------------------

int ioc_query_partition(ioc_call& c) {
  unit* un = c.un;
  int rc = 0;
  for (int i = 0; i < PARTITION_TUR_TRIES; ++i) {
    if ((rc = test_unit_ready(un, POST_SNS)) == 0) break;
  }
  if (rc != 0) return rc;
  if ((rc = mode_sense(un, 0, 0x11, POST_SNS)) != 0) return rc;
  const uint8_t* p = un->mode_data.page_11;
  const size_t len = page_11_length(un);
  query_partition_t rec = ioc_load<query_partition_t>(un);
  // Counts of up to 256 partitions in fields of one byte: 255 at most.
  rec.max_partitions = static_cast<uint8_t>(std::min(p[PART_MAX_ADDITIONAL] + 1, 255));
  rec.number_of_partitions = static_cast<uint8_t>(std::min(p[PART_ADDITIONAL] + 1, 255));
  switch (p[PART_FLAGS] & 0x18) {
    case 0x00: rec.size_unit = 0; break;
    case 0x08: rec.size_unit = 3; break;
    case 0x10: rec.size_unit = 6; break;
    default: rec.size_unit = p[PART_UNITS] & 0x0F; break;
  }
  rec.partition_method = p[PART_UNITS] >> 4;
  std::fill(std::begin(rec.size), std::end(rec.size), uint16_t{0});
  for (size_t i = 0; i < rec.number_of_partitions && PART_SIZES + 2 * i + 2 <= len; ++i)
    rec.size[i] = static_cast<uint16_t>(get_be({p, len}, PART_SIZES + 2 * i, 2));
  if ((rc = mode_sense(un, 0, 0x10, POST_SNS)) != 0) return rc;
  un->cur_partition = un->mode_data.page_10[ACTIVE_PARTITION];
  rec.active_partition = un->cur_partition;
  ioc_store(un, rec);
  if (kov_on(un, CL_BASE, 9)) dump_bytes(un, "QUERY_PARTITION", &rec, sizeof rec);
  return 0;
}

int ioc_create_partition(ioc_call& c) {
  unit* un = c.un;
  const create_partition_t rec = ioc_load<create_partition_t>(un);
  const size_t n = rec.number_of_partitions;
  if (n == 0) return EINVAL;
  int rc;
  if (n == 1) {
    rc = format(un, 0, 0);
  } else {
    if ((rc = mode_sense(un, 0, 0x11, POST_SNS)) != 0) return rc;
    uint8_t* p = un->mode_data.page_11;
    // The sizes go into the page as the drive gave it: more than it has
    // room for cannot be sent.
    if (rec.partition_type == IDP_TYPE && PART_SIZES + 2 * n > page_11_length(un)) return EINVAL;
    p[PART_UNITS] = static_cast<uint8_t>((p[PART_UNITS] & 0xF0) | (rec.partition_method & 0xF0));
    p[PART_ADDITIONAL] = static_cast<uint8_t>(n - 1);
    for (const partition_kind& k : kPartitionKinds)
      if (k.type == rec.partition_type) p[PART_FLAGS] = k.flags;
    if (rec.partition_type == IDP_TYPE) {
      p[PART_UNITS] = rec.size_unit & 0x0F;
      for (size_t i = 0; i < n; ++i) put_be({p, sizeof un->mode_data.page_11}, PART_SIZES + 2 * i, rec.size[i], 2);
    }
    rc = mode_select(un, 0, 0x11, POST_SNS);
    // A drive that rounded the sizes says so with a recovered error.
    if (rc != 0 && rec.partition_type == IDP_TYPE && (un->sense_data[2] & 0x0F) == 0x01 &&
        un->last_ascq == 0x3700)
      rc = 0;
    if (rc == 0) rc = format(un, 1, 0);
  }
  if (rc == 0) un->prev_read_fm = 0;
  return rc;
}
