// Messages, dumps, CDB lines, trace gates and the trace level rules.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "src/core/globals.h"
#include "src/core/log.h"

namespace {

using drvtest::CoreStateTest;
using drvtest::TestUnit;
using drvtest::texts;

// ---------------------------------------------------------------------------
// log_msg: prefix, header, severity and destination
// ---------------------------------------------------------------------------

struct LevelCase {
  // The level passed to log_msg; the other two fields are the text and severity expected for it.
  int level;
  const char* prefix;
  int severity;
};
// Prefix and severity are chosen apart from each other: levels outside the known set get "LEVEL?:
// " and CE_CONT, yet 3 gets that same prefix with CE_WARN. Levels 15 and 16 share a prefix, as do
// 18 and 19, so those pairs cannot be told apart in the output.
const LevelCase kLevelCases[] = {
    {0, "         ", CE_CONT},  {1, " ", CE_NOTE},          {2, "", CE_WARN},
    {5, "LEVEL?:  ", CE_CONT},  {10, "######## ", CE_CONT}, {11, "######__ ", CE_CONT},
    {12, "######~~ ", CE_CONT}, {13, "    #>   ", CE_CONT}, {14, "    #<   ", CE_CONT},
    {15, "   #>>   ", CE_CONT}, {16, "   #>>   ", CE_CONT}, {17, "   >>>   ", CE_CONT},
    {18, "   #<<   ", CE_CONT}, {19, "   #<<   ", CE_CONT}, {20, "   <<<   ", CE_CONT},
    {21, "LEVEL?:  ", CE_CONT}, {-1, "LEVEL?:  ", CE_CONT},  {3, "LEVEL?:  ", CE_WARN},
};

struct OutputCase {
  int16_t output;
  unsigned dest;
};
// -7 stands for a value outside 0 to 2, which is expected to behave like 2 and reach both
// destinations rather than drop the message.
const OutputCase kOutputCases[] = {
    {0, plat::DEST_SYSLOG},
    {1, plat::DEST_CONSOLE},
    {2, plat::DEST_SYSLOG | plat::DEST_CONSOLE},
    {-7, plat::DEST_SYSLOG | plat::DEST_CONSOLE},
};

class LogMsgTest : public CoreStateTest {};

// Crosses 4 outputs, 18 levels and both header forms, 144 messages in all, since prefix, header,
// severity and destination must each be settled without regard to the others.
TEST_F(LogMsgTest, LinesByUnitLevelAndOutput) {
  TestUnit u{"st", 5};
  for (const OutputCase& o : kOutputCases) {
    KOV_output = o.output;
    for (const LevelCase& l : kLevelCases) {
      for (bool with_unit : {true, false}) {
        SCOPED_TRACE(testing::Message() << "output " << o.output << " level " << l.level
                                        << (with_unit ? " unit" : " no unit"));
        // A new capture for each combination lets the size check below prove that one call makes
        // exactly one message.
        plat::ScopedCapture cap;
        log_msg(with_unit ? u.get() : nullptr, l.level, "%s: value %d\n", "_open", 42);
        const auto msgs = cap.sink().take();
        ASSERT_EQ(msgs.size(), 1u);
        // The unit number is padded to three columns. The header without a unit is padded to 13
        // characters, the width that a seven-letter driver name with a unit number in parentheses
        // takes, so both kinds of line align.
        const std::string header = with_unit ? "st(  5) " : "Mirvane      ";
        EXPECT_EQ(msgs[0].text, std::string(l.prefix) + header + "_open: value 42\n");
        EXPECT_EQ(msgs[0].level, l.severity);
        EXPECT_EQ(msgs[0].dest, o.dest);
      }
    }
  }
}

// The number's three columns are a minimum, so 1234 is printed in full, while the name stops at
// eight characters even when no terminator follows. Printing the name without a bound would run on
// into whatever lies after the field.
TEST_F(LogMsgTest, HeaderFieldsAreBounded) {
  TestUnit u{"st", 1234};
  std::memset(u->drv_name, 'D', sizeof u->drv_name);  // no terminator in the field
  plat::ScopedCapture cap;
  log_msg(u.get(), LOG_WARN, "x");
  EXPECT_EQ(cap.sink().take().at(0).text, "DDDDDDDD(1234) x");
}

// The limit covers the formatted text alone. The 13-character header comes on top, so the message
// here is 268 characters long.
TEST_F(LogMsgTest, LongTextIsCutAt255Characters) {
  const std::string big(1000, 'y');
  plat::ScopedCapture cap;
  log_msg(nullptr, LOG_WARN, "%s", big.c_str());
  EXPECT_EQ(cap.sink().take().at(0).text, "Mirvane      " + std::string(255, 'y'));
}

// The double destination holds for one call only. The second message is the real check: it must go
// back to syslog alone, as KOV_output 0 asks, and the global must read 0 afterwards.
TEST_F(LogMsgTest, BothDestinationsForOneMessageLeaveOutputAlone) {
  KOV_output = 0;
  plat::ScopedCapture cap;
  log_msg_both(nullptr, LOG_NOTE, "%s: Found Tape Drive\n", "_probe");
  log_msg(nullptr, LOG_NOTE, "%s: next\n", "_probe");
  const auto msgs = cap.sink().take();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].dest, plat::DEST_SYSLOG | plat::DEST_CONSOLE);
  EXPECT_EQ(msgs[0].text, " Mirvane      _probe: Found Tape Drive\n");
  EXPECT_EQ(msgs[1].dest, plat::DEST_SYSLOG);
  EXPECT_EQ(KOV_output, 0);
}

