// The unit's shared records at their byte layout, and the busy flags.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "fixtures.h"
#include "src/core/busy.h"
#include "src/core/unit.h"

namespace {

// The layout tests fill a record, copy out its raw bytes and compare them with an Image written at
// explicit offsets, so a moved field or a changed width fails. The busy tests take and release the
// unit's KOV_busy and control_busy flags and the global KOV_gbusy from two threads. A captured
// trace line tells one thread that the other has come to its wait, so the trace levels set up for
// a test are part of its synchronisation. A test that takes a flag also releases it, whichever
// thread took it.
static_assert(std::endian::native == std::endian::little, "expected bytes below are little-endian");

// Little-endian writer for expected images.
struct Image {
  // Bytes that no put() or text() touches stay zero, so a comparison also expects zeros in gaps
  // between fields and behind short strings.
  explicit Image(size_t n) : bytes(n, 0) {}
  // Lowest byte first: 0x0102 with width 2 gives 02 at `off` and 01 at `off` + 1. at() throws on
  // an offset past the image instead of writing outside it.
  void put(size_t off, uint64_t v, int width) {
    for (int i = 0; i < width; i++) bytes.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
  }
  // The terminator is not written; the zero fill stands in for it. Text that fills its field can
  // therefore be followed directly by the next field.
  void text(size_t off, const char* s) {
    for (size_t i = 0; s[i] != '\0'; i++) bytes.at(off + i) = static_cast<uint8_t>(s[i]);
  }
  std::vector<uint8_t> bytes;
};

// `n` must not exceed sizeof(T), because memcpy reads that many bytes from the record. A smaller
// `n` compares a prefix only. For an array T is the whole array type, so all its rows are copied.
template <typename T>
std::vector<uint8_t> bytes_of(const T& rec, size_t n = sizeof(T)) {
  std::vector<uint8_t> out(n);
  std::memcpy(out.data(), &rec, n);
  return out;
}

TEST(Layouts, HbaEntryBytes) {
  HbaEntry e{};
  std::strcpy(e.hba_driver, "qusfc");
  e.instance = 0x11223344;
  e.reg_cnt = 2;
  e.usage = 0x0A0B0C0D;
  e.wwnn = 0x2000001122334455ull;
  e.wwpn = 0x2100001122334456ull;
  e.port = 0x01020304;
  e.type = 2;
  std::strcpy(e.path, "/devices/pci@0/fc@1");

  // Comparing vectors compares their lengths too, so this also fixes sizeof(HbaEntry) at 184.
  // `usage` ends at byte 28 and `wwnn` starts at 32, which leaves a gap of four zero bytes; `path`
  // follows the one-byte `type` at 53 without a gap.
  Image want(184);
  want.text(0, "qusfc");
  want.put(16, 0x11223344, 4);
  want.put(20, 2, 4);
  want.put(24, 0x0A0B0C0D, 4);
  want.put(32, 0x2000001122334455ull, 8);
  want.put(40, 0x2100001122334456ull, 8);
  want.put(48, 0x01020304, 4);
  want.put(52, 2, 1);
  want.text(53, "/devices/pci@0/fc@1");
  EXPECT_EQ(bytes_of(e), want.bytes);
}

TEST(Layouts, PathRecordPrefixBytes) {
  path_rec p{};
  std::strcpy(p.name, "/devices/pci@0/fc@1/tape@w5005,0");
  std::memset(p.serial, 'S', sizeof p.serial);  // a serial may fill the field
  std::strcpy(p.revision, "A1B2");
  p.wwnn = 0x5005076300000001ull;
  p.wwpn = 0x5005076300000002ull;
  p.instance = 7;
  p.target = 0x55;
  p.lun = 1;
  p.path_no = 255;
  p.enabled = 1;
  p.minor = 0xDEADBEEF;  // first in-memory field: not part of the prefix

  Image want(PATH_REC_PREFIX_SIZE);
  want.text(0, "/devices/pci@0/fc@1/tape@w5005,0");
  // Bytes 128 to 159 are all 'S', with no terminator before the revision at 160.
  for (int i = 0; i < 32; i++) want.put(128 + i, 'S', 1);
  want.text(160, "A1B2");
  want.put(192, 0x5005076300000001ull, 8);
  want.put(200, 0x5005076300000002ull, 8);
  want.put(208, 7, 4);
  want.put(212, 0x55, 4);
  want.put(216, 1, 4);
  want.put(220, 255, 4);
  want.put(224, 1, 4);
  EXPECT_EQ(bytes_of(p, PATH_REC_PREFIX_SIZE), want.bytes);
}

TEST(Layouts, GateMapRowAndDrivePacking) {
  // The second row starts at byte 6, right after the first, so no padding may be added to the row.
  gate_map_row rows[2] = {{0x0102, 3, 4, 0x0506}, {0x0A0B, 0x0C, 0x0D, 0x0E0F}};
  Image want(12);
  want.put(0, 0x0102, 2);
  want.put(2, 3, 1);
  want.put(3, 4, 1);
  want.put(4, 0x0506, 2);
  want.put(6, 0x0A0B, 2);
  want.put(8, 0x0C, 1);
  want.put(9, 0x0D, 1);
  want.put(10, 0x0E0F, 2);
  EXPECT_EQ(bytes_of(rows), want.bytes) << "a table of count rows is count * 6 bytes";

  ElementDevidRecord d{};
  d.instance = 9;
  d.element = 0x0101;
  // memcpy, not strcpy: the three texts fill their fields exactly, and a terminator would spill
  // into the next one. The sizes 4 + 2 + 16 + 12 + 2 add up to the 36 bytes expected.
  std::memcpy(d.product, "KVX7720-TD4     ", 16);
  std::memcpy(d.serial, "0000078A1234", 12);
  std::memcpy(d.serial_ext, "56", 2);
  Image drec(36);
  drec.put(0, 9, 4);
  drec.put(4, 0x0101, 2);
  drec.text(6, "KVX7720-TD4     ");
  drec.text(22, "0000078A1234");
  drec.text(34, "56");
  EXPECT_EQ(bytes_of(d), drec.bytes);
}

// ---------------------------------------------------------------------------
// Busy flags
// ---------------------------------------------------------------------------

class BusyTest : public drvtest::CoreStateTest {
 protected:
  void SetUp() override {
    CoreStateTest::SetUp();
    // await_message() depends on trace output. If the wait lines are not written at the chosen
    // levels, it spins forever.
    u->trc[CL_BASE] = 6;
    u->trc[CL_WEX] = 1;
  }

