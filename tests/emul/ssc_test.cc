// The tape drive's behaviour, through scsi_transport: one table of command
// sequences, each step with the status, sense, residual, data and position
// it must give.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emul/sense.h"
#include "tests/emul/harness.h"

namespace emul_test {
namespace {

using emul::asc::BEGINNING_OF_MEDIUM;
using emul::asc::END_OF_DATA;
using emul::asc::END_OF_MEDIUM;
using emul::asc::FILEMARK_DETECTED;
using emul::asc::INVALID_FIELD_IN_CDB;
using emul::asc::INVALID_FIELD_IN_PARAMETERS;
using emul::asc::INVALID_OPCODE;
using emul::asc::MEDIUM_CHANGED;
using emul::asc::MEDIUM_NOT_PRESENT;
using emul::asc::NO_ADDITIONAL;
using emul::asc::POWER_ON_RESET;
using emul::asc::SAVING_NOT_SUPPORTED;
using emul::asc::WRITE_PROTECTED;
namespace key = emul::key;

constexpr uint32_t K = 1024;

struct Step {
  std::string what;
  int path = 0;
  Send send;
  // What the step must give.
  uint8_t status = STATUS_GOOD;
  bool arq = true;                  // with CHECK: the sense came by auto request sense
  uint8_t key = 0;
  uint16_t code = 0;
  std::optional<int64_t> info;      // none: the information field is not valid
  bool fm = false, eom = false, ili = false;
  uint8_t format = 0x70;
  std::optional<ssize_t> resid;
  std::optional<Bytes> data;        // the first bytes of the data-in window
  // A position step: READ POSITION short, long and extended.
  bool position = false;
  uint64_t block = 0, file = 0;
  bool eop = false;

  Step& on(int p) { path = p; return *this; }
  Step& check(uint8_t k, uint16_t c) { status = STATUS_CHECK; key = k; code = c; return *this; }
  Step& check_without_sense() { status = STATUS_CHECK; arq = false; return *this; }
  Step& with_info(int64_t v) { info = v; return *this; }
  Step& filemark() { fm = true; return *this; }
  Step& end_of_medium() { eom = true; return *this; }
  Step& incorrect_length() { ili = true; return *this; }
  Step& descriptor() { format = 0x72; return *this; }
  Step& residual(ssize_t r) { resid = r; return *this; }
  Step& returns(Bytes b) { data = std::move(b); return *this; }
  Step& past_early_warning() { eop = true; return *this; }
};

Step cmd(std::string what, Bytes c, size_t in_len = 0, Bytes out = {}) {
  Step s;
  s.what = std::move(what);
  s.send.cdb = std::move(c);
  s.send.in_len = in_len;
  s.send.out = std::move(out);
  return s;
}
Step W(uint32_t size, uint32_t seed) {
  return cmd("WRITE " + std::to_string(size), cdb::write6(size), 0, pattern(seed, size));
}
Step WF(uint32_t n, uint32_t bs, uint32_t seed) {
  return cmd("WRITE fixed " + std::to_string(n), cdb::write6(n, true), 0, pattern(seed, size_t{n} * bs));
}
Step FM(uint32_t n) { return cmd("WRITE FILEMARKS " + std::to_string(n), cdb::write_filemarks(n)); }
Step R(uint32_t len, bool sili = false) {
  return cmd("READ " + std::to_string(len) + (sili ? " SILI" : ""), cdb::read6(len, false, sili), len);
}
Step RF(uint32_t n, uint32_t bs) {
  return cmd("READ fixed " + std::to_string(n), cdb::read6(n, true), size_t{n} * bs);
}
Step SP(uint8_t code, int32_t count) {
  return cmd("SPACE " + std::to_string(code) + "/" + std::to_string(count), cdb::space(code, count));
}
Step REW() { return cmd("REWIND", cdb::rewind()); }
Step TUR() { return cmd("TEST UNIT READY", cdb::tur()); }
Step LOAD(bool load) { return cmd(load ? "LOAD" : "UNLOAD", cdb::load_unload(load)); }
Step RS(bool desc) { return cmd(desc ? "REQUEST SENSE desc" : "REQUEST SENSE", cdb::request_sense(desc), 252); }
Step SELECT(uint32_t bs) { return cmd("MODE SELECT " + std::to_string(bs), cdb::mode_select6(12), 0, mode_list(bs)); }
Step SENSE6(uint8_t page, uint8_t alloc = 255, bool dbd = false, uint8_t pc = 0) {
  return cmd("MODE SENSE " + std::to_string(page), cdb::mode_sense6(page, alloc, dbd, pc), 255);
}
Step POS(uint64_t block, uint64_t file) {
  Step s;
  s.what = "POSITION " + std::to_string(block) + "/" + std::to_string(file);
  s.position = true;
  s.block = block;
  s.file = file;
  return s;
}

Bytes slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + long(from), b.begin() + long(from + n)); }

