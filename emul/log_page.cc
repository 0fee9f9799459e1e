/*
 * Answers LOG SENSE by turning lists of parameters into page bytes. log_sense() checks the CDB,
 * picks the page by code, lets page_bytes() assemble it from the parameter pointer on, and leaves
 * the cut to the allocation length to the final send. The page length is therefore that of the
 * assembled page, even when the host asked for less.
 */
#include "emul/log_page.h"

#include <algorithm>

#include "emul/bytes.h"
#include "emul/device.h"

namespace emul {
namespace {

constexpr uint8_t SUPPORTED_PAGES = 0x00;
constexpr size_t HEADER_LEN = 4;

std::vector<uint8_t> page_bytes(uint8_t code, const std::vector<LogParameter>& params, uint16_t from) {
  std::vector<uint8_t> b(HEADER_LEN, 0);
  b[0] = code;
  for (const LogParameter& p : params) {
    if (p.code < from) continue;
    uint8_t h[4] = {static_cast<uint8_t>(p.code >> 8), static_cast<uint8_t>(p.code), p.control,
                    static_cast<uint8_t>(p.value.size())};
    b.insert(b.end(), h, h + 4);
    b.insert(b.end(), p.value.begin(), p.value.begin() + static_cast<long>(std::min<size_t>(p.value.size(), 255)));
  }
  put_be16(std::span(b).subspan<2, 2>(), static_cast<uint16_t>(std::min<size_t>(b.size() - HEADER_LEN, 0xFFFF)));
  return b;
}

}  // namespace

// Each flag is a parameter of one zero byte with codes 1 to 64. With 4-byte parameter headers the
// page has 64 * 5 = 320 bytes after its own header.
LogPage tape_alert_page() {
  constexpr uint16_t kFlags = 64;
  LogPage alerts{0x2E, {}};
  for (uint16_t flag = 1; flag <= kFlags; ++flag) alerts.parameters.push_back({flag, 0x03, {0}});
  return alerts;
}

LogParameter counter(uint16_t code, uint64_t value, size_t width) {
  LogParameter p;
  p.code = code;
  p.control = 0x02;  // binary, no LBIN
  // The buffer is sized first because put_be gets no width other than the buffer's.
  p.value.assign(width, 0);
  put_be(p.value, value);
  return p;
}

void log_sense(Command& cmd, const std::vector<LogPage>& pages) {
  const auto& c = cmd.cdb;
  if (c[1] & 0x02) return cmd.check(invalid_cdb_field(1, 1));  // PPC
  if (c[1] & 0x01) return cmd.check(invalid_cdb_field(1, 0));  // SP
  // The mask drops the page control in the top two bits.
  uint8_t code = c[2] & 0x3F;
  if (c[3] != 0) return cmd.check(invalid_cdb_field(3));
  uint16_t pointer = static_cast<uint16_t>(get_be(std::span(c).subspan(5, 2)));

  std::vector<uint8_t> b;
  if (code == SUPPORTED_PAGES) {
    // The codes of the supported pages are the page's bytes, not parameters.
    if (pointer != 0) return cmd.check(invalid_cdb_field(5));
    b.assign(HEADER_LEN, 0);
    b.push_back(SUPPORTED_PAGES);
    for (const LogPage& p : pages) b.push_back(p.code);
    // The length leaves out the header but counts page 0x00 itself: with one page in the list it
    // is 2.
    put_be16(std::span(b).subspan<2, 2>(), static_cast<uint16_t>(b.size() - HEADER_LEN));
  } else {
    auto it = std::find_if(pages.begin(), pages.end(), [&](const LogPage& p) { return p.code == code; });
    if (it == pages.end()) return cmd.check(invalid_cdb_field(2));
    // The last parameter has the highest code because the list is ascending. A page without
    // parameters accepts pointer 0 alone.
    uint16_t last = it->parameters.empty() ? 0 : it->parameters.back().code;
    if (pointer > last) return cmd.check(invalid_cdb_field(5));
    b = page_bytes(code, it->parameters, pointer);
  }
  send_allocated(cmd, b, 7, 2);
}

}  // namespace emul
