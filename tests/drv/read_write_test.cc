// The read, write and poll entries on a unit of the emulated drive: the
// node and flag checks as a caller sees them, the transfer clamp and block
// rules, the logical end of tape on a small cartridge, the encryption
// write mode, the byte counters, trace triggers and post-command hooks, and
// the daemon poll.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emul/cartridge.h"
#include "emul/faults.h"
#include "emul/mode.h"
#include "platform/bytes/bytes.h"
#include "platform/ddi/ddi_host.h"
#include "platform/scsa/scsa.h"
#include "src/access/entry.h"
#include "src/core/globals.h"
#include "src/core/registry.h"
#include "src/core/trace.h"
#include "tests/drv/daemon_stub.h"
#include "tests/drv/emul_fixture.h"
#include "tests/drv/node_fixture.h"

namespace {

using drvtest::run_command;
namespace cdb = labkit::cdb;

constexpr int INSTANCE = 22;
constexpr uint32_t KiB = 1024;
constexpr uint32_t MiB = 1024 * KiB;

class ReadWriteTest : public drvtest::BenchUnitTest {
 protected:
  ReadWriteTest() : BenchUnitTest(INSTANCE) {}
  void SetUp() override {
    BenchUnitTest::SetUp();
    if (HasFatalFailure()) return;
    un_->major = ddi_name_to_major(KOV_MODULE_NAME);
    un_->base_minor = kov_base_minor(INSTANCE);
    un_->oflag = FREAD | FWRITE;
    un_->max_block_size = 256 * KiB;
    un_->xfer_limit = 0;
    KOV_trc[CL_BASE] = 1;
    un_->trc[CL_BASE] = 1;
    emu_.drive().log().clear();
  }
  void TearDown() override {
    emu_.drive().faults().clear();
    KOV_daemon_state = DAEMON_NONE;
    BenchUnitTest::TearDown();
  }

  dev_t node(minor_t bits = 0) const { return makedevice(un_->major, un_->base_minor | bits); }

  // A caller's transfer of `data` through the entry; `moved` gets the bytes
  // the caller sees transferred.
  int call(int (*entry)(dev_t, uio*, cred_t*), std::vector<uint8_t>& data, size_t* moved = nullptr,
           minor_t bits = 0) {
    iovec_k iov{reinterpret_cast<caddr_t>(data.data()), data.size()};
    uio u{&iov, 1, 0, UIO_SYSSPACE, 0, static_cast<ssize_t>(data.size())};
    const int rc = entry(node(bits), &u, nullptr);
    if (moved != nullptr) *moved = data.size() - static_cast<size_t>(u.uio_resid);
    return rc;
  }
  int write_bytes(size_t n, size_t* moved = nullptr) {
    std::vector<uint8_t> data(n, 0x6B);
    return call(KOV_write, data, moved);
  }
  int read_bytes(size_t n, size_t* moved = nullptr) {
    std::vector<uint8_t> data(n);
    return call(KOV_read, data, moved);
  }

  void add_fault(const std::string& line) {
    std::optional<emul::FaultRule> rule;
    std::string error;
    ASSERT_TRUE(emul::parse_fault_line(line, &rule, &error)) << error;
    emu_.drive().faults().add(*rule);
  }

  std::vector<emul::CdbLogEntry> sent(uint8_t opcode) { return emu_.drive().log().entries_for(opcode); }

