// The device preparation of an open, through KOV_open against emulated
// drives: the TEST UNIT READY loop under fault scripts, the reservation by
// model and settings as the CDB log shows it, write protection, the mode
// pages sent, append positioning on the cartridge, system-managed
// encryption, and a changer open beside an open tape session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "emul/faults.h"
#include "src/access/builders.h"
#include "src/core/globals.h"
#include "src/engine/opcodes.h"
#include "src/access/open.h"
#include "src/core/registry.h"
#include "tests/drv/node_fixture.h"

namespace {

using drvtest::NodeDeviceDesc;

// SCSI operation codes as they appear in byte 0 of a logged CDB. RESERVE(6) and RELEASE(6) are the
// older SCSI-2 pair, PERSISTENT RESERVE IN and OUT the newer one; which pair an open uses is what
// the reservation tests tell apart.
constexpr uint8_t OP_RESERVE6 = 0x16;
constexpr uint8_t OP_RELEASE6 = 0x17;
constexpr uint8_t OP_READ_POSITION = 0x34;
constexpr uint8_t OP_PR_IN = 0x5E;
constexpr uint8_t OP_PR_OUT = 0x5F;

// Adds a captured driver log, replaceable fault scripts and counts over the CDB log to
// NodeFixture. A test typically attaches a drive, arms a script, clears the CDB log so that the
// commands of attach do not count, opens, and then compares the commands sent with the fields left
// in the unit.
class OpenPrepareTest : public drvtest::NodeFixture {
 protected:
  // The base set-up has to come first because it loads the driver with _init. The trace values set
  // after it are what let logged() find the messages of an open; a test that needs more detailed
  // ones raises KOV_trc[CL_BASE] itself.
  void SetUp() override {
    NodeFixture::SetUp();
    user_set_trace = 1;  // messages up to CL_BASE 3, whatever open takes from the tunables
    KOV_trc[CL_BASE] = 3;
  }

  // Arms the drive's fault script (emul/faults.h text form) from now on.
  void script(int inst, const char* text) {
    // The whole text is parsed before the device is touched, so a line that does not parse leaves
    // the earlier rules in place. On success the new rules replace the old ones, unlike fault(),
    // which adds one; the tables pass "" for a drive without faults. ASSERT_TRUE leaves only this
    // helper, so the calling test runs on after a failure.
    std::vector<emul::FaultRule> rules;
    std::string error;
    ASSERT_TRUE(emul::parse_faults(text, &rules, &error)) << error;
    device(inst).faults().clear();
    for (const emul::FaultRule& r : rules) device(inst).faults().add(r);
  }

  // The operation code of each logged command, in log order. Tests search this list from a found
  // element onwards to prove that one command came after another.
  std::vector<uint8_t> opcodes(int inst) {
    std::vector<uint8_t> out;
    for (const emul::CdbLogEntry& e : cdbs(inst).entries()) out.push_back(e.opcode());
    return out;
  }
  // The reservation commands the drive received, in order.
  std::vector<uint8_t> reservation_commands(int inst) {
    std::vector<uint8_t> out;
    // PERSISTENT RESERVE IN changes nothing on the drive but is listed too, so that a test can see
    // the driver read a reservation back: a fresh persistent reservation shows as OUT, OUT, IN.
    for (uint8_t op : opcodes(inst))
      if (op == OP_RESERVE6 || op == OP_PR_OUT || op == OP_PR_IN || op == OP_RELEASE6) out.push_back(op);
    return out;
  }
  // Counts from the last clear of the device's log; without a clear, the commands of attach are in
  // the number as well.
  size_t count(int inst, uint8_t opcode) { return cdbs(inst).entries_for(opcode).size(); }
  // Matches any part of the captured text, so an expected message may stop short of a varying
  // number, as "_open: reserve failure (rc " does.
  bool logged(const std::string& text) { return cap_.sink().contains(text); }

  // A drive of the given product with the rest at the fixture's defaults: one path, a cartridge
  // loaded, no node properties. The serial number needs no care here, since add_drive makes it
  // unique.
  static NodeDeviceDesc model(const char* product) {
    NodeDeviceDesc s;
    s.id = drvtest::drive_identity(product);
    return s;
  }