std::vector<Step> repeat(int n, const Step& s) { return std::vector<Step>(size_t(n), s); }
std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Blocks and filemarks: 0 B, 1 B, 2 FM, 3 B, 4 B, 5 FM, 6 B; end of data at 7.
std::vector<Step> two_files() { return {W(10, 1), W(10, 2), FM(1), W(10, 3), W(10, 4), FM(1), W(10, 5), POS(7, 2)}; }

struct Row {
  const char* name;
  RigOptions options;
  std::vector<Step> steps;
};

RigOptions opts(void (*f)(RigOptions&)) {
  RigOptions o;
  f(o);
  return o;
}

std::vector<Row> rows() {
  return {
      {"WrittenObjectsReadBackInOrder", {},
       {W(1000, 1), W(2000, 2), FM(1), W(500, 3), FM(2), POS(6, 3), REW(), POS(0, 0),
        R(1000).returns(pattern(1, 1000)).residual(0),
        R(2000).returns(pattern(2, 2000)).residual(0),
        R(4096).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(4096).residual(4096),
        POS(3, 1),
        R(500).returns(pattern(3, 500)),
        R(500).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(500),
        R(500).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(500),
        POS(6, 3),
        R(100).check(key::BLANK_CHECK, END_OF_DATA).with_info(100).residual(100),
        POS(6, 3)}},

      {"SpaceFilemarksLandsPastForwardAndBeforeBackward", {},
       join({two_files(),
             {REW(), SP(1, 1), POS(3, 1), SP(1, 1), POS(6, 2), SP(1, -1), POS(5, 1),
              R(10).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(10), POS(6, 2),
              SP(1, -2), POS(2, 0),
              R(10).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(10), POS(3, 1),
              SP(1, -3).check(key::NO_SENSE, BEGINNING_OF_MEDIUM).end_of_medium().with_info(2),
              POS(0, 0)}})},

      {"SpaceBlocksStopsAtFilemarkMediumStartAndEndOfData", {},
       join({two_files(),
             {REW(), SP(0, 5).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(3), POS(3, 1),
              SP(0, -1).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(1), POS(2, 0),
              SP(0, -5).check(key::NO_SENSE, BEGINNING_OF_MEDIUM).end_of_medium().with_info(3),
              POS(0, 0), SP(0, 2), POS(2, 0),
              SP(0, 1).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(1), POS(3, 1),
              SP(0, 10).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(8), POS(6, 2),
              SP(0, 5).check(key::BLANK_CHECK, END_OF_DATA).with_info(4), POS(7, 2),
              SP(0, -1), POS(6, 2), R(10).returns(pattern(5, 10))}})},

      {"SpaceToEndOfDataThenFilemarksPastIt", {},
       join({two_files(),
             {REW(), SP(3, 0), POS(7, 2), W(10, 6), POS(8, 2), REW(),
              SP(1, 5).check(key::BLANK_CHECK, END_OF_DATA).with_info(3), POS(8, 2)}})},

      {"WriteInTheMiddleCutsOffWhatFollows", {},
       {W(100, 1), W(100, 2), FM(1), W(100, 3), REW(), SP(0, 1), W(50, 9), POS(2, 0), SP(3, 0),
        POS(2, 0), REW(), SP(0, 1), R(50).returns(pattern(9, 50)),
        R(50).check(key::BLANK_CHECK, END_OF_DATA).with_info(50), POS(2, 0)}},

      {"EarlyWarningThenVolumeOverflowSmallerBlockStillFits", {},
       join({repeat(15, W(64 * K, 7)),
             {POS(15, 0),
              W(32 * K, 8).check(key::NO_SENSE, END_OF_MEDIUM).end_of_medium().with_info(0).residual(0),
              POS(16, 0).past_early_warning(),
              W(64 * K, 9).check(key::VOLUME_OVERFLOW, END_OF_MEDIUM).end_of_medium()
                  .with_info(64 * K).residual(64 * K),
              POS(16, 0).past_early_warning(),
              W(32 * K, 10).check(key::NO_SENSE, END_OF_MEDIUM).end_of_medium().with_info(0),
              W(1, 11).check(key::VOLUME_OVERFLOW, END_OF_MEDIUM).end_of_medium().with_info(1)
                  .residual(1),
              FM(1).check(key::NO_SENSE, END_OF_MEDIUM).end_of_medium().with_info(0),
              POS(18, 1).past_early_warning(), REW(), SP(0, 16), R(32 * K).returns(pattern(10, 32 * K)),
              R(1).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(1)}})},

      {"FixedWriteAtEndOfMediumWritesWhatFits", {},
       {SELECT(64 * K), WF(15, 64 * K, 1),
        WF(3, 64 * K, 2).check(key::VOLUME_OVERFLOW, END_OF_MEDIUM).end_of_medium().with_info(2)
            .residual(2 * 64 * K),
        POS(16, 0).past_early_warning()}},

      {"VariableReadShorterAndLongerThanTheBlock", {},
       {W(1000, 1), W(3000, 2), W(50, 3), W(50, 4), REW(),
        R(2000).check(key::NO_SENSE, NO_ADDITIONAL).incorrect_length().with_info(1000).residual(1000)
            .returns(pattern(1, 1000)),
        POS(1, 0),
        R(1000).check(key::NO_SENSE, NO_ADDITIONAL).incorrect_length().with_info(-2000).residual(0)
            .returns(pattern(2, 1000)),
        POS(2, 0), R(100, true).residual(50).returns(pattern(3, 50)),
        R(10, true).residual(0).returns(pattern(4, 10)), POS(4, 0)}},

      {"SiliWithBlockLengthInDescriptorStillReportsLongerBlock", {},
       {SELECT(2), W(1000, 1), W(50, 2), REW(),
        R(10, true).check(key::NO_SENSE, NO_ADDITIONAL).incorrect_length().with_info(-990).residual(0)
            .returns(pattern(1, 10)),
        R(100, true).residual(50).returns(pattern(2, 50)), POS(2, 0)}},

      {"FixedReadAcrossFilemark", {},
       {SELECT(512), WF(4, 512, 1), FM(1), WF(3, 512, 2), REW(),
        RF(10, 512).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(6).residual(6 * 512)
            .returns(pattern(1, 4 * 512)),
        POS(5, 1), RF(3, 512).residual(0).returns(pattern(2, 3 * 512)), POS(8, 1),
        RF(2, 512).check(key::BLANK_CHECK, END_OF_DATA).with_info(2).residual(1024)}},

      {"FixedReadMeetsBlockOfAnotherLength", {},
       {SELECT(512), WF(2, 512, 1), SELECT(1024), REW(),
        RF(2, 1024).check(key::NO_SENSE, NO_ADDITIONAL).incorrect_length().with_info(2).residual(2048),
        POS(1, 0), SELECT(512),
        RF(3, 512).check(key::BLANK_CHECK, END_OF_DATA).with_info(2).residual(1024)
            .returns(slice(pattern(1, 1024), 512, 512)),
        POS(2, 0)}},

      {"FixedModeNeedsBlockLengthAndRefusesSili", {},
       {RF(1, 512).check(key::ILLEGAL_REQUEST, INVALID_FIELD_IN_CDB),
        WF(1, 512, 1).check(key::ILLEGAL_REQUEST, INVALID_FIELD_IN_CDB), SELECT(512),
        cmd("READ fixed SILI", cdb::read6(1, true, true), 512).check(key::ILLEGAL_REQUEST, INVALID_FIELD_IN_CDB),
        POS(0, 0)}},

      {"NotReadyWithoutCartridge", opts([](RigOptions& o) { o.cartridge.clear(); }),
       {TUR().check(key::NOT_READY, MEDIUM_NOT_PRESENT),
        R(10).check(key::NOT_READY, MEDIUM_NOT_PRESENT),
        W(10, 1).check(key::NOT_READY, MEDIUM_NOT_PRESENT),
        FM(1).check(key::NOT_READY, MEDIUM_NOT_PRESENT),
        SP(0, 1).check(key::NOT_READY, MEDIUM_NOT_PRESENT),
        REW().check(key::NOT_READY, MEDIUM_NOT_PRESENT),
        LOAD(true).check(key::NOT_READY, MEDIUM_NOT_PRESENT),
        cmd("READ POSITION", cdb::read_position(0), 20).check(key::NOT_READY, MEDIUM_NOT_PRESENT),
        cmd("INQUIRY", cdb::inquiry(false, 0, 36), 36).residual(0),
        cmd("READ BLOCK LIMITS", cdb::read_block_limits(), 6).returns({0, 0xFF, 0xFF, 0xFF, 0, 1})}},

      {"WriteProtectedCartridgeRefusesWrites", opts([](RigOptions& o) { o.write_protected = true; }),
       {W(10, 1).check(key::DATA_PROTECT, WRITE_PROTECTED),
        FM(1).check(key::DATA_PROTECT, WRITE_PROTECTED), FM(0),
        SENSE6(0).returns({11, 0, 0x90, 8}),
        R(10).check(key::BLANK_CHECK, END_OF_DATA).with_info(10), POS(0, 0)}},

      {"IllegalRequests", opts([](RigOptions& o) {
         o.tape.standard_pages = false;
         o.tape.max_block = 1 << 20;
         o.capacity = 4 << 20;
       }),
       {cmd("opcode 0xE7", {0xE7, 0, 0, 0, 0, 0}).check(key::ILLEGAL_REQUEST, INVALID_OPCODE),
        SP(2, 1).check(key::ILLEGAL_REQUEST, INVALID_FIELD_IN_CDB),
        cmd("READ POSITION 3", cdb::read_position(3), 32).check(key::ILLEGAL_REQUEST, INVALID_FIELD_IN_CDB),
        cmd("WRITE SETMARKS", {0x10, 0x02, 0, 0, 1, 0}).check(key::ILLEGAL_REQUEST, INVALID_FIELD_IN_CDB),
        cmd("INQUIRY 0x99", cdb::inquiry(true, 0x99), 255).check(key::ILLEGAL_REQUEST, INVALID_FIELD_IN_CDB),
        cmd("INQUIRY page without EVPD", cdb::inquiry(false, 0x80), 255)
            .check(key::ILLEGAL_REQUEST, INVALID_FIELD_IN_CDB),
        SENSE6(0x10).check(key::ILLEGAL_REQUEST, INVALID_FIELD_IN_CDB),
        SENSE6(0, 255, false, 3).check(key::ILLEGAL_REQUEST, SAVING_NOT_SUPPORTED),
        SELECT((1 << 20) + 1).check(key::ILLEGAL_REQUEST, INVALID_FIELD_IN_PARAMETERS),
        W((1 << 20) + 1, 1).check(key::ILLEGAL_REQUEST, INVALID_FIELD_IN_CDB),
        W(1 << 20, 1), POS(1, 0),
        cmd("READ BLOCK LIMITS", cdb::read_block_limits(), 6).returns({0, 0x10, 0, 0, 0, 1})}},

      {"RequestSenseReturnsPendingSenseOnceInTheFormatAsked",
       opts([](RigOptions& o) { o.arq = {false}; }),
       {R(10).check_without_sense(),
        RS(false).returns({0xF0, 0, 0x08, 0, 0, 0, 10, 10, 0, 0, 0, 0, 0x00, 0x05}).residual(252 - 18),
        RS(false).returns({0x70, 0, 0x00, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x00, 0x00}),
        R(10).check_without_sense(),
        RS(true).returns({0x72, 0x08, 0x00, 0x05, 0, 0, 0, 12, 0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 10})
            .residual(252 - 20),
        R(10).check_without_sense(), TUR(),
        RS(false).returns({0x70, 0, 0x00}),
        R(10).check(key::BLANK_CHECK, END_OF_DATA).with_info(10).on(1)}},

      {"DescriptorSenseOption", opts([](RigOptions& o) { o.tape.descriptor_sense = true; }),
       {R(10).check(key::BLANK_CHECK, END_OF_DATA).with_info(10).descriptor(), W(100, 1), FM(1), REW(),
        R(10).check(key::NO_SENSE, NO_ADDITIONAL).incorrect_length().with_info(-90).descriptor(),
        R(10).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(10).descriptor(),
        RS(false).returns({0x70})}},

      {"PowerOnUnitAttentionOncePerPath", opts([](RigOptions& o) { o.power_on = true; }),
       {cmd("INQUIRY", cdb::inquiry(false, 0, 36), 36),
        RS(false).on(1).returns({0x70, 0, 0x00}),
        TUR().check(key::UNIT_ATTENTION, POWER_ON_RESET), TUR(),
        TUR().on(1).check(key::UNIT_ATTENTION, POWER_ON_RESET), TUR().on(1), TUR()}},

      {"LoadTellsTheOtherPathsTheMediumChanged", {},
       {W(10, 1), LOAD(false), TUR().check(key::NOT_READY, MEDIUM_NOT_PRESENT),
        TUR().on(1).check(key::NOT_READY, MEDIUM_NOT_PRESENT), LOAD(true), TUR(),
        TUR().on(1).check(key::UNIT_ATTENTION, MEDIUM_CHANGED), TUR().on(1), POS(0, 0),
        R(10).returns(pattern(1, 10))}},

      {"ModeSenseBlockDescriptorFollowsModeSelect", opts([](RigOptions& o) { o.tape.standard_pages = false; }),
       {SENSE6(0).returns({11, 0, 0x10, 8, 0x5E, 0, 0, 0, 0, 0, 0, 0}).residual(255 - 12),
        SELECT(4096), SENSE6(0).returns({11, 0, 0x10, 8, 0x5E, 0, 0, 0, 0, 0x00, 0x10, 0x00}),
        SENSE6(0x3F).returns({11, 0, 0x10, 8, 0x5E, 0, 0, 0, 0, 0x00, 0x10, 0x00}),
        SENSE6(0, 255, true).returns({3, 0, 0x10, 0}).residual(255 - 4),
        SENSE6(0, 4).returns({11, 0, 0x10, 8}).residual(255 - 4),
        cmd("MODE SELECT density 0x5C unbuffered", cdb::mode_select6(12), 0, mode_list(0, 0x5C, 0x00)),
        SENSE6(0).returns({11, 0, 0x00, 8, 0x5C, 0, 0, 0, 0, 0, 0, 0}),
        cmd("MODE SELECT(10) 1024", cdb::mode_select10(16), 0,
            {0, 0, 0, 0x10, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0x04, 0x00}),
        cmd("MODE SENSE(10)", cdb::mode_sense10(0x3F), 255)
            .returns({0, 14, 0, 0x10, 0, 0, 0, 8, 0x5C, 0, 0, 0, 0, 0, 0x04, 0x00})
            .residual(255 - 16)}},
  };
}