  // The drive's encryption settings page (0x25, subpage 0xC0), all of it
  // changeable.
  void add_encryption_settings() {
    emul::ModePage settings;
    settings.code = 0x25;
    settings.subpage = 0xC0;
    settings.current.assign(88, 0);
    settings.current[0] = 0x65;  // page 0x25 in the subpage format
    settings.current[1] = 0xC0;
    settings.current[3] = 84;
    settings.changeable.assign(88, 0xFF);
    settings.defaults = settings.current;
    emu_.drive().add_mode_page(settings);
  }
  static uint32_t count_of(const emul::CdbLogEntry& e) {
    return uint32_t(get_be(e.cdb, 2, 3));
  }
};

// --- node and flag checks ---

TEST_F(ReadWriteTest, NodeAndFlagChecks) {
  struct Case {
    const char* name;
    bool write;
    minor_t bits;
    uint8_t state;
    uint32_t oflag;
    uint8_t model;
    int rc;
    const char* message;
  };
  const uint8_t model = un_->model_code;
  const Case cases[] = {
      {"read, write-only open", false, 0, NODE_OPEN, FWRITE, model, EINVAL, "invalid flags"},
      {"write, read-only open", true, 0, NODE_OPEN, FREAD, model, EINVAL, "invalid flags"},
      {"read, closed node", false, 0, NODE_CLOSED, FREAD, model, EBADF, "tape drive not open"},
      {"write, node opening", true, 0, NODE_OPENING, FWRITE, model, EBADF, "tape drive not open"},
      {"read, changer node", false, MINOR_CHANGER, NODE_OPEN, FREAD, model, EINVAL,
       "unsupported operation for medium changer."},
      {"write, changer node", true, MINOR_CHANGER, NODE_OPEN, FWRITE, model, EINVAL,
       "write() not allowed to medium changer."},
      {"read, gateway", false, 0, NODE_OPEN, FREAD, 11, EINVAL,
       "unsupported operation for SAN data gateway."},
      {"write, gateway", true, 0, NODE_OPEN, FWRITE, 11, EINVAL,
       "write() not allowed to SAN data gateway."},
      {"read, pseudo unit", false, 0, NODE_OPEN, FREAD, MODEL_PSEUDO, EINVAL,
       "unsupported operation for control node."},
      {"write, pseudo unit", true, 0, NODE_OPEN, FWRITE, MODEL_PSEUDO, EINVAL,
       "write() not allowed to control node."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    un_->tape_state = c.state;
    un_->oflag = c.oflag;
    un_->model_code = c.model;
    plat::ScopedCapture capture;
    std::vector<uint8_t> data(512);
    EXPECT_EQ(call(c.write ? KOV_write : KOV_read, data, nullptr, c.bits), c.rc);
    EXPECT_TRUE(capture.sink().contains(c.message));
    EXPECT_EQ(un_->KOV_busy, 0);
    EXPECT_EQ(un_->control_busy, 0);
  }
  un_->model_code = model;
  EXPECT_TRUE(emu_.drive().log().entries().empty());
}

TEST_F(ReadWriteTest, NoUnitNoUioAndSignalWhileWaiting) {
  std::vector<uint8_t> data(512);
  iovec_k iov{reinterpret_cast<caddr_t>(data.data()), data.size()};
  uio u{&iov, 1, 0, UIO_SYSSPACE, 0, 512};
  EXPECT_EQ(KOV_read(makedevice(un_->major, kov_base_minor(INSTANCE + 1)), &u, nullptr), ENXIO);
  EXPECT_EQ(KOV_write(node(), nullptr, nullptr), EFAULT);

  // A caller signalled while another holds the unit gets EINTR and holds
  // nothing afterwards.
  un_->KOV_busy = 1;
  plat::CallerContext caller;
  caller.signal();
  {
    plat::CallerScope scope(&caller);
    EXPECT_EQ(KOV_write(node(), &u, nullptr), EINTR);
  }
  EXPECT_EQ(un_->KOV_busy, 1);
  EXPECT_EQ(un_->control_busy, 0);
  un_->KOV_busy = 0;
  EXPECT_TRUE(emu_.drive().log().entries().empty());
}

// --- transfer clamp and block rules ---

TEST_F(ReadWriteTest, BlockRules) {
  struct Case {
    const char* name;
    uint32_t blksz;
    uint32_t max_block;
    uint8_t xfer_limit;
    uint32_t wide;
    uint8_t odd, mult_odd;
    size_t bytes;
    int rc;                    // of the rules; 0: the transfer was handed on
    uint32_t max_xfrsz;        // when handed on
    uint32_t first_count;      // CDB count of the first piece
    const char* message;
  };
  const Case cases[] = {
      {"variable, no limit", 0, 256 * KiB, 0, 0, 0, 0, 1 * MiB, 0, 2 * MiB, 1 * MiB, nullptr},
      {"variable, limited", 0, 256 * KiB, 1, 0, 0, 0, 1 * MiB, 0, 256 * KiB, 256 * KiB, nullptr},
      {"fixed 512", 512, 256 * KiB, 0, 0, 0, 0, 1 * MiB, 0, 256 * KiB, 512, nullptr},
      {"fixed 1000 rounds the clamp down", 1000, 256 * KiB, 0, 0, 0, 0, 8000, 0, 262000, 8,
       nullptr},
      {"fixed, improper multiple", 512, 256 * KiB, 0, 0, 0, 0, 1000, EINVAL, 0, 0,
       "count improper multiple of block size"},
      {"fixed, block above max", 512 * KiB, 256 * KiB, 0, 0, 0, 0, 512 * KiB, EINVAL, 0, 0,
       "The fixed block size 524288 must be less than max_block_size 262144"},
      {"fixed, block above max, limited", 512 * KiB, 256 * KiB, 1, 0, 0, 0, 512 * KiB, EINVAL, 0,
       0, "The fixed block size 524288 must be less than max_block_size 262144"},
      {"variable, no block size at all", 0, 0, 1, 0, 0, 0, 512, EINVAL, 0, 0,
       "no transfer size"},
      {"odd on a wide adapter", 513, 256 * KiB, 0, 1, 0, 0, 513, EINVAL, 0, 0,
       "Odd byte-count fixed-block reads not allowed."},
      {"odd allowed, one block", 513, 256 * KiB, 0, 1, 1, 0, 513, 0, 262143, 1, nullptr},
      {"odd allowed, two blocks", 513, 256 * KiB, 0, 1, 1, 0, 1026, EINVAL, 0, 0,
       "Odd byte-count fixed-block reads must be for only one block"},
      {"odd, several allowed", 513, 256 * KiB, 0, 1, 1, 1, 1026, 0, 262143, 2, nullptr},
      {"odd on a narrow adapter", 513, 256 * KiB, 0, 0, 0, 0, 1026, 0, 262143, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    un_->blksz.working = c.blksz;
    un_->max_block_size = c.max_block;
    un_->xfer_limit = c.xfer_limit;
    un_->wide_cap = c.wide;
    un_->read_odd_fixblk.working = c.odd;
    un_->read_mult_odd_fixblk.working = c.mult_odd;
    un_->max_xfrsz = 0x5A5A;
    emu_.drive().log().clear();
    plat::ScopedCapture capture;
    const int rc = read_bytes(c.bytes);
    const auto reads = sent(0x08);
    if (c.rc != 0) {
      EXPECT_EQ(rc, c.rc);
      EXPECT_TRUE(reads.empty());
      EXPECT_TRUE(capture.sink().contains(c.message));
      continue;
    }
    // The drive is in variable mode on a blank tape: what it answers does
    // not matter here, only what it was sent.
    EXPECT_EQ(un_->max_xfrsz, c.max_xfrsz);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(count_of(reads[0]), c.first_count);
    EXPECT_EQ(reads[0].cdb[1] & 0x01, c.blksz != 0 ? 1 : 0);
  }
}

TEST_F(ReadWriteTest, WriteRulesUseTheWriteSettings) {
  un_->blksz.working = 513;
  un_->wide_cap = 1;
  un_->read_odd_fixblk.working = 1;
  un_->read_mult_odd_fixblk.working = 1;
  plat::ScopedCapture capture;
  EXPECT_EQ(write_bytes(1026), EINVAL);
  EXPECT_TRUE(capture.sink().contains("Odd byte-count fixed-block writes not allowed."));
  un_->write_odd_fixblk.working = 1;
  EXPECT_EQ(write_bytes(1026), EINVAL);
  EXPECT_TRUE(
      capture.sink().contains("Odd byte-count fixed-block writes must be for only one block"));
  EXPECT_TRUE(sent(0x0A).empty());
}

TEST_F(ReadWriteTest, VariableWritesAsPiecesOfTheLimit) {
  for (uint8_t limit : {uint8_t{1}, uint8_t{0}}) {
    SCOPED_TRACE(int(limit));
    un_->xfer_limit = limit;
    emu_.drive().log().clear();
    size_t moved = 0;
    ASSERT_EQ(write_bytes(1 * MiB, &moved), 0);
    EXPECT_EQ(moved, 1 * MiB);
    const auto writes = sent(0x0A);
    ASSERT_EQ(writes.size(), limit ? 4u : 1u);
    for (const emul::CdbLogEntry& e : writes) EXPECT_EQ(count_of(e), limit ? 256 * KiB : 1 * MiB);
  }
}

// --- counters, triggers, hooks ---

TEST_F(ReadWriteTest, ByteCountersTakeWhatWasMoved) {
  un_->rcnt = 1000;
  un_->wcnt = 0;
  ASSERT_EQ(write_bytes(4096), 0);
  ASSERT_EQ(write_bytes(100), 0);
  EXPECT_EQ(un_->wcnt, 4196u);
  ASSERT_EQ(run_command(un_, {cdb::rewind()}).rc, 0);
  size_t moved = 0;
  ASSERT_EQ(read_bytes(8192, &moved), 0);  // a short block
  EXPECT_EQ(moved, 4096u);
  EXPECT_EQ(un_->rcnt, 5096u);
}

TEST_F(ReadWriteTest, TraceTriggerFiresOncePerOpen) {
  ASSERT_EQ(write_bytes(4096), 0);
  ASSERT_EQ(write_bytes(4096), 0);
  ASSERT_EQ(run_command(un_, {cdb::rewind()}).rc, 0);
  plat::ScopedCapture capture;  // the raised levels write trace lines
  KOV_rdtrc_trigger = 1000000;
  un_->rcnt = 1000000 - 8192;
  ASSERT_EQ(read_bytes(4096), 0);  // up to the trigger, not past it
  EXPECT_EQ(un_->rd_trigger_fired, 0);
  EXPECT_EQ(un_->trc[CL_RDTRC], 0);
  ASSERT_EQ(read_bytes(4096 + 1), 0);
  EXPECT_EQ(un_->rd_trigger_fired, 1);
  for (trace_class c : {CL_RDTRC, CL_READ, CL_IOSTRATEGY, CL_CDB}) EXPECT_EQ(un_->trc[c], 4) << c;
  EXPECT_EQ(un_->trc[CL_IOCTL], 5);
  EXPECT_EQ(un_->wr_trigger_fired, 0);
  un_->trc[CL_RDTRC] = 0;
  ASSERT_EQ(run_command(un_, {cdb::rewind()}).rc, 0);
  ASSERT_EQ(read_bytes(4096), 0);
  EXPECT_EQ(un_->trc[CL_RDTRC], 0);  // fired already

  // A negative threshold compares as the largest unsigned value: it never
  // fires, not even past 4 GiB.  The entry line shows whenever CL_RDTRC
  // is 4, fired or not.
  un_->rd_trigger_fired = 0;
  KOV_rdtrc_trigger = -1;
  un_->rcnt = 0xFFFFFFFFull;
  un_->trc[CL_RDTRC] = 4;
  un_->trc[CL_READ] = 0;
  ASSERT_EQ(run_command(un_, {cdb::rewind()}).rc, 0);
  plat::ScopedCapture lines;
  ASSERT_EQ(read_bytes(4096), 0);
  EXPECT_EQ(un_->rd_trigger_fired, 0);
  EXPECT_EQ(un_->trc[CL_READ], 0);
  EXPECT_TRUE(lines.sink().contains(" . (ent1) ---> urcnt "));
  KOV_rdtrc_trigger = 0;
}

TEST_F(ReadWriteTest, ResidualLineOfEachDirection) {
  un_->trc[CL_BASE] = 4;
  plat::ScopedCapture capture;
  ASSERT_EQ(write_bytes(4096), 0);
  EXPECT_TRUE(capture.sink().contains("KOV_write: resid 0, blksz 0, max_xfrsz 2097152 \n"));
  ASSERT_EQ(run_command(un_, {cdb::rewind()}).rc, 0);
  ASSERT_EQ(read_bytes(4096), 0);
  EXPECT_TRUE(
      capture.sink().contains("KOV_read: resid 0, blksz 0, max_xfrsz 2097152, loffset 0\n"));
}

TEST_F(ReadWriteTest, HooksRunAfterTheTransfer) {
  // An ABORTED COMMAND 44/00 on a WRITE of the current enterprise family
  // asks for CHANGE DEFINITION, sent after the write.
  un_->model_code = 20;
  add_fault("op=0x0A sense=B/44/00");
  EXPECT_EQ(write_bytes(4096), EIO);
  const auto log = emu_.drive().log().entries();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].opcode(), 0x0A);
  EXPECT_EQ(log[1].opcode(), 0x40);
  EXPECT_EQ(un_->chgdef_pending, 0);
}

// --- logical end of tape ---

class EndOfTapeTest : public ReadWriteTest {
 protected:
  void SetUp() override {
    ReadWriteTest::SetUp();
    if (HasFatalFailure()) return;
    emul::Cartridge::Params p;
    p.capacity = 2 * MiB;
    p.early_warning = 1 * MiB;
    p.storage = emul::Cartridge::Storage::Memory;
    std::string error;
    auto cart = emul::Cartridge::open("", "small", p, &error);
    ASSERT_NE(cart, nullptr) << error;
    emu_.drive().insert(std::move(cart));
    run_command(un_, {cdb::tur()});  // takes the medium-change attention
    un_->ua_pending = 0;
    un_->medium_ready = 1;
    emu_.drive().log().clear();
  }
};

TEST_F(EndOfTapeTest, FirstWriteAfterEarlyWarningGivesZeroThenEnospc) {
  size_t moved = 0;
  ASSERT_EQ(write_bytes(768 * KiB, &moved), 0);
  EXPECT_EQ(un_->eot, 0);
  ASSERT_EQ(write_bytes(768 * KiB, &moved), 0);  // crosses the early warning: written
  EXPECT_EQ(moved, 768 * KiB);
  EXPECT_EQ(un_->eot, 1);
  EXPECT_EQ(un_->notified, 0);
  ASSERT_EQ(sent(0x0A).size(), 2u);

  plat::ScopedCapture capture;
  EXPECT_EQ(write_bytes(4096, &moved), 0);
  EXPECT_EQ(moved, 0u);
  EXPECT_EQ(un_->notified, 1);
  EXPECT_TRUE(capture.sink().contains("Logical EOT notification, rc 0"));
  EXPECT_EQ(write_bytes(4096, &moved), ENOSPC);
  EXPECT_EQ(moved, 0u);
  EXPECT_TRUE(capture.sink().contains("write after logical EOT failure"));
  EXPECT_EQ(sent(0x0A).size(), 2u);

  // A read is not affected.
  ASSERT_EQ(run_command(un_, {cdb::rewind()}).rc, 0);
  EXPECT_EQ(read_bytes(768 * KiB, &moved), 0);
  EXPECT_EQ(moved, 768 * KiB);

  // Writing in the trailer area goes through.
  ASSERT_EQ(run_command(un_, {cdb::space(3, 0)}).rc, 0);  // to end of data
  un_->trailer.working = 1;
  EXPECT_EQ(write_bytes(4096, &moved), 0);
  EXPECT_EQ(moved, 4096u);
  EXPECT_EQ(sent(0x0A).size(), 3u);
  ASSERT_NE(emu_.drive().cartridge(), nullptr);
  EXPECT_EQ(emu_.drive().cartridge()->objects(), 3u);
}

// --- encryption write mode ---

TEST_F(ReadWriteTest, EncryptionModeIsSetBeforeTheWrite) {
  un_->model_code = 38;
  un_->enc_enabled = 1;
  un_->proxy_active = 1;
  un_->use_md_sns_10 = 1;
  un_->sew = 1;
  un_->sme_state = 1;  // already encrypting: no command
  ASSERT_EQ(write_bytes(4096), 0);
  EXPECT_TRUE(sent(0x5A).empty());
  EXPECT_EQ(sent(0x0A).size(), 1u);

  un_->sme_state = 0;  // last known mode clear: the page goes first, and it fails
  add_fault("op=0x5A times=0 sense=5/24/00");
  plat::ScopedCapture capture;
  EXPECT_EQ(write_bytes(4096), EACCES);
  EXPECT_EQ(un_->sme_state, 31);
  EXPECT_TRUE(capture.sink().contains("sme_state unknown before to write"));
  EXPECT_EQ(sent(0x5A).size(), 1u);
  EXPECT_EQ(sent(0x0A).size(), 1u);
  EXPECT_EQ(write_bytes(4096), EACCES);  // tried again
  EXPECT_EQ(sent(0x5A).size(), 2u);
  EXPECT_EQ(sent(0x0A).size(), 1u);

  // Once the drive takes the settings, the write goes out after them.
  emu_.drive().faults().clear();
  emu_.drive().log().clear();
  add_encryption_settings();
  ASSERT_EQ(write_bytes(4096), 0);
  EXPECT_EQ(un_->sme_state, 1);
  const auto log = emu_.drive().log().entries();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 3].opcode(), 0x5A);
  EXPECT_EQ(log[log.size() - 2].opcode(), 0x55);
  EXPECT_EQ(log.back().opcode(), 0x0A);
}