// ---------------------------------------------------------------------------
// Gates
// ---------------------------------------------------------------------------

class GateTest : public CoreStateTest {};

TEST_F(GateTest, LevelAgainstThreshold) {
  struct Case {
    int8_t level;
    int threshold;
    bool shown;
  };
  // A message shows when the level is at least the threshold. Level -1 therefore silences even
  // threshold 0, and 127 is the highest value the int8_t table can hold.
  const Case cases[] = {{-1, 0, false}, {0, 0, true}, {2, 3, false}, {3, 3, true}, {127, 13, true}};
  TestUnit u;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << int(c.level) << " threshold " << c.threshold);
    // Both tables get the level because the loop below asks once with the unit, which reads its
    // own table, and once with a null unit, which reads KOV_trc.
    u->trc[CL_BASE] = c.level;
    KOV_trc[CL_BASE] = c.level;
    for (unit* who : {u.get(), static_cast<unit*>(nullptr)}) {
      plat::ScopedCapture cap;
      int evaluated = 0;
      // The increment is a side effect planted in the argument list. It stays at 0 when the gate
      // is shut, so callers may pass costly arguments without paying for them at low trace levels.
      KOV_LOG(who, CL_BASE, c.threshold, LOG_WARN, "%s: failure %d", "t", ++evaluated);
      EXPECT_EQ(cap.sink().take().size(), c.shown ? 1u : 0u);
      EXPECT_EQ(evaluated, c.shown ? 1 : 0) << "arguments are evaluated only after the gate";
    }
  }
}

// The two tables hold opposite answers for the same class, so a lookup in the wrong one turns
// either check around.
TEST_F(GateTest, UnitAndGlobalTablesAreSeparate) {
  TestUnit u;
  u->trc[CL_CDB] = 1;
  KOV_trc[CL_CDB] = 0;
  EXPECT_TRUE(kov_on(u.get(), CL_CDB, 1));
  EXPECT_FALSE(kov_on(nullptr, CL_CDB, 1));
}

// With user_set_trace on, kov_on is more than a query: it writes the global base level into the
// unit before it compares. The same call with threshold 6 fails at unit level 0 and passes once
// the flag is set, leaving 6 in the unit's table.
TEST_F(GateTest, UserSetTraceCopiesTheGlobalBaseIntoTheUnit) {
  TestUnit u;
  u->trc[CL_BASE] = 0;
  KOV_trc[CL_BASE] = 6;
  EXPECT_FALSE(kov_on(u.get(), CL_BASE, 6));
  user_set_trace = 1;
  EXPECT_TRUE(kov_on(u.get(), CL_BASE, 6));
  EXPECT_EQ(u->trc[CL_BASE], 6);
}

TEST_F(GateTest, EntryAndExitGates) {
  TestUnit u;
  struct Case {
    int8_t base, enter, exit_;
    bool enter_shown, exit_shown;
  };
  // Either the base class or the gate's own class is enough to open it. Base 3 opens both, while
  // CL_ENTER or CL_EXIT at 3 opens only its own line.
  const Case cases[] = {
      {0, 0, 0, false, false}, {3, 0, 0, true, true}, {0, 3, 0, true, false}, {0, 0, 3, false, true}};
  for (const Case& c : cases) {
    u->trc[CL_BASE] = c.base;
    u->trc[CL_ENTER] = c.enter;
    u->trc[CL_EXIT] = c.exit_;
    plat::ScopedCapture cap;
    KOV_ENTER(u.get(), "_close");
    KOV_EXIT(u.get(), "_close", 5);
    std::vector<std::string> want;
    if (c.enter_shown) want.push_back("         Mirvane(  0) _close: enter\n");
    if (c.exit_shown) want.push_back("         Mirvane(  0) _close: exit (5)\n");
    EXPECT_EQ(texts(cap.sink().take()), want);
  }
}

