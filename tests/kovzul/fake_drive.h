// A drive behind the daemon node's pass-through, for the key-manager
// proxy's tests: it answers MODE SENSE of page 0x25 from its pages, takes
// or refuses each MODE SELECT, and records every command.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "kovzul/inc/proxy.h"
#include "kovzul/inc/records.h"

namespace kovzul_test {

using Bytes = std::vector<uint8_t>;

// The drive of the test; FakeDrive::ioctl serves the pass-through of
// FakeDrive::current().
struct FakeDrive {
  struct Command {
    Bytes cdb;
    uint32_t buf_len;
    uint32_t timeout;
    uint32_t instance;
    int fd;
    Bytes data_out;  // MODE SELECT: the parameter list
  };
  std::vector<Command> commands;
  std::map<uint8_t, Bytes> pages;  // MODE SENSE data by subpage
  size_t moved_limit = SIZE_MAX;   // MODE SENSE moves at most this much
  bool fail_sense = false;
  std::vector<Bytes> select_sense;  // per MODE SELECT: empty takes it, else fails with this sense
  size_t selects = 0;

  static FakeDrive*& current() {
    static FakeDrive* d = nullptr;
    return d;
  }
  static int ioctl(int fd, unsigned long request, void* arg) {
    EXPECT_EQ(request, kovzul::kNodePassThruCommand);
    return current()->run(fd, *static_cast<kovzul::NodePassThru*>(arg));
  }

  int run(int fd, kovzul::NodePassThru& p) {
    auto* buffer = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(p.data));
    Command c{Bytes(p.cdb, p.cdb + p.cdb_length), p.buf_len, p.timeout, p.instance, fd, {}};
    if (p.cdb[0] == kovzul::kModeSelect10) c.data_out.assign(buffer, buffer + p.buf_len);
    commands.push_back(c);
    if (p.cdb[0] == kovzul::kModeSense10) {
      const auto page = pages.find(p.cdb[3]);
      if (fail_sense || page == pages.end()) return fail(p, {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24});
      const size_t n = std::min({page->second.size(), size_t{p.buf_len}, moved_limit});
      std::copy_n(page->second.begin(), n, buffer);
      p.number_bytes = static_cast<uint32_t>(n);
      return 0;
    }
    const Bytes sense = selects < select_sense.size() ? select_sense[selects] : Bytes{};
    ++selects;
    if (!sense.empty()) return fail(p, sense);
    p.number_bytes = p.buf_len;
    return 0;
  }
  static int fail(kovzul::NodePassThru& p, const Bytes& sense) {
    std::copy(sense.begin(), sense.end(), p.sense);
    p.sense_length = static_cast<uint8_t>(sense.size());
    errno = EIO;
    return -1;
  }
};

// Fixed sense data: sense key, ASC, ASCQ.
inline Bytes sense_data(uint8_t key, uint8_t asc, uint8_t ascq) {
  Bytes s(18);
  s[0] = 0x70;
  s[2] = key;
  s[7] = 10;
  s[12] = asc;
  s[13] = ascq;
  return s;
}

// A drive's key-manager message of `size` bytes: its framing, a Routing
// Info at 8 and its Medium Info at 124.
inline Bytes drive_message(size_t size = 200) {
  Bytes m(size);
  for (size_t i = 0; i < size; ++i) m[i] = static_cast<uint8_t>(i * 3 + 1);
  kovzul::Be32 length;
  length.set(static_cast<uint32_t>(size - 4));
  kovzul::write_record(m, 0, length);
  length.set(static_cast<uint32_t>(size - 12));
  kovzul::write_record(m, 4, length);
  kovzul::RoutingInfo r = kovzul::make_RoutingInfo(0);
  std::memcpy(r.serial_number, "DRIVE0000001", 12);
  kovzul::write_record(m, 8, r);
  kovzul::MediumInfo medium{};
  medium.type.set(kovzul::kMediumInfoType);
  medium.length.set(kovzul::kMediumInfoLength);
  medium.density_code = 0x5A;
  std::memcpy(medium.volume_label, "VOL001", 6);
  if (size >= kovzul::kDriveMessageMinimum) kovzul::write_record(m, kovzul::kDriveMessageMediumInfo, medium);
  return m;
}

inline Bytes mode_data(uint8_t subpage, const Bytes& page) {
  Bytes out(kovzul::kMessageAreaSize);
  out.resize(kovzul::build_mode_subpage(out, subpage, page));
  return out;
}

}  // namespace kovzul_test
