// Open of the special files through KOV_open on attached units: exclusive
// access, the path choice and the rewritten device number, the device
// address rule, the node and flag checks, the pseudo nodes, the adapter
// usage counts, the timeouts and the retry delay.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "src/core/busy.h"
#include "src/core/globals.h"
#include "src/access/open.h"
#include "src/core/registry.h"
#include "tests/drv/node_fixture.h"

namespace {

using drvtest::NodeDeviceDesc;
using drvtest::soft;

// Adds small probes to the shared fixture. The tests go in through open() and then read the unit
// record and the adapter table directly, so they depend on field values as well as on return
// codes.
class OpenTest : public drvtest::NodeFixture {
 protected:
  // Counts the commands the emulated device has logged so far. Taking it before and after a call
  // shows whether that call sent anything.
  size_t commands(int inst) { return cdbs(inst).entries().size(); }
  // Messages up to CL_BASE level n, whatever the open sets from the tunables.
  static void trace_level(int n) {
    // The flag is needed along with the level: while it is 0, an open that holds the unit loads
    // the level from KOV_trace again and would overwrite the value set here.
    user_set_trace = 1;
    KOV_trc[CL_BASE] = int8_t(n);
  }
  // The count belongs to the adapter, not to the path: the path only gives the index into hbas.
  // Two paths with the same hba_index would read the same counter.
  uint32_t usage(unit* un, uint32_t path) { return hbas[un->scsi_path[path].hba_index].usage; }
};

// The cast lets callers pass the capture by const reference although sink() is called on a
// non-const one.
bool has_text(const plat::ScopedCapture& cap, const std::string& text) {
  return const_cast<plat::ScopedCapture&>(cap).sink().contains(text);
}

// ---------------------------------------------------------------------------
// Exclusive access
// ---------------------------------------------------------------------------

TEST_F(OpenTest, TapeNodeOpensWithItsDeviceNumberAndFreeFlags) {
  const int inst = add_drive();
  auto [rc, dev] = open(inst, MINOR_NOREWIND, FREAD | FWRITE);
  ASSERT_EQ(rc, 0);
  unit* un = unit_of(inst);
  // The returned minor is the base minor of the instance with the node bits of the request or'ed
  // in, so the no-rewind choice survives the open.
  EXPECT_EQ(getminor(dev), kov_base_minor(uint32_t(inst)) | MINOR_NOREWIND);
  EXPECT_EQ(getmajor(dev), un->major);
  EXPECT_EQ(un->devno, dev);
  EXPECT_EQ(un->tape_state, NODE_OPEN);
  // Both busy flags cover only the time of the call. After a successful open it is tape_state that
  // keeps a second open out, as the next test shows.
  EXPECT_EQ(un->KOV_busy, 0);
  EXPECT_EQ(un->control_busy, 0);
  EXPECT_STREQ(un->node_kind, "drv");
  EXPECT_EQ(un->oflag, uint32_t(FREAD | FWRITE));
  // Follows from MINOR_NOREWIND in the request above.
  EXPECT_EQ(un->rewind_on_close, 0);
}

TEST_F(OpenTest, SecondOpenOfAnOpenNodeIsBusyAtOnceAndChangesNothing) {
  const int inst = add_drive();
  ASSERT_EQ(open(inst, 0, FREAD).rc, 0);
  unit* un = unit_of(inst);
  const size_t sent = commands(inst);
  const int64_t before = clock_->now_ns();
  // The second open asks for other node bits than the first, so a refused open that stored its own
  // minor would show up as a changed cur_minor.
  const uint32_t minor = un->cur_minor;
  plat::ScopedCapture cap;
  trace_level(1);
  EXPECT_EQ(open(inst, MINOR_NOREWIND, FREAD).rc, EBUSY);
  EXPECT_EQ(commands(inst), sent) << "a busy open sends nothing";
  EXPECT_EQ(clock_->now_ns(), before) << "a busy open does not wait";
  EXPECT_EQ(un->cur_minor, minor);
  EXPECT_EQ(un->tape_state, NODE_OPEN);
  // 16 is the value of EBUSY, the same code the caller gets.
  EXPECT_TRUE(has_text(cap, "_open: Device busy rc 16"));
}

// A trace level set through the trace ioctl survives an open that could
// not take the unit; an open that holds it takes KOV_trace again.
TEST_F(OpenTest, OnlyAnOpenThatHoldsTheUnitRefreshesTheTraceLevel) {
  const int inst = add_drive();
  ASSERT_EQ(open(inst, 0, FREAD).rc, 0);
  unit* un = unit_of(inst);
  user_set_trace = 0;
  KOV_trace = 0x83;  // level 3
  // 9 differs from the 3 held in KOV_trace, so the value found later tells whether the open
  // reloaded the level. The global table and the copy in the unit are both set because both are
  // refreshed.
  KOV_trc[CL_BASE] = 9;
  un->trc[CL_BASE] = 9;
  EXPECT_EQ(open(inst, 0, FREAD).rc, EBUSY);
  EXPECT_EQ(KOV_trc[CL_BASE], 9);
  EXPECT_EQ(un->trc[CL_BASE], 9);
  // The drive has no changer, so this open ends in EIO, but only after it has taken the unit. By
  // then the level has gone from 9 to 3, and the failure does not put it back.
  ASSERT_EQ(open(inst, MINOR_NOREWIND | MINOR_CHANGER, FREAD).rc, EIO);  // held, then refused
  EXPECT_EQ(KOV_trc[CL_BASE], 3);
  EXPECT_EQ(un->trc[CL_BASE], 3);
  // KOV_trace is a global, so it is put back by hand and later opens do not pick up level 3.
  KOV_trace = 0;
}

TEST_F(OpenTest, OpenWhileAnotherEntryHoldsTheUnitIsBusy) {
  NodeDeviceDesc spec;
  spec.id = drvtest::drive_identity("06407B01");  // a drive with a changer
  spec.id.changer = true;
  const int inst = add_drive(spec);
  unit* un = unit_of(inst);
  ASSERT_EQ(un->is_smc, 1);
  // The tape and changer nodes share one busy flag in the unit. Holding it for one node therefore
  // refuses an open of the other, even though the changer node itself is closed.
  ASSERT_EQ(kov_busy_enter(un, "test"), 0);  // as a read on the tape node does
  EXPECT_EQ(open(inst, MINOR_CHANGER, FREAD).rc, EBUSY);
  EXPECT_EQ(un->smc_state, NODE_CLOSED);
  kov_busy_exit(un);

  // This same thread holds the mutex during the open. An open that blocked on it would hang the
  // test, so the lock has to be tried and reported as busy.
  mutex_enter(&un->unit_mutex);  // the lock itself taken elsewhere
  trace_level(1);
  plat::ScopedCapture cap;
  EXPECT_EQ(open(inst, 0, FREAD).rc, EBUSY);
  mutex_exit(&un->unit_mutex);
  EXPECT_TRUE(has_text(cap, "_open: Could not acquire device lock, rc 16"));
  // With the flag and the mutex both given back, the open that was refused before now works, so
  // the refusals left nothing held.
  EXPECT_EQ(open(inst, MINOR_CHANGER, FREAD).rc, 0);
}

TEST_F(OpenTest, SignalWhileWaitingForTheControlFlagLeavesTheNodeClosed) {
  const int inst = add_drive();
  unit* un = unit_of(inst);
  // Nothing else runs here that could clear the flag, so the signal raised before the open is the
  // one thing that can end the wait.
  un->control_busy = 1;  // another entry point still holds it
  caller().signal();
  trace_level(1);
  plat::ScopedCapture cap;
  EXPECT_EQ(open(inst, 0, FREAD).rc, EINTR);
  EXPECT_TRUE(has_text(cap, "_open: Signalled while waiting for control_busy condition"));
  EXPECT_EQ(un->tape_state, NODE_CLOSED);
  // An interrupted wait has to release the unit as well. If KOV_busy stayed set, the last open of
  // this test would get EBUSY.
  EXPECT_EQ(un->KOV_busy, 0);
  caller().clear_signal();
  un->control_busy = 0;
  EXPECT_EQ(open(inst, 0, FREAD).rc, 0);
}

TEST_F(OpenTest, UnknownInstanceIsNoDevice) {
  // A drive is attached so that the lookup fails on the number 77 and not because there are no
  // units.
  add_drive();
  EXPECT_EQ(open(77, 0, FREAD).rc, ENXIO);
}

// ---------------------------------------------------------------------------
// Node and flag checks
// ---------------------------------------------------------------------------

struct FlagCase {
  const char* name;
  minor_t bits;  // MINOR_CHANGER: the changer node of a drive with a changer
  int flags;
  int otyp;
  int rc;
};

TEST_F(OpenTest, OpenTypeAndFlagsPerNode) {
  NodeDeviceDesc written;
  written.tape = {512, 0, 0};  // one file, so that an append finds its end
  const int tape = add_drive(written);
  NodeDeviceDesc spec;
  spec.id = drvtest::drive_identity("06407B01");
  spec.id.changer = true;
  const int both = add_drive(spec);
  // The tape node takes append only together with writing: FWRITE with FAPPEND opens, FREAD with
  // FAPPEND gives EINVAL. The changer node takes neither write nor append. An open type other than
  // OTYP_CHR is refused whatever the flags are.
  const FlagCase cases[] = {
      {"tape_read", 0, FREAD, OTYP_CHR, 0},
      {"tape_append_write", 0, FWRITE | FAPPEND, OTYP_CHR, 0},
      {"tape_append_read", 0, FREAD | FAPPEND, OTYP_CHR, EINVAL},
      {"tape_block_type", 0, FREAD, 1, EINVAL},
      {"changer_read", MINOR_CHANGER, FREAD, OTYP_CHR, 0},
      {"changer_write", MINOR_CHANGER, FREAD | FWRITE, OTYP_CHR, EINVAL},
      {"changer_append", MINOR_CHANGER, FAPPEND, OTYP_CHR, EINVAL},
  };
  trace_level(1);
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int inst = c.bits == 0 ? tape : both;
    plat::ScopedCapture cap;
    auto [rc, dev] = open(inst, c.bits, c.flags, c.otyp);
    EXPECT_EQ(rc, c.rc);
    unit* un = unit_of(inst);
    // Each node has its own state field, so the one that belongs to the opened node is checked.
    const uint8_t state = c.bits == 0 ? un->tape_state : un->smc_state;
    EXPECT_EQ(state, rc == 0 ? NODE_OPEN : NODE_CLOSED);
    EXPECT_EQ(un->KOV_busy, 0);
    EXPECT_EQ(un->control_busy, 0);
    if (c.rc == EINVAL) {
      // Both kinds of refusal return EINVAL, so the message is what tells which check refused the
      // open.
      EXPECT_TRUE(has_text(cap, c.otyp == OTYP_CHR ? "_open: invalid flags" : "_open: invalid open type"));
    }
    if (rc == 0) close(dev, c.flags);
    // The rows share two units. A node left open by one row would give the next one EBUSY in place
    // of its own result.
    force_closed(un);
  }
}