// ---------------------------------------------------------------------------
// dump_bytes
// ---------------------------------------------------------------------------

class DumpTest : public CoreStateTest {
 protected:
  // Byte i holds i modulo 256, so a dump line that starts at the wrong offset shows different
  // digits.
  static std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i);
    return v;
  }
  // Builds the expected text of one dump line: each byte takes three columns in upper case, so
  // 0x0A becomes two blanks and an A. The range from + n must stay inside v.
  static std::string hex(const std::vector<uint8_t>& v, size_t from, size_t n) {
    std::string s;
    char b[8];
    for (size_t i = from; i < from + n; i++) {
      snprintf(b, sizeof b, "%3X", v[i]);
      s += b;
    }
    return s;
  }
};

// The title is a message of its own, followed by lines of 16, 16 and 1 bytes, and none of the four
// ends in a newline. The test relies on the fixture leaving the bytes per line at 16.
TEST_F(DumpTest, ThirtyThreeBytesSixteenPerLine) {
  TestUnit u{"st", 5};
  const auto data = counting(33);
  for (const OutputCase& o : kOutputCases) {
    KOV_output = o.output;
    plat::ScopedCapture cap;
    dump_bytes(u.get(), "SENSE DATA:", data.data(), data.size());
    const auto msgs = cap.sink().take();
    const std::string hdr = "         st(  5) ";
    const std::vector<std::string> want = {hdr + "SENSE DATA:", hdr + hex(data, 0, 16),
                                           hdr + hex(data, 16, 16), hdr + hex(data, 32, 1)};
    EXPECT_EQ(texts(msgs), want);
    for (const plat::Message& m : msgs) {
      EXPECT_EQ(m.level, CE_CONT);
      EXPECT_EQ(m.dest, o.dest) << "every dump line follows KOV_output";
    }
  }
}

TEST_F(DumpTest, BytesPerLineIsClamped) {
  struct Case {
    int16_t bpr;
    size_t count;
    std::vector<size_t> lines;
  };
  // The setting is held within 1 to 170: 0 and -5 give one byte per line, and 500 splits 400 bytes
  // into 170 + 170 + 60. A full line has 170 * 3 = 510 characters of hex, so dump lines must not
  // go through the 255-character cut of log_msg. A count of 0 still prints the title.
  const Case cases[] = {
      {0, 3, {1, 1, 1}},
      {-5, 2, {1, 1}},
      {500, 400, {170, 170, 60}},
      {170, 171, {170, 1}},
      {16, 0, {}},
  };
  const auto data = counting(4096);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bpr " << c.bpr << " count " << c.count);
    KOV_bpr = c.bpr;
    plat::ScopedCapture cap;
    dump_bytes(nullptr, "L:", data.data(), c.count);
    const auto msgs = cap.sink().take();
    ASSERT_EQ(msgs.size(), 1 + c.lines.size());
    EXPECT_EQ(msgs[0].text, "         Mirvane      L:");
    // Running offset into the data; each line must continue exactly where the one before it
    // stopped.
    size_t at = 0;
    for (size_t i = 0; i < c.lines.size(); i++) {
      EXPECT_EQ(msgs[i + 1].text, "         Mirvane      " + hex(data, at, c.lines[i]));
      at += c.lines[i];
    }
  }
}

// ---------------------------------------------------------------------------
// dump_cdb
// ---------------------------------------------------------------------------

class CdbTest : public CoreStateTest {
 protected:
  // A packet whose CDB area is exactly `area` bytes on the heap, so a read
  // past it is caught by the address sanitizer.
  struct Packet {
    explicit Packet(uint8_t opcode, int area) : cdb(area) {
      // After the opcode the bytes run 0x11, 0x12 and so on, all different from each other, so a
      // skipped or repeated byte shows in the printed line.
      for (int i = 0; i < area; i++) cdb[i] = static_cast<uint8_t>(i == 0 ? opcode : 0x10 + i);
      // The packet only points into the vector. Resizing cdb, or copying a Packet, would leave
      // pkt_cdbp aimed at the wrong storage.
      pkt.pkt_cdbp = cdb.data();
      pkt.pkt_cdblen = area;
    }
    std::vector<uint8_t> cdb;
    scsi_pkt pkt{};
  };
  // Expected CDB bytes: a blank and then two columns in lower case, unlike the upper case of
  // dump_bytes. The count n must not exceed the size of cdb.
  static std::string fields(const std::vector<uint8_t>& cdb, int n) {
    std::string s;
    char b[8];
    for (int i = 0; i < n; i++) {
      snprintf(b, sizeof b, " %2x", cdb[i]);
      s += b;
    }
    return s;
  }
  TestUnit u{"st", 2};
};

