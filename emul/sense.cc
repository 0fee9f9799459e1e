/*
 * Turns a Sense record into the bytes sent to the host. build_sense zeroes a full-size buffer,
 * lets the builder of the wanted format fill it, then copies out what fits. Both builders skip
 * reserved and unset bytes, so they rely on that zeroing.
 */
#include "emul/sense.h"

#include <algorithm>
#include <array>

#include "emul/bytes.h"

namespace emul {
namespace {

// The flags sit in the top three bits, leaving the low nibble free for the sense key in fixed
// format.
uint8_t stream_flags(const Sense& s) {
  return static_cast<uint8_t>((s.filemark ? 0x80 : 0) | (s.eom ? 0x40 : 0) | (s.ili ? 0x20 : 0));
}

size_t build_fixed(const Sense& s, std::span<uint8_t, MAX_SENSE_LEN> b) {
  b[0] = static_cast<uint8_t>((s.deferred ? 0x71 : 0x70) | (s.valid ? 0x80 : 0));
  b[2] = static_cast<uint8_t>(stream_flags(s) | (s.key & 0x0F));
  put_be32(b.subspan<3, 4>(), static_cast<uint32_t>(s.info));
  b[12] = s.asc();
  b[13] = s.ascq();
  if (s.sksv) {
    b[15] = static_cast<uint8_t>(0x80 | s.sks[0]);
    b[16] = s.sks[1];
    b[17] = s.sks[2];
  }
  size_t n = FIXED_SENSE_LEN;
  for (const Sense::Mark& m : s.marks) {
    // Bytes 0-7 are the header and b ends at MAX_SENSE_LEN, so marks outside 8-95 are dropped. A
    // mark at byte 20 gives n = 21 and an additional length of 13.
    if (m.bits == 0 || m.at < 8 || m.at >= MAX_SENSE_LEN) continue;
    b[m.at] |= m.bits;
    n = std::max<size_t>(n, m.at + 1u);
  }
  b[7] = static_cast<uint8_t>(n - 8);
  return n;
}

size_t build_descriptor(const Sense& s, std::span<uint8_t, MAX_SENSE_LEN> b) {
  b[0] = s.deferred ? 0x73 : 0x72;
  b[1] = s.key & 0x0F;
  b[2] = s.asc();
  b[3] = s.ascq();
  // Each descriptor present is appended at n; all three make 8 + 12 + 8 + 4 = 32 bytes.
  size_t n = 8;
  if (s.valid) {  // information descriptor
    b[n] = 0x00;
    b[n + 1] = 0x0A;
    b[n + 2] = 0x80;
    put_be64(b.subspan(n + 4).first<8>(), static_cast<uint64_t>(s.info));
    n += 12;
  }
  if (s.sksv) {  // sense-key specific descriptor
    b[n] = 0x02;
    b[n + 1] = 0x06;
    b[n + 4] = static_cast<uint8_t>(0x80 | s.sks[0]);
    b[n + 5] = s.sks[1];
    b[n + 6] = s.sks[2];
    n += 8;
  }
  if (stream_flags(s) != 0) {  // stream commands descriptor
    b[n] = 0x04;
    b[n + 1] = 0x02;
    b[n + 3] = stream_flags(s);
    n += 4;
  }
  b[7] = static_cast<uint8_t>(n - 8);
  return n;
}

}  // namespace

size_t build_sense(const Sense& s, SenseFormat format, std::span<uint8_t> out) {
  std::array<uint8_t, MAX_SENSE_LEN> b{};
  size_t n = format == SenseFormat::Fixed ? build_fixed(s, b) : build_descriptor(s, b);
  std::copy_n(b.begin(), std::min(n, out.size()), out.begin());
  return n;
}

}  // namespace emul
