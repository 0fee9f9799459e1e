// Close through the real entry points: the closing filemarks and the
// position each kind of node leaves on the cartridge, the rewind of a
// rewind node, the reservation given up, the cases that skip or forgive the
// tape work, the adapter usage, the pseudo nodes, a close that waits for a
// busy unit whatever signal comes, and a tape written and read back through
// the nodes.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "emul/cartridge.h"
#include "emul/faults.h"
#include "platform/bytes/bytes.h"
#include "src/access/builders.h"
#include "src/core/globals.h"
#include "src/core/models.h"
#include "src/engine/opcodes.h"
#include "src/core/registry.h"
#include "tests/drv/node_fixture.h"

namespace {

constexpr uint32_t BLOCK = 512;
constexpr uint8_t OP_RELEASE = 0x17;
constexpr uint8_t OP_PR_OUT = 0x5F;

class CloseFixture : public drvtest::NodeFixture {
 protected:
  // The cartridge's objects as letters: 'B' a block, 'F' a filemark.
  std::string layout(int inst) {
    std::string s;
    const emul::Cartridge& c = cartridge(inst);
    for (size_t i = 0; i < c.objects(); ++i)
      s += c.object(i).kind == emul::Cartridge::Kind::Filemark ? 'F' : 'B';
    return s;
  }

  // Puts a cartridge laid out as `objects` ('B' a block of BLOCK bytes,
  // 'F' a filemark) into the drive.
  void load_tape(int inst, const char* objects) {
    emul::Cartridge::Params p;
    p.storage = emul::Cartridge::Storage::Memory;
    std::string error;
    auto cart = emul::Cartridge::open("", "prepared", p, &error);
    ASSERT_NE(cart, nullptr) << error;
    const std::vector<uint8_t> data = bytes(BLOCK, 9);
    for (size_t pos = 0; objects[pos] != 0; ++pos) {
      ASSERT_EQ(objects[pos] == 'B' ? cart->write_blocks(pos, data, BLOCK, 1)
                                    : cart->write_filemarks(pos, 1),
                0);
    }
    drive(inst).insert(std::move(cart));
  }

  void add_fault(int inst, const std::string& line) {
    std::optional<emul::FaultRule> rule;
    std::string error;
    ASSERT_TRUE(emul::parse_fault_line(line, &rule, &error)) << error;
    device(inst).faults().add(*rule);
  }