TEST_F(OpenTest, NodeOfAFunctionTheUnitLacksIsAnIoErrorAndStaysUsable) {
  const int tape = add_drive();
  const int lib = add_changer();
  // Pairs each unit with the node it does not have: the changer node on a plain drive and the tape
  // node on a library.
  struct Case {
    int inst;
    minor_t bits;
    const char* message;
  } cases[] = {
      {tape, MINOR_CHANGER, "_open: Medium changer device not supported"},
      {lib, 0, "_open: Tape drive not supported"},
  };
  trace_level(1);
  for (const Case& c : cases) {
    plat::ScopedCapture cap;
    EXPECT_EQ(open(c.inst, c.bits, FREAD).rc, EIO) << c.message;
    EXPECT_TRUE(has_text(cap, c.message));
    unit* un = unit_of(c.inst);
    EXPECT_EQ(un->KOV_busy, 0);
    EXPECT_EQ(un->control_busy, 0);
    // The node is closed again, so detach is not kept from the unit.
    EXPECT_EQ(un->tape_state, NODE_CLOSED);
    // Both states are checked, since a refused open must leave neither node marked open.
    EXPECT_EQ(un->smc_state, NODE_CLOSED);
  }
  // The same units still open through the node they do have, so the EIO before did no lasting
  // harm.
  EXPECT_EQ(open(tape, 0, FREAD).rc, 0);
  EXPECT_EQ(open(lib, MINOR_CHANGER, FREAD).rc, 0);
}