TEST_F(CdbTest, LengthByCommandGroup) {
  struct Case {
    uint8_t opcode;
    int length;
  };
  // The length follows from the top three bits of the opcode, and the cases cover all eight
  // groups. For example 0xA8 >> 5 is 5, which gives 12 bytes, and 0x7F >> 5 is 3, which gives 6.
  const Case cases[] = {{0x00, 6},  {0x28, 10}, {0x55, 10}, {0x88, 16},
                        {0xA8, 12}, {0xC0, 6},  {0xE7, 10}, {0x7F, 6}};
  u->trc[CL_BASE] = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "opcode 0x" << int(c.opcode));
    // The area is as long as the longest group, so a shorter printed line comes from the opcode's
    // group and not from pkt_cdblen.
    Packet p(c.opcode, 16);
    plat::ScopedCapture cap;
    EXPECT_EQ(dump_cdb(u.get(), &p.pkt, c.opcode, "io_start", 0x1a, "NAME", 13, POST_SNS), 0);
    const auto msgs = cap.sink().take();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].text, "    #>   st(  2) io_start:    1a H CDB" + fields(p.cdb, c.length) + " (NAME)");
  }
}

// Each call fails one condition only. The first has level enough but is marked NEVERPOST_SNS; the
// second may be posted but has base level 2, one below the 3 that the other tests print at.
TEST_F(CdbTest, NeverPostedCommandsAndLowLevelsPrintNothing) {
  Packet p(0x28, 10);
  plat::ScopedCapture cap;
  u->trc[CL_BASE] = 12;
  dump_cdb(u.get(), &p.pkt, 0x28, "io_start", 1, "READ(10)", 13, NEVERPOST_SNS);
  u->trc[CL_BASE] = 2;
  dump_cdb(u.get(), &p.pkt, 0x28, "io_start", 1, "READ(10)", 13, POST_SNS);
  EXPECT_TRUE(cap.sink().take().empty());
}

TEST_F(CdbTest, ShortCdbAreaIsNotReadPast) {
  u->trc[CL_BASE] = 3;
  Packet p(0x88, 6);  // a 16-byte group in a 6-byte area
  plat::ScopedCapture cap;
  dump_cdb(u.get(), &p.pkt, 0x88, "io_start", 2, "READ(16)", 14, NOPOST_SNS);
  // Six bytes are printed although group 4 asks for 16: the smaller of the group length and
  // pkt_cdblen decides. NOPOST_SNS, unlike NEVERPOST_SNS, does not hold the line back.
  EXPECT_EQ(cap.sink().take().at(0).text, "    #<   st(  2) io_start:     2 H CDB" + fields(p.cdb, 6) + " (READ(16))");
}

// At this level two notes on how the length was found come before the CDB line, which makes three
// messages: 0xA8 is in group 5, and group 5 has 12 bytes.
TEST_F(CdbTest, GroupLinesAtLevelNine) {
  u->trc[CL_BASE] = 9;
  Packet p(0xA8, 12);
  plat::ScopedCapture cap;
  dump_cdb(u.get(), &p.pkt, 0xA8, "io_start", 3, "READ(12)", 13, POST_SNS);
  const auto msgs = cap.sink().take();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].text, " st(  2) io_start: CDB_GROUPID(command) = 5");
  EXPECT_EQ(msgs[0].level, CE_NOTE);
  EXPECT_EQ(msgs[1].text, " st(  2) io_start: cmd_size[CDB_GROUPID(command)] = 12");
}

// ---------------------------------------------------------------------------
// wait_loop
// ---------------------------------------------------------------------------

class WaitLoopTest : public CoreStateTest {
 protected:
  void SetUp() override {
    CoreStateTest::SetUp();
    saved_ = wait_loop_spin;
    // The hook is a plain function pointer, so the lambda cannot capture anything, and the record
    // it writes to has to be static.
    wait_loop_spin = [](uint64_t n) { spun.push_back(n); };
    // The static record outlives each test object, so counts from an earlier test would otherwise
    // still be in it.
    spun.clear();
  }
  void TearDown() override {
    // Puts the real spin function back, since the hook is global and later tests in the process
    // would otherwise record instead of wait.
    wait_loop_spin = saved_;
    CoreStateTest::TearDown();
  }
  static inline std::vector<uint64_t> spun;

