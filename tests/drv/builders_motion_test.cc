// The tape motion and status builders against the emulated drive: where
// the tape really is, what the unit books about it, the secondary busy
// words, and the post-command hook block with its conditions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emul/faults.h"
#include "src/access/builders.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "tests/drv/emul_fixture.h"
#include "tests/drv/bench_unit.h"

namespace {

using drvtest::CommandDesc;
namespace cdb = labkit::cdb;
using drvtest::run_command;

constexpr int INSTANCE = 8;
constexpr uint32_t BLOCK = 512;
constexpr int64_t NS = 1'000'000'000;

class MotionTest : public drvtest::BenchUnitTest {
 protected:
  MotionTest() : BenchUnitTest(INSTANCE) {}
  void SetUp() override {
    BenchUnitTest::SetUp();
    if (HasFatalFailure()) return;
    un_->poscnt_valid = 1;
    emu_.drive().log().clear();
  }
  void TearDown() override {
    emu_.drive().faults().clear();
    plat::kmem_fail_clear();
    BenchUnitTest::TearDown();
  }

  // Lays objects on the tape from the beginning: 'B' a block, 'F' a
  // filemark; the drive is left at the beginning.  Commands written the
  // way the drive takes them, not through the builders under test.
  void lay_tape(const char* layout) {
    std::vector<uint8_t> data(BLOCK, 0x5A);
    ASSERT_EQ(run_command(un_, {cdb::rewind()}).rc, 0);
    for (const char* p = layout; *p != 0; ++p) {
      const CommandDesc write{cdb::write6(BLOCK), B_WRITE, BLOCK, data.data()};
      const CommandDesc mark{cdb::write_filemarks(1), B_WRITE};
      ASSERT_EQ(run_command(un_, *p == 'B' ? write : mark).rc, 0) << "object " << (p - layout);
    }
    ASSERT_EQ(run_command(un_, {cdb::rewind()}).rc, 0);
    un_->poscnt = 0;
    un_->poscnt_valid = 1;
    un_->fm_count = 0;
    emu_.drive().log().clear();
  }

  // A failure of every command with `opcode` (a medium error).
  void fail_opcode(uint8_t opcode) {
    std::optional<emul::FaultRule> rule;
    std::string error;
    const std::string line = "op=" + std::to_string(opcode) + " times=0 sense=3/31/00";
    ASSERT_TRUE(emul::parse_fault_line(line, &rule, &error)) << error;
    emu_.drive().faults().add(*rule);
  }

  std::vector<uint8_t> opcodes_sent() {
    std::vector<uint8_t> ops;
    for (const emul::CdbLogEntry& e : emu_.drive().log().entries()) ops.push_back(e.opcode());
    return ops;
  }

};

constexpr int64_t ANY_VALUE = -1;

// One step of a walk over a known tape and what the unit and the drive
// show after it.
struct WalkStep {
  const char* name;
  std::function<int(unit*)> op;
  int rc;
  uint32_t poscnt;     // checked while poscnt_valid is 1
  uint32_t valid;
  int64_t fm_count;    // ANY_VALUE: left to the sense analysis
  size_t drive_pos;
};

// Tape: B B B F B B F F B (objects 0-8), end of data at 9.
TEST_F(MotionTest, PositionBookkeepingFollowsTheTape) {
  lay_tape("BBBFBBFFB");
  const WalkStep walk[] = {
      {"two blocks forward", [](unit* u) { return space(u, 2, SPACE_BLOCKS, 0); }, 0, 2, 1, 0, 2},
      {"one block back", [](unit* u) { return space(u, -1, SPACE_BLOCKS, 0); }, 0, 1, 1, 0, 1},
      {"one filemark forward", [](unit* u) { return space(u, 1, SPACE_FILEMARKS, 0); }, 0, 0, 0, 1,
       4},
      {"read position finds the block", [](unit* u) { return read_position(u, 0, 0); }, 0, 4, 1, 1,
       4},
      {"one block forward", [](unit* u) { return space(u, 1, SPACE_BLOCKS, 0); }, 0, 5, 1, 1, 5},
      {"three blocks stop on the filemark", [](unit* u) { return space(u, 3, SPACE_BLOCKS, 0); },
       EIO, 0, 0, ANY_VALUE, 7},
      {"over the next filemark", [](unit* u) { return space(u, 1, SPACE_FILEMARKS, 0); }, 0, 0, 0,
       ANY_VALUE, 8},
      {"a block after an unknown start stays unknown",
       [](unit* u) { return space(u, 1, SPACE_BLOCKS, 0); }, 0, 0, 0, ANY_VALUE, 9},
      {"rewind", [](unit* u) { return rewind(u, 0); }, 0, 0, 1, 0, 0},
      {"end of data", [](unit* u) { return space(u, 0, SPACE_EOD, 0); }, 0, 0, 0, 0, 9},
      {"filemarks at an unknown place", [](unit* u) { return write_file_mark(u, 2, 0); }, 0, 0, 0,
       2, 11},
      {"read position at the end", [](unit* u) { return read_position(u, 0, 0); }, 0, 11, 1, 2, 11},
      {"one more filemark", [](unit* u) { return write_file_mark(u, 1, 0); }, 0, 12, 1, 3, 12},
      {"two filemarks back", [](unit* u) { return space(u, -2, SPACE_FILEMARKS, 0); }, 0, 0, 0, 1,
       10},
      {"locate a block", [](unit* u) { return locate(u, 2, 0, 0, POST_SNS); }, 0, 2, 1, 1, 2},
      {"locate an object by LOCATE(16)",
       [](unit* u) {
         const uint8_t id[8] = {0, 0, 0, 0, 0, 0, 0, 5};
         return locate_16(u, 0, id, 0, 0, 0, POST_SNS);
       },
       0, 5, 1, 1, 5},
      {"locate a file by LOCATE(16)",
       [](unit* u) {
         const uint8_t id[8] = {0, 0, 0, 0, 0, 0, 0, 2};
         return locate_16(u, 1, id, 0, 0, 0, POST_SNS);
       },
       0, 0, 0, 1, 7},
      {"locate past the end of data", [](unit* u) { return locate(u, 40, 0, 0, POST_SNS); }, EIO,
       0, 0, ANY_VALUE, 12},
      {"unload", [](unit* u) { return load_unload(u, 0, 0); }, 0, 0, 0, 0, 0},
  };
  for (const WalkStep& s : walk) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.op(un_), s.rc);
    EXPECT_EQ(un_->poscnt_valid, s.valid);
    if (s.valid == 1) {
      EXPECT_EQ(un_->poscnt, s.poscnt);
    }
    if (s.fm_count != ANY_VALUE) {
      EXPECT_EQ(un_->fm_count, uint32_t(s.fm_count));
    }
    EXPECT_EQ(emu_.drive().position(), s.drive_pos);
  }
}