// ---------------------------------------------------------------------------
// Pseudo nodes
// ---------------------------------------------------------------------------

TEST_F(OpenTest, PseudoNodesOpenFreelyWithoutTheBusyFlags) {
  const int ctl = add_pseudo(int(KOV_CONTROL_INSTANCE));
  const int dmn = add_pseudo(int(KOV_DAEMON_INSTANCE));
  struct Case {
    int inst;
    // Value of conf_flag after the opens. It is set to 1 before each row; opening the control
    // instance clears it, while opening the daemon instance leaves it alone.
    int conf_after;
  } cases[] = {{dmn, 1}, {ctl, 0}};
  for (const Case& c : cases) {
    conf_flag = 1;
    unit* un = soft(c.inst);
    ASSERT_NE(un, nullptr);
    // On a tape unit a set KOV_busy makes the open fail with EBUSY. Here both flags are set and
    // the opens still succeed, so pseudo nodes neither test nor clear them.
    un->KOV_busy = 1;  // a control ioctl running
    un->control_busy = 1;
    EXPECT_EQ(open(c.inst, 0, FREAD | FWRITE).rc, 0);
    // There is no close between the two opens, so a pseudo node has no exclusive open state
    // either.
    EXPECT_EQ(open(c.inst, 0, FREAD).rc, 0) << "opens follow each other freely";
    EXPECT_EQ(conf_flag, c.conf_after);
    EXPECT_EQ(un->KOV_busy, 1) << "left to its holder";
    EXPECT_EQ(un->control_busy, 1);
    un->KOV_busy = un->control_busy = 0;
  }
}

