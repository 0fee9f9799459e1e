// The mode page resend against the emulated drive: which pages go in
// which order for each family of drives, the bytes the unit's settings
// put in them, the fallback to the 6-byte form, the stop on a WORM or
// write-protected cartridge, and the end of the tries on a dead path.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emul/faults.h"
#include "src/access/builders.h"
#include "src/access/mode_pages.h"
#include "src/access/recovery.h"
#include "src/core/globals.h"
#include "src/core/registry.h"
#include "tests/drv/node_fixture.h"

namespace {

using drvtest::NodeDeviceDesc;

// One MODE SELECT as the drive got it: its form, and the page (subpage)
// code of the page it carried.
struct Selected {
  int form;
  uint8_t page;
  uint8_t subpage;
  std::vector<uint8_t> page_bytes;  // the page as sent, as far as the log holds it
  bool operator==(const Selected& o) const { return form == o.form && page == o.page && subpage == o.subpage; }
};
void PrintTo(const Selected& s, std::ostream* os) {
  *os << "{" << s.form << ", 0x" << std::hex << int(s.page) << "/0x" << int(s.subpage) << std::dec << "}";
}

class ModeResendTest : public drvtest::NodeFixture {
 protected:
  // A drive of `product` opened on its tape node; its log cleared.
  std::pair<int, unit*> opened(const char* product, minor_t node = MINOR_NOREWIND) {
    NodeDeviceDesc spec;
    spec.id = drvtest::drive_identity(product);
    spec.options.media.storage = emul::Cartridge::Storage::Memory;
    const int inst = add_drive(spec);
    unit* un = unit_of(inst);
    auto [rc, dev] = open(inst, node, FREAD | FWRITE);
    EXPECT_EQ(rc, 0);
    cdbs(inst).clear();
    return {inst, un};
  }


  std::vector<Selected> selected(int inst) {
    std::vector<Selected> out;
    for (const emul::CdbLogEntry& e : cdbs(inst).entries()) {
      if (e.opcode() != 0x15 && e.opcode() != 0x55) continue;
      const bool ten = e.opcode() == 0x55;
      const std::span<const uint8_t> l = e.sent();
      const size_t at = ten ? 8u + l[7] : 4u + l[3];
      Selected s{ten ? 10 : 6, 0, 0, {}};
      if (at < l.size()) {
        s.page = l[at] & 0x3F;
        s.subpage = (l[at] & 0x40) != 0 && at + 1 < l.size() ? l[at + 1] : 0;
        s.page_bytes.assign(l.begin() + long(at), l.end());
      }
      out.push_back(s);
    }
    return out;
  }