TEST_F(ReadWriteTest, EncryptionModeByTheValueOfSew) {
  struct Case {
    const char* name;
    uint8_t sew;
    uint8_t sme_before;
    bool page_sent;
    uint8_t sme_after;
  };
  const Case cases[] = {
      {"clear wanted, last mode encrypted", 0, 1, true, 0},
      {"clear wanted, mode not known", 0, 31, true, 0},
      {"clear wanted and set", 0, 0, false, 0},
      {"encrypted wanted, mode not known", 1, 31, true, 1},
      {"no mode asked for (the default 2)", 2, 31, false, 31},
      {"no mode asked for, last mode encrypted", 7, 1, false, 1},
  };
  un_->model_code = 38;
  un_->enc_enabled = 1;
  un_->proxy_active = 1;
  un_->use_md_sns_10 = 1;
  add_encryption_settings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    un_->sew = c.sew;
    un_->sme_state = c.sme_before;
    emu_.drive().log().clear();
    ASSERT_EQ(write_bytes(4096), 0);
    EXPECT_EQ(!sent(0x55).empty(), c.page_sent);
    EXPECT_EQ(un_->sme_state, c.sme_after);
    EXPECT_EQ(sent(0x0A).size(), 1u);
  }
}

// --- poll ---

TEST_F(ReadWriteTest, PollOnlyOnTheDaemonNode) {
  const dev_t daemon = makedevice(un_->major, kov_base_minor(KOV_DAEMON_INSTANCE));
  pollhead* php = nullptr;
  short revents = -1;

  EXPECT_EQ(KOV_chpoll(node(), POLLIN_K, 0, &revents, &php), 0);
  EXPECT_EQ(revents, 0);
  EXPECT_EQ(php, nullptr);
  EXPECT_EQ(KOV_daemon_state, DAEMON_NONE);
  KOV_daemon_state = DAEMON_UNLOADING;
  EXPECT_EQ(KOV_chpoll(node(), POLLIN_K, 0, &revents, &php), 0);
  EXPECT_EQ(revents, 0);
  EXPECT_EQ(KOV_daemon_state, DAEMON_UNLOADING);  // the unload request stays for the daemon

  // The unload request first, with POLLIN when asked for; then the daemon
  // is taken as present again.
  EXPECT_EQ(KOV_chpoll(daemon, POLLIN_K, 0, &revents, &php), 0);
  EXPECT_EQ(revents, POLLHUP_K | POLLIN_K);
  EXPECT_EQ(KOV_daemon_state, DAEMON_NONE);
  EXPECT_EQ(php, nullptr);
  EXPECT_EQ(KOV_chpoll(daemon, POLLIN_K, 0, &revents, &php), 0);
  EXPECT_EQ(revents, POLLIN_K);
  EXPECT_EQ(KOV_daemon_state, DAEMON_POLLING);
  KOV_daemon_state = DAEMON_UNLOADING;
  EXPECT_EQ(KOV_chpoll(daemon, POLLOUT_K, 0, &revents, &php), 0);
  EXPECT_EQ(revents, POLLHUP_K);

  // No event: the pollhead, unless another descriptor already has events.
  EXPECT_EQ(KOV_chpoll(daemon, POLLOUT_K, 1, &revents, &php), 0);
  EXPECT_EQ(revents, 0);
  EXPECT_EQ(php, nullptr);
  EXPECT_EQ(KOV_chpoll(daemon, POLLOUT_K, 0, &revents, &php), 0);
  EXPECT_EQ(php, &KOV_pollhead);
  EXPECT_EQ(KOV_daemon_state, DAEMON_NONE);
}