 private:
  void (*saved_)(uint64_t) = nullptr;
};

TEST_F(WaitLoopTest, CountIsClamped) {
  struct Case {
    int n;
    uint64_t iterations;
  };
  // The argument is held within 1 to 214748 and then multiplied by 1000. So 0 and -5 both wait
  // 1000 iterations, 7 waits 7000, and 1000000 stops at 214748000.
  const Case cases[] = {{0, 1000}, {-5, 1000}, {1, 1000}, {7, 7000}, {214748, 214748000}, {1000000, 214748000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    spun.clear();
    plat::ScopedCapture cap;
    wait_loop(c.n);
    EXPECT_EQ(spun, std::vector<uint64_t>{c.iterations});
    EXPECT_EQ(texts(cap.sink().take()),
              std::vector<std::string>{"         Mirvane      wl: " + std::to_string(c.iterations) + " \n"});
  }
}

// Only the trace line depends on the level. The wait itself still runs its 3 * 1000 iterations.
TEST_F(WaitLoopTest, SilentBelowBaseLevelOne) {
  KOV_trc[CL_BASE] = 0;
  plat::ScopedCapture cap;
  wait_loop(3);
  EXPECT_TRUE(cap.sink().take().empty());
  EXPECT_EQ(spun, std::vector<uint64_t>{3000});
}

// The wait belongs to the call, not to the line: dump_bytes prints a title and one data line but
// waits once, after the last of them. Two calls with KOV_wval 4 therefore give two waits of 4000,
// each traced after the text it follows.
TEST_F(WaitLoopTest, EveryMessageWaitsOnceWhenAsked) {
  KOV_wait = 1;
  KOV_wval = 4;
  plat::ScopedCapture cap;
  log_msg(nullptr, LOG_WARN, "one");
  dump_bytes(nullptr, "L:", "ab", 2);
  // The wait's own trace line does not wait again.
  EXPECT_EQ(spun, (std::vector<uint64_t>{4000, 4000}));
  EXPECT_EQ(texts(cap.sink().take()),
            (std::vector<std::string>{"Mirvane      one", "         Mirvane      wl: 4000 \n",
                                      "         Mirvane      L:", "         Mirvane       61 62",
                                      "         Mirvane      wl: 4000 \n"}));
}

// ---------------------------------------------------------------------------
// kov_trc
// ---------------------------------------------------------------------------

class KovTrcTest : public CoreStateTest {
 protected:
  void SetUp() override {
    CoreStateTest::SetUp();
    for (int i = 0; i < KOV_NUM_CLASSES; i++) {
      // Each unit entry holds its own index, so a read of class n should return n. The global
      // table counts down from 100, which makes the two tables easy to tell apart.
      u->trc[i] = static_cast<int8_t>(i);
      KOV_trc[i] = static_cast<int8_t>(100 - i);
    }
    // Taken after the fill, as the state that refused requests must leave in place.
    std::memcpy(before_, u->trc, sizeof before_);
  }
  // Zeroes the whole request first, so levels found in it afterwards were put there by kov_trc.
  // The class is signed, which lets the tests pass negative ones.
  kov_trc_request req(uint8_t op, int8_t cls, uint8_t value) {
    kov_trc_request r{};
    r.op = op;
    r.trc_class = cls;
    r.value = value;
    return r;
  }
  bool table_untouched() { return std::memcmp(before_, u->trc, sizeof before_) == 0; }
  TestUnit u;
  int8_t before_[KOV_NUM_CLASSES];
};

TEST_F(KovTrcTest, ReadAll) {
  // Ops 0 and 3 both return the full table.
  for (uint8_t op : {0, 3}) {
    auto r = req(op, 0, 0);
    ASSERT_EQ(kov_trc(u.get(), u->trc, &r), 0);
    EXPECT_EQ(std::memcmp(r.levels, u->trc, KOV_NUM_CLASSES), 0);
  }
}

TEST_F(KovTrcTest, ReadAndSetOne) {
  auto r = req(1, CL_CDB, 0);
  ASSERT_EQ(kov_trc(u.get(), u->trc, &r), 0);
  EXPECT_EQ(r.value, CL_CDB);

  // The value travels as an unsigned byte and is stored as a signed level, so 0xFF becomes -1.
  r = req(2, CL_CDB, 0xFF);
  ASSERT_EQ(kov_trc(u.get(), u->trc, &r), 0);
  EXPECT_EQ(u->trc[CL_CDB], -1);
  EXPECT_EQ(u->trc_override, 0) << "only CL_BASE fixes the unit's level";
}

TEST_F(KovTrcTest, SettingBaseFixesTheUnitLevel) {
  struct Case {
    uint8_t value;
    uint8_t override_;
  };
  // All cases run on one unit, so their order matters. 4 and 0 both set the override, since 0 is a
  // level like any other; 0x80 is -128 when signed, and a negative level clears the override that
  // the cases before it set.
  for (const Case& c : {Case{4, 1}, Case{0, 1}, Case{0x80, 0}}) {
    auto r = req(2, CL_BASE, c.value);
    ASSERT_EQ(kov_trc(u.get(), u->trc, &r), 0);
    EXPECT_EQ(u->trc[CL_BASE], static_cast<int8_t>(c.value));
    EXPECT_EQ(u->trc_override, c.override_) << "value " << int(c.value);
  }
}

// 0xFE is -2 when signed. On CL_BASE it is not stored as a level but makes kov_trc copy the whole
// global table over the unit's and leave the override off.
TEST_F(KovTrcTest, MinusTwoOnBaseReloadsTheWholeTable) {
  auto r = req(2, CL_BASE, 0xFE);
  ASSERT_EQ(kov_trc(u.get(), u->trc, &r), 0);
  EXPECT_EQ(std::memcmp(u->trc, KOV_trc, KOV_NUM_CLASSES), 0);
  EXPECT_EQ(u->trc_override, 0);
}

TEST_F(KovTrcTest, RefusedRequestsChangeNothing) {
  struct Case {
    uint8_t op;
    int8_t cls;
    int rc;
  };
  // An unknown op gives EIO, and a class outside 0 to 63 gives EINVAL for reading as well as for
  // setting. Without the range check, -1 or 64 would index outside the table.
  const Case cases[] = {{7, 1, EIO}, {4, 1, EIO}, {2, 64, EINVAL}, {2, -1, EINVAL},
                        {1, 64, EINVAL}, {1, -128, EINVAL}, {2, 127, EINVAL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << int(c.op) << " class " << int(c.cls));
    auto r = req(c.op, c.cls, 9);
    EXPECT_EQ(kov_trc(u.get(), u->trc, &r), c.rc);
    EXPECT_TRUE(table_untouched());
    EXPECT_EQ(u->trc_override, 0);
    EXPECT_EQ(r.value, 9);
  }
}

// Op 7 is refused with EIO, which is 5, so the exit line must be printed on the error path too.
TEST_F(KovTrcTest, EntryAndExitLines) {
  u->trc[CL_BASE] = 3;
  plat::ScopedCapture cap;
  auto r = req(7, 0, 0);
  kov_trc(u.get(), u->trc, &r);
  EXPECT_EQ(texts(cap.sink().take()),
            (std::vector<std::string>{"         Mirvane(  0) kov_trc: enter\n",
                                      "         Mirvane(  0) kov_trc: exit(rc 5)\n"}));
}

// ---------------------------------------------------------------------------
// str2num, ascii2hex
// ---------------------------------------------------------------------------

TEST(Str2Num, Values) {
  struct Case {
    const char* s;
    uint32_t value;
    int error;
  };
  // Every bad string returns 0, and so do the good strings "0" and "4294967296", so only the error
  // word tells them apart. Too large a number is no error but wraps modulo 2^32: 99999999999
  // leaves 1215752191.
  const Case cases[] = {
      {"0042", 42, 7},
      {"0", 0, 7},
      {"4294967295", 4294967295u, 7},
      {"4294967296", 0, 7},  // wraps
      {"99999999999", static_cast<uint32_t>(99999999999ull % 4294967296ull), 7},
      {"", 0, -1},
      {"4a2", 0, -1},
      {"-1", 0, -1},
      {" 12", 0, -1},
      {nullptr, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s != nullptr ? c.s : "(null)");
    // 7 is a marker that str2num must leave alone on success. A caller therefore has to set the
    // error word before the call, or an old value would be taken for a result.
    int error = 7;
    EXPECT_EQ(str2num(c.s, &error), c.value);
    EXPECT_EQ(error, c.error) << "the error word is touched only on a bad string";
  }
}

class Ascii2HexTest : public CoreStateTest {};

TEST_F(Ascii2HexTest, Digits) {
  const std::string digits = "0123456789abcdefABCDEF";
  const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < digits.size(); i++) EXPECT_EQ(ascii2hex(digits[i]), values[i]) << digits[i];
}