class EmulTape : public ::testing::TestWithParam<Row> {};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

void check_position(Rig& rig, const Step& s) {
  Reply sh = rig.on(s.path, {cdb::read_position(0), 20});
  ASSERT_EQ(sh.status, STATUS_GOOD);
  ASSERT_EQ(sh.resid, 0);
  uint8_t flags = static_cast<uint8_t>((s.block == 0 ? 0x80 : 0) | (s.eop ? 0x40 : 0));
  EXPECT_EQ(sh.data[0], flags) << "short form flags";
  auto be = [](const Bytes& d, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | d[at + i];
    return v;
  };
  EXPECT_EQ(be(sh.data, 4, 4), s.block) << "short form first block";
  EXPECT_EQ(be(sh.data, 8, 4), s.block) << "short form last block";

  Reply lg = rig.on(s.path, {cdb::read_position(6), 72});
  ASSERT_EQ(lg.status, STATUS_GOOD);
  EXPECT_EQ(lg.resid, 72 - 32);
  EXPECT_EQ(lg.data[0], flags) << "long form flags";
  EXPECT_EQ(be(lg.data, 8, 8), s.block) << "long form object number";
  EXPECT_EQ(be(lg.data, 16, 8), s.file) << "long form file number";

  Reply ex = rig.on(s.path, {cdb::read_position(8, 32), 32});
  ASSERT_EQ(ex.status, STATUS_GOOD);
  EXPECT_EQ(be(ex.data, 2, 2), 0x1Cu);
  EXPECT_EQ(be(ex.data, 8, 8), s.block) << "extended form first object";
}