// --- through the special files ---

class NodeReadWriteTest : public drvtest::NodeFixture {};

TEST_F(NodeReadWriteTest, OpenFlagsAndNodeStateAsACallerSeesThem) {
  const int inst = add_drive();
  ASSERT_NE(inst, 0);
  auto [rc, dev] = open(inst, MINOR_NOREWIND, FWRITE);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(read(dev, 512).rc, EINVAL);
  EXPECT_EQ(write(dev, bytes(512)).rc, 0);
  ASSERT_EQ(close(dev, FWRITE), 0);
  EXPECT_EQ(write(dev, bytes(512)).rc, EBADF);
  EXPECT_EQ(read(dev, 512).rc, EBADF);

  auto [rc2, dev2] = open(inst, MINOR_NOREWIND, FREAD);
  ASSERT_EQ(rc2, 0);
  EXPECT_EQ(write(dev2, bytes(512)).rc, EINVAL);
  EXPECT_EQ(cartridge(inst).objects(), 3u);  // the block and the two closing filemarks
}

TEST_F(NodeReadWriteTest, ChangerNodeOfADriveMovesNoData) {
  drvtest::NodeDeviceDesc spec;
  spec.id = drvtest::drive_identity("06407B01");
  spec.id.changer = true;
  const int inst = add_drive(spec);
  ASSERT_NE(inst, 0);
  auto [rc, dev] = open(inst, MINOR_CHANGER, FREAD);
  ASSERT_EQ(rc, 0);
  cdbs(inst).clear();
  EXPECT_EQ(read(dev, 512).rc, EINVAL);
  EXPECT_EQ(write(dev, bytes(512)).rc, EINVAL);
  EXPECT_TRUE(cdbs(inst).entries_for(0x08).empty());
  EXPECT_TRUE(cdbs(inst).entries_for(0x0A).empty());
}