// ascii2hex has no unit to ask, so the global table alone decides what it prints. The letter c is
// 0x63 and gives 12, shown as 0xc and again in decimal on the exit line.
TEST_F(Ascii2HexTest, TracedOnTheGlobalTable) {
  KOV_trc[CL_BASE] = 7;
  KOV_trc[CL_ENTER] = 8;
  KOV_trc[CL_EXIT] = 8;
  plat::ScopedCapture cap;
  ascii2hex('c');
  EXPECT_EQ(texts(cap.sink().take()),
            (std::vector<std::string>{"         Mirvane      ascii2hex: enter\n",
                                      "         Mirvane      ascii2hex: input=0x63, output=0xc\n",
                                      "         Mirvane      ascii2hex: exit (12)\n"}));
}

// ---------------------------------------------------------------------------
// Base trace level and "trclist"
// ---------------------------------------------------------------------------

class BaseLevelTest : public CoreStateTest {};

TEST_F(BaseLevelTest, LoadProbeAttachDetachLevel) {
  struct Case {
    int16_t attrace, trace;
    int8_t level;
  };
  // A KOV_attrace other than 0 wins over KOV_trace, and the low seven bits are kept: 0x85 gives 5,
  // 130 gives 2, and -1 in KOV_attrace gives 127. A negative KOV_trace is different: it counts as
  // 0 and is not masked.
  const Case cases[] = {{0, 0, 0},  {0, 2, 2},     {5, 2, 5},   {0, -3, 0},
                        {0, 130, 2}, {0x85, 0, 5}, {-1, 0, 127}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "attrace " << c.attrace << " trace " << c.trace);
    KOV_attrace = c.attrace;
    KOV_trace = c.trace;
    kov_set_base_level("_init");
    EXPECT_EQ(KOV_trc[CL_BASE], c.level);
    EXPECT_EQ(kov_trace.level, c.level);
    // The state has to move with the level: 2 from level 1 upwards, 0 when tracing is off.
    EXPECT_EQ(kov_trace.state, c.level >= 1 ? 2 : 0);
  }
}