// Spacing back into the beginning of the tape, in variable- and in
// fixed-block mode alike: a SPACE that moved nothing fails with EIO, one
// that got part of the way returns 0, and the position counter stays valid
// at the beginning, where the drive stands.
TEST_F(MotionTest, SpaceIntoTheBeginningOfTheTapeKeepsTheCounterThere) {
  const WalkStep walk[] = {
      {"one block back at the beginning", [](unit* u) { return space(u, -1, SPACE_BLOCKS, 0); }, EIO,
       0, 1, 0, 0},
      {"one filemark back at the beginning",
       [](unit* u) { return space(u, -1, SPACE_FILEMARKS, 0); }, EIO, 0, 1, 0, 0},
      {"two blocks forward", [](unit* u) { return space(u, 2, SPACE_BLOCKS, 0); }, 0, 2, 1, 0, 2},
      {"five blocks back reach the beginning after two",
       [](unit* u) { return space(u, -5, SPACE_BLOCKS, 0); }, 0, 0, 1, 0, 0},
  };
  for (const uint32_t blksz : {0u, BLOCK}) {
    SCOPED_TRACE(blksz == 0 ? "variable" : "fixed");
    un_->blksz.working = blksz;
    lay_tape("BBBB");
    for (const WalkStep& s : walk) {
      SCOPED_TRACE(s.name);
      EXPECT_EQ(s.op(un_), s.rc);
      EXPECT_EQ(un_->poscnt_valid, s.valid);
      EXPECT_EQ(un_->poscnt, s.poscnt);
      EXPECT_EQ(un_->fm_count, uint32_t(s.fm_count));
      EXPECT_EQ(emu_.drive().position(), s.drive_pos);
    }
  }
  un_->blksz.working = 0;
}

TEST_F(MotionTest, FilemarksWrittenAreCountedAndWfmCountWraps) {
  lay_tape("");
  un_->prev_read_fm = 1;
  for (int step : {100, 100, 100}) ASSERT_EQ(write_file_mark(un_, step, 0), 0);
  EXPECT_EQ(un_->wfm_count, 44) << "300 modulo 256";
  EXPECT_EQ(un_->fm_count, 300u);
  EXPECT_EQ(un_->poscnt, 300u);
  EXPECT_EQ(un_->xfersz, 100u);
  EXPECT_EQ(un_->prev_read_fm, 0);
  EXPECT_EQ(emu_.drive().cartridge()->filemarks(), 300u);
}