  // As a member it captures from before SetUp, so messages of attach are in it too. Table tests
  // call take() just before the open, to keep text from an earlier case from satisfying a later
  // check.
  plat::ScopedCapture cap_;
};

// Alternating ABORTED COMMAND and GOOD for the first 90 commands.
std::string alternating_aborted() {
  // n runs over 1, 3, 5 up to 89, which gives 45 rules, each aborting one odd-numbered TEST UNIT
  // READY and leaving the even ones to succeed. The script outlasts the 40 commands the loop is
  // expected to send, so it is the loop's own limit that ends it.
  std::string s;
  for (int n = 1; n < 90; n += 2) s += "op=0 sense=B/00/00 nth=" + std::to_string(n) + "\n";
  return s;
}

// ---------------------------------------------------------------------------
// TEST UNIT READY loop
// ---------------------------------------------------------------------------

struct TurCase {
  const char* name;
  std::string script;
  int flags;
  int rc;
  // TEST UNIT READY commands expected in the open, the repeated ones included.
  size_t turs;
  // Expected readiness after the open. It also decides whether a READ POSITION is expected.
  uint8_t medium_ready;
  const char* message;  // logged when set
};

TEST_F(OpenPrepareTest, TestUnitReadyLoopUnderFaultScripts) {
  // The counts pin down the retry rules. One abort costs three commands: the abort and then two
  // good answers in a row. Four aborts in a row give EIO, but the alternating script has 20 aborts
  // in 40 commands and still opens, so only consecutive ones count towards that limit. There, two
  // good answers never come together, and the loop stops at its cap on command 40, an even one
  // that succeeds. A reservation conflict is retried until the tenth, which gives EBUSY.
  const TurCase cases[] = {
      {"good", "", FREAD, 0, 1, 1, nullptr},
      {"no_cartridge", "op=0 sense=2/3A/00 times=0", FREAD, EIO, 1, 0,
       "_open: test_unit_ready failure\n"},
      {"no_cartridge_ndelay", "op=0 sense=2/3A/00 times=0", FREAD | FNDELAY, 0, 1, 0, nullptr},
      {"no_cartridge_nonblock", "op=0 sense=2/3A/00 times=0", FREAD | FNONBLOCK, 0, 1, 0, nullptr},
      {"conflict_ten_times", "op=0 status=0x18 times=10", FREAD, EBUSY, 10, 0,
       "_open: test_unit_ready failure (Reserve Conflict)"},
      {"conflict_once", "op=0 status=0x18 times=1", FREAD, 0, 2, 1, nullptr},
      {"aborted_then_good", "op=0 sense=B/00/00 times=1", FREAD, 0, 3, 1, nullptr},
      {"aborted_four_times", "op=0 sense=B/00/00 times=4", FREAD, EIO, 4, 0,
       "_open: test_unit_ready failure (SK 0xB)"},
      {"aborted_good_alternating_hits_the_cap", alternating_aborted(), FREAD, 0, 40, 1, nullptr},
  };
  // Each case attaches a drive of its own, so a node left open or a retry count from one case
  // cannot reach the next. The nodes opened here are closed by the tear-down.
  for (const TurCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int inst = add_drive();
    script(inst, c.script.c_str());
    cdbs(inst).clear();
    cap_.sink().take();
    auto [rc, dev] = open(inst, 0, c.flags);
    unit* un = unit_of(inst);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(count(inst, OP_TUR), c.turs);
    // Success and readiness are separate results: without a cartridge, FNDELAY or FNONBLOCK makes
    // the open return 0 while medium_ready stays 0.
    EXPECT_EQ(un->medium_ready, c.medium_ready);
    EXPECT_EQ(un->tape_state, rc == 0 ? NODE_OPEN : NODE_CLOSED);
    // The busy flag must be free whichever way the open ended; a failed open that kept it would
    // leave the unit marked as in use.
    EXPECT_EQ(un->KOV_busy, 0);
    if (c.message != nullptr) {
      EXPECT_TRUE(logged(c.message));
    }
    if (rc != 0) {
      EXPECT_EQ(count(inst, OP_MODE_SENSE10), 0u) << "a failed loop ends the open";
    }
    // Without a cartridge the tape's position is not asked for.
    EXPECT_EQ(count(inst, OP_READ_POSITION), rc == 0 && c.medium_ready != 0 ? 1u : 0u);
    // The rules with times=0 do not run out, so they are removed before the tear-down closes and
    // detaches this drive.
    device(inst).faults().clear();
  }
}

// The single conflict is retried and the open succeeds, yet resconf_busy stays at 1 for the whole
// session. The second open finds the rule used up, meets no conflict and must bring the flag back
// to 0.
TEST_F(OpenPrepareTest, ConflictAtReadinessKeepsTheConflictHookQuietUntilTheNextOpen) {
  const int inst = add_drive();
  script(inst, "op=0 status=0x18 times=1");
  auto [rc, dev] = open(inst, 0, FREAD);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(unit_of(inst)->resconf_busy, 1);
  close(dev, FREAD);
  force_closed(unit_of(inst));
  ASSERT_EQ(open(inst, 0, FREAD).rc, 0);
  EXPECT_EQ(unit_of(inst)->resconf_busy, 0);
}

// ---------------------------------------------------------------------------
// Reservation
// ---------------------------------------------------------------------------

struct ReserveCase {
  const char* name;
  const char* product;
  // Node properties, which have to be in place before attach; that is why each case builds a new
  // device.
  std::vector<std::pair<std::string, int>> props;
  // Chooses add_changer and the MINOR_CHANGER node instead of add_drive and the plain tape node.
  bool library;
  std::vector<uint8_t> sent;  // reservation commands of the open, in order
  // The expected choice of method, which is independent of whether a reservation is made: with
  // auto-reserve off, the LTO drive sends nothing and still has use_pr at 1.
  uint8_t use_pr;
};

// Persistent reservation is expected when the model is capable of it and either failover is on, as
// it is without a dpf_support property, or reserve_type is 3. Otherwise the open sends one
// RESERVE(6), even where reserve_type 3 asks for more than the model can do. With auto-reserve at
// 0 no reservation command goes out and reserved stays 0.
TEST_F(OpenPrepareTest, ReservationByModelAndSettings) {
  const std::vector<ReserveCase> cases = {
      // PR capable, SCSI-2 reservation type, data path failover off.
      {"lto_reserve6", "KVX7720-TD2", {{"dpf_support", 0}}, false, {OP_RESERVE6}, 0},
      {"lto_reserve_type_3", "KVX7720-TD2", {{"dpf_support", 0}, {"reserve_type", 3}}, false,
       {OP_PR_OUT, OP_PR_OUT, OP_PR_IN}, 1},
      {"lto_failover", "KVX7720-TD2", {}, false, {OP_PR_OUT, OP_PR_OUT, OP_PR_IN}, 1},
      {"not_pr_capable", "06251F01", {{"reserve_type", 3}}, false, {OP_RESERVE6}, 0},
      {"library", "KVX7723-TL", {}, true, {OP_RESERVE6}, 0},
      {"auto_reserve_off", "KVX7720-TD2", {{"auto-reserve", 0}}, false, {}, 1},
      {"library_auto_reserve_off", "KVX7723-TL", {{"auto-reserve", 0}}, true, {}, 0},
  };
  for (const ReserveCase& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDeviceDesc spec = c.library ? drvtest::changer_desc(c.product) : model(c.product);
    spec.props = c.props;
    const int inst = c.library ? add_changer(spec) : add_drive(spec);
    cdbs(inst).clear();
    auto [rc, dev] = open(inst, c.library ? MINOR_CHANGER : 0, FREAD);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(reservation_commands(inst), c.sent);
    unit* un = unit_of(inst);
    EXPECT_EQ(un->reserved, c.sent.empty() ? 0 : 1);
    EXPECT_EQ(un->use_pr, c.use_pr);
  }
}

TEST_F(OpenPrepareTest, RetainedScsi2ReservationBecomesAPersistentOne) {
  const int inst = add_drive(model("KVX7720-TD2"));
  unit* un = unit_of(inst);
  // Set by hand to what a session that kept its reservation leaves behind. In these tests
  // reserve_kind 1 stands for a SCSI-2 reservation and 3 for a persistent one.
  un->res_retained = 1;
  un->reserve_kind = 1;
  cdbs(inst).clear();
  ASSERT_EQ(open(inst, 0, FREAD).rc, 0);
  const std::vector<uint8_t> ops = opcodes(inst);
  // The PERSISTENT RESERVE OUT is searched for from the release onwards, so this checks the order
  // as well as the presence: the old reservation has to be gone before the new kind is made.
  const auto release = std::find(ops.begin(), ops.end(), OP_RELEASE6);
  ASSERT_NE(release, ops.end());
  EXPECT_NE(std::find(release, ops.end(), OP_PR_OUT), ops.end()) << "released, then reserved again";
  EXPECT_EQ(un->res_retained, 1);
  EXPECT_EQ(un->reserved, 1);
}

// Kind 3 is already the method this drive uses, so nothing has to be converted. The open begins by
// reading the reservation back, and RELEASE(6), which belongs to the SCSI-2 case, must not appear.
TEST_F(OpenPrepareTest, RetainedPersistentReservationIsReadBack) {
  const int inst = add_drive(model("KVX7720-TD2"));
  unit* un = unit_of(inst);
  un->res_retained = 1;
  un->reserve_kind = 3;
  cdbs(inst).clear();
  ASSERT_EQ(open(inst, 0, FREAD).rc, 0);
  const std::vector<uint8_t> sent = reservation_commands(inst);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), OP_PR_IN) << "the retained reservation is checked first";
  EXPECT_EQ(std::count(sent.begin(), sent.end(), OP_RELEASE6), 0);
  EXPECT_EQ(un->reserved, 1);
}

// The persistent reservation of an open by what the last session retained:
// each branch with its command failing, and each way through.
struct RetainedCase {
  const char* name;
  uint8_t res_retained;
  uint8_t reserve_kind;
  const char* script;
  const char* message;  // nullptr: the open succeeds
  // These two show how far a failed open got. When the release is refused, the old state stands at
  // 1 and 1. When the release worked and the persistent reservation after it is refused, nothing
  // is held any more and both end at 0.
  uint8_t retained_after;
  uint8_t kind_after;
};

// With nothing retained a persistent reservation is made from scratch; kind 3 is read back with
// PERSISTENT RESERVE IN; kind 1 is released and then made persistent; another kind goes straight
// to PERSISTENT RESERVE OUT. Every way through ends with kind 3. The failing rows refuse the
// command their branch depends on, and since each branch logs its own text, the message proves
// which one ran.
TEST_F(OpenPrepareTest, PersistentReservationBranchesByTheRetainedReservation) {
  const RetainedCase cases[] = {
      {"fresh", 0, 0, "", nullptr, 0, 3},
      {"fresh_refused", 0, 0, "op=0x5f sense=5/24/00 times=0",
       "_open: persistent reservation failed (rc ", 0, 0},
      {"retained_persistent", 1, 3, "", nullptr, 1, 3},
      {"retained_persistent_unreadable", 1, 3, "op=0x5e sense=5/24/00 times=0",
       "_open: persistent reserve failure (rc ", 1, 3},
      {"retained_scsi2", 1, 1, "", nullptr, 1, 3},
      {"retained_scsi2_release_refused", 1, 1, "op=0x17 sense=5/24/00 times=0",
       "_open: release_6 failure (rc ", 1, 1},
      {"retained_scsi2_persistent_refused", 1, 1, "op=0x5f sense=5/24/00 times=0",
       "_open: Fail to persist reservation (rc ", 0, 0},
      {"retained_other_kind", 1, 0, "", nullptr, 1, 3},
      {"retained_other_kind_refused", 1, 0, "op=0x5f sense=5/24/00 times=0",
       "_open: persist reservation failed (rc ", 1, 0},
  };
  for (const RetainedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int inst = add_drive(model("KVX7720-TD2"));  // failover on: persistent reservation
    unit* un = unit_of(inst);
    un->res_retained = c.res_retained;
    un->reserve_kind = c.reserve_kind;
    // Starts at 1 so that both outcomes show: a successful reservation clears it, a failed open
    // leaves it alone.
    un->app_preempted = 1;
    script(inst, c.script);
    cdbs(inst).clear();
    cap_.sink().take();
    auto [rc, dev] = open(inst, 0, FREAD);
    EXPECT_EQ(un->use_pr, 1);
    EXPECT_EQ(un->res_retained, c.retained_after);
    EXPECT_EQ(un->reserve_kind, c.kind_after);
    if (c.message == nullptr) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(un->reserved, 1);
      EXPECT_EQ(un->app_preempted, 0);
      continue;
    }
    // From here on only the failing rows are checked; the successful ones have left the loop body
    // above.
    EXPECT_NE(rc, 0);
    EXPECT_TRUE(logged(c.message));
    EXPECT_EQ(un->reserved, 0);
    EXPECT_EQ(un->app_preempted, 1) << "left as the failed open found it";
    EXPECT_EQ(count(inst, OP_MODE_SENSE10), 0u) << "exit A: before the mode pages";
    EXPECT_EQ(un->tape_state, NODE_CLOSED);
    EXPECT_EQ(un->KOV_busy, 0);
    EXPECT_EQ(un->control_busy, 0);
  }
}

