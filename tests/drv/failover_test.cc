// Path failover through the entry points and the builders, against a drive
// seen over several emulated adapters: every way a command can fail on its
// path for every kind of command, the cartridge holding every block once
// and in order afterwards; the choice of the next path, the persistent
// reservation carried to the new initiator, the position check of a write
// whose data reached the tape, the adapter counts, and the end when no
// path works.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "emul/faults.h"
#include "platform/bytes/bytes.h"
#include "src/access/builders.h"
#include "src/access/reservations.h"
#include "src/core/registry.h"
#include "tests/drv/node_fixture.h"

namespace {

using drvtest::NodeDeviceDesc;

constexpr uint32_t BLOCK = 512;

class FailoverTest : public drvtest::NodeFixture {
 public:
  using NodeFixture::bytes;
  using NodeFixture::close;
  using NodeFixture::open;
  using NodeFixture::read;
  using NodeFixture::write;

  // A drive on `paths` paths (adapter k for path k), its cartridge in
  // memory with `tape` on it, in fixed-block mode of BLOCK bytes when asked.
  int multipath_drive(int paths = 2, bool fixed = false, std::vector<uint32_t> tape = {},
            std::vector<std::pair<std::string, int>> props = {}) {
    NodeDeviceDesc spec;
    spec.paths = paths;
    spec.options.media.storage = emul::Cartridge::Storage::Memory;
    spec.tape = std::move(tape);
    spec.props = std::move(props);
    if (fixed) spec.props.emplace_back("block_size", int(BLOCK));
    return add_drive(spec);
  }


  // The cartridge in tape order: each block of BLOCK bytes by its first
  // byte (the seed of bytes()), a block of another length as '#', a
  // filemark as 'F'.
  std::string layout(int inst) {
    const emul::Cartridge& c = cartridge(inst);
    std::string out;
    for (size_t i = 0; i < c.objects(); ++i) {
      const emul::Cartridge::Object& o = c.object(i);
      if (o.kind == emul::Cartridge::Kind::Filemark) {
        out += 'F';
        continue;
      }
      std::vector<uint8_t> b(o.size);
      EXPECT_EQ(c.read(i, 1, b), 0);
      out += o.size == BLOCK ? char(b[0]) : '#';
    }
    return out;
  }

  // The adapter count of path k of the unit.
  static uint32_t usage(const unit* un, uint32_t k) { return hbas[un->scsi_path[k].hba_index].usage; }

  // The paths a TEST UNIT READY went to since the log was cleared, one
  // entry for each run of them on one path.
  std::vector<int> tur_paths(int inst) {
    std::vector<int> out;
    for (const emul::CdbLogEntry& e : cdbs(inst).entries_for(0x00))
      if (out.empty() || out.back() != e.initiator) out.push_back(e.initiator);
    return out;
  }

  size_t sent_on(int inst, uint8_t op, int path) {
    size_t n = 0;
    for (const emul::CdbLogEntry& e : cdbs(inst).entries_for(op)) n += e.initiator == path ? 1 : 0;
    return n;
  }

