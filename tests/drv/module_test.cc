// Module load and unload, the entry tables, the daemon hand-off at unload,
// and the tunables as the host's file sets them.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fixtures.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/core/registry.h"

namespace {

using drvtest::texts;

// Loads and unloads the driver module through _init and _fini on the emulated kernel and checks
// what each leaves in the globals, the log, the poll head and the kernel memory counts. Tunable
// lines have to be given to the host before _init, because a load takes them from there. A test
// may end with the module loaded or not: the fixture unloads it when its name is still registered.
// Log checks read the capture sink, whose take() also empties it, so tests drain it just before
// the call whose lines they compare. Sleeps are measured on a virtual clock.
class ModuleTest : public drvtest::CoreStateTest {
 protected:
  void SetUp() override {
    drvtest::CoreStateTest::SetUp();
    plat::tunables_clear();  // no host lines but the test's own
    // Taken last, so that memory the base fixture's set-up may hold belongs to the baseline and is
    // not counted against the module.
    kmem_before_ = plat::kmem_stats();
  }
  void TearDown() override {
    // An armed allocation failure must not outlive its test, even when an assertion ended that
    // test before its own clear.
    plat::kmem_fail_clear();
    if (plat::module_dev_ops(KOV_MODULE_NAME) != nullptr) {
      // With the state left at DAEMON_POLLING, _fini would go through the hang-up and the 2 s wait
      // for a daemon that no longer exists.
      KOV_daemon_state = DAEMON_NONE;
      EXPECT_EQ(_fini(), 0);
    }
    // A timeout of 0 makes this a poll that returns at once; an event left here would be seen by
    // the next test that waits on the same global poll head.
    plat::pollhead_wait(&KOV_pollhead, POLLIN_K, 0);  // drop events left pending
    drvtest::CoreStateTest::TearDown();
    plat::tunables_clear();
  }
  // Compares with the counts from SetUp, so it holds only while the module is unloaded: a loaded
  // one owns its control block and soft state. Besides leaks it catches frees with the wrong size
  // and bad frees.
  void expect_kmem_balanced() {
    const plat::KmemStats now = plat::kmem_stats();
    EXPECT_EQ(now.outstanding_bytes, kmem_before_.outstanding_bytes);
    EXPECT_EQ(now.outstanding_count, kmem_before_.outstanding_count);
    EXPECT_EQ(now.size_mismatches, kmem_before_.size_mismatches);
    EXPECT_EQ(now.bad_frees, kmem_before_.bad_frees);
  }
  // Tunables reach a load only through the host's lines.
  static void set_tunable(const std::string& assignment) {
    std::string error;
    // A failed ASSERT returns from this helper only; the calling test is marked failed but runs
    // on.
    ASSERT_EQ(plat::tunables_apply_line("set Mirvane:" + assignment, &error), 0) << error;
  }
  static size_t count_containing(const std::vector<plat::Message>& msgs, const std::string& s) {
    size_t n = 0;
    // Adds 0 or 1 for each message, so a message that holds the text twice still counts once.
    for (const plat::Message& m : msgs) n += m.text.find(s) != std::string::npos;
    return n;
  }