// ---------------------------------------------------------------------------
// Path choice
// ---------------------------------------------------------------------------

struct PathCase {
  const char* name;
  uint32_t usage[3];
  uint32_t enabled[3];
  uint8_t prevent_removal;
  uint32_t cur_path;
  int rc;
  uint32_t chosen;
};

// The search starts at cur_path and wraps around. With usage {0, 5, 3} and current path 2 it sees
// 3, then 0, and takes path 0. A tie keeps the path seen first, and an idle adapter ends the
// search, so {1, 0, 0} from path 0 gives path 1. With prevent_removal set, usage is ignored: {3,
// 9, 0} with path 0 disabled gives path 1, the next enabled one, although path 2 is idle. A usage
// of 1024 is already too high to be chosen, so the current path stays.
const PathCase kPathCases[] = {
    {"least_used", {3, 1, 2}, {1, 1, 1}, 0, 0, 0, 1},
    {"tie_to_the_first_examined", {2, 2, 2}, {1, 1, 1}, 0, 0, 0, 0},
    {"idle_adapter_ends_the_search", {1, 0, 0}, {1, 1, 1}, 0, 0, 0, 1},
    {"wraps_from_the_current_path", {0, 5, 3}, {1, 1, 1}, 0, 2, 0, 0},
    {"ties_from_the_current_path", {4, 4, 4}, {1, 1, 1}, 0, 1, 0, 1},
    {"disabled_never_chosen", {5, 0, 0}, {1, 0, 0}, 0, 1, 0, 0},
    {"prevent_removal_keeps_the_current", {3, 0, 0}, {1, 1, 1}, 1, 0, 0, 0},
    {"prevent_removal_next_enabled", {3, 9, 0}, {0, 1, 1}, 1, 0, 0, 1},
    {"nothing_below_the_limit_keeps_the_current", {1024, 2000, 1024}, {1, 1, 1}, 0, 2, 0, 2},
    {"every_path_disabled", {0, 0, 0}, {0, 0, 0}, 0, 1, EIO, 1},
};