TEST_F(NodeReadWriteTest, FixedBlockTransfersInWholeBlocks) {
  drvtest::NodeDeviceDesc spec;
  spec.props = {{"block_size", 512}};
  const int inst = add_drive(spec);
  ASSERT_NE(inst, 0);
  auto [rc, dev] = open(inst, MINOR_NOREWIND, FREAD | FWRITE);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(write(dev, bytes(1000)).rc, EINVAL);
  cdbs(inst).clear();
  const drvtest::NodeFixture::Moved w = write(dev, bytes(1024 * 1024));
  ASSERT_EQ(w.rc, 0);
  EXPECT_EQ(w.bytes, 1024u * 1024);
  const uint32_t piece = unit_of(inst)->max_xfrsz;
  ASSERT_NE(piece, 0u);
  EXPECT_EQ(piece % 512, 0u);
  const auto writes = cdbs(inst).entries_for(0x0A);
  ASSERT_EQ(writes.size(), (1024u * 1024 + piece - 1) / piece);
  for (const emul::CdbLogEntry& e : writes) {
    EXPECT_EQ(e.cdb[1] & 0x01, 1);
    EXPECT_EQ(get_be(e.cdb, 2, 3), e.data_len / 512);
  }
  EXPECT_EQ(cartridge(inst).objects(), 2048u);
  EXPECT_EQ(unit_of(inst)->poscnt, 2048u);
  EXPECT_EQ(unit_of(inst)->wcnt, 1024u * 1024);
}