  size_t count(int inst, uint8_t op) { return cdbs(inst).entries_for(op).size(); }
};

Selected page(uint8_t p, uint8_t sub = 0, int form = 10) { return {form, p, sub, {}}; }

// The pages of each family in their order: the enterprise drive of model
// 20 selects page 0x25 twice, every one of its family page 0x25, the time
// of day and the recovery limits, then page 0x10; a WORM cartridge stops
// the resend there; the medium flags page and the data safe mode and
// logical block protection subpages follow on an ordinary cartridge; an
// LTO drive of the third generation on the compressing node adds the data
// compression page.
TEST_F(ModeResendTest, PagesOfEachFamilyInTheirOrder) {
  const struct {
    const char* name;
    const char* product;
    minor_t node;
    uint8_t medium_flags, datasafe, lbp;
    std::vector<Selected> pages;
  } cases[] = {
      {"model 20", "06419J1A", MINOR_NOREWIND, 0, 0, 0,
       {page(0x25), page(0x25), page(0x21), page(0x01), page(0x10)}},
      {"model 43, WORM cartridge", "06419E08", MINOR_NOREWIND, 0x01, 2, 1,
       {page(0x25), page(0x21), page(0x01), page(0x10)}},
      {"model 43, flags and subpages", "06419E08", MINOR_NOREWIND, 0x10, 2, 1,
       {page(0x25), page(0x21), page(0x01), page(0x10), page(0x23), page(0x10, 0x01), page(0x0A, 0xF0)}},
      {"LTO, compressing node", "KVX7720-TD4", MINOR_NOREWIND | MINOR_COMPRESS, 0, 0, 0,
       {page(0x10), page(0x0F)}},
      {"LTO", "KVX7720-TD4", MINOR_NOREWIND, 0, 0, 0, {page(0x10)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [inst, un] = opened(c.product, c.node);
    un->limit_read_recov.working = 1;
    un->limit_write_recov.working = 1;
    un->medium_flags = c.medium_flags;
    un->datasafe_mode = c.datasafe;
    un->enc_saved_25[0] = 0x12;
    un->enc_saved_25[1] = 0x34;
    un->lbp_info[0] = c.lbp;         // capable
    un->lbp_info[1] = 1;             // method
    un->lbp_info[2] = 4;             // information length
    un->lbp_info[3] = 1;             // LBP_W
    EXPECT_EQ(resend_mode_sel(un), 0);
    const std::vector<Selected> got = selected(inst);
    EXPECT_EQ(got, c.pages);
    for (const Selected& s : got) {
      if (s.page == 0x25 && s.page_bytes.size() > 10) {
        EXPECT_EQ(s.page_bytes[8] & 0x01, 0x01);
        if (std::string(c.product) == "06419E08") {
          EXPECT_EQ(s.page_bytes[9], 0x12) << "the saved encryption bytes";
          EXPECT_EQ(s.page_bytes[10], 0x34);
        }
      }
      if (s.page == 0x23 && s.page_bytes.size() > 10) {
        EXPECT_EQ(s.page_bytes[10], c.medium_flags);
      }
      if (s.page == 0x10 && s.subpage == 0x01 && s.page_bytes.size() > 5) {
        EXPECT_EQ(s.page_bytes[5] >> 4, c.datasafe) << "the data safe mode";
      }
      if (s.page == 0x0A && s.subpage == 0xF0 && s.page_bytes.size() > 6) {
        EXPECT_EQ(s.page_bytes[4], 1) << "method";
        EXPECT_EQ(s.page_bytes[5] & 0x3F, 4) << "information length";
        EXPECT_EQ(s.page_bytes[6] & 0xE0, 0x80) << "LBP_W";
      }
      if (s.page == 0x0F && s.page_bytes.size() > 2) {
        EXPECT_EQ(s.page_bytes[2] & 0x80, 0x80) << "data compression on";
      }
    }
    EXPECT_EQ(pg_save, 0);
    EXPECT_EQ(un->subpage_bufp, nullptr) << "the subpage buffer was given back";
    force_closed(un);
  }
}

// An LTO drive whose 10-byte MODE SENSE fails three times with CHECK
// CONDITION: the 6-byte form is read, and the pages go out in it.
TEST_F(ModeResendTest, SixByteFormAfterTheTenByteOneFails) {
  auto [inst, un] = opened("KVX7720-TD4");
  fault(inst, "op=0x5a times=3 sense=5/24/00");
  EXPECT_EQ(resend_mode_sel(un), 0);
  EXPECT_EQ(count(inst, 0x5A), 3u);
  EXPECT_EQ(count(inst, 0x1A), 1u);
  EXPECT_EQ(un->use_md_sns_10, 0);
  EXPECT_EQ(selected(inst), (std::vector<Selected>{page(0x10, 0, 6)}));
  force_closed(un);
}

// A dead path ends the tries at once, with the errno of its command and
// nothing more sent; a refused page ends the resend after three tries,
// with the block size note on SAS.
TEST_F(ModeResendTest, DeadPathEndsAtOnceARefusedPageAfterThreeTries) {
  {
    SCOPED_TRACE("dead path");
    auto [inst, un] = opened("KVX7720-TD4");
    un->trc[CL_FAILOVER] = 3;
    fault(inst, "op=0x5a reason=3");
    plat::ScopedCapture cap;
    EXPECT_EQ(resend_mode_sel(un), EIO);
    EXPECT_EQ(cdbs(inst).entries().size(), 1u);
    EXPECT_TRUE(cap.sink().contains("re_md_sel: rc 5 rsn 3 stat 0\n"));
    EXPECT_TRUE(cap.sink().contains("re_md_sel: mode_sense_6 0x3F failure"));
    force_closed(un);
  }
  {
    SCOPED_TRACE("refused page 0x10 on SAS");
    auto [inst, un] = opened("KVX7720-TD4");
    un->iface_type = 3;
    un->blksz.working = 1022;
    un->trc[CL_BASE] = 9;
    fault(inst, "op=0x55 times=0 sense=5/26/00");
    plat::ScopedCapture cap;
    EXPECT_EQ(resend_mode_sel(un), EINVAL);
    EXPECT_EQ(count(inst, 0x55), 3u);
    EXPECT_TRUE(cap.sink().contains("re_md_sel: MODE_SELECT 0x10 failure"));
    EXPECT_TRUE(cap.sink().contains("re_md_sel: The block size must be multiple of 4 for SAS drive!"));
    force_closed(un);
  }
}

}  // namespace