TEST_F(OpenPrepareTest, FailedReservationClosesTheNodeBeforeTheModePages) {
  NodeDeviceDesc spec = model("KVX7720-TD2");
  // Failover off makes this drive use RESERVE(6), the command the script answers with a conflict.
  // With failover on, the open would send persistent commands and never meet the rule.
  spec.props = {{"dpf_support", 0}};
  const int inst = add_drive(spec);
  script(inst, "op=0x16 status=0x18 times=0");
  auto [rc, dev] = open(inst, 0, FREAD);
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(logged("_open: reserve failure (rc "));
  // Exit A is the way out for a failure up to and including the reservation, before there is
  // anything to release. The log was not cleared after attach, so the zero counts cover attach and
  // open together.
  EXPECT_EQ(count(inst, OP_MODE_SENSE10), 0u);
  EXPECT_EQ(count(inst, OP_RELEASE6), 0u) << "exit A gives no reservation up";
  EXPECT_EQ(unit_of(inst)->tape_state, NODE_CLOSED);
}

// ---------------------------------------------------------------------------
// Write protection
// ---------------------------------------------------------------------------

TEST_F(OpenPrepareTest, WriteProtectedCartridgeOpensForReadingOnly) {
  NodeDeviceDesc spec = model("KVX7720-TD2");
  spec.props = {{"dpf_support", 0}};
  spec.options.media.write_protected = true;
  const int inst = add_drive(spec);
  unit* un = unit_of(inst);

  auto [rc, dev] = open(inst, 0, FREAD | FWRITE);
  EXPECT_EQ(rc, EACCES);
  EXPECT_TRUE(logged("_open: Tape is write-protected.\n"));
  const std::vector<uint8_t> ops = opcodes(inst);
  // The protection is learned from the MODE SENSE header, which is read after the reservation was
  // made. The release is therefore looked for only behind that command.
  const auto sense = std::find(ops.begin(), ops.end(), OP_MODE_SENSE10);
  ASSERT_NE(sense, ops.end());
  EXPECT_NE(std::find(sense, ops.end(), OP_RELEASE6), ops.end()) << "the reservation is given up";
  EXPECT_EQ(un->tape_state, NODE_CLOSED);
  EXPECT_EQ(un->KOV_busy, 0);
  EXPECT_EQ(un->control_busy, 0);

  // The unit is opened again without force_closed, which shows that the refused open left it
  // usable and that protection matters only with FWRITE.
  EXPECT_EQ(open(inst, 0, FREAD).rc, 0);
  EXPECT_EQ(un->tape_state, NODE_OPEN);
}

TEST_F(OpenPrepareTest, FailureAfterAPersistentReservationGivesItUp) {
  NodeDeviceDesc spec = model("KVX7720-TD2");  // failover on: persistent reservation
  spec.options.media.write_protected = true;
  const int inst = add_drive(spec);
  cdbs(inst).clear();
  EXPECT_EQ(open(inst, 0, FREAD | FWRITE).rc, EACCES);
  const std::vector<uint8_t> ops = opcodes(inst);
  const auto sense = std::find(ops.begin(), ops.end(), OP_MODE_SENSE10);
  ASSERT_NE(sense, ops.end());
  // Making the reservation also sends PERSISTENT RESERVE OUT, so only one that follows the MODE
  // SENSE can be the release. RELEASE(6) must not be used here, as it belongs to the other kind of
  // reservation.
  EXPECT_NE(std::find(sense, ops.end(), OP_PR_OUT), ops.end()) << "persistent release";
  EXPECT_EQ(std::find(sense, ops.end(), OP_RELEASE6), ops.end());
  // Looks at the state of the emulated drive and not at the log, so a release command that was
  // sent but had no effect would fail here.
  EXPECT_EQ(device(inst).reservations().holder, -1) << "the drive holds no reservation";
}

TEST_F(OpenPrepareTest, WithoutACartridgeWriteProtectionIsNotChecked) {
  NodeDeviceDesc spec;
  spec.options.media.write_protected = true;
  const int inst = add_drive(spec);
  script(inst, "op=0 sense=2/3A/00 times=0");
  // The cartridge is loaded and protected, but readiness reports none. FNDELAY takes the open past
  // that, and with no ready medium the FWRITE request does not end in EACCES.
  EXPECT_EQ(open(inst, 0, FREAD | FWRITE | FNDELAY).rc, 0);
}

// ---------------------------------------------------------------------------
// Mode pages
// ---------------------------------------------------------------------------

// The last MODE SELECT(10) list as sent: 8-byte header, 8-byte block
// descriptor, the page.
constexpr size_t DSP = 3;
// Bytes 12 to 15, the second half of the block descriptor. The length proper is the last three;
// the byte in front of them is reserved, so reading four gives the same number as long as it is 0.
constexpr size_t BLOCK_LENGTH = 8 + 4;
constexpr size_t PAGE = 16;

struct PageCase {
  const char* name;
  const char* product;
  std::vector<std::pair<std::string, int>> props;
  uint8_t iface_type;  // 0: as attach found it
  minor_t bits;
  uint32_t block_length;  // in the block descriptor sent
  uint8_t buffered;       // bits 6-4 of the device-specific byte
  size_t selects;         // MODE SELECT commands of the open
};