TEST_P(EmulTape, Behaves) {
  const Row& row = GetParam();
  Rig rig(row.options);
  ASSERT_NE(rig.drive, nullptr);
  for (size_t i = 0; i < row.steps.size(); ++i) {
    const Step& s = row.steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i << " (" << s.what << ", path " << s.path << ")");
    if (s.position) {
      check_position(rig, s);
      continue;
    }
    Reply r = rig.on(s.path, s.send);
    ASSERT_EQ(r.tran, TRAN_ACCEPT);
    ASSERT_EQ(r.reason, CMD_CMPLT);
    ASSERT_EQ(r.status, s.status);
    bool arq_done = r.state & STATE_ARQ_DONE;
    EXPECT_EQ(arq_done, s.status == STATUS_CHECK && s.arq);
    if (s.status == STATUS_CHECK && s.arq) {
      EXPECT_EQ(r.sense.response, s.format);
      EXPECT_EQ(r.sense.key, s.key);
      EXPECT_EQ(r.sense.code, s.code) << std::hex << "got " << r.sense.code;
      EXPECT_EQ(r.sense.valid, s.info.has_value());
      if (s.info) {
        EXPECT_EQ(r.sense.info, *s.info);
      }
      EXPECT_EQ(r.sense.filemark, s.fm);
      EXPECT_EQ(r.sense.eom, s.eom);
      EXPECT_EQ(r.sense.ili, s.ili);
    }
    if (s.resid) {
      EXPECT_EQ(r.resid, *s.resid);
    }
    if (s.data) {
      ASSERT_GE(r.data.size(), s.data->size());
      EXPECT_TRUE(std::equal(s.data->begin(), s.data->end(), r.data.begin())) << "data differs";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ssc, EmulTape, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace emul_test