// --- one call, one record, no file boundary lost ---

// The drives below sit behind an adapter that moves at most 1 MiB at once
// ("dma-max"): that limits how the adapter moves a command's data, never
// how large one command is.
class TransferTest : public NodeReadWriteTest {
 protected:
  int add(drvtest::NodeDeviceDesc spec, int block_size = 0) {
    hba(0).configure_cap("dma-max", int(MiB), false);
    spec.props.push_back({"block_size", block_size});
    return add_drive(spec);
  }
  // The sizes of the cartridge's objects: a block's size, 0 a filemark.
  std::vector<uint32_t> objects(int inst) {
    std::vector<uint32_t> out;
    const emul::Cartridge& c = cartridge(inst);
    for (size_t i = 0; i < c.objects(); ++i)
      out.push_back(c.object(i).kind == emul::Cartridge::Kind::Filemark ? 0 : c.object(i).size);
    return out;
  }
};

// Variable-block mode: a write of 2 MiB is one block; a read returns one
// block, also when the caller's buffer would hold the next one too (a block
// of the whole clamp included); a filemark ends a file as the next read's
// 0 bytes, and the file after it comes next.
TEST_F(TransferTest, VariableBlockReadsAndWritesAreOneBlockEach) {
  drvtest::NodeDeviceDesc spec;
  spec.tape = {MiB, MiB, 0, 2 * MiB, 2 * MiB, 0, 4096, 0};
  const int inst = add(spec);
  auto [rc, dev] = open(inst, 0, FREAD);
  ASSERT_EQ(rc, 0);
  const size_t expect[] = {MiB, MiB, 0, 2 * MiB, 2 * MiB, 0, 4096, 0};
  for (size_t i = 0; i < std::size(expect); ++i) {
    SCOPED_TRACE("read " + std::to_string(i));
    const drvtest::NodeFixture::Moved m = read(dev, 4 * MiB);
    EXPECT_EQ(m.rc, 0);
    EXPECT_EQ(m.bytes, expect[i]);
  }
  EXPECT_EQ(close(dev, FREAD), 0);

  const int blank = add({});
  auto [rc2, w] = open(blank, 0, FWRITE);
  ASSERT_EQ(rc2, 0);
  const drvtest::NodeFixture::Moved m = write(w, bytes(2 * MiB));
  EXPECT_EQ(m.rc, 0);
  EXPECT_EQ(m.bytes, 2 * MiB);
  EXPECT_EQ(close(w, FWRITE), 0);
  EXPECT_EQ(objects(blank), (std::vector<uint32_t>{2 * MiB, 0, 0})) << "one block of 2 MiB";
}