// The third line reports the outcome, here 5 from KOV_attrace, so the log shows both the tunables
// and the one that won.
TEST_F(BaseLevelTest, TraceTunablesAreLoggedAtTraceLevelTwo) {
  KOV_trc[CL_TRACE] = 2;
  KOV_attrace = 5;
  KOV_trace = 2;
  plat::ScopedCapture cap;
  kov_set_base_level("_attach");
  EXPECT_EQ(texts(cap.sink().take()),
            (std::vector<std::string>{"         Mirvane      _attach: KOV_attrace 0x5 (5)",
                                      "         Mirvane      _attach: KOV_trace 0x2 (2)",
                                      "         Mirvane      _attach: KOV_trc[CL_BASE] 0x5 (5)"}));
}

// With user_set_trace on, none of the three level functions may change the global base, whatever
// the tunables say. The attach-end and open functions still copy that base, 9, into the unit.
TEST_F(BaseLevelTest, UserSetTraceFreezesTheBaseLevel) {
  user_set_trace = 1;
  KOV_trc[CL_BASE] = 9;
  KOV_attrace = 5;
  kov_set_base_level("_probe");
  EXPECT_EQ(KOV_trc[CL_BASE], 9);
  TestUnit u;
  u->trc[CL_BASE] = 1;
  kov_attach_end_level(u.get());
  EXPECT_EQ(KOV_trc[CL_BASE], 9);
  EXPECT_EQ(u->trc[CL_BASE], 9);
  // Lowered again so that the 9 expected after the open cannot be left over from the attach step.
  u->trc[CL_BASE] = 1;
  KOV_trace = 4;
  kov_open_level(u.get());
  EXPECT_EQ(KOV_trc[CL_BASE], 9);
  EXPECT_EQ(u->trc[CL_BASE], 9);
}

// An attach: base level for the attach, unit table, "trclist", attach end.
struct AttachCase {
  const char* what;
  int16_t attrace, trace;
  // Each entry packs the class in the bits above the low byte and the level in the low byte: 259
  // is 1 * 256 + 3, class 1 at level 3.
  std::vector<int> trclist;
  // The base levels expected once the attach has ended, not those in force while it runs.
  int8_t unit_base, global_base;
};