  plat::ScopedVirtualClock clock_;
  plat::ScopedCapture cap_;
  plat::KmemStats kmem_before_{};
};

TEST_F(ModuleTest, LoadAndUnloadLeaveNothingBehind) {
  ASSERT_EQ(_init(), 0);
  EXPECT_EQ(plat::module_dev_ops(KOV_MODULE_NAME), &KOV_ops);
  ASSERT_NE(KOV_control, nullptr);
  EXPECT_EQ(KOV_control->key_enabled, 1u);
  EXPECT_EQ(KOV_control->key_inst, 0);
  EXPECT_EQ(KOV_control->dump_ptr, nullptr);
  EXPECT_EQ(KOV_daemon_state, DAEMON_NONE);
  EXPECT_EQ(conf_flag, 1);
  EXPECT_EQ(KOV_gbusy, 0);
  EXPECT_NE(KOV_state, nullptr);
  // strnlen bounds the read by the array, so the comparison does not rely on a terminating NUL.
  EXPECT_EQ(std::string(KOVsver, strnlen(KOVsver, sizeof KOVsver)), "1000");
  EXPECT_EQ(std::string(KOVsverlnk, strnlen(KOVsverlnk, sizeof KOVsverlnk)), "1000");

  // Units come from the soft state set up at load.
  ASSERT_EQ(ddi_soft_state_zalloc(KOV_state, 3), DDI_SUCCESS);
  EXPECT_NE(ddi_get_soft_state(KOV_state, 3), nullptr);

  ASSERT_EQ(_fini(), 0);
  EXPECT_EQ(plat::module_dev_ops(KOV_MODULE_NAME), nullptr);
  EXPECT_EQ(KOV_control, nullptr);
  EXPECT_EQ(KOV_state, nullptr);
  EXPECT_EQ(kov_trace.level, 0);
  EXPECT_EQ(kov_trace.state, 0);
  // The test never frees unit 3 itself; the unload has to release it together with the soft state
  // for the counts to match.
  expect_kmem_balanced();
}

TEST_F(ModuleTest, TicksAreComputedAtLoad) {
  ASSERT_EQ(_init(), 0);
  // The table holds pointers because the tick counts are variables filled in by _init; it is the
  // value after the load that counts.
  struct Case {
    const char* name;
    uint64_t* ticks;
    clock_t_k usec;
  };
  const Case cases[] = {
      {"ONE_HUNDRETH_SEC", &ONE_HUNDRETH_SEC, 10000}, {"ONE_FIFTIETH_SEC", &ONE_FIFTIETH_SEC, 20000},
      {"ONE_TWENTIETH_SEC", &ONE_TWENTIETH_SEC, 50000}, {"ONE_TENTH_SEC", &ONE_TENTH_SEC, 100000},
      {"ONE_QUARTER_SEC", &ONE_QUARTER_SEC, 250000},  {"ONE_HALF_SEC", &ONE_HALF_SEC, 500000},
      {"ONE_SEC", &ONE_SEC, 1000000},                 {"TWO_SEC", &TWO_SEC, 2000000},
      {"FIVE_SEC", &FIVE_SEC, 5000000},
  };
  for (const Case& c : cases) EXPECT_EQ(*c.ticks, static_cast<uint64_t>(drv_usectohz(c.usec))) << c.name;
  // The loop only compares with drv_usectohz; these two fix the rate itself. At 100 ticks a
  // second, 10000 us is 1 tick and 5 s is 500.
  EXPECT_EQ(ONE_HUNDRETH_SEC, 1u);
  EXPECT_EQ(FIVE_SEC, 500u);
  EXPECT_EQ(qticks(), drv_usectohz(1000000));
}

TEST_F(ModuleTest, LoadFailuresUndoEverything) {
  struct Case {
    const char* what;
    uint64_t skip;  // successful allocations before the failing one
    int rc;
    const char* message;
  };
  // The load's first allocation is the soft state, its second the control block. With skip 0 the
  // first fails; with skip 1 the first succeeds and the second fails, which _init reports under
  // the mod_install message, with the same rc 12 (ENOMEM).
  const Case cases[] = {
      {"soft state", 0, ENOMEM, "Mirvane      _init: ddi_soft_state_init failure, rc=12\n"},
      {"control block", 1, 12, "Mirvane      _init: mod_install failure, rc=12\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the lines of the previous round, so that the last message below belongs to this load.
    cap_.sink().take();
    plat::kmem_fail(c.skip, 1);
    EXPECT_EQ(_init(), c.rc);
    // Cleared before the checks, so that nothing after the load under test can meet the failure.
    plat::kmem_fail_clear();
    const auto msgs = cap_.sink().take();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().text, c.message);
    EXPECT_EQ(msgs.back().level, CE_WARN);
    EXPECT_EQ(KOV_control, nullptr);
    EXPECT_EQ(KOV_state, nullptr);
    EXPECT_EQ(plat::module_dev_ops(KOV_MODULE_NAME), nullptr);
    expect_kmem_balanced();
  }
  ASSERT_EQ(_init(), 0) << "a failed load leaves the module loadable";
}

TEST_F(ModuleTest, RefusedInstallUndoesEverything) {
  // Another module already holds the driver's name.
  static dev_ops other_ops{};
  other_ops.devo_rev = DEVO_REV;
  static modldrv other_drv = {&mod_driverops, "other", &other_ops};
  static modlinkage other = {MODREV_1, {&other_drv, nullptr, nullptr, nullptr}};
  // With the name taken, _init gets as far as mod_install and is refused there with EEXIST, the
  // rc=17 of the message, so it must give back what it had already set up.
  ASSERT_EQ(mod_install(&other), 0);
  EXPECT_EQ(_init(), EEXIST);
  EXPECT_EQ(cap_.sink().snapshot().back().text, "Mirvane      _init: mod_install failure, rc=17\n");
  EXPECT_EQ(KOV_control, nullptr);
  EXPECT_EQ(KOV_state, nullptr);
  // The other module has to go first: while it holds the name, the load at the end would be
  // refused again.
  ASSERT_EQ(mod_remove(&other), 0);
  expect_kmem_balanced();
  ASSERT_EQ(_init(), 0);
}

TEST_F(ModuleTest, EntryTables) {
  EXPECT_EQ(KOV_cb_ops.cb_flag, 0x228);
  EXPECT_EQ(KOV_cb_ops.cb_rev, CB_REV);
  EXPECT_EQ(KOV_cb_ops.cb_prop_op, &ddi_prop_op);
  EXPECT_EQ(KOV_cb_ops.cb_str, nullptr);
  EXPECT_EQ(KOV_ops.devo_rev, DEVO_REV);
  EXPECT_EQ(KOV_ops.devo_refcnt, 0);
  EXPECT_EQ(KOV_ops.devo_cb_ops, &KOV_cb_ops);
  EXPECT_EQ(KOV_ops.devo_bus_ops, nullptr);
  // Slots without an entry point of their own.
  EXPECT_EQ(KOV_ops.devo_identify(nullptr), 0) << "identify always succeeds";
  // These slots are called and judged by their result, not compared by address, so the test does
  // not fix which function fills them.
  EXPECT_EQ(KOV_ops.devo_power(nullptr, 0, 0), 0) << "power always succeeds";
  EXPECT_EQ(KOV_ops.devo_reset(nullptr, 0), ENXIO) << "reset is refused";
  EXPECT_EQ(KOV_cb_ops.cb_print(0, nullptr), ENXIO);
  EXPECT_EQ(KOV_cb_ops.cb_dump(0, nullptr, 0, 0), ENXIO);
  EXPECT_EQ(KOV_cb_ops.cb_mmap(), ENXIO);
  EXPECT_EQ(KOV_cb_ops.cb_aread(), ENXIO);
}

TEST_F(ModuleTest, LoadLinesAndLevels) {
  // A nonzero KOV_attrace becomes the base level of the load; 12 is high enough for all the lines
  // listed below.
  set_tunable("KOV_attrace=12");
  ASSERT_EQ(_init(), 0);
  const auto lines = texts(cap_.sink().take());
  const std::string h = "         Mirvane      ";
  const ddi_utsname_t* uts = ddi_get_utsname();
  const std::vector<std::string> expected = {
      h + "_init: enter\n",
      "KOV Tape/Medium Changer DD, Version 1.0.0.0\n",
      h + "_init: Depends on misc/scsi\n",
      h + "_init: KOV_daemon_state 0\n",
      h + "_init: sysname " + uts->sysname + " hostname " + uts->nodename + " release " +
          uts->release + " version " + uts->version + " machine " + uts->machine + "\n",
      h + "_init: exit (0)\n",
  };
  // Compares the whole list, so an extra, missing or reordered line fails. The version line is the
  // one without the header.
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(KOV_trc[CL_BASE], 12);
}

TEST_F(ModuleTest, AttachTimeLevelHoldsDuringLoadOnly) {
  // The two levels differ so that each check shows which one is in force: 5 from the load until
  // the attach ends, then 2 from KOV_trace in the global level, the unit's level and the trace
  // state alike.
  set_tunable("KOV_attrace=5");
  set_tunable("KOV_trace=2");
  ASSERT_EQ(_init(), 0);
  EXPECT_EQ(KOV_trc[CL_BASE], 5);
  EXPECT_EQ(kov_trace.level, 5);
  EXPECT_EQ(kov_trace.state, 2);
  // The attach of a device ends the attach-time level.
  drvtest::TestUnit u;
  kov_unit_trace_init(u.get());
  // The unit copied the global level while that was still 5, so ending the attach has to lower the
  // unit's copy as well as the global one.
  EXPECT_EQ(u->trc[CL_BASE], 5);
  kov_attach_end_level(u.get());
  EXPECT_EQ(KOV_trc[CL_BASE], 2);
  EXPECT_EQ(u->trc[CL_BASE], 2);
  EXPECT_EQ(kov_trace.level, 2);
}

TEST_F(ModuleTest, UnloadAsksThePollingDaemonToClose) {
  ASSERT_EQ(_init(), 0);
  KOV_daemon_state = DAEMON_POLLING;
  // Gives the poller thread a caller context of its own, through which the test can signal it
  // below.
  plat::CallerContext daemon;
  std::atomic<short> seen{0};
  std::thread poller([&] {
    plat::CallerScope scope(&daemon);
    // Waits without a time limit and asks for POLLIN_K only; the hang-up is reported although it
    // was not asked for.
    seen = plat::pollhead_wait(&KOV_pollhead, POLLIN_K, -1);
  });
  const int64_t slept = clock_->slept_ns();
  ASSERT_EQ(_fini(), 0);
  daemon.signal();  // ends the wait if the unload did not
  // The join comes before seen is read, so the result of the wait is final by then.
  poller.join();
  EXPECT_TRUE(seen.load() & POLLHUP_K);
  EXPECT_EQ(KOV_daemon_state, DAEMON_UNLOADING);
  // The clock counts nanoseconds, so 2'000'000'000 is the 2 s. Only the difference from the
  // reading before _fini counts, as the load may have slept too.
  EXPECT_GE(clock_->slept_ns() - slept, 2'000'000'000) << "the daemon gets 2 s to close its node";
}

TEST_F(ModuleTest, UnloadWithoutDaemonWakesNobody) {
  ASSERT_EQ(_init(), 0);
  const int64_t slept = clock_->slept_ns();
  ASSERT_EQ(_fini(), 0);
  // A poll with timeout 0 returns 0 when no event is pending, which shows that the unload posted
  // no hang-up.
  EXPECT_EQ(plat::pollhead_wait(&KOV_pollhead, POLLIN_K, 0), 0);
  EXPECT_EQ(KOV_daemon_state, DAEMON_NONE);
  EXPECT_EQ(clock_->slept_ns(), slept);
}

TEST_F(ModuleTest, RefusedUnloadsAreLoggedSparingly) {
  dev_info_t* node = plat::node_create(plat::node_root(), "st", 0, KOV_MODULE_NAME);
  // An attached node bound to the driver keeps the module busy, so mod_remove fails with EBUSY,
  // the rc=16 of the message.
  plat::node_set_attached(node, true);
  ASSERT_EQ(_init(), 0);
  KOV_trc[CL_BASE] = 3;
  std::vector<int> logged_at;
  for (int i = 0; i < 2500; i++) {
    ASSERT_EQ(_fini(), EBUSY);
    // Emptied in every round, so that a logged line is counted for the attempt that wrote it.
    const auto msgs = cap_.sink().take();
    if (count_containing(msgs, "_fini: mod_remove failure, rc=16\n") != 0) logged_at.push_back(i);
  }
  // One refusal in 1000 is logged, beginning with the first; the others still raise
  // KOV_modrm_count, hence 2500 at the end.
  EXPECT_EQ(logged_at, (std::vector<int>{0, 1000, 2000}));
  EXPECT_EQ(KOV_modrm_count, 2500u);
  EXPECT_NE(KOV_control, nullptr) << "a refused unload keeps the module's state";
  EXPECT_EQ(plat::module_dev_ops(KOV_MODULE_NAME), &KOV_ops);

  KOV_trc[CL_BASE] = 2;
  // Back at 0 the next refusal is one that would be logged, so its silence can come only from the
  // level of 2.
  KOV_modrm_count = 0;
  EXPECT_EQ(_fini(), EBUSY);
  EXPECT_EQ(count_containing(cap_.sink().take(), "mod_remove failure"), 0u) << "needs CL_BASE 3";

  // Without an attached node the same _fini succeeds, so the earlier refusals did not leave the
  // module stuck.
  plat::node_set_attached(node, false);
  plat::node_destroy(node);
  EXPECT_EQ(_fini(), 0);
  expect_kmem_balanced();
}

TEST_F(ModuleTest, UnloadFreesAnUnfetchedDump) {
  ASSERT_EQ(_init(), 0);
  // dump_alloc must equal the size passed to kmem_alloc, because kernel memory is freed by size
  // and the balance check also counts mismatches.
  KOV_control->dump_size = KOV_control->dump_alloc = 4096;
  KOV_control->dump_ptr = static_cast<uint8_t*>(kmem_alloc(KOV_control->dump_alloc, KM_SLEEP));
  ASSERT_NE(KOV_control->dump_ptr, nullptr);
  KOV_trc[CL_BASE] = 1;
  cap_.sink().take();
  ASSERT_EQ(_fini(), 0);
  EXPECT_EQ(count_containing(cap_.sink().take(), "_fini: dump_ptr memory deallocated.\n"), 1u);
  expect_kmem_balanced();
}

TEST_F(ModuleTest, InfoReportsTheModule) {
  ASSERT_EQ(_init(), 0);
  KOV_trc[CL_BASE] = 7;
  cap_.sink().take();
  modinfo mi{};
  // _info returns nonzero on success. The value is kept because the expected lines quote it twice,
  // in hexadecimal as the load point and in decimal at the exit.
  const int rc = _info(&mi);
  EXPECT_NE(rc, 0);
  EXPECT_STREQ(mi.mi_linkinfo, "KOV Tape/Medium Changer DD");
  const std::string h = "         Mirvane      ";
  EXPECT_EQ(texts(cap_.sink().take()),
            (std::vector<std::string>{h + "_info: enter\n", h + "_info: Version 1.0.0.0 \n",
                                      h + "_info: loadpoint=0x" + [&] {
                                        // An int printed with %x takes at most 8 digits and a NUL,
                                        // so 16 bytes are enough.
                                        char b[16];
                                        snprintf(b, sizeof b, "%x", rc);
                                        return std::string(b);
                                      }() + "\n",
                                      h + "_info: exit (" + std::to_string(rc) + ")\n"}));
}

// ---------------------------------------------------------------------------
// Tunables
// ---------------------------------------------------------------------------

TEST_F(ModuleTest, TunablesFileReachesTheGlobals) {
  // The order must be that of KOV_timeout_tunable, since both are read with the same index: entry
  // 0, read, is set to 100 and entry 14, misc, to 114. Distinct values expose two swapped entries.
  static const char* const kTimeoutNames[NUM_TIMEOUT_CLASSES] = {
      "read", "write", "wrbuf", "erase", "format", "mspg23", "info", "iestat",
      "restat", "rewind", "load", "long", "snddiag", "setcap", "misc"};
  std::string file = "* tunables of the test\n"
                     "set Mirvane:KOV_trace=3\n"
                     "set Mirvane:KOV_output=-1\n"
                     "set Mirvane:KOV_dmask=0x10\n"
                     "set Mirvane:KOV_bpr=8\n"
                     "set Mirvane:KOV_post_sim=0\n"
                     "set Mirvane:KOV_rq_sense=1\n"
                     "set Mirvane:KOV_wrttrc_trigger=65536\n";
  for (int i = 0; i < NUM_TIMEOUT_CLASSES; i++)
    file += "set Mirvane:KOV_timeout_" + std::string(kTimeoutNames[i]) + "=" + std::to_string(100 + i) + "\n";
  char path[] = "/tmp/mirvane-tunables-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  close(fd);
  std::string error;
  const int applied = plat::tunables_apply_file(path, &error);
  // Removed before the result is asserted, so a failed apply leaves no file behind.
  unlink(path);
  ASSERT_EQ(applied, 0) << error;

  ASSERT_EQ(_init(), 0);
  EXPECT_EQ(KOV_trace, 3);
  EXPECT_EQ(KOV_output, -1);
  EXPECT_EQ(KOV_dmask, 0x10u);
  EXPECT_EQ(KOV_bpr, 8);
  EXPECT_EQ(KOV_post_sim, 0);
  EXPECT_EQ(KOV_rq_sense, 1);
  EXPECT_EQ(KOV_wrttrc_trigger, 65536);
  for (int i = 0; i < NUM_TIMEOUT_CLASSES; i++)
    EXPECT_EQ(*KOV_timeout_tunable[i], 100 + i) << "KOV_timeout_" << kTimeoutNames[i];
  // The file does not set KOV_attrace, so it stays 0 and the load takes its level from KOV_trace.
  EXPECT_EQ(KOV_trc[CL_BASE], 3) << "the load's base level comes from the file";

  // A value patched while loaded does not outlive the load; the host's
  // lines reach every load.
  KOV_wval = 7;
  ASSERT_EQ(_fini(), 0);
  ASSERT_EQ(_init(), 0);
  // KOV_wval has no line in the file, so the second load puts it back from 7 to its default 2551.
  // The tunables below return to the file's values although the file is gone, as the host keeps
  // the applied lines.
  EXPECT_EQ(KOV_wval, 2551);
  EXPECT_EQ(KOV_trace, 3);
  EXPECT_EQ(KOV_timeout_misc, 114);
}

TEST_F(ModuleTest, TunableDefaults) {
  // Must come before the table, which copies the values when it is built. No load is needed, as
  // the reset alone sets the defaults.
  kov_tunables_reset();
  struct Case {
    const char* name;
    int64_t value;
    int64_t dflt;
  };
  const Case cases[] = {
      {"KOV_trace", KOV_trace, 0},           {"KOV_attrace", KOV_attrace, 0},
      {"KOV_output", KOV_output, 0},         {"KOV_wait", KOV_wait, 0},
      {"KOV_wval", KOV_wval, 2551},          {"KOV_bpr", KOV_bpr, 16},
      {"KOV_dmask", KOV_dmask, 0},           {"KOV_use_md_sns_10", KOV_use_md_sns_10, 1},
      {"KOV_post_sim", KOV_post_sim, 2},     {"KOV_set_recov_opts", KOV_set_recov_opts, 1},
      {"KOV_limit_recov", KOV_limit_recov, 0}, {"KOV_rdtrc_trigger", KOV_rdtrc_trigger, 0},
      {"KOV_wrttrc_trigger", KOV_wrttrc_trigger, 0}, {"KOV_rucl1", KOV_rucl1, 0},
      {"KOV_rurst", KOV_rurst, 1},           {"KOV_rucl2", KOV_rucl2, 0},
      {"KOV_wucl1", KOV_wucl1, 0},           {"KOV_wurst", KOV_wurst, 1},
      {"KOV_wucl2", KOV_wucl2, 0},           {"KOV_alt_motion", KOV_alt_motion, 0},
      {"KOV_alt_resid", KOV_alt_resid, 0},   {"KOV_bufp_resid", KOV_bufp_resid, 1},
      {"KOV_no_reset_resid", KOV_no_reset_resid, 1},
      {"KOV_no_retry_on_resid", KOV_no_retry_on_resid, 0}, {"KOV_rq_sense", KOV_rq_sense, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value, c.dflt) << c.name;
  for (int i = 0; i < NUM_TIMEOUT_CLASSES; i++) EXPECT_EQ(*KOV_timeout_tunable[i], 0);
}

}  // namespace