  // Blocks until a message containing `needle` was captured (the waiter has
  // reached its wait: the trace line is written just before it).
  void await_message(const std::string& needle) {
    while (!cap.sink().contains(needle)) std::this_thread::yield();
  }

  // kov_busy_enter for `tag` in a thread of the caller `ctx`.  With a
  // `waiting` text: once the caller reports that wait, runs `while_waiting`
  // and signals the caller.  Returns the caller's result.
  int enter_as_caller(plat::CallerContext& ctx, const char* tag, const std::string& waiting = "",
                      const std::function<void()>& while_waiting = {}) {
    // -1 means that the call has not returned yet.
    std::atomic<int> rc{-1};
    std::thread caller([&] {
      // The scope is opened inside the new thread, so the enter call there runs as `ctx`, the
      // context signalled below.
      plat::CallerScope scope(&ctx);
      rc = kov_busy_enter(u.get(), tag);
    });
    if (!waiting.empty()) {
      // The signal comes last, so that `while_waiting` sees the flags as they stand during the
      // wait.
      await_message(std::string(tag) + ": " + waiting);
      if (while_waiting) while_waiting();
      ctx.signal();
    }
    // The thread uses `rc`, `tag` and `ctx` by reference, so it must end before this function
    // returns.
    caller.join();
    return rc.load();
  }