// Joins the helpers of OpenTest with a table parameter, so each row runs as its own test on a
// newly set up fixture.
class PathChoiceTest : public OpenTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathChoiceTest, ChoosesThePathAndRewritesTheDeviceNumber) {
  const PathCase& c = GetParam();
  NodeDeviceDesc spec;
  spec.paths = 3;
  const int inst = add_drive(spec);
  unit* un = unit_of(inst);
  ASSERT_EQ(un->number_paths, 3u);
  // Balancing is tested with both settings on. The test after this one clears failover_enabled and
  // the current path then stays.
  un->dpf_support = 1;
  un->failover_enabled = 1;
  un->prevent_removal = c.prevent_removal;
  un->cur_path = c.cur_path;
  for (uint32_t i = 0; i < 3; ++i) {
    un->scsi_path[i].enabled = c.enabled[i];
    // Set after attach and right before the open, so the choice sees exactly the counts of the
    // row.
    hbas[un->scsi_path[i].hba_index].usage = c.usage[i];
  }
  // The no-rewind node of the last path, as a program opens it.
  auto [rc, dev] = open(inst + 2, MINOR_NOREWIND, FREAD);
  EXPECT_EQ(rc, c.rc);
  // Checked for failures too: with every path disabled the open returns EIO and cur_path keeps its
  // old value 1.
  EXPECT_EQ(un->cur_path, c.chosen);
  if (rc != 0) {
    EXPECT_EQ(un->tape_state, NODE_CLOSED);
    EXPECT_EQ(un->KOV_busy, 0);
    return;
  }
  const path_rec& p = un->scsi_path[c.chosen];
  // The open came in through the instance of the last path, but the number handed back is that of
  // the chosen path, with the no-rewind bit carried over. The unit's current minor, instance,
  // adapter and device record must all move together with it.
  EXPECT_EQ(getminor(dev), p.minor | MINOR_NOREWIND);
  EXPECT_EQ(un->cur_minor, p.minor | MINOR_NOREWIND);
  EXPECT_EQ(un->cur_inst, p.instance);
  EXPECT_EQ(un->cur_hba_index, p.hba_index);
  EXPECT_EQ(un->devp, p.devp);
  EXPECT_EQ(usage(un, c.chosen), c.usage[c.chosen] + 1) << "the open is counted on its adapter";
  for (const emul::CdbLogEntry& e : cdbs(inst).entries())
    if (e.opcode() == 0x34) {
      EXPECT_EQ(e.initiator, int(c.chosen)) << "commands go the chosen path";
    }
}

// The row name becomes part of the test name, so names in the table must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, PathChoiceTest, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenTest, WithoutBalancingTheCurrentPathStaysAndTheMinorIsThePrimarys) {
  NodeDeviceDesc spec;
  spec.paths = 2;
  const int inst = add_drive(spec);
  unit* un = unit_of(inst);
  un->failover_enabled = 0;
  // A count of 7 on path 0 would send a balanced open to path 1, so staying on path 0 shows that
  // usage was not looked at.
  hbas[un->scsi_path[0].hba_index].usage = 7;
  auto [rc, dev] = open(inst + 1, MINOR_NOREWIND | MINOR_BSD, FREAD);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(un->cur_path, 0u);
  // Opened through the second path's instance, yet the minor is built from base_minor. Only the
  // node bits of the request are kept.
  EXPECT_EQ(getminor(dev), un->base_minor | MINOR_NOREWIND | MINOR_BSD);
}

// ---------------------------------------------------------------------------
// Device address rule
// ---------------------------------------------------------------------------

struct AddressCase {
  const char* version;
  uint8_t iface_type;
  bool set;
};

TEST_F(OpenTest, DeviceAddressRuleByTheKernelVersion) {
  const AddressCase cases[] = {
      {"Generic_144499-01", 2, true},   // digits 8-13: 144499
      {"Generic_144500-01", 2, false},  // the limit itself
      {"Generic_0", 2, true},
      {"Generic_abcdef", 2, false},     // no number: left
      {"11.4.0.15.0", 1, true},         // tape on parallel SCSI
      {"11.4.0.15.0", 2, false},
  };
  const int inst = add_drive();
  unit* un = unit_of(inst);
  // The drive also answers at target 99 of the same adapter, so the open
  // works whichever address the device record holds.
  ASSERT_EQ(library().connect(drive(inst), *library().adapter(0), 99, 0), 0);
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.version);
    plat::set_utsname_override(nullptr, c.version);
    un->dpf_support = un->failover_enabled = 1;
    un->iface_type = c.iface_type;
    // A wrong address on purpose. If the rule applies, the open puts un->target back, as for
    // 144499; if not, 99 is still there afterwards, as for 144500.
    un->devp->sd_address.a_target = 99;
    auto [rc, dev] = open(inst, 0, FREAD);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(un->devp->sd_address.a_target, c.set ? uint16_t(un->target) : 99);
    close(dev, FREAD);
    force_closed(un);
    // Rows that leave the address alone end with 99 in the record, so it is restored for whatever
    // uses the device next.
    un->devp->sd_address.a_target = uint16_t(un->target);
  }
}

// ---------------------------------------------------------------------------
// Usage counts, retry delay and timeouts
// ---------------------------------------------------------------------------