  using NodeFixture::cdbs;
  using NodeFixture::device;
  using NodeFixture::drive;
};

// ---------------------------------------------------------------------------
// The fault matrix: each way a command fails on path 0, for each kind of
// command.  The command settles on path 1 (ERASE, which is never sent
// again, with its failure), and the tape holds every block once, in order.
// ---------------------------------------------------------------------------

struct Fault {
  const char* name;
  const char* rule;  // the rule on path 0, without path and opcode
  int rc;            // what the failed command's decode gives
};

// clang-format off
const Fault kFaults[] = {
    {"incomplete",                "reason=1",       EIO},
    {"DMA error",                 "reason=2",       EIO},
    {"transport error",           "reason=3",       EIO},
    {"bus reset",                 "reason=4",       ECONNRESET},
    {"aborted",                   "reason=5",       EIO},
    {"device gone",               "reason=24",      EIO},
    {"another reason",            "reason=10",      EPROTO},
    {"timeout",                   "timeout",        ETIMEDOUT},
    {"refused",                   "refuse",         EIO},
    {"dropped before the data",   "drop",           EIO},
    {"dropped after the data",    "drop after",     EIO},
    {"transport error after",     "reason=3 after", EIO},
    {"timed out after the data",  "timeout after",  ETIMEDOUT},
    {"dropped after part of it",  "drop after=1",   EIO},
};
// clang-format on

// Kind::rc for a command that settles on the new path with the failure of
// its first attempt.
constexpr int FAILED_COMMANDS_ERRNO = -1;

struct Ctx {
  FailoverTest& t;
  int inst;
  dev_t dev;
  unit* un;
};

// A kind of command: the tape before the open, the node's open flags, what
// runs before the fault is armed, the command itself, and the checks after
// it while the node is open; then the tape after the close.
struct Kind {
  const char* name;
  uint8_t opcode;
  bool fixed;
  std::vector<uint32_t> tape;
  int flags;
  std::function<void(Ctx&)> before;
  std::function<int(Ctx&)> command;
  int rc;  // or FAILED_COMMANDS_ERRNO
  std::function<void(Ctx&)> after;
  const char* layout;  // nullptr: not looked at
};

// A read that must give the block written at position `pos`.
void read_block(Ctx& c, uint8_t pos) {
  const auto m = c.t.read(c.dev, BLOCK);
  EXPECT_EQ(m.rc, 0);
  ASSERT_EQ(m.bytes, BLOCK);
  EXPECT_EQ(m.data, FailoverTest::bytes(BLOCK, pos)) << "the block of position " << int(pos);
}

void write_ok(Ctx& c, size_t n, uint8_t seed) {
  const auto m = c.t.write(c.dev, FailoverTest::bytes(n, seed));
  EXPECT_EQ(m.rc, 0);
  EXPECT_EQ(m.bytes, n);
}

// Four blocks and the filemark that ends their file.
const std::vector<uint32_t> kFour = {BLOCK, BLOCK, BLOCK, BLOCK, 0};

std::vector<Kind> kinds() {
  const auto none = [](Ctx&) {};
  return {
      {"WRITE variable", 0x0A, false, {}, FREAD | FWRITE, [](Ctx& c) { write_ok(c, BLOCK, 'A'); },
       [](Ctx& c) {
         const auto m = c.t.write(c.dev, FailoverTest::bytes(BLOCK, 'B'));
         return m.bytes == BLOCK ? m.rc : -1;
       },
       0, [](Ctx& c) { write_ok(c, BLOCK, 'C'); }, "ABCFF"},
      {"WRITE fixed", 0x0A, true, {}, FREAD | FWRITE, [](Ctx& c) { write_ok(c, 3 * BLOCK, 'A'); },
       [](Ctx& c) {
         const auto m = c.t.write(c.dev, FailoverTest::bytes(3 * BLOCK, 'B'));
         return m.bytes == 3 * BLOCK ? m.rc : -1;
       },
       0, [](Ctx& c) { write_ok(c, 3 * BLOCK, 'C'); }, "AAABBBCCCFF"},
      {"READ variable", 0x08, false, kFour, FREAD, [](Ctx& c) { read_block(c, 0); },
       [](Ctx& c) {
         const auto m = c.t.read(c.dev, BLOCK);
         EXPECT_EQ(m.data, FailoverTest::bytes(BLOCK, 1));
         return m.bytes == BLOCK ? m.rc : -1;
       },
       0, [](Ctx& c) { read_block(c, 2); }, nullptr},
      {"READ fixed", 0x08, true, kFour, FREAD, [](Ctx& c) { read_block(c, 0); },
       [](Ctx& c) {
         const auto m = c.t.read(c.dev, 2 * BLOCK);
         std::vector<uint8_t> want = FailoverTest::bytes(BLOCK, 1);
         const std::vector<uint8_t> second = FailoverTest::bytes(BLOCK, 2);
         want.insert(want.end(), second.begin(), second.end());
         EXPECT_EQ(m.data, want);
         return m.bytes == 2 * BLOCK ? m.rc : -1;
       },
       0, [](Ctx& c) { read_block(c, 3); }, nullptr},
      {"WRITE FILEMARKS", 0x10, false, {}, FREAD | FWRITE, [](Ctx& c) { write_ok(c, BLOCK, 'A'); },
       [](Ctx& c) { return write_file_mark(c.un, 2, 0); }, 0, [](Ctx& c) { write_ok(c, BLOCK, 'B'); },
       "AFFBFF"},
      {"SPACE", 0x11, false, kFour, FREAD, none, [](Ctx& c) { return space(c.un, 2, SPACE_BLOCKS, 0); }, 0,
       [](Ctx& c) { read_block(c, 2); }, nullptr},
      {"LOCATE", 0x2B, false, kFour, FREAD, none, [](Ctx& c) { return locate(c.un, 3, 0, 0, POST_SNS); }, 0,
       [](Ctx& c) { read_block(c, 3); }, nullptr},
      // The page sent again is the command's own, not the last one the
      // mode page resend of the switch sent through the same buffer.
      {"MODE SELECT", 0x55, false, {}, FREAD,
       [](Ctx& c) { ASSERT_EQ(mode_sense(c.un, 0, 0x10, POST_SNS), 0); },
       [](Ctx& c) {
         c.un->mode_data.page_10[14] = 0x03;
         return mode_select(c.un, 0, 0x10, POST_SNS);
       },
       0,
       [](Ctx& c) {
         ASSERT_EQ(mode_sense(c.un, 0, 0x10, POST_SNS), 0);
         EXPECT_EQ(c.un->mode_data.page_10[14], 0x03);
       },
       nullptr},
      // ERASE is not sent again: the failure of its first attempt, the
      // unit on the new path.
      {"ERASE", 0x19, false, kFour, FREAD | FWRITE, [](Ctx& c) { ASSERT_EQ(locate(c.un, 2, 0, 0, POST_SNS), 0); },
       [](Ctx& c) { return erase(c.un, 0); }, FAILED_COMMANDS_ERRNO,
       [](Ctx& c) { EXPECT_EQ(c.t.sent_on(c.inst, 0x19, 1), 0u) << "not sent again"; }, nullptr},
  };
}

class FailoverMatrixTest : public FailoverTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(FailoverMatrixTest, CommandSettlesOnTheOtherPathWithEveryBlockOnce) {
  const Kind k = kinds()[GetParam()];
  for (const Fault& f : kFaults) {
    SCOPED_TRACE(std::string(k.name) + ", " + f.name);
    const int inst = multipath_drive(2, k.fixed, k.tape);
    unit* un = unit_of(inst);
    ASSERT_NE(un, nullptr);
    ASSERT_EQ(un->number_paths, 2u);
    auto [rc, dev] = open(inst, MINOR_NOREWIND, k.flags);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(un->cur_path, 0u);
    Ctx c{*this, inst, dev, un};
    k.before(c);
    char op[8];
    std::snprintf(op, sizeof op, "0x%02x", k.opcode);
    fault(inst, std::string("path=0 op=") + op + " " + f.rule);
    EXPECT_EQ(k.command(c), k.rc == FAILED_COMMANDS_ERRNO ? f.rc : k.rc);
    EXPECT_EQ(un->cur_path, 1u) << "the unit works on the other path";
    EXPECT_EQ(un->doing_failover, 0);
    EXPECT_EQ(usage(un, 1), 1u) << "the open counts on the adapter it uses";
    EXPECT_EQ(usage(un, 0), 0u);
    k.after(c);
    EXPECT_EQ(close(dev, k.flags), 0);
    EXPECT_EQ(usage(un, 1), 0u) << "close gives the count back where it is";
    EXPECT_EQ(usage(un, 0), 0u);
    if (k.layout != nullptr) {
      EXPECT_EQ(layout(inst), k.layout);
    }
    force_closed(un);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FailoverMatrixTest, ::testing::Range<size_t>(0, kinds().size()),
                         [](const auto& info) {
                           std::string n = kinds()[info.param].name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });


// ---------------------------------------------------------------------------
// The position check and the relocation of a WRITE
// ---------------------------------------------------------------------------

// The CDB log entries of path 1 from the first one on, by opcode.
std::vector<uint8_t> opcodes_on(FailoverTest& t, int inst, int path) {
  std::vector<uint8_t> out;
  for (const emul::CdbLogEntry& e : t.cdbs(inst).entries())
    if (e.initiator == path) out.push_back(e.opcode());
  return out;
}

// A WRITE of ten fixed blocks times out after the data reached the tape:
// READ POSITION on the new path shows the tape ten blocks further, the
// write is settled there without being sent again, and the counts of the
// two adapters (1 and 0 before) have moved.  With the tape where the write
// started, or part of the write on it, the tape goes back to the start
// and the WRITE is sent again whole.
TEST_F(FailoverTest, WriteIsSettledByItsPositionOrSentAgainFromItsStart) {
  const struct {
    const char* name;
    const char* rule;
    size_t writes_on_new_path;
  } cases[] = {
      {"all of it on the tape", "timeout after", 0},
      {"none of it", "timeout", 1},
      {"four blocks of ten", "timeout after=4", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int inst = multipath_drive(2, true);
    unit* un = unit_of(inst);
    auto [rc, dev] = open(inst, MINOR_NOREWIND, FREAD | FWRITE);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(usage(un, 0), 1u);
    EXPECT_EQ(usage(un, 1), 0u);
    ASSERT_EQ(write(dev, bytes(2 * BLOCK, 'A')).rc, 0);
    cdbs(inst).clear();
    fault(inst, std::string("path=0 op=0x0a ") + c.rule);
    const auto m = write(dev, bytes(10 * BLOCK, 'B'));
    EXPECT_EQ(m.rc, 0);
    EXPECT_EQ(m.bytes, 10 * BLOCK);
    EXPECT_EQ(un->cur_path, 1u);
    EXPECT_EQ(un->poscnt, 12u) << "the counter follows the write once";
    EXPECT_EQ(usage(un, 0), 0u);
    EXPECT_EQ(usage(un, 1), 1u);
    EXPECT_EQ(sent_on(inst, 0x0A, 1), c.writes_on_new_path);
    EXPECT_GE(sent_on(inst, 0x34, 1), 1u) << "READ POSITION on the new path";
    const std::vector<emul::CdbLogEntry> locates = cdbs(inst).entries_for(0x2B);
    if (c.writes_on_new_path != 0) {
      ASSERT_EQ(locates.size(), 1u);
      EXPECT_EQ(locates[0].initiator, 1);
      EXPECT_EQ(get_be(locates[0].cdb, 3, 4), 2u) << "back to where the write started";
    } else {
      EXPECT_TRUE(locates.empty());
    }
    ASSERT_EQ(close(dev, FREAD | FWRITE), 0);
    EXPECT_EQ(layout(inst), "AABBBBBBBBBBFF");
    force_closed(un);
  }
}

// ---------------------------------------------------------------------------
// The persistent reservation carried to the new path
// ---------------------------------------------------------------------------

// With a reservation of the unit's own (generated) key or of a key the
// backup product gave: the new path registers (REGISTER AND IGNORE
// EXISTING KEY), preempts the old path's key with PREEMPT AND ABORT, READ
// KEYS follows, then the mode pages go again before the command goes back
// to its start and is sent again.  The drive's reservation is held
// through the new path, and the old path's registration is gone.
TEST_F(FailoverTest, PersistentReservationMovesToTheNewInitiatorBeforeTheRetry) {
  for (const bool user_key : {false, true}) {
    SCOPED_TRACE(user_key ? "a backup product's key" : "the unit's key");
    const int inst = multipath_drive(2);
    unit* un = unit_of(inst);
    auto [rc, dev] = open(inst, MINOR_NOREWIND, FREAD | FWRITE);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(un->use_pr, 1);
    ASSERT_EQ(un->reserved, 1);
    uint8_t old_key[8];
    std::memcpy(old_key, un->reserve_key, sizeof old_key);
    const uint8_t product_key[8] = {0x4B, 0x4F, 0x56, 0, 0, 0, 0x12, 0x34};
    if (user_key) {
      std::memcpy(un->user_key, product_key, sizeof product_key);
      un->user_key_set = 1;
    }
    emul::ReservationView before = device(inst).reservations();
    EXPECT_EQ(before.holder, 0);
    ASSERT_EQ(write(dev, bytes(BLOCK, 'A')).rc, 0);
    cdbs(inst).clear();
    fault(inst, "path=0 op=0x0a drop");
    ASSERT_EQ(write(dev, bytes(BLOCK, 'B')).rc, 0);

    // The order of the recovery on the new path.
    std::vector<uint8_t> order;
    for (uint8_t op : opcodes_on(*this, inst, 1))
      if (op != 0x00 && (order.empty() || order.back() != op || op == 0x5F)) order.push_back(op);
    // REGISTER AND IGNORE, PREEMPT AND ABORT, READ KEYS, the mode pages
    // read and page 0x10 sent, READ POSITION (the data did not reach the
    // tape), LOCATE to the start and the WRITE.
    const std::vector<uint8_t> want = {0x5F, 0x5F, 0x5E, 0x5A, 0x55, 0x34, 0x2B, 0x0A};
    EXPECT_EQ(order, want);
    const std::vector<emul::CdbLogEntry> outs = cdbs(inst).entries_for(0x5F);
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(outs[0].cdb[1] & 0x1F, PR_REGISTER_IGNORE);
    EXPECT_EQ(outs[1].cdb[1] & 0x1F, PR_PREEMPT_ABORT);
    EXPECT_EQ(outs[1].cdb[2] & 0x0F, PR_TYPE_EXCLUSIVE);
    const uint64_t new_key = get_be(outs[0].sent(), 8, 8);
    EXPECT_EQ(get_be(outs[1].sent(), 0, 8), new_key) << "the reservation key is the new one";
    EXPECT_EQ(get_be(outs[1].sent(), 8, 8), get_be(old_key, 0, 8)) << "the key preempted is the old path's";
    if (user_key) {
      EXPECT_EQ(new_key, get_be(product_key, 0, 8));
    }

    const emul::ReservationView after = device(inst).reservations();
    EXPECT_EQ(after.kind, emul::ReservationKind::Persistent);
    EXPECT_EQ(after.holder, 1) << "held through the new path";
    EXPECT_EQ(after.keys, (std::map<int, uint64_t>{{1, new_key}}));
    EXPECT_EQ(get_be(un->scsi_path[1].reserve_key, 0, 8), new_key);
    EXPECT_EQ(get_be(un->scsi_path[0].reserve_key, 0, 8), 0u);
    ASSERT_EQ(close(dev, FREAD | FWRITE), 0);
    EXPECT_EQ(layout(inst), "ABFF");
    EXPECT_TRUE(device(inst).reservations().keys.empty()) << "close unregistered on the new path";
    force_closed(un);
  }
}

// ---------------------------------------------------------------------------
// The choice of the next path
// ---------------------------------------------------------------------------

// The tape function takes the least used adapter among the enabled paths
// not yet tried, ties to the first examined after the failed one, the
// failed path last; disabled paths are never tried.
TEST_F(FailoverTest, NextPathIsTheLeastUsedEnabledOneTheFailedPathLast) {
  const struct {
    const char* name;
    uint32_t usage[3];   // of the other adapters, the open's own count added on path 0
    uint32_t enabled[3];
    std::vector<int> dead;  // paths dropped besides path 0
    std::vector<int> tried;
    uint32_t settled_on;  // 0: none settled (back on path 0)
  } cases[] = {
      {"least used", {0, 3, 1}, {1, 1, 1}, {}, {2}, 2},
      {"tie to the first after the failed one", {0, 2, 2}, {1, 1, 1}, {}, {1}, 1},
      {"the next when the first dies too", {0, 1, 1}, {1, 1, 1}, {1}, {1, 2}, 2},
      {"disabled ones never", {0, 0, 5}, {1, 0, 1}, {}, {2}, 2},
      {"only the failed path again", {0, 0, 0}, {1, 0, 0}, {}, {0}, 0},
      {"every path dead", {0, 0, 0}, {1, 1, 1}, {1, 2}, {1, 2, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int inst = multipath_drive(3);
    unit* un = unit_of(inst);
    auto [rc, dev] = open(inst, MINOR_NOREWIND, FREAD | FWRITE);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(un->cur_path, 0u);
    for (uint32_t k = 0; k < 3; ++k) {
      un->scsi_path[k].enabled = c.enabled[k];
      if (k != 0) hbas[un->scsi_path[k].hba_index].usage = c.usage[k];
    }
    for (int p : c.dead) device(inst).drop_path(p, CMD_INCOMPLETE);
    cdbs(inst).clear();
    fault(inst, "path=0 op=0x0a drop");
    const auto m = write(dev, bytes(BLOCK, 'A'));
    EXPECT_EQ(m.rc, c.settled_on != 0 ? 0 : EIO);
    EXPECT_EQ(tur_paths(inst), c.tried);
    EXPECT_EQ(un->cur_path, c.settled_on);
    EXPECT_EQ(un->devp, un->scsi_path[c.settled_on].devp);
    for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(un->scsi_path[k].check, 0u) << "path " << k;
    for (uint32_t k = 1; k < 3; ++k)
      EXPECT_EQ(usage(un, k), c.usage[k] + (k == c.settled_on ? 1 : 0)) << "adapter of path " << k;
    EXPECT_EQ(usage(un, 0), c.settled_on == 0 ? 1u : 0u);
    for (uint32_t k = 1; k < 3; ++k) hbas[un->scsi_path[k].hba_index].usage -= c.usage[k];
    for (uint32_t k = 0; k < 3; ++k) un->scsi_path[k].enabled = 1;
    device(inst).faults().clear();
    for (int p : {0, 1, 2}) device(inst).restore_path(p);
    (void)test_unit_ready(un, POST_SNS);  // a path that came back reports its reset first
    EXPECT_EQ(close(dev, FREAD | FWRITE), 0);
    force_closed(un);
  }
}

// When no path works the command fails with the errno of its first
// attempt, after one try of each path, and the unit is back on the path
// it started on.
TEST_F(FailoverTest, NoPathWorksTheOriginalErrnoAndTheFirstPathAgain) {
  const struct {
    const char* rule;
    int rc;
  } cases[] = {{"drop", EIO}, {"timeout times=0", ETIMEDOUT}, {"reason=4 times=0", ECONNRESET}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    const int inst = multipath_drive(2);
    unit* un = unit_of(inst);
    auto [rc, dev] = open(inst, MINOR_NOREWIND, FREAD | FWRITE);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(write(dev, bytes(BLOCK, 'A')).rc, 0);
    cdbs(inst).clear();
    fault(inst, std::string("op=0x0a ") + c.rule);  // on every path
    fault(inst, "path=1 drop");
    const auto m = write(dev, bytes(BLOCK, 'B'));
    EXPECT_EQ(m.rc, c.rc);
    EXPECT_EQ(m.bytes, 0u);
    EXPECT_EQ(un->cur_path, 0u);
    EXPECT_EQ(un->devp, un->scsi_path[0].devp);
    EXPECT_EQ(un->cur_hba_index, un->scsi_path[0].hba_index);
    EXPECT_EQ(usage(un, 0), 1u);
    EXPECT_EQ(usage(un, 1), 0u);
    EXPECT_EQ(un->doing_failover, 0);
    EXPECT_EQ(tur_paths(inst), (std::vector<int>{1, 0}));
    EXPECT_LE(cdbs(inst).entries().size(), 16u) << "no endless loop";
    device(inst).faults().clear();
    for (int p : {0, 1}) device(inst).restore_path(p);
    (void)test_unit_ready(un, POST_SNS);  // a path that came back reports its reset first
    EXPECT_EQ(close(dev, FREAD | FWRITE), 0);
    EXPECT_EQ(layout(inst), "AFF");
    force_closed(un);
  }
}

// A switch while the node opens moves no adapter count: the open counts on
// the adapter of the path it ends on.
TEST_F(FailoverTest, SwitchWhileOpeningCountsTheOpenOnTheNewAdapter) {
  const int inst = multipath_drive(2);
  unit* un = unit_of(inst);
  fault(inst, "path=0 op=0x00 drop");
  auto [rc, dev] = open(inst, MINOR_NOREWIND, FREAD);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(un->cur_path, 1u);
  EXPECT_EQ(usage(un, 0), 0u);
  EXPECT_EQ(usage(un, 1), 1u);
  EXPECT_EQ(close(dev, FREAD), 0);
  EXPECT_EQ(usage(un, 1), 0u);
}

// Medium removal stays prevented on the new path: PREVENT MEDIUM REMOVAL
// follows the settled command there.
TEST_F(FailoverTest, PreventionIsRenewedOnTheNewPath) {
  const int inst = multipath_drive(2);
  unit* un = unit_of(inst);
  auto [rc, dev] = open(inst, MINOR_NOREWIND, FREAD | FWRITE);
  ASSERT_EQ(rc, 0);
  un->prevent_removal = 1;
  cdbs(inst).clear();
  fault(inst, "path=0 op=0x0a drop");
  ASSERT_EQ(write(dev, bytes(BLOCK, 'A')).rc, 0);
  const std::vector<uint8_t> ops = opcodes_on(*this, inst, 1);
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.back(), 0x1E);
  EXPECT_TRUE(drive(inst).removal_prevented());
  un->prevent_removal = 0;
  ASSERT_EQ(prevent_allow(un, 0), 0);
  EXPECT_EQ(close(dev, FREAD | FWRITE), 0);
}


// The changer function takes the next enabled path, wrapping, the failed
// path last; a path in front of another host's reservation is no better
// than a dead one.  Changers count no opens on their adapters.
TEST_F(FailoverTest, ChangerTriesTheNextEnabledPathsInTurn) {
  const struct {
    const char* name;
    std::vector<const char*> rules;
    std::vector<int> tried;  // TEST UNIT READY, the failed one first
    int rc;
    uint32_t cur_path;
  } cases[] = {
      {"the next one works", {"path=0 drop"}, {0, 1}, 0, 1},
      {"every path dead", {"path=0 drop", "path=1 drop", "path=2 drop"}, {0, 1, 2, 0}, EIO, 0},
      {"a reservation in front of the next", {"path=0 drop", "path=1 op=0 status=0x18 times=0"}, {0, 1, 2}, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDeviceDesc spec = drvtest::changer_desc();
    spec.paths = 3;
    spec.props = {{"failover", 1}};
    const int inst = add_changer(spec);
    unit* un = unit_of(inst);
    ASSERT_EQ(un->number_paths, 3u);
    auto [rc, dev] = open(inst, MINOR_CHANGER, FREAD);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(un->cpf, 1);
    cdbs(inst).clear();
    for (const char* r : c.rules) fault(inst, r);
    EXPECT_EQ(test_unit_ready(un, POST_SNS), c.rc);
    EXPECT_EQ(tur_paths(inst), c.tried);
    EXPECT_EQ(un->cur_path, c.cur_path);
    EXPECT_EQ(un->devp, un->scsi_path[c.cur_path].devp);
    EXPECT_EQ(getminor(un->devno) & MINOR_CHANGER, MINOR_CHANGER) << "the node bits stay";
    device(inst).faults().clear();
    for (int p : {0, 1, 2}) device(inst).restore_path(p);
    (void)test_unit_ready(un, POST_SNS);  // a path that came back reports its reset first
    EXPECT_EQ(close(dev, FREAD), 0);
    force_closed(un);
  }
}

}  // namespace