TEST_F(BaseLevelTest, AttachEndRule) {
  // When the attach ends, the base level falls back to KOV_trace, as from 5 to 2 in the first
  // case, unless the list set the base class. A listed level 0 counts as set: 256 is class 1 at
  // level 0 and beats KOV_trace 2. Entries apply in order, so 257 and then 260 leave 4.
  const AttachCase cases[] = {
      {"attach-time level ends", 5, 2, {}, 2, 2},
      {"trclist 259 sets unit and global base 3", 0, 0, {259}, 3, 3},
      {"trclist base 0 holds against KOV_trace", 0, 2, {256}, 0, 0},
      {"class 64 is ignored", 0, 1, {(64 << 8) | 5}, 1, 1},
      {"negative class is ignored", 0, 1, {(0xFF << 8) | 5}, 1, 1},
      {"class 0 is ignored", 0, 1, {7}, 1, 1},
      {"last base entry wins", 0, 0, {257, 260}, 4, 4},
      {"negative KOV_trace counts as 0", 4, -2, {}, 0, 0},
  };
  for (const AttachCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share the global levels, so each one starts from a reset rather than from the base
    // the previous case left.
    kov_trace_reset();
    KOV_attrace = c.attrace;
    KOV_trace = c.trace;
    kov_set_base_level("_attach");
    TestUnit u;
    // The order matters: the unit takes its table from the global one, so the base level has to be
    // set before this, and the list applied after it or its entries would be overwritten.
    kov_unit_trace_init(u.get());
    EXPECT_EQ(u->trc[CL_BASE], KOV_trc[CL_BASE]);
    EXPECT_EQ(u->trc_override, 0);
    kov_apply_trclist(u.get(), c.trclist.data(), c.trclist.size());
    kov_attach_end_level(u.get());
    EXPECT_EQ(u->trc[CL_BASE], c.unit_base);
    EXPECT_EQ(KOV_trc[CL_BASE], c.global_base);
    EXPECT_EQ(kov_trace.level, c.global_base);
    // Starts after class 1, the base class, which the attach is allowed to change. In the other
    // classes an ignored entry must leave no trace.
    for (int cls = 2; cls < KOV_NUM_CLASSES; cls++)
      EXPECT_EQ(u->trc[cls], KOV_trc[cls]) << "class " << cls << " untouched";
  }
}

TEST_F(BaseLevelTest, TrclistSetsOtherClassesOnTheUnitOnly) {
  TestUnit u;
  // The low byte is read as a signed level, so 0xFF sets -1. Only a base entry reaches the global
  // table or the override; these three stay with the unit.
  const int entries[] = {(CL_CDB << 8) | 1, (CL_TEST << 8) | 0xFF, (CL_WEX << 8) | 6};
  kov_apply_trclist(u.get(), entries, 3);
  EXPECT_EQ(u->trc[CL_CDB], 1);
  EXPECT_EQ(u->trc[CL_TEST], -1);
  EXPECT_EQ(u->trc[CL_WEX], 6);
  EXPECT_EQ(u->trc_override, 0);
  EXPECT_EQ(KOV_trc[CL_CDB], 0);
}

TEST_F(BaseLevelTest, OpenTakesKovTrace) {
  struct Case {
    int16_t trace;
    int8_t level;
  };
  // An open replaces the base level in the unit and the global table alike, under the same rule as
  // KOV_trace at load: 200 keeps its low seven bits, 72, and -1 counts as 0.
  for (const Case& c : {Case{3, 3}, Case{0, 0}, Case{200, 72}, Case{-1, 0}}) {
    SCOPED_TRACE(c.trace);
    TestUnit u;
    u->trc[CL_BASE] = 11;
    KOV_trace = c.trace;
    kov_open_level(u.get());
    EXPECT_EQ(KOV_trc[CL_BASE], c.level);
    EXPECT_EQ(u->trc[CL_BASE], c.level);
    EXPECT_EQ(kov_trace.level, c.level);
  }
}

TEST(TraceClasses, TableNumbering) {
  int rows = 0;
  int last = -1;
  // The table has no stored length. It ends at a row named END_OF_LIST, which must stay last or
  // this walk would run past the array.
  for (const class_tab_row* r = KOV_class_tab; std::strcmp(r->name, "END_OF_LIST") != 0; r++) {
    EXPECT_GT(r->cls, last) << r->name;
    EXPECT_FALSE(r->cls >= 47 && r->cls <= 61) << "classes 47 to 61 have no name";
    last = r->cls;
    rows++;
  }
  EXPECT_EQ(last, CL_TEST);
  EXPECT_EQ(rows, 49);
  EXPECT_STREQ(KOV_class_tab[CL_GMUTEX].name, "CL_GMUTEX");
  EXPECT_STREQ(KOV_class_tab[46].name, "CL_FAILOVER");
  // Row and class number part here because of the gap: row 47 holds a class above 61. Code that
  // looks up a name by class cannot simply index the table from this row on.
  EXPECT_EQ(KOV_class_tab[47].cls, CL_64BIT);
}

}  // namespace