TEST_F(OpenTest, UsageCountsOnceForEachOpenNodeOfATapeUnitOnly) {
  NodeDeviceDesc spec;
  spec.id = drvtest::drive_identity("06407B01");
  spec.id.changer = true;
  const int drv = add_drive(spec);
  const int lib = add_changer();
  unit* d = unit_of(drv);
  unit* l = unit_of(lib);
  // Later values are compared with this start value, so the test does not depend on the counter
  // being 0 after attach.
  const uint32_t base = usage(d, 0);
  ASSERT_EQ(open(drv, 0, FREAD).rc, 0);
  EXPECT_EQ(usage(d, 0), base + 1);
  EXPECT_EQ(open(drv, 0, FREAD).rc, EBUSY);
  EXPECT_EQ(usage(d, 0), base + 1) << "a refused open counts nothing";
  ASSERT_EQ(open(drv, MINOR_CHANGER, FREAD).rc, 0);
  EXPECT_EQ(usage(d, 0), base + 2) << "the changer node of a drive counts for itself";
  const uint32_t lib_before = usage(l, 0);
  ASSERT_EQ(open(lib, MINOR_CHANGER, FREAD).rc, 0);
  EXPECT_EQ(usage(l, 0), lib_before) << "a library is no tape unit";

  kov_usage_uncount(d, KOV_NODE_TAPE);
  // The second call finds the tape node's count already given back and changes nothing: base + 2
  // goes to base + 1 and stays there.
  kov_usage_uncount(d, KOV_NODE_TAPE);
  EXPECT_EQ(usage(d, 0), base + 1) << "each count is given back once";
  kov_usage_uncount(d, KOV_NODE_CHANGER);
  hbas[d->scsi_path[0].hba_index].usage = 0;
  // Builds a state in which the node is marked as counted while the adapter count is 0. A plain
  // decrement of the unsigned counter would wrap to 4294967295.
  d->usage_counted[KOV_NODE_CHANGER] = 1;
  kov_usage_uncount(d, KOV_NODE_CHANGER);
  EXPECT_EQ(usage(d, 0), 0u) << "never below zero";
}

TEST_F(OpenTest, RetryDelayFollowsTheLatestOpenedNode) {
  NodeDeviceDesc spec;
  spec.id = drvtest::drive_identity("06407B01");
  spec.id.changer = true;
  const int inst = add_drive(spec);
  unit* un = unit_of(inst);
  ASSERT_EQ(open(inst, 0, FREAD).rc, 0);
  // The delay is one field for the whole unit, not one per node. Opening the changer node replaces
  // the quarter second with a half second while the tape node is still open.
  EXPECT_EQ(un->retry_delay, int64_t(ONE_QUARTER_SEC));
  ASSERT_EQ(open(inst, MINOR_CHANGER, FREAD).rc, 0);
  EXPECT_EQ(un->retry_delay, int64_t(ONE_HALF_SEC));
}

TEST_F(OpenTest, TimeoutsOfTheModelWithTheTunablesAtOpen) {
  NodeDeviceDesc spec;
  spec.id = drvtest::drive_identity("06419E08");  // model 43
  const int inst = add_drive(spec);
  unit* un = unit_of(inst);
  ASSERT_EQ(un->model_code, 43);
  // 1 is neither of the expected values, so finding 46020 and 600 afterwards means that the open
  // wrote them.
  un->timeouts[TO_ERASE] = un->timeouts[TO_REWIND] = 1;
  // These two are saved rather than given as numbers because the open must leave them as they
  // were.
  const int64_t iestat = un->timeouts[TO_IESTAT];
  const int64_t setcap = un->timeouts[TO_SETCAP];
  auto [rc, dev] = open(inst, 0, FREAD);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(un->timeouts[TO_ERASE], 46020);
  EXPECT_EQ(un->timeouts[TO_REWIND], 600);
  EXPECT_EQ(un->timeouts[TO_IESTAT], iestat) << "a class the model has not is not written";
  // Timeouts are loaded during an open, so the node has to be closed before the changed tunables
  // can take effect.
  close(dev, FREAD);
  force_closed(un);
  KOV_timeout_rewind = 100;
  // Both tunables get 100, but only the rewind timeout goes from 600 to 100. The model has no
  // set-capacity class, so that tunable is ignored.
  KOV_timeout_setcap = 100;
  ASSERT_EQ(open(inst, 0, FREAD).rc, 0);
  EXPECT_EQ(un->timeouts[TO_REWIND], 100) << "taken at the next open";
  EXPECT_EQ(un->timeouts[TO_SETCAP], setcap) << "no tunable for a class the model has not";
}

}  // namespace