// The identifier's low 32 bits become the position.
TEST_F(MotionTest, LocateSixteenTakesTheIdentifiersLowHalf) {
  lay_tape("");
  ASSERT_EQ(run_command(un_, {cdb::write_filemarks(65537), B_WRITE}).rc, 0);
  const uint8_t id[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
  un_->poscnt_valid = 0;
  ASSERT_EQ(locate_16(un_, 0, id, 0, 0, 0, POST_SNS), 0);
  EXPECT_EQ(un_->poscnt, 65536u);
  EXPECT_EQ(un_->poscnt_valid, 1u);
  EXPECT_EQ(emu_.drive().position(), 65536u);
}

TEST_F(MotionTest, AltMotionMakesAnEmptyWriteFilemarksNoMotion) {
  const struct {
    int16_t alt_motion;
    int count;
    uint8_t last_motion;
  } cases[] = {{1, 0, 0xFF}, {0, 0, 0x10}, {1, 2, 0x10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "alt_motion " << c.alt_motion << " count " << c.count);
    lay_tape("");
    KOV_alt_motion = c.alt_motion;
    un_->last_motion_cmd = 0x01;
    EXPECT_EQ(write_file_mark(un_, c.count, 0), 0);
    EXPECT_EQ(un_->last_motion_cmd, c.last_motion);
    EXPECT_EQ(emu_.drive().cartridge()->filemarks(), size_t(c.count));
  }
}

// Failed motion commands: the position is no longer known, nothing else
// is booked, and a position record is left as it was.
TEST_F(MotionTest, FailedMotionLosesThePosition) {
  const struct {
    const char* name;
    uint8_t opcode;
    std::function<int(unit*)> op;
  } cases[] = {
      {"rewind", 0x01, [](unit* u) { return rewind(u, 0); }},
      {"write filemarks", 0x10, [](unit* u) { return write_file_mark(u, 1, 0); }},
      {"space blocks", 0x11, [](unit* u) { return space(u, 1, SPACE_BLOCKS, 0); }},
      {"locate", 0x2B, [](unit* u) { return locate(u, 3, 0, 0, POST_SNS); }},
      {"locate_16",
       0x92,
       [](unit* u) {
         const uint8_t id[8] = {0, 0, 0, 0, 0, 0, 0, 3};
         return locate_16(u, 0, id, 0, 0, 0, POST_SNS);
       }},
      {"read position", 0x34, [](unit* u) { return read_position(u, 0, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lay_tape("BBB");
    fail_opcode(c.opcode);
    un_->poscnt = 2;
    un_->fm_count = 5;
    std::memset(un_->rdposdat_t, 0xAB, sizeof un_->rdposdat_t);
    EXPECT_EQ(c.op(un_), EIO);
    EXPECT_EQ(un_->poscnt_valid, 0u);
    EXPECT_EQ(un_->fm_count, 5u);
    EXPECT_EQ(un_->rdposdat_t[0], 0xAB);
    emu_.drive().faults().clear();
  }
  lay_tape("BBB");
  fail_opcode(0x34);
  read_tape_position_t rec{};
  std::memset(&rec, 0xCD, sizeof rec);
  EXPECT_EQ(new_read_position(un_, 6, &rec, 0), EIO);
  EXPECT_EQ(un_->poscnt_valid, 0u);
  EXPECT_EQ(rec.data[0], 0xCD) << "the caller's record is not touched";
}

// The position guard: path failover together with a re-issue by the sense
// analysis, or either alone, keeps the counters as they were.  SPACE
// looks at failover only.
TEST_F(MotionTest, PositionGuardHoldsTheCounters) {
  const struct {
    uint8_t doing_failover, kstat_hold;
    bool rewind_books, space_books;
  } cases[] = {
      {0, 0, true, true},
      {1, 0, false, false},
      {0, 1, false, true},
      {1, 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "failover " << int(c.doing_failover) << " hold "
                                    << int(c.kstat_hold));
    lay_tape("BBBB");
    ASSERT_EQ(run_command(un_, {cdb::space(0, 2)}).rc, 0);
    un_->poscnt = 7;
    un_->poscnt_valid = 0;
    un_->doing_failover = c.doing_failover;
    un_->kstat_hold = c.kstat_hold;
    ASSERT_EQ(rewind(un_, 0), 0);
    EXPECT_EQ(un_->poscnt_valid, c.rewind_books ? 1u : 0u);
    EXPECT_EQ(un_->poscnt, c.rewind_books ? 0u : 7u);

    un_->poscnt = 1;
    un_->poscnt_valid = 1;
    ASSERT_EQ(space(un_, 2, SPACE_BLOCKS, 0), 0);
    EXPECT_EQ(un_->poscnt, c.space_books ? 3u : 1u);
    un_->doing_failover = 0;
    un_->kstat_hold = 0;
  }
}

TEST_F(MotionTest, ReadPositionReportsTheMediumEnds) {
  lay_tape("BB");
  const struct {
    const char* name;
    int blocks_forward;
    uint8_t bom;
    uint32_t fm_count;  // after, from 5
  } cases[] = {{"at the beginning", 0, 1, 0}, {"past the beginning", 2, 0, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run_command(un_, {cdb::rewind()}).rc, 0);
    if (c.blocks_forward != 0) {
      ASSERT_EQ(run_command(un_, {cdb::space(0, int32_t(c.blocks_forward))}).rc, 0);
    }
    un_->fm_count = 5;
    un_->notified = 1;
    un_->eot = 1;
    ASSERT_EQ(read_position(un_, 0, 0), 0);
    EXPECT_EQ(un_->bom, c.bom);
    EXPECT_EQ(un_->eot, 0);
    EXPECT_EQ(un_->notified, 0) << "not at the end of medium";
    EXPECT_EQ(un_->fm_count, c.fm_count);
    EXPECT_EQ(un_->poscnt, uint32_t(c.blocks_forward));
    EXPECT_EQ(get_be(un_->rdposdat_t, RDPOS_FIRSTB, 4), uint64_t(c.blocks_forward));
    EXPECT_EQ(un_->rdposdat_t[RDPOS_FLAGS] & 0x80, c.bom ? 0x80 : 0);
  }
}

// The service-action forms: position and partition from each form's own
// fields, and the form's bytes copied into the caller's record from its
// byte 8 on.
TEST_F(MotionTest, ServiceActionReadPositionFillsTheRecord) {
  lay_tape("BBFBB");
  ASSERT_EQ(run_command(un_, {cdb::space(1, 1)}).rc, 0);  // past the filemark: object 3
  const struct {
    int sa;
    size_t copied;
    size_t pos_offset;  // where the form carries the position
  } forms[] = {{0, 23, 4}, {6, 32, 8}, {8, 39, 8}};
  for (const auto& f : forms) {
    SCOPED_TRACE(testing::Message() << "service action " << f.sa);
    read_tape_position_t rec{};
    std::memset(rec.data, 0xCD, sizeof rec.data);
    un_->poscnt = 99;
    un_->poscnt_valid = 0;
    un_->cur_partition = 7;
    emu_.drive().log().clear();
    ASSERT_EQ(new_read_position(un_, f.sa, &rec, 0), 0);
    EXPECT_EQ(un_->poscnt_valid, 1u);
    EXPECT_EQ(un_->poscnt, 3u);
    EXPECT_EQ(un_->cur_partition, 0);
    EXPECT_EQ(get_be(rec.data, f.pos_offset, f.pos_offset == 4 ? 4 : 8), 3u);
    EXPECT_EQ(rec.data[f.copied], 0xCD) << "nothing past the form's bytes";
    EXPECT_NE(rec.data[f.copied - 1], 0xCD);
    EXPECT_EQ(un_->bom, 0);
  }
  // The extended form asks for the record's length and gets its header.
  read_tape_position_t rec{};
  ASSERT_EQ(new_read_position(un_, 8, &rec, 0), 0);
  EXPECT_EQ(get_be(rec.data, 2, 2), 0x1Cu);
}

// A drive that cannot tell its position exactly (LOLU, PERR): the
// position is kept as it was, and without a record to take the raw bytes
// the long and extended forms fail.
TEST_F(MotionTest, UncertainPositionIsNotBooked) {
  const struct {
    const char* name;
    int sa;
    uint8_t flags;
    bool record;
    int rc;
    bool books;
  } cases[] = {
      {"short, LOLU and PERR", 0, 0x06, false, 0, false},
      {"short, LOLU only", 0, 0x04, false, 0, true},
      {"short, PERR only", 0, 0x02, false, 0, true},
      {"long, LOLU, no record", 6, 0x04, false, EIO, false},
      {"long, LOLU, record", 6, 0x04, true, 0, false},
      {"long, PERR only", 6, 0x02, false, 0, true},
      {"extended, PERR, no record", 8, 0x02, false, EIO, false},
      {"extended, PERR, record", 8, 0x02, true, 0, false},
      {"extended, LOLU, no record", 8, 0x04, false, EIO, false},
  };
  lay_tape("BBBB");
  ASSERT_EQ(run_command(un_, {cdb::space(0, 3)}).rc, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu_.drive().set_position_flags(c.flags);
    un_->poscnt = 99;
    un_->poscnt_valid = 0;
    un_->cur_partition = 7;
    read_tape_position_t rec{};
    EXPECT_EQ(new_read_position(un_, c.sa, c.record ? &rec : nullptr, 0), c.rc);
    EXPECT_EQ(un_->poscnt_valid, c.books ? 1u : 0u);
    EXPECT_EQ(un_->poscnt, c.books ? 3u : 99u);
    EXPECT_EQ(un_->cur_partition, c.books ? 0 : 7);
    if (c.record) {
      EXPECT_EQ(rec.data[0], c.flags) << "the raw bytes as the drive sent them";
    }
  }
  emu_.drive().set_position_flags(0);
}

TEST_F(MotionTest, LoadUnloadStartsTheFilemarkCountAgain) {
  lay_tape("BFB");
  un_->fm_count = 4;
  ASSERT_EQ(load_unload(un_, 0, 0), 0);
  EXPECT_EQ(un_->fm_count, 0u);
  un_->fm_count = 4;
  ASSERT_EQ(load_unload(un_, 1, 0), 0);
  EXPECT_EQ(un_->fm_count, 0u);
  un_->fm_count = 4;
  fail_opcode(0x1B);
  EXPECT_EQ(load_unload(un_, 0, 0), EIO);
  EXPECT_EQ(un_->fm_count, 4u);
}

TEST_F(MotionTest, FormatEndsTheReadFilemarkWhateverTheResult) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing" : "answered");
    if (fail) fail_opcode(0x04);
    un_->prev_read_fm = 1;
    format(un_, 0, 0);
    EXPECT_EQ(un_->prev_read_fm, 0);
  }
}

// VERIFY runs with its own timeout, by model and by its flags; the next
// command runs with its class timeout again.  Each timeout shows as the
// virtual time a drive that never answers holds the command.
TEST_F(MotionTest, VerifyRunsWithItsOwnTimeoutForOneCommand) {
  const struct {
    uint8_t model;
    uint8_t flags;
    int64_t seconds;
  } cases[] = {
      {43, 0x20, 46020}, {43, 0x08, 46020}, {43, 0x01, 1440},
      {29, 0x20, 30000}, {29, 0x08, 30000}, {29, 0x02, 1920},
  };
  std::optional<emul::FaultRule> hold;
  std::string error;
  ASSERT_TRUE(emul::parse_fault_line("op=any timeout", &hold, &error)) << error;
  un_->timeouts[TO_INFO] = 77;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "model " << int(c.model) << " flags " << int(c.flags));
    un_->model_code = c.model;
    verify_tape_data_t v{};
    v.flags = c.flags;
    emu_.drive().faults().clear();
    emu_.drive().faults().add(*hold);
    int64_t start = clock_->now_ns();
    EXPECT_NE(verify_tape_data(un_, &v), 0);
    int64_t held = clock_->now_ns() - start;
    EXPECT_GE(held, c.seconds * NS);
    EXPECT_LT(held, (c.seconds + 600) * NS);

    emu_.drive().faults().clear();
    emu_.drive().faults().add(*hold);
    start = clock_->now_ns();
    EXPECT_NE(test_unit_ready(un_, POST_SNS), 0);
    held = clock_->now_ns() - start;
    EXPECT_GE(held, 77 * NS);
    EXPECT_LT(held, 677 * NS) << "the override was left set";
  }
}

