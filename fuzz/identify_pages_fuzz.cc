// Arbitrary bytes into the parsers of what a device answers at attach: the
// unit serial number page (0x80), the device identification page (0x83),
// an LTO drive's page 0xC0 and REPORT LUNS data.  The first byte picks the
// parser, the second the model code where the parser takes one; the rest
// is the page, in a heap buffer of exactly its length, so a read past it
// is caught.  Each parser's promise about its result is checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <span>
#include <vector>

#include "fuzz/checks.h"
#include "platform/bytes/bytes.h"
#include "src/autoconf/identify.h"

namespace {

constexpr size_t kHeader = 4;

void serial_page(uint8_t model, std::span<const uint8_t> page) {
  const vpd80_lengths l = kov_vpd80_lengths(model, page);
  const size_t room = page.size() < kHeader ? 0 : page.size() - kHeader;
  require(l.serial_len <= 32 && l.serial_cmp_len <= 32);
  require(l.serial_len <= room && l.serial_cmp_len <= room);
}

// A name found is 0 or a big-endian run of at most 8 bytes of the page.
bool from_page(uint64_t v, std::span<const uint8_t> page) {
  if (v == 0) return true;
  for (size_t at = 0; at < page.size(); ++at)
    for (size_t n = 1; n <= 8 && at + n <= page.size(); ++n)
      if (get_be(page, at, n) == v) return true;
  return false;
}

void identification_page(uint8_t, std::span<const uint8_t> page) {
  const vpd83_ids ids = kov_vpd83_parse(page, {1, 0, 0});
  require(ids.iface_type <= 3);
  require(from_page(ids.wwnn, page) && from_page(ids.wwpn, page));
  // Fields no descriptor sets keep what was handed in.
  const vpd83_ids kept = kov_vpd83_parse(page, {0, ~uint64_t{0}, ~uint64_t{0}});
  require(kept.wwnn == ~uint64_t{0} || kept.wwnn == ids.wwnn);
  require(kept.wwpn == ~uint64_t{0} || kept.wwpn == ids.wwpn);
}

void form_page(uint8_t, std::span<const uint8_t> page) {
  const int form = kov_vpd_c0_form(page);
  require(form >= -1 && form < int(std::size(kov_lto_forms)));
}

void lun_list(uint8_t, std::span<const uint8_t> list) {
  const uint32_t n = kov_report_luns_count(list);
  require(n == 0 || 8 + size_t{n} * 8 <= list.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static void (*const parsers[])(uint8_t, std::span<const uint8_t>) = {
      serial_page, identification_page, form_page, lun_list};
  const std::vector<uint8_t> page(data + 2, data + size);
  parsers[data[0] % std::size(parsers)](data[1], page);
  return 0;
}