// In variable-block mode the descriptor carries a dummy length of 2, unless alt_vb_sili is 0 or
// the interface type is 3; then it carries the configured size, which is 0. A fixed size such as
// 512 goes out as it is. Compression is a byte in page 0x10, and on the LTO4 model the compression
// minor adds a second MODE SELECT with page 0x0F.
TEST_F(OpenPrepareTest, ModePagesSentAtOpen) {
  const std::vector<PageCase> cases = {
      {"variable_dummy_block", "KVX7720-TD2", {}, 0, 0, 2, 1, 1},
      {"fixed_block", "KVX7720-TD2", {{"block_size", 512}, {"buffering", 3}}, 0, 0, 512, 3, 1},
      {"variable_without_sili", "KVX7720-TD2", {{"alt_vb_sili", 0}}, 0, 0, 0, 1, 1},
      {"sas_takes_the_block_size", "KVX7720-TD2", {}, 3, 0, 0, 1, 1},
      {"compression_lto2_no_page_0f", "KVX7720-TD2", {}, 0, MINOR_COMPRESS, 2, 1, 1},
      {"compression_lto4_page_0f", "KVX7720-TD4", {}, 0, MINOR_COMPRESS, 2, 1, 2},
      {"lto4_without_compression", "KVX7720-TD4", {}, 0, 0, 2, 1, 1},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDeviceDesc spec = model(c.product);
    spec.props = c.props;
    const int inst = add_drive(spec);
    unit* un = unit_of(inst);
    // Overwritten between attach and open, because attach has already filled it in and the open
    // works from the unit's value.
    if (c.iface_type != 0) un->iface_type = c.iface_type;
    cdbs(inst).clear();
    ASSERT_EQ(open(inst, c.bits, FREAD).rc, 0);
    EXPECT_EQ(count(inst, OP_MODE_SELECT10), c.selects);
    EXPECT_EQ(drive(inst).block_size(), c.block_length);
    // The buffer holds only the last list sent. After two MODE SELECTs that is page 0x0F, so the
    // checks of page 0x10 further down apply to the cases with a single one.
    const uint8_t* list = un->mode_buf;
    if (c.selects == 2) {  // page 0x0F came last, with DCE
      EXPECT_EQ(list[PAGE] & 0x3F, 0x0F);
      EXPECT_EQ(list[PAGE + 2] & 0x80, 0x80);
      continue;
    }
    EXPECT_EQ(list[PAGE] & 0x3F, 0x10);
    EXPECT_EQ(get_be(std::span<const uint8_t>(list, 16), BLOCK_LENGTH, 4), c.block_length);
    // The buffered mode sits in bits 4 to 6: with buffering 3 the byte has 0x30 set, and shifting
    // and masking gives 3 again.
    EXPECT_EQ((list[DSP] >> 4) & 7, c.buffered);
    EXPECT_EQ(list[PAGE + 14], (c.bits & MINOR_COMPRESS) != 0 ? 1 : 0);
  }
}

