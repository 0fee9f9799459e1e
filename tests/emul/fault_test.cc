// Fault scripts: the text form, and what each kind of rule does to the
// commands that reach the drive through scsi_transport.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emul/faults.h"
#include "tests/emul/harness.h"

namespace emul_test {
namespace {

using emul::FaultKind;
using emul::FaultRule;

// Builds an expected rule from the defaults for a kind, changing only what `f` sets. The plain
// function pointer is enough because the lambdas passed in capture nothing.
FaultRule rule(FaultKind k, void (*f)(FaultRule&) = nullptr) {
  FaultRule r;
  r.kind = k;
  if (f) f(r);
  return r;
}

// Each row compares the complete rule, so a word that disturbs an unrelated field, or a default
// that changes, fails here too.
TEST(EmulFaultText, GoodLines) {
  struct Case {
    const char* line;
    FaultRule want;
  } cases[] = {
      {"path=1 op=0x0a nth=3 times=1 sense=3/11/00", rule(FaultKind::Check,
                                                          [](FaultRule& r) {
                                                            // The parts of a sense triple are hexadecimal
                                                            // without a prefix, and the last two join into one
                                                            // code: 11/00 is 0x1100. Plain values such as
                                                            // reason=24 are decimal unless they begin with 0x.
                                                            r.path = 1, r.opcode = 0x0A, r.nth = 3,
                                                            r.sense.key = 3, r.sense.code = 0x1100;
                                                          })},
      {"op=0x00 status=0x08 times=5",
       rule(FaultKind::Status, [](FaultRule& r) { r.opcode = 0, r.status = 8, r.times = 5; })},
      {"op=any timeout", rule(FaultKind::Timeout)},
      {"path=0 drop", rule(FaultKind::Drop, [](FaultRule& r) { r.path = 0; })},
      {"path=0 drop reason=24",
       rule(FaultKind::Drop, [](FaultRule& r) { r.path = 0, r.reason = 24; })},
      {"ua=28/00", rule(FaultKind::UnitAttention, [](FaultRule& r) { r.ua = 0x2800; })},
      {"  op=8\treason=4 stat=0x08 state=7 after  # bus reset after the read",
       rule(FaultKind::Reason,
            [](FaultRule& r) {
              // Leading blanks, a tab between words and a comment at the end of the line must not
              // affect the rule. `after` without a number sets the flag and leaves `part` unset.
              r.opcode = 8, r.reason = 4, r.statistics = 8, r.state = 7u, r.after = true;
            })},
      {"op=0x0a drop after=3",
       rule(FaultKind::Drop, [](FaultRule& r) { r.opcode = 0x0A, r.after = true, r.part = 3u; })},
      {"timeout after", rule(FaultKind::Timeout, [](FaultRule& r) { r.after = true; })},
      {"op=0x0a timeout=0 after",
       rule(FaultKind::Timeout,
            [](FaultRule& r) { r.opcode = 0x0A, r.hold = 0u, r.after = true; })},
      {"replace=9999000001",
       rule(FaultKind::Replace, [](FaultRule& r) { r.serial = "9999000001"; })},
      {"sense=3/0c/00 deferred",
       rule(FaultKind::Check,
            [](FaultRule& r) { r.sense.key = 3, r.sense.code = 0x0C00, r.sense.deferred = true; })},
      {"reset=device", rule(FaultKind::Reset, [](FaultRule& r) { r.ua = 0x2903; })},
      {"reset=power", rule(FaultKind::Reset, [](FaultRule& r) { r.ua = 0x2901; })},
      {"op=0x0a refuse", rule(FaultKind::Refuse, [](FaultRule& r) { r.opcode = 0x0A; })},
      {"sense=0/00/02 info=-5 eom fm ili times=0", rule(FaultKind::Check,
                                                        [](FaultRule& r) {
                                                          // Giving info= also marks the information field
                                                          // valid, and the value may be negative.
                                                          r.sense.code = 0x0002,
                                                          r.sense.valid = true, r.sense.info = -5;
                                                          r.sense.eom = r.sense.filemark =
                                                              r.sense.ili = true;
                                                          // Zero is kept as written and differs from leaving
                                                          // the word out; the script with times=0 further down
                                                          // shows such a rule firing on every match.
                                                          r.times = 0;
                                                        })},
      {"status=24 path=any nth=0", rule(FaultKind::Status, [](FaultRule& r) { r.status = 24; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<FaultRule> got;
    std::string error;
    ASSERT_TRUE(emul::parse_fault_line(c.line, &got, &error)) << error;
    // Success of the parse and presence of a rule are separate results, so both are required
    // before the rule is read.
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == c.want);
  }
}

TEST(EmulFaultText, BadLines) {
  // Several rows sit just beyond a limit: a sense key of 0x10 needs more than four bits, 0x111
  // more than a byte, 86401 is one second over a day, and the long serial number has 33
  // characters. Others join words that do not go together, such as deferred with a status.
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"op=0x0a", "no action"},
      {"op=0x100 timeout", "bad number '0x100'"},
      {"path=-1 drop", "bad number '-1'"},
      {"status=0x08 sense=3/11/00", "more than one action"},
      {"sense=3/11", "bad sense '3/11'"},
      {"sense=10/11/00", "bad sense"},
      {"sense=3/111/00", "bad sense"},
      {"ua=28", "bad unit attention"},
      {"ua=28/00/00", "bad unit attention"},
      {"timeout=x", "bad number 'x'"},
      {"timeout=86401", "bad number '86401'"},
      {"replace", "replace needs a value"},
      {"replace=123456789012345678901234567890123", "bad serial number"},
      {"replace=\x01", "bad serial number"},
      {"replace=A1 after", "after goes with a reason, drop or timeout rule only"},
      {"status", "status needs a value"},
      {"op=1 op=2 timeout", "'op' given twice"},
      {"frobnicate", "unknown word 'frobnicate'"},
      {"status=8 info=3", "go with a sense rule only"},
      {"status=8 reason=3", "reason= goes with a reason or drop rule only"},
      {"status=8 after", "after goes with a reason, drop or timeout rule only"},
      {"ua=29/00 stat=1", "state= and stat= go with a reason or drop rule only"},
      {"nth=x drop", "bad number 'x'"},
      {"reset=warm", "bad reset 'warm'"},
      {"drop after=", "after needs a value"},
      {"status=8 deferred", "go with a sense rule only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<FaultRule> got;
    std::string error;
    EXPECT_FALSE(emul::parse_fault_line(c.line, &got, &error));
    // The expected text need only occur within the message, so a row can give just the part that
    // matters to it.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(EmulFaultText, ScriptNamesTheBadLineAndKeepsNothing) {
  std::vector<FaultRule> rules;
  std::string error;
  ASSERT_TRUE(emul::parse_faults("# faults\n\nop=0 status=8\n  \nua=29/00\n", &rules, &error)) << error;
  // Of the five lines, the comment, the empty one and the one with only blanks give no rule.
  EXPECT_EQ(rules.size(), 2u);
  std::vector<FaultRule> more;
  // The first line is valid by itself, but the failure on the second must leave the caller's list
  // empty, so that half a script is not put to use. Lines are counted from 1.
  EXPECT_FALSE(emul::parse_faults("op=0 status=8\nop=1 bogus\n", &more, &error));
  EXPECT_EQ(error, "line 2: unknown word 'bogus'");
  EXPECT_TRUE(more.empty());
}

// ----- faults through the transport -----

struct Want {
  // The rows fill these fields by position, so their order matters to the tables below.
  int path;
  Bytes cdb;
  // The defaults from here on describe a command that succeeds. A row therefore names only what
  // its fault changes.
  uint8_t reason = CMD_CMPLT;
  uint8_t status = STATUS_GOOD;
  uint8_t key = 0;
  uint16_t code = 0;
  uint32_t statistics = 0;
  // Room for data the command returns. `out` holds the data it sends.
  size_t in_len = 0;
  Bytes out = {};
};

// The steps run in order against one new rig, with the rules in place from the start. The outcome
// of a step can depend on the commands before it.
struct Script {
  const char* name;
  const char* rules;
  std::vector<Want> steps;
  // Compared with the tape position after the last step, which equals the number of blocks and
  // filemarks as long as a script ends at the end of the recorded data.
  uint64_t objects_after;  // what is on the tape at the end
};

const Bytes kWrite = cdb::write6(10);
const Bytes kTur = cdb::tur();

// The ten bytes of data match the length in `kWrite`; changing one requires changing the other.
Want write_on(int path) { return {path, kWrite, CMD_CMPLT, STATUS_GOOD, 0, 0, 0, 0, pattern(1, 10)}; }
Want tur_on(int path) { return {path, kTur}; }
// Works on its own copy and returns it, so it can wrap a plain step inside the table. As a
// template it takes each lambda by its own type.
template <class F>
Want with(Want w, F f) {
  f(w);
  return w;
}

// Only commands matching both path and opcode advance a rule's count. In the first script the
// second TEST UNIT READY on path 1 is busy, and those on path 0 do not count. Without a path the
// count runs over both: with nth=2 and times=2 the second and third commands conflict, though they
// arrive on different paths. A rule without times= fires once. A dropped path is different: its
// later commands fail too, whatever their opcode.
std::vector<Script> scripts() {
  // The final count shows whether a failed command still reached the tape. Two writes leave 2
  // objects if the fault came after the drive ran, 1 if it came before. Sense with info=0 says
  // nothing was left over, so that block counts, while info=5 leaves its block out: three of four
  // writes remain. With after=1 one of three filemarks is on the tape, but after=4 of a ten-byte
  // variable block writes nothing. In the power-cycle script the second write starts from a
  // rewound tape and replaces the first, which gives 1.
  return {
      {"NthCommandOfOpcodeOnPathGetsStatus", "path=1 op=0x00 nth=2 status=0x08",
       {tur_on(1), with(tur_on(1), [](Want& w) { w.status = STATUS_BUSY; }), tur_on(1), tur_on(0), tur_on(0)},
       0},
      {"NthAndTimesFireOnConsecutiveMatches", "op=0x00 nth=2 times=2 status=0x18",
       {tur_on(0), with(tur_on(1), [](Want& w) { w.status = STATUS_RESERVATION_CONFLICT; }),
        with(tur_on(0), [](Want& w) { w.status = STATUS_RESERVATION_CONFLICT; }), tur_on(1), tur_on(0)},
       0},
      {"SenseOnThirdWriteLeavesItUnwritten", "op=0x0a nth=3 sense=3/0c/00 info=5 eom",
       {write_on(0), write_on(0),
        with(write_on(0), [](Want& w) { w.status = STATUS_CHECK, w.key = 3, w.code = 0x0C00; }),
        write_on(0)},
       3},
      {"ReasonBeforeTheDeviceRuns", "op=0x0a reason=4 stat=0x08",
       {with(write_on(1), [](Want& w) { w.reason = CMD_RESET, w.statistics = STAT_BUS_RESET; }), write_on(1)},
       1},
      {"ReasonAfterTheDeviceRan", "op=0x0a reason=3 after",
       {with(write_on(0), [](Want& w) { w.reason = CMD_TRAN_ERR; }), write_on(0)},
       2},
      {"DroppedPathStaysDeadOtherPathLives", "path=0 op=0x0a nth=2 drop",
       {write_on(0), with(write_on(0), [](Want& w) { w.reason = CMD_INCOMPLETE; }),
        with(tur_on(0), [](Want& w) { w.reason = CMD_INCOMPLETE; }), write_on(1), tur_on(1)},
       2},
      {"DroppedPathWithDeviceGone", "path=1 drop reason=24",
       {with(tur_on(1), [](Want& w) { w.reason = CMD_DEV_GONE; }),
        with(write_on(1), [](Want& w) { w.reason = CMD_DEV_GONE; }), write_on(0)},
       1},
      {"UnitAttentionForTheNextCommandOfThatPath", "path=0 op=0x00 nth=2 ua=28/00",
       {tur_on(0), with(tur_on(0), [](Want& w) { w.status = STATUS_CHECK, w.key = 6, w.code = 0x2800; }),
        tur_on(0), tur_on(1)},
       0},
      {"UnitAttentionPassesInquiryAndWaits", "op=0x12 ua=2a/01",
       {{0, cdb::inquiry(false, 0), CMD_CMPLT, STATUS_GOOD, 0, 0, 0, 255},
        with(write_on(0), [](Want& w) { w.status = STATUS_CHECK, w.key = 6, w.code = 0x2A01; }),
        write_on(0)},
       1},
      {"MediumErrorWithoutResidueWroteTheBlock", "op=0x0a nth=2 sense=3/0c/00 info=0",
       {write_on(0), with(write_on(0), [](Want& w) { w.status = STATUS_CHECK, w.key = 3, w.code = 0x0C00; })},
       2},
      {"PartOfTheFilemarksReachedTheTapeBeforeTheFailure", "op=0x10 reason=3 after=1",
       {with({0, cdb::write_filemarks(3)}, [](Want& w) { w.reason = CMD_TRAN_ERR; })},
       1},
      // A drive writes a variable block whole or not at all.
      {"PartOfAVariableBlockIsNoBlock", "op=0x0a reason=3 after=4",
       {with(write_on(0), [](Want& w) { w.reason = CMD_TRAN_ERR; }), write_on(0)},
       1},
      {"DroppedAfterTheDataReachedTheTape", "path=0 op=0x0a drop after",
       {with(write_on(0), [](Want& w) { w.reason = CMD_INCOMPLETE; }), tur_on(1), write_on(1)},
       2},
      {"DroppedBeforeTheDataReachedTheTape", "path=0 op=0x0a drop",
       {with(write_on(0), [](Want& w) { w.reason = CMD_INCOMPLETE; }), write_on(1)},
       1},
      {"TimedOutAfterTheDataReachedTheTape", "path=0 op=0x0a timeout after",
       {with(write_on(0), [](Want& w) { w.reason = CMD_TIMEOUT, w.statistics = STAT_TIMEOUT; }), write_on(0)},
       2},
      {"DeferredWriteErrorSurfacesOnTheNextCommand", "path=0 op=0x0a sense=3/0c/00 deferred",
       {write_on(0), tur_on(1), with(tur_on(0), [](Want& w) { w.status = STATUS_CHECK, w.key = 3, w.code = 0x0C00; }),
        tur_on(0), write_on(0)},
       1},
      {"BusResetBeforeTheCommandReachesEveryPath", "path=0 op=0x00 nth=2 reset=bus",
       {tur_on(0), with(tur_on(0), [](Want& w) { w.status = STATUS_CHECK, w.key = 6, w.code = 0x2902; }),
        with(tur_on(1), [](Want& w) { w.status = STATUS_CHECK, w.key = 6, w.code = 0x2902; }), tur_on(1)},
       0},
      {"PowerCycleBeforeTheCommandRewindsTheTape", "op=0x00 reset=power",
       {write_on(0), with(tur_on(0), [](Want& w) { w.status = STATUS_CHECK, w.key = 6, w.code = 0x2901; }),
        write_on(0)},
       1},
      {"EveryCommandOnAnyPath", "times=0 status=0x28",
       {with(tur_on(0), [](Want& w) { w.status = STATUS_QFULL; }),
        with(write_on(1), [](Want& w) { w.status = STATUS_QFULL; }),
        with(tur_on(1), [](Want& w) { w.status = STATUS_QFULL; })},
       0},
  };
}

class EmulFaultScripts : public ::testing::TestWithParam<Script> {};

void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

TEST_P(EmulFaultScripts, Apply) {
  const Script& sc = GetParam();
  Rig rig;
  std::vector<FaultRule> rules;
  std::string error;
  ASSERT_TRUE(emul::parse_faults(sc.rules, &rules, &error)) << error;
  // The rules go in before the first step, so that nth= counts from the script's own first
  // command.
  for (const FaultRule& r : rules) rig.drive->faults().add(r);
  for (size_t i = 0; i < sc.steps.size(); ++i) {
    const Want& w = sc.steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i << " on path " << w.path);
    // Both paths lead to the same drive, so a write on either one extends the same tape.
    Reply r = rig.on(w.path, {w.cdb, w.in_len, w.out});
    // The faults in these scripts show in the finished packet. A packet that the transport refuses
    // to take has a test of its own.
    ASSERT_EQ(r.tran, TRAN_ACCEPT);
    EXPECT_EQ(r.reason, w.reason);
    EXPECT_EQ(r.statistics, w.statistics);
    // A packet that did not complete carries no SCSI status, so the row's status and sense are not
    // compared. What must hold is that the state does not claim a status was received.
    if (w.reason != CMD_CMPLT) {
      EXPECT_EQ(r.state & STATE_GOT_STATUS, 0u);
      continue;
    }
    EXPECT_EQ(r.status, w.status);
    EXPECT_EQ(r.sense.key, w.key);
    EXPECT_EQ(r.sense.code, w.code);
  }
  // Ends rules that would go on firing, such as one with times=0, and brings dropped paths back.
  // The check below goes through path 1, which one of the scripts has dropped.
  rig.drive->faults().clear();
  (void)rig.on(1, {cdb::tur()});  // a path that came back reports its unit attention first
  Reply p = rig.on(1, {cdb::read_position(6), 32});
  // In this form of READ POSITION the object number fills bytes 8 to 15, highest byte first. Byte
  // 15 alone is enough for counts below 256.
  EXPECT_EQ(p.data[15], sc.objects_after);
}

// The names consist of letters only, so they already suit googletest and need no replacement of
// characters.
INSTANTIATE_TEST_SUITE_P(Scripts, EmulFaultScripts, ::testing::ValuesIn(scripts()),
                         [](const ::testing::TestParamInfo<Script>& p) { return std::string(p.param.name); });

// The rule's own hold decides first, then the packet's time, then the default timeout, which is 60
// seconds until the capability changes it. A packet time of 5 thus wins over a default of 120, and
// a hold of 7 over a packet time of 900.
TEST(EmulFaultTimeout, WaitsOutThePacketTimeOnTheVirtualClock) {
  struct Case {
    int pkt_time;
    int default_timeout;  // 0: leave the capability alone
    // An empty hold and a hold of 0 differ: the first waits out the packet's time, the second
    // fails the command at once.
    std::optional<uint32_t> hold;  // the rule's own hold
    int64_t waited_s;
  } cases[] = {{900, 0, {}, 900}, {0, 0, {}, 60},  {0, 120, {}, 120}, {5, 120, {}, 5},
               {900, 0, 0u, 0},   {900, 0, 7u, 7}, {0, 120, 0u, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "pkt_time " << c.pkt_time << " hold " << c.hold.value_or(-1));
    Rig rig;
    if (c.default_timeout) {
      // The capability is set for this target before the command is sent, because a packet with
      // time 0 takes its timeout from it.
      scsi_address ap{rig.lib->adapter(0), TARGET, 0};
      ASSERT_EQ(scsi_ifsetcap(&ap, "default-timeout", c.default_timeout, 1), 1);
    }
    emul::FaultRule r;
    r.kind = emul::FaultKind::Timeout;
    r.opcode = 0x01;
    r.hold = c.hold;
    rig.drive->faults().add(r);
    // Both readings come from the virtual clock, so a wait of 900 seconds costs no real time. The
    // range of one second above the expected wait leaves room for small delays elsewhere.
    int64_t before = plat::clock().now_ns();
    Reply rep = rig.on(0, {cdb::rewind(), 0, {}, c.pkt_time});
    int64_t waited = plat::clock().now_ns() - before;
    EXPECT_EQ(rep.reason, CMD_TIMEOUT);
    EXPECT_EQ(rep.statistics, STAT_TIMEOUT);
    EXPECT_EQ(rep.state & STATE_GOT_STATUS, 0u);
    EXPECT_GE(waited, c.waited_s * 1'000'000'000);
    EXPECT_LT(waited, (c.waited_s + 1) * 1'000'000'000);
    // The timed-out command did not reach the drive: the next one is fine.
    EXPECT_EQ(rig.on(0, {cdb::rewind()}).status, STATUS_GOOD);
  }
}

// Another drive put in behind the addresses: VPD page 0x80 names its serial
// number, each path meets the power-on unit attention once, and the tape
// stands at its start as after a power cycle.
TEST(EmulFaultReplace, AnotherDriveAnswersAsFromAPowerCycle) {
  Rig rig;
  // Three blocks move the tape away from its start, so the position checked at the end shows a
  // real rewind.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(rig.on(0, {kWrite, 0, pattern(1, 10)}).status, STATUS_GOOD);
  std::optional<FaultRule> r;
  std::string error;
  ASSERT_TRUE(emul::parse_fault_line("path=0 op=0x00 replace=9999000001", &r, &error)) << error;
  rig.drive->faults().add(*r);
  // The rule matches path 0 only, and its one firing replaces the drive for both. Path 1 then
  // meets its own unit attention although no rule fires there.
  for (const int path : {0, 1}) {
    SCOPED_TRACE(path);
    Reply t = rig.on(path, {kTur});
    EXPECT_EQ(t.status, STATUS_CHECK);
    EXPECT_EQ(t.sense.key, 6);
    EXPECT_EQ(t.sense.code, 0x2901);
    EXPECT_EQ(rig.on(path, {kTur}).status, STATUS_GOOD);
    Reply vpd = rig.on(path, {cdb::inquiry(true, 0x80), 255});
    ASSERT_EQ(vpd.status, STATUS_GOOD);
    // Byte 3 gives the length of the serial number, so the comparison covers all of it and would
    // notice characters left from the old one.
    EXPECT_EQ(std::string(vpd.data.begin() + 4, vpd.data.begin() + 4 + vpd.data[3]), "9999000001");
  }
  Reply p = rig.on(1, {cdb::read_position(6), 32});
  EXPECT_EQ(p.data[0] & 0x80, 0x80) << "at the beginning of the partition";
  EXPECT_EQ(p.data[7], 0);
  EXPECT_EQ(rig.drive->cartridge()->objects(), 3u) << "the blocks stay on the tape";
}

// A deferred error is reported in the deferred format on the command after
// the one it belongs to, on that path only; a drive that writes without a
// buffer reports it at once as a current error of the write, which it did
// not carry out.
TEST(EmulFaultDeferred, ReportedLaterInBufferedModeAtOnceWithout) {
  // All four combinations are run because the buffer mode decides when the error is reported,
  // while the sense format decides only how it is encoded.
  for (const bool buffered : {true, false}) {
    for (const bool descriptor : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (buffered ? "buffered" : "unbuffered") << (descriptor ? " descriptor" : ""));
      RigOptions o;
      o.tape.buffered_mode = buffered ? 1 : 0;
      o.tape.descriptor_sense = descriptor;
      Rig rig(o);
      std::optional<FaultRule> r;
      std::string error;
      ASSERT_TRUE(emul::parse_fault_line("op=0x0a sense=3/0c/00 deferred", &r, &error)) << error;
      rig.drive->faults().add(*r);
      Reply w = rig.on(0, {kWrite, 0, pattern(1, 10)});
      // Current errors have response code 0x70 in fixed and 0x72 in descriptor format. The
      // deferred codes are one higher, 0x71 and 0x73.
      const uint8_t current = descriptor ? 0x72 : 0x70;
      if (buffered) {
        EXPECT_EQ(w.status, STATUS_GOOD) << "the write went into the buffer";
        EXPECT_EQ(w.resid, 0);
        // This command comes between the write and the report, and must neither receive the error
        // nor use it up for path 0.
        EXPECT_EQ(rig.on(1, {kTur}).status, STATUS_GOOD) << "another path's command";
        Reply t = rig.on(0, {kTur});
        EXPECT_EQ(t.status, STATUS_CHECK);
        EXPECT_EQ(t.sense.response, current + 1) << "deferred";
        EXPECT_EQ(t.sense.key, emul::key::MEDIUM_ERROR);
      } else {
        EXPECT_EQ(w.status, STATUS_CHECK);
        EXPECT_EQ(w.sense.response, current);
      }
      // Whichever way the error was reported, it is reported once, and the path then works
      // normally.
      EXPECT_EQ(rig.on(0, {kTur}).status, STATUS_GOOD);
      EXPECT_EQ(rig.drive->cartridge()->objects(), 0u) << "the block never reached the tape";
    }
  }
}

// REQUEST SENSE of the next command takes a deferred error as its data.
TEST(EmulFaultDeferred, RequestSenseReturnsAndClearsIt) {
  Rig rig;
  std::optional<FaultRule> r;
  std::string error;
  ASSERT_TRUE(emul::parse_fault_line("op=0x10 sense=4/44/00 deferred", &r, &error)) << error;
  rig.drive->faults().add(*r);
  ASSERT_EQ(rig.on(0, {cdb::write_filemarks(1)}).status, STATUS_GOOD);
  Reply rs = rig.on(0, {cdb::request_sense(false), 252});
  ASSERT_EQ(rs.status, STATUS_GOOD);
  // The mask removes the valid bit and leaves the response code, here 0x71 for a deferred error in
  // fixed format. REQUEST SENSE itself ends with good status, as the error is its data.
  EXPECT_EQ(rs.data[0] & 0x7F, 0x71);
  EXPECT_EQ(rs.data[2] & 0x0F, emul::key::HARDWARE_ERROR);
  // The error was handed over as data, so it must not come up a second time as a check condition.
  EXPECT_EQ(rig.on(0, {kTur}).status, STATUS_GOOD);
}

// A MEDIUM ERROR with its information field leaves the tape where the
// residue says: a fixed-block WRITE or READ moved the count less the
// residue, a SPACE back as far.
TEST(EmulFaultMoved, MediumErrorResidueInFixedBlockMode) {
  RigOptions o;
  o.tape.block_size = 512;
  Rig rig(o);
  // Clears the old rules first, so that one fault acts at a time. A failed assertion inside leaves
  // only this lambda, not the test.
  auto fault = [&](const char* line) {
    rig.drive->faults().clear();
    std::optional<FaultRule> r;
    std::string error;
    ASSERT_TRUE(emul::parse_fault_line(line, &r, &error)) << error;
    rig.drive->faults().add(*r);
  };
  fault("op=0x0a sense=3/0c/00 info=3");
  Reply w = rig.on(0, {cdb::write6(4, true), 0, pattern(1, 4 * 512)});
  EXPECT_EQ(w.status, STATUS_CHECK);
  // Three of the four blocks were not written, so one is on the tape. The packet's residue says
  // the same in bytes: 3 * 512 = 1536.
  EXPECT_EQ(w.sense.info, 3);
  EXPECT_EQ(w.resid, 3 * 512);
  EXPECT_EQ(rig.drive->cartridge()->objects(), 1u);
  rig.drive->faults().clear();
  // Brings the tape to four blocks, enough for the read of four that follows the rewind.
  ASSERT_EQ(rig.on(0, {cdb::write6(3, true), 0, pattern(2, 3 * 512)}).status, STATUS_GOOD);
  ASSERT_EQ(rig.on(0, {cdb::rewind()}).status, STATUS_GOOD);
  fault("op=0x08 sense=3/11/00 info=1");
  Reply rd = rig.on(0, {cdb::read6(4, true), 4 * 512});
  EXPECT_EQ(rd.status, STATUS_CHECK);
  // The information field of 1 means that three of the four blocks were read. One block of 512
  // bytes is the residue, and the tape stands at 3.
  EXPECT_EQ(rd.resid, 512);
  EXPECT_EQ(rig.drive->position(), 3u);
  fault("op=0x11 sense=3/11/00 info=1");
  // Spacing back three blocks from position 3 with one left over moves two, so the tape ends at 1.
  // The residue counts in the direction of the movement.
  EXPECT_EQ(rig.on(0, {cdb::space(0, -3)}).status, STATUS_CHECK);
  EXPECT_EQ(rig.drive->position(), 1u) << "two of the three blocks back";
}

// A refused packet never reaches the drive; a refuse rule counts only the
// packets offered, so the taken ones do not use it up.
TEST(EmulFaultRefuse, TransportAnswersBusyAndTheDriveSeesNothing) {
  Rig rig;
  std::optional<FaultRule> r;
  std::string error;
  ASSERT_TRUE(emul::parse_fault_line("path=0 op=0x0a nth=2 refuse", &r, &error)) << error;
  rig.drive->faults().add(*r);
  // The first write counts as one match and the TEST UNIT READY as none, so the write after it is
  // the second match and is refused.
  EXPECT_EQ(rig.on(0, {kWrite, 0, pattern(1, 10)}).status, STATUS_GOOD);
  EXPECT_EQ(rig.on(0, {kTur}).status, STATUS_GOOD);
  EXPECT_EQ(rig.on(0, {kWrite, 0, pattern(2, 10)}).tran, TRAN_BUSY);
  EXPECT_EQ(rig.on(0, {kWrite, 0, pattern(3, 10)}).status, STATUS_GOOD);
  EXPECT_EQ(rig.drive->cartridge()->objects(), 2u);
  // The drive's log holds two writes, which shows that the refused one was not seen at all. The
  // object count alone could not tell that from a write that reached the drive and failed.
  EXPECT_EQ(rig.drive->log().entries_for(0x0A).size(), 2u);
}

// A path that dies takes its connection with it: the SCSI-2 reservation it
// held ends, so the other path can work; the path that comes back reports
// 29/00 first.
TEST(EmulFaultPaths, LostPathEndsItsScsi2ReservationAndReportsWhenBack) {
  Rig rig;
  // Opcode 0x16 is RESERVE(6). The conflict on the other path proves that the reservation holds,
  // without which its later end would show nothing.
  ASSERT_EQ(rig.on(0, {cdb::make(0x16, 6)}).status, STATUS_GOOD);
  ASSERT_EQ(rig.on(1, {kTur}).status, STATUS_RESERVATION_CONFLICT);
  rig.drive->drop_path(0, CMD_INCOMPLETE);
  EXPECT_EQ(rig.on(0, {kTur}).reason, CMD_INCOMPLETE);
  // No RELEASE was sent; the loss of path 0 alone frees the drive for this one.
  EXPECT_EQ(rig.on(1, {kTur}).status, STATUS_GOOD);
  rig.drive->restore_path(0);
  // The unit attention is reported once, and the command after it succeeds.
  Reply back = rig.on(0, {kTur});
  EXPECT_EQ(back.sense.key, emul::key::UNIT_ATTENTION);
  EXPECT_EQ(back.sense.code, emul::asc::POWER_ON_RESET);
  EXPECT_EQ(rig.on(0, {kTur}).status, STATUS_GOOD);
}

// Drops and restores the path through the fault list instead of the drive. Only the reason is
// compared, because a command that ends with a unit attention is also complete as far as the
// transport is concerned.
TEST(EmulFaultPaths, RestoredPathWorksAgain) {
  Rig rig;
  rig.drive->faults().drop_path(0, CMD_INCOMPLETE);
  EXPECT_EQ(rig.on(0, {kTur}).reason, CMD_INCOMPLETE);
  EXPECT_EQ(rig.on(1, {kTur}).reason, CMD_CMPLT);
  rig.drive->faults().restore_path(0);
  EXPECT_EQ(rig.on(0, {kTur}).reason, CMD_CMPLT);
}

}  // namespace
}  // namespace emul_test