// Fixed-block mode: a read runs as several commands, and a filemark met at
// the start of one of them still ends the read: the caller gets the blocks
// before it and the next read its 0 bytes.  On a BSD node the filemark is
// passed, as a BSD node passes the filemark that ends the data it read.
TEST_F(TransferTest, FixedBlockReadStopsAtAFilemarkBetweenItsCommands) {
  for (const minor_t bsd : {minor_t{0}, MINOR_BSD}) {
    SCOPED_TRACE(bsd != 0 ? "BSD node" : "System V node");
    drvtest::NodeDeviceDesc spec;
    // A first file as long as one command, then a second one.
    spec.tape = std::vector<uint32_t>(2 * MiB / 512, 512);
    spec.tape.push_back(0);
    spec.tape.insert(spec.tape.end(), 8, 512);
    spec.tape.push_back(0);
    const int inst = add(spec, 512);
    auto [rc, dev] = open(inst, bsd, FREAD);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(unit_of(inst)->max_xfrsz, 0u);  // set by the first read
    drvtest::NodeFixture::Moved m = read(dev, 4 * MiB);
    EXPECT_EQ(m.rc, 0);
    EXPECT_EQ(m.bytes, 2 * MiB) << "the first file";
    EXPECT_EQ(unit_of(inst)->max_xfrsz, 2 * MiB) << "the first command read the whole file";
    if (bsd == 0) {
      m = read(dev, 4 * MiB);
      EXPECT_EQ(m.rc, 0);
      EXPECT_EQ(m.bytes, 0u) << "the filemark";
    }
    m = read(dev, 4 * MiB);
    EXPECT_EQ(m.rc, 0);
    EXPECT_EQ(m.bytes, 8 * 512u) << "the second file";
    EXPECT_EQ(close(dev, FREAD), 0);
  }
}

// A write whose commands reach the early warning ends with the command that
// met it and reports what was written; the write entry's end of the tape
// follows: the next write reports 0 bytes, the one after fails with ENOSPC.
TEST_F(TransferTest, WriteEndsAtTheEarlyWarning) {
  drvtest::NodeDeviceDesc spec;
  spec.options.media.capacity = 7 * MiB;
  spec.options.media.early_warning = 3 * MiB;  // the warning 4 MiB into the tape
  const int inst = add(spec);
  auto [rc, dev] = open(inst, 0, FWRITE);
  ASSERT_EQ(rc, 0);
  drvtest::NodeFixture::Moved m = write(dev, bytes(8 * MiB));
  EXPECT_EQ(m.rc, 0);
  EXPECT_EQ(m.bytes, 6 * MiB) << "three blocks of 2 MiB, the third past the warning";
  m = write(dev, bytes(MiB));
  EXPECT_EQ(m.rc, 0);
  EXPECT_EQ(m.bytes, 0u);
  EXPECT_EQ(write(dev, bytes(MiB)).rc, ENOSPC);
  EXPECT_EQ(close(dev, FWRITE), 0);
  EXPECT_EQ(objects(inst), (std::vector<uint32_t>{2 * MiB, 2 * MiB, 2 * MiB, 0, 0}));
}

// --- the sense analysis's diagnostics as a read meets each condition ---

// A read whose sense reports each key-0 condition: the analysis names it
// in its CL_LEOM line (the text as it stands, no line end), and at
// CL_BASE 3 the sense is dumped under the drive's label whatever the
// result (these reads are not posted).
TEST_F(NodeReadWriteTest, SenseAnalysisLinesOfARead) {
  struct Case {
    const char* name;
    const char* fault;
    const char* line;
  };
  const Case cases[] = {
      {"filemark", "op=0x08 sense=0/00/01 fm", "chk_sns: Filemark detected..."},
      {"incorrect length", "op=0x08 sense=0/00/00 ili info=0", "chk_sns: ILI detected..."},
      {"beginning of medium", "op=0x08 sense=0/00/04 eom", "chk_sns: BOM detected..."},
      {"logical end of medium", "op=0x08 sense=0/00/00 eom", "chk_sns: Default, must be at LEOM"},
      {"no condition", "op=0x08 sense=0/00/00", "chk_sns: #### Where are we?!"},
  };
  // Once the control node has been opened the driver no longer counts as
  // configuring, and sense is dumped.
  const int ctl = add_pseudo(int(KOV_CONTROL_INSTANCE));
  auto [crc, control] = open(ctl, 0, FREAD);
  ASSERT_EQ(crc, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drvtest::NodeDeviceDesc spec;
    spec.tape = {512, 512};
    const int inst = add_drive(spec);
    auto [rc, dev] = open(inst, 0, FREAD);
    ASSERT_EQ(rc, 0);
    unit* un = unit_of(inst);
    un->trc[CL_BASE] = 3;
    un->trc[CL_LEOM] = 1;
    std::optional<emul::FaultRule> rule;
    std::string error;
    ASSERT_TRUE(emul::parse_fault_line(c.fault, &rule, &error)) << error;
    device(inst).faults().add(*rule);
    plat::ScopedCapture cap;
    (void)read(dev, 512);
    bool named = false;
    bool dumped = false;
    const std::string line = c.line;
    for (const plat::Message& m : cap.sink().snapshot()) {
      const std::string& t = m.text;
      if (t.size() >= line.size() && t.compare(t.size() - line.size(), line.size(), line) == 0)
        named = true;
      if (t.find(std::string(un->sn_labels[2])) != std::string::npos) dumped = true;
    }
    EXPECT_TRUE(named) << "a line ending in \"" << c.line << "\"";
    EXPECT_TRUE(dumped) << "the sense under " << un->sn_labels[2];
    EXPECT_EQ(close(dev, FREAD), 0);
  }
}

// --- a key request raised by the data transfer itself ---

