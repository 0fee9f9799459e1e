// Every data-in command of the emulated devices keeps its reply within the
// allocation length: asked for 0, 1, a few, exactly the reply's length or
// more bytes, it sends the reply's first bytes, never more than asked for.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/emul/harness.h"

namespace emul_test {
namespace {

// One row of the parameter table. The test calls `cdb` six times with different lengths, so a
// builder must give the same command each time apart from that length.
struct Command {
  const char* name;
  int target;
  std::function<Bytes(uint32_t)> cdb;  // with the allocation length
  // Caps both the reference request and the later ones. A row with 0xFF asks for min(255, 4096) =
  // 255 bytes as its reference, because its builder narrows the length to one byte and 4096 would
  // become 0.
  uint32_t field_max;                  // the largest allocation length the field holds
};

std::vector<Command> commands() {
  // The inner lambda copies `evpd` and `page`, since it is stored in the table and called long
  // after this helper has returned.
  auto inquiry = [](bool evpd, uint8_t page) {
    return [=](uint32_t a) { return cdb::inquiry(evpd, page, static_cast<uint16_t>(a)); };
  };
  auto log = [](uint8_t page) { return [=](uint32_t a) { return cdb::log_sense(page, static_cast<uint16_t>(a)); }; };
  const int D = Site::DRIVE, C = Site::CHANGER, G = Site::GATEWAY;
  return {
      {"drive standard INQUIRY", D, inquiry(false, 0), 0xFFFF},
      {"drive VPD 0x00", D, inquiry(true, 0x00), 0xFFFF},
      {"drive VPD 0x80", D, inquiry(true, 0x80), 0xFFFF},
      {"drive VPD 0x83", D, inquiry(true, 0x83), 0xFFFF},
      {"drive VPD 0xC0", D, inquiry(true, 0xC0), 0xFFFF},
      {"REQUEST SENSE fixed", D, [](uint32_t a) { return cdb::request_sense(false, static_cast<uint8_t>(a)); }, 0xFF},
      {"REQUEST SENSE descriptor", D, [](uint32_t a) { return cdb::request_sense(true, static_cast<uint8_t>(a)); }, 0xFF},
      {"MODE SENSE(6) all pages", D, [](uint32_t a) { return cdb::mode_sense6(0x3F, static_cast<uint8_t>(a)); }, 0xFF},
      {"MODE SENSE(10) all pages and subpages", D,
       [](uint32_t a) { return cdb::mode_sense10_sub(0x3F, 0xFF, static_cast<uint16_t>(a), 0, false); }, 0xFFFF},
      {"MODE SENSE(10) subpage 0x10/0x01", D,
       [](uint32_t a) { return cdb::mode_sense10_sub(0x10, 0x01, static_cast<uint16_t>(a)); }, 0xFFFF},
      {"LOG SENSE supported pages", D, log(0x00), 0xFFFF},
      {"LOG SENSE tape alert", D, log(0x2E), 0xFFFF},
      {"LOG SENSE 0x31", D, log(0x31), 0xFFFF},
      {"READ POSITION extended", D, [](uint32_t a) { return cdb::read_position(8, static_cast<uint16_t>(a)); }, 0xFFFF},
      {"REPORT DENSITY SUPPORT", D, [](uint32_t a) { return cdb::report_density(false, static_cast<uint16_t>(a)); }, 0xFFFF},
      {"REPORT LUNS", D, [](uint32_t a) { return cdb::report_luns(a); }, 0xFFFFFF},
      {"READ BUFFER descriptor", D, [](uint32_t a) { return cdb::read_buffer(3, 0, 0, a); }, 0xFFFFFF},
      {"READ BUFFER data", D, [](uint32_t a) { return cdb::read_buffer(2, 0, 0, a); }, 0xFFFFFF},
      {"changer standard INQUIRY", C, inquiry(false, 0), 0xFFFF},
      {"changer MODE SENSE(6) 0x1D", C, [](uint32_t a) { return cdb::mode_sense6(0x1D, static_cast<uint8_t>(a)); }, 0xFF},
      {"changer READ ELEMENT STATUS", C, [](uint32_t a) { return cdb::read_element_status(4, 0, 8, true, a); }, 0xFFFFFF},
      {"gateway VPD 0x83", G, inquiry(true, 0x83), 0xFFFF},
      {"gateway REPORT LUNS", G, [](uint32_t a) { return cdb::report_luns(a); }, 0xFFFFFF},
      {"gateway MAINTENANCE IN", G, [](uint32_t a) { return cdb::maintenance_in(2, a); }, 0xFFFFFF},
  };
}

class EmulAllocation : public ::testing::TestWithParam<Command> {};

// googletest finds this by argument-dependent lookup and shows the row's name in its output in
// place of the struct's raw bytes.
void PrintTo(const Command& c, std::ostream* os) { *os << c.name; }

TEST_P(EmulAllocation, ReplyCutToTheAllocationLength) {
  const Command& c = GetParam();
  Site site;
  // A data buffer for READ BUFFER to read.
  Bytes data = pattern(3, 300);
  // The buffer is filled for every row, which keeps the body free of special cases. Only the READ
  // BUFFER data row depends on it.
  ASSERT_EQ(site.on(Site::DRIVE, {cdb::write_buffer(2, 0, 0, 300), 0, data}).status, STATUS_GOOD);

  constexpr size_t WINDOW = 4096;
  Reply whole = site.on(c.target, {c.cdb(std::min<uint32_t>(c.field_max, WINDOW)), WINDOW});
  ASSERT_EQ(whole.status, STATUS_GOOD);
  // The residue is the part of the window left unfilled, so a residue of 4000 means a reply of
  // 4096 - 4000 = 96 bytes.
  size_t full = WINDOW - static_cast<size_t>(whole.resid);
  // With more than two bytes, half the reply is at least one byte and still shorter than the
  // whole, so the "short" request really cuts something.
  ASSERT_GT(full, 2u);
  ASSERT_LT(full, WINDOW) << "the reply must fit the window for this test";

  // For a reply of 96 bytes the requests are 0, 1, 48, 96 and 103.
  struct Ask {
    const char* what;
    size_t alloc;
  } asks[] = {{"zero", 0}, {"one", 1}, {"short", full / 2}, {"exact", full}, {"larger", full + 7}};
  for (const Ask& a : asks) {
    // Without this cap a reply of 252 bytes would make the "larger" request 259, which a one-byte
    // length field turns into 3.
    size_t alloc = std::min<size_t>(a.alloc, c.field_max);
    SCOPED_TRACE(::testing::Message() << a.what << " allocation " << alloc);
    // The window stays at 4096 whatever the allocation length. A device that sent too much would
    // therefore show it in the residue, where a window of the same size would hide it.
    Reply r = site.on(c.target, {c.cdb(static_cast<uint32_t>(alloc)), WINDOW});
    ASSERT_EQ(r.status, STATUS_GOOD);
    EXPECT_EQ(r.reason, CMD_CMPLT);
    size_t sent = WINDOW - static_cast<size_t>(r.resid);
    EXPECT_EQ(sent, std::min(alloc, full));
    EXPECT_TRUE(std::equal(r.data.begin(), r.data.begin() + long(sent), whole.data.begin())) << "not the reply's first bytes";
    // This catches bytes that were stored in the buffer but not counted in the residue.
    EXPECT_TRUE(std::all_of(r.data.begin() + long(sent), r.data.end(), [](uint8_t b) { return b == 0; }))
        << "bytes past the allocation length";
  }
}

// googletest takes only letters, digits and underscores in a parameter name, and the names must
// stay distinct after the replacement. "MODE SENSE(6) all pages" becomes
// "MODE_SENSE_6__all_pages".
INSTANTIATE_TEST_SUITE_P(EmulDataIn, EmulAllocation, ::testing::ValuesIn(commands()),
                         [](const ::testing::TestParamInfo<Command>& p) {
                           std::string n = p.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace emul_test