  // Declared before the unit, so capturing starts before the unit is built and ends after it is
  // destroyed.
  plat::ScopedCapture cap;
  drvtest::TestUnit u{"st", 5};
};

TEST_F(BusyTest, EnterTakesBothAndExitReleasesControlFirst) {
  // With both flags free, one enter takes the two and returns 0 at once.
  ASSERT_EQ(kov_busy_enter(u.get(), "_close"), 0);
  EXPECT_EQ(u->KOV_busy, 1);
  EXPECT_EQ(u->control_busy, 1);
  kov_busy_exit(u.get());
  EXPECT_EQ(u->KOV_busy, 0);
  EXPECT_EQ(u->control_busy, 0);
}

TEST_F(BusyTest, SecondTakerWaitsUntilRelease) {
  ASSERT_EQ(kov_busy_enter(u.get(), "_ioctl"), 0);
  std::atomic<int> rc{-1};
  std::thread waiter([&] { rc = kov_busy_enter(u.get(), "_read"); });
  // Without this, the check for -1 could pass merely because the thread had not started yet.
  await_message("_read: Waiting on KOV_cv");
  EXPECT_EQ(rc.load(), -1) << "the second caller must still be waiting";
  kov_busy_exit(u.get());
  waiter.join();
  EXPECT_EQ(rc.load(), 0);
  EXPECT_EQ(u->KOV_busy, 1);
  EXPECT_EQ(u->control_busy, 1);
  // These flags were taken by the finished waiter thread; the release may come from another one.
  kov_busy_exit(u.get());
}

TEST_F(BusyTest, SignalWhileWaitingForDeviceFlag) {
  ASSERT_EQ(kov_busy_enter(u.get(), "_ioctl"), 0);
  plat::CallerContext ctx;
  EXPECT_EQ(enter_as_caller(ctx, "_write", "Waiting on KOV_cv"), EINTR);
  EXPECT_TRUE(cap.sink().contains("_write: Signalled while waiting for KOV_busy condition"));
  // The holder still owns both flags; the interrupted caller took nothing.
  EXPECT_EQ(u->KOV_busy, 1);
  EXPECT_EQ(u->control_busy, 1);
  kov_busy_exit(u.get());
  EXPECT_EQ(kov_busy_enter(u.get(), "_close"), 0) << "nothing stays busy";
  kov_busy_exit(u.get());
}

TEST_F(BusyTest, SignalWhileWaitingForControlFlagGivesDeviceFlagBack) {
  // Somebody holds only the control flag (a daemon hand-off on this unit).
  ASSERT_EQ(kov_control_take(u.get(), "_ioctl"), 0);
  plat::CallerContext ctx;
  // The device flag is taken before the control flag, so a caller stopped at control_cv already
  // holds KOV_busy and has to undo that when interrupted.
  EXPECT_EQ(enter_as_caller(ctx, "_close", "Waiting on control_cv",
                            [&] { EXPECT_EQ(u->KOV_busy, 1) << "the waiter holds the device flag"; }),
            EINTR);
  EXPECT_TRUE(cap.sink().contains("_close: Signalled while waiting for control_busy condition"));
  EXPECT_EQ(u->KOV_busy, 0) << "the device flag is given back";
  EXPECT_EQ(u->control_busy, 1);
  kov_control_release(u.get());
}

TEST_F(BusyTest, SignalledMessageIsAWarningGatedByBaseLevel) {
  ASSERT_EQ(kov_busy_enter(u.get(), "_ioctl"), 0);
  u->trc[CL_BASE] = 0;  // below the message's threshold 1: no trace lines either
  plat::CallerContext ctx;
  ctx.signal();  // signalled before it waits: the first wait ends at once
  EXPECT_EQ(enter_as_caller(ctx, "_read"), EINTR);
  EXPECT_FALSE(cap.sink().contains("Signalled"));
  kov_busy_exit(u.get());

  u->trc[CL_BASE] = 1;
  ASSERT_EQ(kov_busy_enter(u.get(), "_ioctl"), 0);
  // `ctx` is still signalled from above, so this wait ends at once too, without another signal().
  EXPECT_EQ(enter_as_caller(ctx, "_read"), EINTR);
  // Taken before the exit below, so that the warning is the last message whatever that call may
  // log.
  const auto msgs = cap.sink().take();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().level, CE_WARN);
  EXPECT_EQ(msgs.back().text, "st(  5) _read: Signalled while waiting for KOV_busy condition");
  kov_busy_exit(u.get());
}

