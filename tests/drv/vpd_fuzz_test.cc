// A deterministic fuzz loop over the page parsers: random and mutated
// pages from a fixed seed, each in a buffer of exactly the bytes given, so
// that a read outside them shows under the address sanitizer.  Outputs are
// checked against what the bytes allow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "platform/bytes/bytes.h"
#include "src/autoconf/identify.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t SEED = 0x4D495256;
constexpr int ROUNDS = 200000;

// A well-formed device identification page to mutate.
Bytes seed_page() {
  Bytes p = {0x01, 0x83, 0x00, 0x00};
  const Bytes d[] = {
      {0x01, 0x01, 0x00, 0x08, 'K', 'O', 'V', ' ', ' ', ' ', ' ', ' '},
      {0x01, 0x03, 0x00, 0x08, 0x50, 0x05, 0x07, 0x63, 0x00, 0xC0, 0xFF, 0xEE},
      {0x61, 0x13, 0x00, 0x08, 0x50, 0x05, 0x07, 0x63, 0x00, 0xC0, 0xF0, 0x0D},
  };
  for (const Bytes& x : d) std::copy(x.begin(), x.end(), std::back_inserter(p));
  p[3] = uint8_t(p.size() - 4);
  return p;
}

// The input as a heap block of exactly its size.
std::unique_ptr<uint8_t[]> exact(const Bytes& b) {
  auto p = std::make_unique<uint8_t[]>(b.size());
  std::copy(b.begin(), b.end(), p.get());
  return p;
}

// Whether `v` is 0 or a big-endian run of 1 to 8 bytes of the page.
bool name_from_page(uint64_t v, std::span<const uint8_t> page) {
  if (v == 0) return true;
  for (size_t at = 0; at < page.size(); ++at) {
    for (size_t n = 1; n <= 8 && at + n <= page.size(); ++n)
      if (get_be(page, at, n) == v) return true;
  }
  return false;
}

TEST(VpdFuzzTest, ParsersStayInsideTheBytesReceived) {
  std::mt19937 rng(SEED);
  const Bytes base = seed_page();
  const uint8_t models[] = {1, 14, 19, 22, 29, 35, 42, 52};
  for (int round = 0; round < ROUNDS; ++round) {
    Bytes page;
    if (round % 2 == 0) {
      page.resize(rng() % 300);
      for (uint8_t& b : page) b = uint8_t(rng());
    } else {
      page = base;
      const int edits = 1 + int(rng() % 6);
      for (int e = 0; e < edits; ++e) {
        switch (rng() % 3) {
          case 0:
            if (!page.empty()) page[rng() % page.size()] = uint8_t(rng());
            break;
          case 1: page.resize(rng() % (page.size() + 8)); break;
          default: page.push_back(uint8_t(rng())); break;
        }
      }
    }
    const auto block = exact(page);
    const std::span<const uint8_t> in(block.get(), page.size());

    const vpd83_ids ids = kov_vpd83_parse(in, {1, 0, 0});
    ASSERT_LE(ids.iface_type, 3) << round;
    ASSERT_TRUE(name_from_page(ids.wwnn, in)) << round;
    ASSERT_TRUE(name_from_page(ids.wwpn, in)) << round;

    for (uint8_t m : models) {
      const vpd80_lengths l = kov_vpd80_lengths(m, in);
      const size_t avail = in.size() > 4 ? in.size() - 4 : 0;
      ASSERT_LE(l.serial_len, 32u) << round;
      ASSERT_LE(l.serial_cmp_len, 32u) << round;
      ASSERT_LE(l.serial_len, avail) << round;
      ASSERT_LE(l.serial_cmp_len, avail) << round;
      ASSERT_LE(l.serial_len, l.serial_cmp_len) << round;
    }

    const int form = kov_vpd_c0_form(in);
    ASSERT_GE(form, -1);
    ASSERT_LT(form, 3);
    if (form >= 0) {
      ASSERT_GE(in.size(), 37u);
    }

    const uint32_t rows = kov_report_luns_count(in);
    ASSERT_LE(8 + size_t(rows) * 8, std::max<size_t>(in.size(), 8)) << round;
  }
}

}  // namespace
