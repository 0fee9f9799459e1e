// What the tape drive offers the driver's device-control commands, through
// scsi_transport: immediate operations still running on the virtual clock,
// MODE SELECT refusing a value, logical write protection by page 0x23,
// capacity scaling by SET CAPACITY, and the drive models with their
// densities.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "emul/drive_models.h"
#include "emul/sense.h"
#include "tests/emul/harness.h"

namespace emul_test {
namespace {

namespace asc = emul::asc;
namespace key = emul::key;

// `rig_` starts empty, so a test calls make() before any other helper. Commands go down the rig's
// single path, and the tests compare the replies with the state read directly through drive().
class DriveControl : public testing::Test {
 protected:
  // Gives a fresh drive and tape, so a test may call it again to start over with other options.
  // `tune` runs before the rig is built, as the options are taken at construction.
  void make(const std::function<void(RigOptions&)>& tune = {}) {
    RigOptions o;
    o.paths = 1;
    if (tune) tune(o);
    rig_.reset();  // its clock goes before the next one is installed
    rig_ = std::make_unique<Rig>(o);
  }
  Reply run(const Bytes& cdb, size_t in_len = 0, Bytes out = {}) {
    Send s;
    s.cdb = cdb;
    s.in_len = in_len;
    s.out = std::move(out);
    return rig_->on(0, s);
  }
  emul::TapeDrive& drive() { return *rig_->drive; }
  // Sleeping on the virtual clock moves its time forward without a real wait. It must follow
  // make(), because the clock belongs to the rig.
  void advance(int64_t seconds) {
    plat::clock().sleep_ns(seconds * 1'000'000'000);
  }
  // MODE SENSE(10) of one page, with its block descriptor.
  Bytes page(uint8_t code) {
    // The check below does not stop the test, because googletest's fatal assertions work only in
    // functions returning void.
    Reply r = run(cdb::mode_sense10(code, 255), 255);
    EXPECT_EQ(r.status, STATUS_GOOD);
    return r.data;
  }
  // The MODE SELECT(10) list of a sensed page with `edit` applied to the
  // page (byte offsets from its page code).
  Reply select(uint8_t code, const std::function<void(Bytes&)>& edit) {
    Bytes d = page(code);
    const size_t bd = be(d, 6, 2);
    // Bytes 6 and 7 of the 8-byte header give the length of the block descriptors. With 8 bytes of
    // them the page starts at 16 and its length byte is at 17, so the list is 8 + 8 + 2 + that
    // length. Anything sensed beyond the page is dropped.
    Bytes list(d.begin(), d.begin() + static_cast<long>(8 + bd + 2 + d[8 + bd + 1]));
    // The mode data length has a meaning only in sensed data and is reserved in a MODE SELECT
    // list, so it goes back as zero.
    list[0] = list[1] = 0;
    Bytes pg(list.begin() + static_cast<long>(8 + bd), list.end());
    // Clears the two top bits of the page code byte. Bit 7 says that a page can be saved, which is
    // reported by MODE SENSE but reserved in MODE SELECT.
    pg[0] &= 0x3F;
    edit(pg);
    // The page is copied back into the space it came from, so `edit` may change bytes but must
    // keep the size.
    std::copy(pg.begin(), pg.end(), list.begin() + static_cast<long>(8 + bd));
    return run(cdb::mode_select10(static_cast<uint16_t>(list.size())), 0, list);
  }

  std::unique_ptr<Rig> rig_;
};

// REQUEST SENSE of the operation running, with its progress (bytes 16-17).
struct Progress {
  uint16_t code;
  uint8_t key;
  uint16_t fraction;
};
// Reads fixed-format sense: the key is the low half of byte 2, and bytes 12 and 13 form the code.
// at() throws on a reply too short to hold them.
Progress progress_of(const Reply& r) {
  return {static_cast<uint16_t>(r.data.at(12) << 8 | r.data.at(13)), uint8_t(r.data.at(2) & 0x0F),
          static_cast<uint16_t>(be(r.data, 16, 2))};
}

TEST_F(DriveControl, ImmediateOperationsRunOnUntilTheirTimeHasPassed) {
  struct Case {
    const char* what;
    // These commands carry the immediate bit, which sits in bit 1 of ERASE and in bit 0 of the
    // other two. The 0x03 of ERASE also asks for a long erase.
    Bytes cdb;
    uint16_t code;
  } cases[] = {
      {"erase", cdb::make(0x19, 6, {{1, 0x03}}), asc::ERASE_IN_PROGRESS},
      {"rewind", cdb::make(0x01, 6, {{1, 0x01}}), asc::OPERATION_IN_PROGRESS},
      {"load", cdb::make(0x1B, 6, {{1, 0x01}, {4, 0x01}}), asc::OPERATION_IN_PROGRESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make([](RigOptions& o) {
      o.tape.erase_seconds = 100;
      o.tape.rewind_seconds = 100;
      o.tape.load_seconds = 100;
    });
    ASSERT_EQ(run(c.cdb).status, STATUS_GOOD);
    EXPECT_EQ(drive().operation_in_progress(), c.code);

    // After 25 of 100 seconds the progress is a quarter of 65536, which is 16384. REQUEST SENSE
    // itself succeeds and reports the operation with no error key, while TEST UNIT READY fails as
    // not ready.
    advance(25);
    Reply rs = run(cdb::request_sense(false, 18), 18);
    ASSERT_EQ(rs.status, STATUS_GOOD);
    Progress p = progress_of(rs);
    EXPECT_EQ(p.key, key::NO_SENSE);
    EXPECT_EQ(p.code, c.code);
    EXPECT_EQ(rs.data[15] & 0x80, 0x80) << "progress indication valid";
    EXPECT_EQ(p.fraction, 65536 / 4);

    const Reply tur = run(cdb::tur());
    ASSERT_EQ(tur.status, STATUS_CHECK);
    EXPECT_EQ(tur.sense.key, key::NOT_READY);
    EXPECT_EQ(tur.sense.code, asc::NOT_READY_IN_PROGRESS);
    EXPECT_EQ(run(cdb::inquiry(false, 0, 96), 96).status, STATUS_GOOD) << "INQUIRY is answered";

    // The total is now exactly 100 seconds, and the operation must count as finished at that
    // instant, before another command arrives.
    advance(75);
    EXPECT_EQ(drive().operation_in_progress(), 0);
    rs = run(cdb::request_sense(false, 18), 18);
    EXPECT_EQ(progress_of(rs).code, asc::NO_ADDITIONAL);
    EXPECT_EQ(run(cdb::tur()).status, STATUS_GOOD);
  }
}

// Two separate conditions: a rewind that takes 100 seconds but lacks the immediate bit, then an
// immediate erase on a drive with the default times. Neither may leave the drive busy for the next
// command.
TEST_F(DriveControl, WithoutImmedOrATimeTheOperationEndsAtOnce) {
  make([](RigOptions& o) { o.tape.rewind_seconds = 100; });
  EXPECT_EQ(run(cdb::rewind()).status, STATUS_GOOD);
  EXPECT_EQ(run(cdb::tur()).status, STATUS_GOOD);
  make();
  EXPECT_EQ(run(cdb::make(0x19, 6, {{1, 0x03}})).status, STATUS_GOOD);
  EXPECT_EQ(run(cdb::tur()).status, STATUS_GOOD);
}

TEST_F(DriveControl, ModeSelectRefusesTheValuesItIsToldToAndKeepsThePage) {
  // The refusal names page 0x10, subpage 0 and byte 14, and ends with the value to refuse, 0x00.
  make([](RigOptions& o) { o.tape.refusals.push_back({0x10, 0, 14, 0xFF, 0x00}); });
  const uint8_t before = drive().mode_byte(0x10, 0, 14);
  // If the byte were already zero, the check that it is unchanged after the refusal would prove
  // nothing.
  ASSERT_NE(before, 0);
  Reply r = select(0x10, [](Bytes& p) { p[14] = 0x00; });
  ASSERT_EQ(r.status, STATUS_CHECK);
  EXPECT_EQ(r.sense.key, key::ILLEGAL_REQUEST);
  EXPECT_EQ(r.sense.code, asc::INVALID_FIELD_IN_PARAMETERS);
  // The pointer equals the offset within the page, the same 14 that the edit used, without the
  // header and block descriptor before it.
  EXPECT_EQ(be(r.arq_sense, 16, 2), 14u) << "field pointer";
  EXPECT_EQ(drive().mode_byte(0x10, 0, 14), before);

  // Another value passes; a refusal added later holds from then on.
  EXPECT_EQ(select(0x10, [](Bytes& p) { p[14] = 0x02; }).status, STATUS_GOOD);
  EXPECT_EQ(drive().mode_byte(0x10, 0, 14), 0x02);
  drive().refuse_mode_value({0x01, 0, 3, 0xFF, 0x05});
  EXPECT_EQ(select(0x01, [](Bytes& p) { p[3] = 0x05; }).status, STATUS_CHECK);
  EXPECT_EQ(drive().mode_byte(0x01, 0, 3), 0x0A);
}

TEST_F(DriveControl, ASasDriveTakesBlockLengthsOfMultiplesOfFourOnly) {
  make([](RigOptions& o) { o.tape.block_length_multiple = 4; });
  // 514 leaves a remainder of 2 when divided by 4 and is refused, so the block size stays 0, the
  // variable mode. 512 divides evenly and is taken.
  EXPECT_EQ(run(cdb::mode_select6(12), 0, mode_list(514)).status, STATUS_CHECK);
  EXPECT_EQ(drive().block_size(), 0u);
  EXPECT_EQ(run(cdb::mode_select6(12), 0, mode_list(512)).status, STATUS_GOOD);
  EXPECT_EQ(drive().block_size(), 512u);
}

TEST_F(DriveControl, ProtectionFlagsOfPage23ProtectTheMedium) {
  make();
  const Bytes data = cdb::write6(4);
  EXPECT_EQ(run(data, 0, Bytes(4, 1)).status, STATUS_GOOD);
  ASSERT_EQ(select(0x23, [](Bytes& p) { p[10] = 0x40; }).status, STATUS_GOOD);
  EXPECT_EQ(page(0x23)[3] & 0x80, 0x80) << "WP in the header";
  Reply w = run(data, 0, Bytes(4, 1));
  ASSERT_EQ(w.status, STATUS_CHECK);
  EXPECT_EQ(w.sense.key, key::DATA_PROTECT);
  EXPECT_EQ(run(cdb::write_filemarks(1)).status, STATUS_CHECK);
  ASSERT_EQ(select(0x23, [](Bytes& p) { p[10] = 0x00; }).status, STATUS_GOOD);
  EXPECT_EQ(run(data, 0, Bytes(4, 1)).status, STATUS_GOOD);

  // Bit 7 reports the cartridge's own protection and is not the host's to set.
  EXPECT_EQ(select(0x23, [](Bytes& p) { p[10] = 0x80; }).status, STATUS_CHECK);
  make([](RigOptions& o) { o.write_protected = true; });
  // A protected cartridge shows in bit 7 of the same page byte 10. The page follows the 8-byte
  // header and the block descriptors, so with 8 bytes of those it is byte 26 of the reply.
  const Bytes d = page(0x23);
  EXPECT_EQ(d[8 + be(d, 6, 2) + 10], 0x80);
}

TEST_F(DriveControl, SetCapacityScalesTheMaximumCapacityOfLogPage31) {
  make([](RigOptions& o) { o.capacity = 1000ull << 20; });
  auto maximum = [&] {
    const Reply r = run(cdb::log_sense(0x31), 1024);
    EXPECT_EQ(r.status, STATUS_GOOD);
    // After the 4-byte log header each parameter takes 8 bytes, a 4-byte header and a 4-byte
    // value. The third starts at 20 and its value at 24. It is in units of 2^20 bytes, hence 1000
    // for this cartridge.
    return be(r.data, 24, 4);  // parameter 3
  };
  EXPECT_EQ(maximum(), 1000u);
  // Bytes 3 and 4 carry the proportion as a fraction of 65535. With 32767 the maximum becomes 499,
  // because the integer division drops the remainder.
  ASSERT_EQ(run(cdb::make(0x0B, 6, {{3, 32767, 2}})).status, STATUS_GOOD);
  EXPECT_EQ(drive().capacity_proportion(), 32767);
  EXPECT_EQ(maximum(), 1000u * 32767 / 65535);
}

// Blocks and filemarks count alike. Eight filemarks plus three would make 11, so the command is
// refused as a whole and its information field gives all 3 as not written. One block and one
// filemark then fill the cartridge to 10, and the next block fails.
TEST_F(DriveControl, ACartridgeHoldsItsLimitOfObjects) {
  make([](RigOptions& o) { o.tape.max_objects = 10; });
  ASSERT_EQ(run(cdb::write_filemarks(8)).status, STATUS_GOOD);
  const Reply r = run(cdb::write_filemarks(3));
  ASSERT_EQ(r.status, STATUS_CHECK);
  EXPECT_EQ(r.sense.key, key::VOLUME_OVERFLOW);
  EXPECT_TRUE(r.sense.eom);
  EXPECT_EQ(r.sense.info, 3);
  EXPECT_EQ(drive().cartridge()->objects(), 8u) << "nothing of it written";
  EXPECT_EQ(run(cdb::write6(4), 0, Bytes(4, 1)).status, STATUS_GOOD);
  EXPECT_EQ(run(cdb::write_filemarks(1)).status, STATUS_GOOD);
  EXPECT_EQ(run(cdb::write6(4), 0, Bytes(4, 1)).status, STATUS_CHECK);
  EXPECT_EQ(drive().cartridge()->objects(), 10u);
}

TEST_F(DriveControl, DriveModelsReportTheirIdentityAndDensities) {
  const emul::DriveModel* lto6 = emul::find_drive_model("KVX7720-TD6");
  ASSERT_NE(lto6, nullptr);
  EXPECT_EQ(emul::find_drive_model("KVX7723-TL"), nullptr) << "a changer is no tape model";
  for (const emul::DriveModel& m : emul::drive_models()) {
    SCOPED_TRACE(m.product);
    EXPECT_FALSE(m.reads.empty());
    EXPECT_EQ(m.reads.front(), m.density) << "the density it writes comes first";
  }

  make([&](RigOptions& o) { o.tape = emul::model_options(*lto6, o.tape); });
  const Reply r = run(cdb::report_density(false), 0xFFFF);
  ASSERT_EQ(r.status, STATUS_GOOD);
  // The length field leaves out its own two bytes but counts the two reserved ones after it, hence
  // the 2. Descriptors are 52 bytes long and start at byte 4, so five densities would give 262.
  ASSERT_EQ(be(r.data, 0, 2), 2 + 52 * lto6->reads.size());
  EXPECT_GT(lto6->reads.size(), 4u) << "more descriptors than the driver's record holds";
  for (size_t i = 0; i < lto6->reads.size(); ++i) EXPECT_EQ(r.data[4 + 52 * i], lto6->reads[i]);
  const Bytes p23 = page(0x23);
  EXPECT_EQ(p23[8 + be(p23, 6, 2) + 6], 0x5A) << "page 0x23 byte 6: the medium's density";

  const emul::DriveModel* sas = emul::find_drive_model("KVX7720-HH6");
  ASSERT_NE(sas, nullptr);
  ASSERT_TRUE(sas->sas);
  // A SAS model must set two things together: the protocol in its identity and the restriction to
  // block lengths divisible by four in its options.
  EXPECT_EQ(emul::model_identity(*sas, "1").protocol, 6);
  EXPECT_EQ(emul::model_options(*sas).block_length_multiple, 4u);
}

}  // namespace
}  // namespace emul_test