TEST_F(BusyTest, OpenNeverWaits) {
  struct Case {
    const char* what;
    int kov_busy;
    uint8_t state;
    bool pseudo;
    int rc;
  };
  const Case cases[] = {
      {"closed node", 0, NODE_CLOSED, false, 0},
      {"device flag taken", 1, NODE_CLOSED, false, EBUSY},
      {"node open", 0, NODE_OPEN, false, EBUSY},
      {"node opening", 0, NODE_OPENING, false, EBUSY},
      {"node closing", 0, NODE_TRANSITIONAL, false, EBUSY},
      {"pseudo node, flag taken", 1, NODE_CLOSED, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    u->KOV_busy = c.kov_busy;
    u->tape_state = c.state;
    // A null state pointer stands for the pseudo node: the open then succeeds even with KOV_busy
    // at 1 and leaves tape_state alone.
    const int rc = kov_open_try(u.get(), c.pseudo ? nullptr : &u->tape_state, "_open");
    EXPECT_EQ(rc, c.rc);
    if (rc == 0) {
      EXPECT_EQ(u->KOV_busy, 1);
      EXPECT_EQ(u->tape_state, c.pseudo ? c.state : NODE_OPENING);
    } else {
      EXPECT_EQ(u->KOV_busy, c.kov_busy) << "a refused open changes nothing";
      EXPECT_EQ(u->tape_state, c.state);
    }
    // A successful open keeps the flag, so it is cleared for the next case; the node state is set
    // anew there.
    u->KOV_busy = 0;
  }
}

TEST_F(BusyTest, OpenRefusesWhileTheDeviceLockIsHeld) {
  std::atomic<bool> held{false};
  std::atomic<bool> done{false};
  // `held` makes sure the lock is taken before the open is tried, and `done` keeps it taken until
  // the checks are over.
  std::thread holder([&] {
    mutex_enter(&u->unit_mutex);
    held = true;
    while (!done) std::this_thread::yield();
    mutex_exit(&u->unit_mutex);
  });
  while (!held) std::this_thread::yield();
  // EXPECT, not ASSERT, until the join: an early return would destroy a running std::thread, which
  // ends the program.
  EXPECT_EQ(kov_open_try(u.get(), &u->tape_state, "_open"), EBUSY);
  EXPECT_TRUE(cap.sink().contains("_open: Could not acquire device lock, rc 16"));
  done = true;
  holder.join();
  EXPECT_EQ(u->tape_state, NODE_CLOSED);
  EXPECT_EQ(u->KOV_busy, 0);
}

TEST_F(BusyTest, DeviceReleaseClosesTheNodeInTheSameHold) {
  // The same calls serve the smc node; the release must get the state pointer that the open was
  // given.
  ASSERT_EQ(kov_open_try(u.get(), &u->smc_state, "_open"), 0);
  kov_device_release(u.get(), &u->smc_state);
  EXPECT_EQ(u->smc_state, NODE_CLOSED);
  EXPECT_EQ(u->KOV_busy, 0);
}

TEST_F(BusyTest, ConfigurationFlagSerialises) {
  // Needed for the "_detach" wait line, which the test blocks on.
  KOV_trc[CL_GMUTEX] = 5;
  kov_gbusy_enter("_attach");
  EXPECT_EQ(KOV_gbusy, 1);
  std::atomic<bool> got{false};
  std::thread other([&] {
    kov_gbusy_enter("_detach");
    got = true;
    kov_gbusy_exit("_detach");
  });
  // The text stops at "0x" because the address after it differs between runs.
  await_message("_detach: Issuing global data cv_wait(0x");
  EXPECT_FALSE(got.load());
  kov_gbusy_exit("_attach");
  other.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(KOV_gbusy, 0);
  EXPECT_TRUE(cap.sink().contains("_attach: KOV_gbusy = TRUE "));
  EXPECT_TRUE(cap.sink().contains("_attach: Setting KOV_gbusy = FALSE "));
  EXPECT_TRUE(cap.sink().contains("_attach: Issuing global data cv_bcast(0x"));
}

}  // namespace