// ---------------------------------------------------------------------------
// pseudo_space
// ---------------------------------------------------------------------------

TEST_F(MotionTest, PseudoSpaceSendsTheSpacesOfEachCode) {
  const struct {
    const char* name;
    int count, code;
    std::vector<std::vector<uint8_t>> cdbs;
  } cases[] = {
      {"blocks", 2, 0, {{0x11, 0x00, 0, 0, 2, 0}}},
      {"filemarks", -3, 1, {{0x11, 0x01, 0xFF, 0xFF, 0xFD, 0}}},
      {"end of data", 9, 3, {{0x11, 0x03, 0, 0, 0, 0}}},
      {"run of none", 0, 2, {{0x11, 0x01, 0, 0, 0, 0}}},
      {"run of one", 1, 2, {{0x11, 0x01, 0, 0, 1, 0}}},
      {"run of one backward", -1, 2, {{0x11, 0x01, 0xFF, 0xFF, 0xFF, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lay_tape("BFFBFB");
    pseudo_space(un_, c.count, c.code, 0);
    std::vector<std::vector<uint8_t>> sent;
    for (const emul::CdbLogEntry& e : emu_.drive().log().entries()) {
      sent.emplace_back(e.cdb.begin(), e.cdb.begin() + e.cdb_len);
    }
    EXPECT_EQ(sent, c.cdbs);
  }
}

// Runs of filemarks found with single filemarks and blocks: a block space
// that stops on a filemark lengthens the run, one that moves a block ends
// it.  The sense analysis counts each filemark met.
TEST_F(MotionTest, PseudoSpaceFindsARunOfFilemarks) {
  const struct {
    const char* name;
    const char* tape;
    int count;
    int rc;
    size_t drive_pos;
    size_t spaces;
  } cases[] = {
      {"a run of three after a run of two", "BFFBFFFB", 3, 0, 8, 7},
      {"a run of two at the end of data", "BFBFF", 2, 0, 5, 5},
      {"no run long enough", "BFFBF", 3, EIO, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lay_tape(c.tape);
    EXPECT_EQ(pseudo_space(un_, c.count, SPACE_SEQ_FILEMARKS, 0), c.rc);
    EXPECT_EQ(emu_.drive().position(), c.drive_pos);
    EXPECT_EQ(opcodes_sent(), std::vector<uint8_t>(c.spaces, 0x11));
  }
}

// A run that meets end of data or the beginning of the medium ends there.
TEST_F(MotionTest, PseudoSpaceRunEndsAtTheEndsOfTheTape) {
  const struct {
    const char* name;
    const char* tape;
    int start;  // objects forward from the beginning
    int count;
  } cases[] = {{"forward to end of data", "BF", 0, 3}, {"backward to the beginning", "FB", 1, -3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lay_tape(c.tape);
    if (c.start != 0) {
      ASSERT_EQ(run_command(un_, {cdb::space(1, 1)}).rc, 0);
    }
    emu_.drive().log().clear();
    EXPECT_EQ(pseudo_space(un_, c.count, SPACE_SEQ_FILEMARKS, 0), EIO);
    EXPECT_EQ(opcodes_sent(), (std::vector<uint8_t>{0x11, 0x11}))
        << "one filemark, one block, and no more";
  }
}

// ---------------------------------------------------------------------------
// Secondary commands and their busy words
// ---------------------------------------------------------------------------

TEST_F(MotionTest, SecondaryCommandWithItsBusyWordTakenIsRefused) {
  lay_tape("BB");
  const struct {
    const char* name;
    int unit::*busy;
    std::function<int(unit*, int)> op;
    const char* message;
  } cases[] = {
      {"space", &unit::space_2nd_busy, [](unit* u, int f) { return space(u, 1, 0, f); },
       "space: Persistent space operation error. \n"},
      {"read_position", &unit::rdpos_2nd_busy, [](unit* u, int f) { return read_position(u, 0, f); },
       "read_pos: Persistent read position error. \n"},
      {"new_read_position", &unit::rdpos_2nd_busy,
       [](unit* u, int f) { return new_read_position(u, 6, nullptr, f); },
       "new_read_pos: Persistent read position error. \n"},
  };
  un_->trc[CL_ENTER] = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plat::ScopedCapture capture;
    emu_.drive().log().clear();
    un_->*c.busy = 1;
    un_->dump_avail = 1;
    EXPECT_EQ(c.op(un_, 1), EAGAIN);
    EXPECT_TRUE(emu_.drive().log().entries().empty()) << "nothing issued";
    EXPECT_EQ(un_->*c.busy, 1) << "the holder releases it, not the refused command";
    EXPECT_TRUE(capture.sink().contains(c.message));
    EXPECT_TRUE(capture.sink().contains("dump_retrieval: enter")) << "the hook block still runs";

    // A plain command does not use the busy word.
    EXPECT_EQ(c.op(un_, 0), 0);
    // A secondary command takes the free word and gives it back.
    un_->*c.busy = 0;
    EXPECT_EQ(c.op(un_, 1), 0);
    EXPECT_EQ(un_->*c.busy, 0);
    EXPECT_EQ(emu_.drive().log().entries().size(), 2u);
    un_->dump_avail = 0;
  }
}

// A refused secondary READ POSITION pauses a second under its debug bit
// (0x08 of KOV_dmask, with the secondary-command trace on); SPACE never.
TEST_F(MotionTest, RefusedSecondaryReadPositionPausesOnlyUnderItsDebugBit) {
  const struct {
    const char* name;
    bool rdpos;
    uint32_t dmask;
    int8_t cl_2nd;
    bool pauses;
  } cases[] = {
      {"read position, bit and trace", true, 0x08, 1, true},
      {"read position, no trace", true, 0x08, 0, false},
      {"read position, other bits", true, 0xF7, 3, false},
      {"space, bit and trace", false, 0x08, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KOV_dmask = c.dmask;
    un_->trc[CL_2ND] = c.cl_2nd;
    un_->rdpos_2nd_busy = 1;
    un_->space_2nd_busy = 1;
    const int64_t start = clock_->now_ns();
    EXPECT_EQ(c.rdpos ? read_position(un_, 0, 1) : space(un_, 1, SPACE_BLOCKS, 1), EAGAIN);
    const int64_t paused = clock_->now_ns() - start;
    if (c.pauses) {
      EXPECT_GE(paused, NS);
      EXPECT_LT(paused, 2 * NS);
    } else {
      EXPECT_LT(paused, NS);
    }
  }
}

// ---------------------------------------------------------------------------
// The hook block
// ---------------------------------------------------------------------------

// The hooks the last command ran, in order, from their entry lines.
std::vector<std::string> hooks_run(plat::ScopedCapture& capture) {
  static const char* const names[] = {"re_reservation: enter", "change_def: enter (Parm",
                                      "dump_retrieval: enter", "log_reserve: enter"};
  static const char* const letters[] = {"A", "B", "C", "D"};
  std::vector<std::string> out;
  for (const plat::Message& m : capture.sink().take()) {
    for (size_t i = 0; i < 4; ++i) {
      if (m.text.find(names[i]) != std::string::npos) out.emplace_back(letters[i]);
    }
  }
  return out;
}

struct HookFlags {
  uint8_t ua = 0, chgdef = 0, re_reserving = 0;
  uint32_t dump_avail = 0, dump_busy = 0;
  uint8_t resconf = 0, resconf_busy = 0;
};

void raise(unit* u, const HookFlags& f) {
  u->ua_pending = f.ua;
  u->chgdef_pending = f.chgdef;
  u->re_reserving = f.re_reserving;
  u->dump_avail = f.dump_avail;
  u->dump_busy = f.dump_busy;
  u->resconf_pending = f.resconf;
  u->resconf_busy = f.resconf_busy;
}

// Each hook on its own, with the tape-state conditions of the first two.
// CHANGE DEFINITION runs hooks C and D of its own before the outer ones.
// Hook D asks the drive for its reservation status (PERSISTENT RESERVE IN,
// whose own hook block runs the requests still standing) and consumes the
// conflict request, so a later D does not run again.  Hook A's recovery
// (the unit serial number, then all mode pages and page 0x10 again)
// consumes the unit attention and runs the hook blocks of its own
// commands with the other requests standing: C, then D with its C, in the
// first, C in each later one; B, whose request the recovery's first
// command cleared, still runs from the outer block.
// The requests are raised as the sense analysis of a command leaves them.
TEST_F(MotionTest, EachHookRunsOnItsOwnConditions) {
  using V = std::vector<std::string>;
  using O = std::vector<uint8_t>;
  const O recovery = {0x12, 0x5A, 0x55};  // INQUIRY 0x80, MODE SENSE 0x3F, MODE SELECT 0x10
  const struct {
    const char* name;
    uint8_t tape_state;
    HookFlags flags;
    V hooks;
    O sent;
  } cases[] = {
      {"unit attention", NODE_OPEN, {.ua = 1}, V{"A"}, recovery},
      {"unit attention while opening", NODE_OPENING, {.ua = 1}, V{}, O{}},
      {"unit attention while failing", NODE_TRANSITIONAL, {.ua = 1}, V{}, O{}},
      {"unit attention while re-reserving", NODE_OPEN, {.ua = 1, .re_reserving = 1}, V{}, O{}},
      {"unit attention, node closed", NODE_CLOSED, {.ua = 1}, V{"A"}, recovery},
      {"change definition", NODE_OPEN, {.chgdef = 1}, V{"B"}, O{0x40}},
      {"change definition while opening", NODE_OPENING, {.chgdef = 1}, V{}, O{}},
      {"change definition while failing", NODE_TRANSITIONAL, {.chgdef = 1}, V{"B"}, O{0x40}},
      {"dump", NODE_OPENING, {.dump_avail = 1}, V{"C"}, O{}},
      {"dump while a dump is read", NODE_OPEN, {.dump_avail = 1, .dump_busy = 1}, V{"C"}, O{}},
      {"reservation conflict", NODE_OPENING, {.resconf = 1}, V{"D"}, O{0x5E}},
      {"reservation conflict being logged", NODE_OPEN, {.resconf = 1, .resconf_busy = 1}, V{}, O{}},
      {"all four in order", NODE_OPEN,
       {.ua = 1, .chgdef = 1, .dump_avail = 1, .resconf = 1},
       V{"A", "C", "D", "C", "C", "C", "B", "C", "C"}, O{0x12, 0x5E, 0x5A, 0x55, 0x40}},
  };
  un_->trc[CL_ENTER] = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    un_->tape_state = c.tape_state;
    raise(un_, c.flags);
    plat::ScopedCapture capture;
    emu_.drive().log().clear();
    run_hooks(un_, HOOKS_ALL);
    EXPECT_EQ(hooks_run(capture), c.hooks);
    EXPECT_EQ(opcodes_sent(), c.sent);
    for (const emul::CdbLogEntry& e : emu_.drive().log().entries()) {
      if (e.opcode() == 0x40) {
        EXPECT_EQ(e.cdb[3], 0x60);
      }
    }
    // A hook whose conditions fail leaves its request for a later builder.
    if (c.hooks.empty()) {
      EXPECT_EQ(un_->ua_pending | un_->chgdef_pending | un_->resconf_pending, 1);
    }
  }
}

// Requests raised by the sense analysis of a builder's own command are
// served by that builder's hook block.
TEST_F(MotionTest, HookBlockServesTheRequestsOfItsOwnCommand) {
  const struct {
    const char* name;
    uint8_t model;
    const char* fault;
    std::vector<std::string> hooks;
  } cases[] = {
      {"unit attention", 29, "op=1 ua=29/00", {"A"}},
      {"aborted, change definition model", 20, "op=1 sense=B/44/00", {"B"}},
      {"aborted, other model", 29, "op=1 sense=B/44/00", {}},
  };
  un_->trc[CL_ENTER] = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lay_tape("B");
    un_->model_code = c.model;
    std::optional<emul::FaultRule> rule;
    std::string error;
    ASSERT_TRUE(emul::parse_fault_line(c.fault, &rule, &error)) << error;
    emu_.drive().faults().add(*rule);
    raise(un_, {});
    plat::ScopedCapture capture;
    rewind(un_, 0);
    EXPECT_EQ(hooks_run(capture), c.hooks);
    const auto log = emu_.drive().log().entries();
    ASSERT_FALSE(log.empty());
    // The last command is the hook's: CHANGE DEFINITION, or the recovery's
    // MODE SELECT of page 0x10; without a hook the REWIND's own.
    const bool chgdef = !c.hooks.empty() && c.hooks[0] == "B";
    const bool recovery = !c.hooks.empty() && c.hooks[0] == "A";
    EXPECT_EQ(log.back().opcode(), chgdef ? 0x40 : recovery ? 0x55 : 0x01);
    if (chgdef) {
      EXPECT_EQ(log.back().cdb[3], 0x60);
    }
    if (recovery) {
      EXPECT_EQ(un_->ua_pending, 0) << "the recovery served the attention";
    }
    emu_.drive().faults().clear();
  }
}

// A unit attention raised while the node opens waits for the first
// builder after the open.
TEST_F(MotionTest, UnitAttentionWhileOpeningIsRecoveredAfterTheOpen) {
  un_->trc[CL_ENTER] = 3;
  un_->tape_state = NODE_OPENING;
  raise(un_, {.ua = 1});
  plat::ScopedCapture capture;
  ASSERT_EQ(test_unit_ready(un_, POST_SNS), 0);
  ASSERT_EQ(rewind(un_, 0), 0);
  EXPECT_TRUE(hooks_run(capture).empty());
  EXPECT_EQ(un_->ua_pending, 1);
  un_->tape_state = NODE_OPEN;
  ASSERT_EQ(test_unit_ready(un_, POST_SNS), 0);
  EXPECT_EQ(hooks_run(capture), std::vector<std::string>{"A"});
}

// The hook set and scope of every builder of the table, run through the
// pattern with the command refused (nothing sent), on a tape unit and on
// a changer-only unit, with every request raised and the node open.
TEST_F(MotionTest, EveryBuilderRunsItsHookSetOnItsUnits) {
  const struct {
    builder_id id;
    const char* hooks;  // letters; "C*": C only while no dump is read
    bool tape_units_only;
  } rows[] = {
      {BLD_TEST_UNIT_READY, "ABCD", true},        {BLD_REWIND, "ABCD", false},
      {BLD_REQUEST_SENSE, "AB", true},            {BLD_FORMAT, "ABCD", false},
      {BLD_READ_BLOCK_LIMITS, "ABCD", false},     {BLD_INIT_ELEM_STATUS, "", false},
      {BLD_INIT_ELEM_STATUS_RANGE, "", false},    {BLD_SET_CAPACITY, "ABCD", false},
      {BLD_WRITE_FILE_MARK, "ABCD", false},       {BLD_SPACE, "ABCD", false},
      {BLD_INQUIRY, "ABCD", true},                {BLD_VERIFY_TAPE_DATA, "ABCD", false},
      {BLD_MODE_SELECT, "ABCD", true},            {BLD_MODE_SELECT_SUBPAGE, "ABCD", true},
      {BLD_RESERVE, "ABCD", true},                {BLD_RELEASE, "AB", true},
      {BLD_ERASE, "ABCD", false},                 {BLD_MODE_SENSE, "ABCD", true},
      {BLD_MODE_SENSE_SUBPAGE, "ABCD", true},     {BLD_LOAD_UNLOAD, "ABCD", false},
      {BLD_SEND_DIAG, "ABCD", true},              {BLD_PREVENT_ALLOW, "ABCD", true},
      {BLD_LOCATE, "ABCD", false},                {BLD_POS_TO_ELEM, "", false},
      {BLD_READ_POSITION, "ABCD", false},         {BLD_NEW_READ_POSITION, "ABCD", false},
      {BLD_WRITE_BUFFER, "ABCD", true},           {BLD_READ_BUFFER, "ABC*", true},
      {BLD_CHANGE_DEFINITION, "CD", false},       {BLD_REPORT_DENSITY, "ABCD", false},
      {BLD_LOG_SENSE, "ABCD", true},              {BLD_PERSIST_RESERVE_IN, "ABCD", true},
      {BLD_PERSIST_RESERVE_OUT, "ABCD", true},    {BLD_ALLOW_DATA_OVERWRITE, "ABCD", false},
      {BLD_LOCATE_16, "ABCD", false},             {BLD_REPORT_LUNS, "ABCD", true},
      {BLD_MAINT_IN, "ABCD", false},              {BLD_QUERY_RAO_INFO, "ABCD", false},
      {BLD_RECEIVE_RAO_LIST, "ABCD", false},      {BLD_GENERATE_RAO, "ABCD", false},
      {BLD_MOVE_MEDIUM, "", false},               {BLD_EXCHANGE_MEDIUM, "", false},
      {BLD_READ_ELEM_STATUS, "", false},          {BLD_EXT_READ_ELEM_STATUS, "", false},
      {BLD_READ_ELEM_DEVIDS, "", false},          {BLD_READ_CARTRIDGE_LOCATION, "", false},
      {BLD_DISPLAY_MSG, "ABCD", false},           {BLD_SET_INITIATOR_ATTRIBUTES, "ABCD", false},
      {BLD_CLEAR_INITIATOR_ATTRIBUTES, "ABCD", false},
  };
  ASSERT_EQ(std::size(rows), size_t(BLD_COUNT));
  un_->trc[CL_ENTER] = 3;
  for (const auto& r : rows) {
    for (uint8_t is_tape : {1, 0}) {
      for (uint32_t dump_busy : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << builder_row_of(r.id).name << " is_tape " << int(is_tape)
                                        << " dump_busy " << dump_busy);
        un_->is_tape = is_tape;
        raise(un_,
              {.ua = 1, .chgdef = 1, .dump_avail = 1, .dump_busy = dump_busy, .resconf = 1});
        const std::string set = r.hooks;
        const auto has = [&](const char* h) { return set.find(h) != std::string::npos; };
        std::vector<std::string> expected;
        std::vector<uint8_t> sent;
        // Hook D: its PERSISTENT RESERVE IN runs the hook block of a tape
        // unit (A, while its request stands, and C); the conflict is
        // consumed.  Hook A on a tape unit: the recovery's commands
        // (INQUIRY 0x80, MODE SENSE 0x3F, MODE SELECT 0x10) run their hook
        // blocks with the other requests standing: C, and D after the
        // first while the conflict stands.
        bool conflict = true;
        bool attention = true;
        std::function<void()> hook_a;
        const std::function<void()> hook_d = [&] {
          expected.emplace_back("D");
          sent.push_back(0x5E);
          conflict = false;
          if (is_tape == 0) return;
          if (attention) hook_a();
          expected.emplace_back("C");
        };
        hook_a = [&] {
          expected.emplace_back("A");
          if (is_tape == 0) return;
          attention = false;
          for (uint8_t op : {0x12, 0x5A, 0x55}) {
            sent.push_back(op);
            expected.emplace_back("C");
            if (op == 0x12 && conflict) hook_d();
          }
        };
        if (is_tape == 1 || !r.tape_units_only) {
          if (has("A")) hook_a();
          // CHANGE DEFINITION, with its own hooks C and D.
          if (has("B")) {
            expected.insert(expected.end(), {"B", "C"});
            sent.push_back(0x40);
            if (conflict) hook_d();
          }
          if (has("C") && !(has("C*") && dump_busy != 0)) expected.emplace_back("C");
          if (has("D") && conflict) hook_d();
        }
        plat::ScopedCapture capture;
        emu_.drive().log().clear();
        BuilderCall call;
        call.refuse = ENXIO;
        EXPECT_EQ(run_builder(un_, r.id, call), ENXIO);
        EXPECT_EQ(hooks_run(capture), expected);
        EXPECT_EQ(opcodes_sent(), sent) << "only the hooks' commands are sent";
      }
    }
  }
}

// ---------------------------------------------------------------------------
// CHANGE DEFINITION
// ---------------------------------------------------------------------------

TEST_F(MotionTest, ChangeDefinitionWithoutItsSaveAreaSendsNothing) {
  un_->curr_sns_bytes = 18;
  un_->trc[CL_BASE] = 7;
  plat::ScopedCapture capture;
  plat::kmem_fail(0);
  EXPECT_EQ(change_definition(un_, 0x60), ENOMEM);
  plat::kmem_fail_clear();
  EXPECT_TRUE(emu_.drive().log().entries().empty());
  EXPECT_EQ(un_->curr_sns_bytes, 18u);
  EXPECT_TRUE(capture.sink().contains("change_def: Error allocating save_sense.\n"));
}

// The caller of the command that asked for the hook sees its own sense,
// whatever CHANGE DEFINITION did.
TEST_F(MotionTest, ChangeDefinitionKeepsTheSenseOfTheCommandThatAskedForIt) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing" : "answered");
    emu_.drive().faults().clear();
    if (fail) fail_opcode(0x40);
    for (size_t i = 0; i < sizeof un_->sense_data; ++i) un_->sense_data[i] = uint8_t(i ^ 0x5C);
    un_->curr_sns_bytes = 18;
    un_->cur_cmd = 0x08;
    un_->trc[CL_BASE] = 6;
    plat::ScopedCapture capture;
    const plat::KmemStats before = plat::kmem_stats();
    EXPECT_EQ(change_definition(un_, 0x60), 0);
    const plat::KmemStats after = plat::kmem_stats();
    EXPECT_EQ(after.outstanding_count, before.outstanding_count) << "save area freed";
    for (size_t i = 0; i < sizeof un_->sense_data; ++i) {
      ASSERT_EQ(un_->sense_data[i], uint8_t(i ^ 0x5C)) << "byte " << i;
    }
    EXPECT_EQ(un_->curr_sns_bytes, 128u);
    EXPECT_EQ(un_->cur_cmd, 0x08);
    EXPECT_EQ(capture.sink().contains("change_def: Fail to change definition.\n"), fail);
  }
}

}  // namespace
