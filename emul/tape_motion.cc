// The tape drive's positioning and medium commands: LOCATE(10) and (16),
// SPACE(16), ERASE, PREVENT ALLOW MEDIUM REMOVAL, VERIFY(6), SET CAPACITY,
// FORMAT MEDIUM and ALLOW OVERWRITE.
#include <optional>
#include <vector>

#include "emul/tape_conditions.h"
#include "emul/tape_drive.h"

namespace emul {

using namespace tape_conditions;

bool TapeDrive::change_partition(Command& cmd, bool change, uint8_t partition, size_t at) {
  if (!change) return true;
  if (partition >= cart_->partitions()) {
    cmd.check(invalid_cdb_field(static_cast<uint16_t>(at)));
    return false;
  }
  part_ = partition;
  return true;
}

void TapeDrive::locate_object(Command& cmd, uint64_t object) {
  if (object <= tape().objects()) {
    pos_ = static_cast<size_t>(object);
    return;
  }
  pos_ = tape().objects();
  cmd.check(key::BLANK_CHECK, asc::END_OF_DATA);
}

// LOCATE(10): byte 1 bit 2 BT (a vendor block address is the object number
// here), bit 1 CP, bytes 3-6 the address, byte 8 the partition.
void TapeDrive::locate10(Command& cmd) {
  if (!ready(cmd) || !change_partition(cmd, cmd.cdb[1] & 0x02, cmd.cdb[8], 8)) return;
  locate_object(cmd, get_be(std::span(cmd.cdb).subspan(3, 4)));
}

// LOCATE(16): byte 1 bits 5-3 destination type (0 object, 1 file, 3 end
// of data), bit 1 CP; byte 3 the partition; bytes 4-11 the identifier.
void TapeDrive::locate16(Command& cmd) {
  uint8_t type = (cmd.cdb[1] >> 3) & 0x07;
  if (type != 0 && type != 1 && type != 3) return cmd.check(invalid_cdb_field(1, 3));
  if (!ready(cmd) || !change_partition(cmd, cmd.cdb[1] & 0x02, cmd.cdb[3], 3)) return;
  uint64_t id = get_be(std::span(cmd.cdb).subspan(4, 8));
  if (type == 3) {
    pos_ = tape().objects();
    return;
  }
  if (type == 0) return locate_object(cmd, id);
  // File n begins after filemark n - 1.
  if (id == 0) {
    pos_ = 0;
    return;
  }
  if (id <= tape().filemarks()) {
    pos_ = tape().filemark_position(static_cast<size_t>(id - 1)) + 1;
    return;
  }
  locate_object(cmd, UINT64_MAX);
}

// SPACE(16): byte 1 bits 3-0 the code, bytes 4-11 the signed count, bytes
// 12-13 the parameter length (no parameters are taken).
void TapeDrive::space16(Command& cmd) {
  if (get_be(std::span(cmd.cdb).subspan(12, 2)) != 0) return cmd.check(invalid_cdb_field(12));
  auto count = static_cast<int64_t>(get_be(std::span(cmd.cdb).subspan(4, 8)));
  space_by_code(cmd, cmd.cdb[1] & 0x0F, count);
}

// Long (byte 1 bit 0) or short, both end the data at the position; byte 1
// bit 1 IMMED.
void TapeDrive::erase(Command& cmd) {
  if (!writable(cmd)) return;
  if (tape().erase(pos_) != 0) return cmd.check(key::MEDIUM_ERROR, asc::WRITE_ERROR);
  if (cmd.cdb[1] & 0x02) start_immediate(asc::ERASE_IN_PROGRESS, opt_.erase_seconds);
}

// Byte 4 bits 1-0: 1 prevents removal for this initiator, 0 allows it.
void TapeDrive::prevent_allow(Command& cmd) {
  uint8_t prevent = cmd.cdb[4] & 0x03;
  if (prevent > 1) return cmd.check(invalid_cdb_field(4, 1));
  if (prevent)
    preventing_.insert(cmd.initiator);
  else
    preventing_.erase(cmd.initiator);
}

// VERIFY(6): byte 1 bit 5 to end of data, bit 3 by filemarks, bit 1 byte
// compare (not supported), bit 0 fixed; bytes 2-4 the length.  Blocks are
// passed over as SPACE passes them; a variable-length verify checks the
// length of one block.  Every block passed that is kept with protection
// information is checked: the first one that fails stops the verify past
// it.
void TapeDrive::verify6(Command& cmd) {
  uint8_t f = cmd.cdb[1];
  bool to_end = f & 0x20, by_filemarks = f & 0x08, fixed = f & 0x01;
  uint32_t count = be24_at(cmd.cdb, 2);
  if (f & 0x02) return cmd.check(invalid_cdb_field(1, 1));
  if (fixed && block_size_ == 0 && !to_end && !by_filemarks) return cmd.check(invalid_cdb_field(1, 0));
  if (!ready(cmd)) return;
  const size_t from = pos_;
  if (to_end) {
    pos_ = tape().objects();
  } else if (by_filemarks) {
    space_filemarks(cmd, count);
  } else if (count == 0) {
    return;
  } else if (fixed) {
    space_blocks(cmd, count);
  } else if (pos_ == tape().objects()) {
    return cmd.check(end_of_data(count));
  } else {
    const Cartridge::Object& o = tape().object(pos_++);
    if (o.kind == Cartridge::Kind::Filemark) return cmd.check(filemark_met(count));
    if (o.size != count) cmd.check(incorrect_length(int64_t{count} - o.size));
  }
  const size_t end = pos_;
  for (size_t at = from; at < end; ++at) {
    if (tape().object(at).kind != Cartridge::Kind::Block) continue;
    if (!block_sound(cmd, at, int64_t(end - at))) {  // replaces what the motion reported
      pos_ = at + 1;
      return;
    }
  }
}

// Bytes 3-4: the proportion of the capacity to use; at the beginning only.
void TapeDrive::set_capacity(Command& cmd) {
  if (!writable(cmd)) return;
  if (pos_ != 0) return cmd.check(key::ILLEGAL_REQUEST, asc::SEQUENCE_ERROR);
  capacity_proportion_ = static_cast<uint16_t>(get_be(std::span(cmd.cdb).subspan(3, 2)));
}

// Byte 2 bits 3-0: 0 default format (one partition), 1 partition, 2 both,
// by page 0x11; bytes 3-4 the parameter length (none taken).  At the
// beginning of partition 0 only; the cartridge is empty afterwards.
void TapeDrive::format_medium(Command& cmd) {
  const uint8_t format = cmd.cdb[2] & 0x0F;
  if (format > 2) return cmd.check(invalid_cdb_field(2));
  if (get_be(std::span(cmd.cdb).subspan(3, 2)) != 0) return cmd.check(invalid_cdb_field(3));
  if (!writable(cmd)) return;
  if (pos_ != 0 || part_ != 0) return cmd.check(key::ILLEGAL_REQUEST, asc::SEQUENCE_ERROR);
  uint64_t total = 0;
  for (size_t k = 0; k < cart_->partitions(); ++k) total += cart_->partition(k).capacity();
  std::vector<uint64_t> capacities{total};
  if (format != 0) {
    std::optional<std::vector<uint64_t>> layout = partition_layout(cmd, total);
    if (!layout) return;
    capacities = std::move(*layout);
  }
  if (cart_->format(capacities) != 0) return cmd.check(key::MEDIUM_ERROR, asc::WRITE_ERROR);
  show_partitions();
}

std::optional<std::vector<uint64_t>> TapeDrive::partition_layout(Command& cmd, uint64_t total) {
  const ModePage* p = pages_.find(page_field::PARTITION);
  const size_t n = p == nullptr || opt_.partitions == 0
                       ? 1
                       : size_t{p->current[page_field::PARTITIONS_DEFINED]} + 1;
  std::vector<uint64_t> caps(n, 0);
  const bool initiator_sizes = n > 1 && (p->current[page_field::PARTITION_FLAGS] & 0x20) != 0;
  uint64_t unit = 1;
  const uint8_t psum = p != nullptr ? p->current[page_field::PARTITION_FLAGS] & 0x18 : 0;
  const int exponent = psum == 0x08 ? 3 : psum == 0x10 ? 6 : psum == 0x18
                           ? p->current[page_field::PARTITION_UNITS] & 0x0F : 0;
  for (int e = 0; e < exponent; ++e) unit *= 10;
  uint64_t given = 0;
  size_t shares = 0;
  for (size_t k = 0; k < n; ++k) {
    const uint64_t size = initiator_sizes
        ? get_be(std::span(p->current).subspan(page_field::PARTITION_SIZES + 2 * k, 2)) : 0;
    caps[k] = size * unit;
    given += caps[k];
    if (size == 0) ++shares;
  }
  if (given > total) {
    cmd.check(key::ILLEGAL_REQUEST, asc::INVALID_FIELD_IN_PARAMETERS);
    return std::nullopt;
  }
  for (uint64_t& c : caps)
    if (c == 0) c = (total - given) / std::max<size_t>(shares, 1);
  for (uint64_t c : caps) {
    if (c == 0) {  // no room left for a partition
      cmd.check(key::ILLEGAL_REQUEST, asc::INVALID_FIELD_IN_PARAMETERS);
      return std::nullopt;
    }
  }
  return caps;
}

// Byte 2 bits 3-0: 0 current position, 1 the partition (byte 3) and object
// (bytes 4-11) given, which must be the current position, 2 format.
void TapeDrive::allow_overwrite(Command& cmd) {
  uint8_t what = cmd.cdb[2] & 0x0F;
  if (what > 2) return cmd.check(invalid_cdb_field(2));
  if (!ready(cmd) || what != 1) return;
  if (cmd.cdb[3] != part_) return cmd.check(invalid_cdb_field(3));
  if (get_be(std::span(cmd.cdb).subspan(4, 8)) != pos_) cmd.check(invalid_cdb_field(4));
}

}  // namespace emul