// An encrypting drive whose keys come through the host asks for a key on
// the READ or WRITE of a transfer; a thread answers as the monitor daemon
// does.  The request works on the command that raised it: answered
// "retry", a READ goes back to where it started (LOCATE) and reads again, a
// WRITE writes again, and the caller gets the whole transfer; answered
// "fail", the transfer moves nothing and fails with EACCES.  Nothing else
// is sent, nothing is freed twice and nothing is left behind (the
// fixture's tear-down checks the kernel memory).
struct KeyCase {
  const char* name;
  bool write;
  uint32_t action;
  int rc;
  size_t sent;     // READ or WRITE commands the drive saw
  size_t locates;  // LOCATE commands
  const char* layout;  // the tape after the close: 'B' a block, 'F' a filemark
  bool traced = false;  // with the read and write trace records of every attempt
};

class DataKeyRequestTest : public drvtest::NodeFixture,
                           public ::testing::WithParamInterface<KeyCase> {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    plat::pollhead_wait(&KOV_pollhead, POLLIN_K, 0);  // no wake-up left from before
  }
  void TearDown() override {
    KOV_daemon_state = DAEMON_NONE;
    NodeFixture::TearDown();
  }
};

TEST_P(DataKeyRequestTest, WorksOnTheCommandThatAskedForTheKey) {
  const KeyCase& c = GetParam();
  constexpr size_t BLOCK = 4096;
  drvtest::NodeDeviceDesc spec;
  spec.options.encryption = true;
  spec.options.key_manager_type = 0x10;
  spec.options.key_path = 0x04;  // keys through the host
  spec.tape = {BLOCK, BLOCK};
  const int inst = add_drive(spec);
  ASSERT_NE(inst, 0);
  const int flags = c.write ? FWRITE : FREAD;
  auto [rc, dev] = open(inst, 0, flags);
  ASSERT_EQ(rc, 0);
  unit* un = unit_of(inst);
  ASSERT_EQ(un->proxy_active, 1);
  plat::ScopedCapture capture;  // the trace lines stay here
  if (c.traced) un->trc[CL_RDTRC] = un->trc[CL_WRTTRC] = 4;
  KOV_daemon_state = DAEMON_POLLING;  // as the daemon's poll leaves it
  const uint8_t op = c.write ? 0x0A : 0x08;
  std::optional<emul::FaultRule> rule;
  std::string error;
  ASSERT_TRUE(emul::parse_fault_line(c.write ? "op=0x0a sense=6/ef/10" : "op=0x08 sense=6/ef/10",
                                     &rule, &error))
      << error;
  device(inst).faults().add(*rule);
  cdbs(inst).clear();
  const std::vector<uint8_t> data = bytes(BLOCK, 5);
  drvtest::NodeFixture::Moved m{};
  {
    drvtest::Daemon d(*clock_, clock_->now_ns() + 5'000'000'000, c.action);
    m = c.write ? write(dev, data) : read(dev, BLOCK);
    EXPECT_EQ(d.answer_rc(), 0);
  }
  EXPECT_EQ(m.rc, c.rc);
  EXPECT_EQ(m.bytes, c.rc == 0 ? BLOCK : 0u);
  if (c.rc == 0 && !c.write) {
    EXPECT_EQ(m.data, bytes(BLOCK, 0)) << "the first block, read again";
  }
  EXPECT_EQ(cdbs(inst).entries_for(op).size(), c.sent);
  EXPECT_EQ(cdbs(inst).entries_for(0x2B).size(), c.locates);
  std::vector<uint8_t> others;
  for (const emul::CdbLogEntry& e : cdbs(inst).entries())
    if (e.opcode() != op && e.opcode() != 0x2B) others.push_back(e.opcode());
  EXPECT_EQ(others, std::vector<uint8_t>{}) << "no other command sent again";
  EXPECT_EQ(un->poscnt, c.rc == 0 ? 1u : 0u) << "the block really moved, once";
  EXPECT_EQ(close(dev, flags), 0);
  std::string layout;  // 'B' a block, 'F' a filemark
  for (size_t i = 0; i < cartridge(inst).objects(); ++i)
    layout += cartridge(inst).object(i).kind == emul::Cartridge::Kind::Filemark ? 'F' : 'B';
  EXPECT_EQ(layout, c.layout);
}

const KeyCase kKeyCases[] = {
    {"read_retried", false, KEY_ACTION_RETRY, 0, 2, 1, "BB"},
    {"read_failed", false, KEY_ACTION_FAIL, EACCES, 1, 0, "BB"},
    // The write at the start of the tape: the block once, then the closing
    // filemarks; a failed write still leaves the close its filemarks.
    {"write_retried", true, KEY_ACTION_RETRY, 0, 2, 0, "BFF"},
    {"write_failed", true, KEY_ACTION_FAIL, EACCES, 1, 0, "FF"},
    // The transport loop's per-attempt record of a command that a re-issue
    // settled reads nothing of the packet the request freed.
    {"read_retried_traced", false, KEY_ACTION_RETRY, 0, 2, 1, "BB", true},
    {"write_retried_traced", true, KEY_ACTION_RETRY, 0, 2, 0, "BFF", true},
};

INSTANTIATE_TEST_SUITE_P(Answers, DataKeyRequestTest, ::testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
