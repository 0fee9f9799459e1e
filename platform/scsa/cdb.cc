// CDB set-up helpers: the standard command groups by the top three bits of
// the opcode, each with its length and the places of address and count.
#include <algorithm>
#include <array>
#include <span>

#include "platform/bytes/bytes.h"
#include "platform/scsa/internal.h"

namespace {

struct CdbGroup {
  uint8_t length;  // 0: not a standard group
  uint8_t addr_at, addr_bytes;
  uint8_t cnt_at, cnt_bytes;
  uint64_t addr_max, cnt_max;
};

// Indexed by opcode >> 5.
constexpr std::array<CdbGroup, 8> kGroups = {{
    {6, 1, 3, 4, 1, 0x1FFFFF, 0xFF},              // 0: 0x00-0x1F
    {10, 2, 4, 7, 2, 0xFFFFFFFF, 0xFFFF},         // 1: 0x20-0x3F
    {10, 2, 4, 7, 2, 0xFFFFFFFF, 0xFFFF},         // 2: 0x40-0x5F
    {},                                           // 3: reserved
    {16, 2, 8, 10, 4, UINT64_MAX, 0xFFFFFFFF},    // 4: 0x80-0x9F
    {12, 2, 4, 6, 4, 0xFFFFFFFF, 0xFFFFFFFF},     // 5: 0xA0-0xBF
    {},                                           // 6: vendor specific
    {},                                           // 7: vendor specific
}};

constexpr size_t kGroup0Length = 6;

}  // namespace

int scsi_setup_cdb(uint8_t* cdbp, uint8_t cmd, uint_t addr, uint_t cnt, uint_t /*othr_cdb_data*/) {
  if (cdbp == nullptr) return 0;
  const CdbGroup& g = kGroups[cmd >> 5];
  if (g.length == 0 || addr > g.addr_max || cnt > g.cnt_max) return 0;

  std::span<uint8_t> cdb(cdbp, g.length);
  std::fill(cdb.begin(), cdb.end(), 0);
  cdb[0] = cmd;
  put_be(cdb.subspan(g.addr_at, g.addr_bytes), addr);
  put_be(cdb.subspan(g.cnt_at, g.cnt_bytes), cnt);
  return 1;
}

void makecom_g0_s(scsi_pkt* pkt, scsi_device* /*devp*/, int flags, int cmd, int cnt, int fixbit) {
  if (pkt == nullptr) return;
  pkt->pkt_flags = static_cast<uint32_t>(flags);
  if (pkt->pkt_cdbp == nullptr || pkt->pkt_cdblen < static_cast<int>(kGroup0Length)) return;

  std::span<uint8_t> cdb(pkt->pkt_cdbp, kGroup0Length);
  std::fill(cdb.begin(), cdb.end(), 0);
  cdb[0] = static_cast<uint8_t>(cmd);
  cdb[1] = static_cast<uint8_t>(fixbit & 1);
  put_be(cdb.subspan(2, 3), static_cast<uint32_t>(cnt) & 0xFFFFFF);
}