// Without the ten-byte form the device-specific byte is byte 2 of the
// four-byte header: write protection is read there and the buffered mode
// sent there.
TEST_F(OpenPrepareTest, SixByteHeaderFormCarriesWriteProtectionAndBufferedMode) {
  constexpr size_t DSP6 = 2;
  constexpr size_t BLOCK_LENGTH6 = 4 + 4;
  constexpr size_t PAGE6 = 4 + 8;
  struct Case {
    const char* name;
    bool write_protected;
    int flags;
    int rc;
  } cases[] = {
      {"writable", false, FREAD | FWRITE, 0},
      {"protected_for_reading", true, FREAD, 0},
      {"protected_for_writing", true, FREAD | FWRITE, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDeviceDesc spec = model("KVX7720-TD2");
    spec.props = {{"dpf_support", 0}, {"block_size", 512}, {"buffering", 3}};
    spec.options.media.write_protected = c.write_protected;
    const int inst = add_drive(spec);
    unit* un = unit_of(inst);
    // Turned off after attach and only around the open; the unit's own use_md_sns_10 follows it,
    // as checked below. It is put back before the checks so that the next case attaches with the
    // ten-byte form.
    KOV_use_md_sns_10 = 0;
    cdbs(inst).clear();
    auto [rc, dev] = open(inst, MINOR_COMPRESS, c.flags);
    KOV_use_md_sns_10 = 1;
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(un->use_md_sns_10, 0);
    EXPECT_EQ(count(inst, OP_MODE_SENSE10), 0u);
    if (rc != 0) {
      // 0x15 is MODE SELECT(6). The protected tape is recognised from the header read earlier, so
      // the open ends before any page goes out.
      EXPECT_EQ(count(inst, 0x15), 0u) << "no page sent to a protected tape";
      EXPECT_EQ(un->tape_state, NODE_CLOSED);
      continue;
    }
    ASSERT_EQ(count(inst, 0x15), 1u);  // page 0x10 (an LTO2 has no page 0x0F)
    const uint8_t* list = un->mode_buf;
    EXPECT_EQ((list[DSP6] >> 4) & 7, 3);
    // The header is four bytes here, so the length field moves from byte 12 to byte 8 and the page
    // from byte 16 to byte 12.
    EXPECT_EQ(get_be(std::span<const uint8_t>(list, 16), BLOCK_LENGTH6, 4), 512u);
    EXPECT_EQ(list[PAGE6] & 0x3F, 0x10);
    EXPECT_EQ(list[PAGE6 + 14], 1) << "compression from the minor";
    EXPECT_EQ(drive(inst).block_size(), 512u);
    close(dev, c.flags);
    force_closed(un);
  }
}

TEST_F(OpenPrepareTest, SasBlockSizeNotAMultipleOfFourIsNamedWhenPage10Fails) {
  NodeDeviceDesc spec = model("KVX7720-TD2");
  spec.props = {{"block_size", 6}, {"dpf_support", 0}};
  const int inst = add_drive(spec);
  unit_of(inst)->iface_type = 3;
  // The refusal comes from the drive's script. The message about the block size is an explanation
  // added to the failure of page 0x10: 6 is not a multiple of 4 and the interface type is 3.
  script(inst, "op=0x55 sense=5/26/00 times=0");
  auto [rc, dev] = open(inst, 0, FREAD);
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(logged("_open: MODE_SELECT pg 0x10 failure \n"));
  EXPECT_TRUE(logged("_open: Open failure: The block size must be multiple of 4 for SAS drive! \n"));
  // Exit B is the way out for failures after the reservation. Unlike exit A it gives the
  // reservation up, here with the RELEASE(6) that matches a RESERVE(6).
  EXPECT_EQ(count(inst, OP_RELEASE6), 1u) << "exit B";
  EXPECT_EQ(unit_of(inst)->tape_state, NODE_CLOSED);
}

// An aborted MODE SENSE is repeated in the same form and the fourth abort ends the open with EIO.
// A command refused with sense key 5 is not repeated: the six-byte form is tried once instead, and
// its result decides between success and EINVAL, the 22 in the message.
TEST_F(OpenPrepareTest, ModeSenseRetriesAbortedAndFallsBackToTheSixByteForm) {
  struct Case {
    const char* name;
    const char* script;
    int rc;
    size_t sense10;
    size_t sense6;
    const char* message;
  } cases[] = {
      {"aborted_once", "op=0x5a sense=B/00/00 times=1", 0, 2, 0, nullptr},
      {"aborted_four_times", "op=0x5a sense=B/00/00 times=4", EIO, 4, 0,
       "_open: mode_sense failure (Sense key 0xB)\n"},
      {"ten_byte_form_refused", "op=0x5a sense=5/20/00 times=1", 0, 1, 1, nullptr},
      {"both_forms_refused", "op=0x5a sense=5/20/00 times=1\nop=0x1a sense=5/20/00 times=1", EINVAL, 1,
       1, "_open: mode_sense failure, rc 22\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDeviceDesc spec = model("KVX7720-TD2");
    spec.props = {{"dpf_support", 0}};
    const int inst = add_drive(spec);
    script(inst, c.script);
    cdbs(inst).clear();
    cap_.sink().take();
    auto [rc, dev] = open(inst, 0, FREAD);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(count(inst, OP_MODE_SENSE10), c.sense10);
    EXPECT_EQ(count(inst, 0x1A), c.sense6);
    if (c.message != nullptr) {
      EXPECT_TRUE(logged(c.message));
      EXPECT_EQ(count(inst, OP_RELEASE6), 1u) << "exit B";
    }
    if (c.sense6 != 0 && rc == 0) {
      // The fallback is remembered in the unit, so the MODE SELECT that follows uses the six-byte
      // form as well and a drive without the ten-byte form is not asked again.
      EXPECT_EQ(unit_of(inst)->use_md_sns_10, 0);
      EXPECT_EQ(count(inst, 0x15), 1u) << "the pages go in the six-byte form too";
    }
  }
}

// Exits A and B clear the dynamic runtime attributes; the failed standard
// INQUIRY and the page 0x01 failure leave them.
TEST_F(OpenPrepareTest, RuntimeAttributesAtOpenAndTheirClearOnFailure) {
  struct Case {
    const char* name;
    const char* script;
    // With 0 the open sends no page 0x01. In the row where each MODE SELECT is refused, that lets
    // it get as far as page 0x10, since refusals of the two pages before do not stop it. With 1,
    // page 0x01 is the third MODE SELECT, and nth=3 hits exactly that one.
    int16_t recov_opts;
    bool fails;
    // One command sets the attributes at open; a second appears when the failure path clears them
    // again.
    size_t attribute_commands;
    const char* message;
  } cases[] = {
      {"opens", "", 0, false, 1, nullptr},
      {"not_ready_exit_a", "op=0 sense=2/3A/00 times=0", 0, true, 2, "_open: test_unit_ready failure\n"},
      {"inquiry_fails_before_the_clear", "op=0x12 sense=4/44/00 times=0", 0, true, 1,
       "_open: inquiry failure\n"},
      {"page_10_fails", "op=0x55 sense=5/26/00 times=0", 0, true, 2, "_open: MODE_SELECT pg 0x10 failure \n"},
      {"page_01_fails", "op=0x55 nth=3 sense=5/26/00 times=1", 1, true, 1,
       "_open: MODE_SELECT pg 0x01 failure \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDeviceDesc spec = model("06419E08");  // model 43
    spec.options.runtime_attributes = true;
    spec.props = {{"limit_read_recov", 1}};
    const int inst = add_drive(spec);
    // A precondition of the counts below: if attach had not found the feature on the drive, no
    // attribute command would be expected at all.
    ASSERT_EQ(unit_of(inst)->Dynamic_Runtime_Attribute, 1);
    KOV_set_recov_opts = c.recov_opts;
    script(inst, c.script);
    cdbs(inst).clear();
    cap_.sink().take();
    auto [rc, dev] = open(inst, 0, FREAD);
    EXPECT_EQ(rc != 0, c.fails);
    EXPECT_EQ(count(inst, 0xD2), c.attribute_commands);
    if (c.message != nullptr) {
      EXPECT_TRUE(logged(c.message));
    }
    EXPECT_EQ(unit_of(inst)->tape_state, rc == 0 ? NODE_OPEN : NODE_CLOSED);
  }
}

TEST_F(OpenPrepareTest, EnterpriseDriveSelectsItsPagesBeforeThePage10) {
  const int inst = add_drive(model("06419E08"));  // model 43: pages 0x25, 0x21, 0x01, 0x10
  cdbs(inst).clear();
  auto [rc, dev] = open(inst, 0, FREAD);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(count(inst, OP_MODE_SELECT10), 4u);
  // Of this drive's pages only page 0x01 depends on this setting, so the second open sends 0x25,
  // 0x21 and 0x10.
  KOV_set_recov_opts = 0;
  close(dev, FREAD);
  force_closed(unit_of(inst));
  cdbs(inst).clear();
  ASSERT_EQ(open(inst, 0, FREAD).rc, 0);
  EXPECT_EQ(count(inst, OP_MODE_SELECT10), 3u) << "no recovery limits";
  unit* un = unit_of(inst);
  EXPECT_EQ(un->mode_data.page_25[8] & 0x01, 0x01);
  EXPECT_EQ(un->mode_data.page_25[9], 0);
  EXPECT_EQ(un->mode_data.page_25[10], 0);
  EXPECT_EQ(un->mode_pages_pending, 0);
}

// Of the enterprise pages only page 0x01 ends the open: page 0x25 is sent
// for what it is worth, the time of day is only logged.
TEST_F(OpenPrepareTest, EnterprisePagesThatDoNotStopTheOpen) {
  struct Case {
    const char* name;
    int nth;  // the MODE SELECT refused: 1 page 0x25, 2 page 0x21, 3 page 0x01
    int rc;
    const char* message;
  } cases[] = {
      {"page_25_refused", 1, 0, nullptr},
      {"time_of_day_refused", 2, 0, "_open: MODE_SELECT pg 0x21 failure \n"},
      {"recovery_limits_refused", 3, EINVAL, "_open: MODE_SELECT pg 0x01 failure \n"},
  };
  // Raised above the level of SetUp so that the more detailed messages about these pages are
  // captured too.
  KOV_trc[CL_BASE] = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDeviceDesc spec = model("06419E08");  // model 43
    spec.props = {{"dpf_support", 0}};
    const int inst = add_drive(spec);
    script(inst, ("op=0x55 sense=5/26/00 times=1 nth=" + std::to_string(c.nth)).c_str());
    cdbs(inst).clear();
    cap_.sink().take();
    auto [rc, dev] = open(inst, 0, FREAD);
    EXPECT_EQ(rc, c.rc);
    if (c.message != nullptr) {
      EXPECT_TRUE(logged(c.message));
    }
    // A refused command is in the log as well. When page 0x01 is refused, the count is 3 for pages
    // 0x25, 0x21 and 0x01; in the other rows page 0x10 makes it 4.
    EXPECT_EQ(count(inst, OP_MODE_SELECT10), rc == 0 ? 4u : 3u) << "page 0x10 follows unless page 0x01 failed";
    EXPECT_EQ(unit_of(inst)->tape_state, rc == 0 ? NODE_OPEN : NODE_CLOSED);
    if (rc == 0) close(dev, FREAD);
    force_closed(unit_of(inst));
  }
}

TEST_F(OpenPrepareTest, UnconditionalRecoveryLimitsOverrideTheSettings) {
  NodeDeviceDesc spec = model("06419E08");
  spec.props = {{"limit_read_recov", -1}, {"limit_write_recov", -1}};
  const int inst = add_drive(spec);
  unit* un = unit_of(inst);
  cdbs(inst).clear();
  ASSERT_EQ(open(inst, 0, FREAD).rc, 0);
  EXPECT_EQ(count(inst, OP_MODE_SELECT10), 3u) << "both limits off: no page 0x01";
  // The result of the open was not kept, so the device number is taken from the unit.
  close(unit_of(inst)->devno, FREAD);
  force_closed(un);

  // The global switch wins over the two -1 settings of the node: both working values become 1 and
  // page 0x01 returns, raising the count from 3 to 4. It is reset right after the open so that it
  // acts on this one only.
  KOV_limit_recov = 1;
  cdbs(inst).clear();
  cap_.sink().take();
  ASSERT_EQ(open(inst, 0, FREAD).rc, 0);
  KOV_limit_recov = 0;
  EXPECT_TRUE(logged("_open: Unconditionally setting read & write recovery < 5 seconds!\n"));
  EXPECT_EQ(un->limit_read_recov.working, 1);
  EXPECT_EQ(un->limit_write_recov.working, 1);
  EXPECT_EQ(count(inst, OP_MODE_SELECT10), 4u);
}

// ---------------------------------------------------------------------------
// Append positioning and the position
// ---------------------------------------------------------------------------

TEST_F(OpenPrepareTest, AppendOnLtoEndsBetweenTheLastTwoFilemarks) {
  NodeDeviceDesc spec;
  spec.tape = {1024, 0, 1024, 1024, 0, 0};  // two files and the closing filemarks
  const int inst = add_drive(spec);
  auto [rc, dev] = open(inst, 0, FWRITE | FAPPEND);
  ASSERT_EQ(rc, 0);
  const emul::Cartridge& cart = cartridge(inst);
  const size_t pos = drive(inst).position();
  // Counting objects from 0, the filemarks are at 1, 4 and 5, so position 5 lies between the last
  // two. The next write replaces the filemark at 5 and keeps the one at 4, which leaves exactly
  // one filemark between the old data and the appended file.
  ASSERT_EQ(pos, 5u);
  EXPECT_EQ(cart.object(pos - 1).kind, emul::Cartridge::Kind::Filemark);
  EXPECT_EQ(cart.object(pos).kind, emul::Cartridge::Kind::Filemark);
  // Bytes 4 to 7 of the short READ POSITION data hold the logical position, high byte first. It
  // must agree with where the emulated drive really stands.
  EXPECT_EQ(get_be(unit_of(inst)->rdposdat_t, 4, 4), pos) << "READ POSITION at the same place";
}

TEST_F(OpenPrepareTest, AppendOnAnEnterpriseDriveSpacesOverSequentialFilemarks) {
  NodeDeviceDesc spec = model("06419E08");
  spec.tape = {1024, 0, 0};
  const int inst = add_drive(spec);
  cdbs(inst).clear();
  open(inst, 0, FWRITE | FAPPEND);
  const std::vector<emul::CdbLogEntry> spaces = cdbs(inst).entries_for(OP_SPACE);
  ASSERT_FALSE(spaces.empty());
  // The low three bits of byte 1 select what SPACE counts. Code 2 makes the drive look for
  // filemarks that follow each other directly.
  EXPECT_EQ(spaces[0].cdb[1] & 0x07, 2) << "sequential filemarks";
  // The count is in bytes 2 to 4. A count of 2 stops behind two adjacent filemarks, which on this
  // tape (a block and two filemarks) is the end of the recorded data.
  EXPECT_EQ(get_be(spaces[0].cdb, 2, 3), 2u);
}

// The back-space over the last filemark of an append answered as at the
// beginning of the tape (nothing moved): the open fails with EIO in
// variable- and in fixed-block mode alike.
TEST_F(OpenPrepareTest, AppendBackSpaceThatMovesNothingFailsInBothModes) {
  for (const int block_size : {0, 512}) {
    SCOPED_TRACE(block_size == 0 ? "variable" : "fixed");
    NodeDeviceDesc spec = model("06407B01");
    spec.props = {{"block_size", block_size}};
    spec.tape = {512, 0, 0};
    const int inst = add_drive(spec);
    // The first SPACE goes over the two filemarks, the second comes back.
    script(inst, "op=0x11 nth=2 sense=0/00/04 eom info=1");
    cap_.sink().take();
    // The script reports 1 as the count not done, so of the one filemark to go back over none was
    // passed. The tape still stands behind both filemarks, and data appended there would have two
    // in front of it instead of one, so the open must not go on.
    EXPECT_EQ(open(inst, 0, FWRITE | FAPPEND).rc, EIO);
    EXPECT_TRUE(logged("_open: space failure\n"));
    EXPECT_EQ(unit_of(inst)->tape_state, NODE_CLOSED);
  }
}

TEST_F(OpenPrepareTest, PositionIsReadWithTheLogicalBlockForm) {
  NodeDeviceDesc spec;
  spec.tape = {512, 0};
  const int inst = add_drive(spec);
  ASSERT_EQ(open(inst, 0, FREAD).rc, 0);
  const std::vector<emul::CdbLogEntry> rp = cdbs(inst).entries_for(OP_READ_POSITION);
  ASSERT_EQ(rp.size(), 1u);
  EXPECT_EQ(rp[0].cdb[1] & 0x1F, 0) << "short form, logical block address";
  // The cartridge holds two objects, but an open without FAPPEND does not move the tape, so the
  // position read is 0.
  EXPECT_EQ(get_be(unit_of(inst)->rdposdat_t, 4, 4), 0u);
}

// ---------------------------------------------------------------------------
// System-managed encryption
// ---------------------------------------------------------------------------

struct EncryptionCase {
  const char* name;
  // The sys_encryption_write property: 0 has the drive write in the clear, 1 encrypted, and 2
  // leaves its mode as it is.
  int sew;
  int flags;
  const char* script;  // faults of the drive
  int rc;
  // The mode the open established, 0 or 1. It is 31 where none was: with setting 2, in an open for
  // reading, or after a failure.
  uint8_t sme_state;
  const char* message;  // logged when set
};

TEST_F(OpenPrepareTest, SystemManagedEncryptionWriteMode) {
  const EncryptionCase cases[] = {
      {"clear", 0, FWRITE, "", 0, 0, nullptr},
      {"encrypted", 1, FWRITE, "", 0, 1, nullptr},
      {"encrypted_append_refused", 1, FWRITE | FAPPEND, "", EINVAL, 31,
       "_open: Write from BOP is set for O_APPEND incorrectly!\n"},
      // The settings subpage refused: the open does not go on to write
      // in a mode the drive never took.
      {"encrypted_setup_refused", 1, FWRITE, "op=0x55 sense=5/26/00 times=1", EINVAL, 31,
       "_open: sys_encryption_write setup failure!\n"},
      {"clear_setup_refused", 0, FWRITE, "op=0x55 sense=5/26/00 times=1", EINVAL, 31,
       "_open: sys_encryption_write setup failure!\n"},
      {"left_alone", 2, FWRITE, "", 0, 31, nullptr},
      {"reading", 1, FREAD, "", 0, 31, nullptr},
  };
  for (const EncryptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDeviceDesc spec;  // model 29: encryption capable
    spec.options.encryption = true;
    spec.options.key_manager_type = 0x10;
    spec.props = {{"sys_encryption_write", c.sew}};
    spec.tape = {512, 0, 0};
    const int inst = add_drive(spec);
    unit* un = unit_of(inst);
    script(inst, c.script);
    cdbs(inst).clear();
    cap_.sink().take();
    auto [rc, dev] = open(inst, 0, c.flags);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(un->sew, c.sew);
    EXPECT_EQ(un->sme_state, c.sme_state);
    if (c.message != nullptr) {
      EXPECT_TRUE(logged(c.message));
    }
    if (rc != 0) {
      EXPECT_EQ(un->tape_state, NODE_CLOSED);
      // One MODE SELECT(10) is allowed because the refused settings subpage is itself sent with
      // that command and logged.
      EXPECT_LE(count(inst, OP_MODE_SELECT10), 1u) << "exit B before the tape node's pages";
      EXPECT_EQ(device(inst).reservations().holder, -1) << "the reservation is given up";
    }
    // 31 is not a write mode of the drive, so the two are compared only where the open set one.
    if (c.sme_state != 31) {
      EXPECT_EQ(drive(inst).encryption_write_mode(), c.sme_state);
    }
  }
}

// Setting the write mode at open reads and writes the encryption settings
// subpage, whose header has no block descriptor and no write protection:
// the tape node's settings are still built from the header the device
// preparation read.  So in every write-mode setting a fixed-block drive
// takes its block size with page 0x10 and fixed-block writes work, and a
// write-protected cartridge is refused for writing.
TEST_F(OpenPrepareTest, WriteModeAtOpenKeepsTheHeaderOfTheDevicePreparation) {
  for (const int sew : {0, 1, 2}) {
    SCOPED_TRACE("sys_encryption_write " + std::to_string(sew));
    NodeDeviceDesc spec;  // model 29: encryption capable
    spec.options.encryption = true;
    spec.props = {{"sys_encryption_write", sew}, {"block_size", 1024}};
    const int inst = add_drive(spec);
    auto [rc, dev] = open(inst, 0, FWRITE);
    ASSERT_EQ(rc, 0);
    const std::vector<emul::CdbLogEntry> selects = cdbs(inst).entries_for(OP_MODE_SELECT10);
    ASSERT_FALSE(selects.empty());
    EXPECT_EQ(drive(inst).block_size(), 1024u) << "page 0x10 carried the block size";
    // 4096 bytes at a block size of 1024 make four blocks in one write. The close of a tape just
    // written adds two filemarks, which gives the six objects counted below.
    const drvtest::NodeFixture::Moved w = write(dev, bytes(4096));
    EXPECT_EQ(w.rc, 0);
    EXPECT_EQ(w.bytes, 4096u);
    EXPECT_EQ(close(dev, FWRITE), 0);
    EXPECT_EQ(cartridge(inst).objects(), 4u + 2u) << "four blocks, two filemarks";

    NodeDeviceDesc ro = spec;
    ro.options.media.write_protected = true;
    const int protected_inst = add_drive(ro);
    cap_.sink().take();
    EXPECT_EQ(open(protected_inst, 0, FWRITE).rc, EACCES);
    EXPECT_TRUE(logged("_open: Tape is write-protected.\n"));
  }
}

// The open's first MODE SENSE(10) reads all pages and the second page 0x25, which is why nth=2
// picks the key path page. With the proxy on, its failure ends the open with EACCES; with the
// proxy off, the same script leaves the open at 0 and nothing is logged.
TEST_F(OpenPrepareTest, KeyPathPageFailureEndsTheOpenOnlyWithSystemManagedEncryption) {
  for (const int proxy : {1, 0}) {
    SCOPED_TRACE(proxy);
    NodeDeviceDesc spec;
    spec.options.encryption = true;
    spec.props = {{"sys_encryption_proxy", proxy}};
    const int inst = add_drive(spec);
    ASSERT_EQ(unit_of(inst)->ske, proxy);
    script(inst, "op=0x5a nth=2 sense=5/24/00 times=1");  // the page 0x25 MODE SENSE
    cap_.sink().take();
    auto [rc, dev] = open(inst, 0, FREAD);
    EXPECT_EQ(rc, proxy != 0 ? EACCES : 0);
    EXPECT_EQ(logged("_open:Open: Mode Sense page x25 failure!\n"), proxy != 0);
  }
}

// A drive without the encryption pages still opens: the first MODE SENSE shows that they are
// missing, page 0x25 is not asked for, and a message is logged. A capable drive limited to the
// six-byte form is refused with EINVAL, since the key path page is only asked for in the ten-byte
// form.
TEST_F(OpenPrepareTest, EncryptionCapabilityDecidesTheKeyPathPage) {
  struct Case {
    const char* name;
    bool encryption;  // the drive's pages 0x24/0x25
    int ten_byte;     // KOV_use_md_sns_10
    int rc;
    size_t sense10;   // MODE SENSE(10) commands: all pages, then page 0x25
    const char* message;
  } cases[] = {
      {"capable_and_enabled", true, 1, 0, 2, nullptr},
      {"not_capable", false, 1, 0, 1, "_open: The drive doesn't have encryption capable!\n"},
      {"six_byte_form_only", true, 0, EINVAL, 0, "_open: The encryption drive requests md_sns_10 support!\n"},
  };
  KOV_trc[CL_BASE] = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDeviceDesc spec;  // model 29: encryption capable
    spec.options.encryption = c.encryption;
    spec.options.key_manager_type = 0x10;  // system-managed: a valid key path
    spec.props = {{"sys_encryption_proxy", 1}};
    const int inst = add_drive(spec);
    unit* un = unit_of(inst);
    // Changed after attach and put back right after the open, so that only this open runs under
    // the setting of the case.
    KOV_use_md_sns_10 = c.ten_byte;
    cdbs(inst).clear();
    cap_.sink().take();
    auto [rc, dev] = open(inst, 0, FREAD);
    KOV_use_md_sns_10 = 1;
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(count(inst, OP_MODE_SENSE10), c.sense10);
    if (c.message != nullptr) {
      EXPECT_TRUE(logged(c.message));
    }
    // With the page read, the key path the drive reports decides the proxy.
    EXPECT_EQ(un->proxy_active, c.sense10 == 2 ? un->keypath_conf : 0);
    EXPECT_EQ(logged("_open: Tape drive has encryption capable 1, enable 1"), c.sense10 == 2);
    EXPECT_EQ(un->tape_state, rc == 0 ? NODE_OPEN : NODE_CLOSED);
    if (rc != 0) {
      EXPECT_EQ(device(inst).reservations().holder, -1) << "exit B gives the reservation up";
    }
    close(dev, FREAD);
    force_closed(un);
  }
}

// ---------------------------------------------------------------------------
// A changer open beside an open tape session
// ---------------------------------------------------------------------------

TEST_F(OpenPrepareTest, ChangerOpenLeavesTheOpenTapeSessionAlone) {
  NodeDeviceDesc spec = model("06407B01");
  // Gives the tape drive a changer as well, so that one unit has two nodes and both can be open at
  // once. The two opens then share the unit's fields, which is what makes this test necessary.
  spec.id.changer = true;
  const int inst = add_drive(spec);
  unit* un = unit_of(inst);
  ASSERT_EQ(open(inst, MINOR_NOREWIND | MINOR_BSD, FREAD | FWRITE).rc, 0);
  // The tape session wrote and has its bookkeeping.
  un->last_motion_cmd = 0x0A;
  // Together with the last command 0x0A, WRITE(6), this describes data written and not yet
  // followed by filemarks. The numbers set here are unlike those of a fresh open, so a reset by
  // the changer open would show.
  un->wfm_count = 0;
  un->wcnt = 4096;
  un->poscnt = 4;
  un->poscnt_valid = 1;
  un->blksz.working = 1024;
  un->ua_pending = 1;
  const uint8_t reserved = un->reserved;
  const size_t releases = count(inst, OP_RELEASE6);
  // Both forms are added up because the recovery may use either; only a rise in the total matters
  // below.
  const size_t selects = count(inst, OP_MODE_SELECT10) + count(inst, OP_MODE_SELECT6);

  ASSERT_EQ(open(inst, MINOR_CHANGER, FREAD).rc, 0);
  EXPECT_EQ(un->smc_state, NODE_OPEN);
  EXPECT_EQ(un->tape_state, NODE_OPEN);
  EXPECT_EQ(un->last_motion_cmd, 0x0A) << "the tape close still writes its filemarks";
  EXPECT_EQ(un->wcnt, 4096u);
  EXPECT_EQ(un->poscnt, 4u);
  EXPECT_EQ(un->poscnt_valid, 1u);
  EXPECT_EQ(un->blksz.working, 1024u);
  EXPECT_EQ(un->oflag, uint32_t(FREAD | FWRITE));
  // These two came from the minor bits of the tape open, no rewind and BSD behaviour. The
  // changer's device number has neither bit, so an open that took them over again would change
  // what the tape close does.
  EXPECT_EQ(un->rewind_on_close, 0);
  EXPECT_EQ(un->bsd_mode, 1);
  // The tape session's attention is served, not dropped: the first command
  // of the changer open runs its recovery (the tape node is open), which
  // sends the mode pages again.
  EXPECT_EQ(un->ua_pending, 0);
  EXPECT_GT(count(inst, OP_MODE_SELECT10) + count(inst, OP_MODE_SELECT6), selects)
      << "the recovery of the tape session ran";
  EXPECT_EQ(un->mode_pages_pending, 0);
  // The reservation covers the unit and not a single node, so the changer open must neither lose
  // it nor release it under the tape session.
  EXPECT_EQ(un->reserved, reserved);
  EXPECT_EQ(count(inst, OP_RELEASE6), releases);
  EXPECT_EQ(un->retry_delay, int64_t(ONE_HALF_SEC));
}

// ---------------------------------------------------------------------------
// Gateways
// ---------------------------------------------------------------------------

TEST_F(OpenPrepareTest, GatewayNodeOpensWithoutReadinessOrModePages) {
  const int inst = add_gateway();
  unit* un = unit_of(inst);
  ASSERT_EQ(un->model_code, MODEL_GATEWAY);
  cdbs(inst).clear();
  auto [rc, dev] = open(inst, 0, FREAD);
  ASSERT_EQ(rc, 0);
  // A gateway has a node state of its own, separate from tape_state and smc_state.
  EXPECT_EQ(un->sdg_state, NODE_OPEN);
  EXPECT_STREQ(un->node_kind, "sdg");
  EXPECT_EQ(un->retry_delay, int64_t(ONE_QUARTER_SEC));
  for (const uint8_t op : opcodes(inst)) EXPECT_EQ(op, 0x12) << "identity only";
  close(dev, FREAD);
  force_closed(un);
  // A gateway node can be opened for reading only; asking for FWRITE as well is refused with
  // EINVAL.
  EXPECT_EQ(open(inst, 0, FREAD | FWRITE).rc, EINVAL);
}

// A gateway row on the drive's own adapter, as attach of a gateway there
// leaves it; cleared again at the end.
class GatewayRow {
 public:
  // Needs an attached unit, because the row is tied to the drive's adapter through un->p_dinfp. It
  // takes the last slot of the table and points into map_, so it is valid only as long as this
  // object lives and the object must not be copied.
  GatewayRow(unit* un, std::vector<gate_map_row> map) : map_(std::move(map)) {
    row_ = &kov_gate_head[KOV_MAX_GATES - 1];
    // The row's own node only marks it taken; it is not the unit's.
    *row_ = gate_head_rec{reinterpret_cast<dev_info_t*>(&map_), un->p_dinfp, map_.size(),
                          map_.size() * sizeof(gate_map_row), map_.data()};
  }
  // Runs before map_ is destroyed, so the driver's table never refers to freed rows. Without it
  // the row would also be found by the attach and open of the next case.
  ~GatewayRow() { *row_ = gate_head_rec{}; }

 private:
  std::vector<gate_map_row> map_;
  gate_head_rec* row_;
};

TEST_F(OpenPrepareTest, DriveBehindAGatewayTakesItsLunMapping) {
  struct Case {
    const char* name;
    const char* product;
    uint16_t mapped_lun;  // the map's row; the drive sits at LUN 0
    int rc;
  } cases[] = {
      {"mapped", "06251C01", 0, 0},
      {"model_1_unmapped", "06251C01", 3, ENODEV},
      {"other_model_unmapped", "KVX7720-TD2", 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDeviceDesc spec = model(c.product);
    spec.props = {{"dpf_support", 0}};
    const int inst = add_drive(spec);
    unit* un = unit_of(inst);
    // A row gives the LUN the host sees and then the bus, target and LUN behind the gateway. The
    // drive sits at LUN 0, so the row for LUN 1 is there only to be passed over. With mapped_lun 0
    // the second row matches and yields bus 2, target 5 and LUN 7; with 3 no row does.
    GatewayRow row(un, {{1, 0, 0, 0}, {c.mapped_lun, 2, 5, 7}});
    cap_.sink().take();
    auto [rc, dev] = open(inst, 0, FREAD);
    EXPECT_EQ(rc, c.rc);
    // Being behind a gateway and having a mapping are recorded separately. An unmapped LUN ends
    // the open for the first product only; the other one opens with gw_mapped at 0.
    EXPECT_EQ(un->gw_behind, 1);
    EXPECT_EQ(un->gw_mapped, c.mapped_lun == 0 ? 1 : 0);
    if (c.mapped_lun == 0) {
      EXPECT_EQ(un->gw_bus, 2u);
      EXPECT_EQ(un->gw_target, 5u);
      EXPECT_EQ(un->gw_lun, 7u);
    }
    if (c.rc == ENODEV) {
      EXPECT_TRUE(logged("_open: Cannot obtain valid LUN mapping for device.\n"));
      // The mapping is looked up after the reservation was made, so this failure has to give it
      // up. Failover is off, which is why that shows as RELEASE(6).
      EXPECT_EQ(count(inst, OP_RELEASE6), 1u);
      EXPECT_EQ(un->tape_state, NODE_CLOSED);
    }
    close(dev, FREAD);
    force_closed(un);
  }
}

// ---------------------------------------------------------------------------
// Identity
// ---------------------------------------------------------------------------

TEST_F(OpenPrepareTest, IdentityAndLabelsAreReadAgain) {
  NodeDeviceDesc spec;
  spec.id.serial = "SER";
  spec.id.wwnn = 0x5000E11122223333ull;
  spec.id.wwpn = 0x5000E11122224444ull;
  const int inst = add_drive(spec);
  unit* un = unit_of(inst);
  // The labels, the serial number and both names are spoiled here, so the right values can only be
  // found afterwards if the open read the identity again.
  std::memset(un->sn_labels, 0, sizeof un->sn_labels);
  std::memcpy(un->serial, "STAL", 4);  // in the length attach gave
  un->wwnn = un->wwpn = 1;
  ASSERT_EQ(open(inst, 0, FREAD).rc, 0);
  // The fixture appends the instance to the serial number, and the first drive is instance 1.
  // "SER1" has the same four characters as the stale "STAL", so the length from attach still fits.
  EXPECT_STREQ(un->serial, "SER1");
  EXPECT_EQ(un->wwnn, spec.id.wwnn);
  EXPECT_EQ(un->wwpn, spec.id.wwpn);
  EXPECT_EQ(std::string(un->sn_labels[0]), std::string(un->product_id) + " S/N SER1");
  EXPECT_EQ(std::string(un->sn_labels[6]), std::string(un->product_id) + " S/N SER1 has been cleaned.");
}

// The identity attach established stands at open: a library whose serial
// number page counts four bytes beyond the serial number keeps the length
// attach gave it, and so does an enterprise drive whose serial number is
// also in the standard INQUIRY data; the labels carry that serial number.
TEST_F(OpenPrepareTest, OpenKeepsTheSerialNumberLengthOfAttach) {
  struct Case {
    const char* name;
    NodeDeviceDesc spec;
    minor_t node;
    const char* serial;  // the one attach made of "ABCDEFGHIJ" and the instance
  };
  NodeDeviceDesc library = drvtest::changer_desc("KVX7723-TL");  // model 14
  library.id.serial = "ABCDEFGHIJ";
  NodeDeviceDesc enterprise = model("06407B01");
  enterprise.id.serial = "ABCDEFGHIJ";
  enterprise.id.serial_in_inquiry = true;
  const Case cases[] = {
      {"library", library, MINOR_CHANGER, "ABCDEFG"},  // 11 characters less four
      {"enterprise drive", enterprise, 0, nullptr},    // the whole page
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int inst = c.node == MINOR_CHANGER ? add_changer(c.spec) : add_drive(c.spec);
    unit* un = unit_of(inst);
    // Copied before the open, because un->serial is the driver's own buffer and the open fills it
    // again. Comparing with this copy checks against attach and not against a fixed text.
    const std::string serial = un->serial;
    const uint32_t length = un->serial_len;
    if (c.serial != nullptr) {
      EXPECT_EQ(serial, c.serial);
    }
    ASSERT_EQ(open(inst, c.node, FREAD).rc, 0);
    EXPECT_EQ(std::string(un->serial), serial);
    EXPECT_EQ(un->serial_len, length);
    EXPECT_EQ(std::string(un->sn_labels[0]), std::string(un->product_id) + " S/N " + serial);
  }
}

TEST_F(OpenPrepareTest, MissingCommandAreaIsMadeOrTheOpenEndsWithNoMemory) {
  const int inst = add_drive();
  unit* un = unit_of(inst);
  // The failing pass comes first, so the second one also shows that an open ended by ENOMEM leaves
  // the unit fit to be opened.
  for (const bool fail : {true, false}) {
    SCOPED_TRACE(fail);
    // kmem_free takes the size from its caller, so it has to be the size the area was made with;
    // the tear-down checks that kernel memory is balanced.
    kmem_free(un->scsi_data.pkt_cdbp, KOV_CDB_AREA);
    un->scsi_data.pkt_cdbp = nullptr;
    if (fail) plat::kmem_fail(0);
    cdbs(inst).clear();
    cap_.sink().take();
    auto [rc, dev] = open(inst, 0, FREAD);
    // Cleared straight after the open, so that allocations in the checks, the next pass and the
    // tear-down are not affected.
    plat::kmem_fail_clear();
    EXPECT_EQ(rc, fail ? ENOMEM : 0);
    EXPECT_TRUE(logged("_open: A NULL pointer for pkt_cdbp\n"));
    EXPECT_EQ(logged("_open: Allocted kernel memory for pkt_cdbp lose\n"), fail);
    EXPECT_EQ(un->tape_state, fail ? NODE_CLOSED : NODE_OPEN);
    // The area is needed before the first command can be built, so without memory the drive must
    // not have received anything.
    EXPECT_EQ(cdbs(inst).entries().empty(), fail);
    EXPECT_EQ(un->scsi_data.pkt_cdbp != nullptr, !fail);
  }
}

TEST_F(OpenPrepareTest, FailedInquiryClosesTheNode) {
  const int inst = add_drive();
  script(inst, "op=0x12 sense=4/44/00 times=0");
  cdbs(inst).clear();
  auto [rc, dev] = open(inst, 0, FREAD);
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(logged("_open: inquiry failure\n"));
  // The INQUIRY comes before the readiness loop, so its failure means that no TEST UNIT READY is
  // sent.
  EXPECT_EQ(count(inst, OP_TUR), 0u);
  EXPECT_EQ(unit_of(inst)->tape_state, NODE_CLOSED);
  EXPECT_EQ(unit_of(inst)->KOV_busy, 0);
}

}  // namespace