  std::vector<uint8_t> opcodes(int inst) {
    std::vector<uint8_t> ops;
    for (const emul::CdbLogEntry& e : cdbs(inst).entries()) ops.push_back(e.opcode());
    return ops;
  }
  static bool has(const std::vector<uint8_t>& ops, uint8_t op) {
    return std::find(ops.begin(), ops.end(), op) != ops.end();
  }
  // The I/O of a row, one letter a step: 'W' a write of BLOCK bytes, 'X' a
  // write the drive fails with CHECK CONDITION, 'M' one explicit filemark and
  // 'Z' a WRITE FILEMARKS of 0 (through the write_file_mark builder), 'R' a
  // read of BLOCK bytes, 'S' a space over one block.
  void run_io(int inst, dev_t dev, const char* io) {
    unit* un = unit_of(inst);
    for (const char* step = io; *step != 0; ++step) {
      SCOPED_TRACE(std::string("step ") + *step);
      switch (*step) {
        case 'W': ASSERT_EQ(write(dev, bytes(BLOCK)).rc, 0); break;
        case 'X':
          add_fault(inst, "op=0x0A sense=3/0C/00");
          ASSERT_EQ(write(dev, bytes(BLOCK)).rc, EIO);
          break;
        case 'M': ASSERT_EQ(write_file_mark(un, 1, 0), 0); break;
        case 'Z': ASSERT_EQ(write_file_mark(un, 0, 0), 0); break;
        case 'R': ASSERT_EQ(read(dev, BLOCK).rc, 0); break;
        case 'S': ASSERT_EQ(space(un, 1, SPACE_BLOCKS, 0), 0); break;
      }
    }
  }
  // A drive with the "close_fm" setting and a cartridge laid out as `tape`
  // (empty: the blank one), opened on the node `bits` with `flags`, after
  // the I/O `io` (as in run_io).
  struct Session {
    int inst = 0;
    dev_t dev = 0;
  };
  void open_after_io(minor_t bits, int flags, int close_fm, const char* tape, const char* io,
                     Session* s) {
    drvtest::NodeDeviceDesc spec;
    spec.props = {{"close_fm", close_fm}};
    s->inst = add_drive(spec);
    ASSERT_NE(s->inst, 0);
    if (tape[0] != 0) load_tape(s->inst, tape);
    auto [rc, dev] = open(s->inst, bits, flags);
    ASSERT_EQ(rc, 0);
    s->dev = dev;
    run_io(s->inst, dev, io);
  }
  // Filemarks the WRITE FILEMARKS commands in the log asked for.
  uint32_t filemarks_sent(int inst) {
    uint32_t n = 0;
    for (const emul::CdbLogEntry& e : cdbs(inst).entries_for(OP_WRITE_FILEMARKS))
      n += uint32_t(get_be(e.cdb, 2, 3));
    return n;
  }
};

// --- the closing filemarks and positioning, row by row ---

// The test name of a table row: its name with every other character than
// letters and digits as '_'.
template <class Row>
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

struct CloseRow {
  const char* name;
  minor_t bits;
  int flags;
  int close_fm;
  const char* tape;   // the cartridge before the open
  const char* io;
  const char* after;  // the cartridge after the close
  size_t position;    // where the close leaves the drive
  bool rewound;
};

constexpr minor_t NR = MINOR_NOREWIND;
constexpr minor_t BSD = MINOR_BSD;
constexpr int RW = FREAD | FWRITE;

const CloseRow close_rows[] = {
    // After a WRITE.
    {"write, close_fm 2", NR, RW, 2, "", "WW", "BBFF", 3, false},
    {"write, close_fm 2, rewind node", 0, RW, 2, "", "WW", "BBFF", 0, true},
    {"write, wfm_count 0", NR, RW, 0, "", "WW", "BBFF", 3, false},
    {"write, wfm_count 0, close_fm 1, rewind node", 0, RW, 1, "", "W", "BFF", 0, true},
    {"write, wfm_count 0, BSD", NR | BSD, RW, 0, "", "WW", "BBFF", 3, false},
    {"write, wfm_count 1", NR, RW, 1, "", "WMX", "BFF", 2, false},
    {"write, wfm_count 2, close_fm 1", NR, RW, 1, "", "WMMX", "BFFF", 3, false},
    {"write, wfm_count 2, close_fm 0", NR, RW, 0, "", "WMMX", "BFF", 2, false},
    {"write, wfm_count 2, close_fm 0, rewind node", 0, RW, 0, "", "WMMX", "BFF", 0, true},
    {"write, wfm_count 2, close_fm 2", NR, RW, 2, "", "WMMX", "BFFFF", 4, false},
    // After a WRITE FILEMARKS.
    {"filemarks, close_fm 2", NR, RW, 2, "", "WM", "BFF", 2, false},
    {"filemarks, wfm_count 0", NR, RW, 0, "", "WZ", "BFF", 2, false},
    {"filemarks, wfm_count 1, rewind node", 0, RW, 1, "", "WM", "BFF", 0, true},
    {"filemarks, wfm_count 1, BSD", NR | BSD, RW, 0, "", "WM", "BFF", 2, false},
    {"filemarks, wfm_count 2, close_fm 1", NR, RW, 1, "", "WMM", "BFFF", 3, false},
    {"filemarks, wfm_count 2, close_fm 0", NR, RW, 0, "", "WMM", "BFF", 2, false},
    {"filemarks, wfm_count 2, close_fm 0, rewind node", 0, RW, 0, "", "WMM", "BFF", 0, true},
    // After a READ.
    {"read part of a file", NR, FREAD, 0, "BBFBB", "R", "BBFBB", 3, false},
    {"read up to the filemark", NR, FREAD, 0, "BFB", "RR", "BFB", 2, false},
    {"read part of a file, BSD", NR | BSD, FREAD, 0, "BBFBB", "R", "BBFBB", 1, false},
    {"read part of a file, rewind node", 0, FREAD, 0, "BBFBB", "R", "BBFBB", 0, true},
    // No motion since the open.
    {"no motion, BSD, write only", NR | BSD, FWRITE, 0, "", "", "FF", 1, false},
    {"no motion, BSD, read and write", NR | BSD, RW, 0, "", "", "", 0, false},
    {"no motion, System V, write only", NR, FWRITE, 0, "", "", "", 0, false},
    {"no motion, BSD, write only, rewind node", BSD, FWRITE, 0, "", "", "", 0, true},
    // Another motion command last.
    {"space last", NR, RW, 0, "BB", "S", "BB", 1, false},
};

void PrintTo(const CloseRow& row, std::ostream* os) { *os << row.name; }

class CloseTableTest : public CloseFixture, public ::testing::WithParamInterface<CloseRow> {};

TEST_P(CloseTableTest, FilemarksAndPosition) {
  const CloseRow& row = GetParam();
  Session session;
  open_after_io(row.bits, row.flags, row.close_fm, row.tape, row.io, &session);
  if (HasFatalFailure()) return;
  const auto [inst, dev] = session;
  unit* un = unit_of(inst);
  const size_t objects_before = cartridge(inst).objects();
  cdbs(inst).clear();

  EXPECT_EQ(close(dev, row.flags), 0);
  EXPECT_EQ(layout(inst), row.after);
  EXPECT_EQ(drive(inst).position(), row.position);
  const std::vector<uint8_t> ops = opcodes(inst);
  EXPECT_EQ(has(ops, OP_REWIND), row.rewound);
  EXPECT_EQ(filemarks_sent(inst), cartridge(inst).objects() - objects_before);
  EXPECT_TRUE(has(ops, OP_RELEASE) || has(ops, OP_PR_OUT));
  EXPECT_EQ(un->tape_state, NODE_CLOSED);
  EXPECT_EQ(un->KOV_busy, 0);
  EXPECT_EQ(un->control_busy, 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, CloseTableTest, ::testing::ValuesIn(close_rows),
                         row_name<CloseRow>);

// --- the trace and failure lines of the rows, under their gates ---

// One row of the filemark rules closed with one trace class raised; whether
// a line of the row shows.
struct CloseLineRow {
  const char* name;
  minor_t bits;
  int flags;
  int close_fm;
  const char* tape;
  const char* io;     // as in CloseRow
  const char* fault;  // a fault for the close's own commands, or nullptr
  trace_class cls;    // raised to `level` (CL_BASE stays at 1 otherwise)
  int level;
  const char* text;
  bool shown;
};

constexpr const char* SPACE_FAILS = "op=0x11 sense=3/0C/00";

const CloseLineRow close_line_rows[] = {
    {"write row under CL_WRITE", NR, RW, 0, "", "WW", nullptr, CL_WRITE, 6,
     "_close: case SCMD_WRITE == 0 need 2 FM... \n", true},
    {"write row under CL_FM", NR, RW, 1, "", "WMX", nullptr, CL_FM, 6,
     "_close: case SCMD_WRITE == 1 need 1 FM...\n", true},
    {"write row, nothing to write", NR, RW, 0, "", "WMMX", nullptr, CL_WRITE, 6,
     "_close: case SCMD_WRITE >= 2 no need to write FM... \n", true},
    {"filemark row not under CL_WRITE", NR, RW, 0, "", "WZ", nullptr, CL_WRITE, 6,
     "SCMD_WRITE_FILE_MARK == 0", false},
    {"filemark row under CL_FM", NR, RW, 0, "", "WZ", nullptr, CL_FM, 6,
     "_close: case SCMD_WRITE_FILE_MARK == 0 need 2 FM...\n", true},
    {"read row has no default line", NR, FREAD, 0, "BBFBB", "R", nullptr, CL_FM, 6, "case default",
     false},
    {"no-motion row has no default line", NR | BSD, FWRITE, 0, "", "", nullptr, CL_FM, 6,
     "case default", false},
    {"read on a rewind node has no default line", 0, FREAD, 0, "BBFBB", "R", nullptr, CL_FM, 6,
     "case default", false},
    {"another motion takes the default line", NR, RW, 0, "BB", "S", nullptr, CL_FM, 6,
     "_close: case default; no FM written... \n", true},
    {"back-space after a write fails at level 4", NR, RW, 0, "", "W", SPACE_FAILS, CL_BASE, 4,
     "_close: Close failure: SCMD_WRITE space", true},
    {"back-space after filemarks is not shown at level 4", NR, RW, 2, "", "WM", SPACE_FAILS,
     CL_BASE, 4, "SCMD_WRITE_FILE_MARK space", false},
    {"back-space after filemarks fails at level 9", NR, RW, 2, "", "WM", SPACE_FAILS, CL_BASE, 9,
     "_close: Close failure: SCMD_WRITE_FILE_MARK space", true},
    {"forward space after a read fails at level 4", NR, FREAD, 0, "BBFBB", "R", SPACE_FAILS,
     CL_BASE, 4, "_close: Close failure: SCMD_READ space", true},
    {"filemarks of a write fail at level 4", NR, RW, 2, "", "W", "op=0x10 sense=3/0C/00", CL_BASE,
     4, "_close: Close failure: SCMD_WRITE(1) wfm(2)", true},
};

void PrintTo(const CloseLineRow& row, std::ostream* os) { *os << row.name; }

class CloseLineTest : public CloseFixture, public ::testing::WithParamInterface<CloseLineRow> {};

TEST_P(CloseLineTest, LineOfTheRowUnderItsGate) {
  const CloseLineRow& row = GetParam();
  Session session;
  open_after_io(row.bits, row.flags, row.close_fm, row.tape, row.io, &session);
  if (HasFatalFailure()) return;
  const auto [inst, dev] = session;
  unit* un = unit_of(inst);
  if (row.fault != nullptr) add_fault(inst, row.fault);
  un->trc[CL_BASE] = 1;
  un->trc[CL_FM] = 0;
  un->trc[CL_WRITE] = 0;
  un->trc[row.cls] = static_cast<int8_t>(row.level);
  plat::ScopedCapture capture;
  close(dev, row.flags);
  EXPECT_EQ(capture.sink().contains(row.text), row.shown);
  EXPECT_EQ(un->tape_state, NODE_CLOSED);
}

INSTANTIATE_TEST_SUITE_P(Rows, CloseLineTest, ::testing::ValuesIn(close_line_rows),
                         row_name<CloseLineRow>);

// --- cases that skip or forgive the tape work ---

class CloseTest : public CloseFixture {};

TEST_F(CloseTest, UnitAttentionPendingSkipsTheTapeWorkButNotTheRelease) {
  const int inst = add_drive();
  auto [rc, dev] = open(inst, 0, RW);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(write(dev, bytes(BLOCK)).rc, 0);
  unit* un = unit_of(inst);
  un->ua_pending = 1;
  cdbs(inst).clear();
  plat::ScopedCapture capture;
  EXPECT_EQ(close(dev, RW), 0);
  const std::vector<uint8_t> ops = opcodes(inst);
  EXPECT_FALSE(has(ops, OP_WRITE_FILEMARKS));
  EXPECT_FALSE(has(ops, OP_REWIND));
  EXPECT_TRUE(has(ops, OP_RELEASE) || has(ops, OP_PR_OUT));
  EXPECT_EQ(layout(inst), "B");
  EXPECT_EQ(un->tape_state, NODE_CLOSED);
}

TEST_F(CloseTest, FilemarkFailureIsForgivenOnlyWithoutMediumAtOpen) {
  for (bool medium : {false, true}) {
    SCOPED_TRACE(medium ? "medium ready at open" : "no medium ready at open");
    const int inst = add_drive();
    auto [rc, dev] = open(inst, NR, RW);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(write(dev, bytes(BLOCK)).rc, 0);
    unit* un = unit_of(inst);
    un->medium_ready = medium;
    add_fault(inst, "op=0x10 sense=3/0C/00");
    cdbs(inst).clear();
    EXPECT_EQ(close(dev, RW), medium ? EIO : 0);
    const std::vector<uint8_t> ops = opcodes(inst);
    EXPECT_FALSE(has(ops, OP_SPACE));  // a failed filemark write skips the back-space
    EXPECT_TRUE(has(ops, OP_RELEASE) || has(ops, OP_PR_OUT));
    EXPECT_EQ(un->tape_state, NODE_CLOSED);
    EXPECT_EQ(layout(inst), "B");
  }
}

// The work after the filemarks: key discard, rewind, reservation release.
// Their failures: which ones reach the caller, which ones are only logged.
TEST_F(CloseTest, KeyDiscardRewindAndReleaseFailures) {
  struct Case {
    const char* name;
    minor_t bits;
    uint8_t proxy_active;
    uint8_t use_pr;
    uint8_t retained;
    const char* fault;  // nullptr: none
    int rc;
    const char* message;  // logged at CL_BASE 4, or nullptr
    uint8_t sent;         // an opcode the close sends, or 0
    uint8_t not_sent;     // an opcode it does not send, or 0
  };
  const Case cases[] = {
      {"key discard failure is only logged", NR, 1, 0, 0, "op=0x5A sense=5/24/00 times=0", 0,
       "_close: Close failure: Discard key", OP_RELEASE, 0},
      {"rewind failure is returned", 0, 0, 0, 0, "op=0x01 sense=3/0C/00", EIO,
       "_close: Close failure: rewind for openning in rewind mode", OP_RELEASE, 0},
      {"not ready for the rewind: no rewind", 0, 0, 0, 0, "op=0x00 sense=3/0C/00", EIO, nullptr,
       OP_TUR, OP_REWIND},
      {"release failure is only logged", NR, 0, 0, 0, "op=0x17 sense=5/20/00", 0,
       "_close: Close: Failed to release", OP_RELEASE, 0},
      {"persistent release failure is only logged", NR, 0, 1, 0, "op=0x5F sense=5/20/00 times=0",
       0, "_close: Close: Failed to Persistent release", OP_PR_OUT, OP_RELEASE},
      {"retained reservation: no release", NR, 0, 0, 1, nullptr, 0, nullptr, 0, OP_RELEASE},
      {"retained persistent reservation: no release", NR, 0, 1, 1, nullptr, 0, nullptr, 0,
       OP_PR_OUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int inst = add_drive();
    ASSERT_NE(inst, 0);
    auto [rc, dev] = open(inst, c.bits, RW);
    ASSERT_EQ(rc, 0);
    unit* un = unit_of(inst);
    un->medium_ready = 1;
    un->proxy_active = c.proxy_active;
    un->use_pr = c.use_pr;
    un->res_retained = c.retained;
    un->trc[CL_BASE] = 4;
    if (c.fault != nullptr) add_fault(inst, c.fault);
    cdbs(inst).clear();
    plat::ScopedCapture capture;
    EXPECT_EQ(close(dev, RW), c.rc);
    EXPECT_TRUE(c.message == nullptr || capture.sink().contains(c.message));
    const std::vector<uint8_t> ops = opcodes(inst);
    EXPECT_TRUE(c.sent == 0 || has(ops, c.sent));
    EXPECT_TRUE(c.not_sent == 0 || !has(ops, c.not_sent));
    EXPECT_EQ(un->tape_state, NODE_CLOSED);
    un->trc[CL_BASE] = 1;
  }
}

TEST_F(CloseTest, RuntimeAttributesAreClearedOnTheirModelsOnly) {
  struct Case {
    const char* product;
    bool clears;  // a model that takes runtime attributes
  };
  for (const Case& c : {Case{"KVX7720-TD5", true}, Case{"KVX7720-TD4", false}}) {
    SCOPED_TRACE(c.product);
    drvtest::NodeDeviceDesc spec;
    spec.id = drvtest::drive_identity(c.product);
    const int inst = add_drive(spec);
    ASSERT_NE(inst, 0);
    auto [rc, dev] = open(inst, NR, RW);
    ASSERT_EQ(rc, 0);
    unit* un = unit_of(inst);
    un->Dynamic_Runtime_Attribute = 1;
    cdbs(inst).clear();
    EXPECT_EQ(close(dev, RW), 0);
    EXPECT_EQ(in_set(set_dra, un->model_code), c.clears);
    EXPECT_EQ(has(opcodes(inst), 0xD2), c.clears);
  }
}

TEST_F(CloseTest, GatewayNodeOnlyCloses) {
  const int inst = add_gateway();
  ASSERT_NE(inst, 0);
  auto [rc, dev] = open(inst, 0, FREAD);
  ASSERT_EQ(rc, 0);
  unit* un = unit_of(inst);
  cdbs(inst).clear();
  un->trc[CL_BASE] = 9;
  plat::ScopedCapture capture;
  EXPECT_EQ(close(dev, FREAD), 0);
  EXPECT_EQ(un->sdg_state, NODE_CLOSED);
  EXPECT_TRUE(cdbs(inst).entries().empty());
  EXPECT_TRUE(capture.sink().contains("_close: SAN Data Gateway\n"));
  EXPECT_EQ(close(dev, FREAD), 0);
  EXPECT_TRUE(capture.sink().contains("_close: gateway already closed\n"));
  EXPECT_EQ(un->KOV_busy, 0);
  EXPECT_EQ(un->control_busy, 0);
  un->trc[CL_BASE] = 1;
}

TEST_F(CloseTest, NodeNotOpenIsAlreadyClosed) {
  const int inst = add_drive();
  auto [rc, dev] = open(inst, 0, RW);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(close(dev, RW), 0);
  cdbs(inst).clear();
  unit_of(inst)->trc[CL_BASE] = 9;
  plat::ScopedCapture capture;
  EXPECT_EQ(close(dev, RW), 0);
  EXPECT_TRUE(capture.sink().contains("_close: tape drive\n"));  // the kind, then the state
  EXPECT_TRUE(capture.sink().contains("tape drive already closed"));
  EXPECT_TRUE(cdbs(inst).entries().empty());
  EXPECT_EQ(unit_of(inst)->KOV_busy, 0);
}

TEST_F(CloseTest, UsageIsGivenBackOnceAndNeverBelowZero) {
  const int inst = add_drive();
  unit* un = unit_of(inst);
  ASSERT_NE(un, nullptr);
  const uint32_t row = un->cur_hba_index;
  const uint32_t before = hbas[row].usage;
  auto [rc, dev] = open(inst, 0, RW);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(hbas[row].usage, before + 1);
  EXPECT_EQ(close(dev, RW), 0);
  EXPECT_EQ(hbas[row].usage, before);
  EXPECT_EQ(close(dev, RW), 0);  // already closed: nothing more to give back
  EXPECT_EQ(hbas[row].usage, before);

  // A node the state reset forced closed still gives its open's count back.
  auto [rc2, dev2] = open(inst, NR, RW);
  ASSERT_EQ(rc2, 0);
  EXPECT_EQ(hbas[row].usage, before + 1);
  un->tape_state = NODE_CLOSED;
  EXPECT_EQ(close(dev2, RW), 0);
  EXPECT_EQ(hbas[row].usage, before);
  hbas[row].usage = 0;
  EXPECT_EQ(close(dev2, RW), 0);
  EXPECT_EQ(hbas[row].usage, 0u);
}

TEST_F(CloseTest, ChangerNodeGivesItsReservationUp) {
  const int inst = add_changer();
  ASSERT_NE(inst, 0);
  auto [rc, dev] = open(inst, MINOR_CHANGER, FREAD);
  ASSERT_EQ(rc, 0);
  cdbs(inst).clear();
  EXPECT_EQ(close(dev, FREAD), 0);
  EXPECT_TRUE(has(opcodes(inst), OP_RELEASE) || has(opcodes(inst), OP_PR_OUT));
  EXPECT_EQ(unit_of(inst)->smc_state, NODE_CLOSED);
  cdbs(inst).clear();
  EXPECT_EQ(close(dev, FREAD), 0);  // already closed: nothing sent
  EXPECT_TRUE(cdbs(inst).entries().empty());
}

// A drive with both functions whose tape and changer nodes are open at
// once: whichever node closes first leaves the other's session the
// reservation, and the last close gives it up.
TEST_F(CloseTest, TheFirstOfTwoOpenNodesLeavesTheOtherItsReservation) {
  struct Order {
    const char* name;
    bool tape_first_open;   // which node opens first
    bool tape_first_close;  // which node closes first
  };
  static constexpr Order orders[] = {
      {"tape opened first, changer closed first", true, false},
      {"tape opened first, tape closed first", true, true},
      {"changer opened first, changer closed first", false, false},
      {"changer opened first, tape closed first", false, true},
  };
  for (const Order& o : orders) {
    SCOPED_TRACE(o.name);
    drvtest::NodeDeviceDesc spec;
    spec.id = drvtest::drive_identity("06407B01");
    spec.id.changer = true;
    const int inst = add_drive(spec);
    auto open_tape = [&] { return open(inst, NR, RW); };
    auto open_smc = [&] { return open(inst, MINOR_CHANGER, FREAD); };
    auto [rc1, first] = o.tape_first_open ? open_tape() : open_smc();
    ASSERT_EQ(rc1, 0);
    auto [rc2, second] = o.tape_first_open ? open_smc() : open_tape();
    ASSERT_EQ(rc2, 0);
    const int holder = device(inst).reservations().holder;
    ASSERT_GE(holder, 0) << "the opens reserved the drive";
    const dev_t tape = o.tape_first_open ? first : second;
    const dev_t smc = o.tape_first_open ? second : first;

    cdbs(inst).clear();
    if (o.tape_first_close) {
      EXPECT_EQ(write(tape, bytes(BLOCK)).rc, 0);
      EXPECT_EQ(close(tape, RW), 0);
    } else {
      EXPECT_EQ(close(smc, FREAD), 0);
    }
    EXPECT_FALSE(has(opcodes(inst), OP_RELEASE));
    EXPECT_FALSE(has(opcodes(inst), OP_PR_OUT));
    EXPECT_EQ(device(inst).reservations().holder, holder);

    if (o.tape_first_close) {
      EXPECT_EQ(close(smc, FREAD), 0);
    } else {
      EXPECT_EQ(write(tape, bytes(BLOCK)).rc, 0);
      EXPECT_EQ(close(tape, RW), 0);
    }
    EXPECT_TRUE(has(opcodes(inst), OP_RELEASE));
    EXPECT_EQ(device(inst).reservations().holder, -1);
  }
}

// A drive that also has the medium changer function: its tape nodes act as
// any drive's (data move, the close writes the closing filemarks and closes
// the node, tape commands get the drive's retry budget) and its changer
// node as a changer node; once both are closed the unit detaches.
TEST_F(CloseTest, DriveWithTheChangerFunctionKeepsItsTapeAndChangerNodesApart) {
  drvtest::NodeDeviceDesc spec;
  spec.id = drvtest::drive_identity("06407B01");
  spec.id.changer = true;
  spec.props = {{"max-drv-retry", 4}, {"max-smc-retry", 9}, {"hot_unplug_support", 1}};
  const int inst = add_drive(spec);
  unit* un = unit_of(inst);
  ASSERT_EQ(un->is_tape, 1);
  ASSERT_EQ(un->is_smc, 1);

  auto [rc, dev] = open(inst, 0, RW);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(getminor(dev) & MINOR_CHANGER, 0u) << "the caller keeps a tape node's number";
  EXPECT_EQ(write(dev, bytes(BLOCK)).rc, 0);
  add_fault(inst, "op=0x0A sense=2/04/01 times=0");  // becoming ready, for ever
  cdbs(inst).clear();
  EXPECT_EQ(write(dev, bytes(BLOCK)).rc, EIO);
  EXPECT_EQ(cdbs(inst).entries_for(OP_WRITE).size(), 4u) << "the drive's budget";
  device(inst).faults().clear();
  EXPECT_EQ(close(dev, RW), 0);
  EXPECT_EQ(layout(inst), "BFF");
  EXPECT_EQ(un->tape_state, NODE_CLOSED);

  auto [rc2, tape] = open(inst, NR, FREAD);  // a second open after the close
  ASSERT_EQ(rc2, 0);
  EXPECT_EQ(read(tape, BLOCK).data, bytes(BLOCK));
  auto [rc3, smc] = open(inst, MINOR_CHANGER, FREAD);
  ASSERT_EQ(rc3, 0);
  EXPECT_EQ(read(smc, BLOCK).rc, EINVAL);
  EXPECT_EQ(close(smc, FREAD), 0);
  EXPECT_EQ(un->smc_state, NODE_CLOSED);
  EXPECT_EQ(un->tape_state, NODE_OPEN);
  EXPECT_EQ(close(tape, FREAD), 0);
  EXPECT_EQ(un->tape_state, NODE_CLOSED);
  EXPECT_EQ(KOV_detach(node_of(inst), DDI_DETACH), DDI_SUCCESS) << "no node is left open";
}

TEST_F(CloseTest, PseudoNodesCloseWithoutTheBusyFlags) {
  for (uint32_t instance : {KOV_DAEMON_INSTANCE, KOV_CONTROL_INSTANCE}) {
    SCOPED_TRACE(instance);
    ASSERT_EQ(ddi_soft_state_zalloc(KOV_state, int(instance)), DDI_SUCCESS);
    unit* un = drvtest::soft(int(instance));
    un->model_code = MODEL_PSEUDO;
    un->KOV_busy = 1;  // whoever holds it, the pseudo close does not wait
    un->control_busy = 1;
    KOV_daemon_state = DAEMON_POLLING;
    const dev_t dev = makedevice(ddi_name_to_major(KOV_MODULE_NAME), kov_base_minor(instance));
    EXPECT_EQ(KOV_close(dev, FREAD, OTYP_CHR, nullptr), 0);
    EXPECT_EQ(KOV_daemon_state, instance == KOV_DAEMON_INSTANCE ? DAEMON_NONE : DAEMON_POLLING);
    EXPECT_EQ(un->KOV_busy, 1);
    EXPECT_EQ(un->control_busy, 1);
    ddi_soft_state_free(KOV_state, int(instance));
  }
  KOV_daemon_state = DAEMON_NONE;
}

TEST_F(CloseTest, NoUnitIsEnxio) {
  const dev_t dev = makedevice(ddi_name_to_major(KOV_MODULE_NAME), kov_base_minor(77));
  EXPECT_EQ(KOV_close(dev, FREAD, OTYP_CHR, nullptr), ENXIO);
}

// --- a close waits for a busy unit, whatever signal comes ---

// Tells the test when close has started to wait for the busy flag.
class WaitWatch : public plat::MessageSink {
 public:
  void message(const plat::Message& m) override {
    if (m.text.find("Waiting on KOV_cv") == std::string::npos) return;
    pthread_mutex_lock(&lock_);
    waiting_ = true;
    pthread_cond_broadcast(&cv_);
    pthread_mutex_unlock(&lock_);
  }
  void wait() {
    pthread_mutex_lock(&lock_);
    while (!waiting_) pthread_cond_wait(&cv_, &lock_);
    pthread_mutex_unlock(&lock_);
  }

 private:
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv_ = PTHREAD_COND_INITIALIZER;
  bool waiting_ = false;
};

struct ClosingThread {
  dev_t dev;
  int rc = -1;
  plat::CallerContext caller;
  static void* run(void* arg) {
    auto* t = static_cast<ClosingThread*>(arg);
    plat::CallerScope scope(&t->caller);
    t->rc = KOV_close(t->dev, RW, OTYP_CHR, &t->caller.cred);
    return nullptr;
  }
};

TEST_F(CloseTest, SignalDoesNotEndTheWaitForTheBusyFlags) {
  const int inst = add_drive();
  auto [rc, dev] = open(inst, NR, RW);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(write(dev, bytes(BLOCK)).rc, 0);
  unit* un = unit_of(inst);
  un->trc[CL_BASE] = 6;

  mutex_enter(&un->unit_mutex);
  un->KOV_busy = 1;  // another entry holds the unit
  mutex_exit(&un->unit_mutex);
  WaitWatch watch;
  plat::set_message_sink(&watch);
  ClosingThread closing{dev};
  closing.caller.signal();
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, ClosingThread::run, &closing), 0);
  watch.wait();
  mutex_enter(&un->unit_mutex);  // the closing thread is inside its wait now
  un->KOV_busy = 0;
  cv_broadcast(&un->KOV_cv);
  mutex_exit(&un->unit_mutex);
  pthread_join(thread, nullptr);
  plat::set_message_sink(nullptr);
  un->trc[CL_BASE] = 1;
  close(dev, RW);  // the fixture's bookkeeping; the node is closed already

  EXPECT_EQ(closing.rc, 0);
  EXPECT_EQ(un->tape_state, NODE_CLOSED);
  EXPECT_EQ(layout(inst), "BFF");
  EXPECT_EQ(drive(inst).position(), 2u);
}

// --- a tape written through the nodes and read back ---

TEST_F(CloseTest, TapeWrittenAndReadBackByteForByte) {
  struct Mode {
    const char* name;
    int block_size;  // "block_size" property; 0 variable
    size_t chunk;
  };
  const Mode modes[] = {{"variable", 0, 70000}, {"fixed", 1024, 64 * 1024}};
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    drvtest::NodeDeviceDesc spec;
    spec.props = {{"block_size", m.block_size}};
    const int inst = add_drive(spec);
    ASSERT_NE(inst, 0);
    std::vector<std::vector<uint8_t>> files = {bytes(3 * m.chunk, 1), bytes(m.chunk, 2)};

    for (const std::vector<uint8_t>& file : files) {
      auto [rc, dev] = open(inst, NR, FWRITE);
      ASSERT_EQ(rc, 0);
      for (size_t at = 0; at < file.size(); at += m.chunk) {
        const std::vector<uint8_t> part(file.begin() + at, file.begin() + at + m.chunk);
        ASSERT_EQ(write(dev, part).rc, 0);
      }
      ASSERT_EQ(close(dev, FWRITE), 0);
    }
    EXPECT_EQ(unit_of(inst)->blksz.working, uint32_t(m.block_size));

    auto [rc, dev] = open(inst, NR, FREAD);  // rewinds nothing: back to the start first
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(rewind(unit_of(inst), 0), 0);
    for (const std::vector<uint8_t>& file : files) {
      std::vector<uint8_t> back;
      for (;;) {
        drvtest::NodeFixture::Moved got = read(dev, m.chunk);
        ASSERT_EQ(got.rc, 0);
        if (got.bytes == 0) break;  // the filemark at the end of the file
        back.insert(back.end(), got.data.begin(), got.data.end());
      }
      EXPECT_EQ(back, file);
    }
    ASSERT_EQ(close(dev, FREAD), 0);
  }
}

}  // namespace
