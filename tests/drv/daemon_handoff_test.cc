// The hand-off between the driver and the monitor daemon, through the
// daemon node as the daemon uses it: what IOC_CONTROL_INFO reports, drive
// dumps found in the sense, posted and fetched with IOC_GET_DUMP (read in
// 64 KiB pieces, byte for byte the drive's buffer), and the answers to a
// drive's key request with IOC_GET_ZUL.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <string>
#include <vector>

#include "platform/bytes/bytes.h"
#include "src/access/dumps.h"
#include "tests/drv/daemon_stub.h"
#include "tests/drv/ioctl_fixture.h"

namespace drvtest {
namespace {

constexpr uint8_t OP_READ_BUFFER = 0x3C;
constexpr int64_t SEC = 1'000'000'000;

// A dump of `n` bytes that tells its offsets apart.
std::vector<uint8_t> dump_bytes_of(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i >> 16) * 13 + i * 7 + seed);
  return v;
}

class DaemonHandoffTest : public IoctlFixture {
 protected:
  void SetUp() override {
    IoctlFixture::SetUp();
    add_pseudo(KOV_CONTROL_INSTANCE);
    add_pseudo(KOV_DAEMON_INSTANCE);
    // The utility's first open of the control node switches dump
    // detection on; the daemon holds its node open.
    auto [crc, ctl] = open(KOV_CONTROL_INSTANCE, 0, FREAD);
    ASSERT_EQ(crc, 0);
    ctl_ = ctl;
    auto [drc, dmn] = open(KOV_DAEMON_INSTANCE, 0, FREAD | FWRITE);
    ASSERT_EQ(drc, 0);
    dmn_ = dmn;
    plat::pollhead_wait(&KOV_pollhead, POLLIN_K, 0);  // no wake-up left from before
  }
  void TearDown() override {
    KOV_daemon_state = DAEMON_NONE;
    IoctlFixture::TearDown();
  }

  ControlInfo info(dev_t node = 0) {
    ControlInfo ci{};
    EXPECT_EQ(ioctl(node != 0 ? node : dmn_, IOC_CONTROL_INFO, ci), 0);
    return ci;
  }
  int daemon_call(uint32_t code) { return ioctl_at(dmn_, code, nullptr, 0); }
  // The daemon's fetch into `buf` (reachable as caller memory for the call).
  int get_dump(std::vector<uint8_t>& buf) {
    reach(buf.data(), buf.size());
    uint64_t ptr = reinterpret_cast<uintptr_t>(buf.data());
    const int rc = ioctl(dmn_, IOC_GET_DUMP, ptr);
    unreach(buf.data());
    return rc;
  }
  bool woken() { return (plat::pollhead_wait(&KOV_pollhead, POLLIN_K, 0) & POLLIN_K) != 0; }

  // The READ BUFFER CDBs since the log was cleared: {mode byte, buffer id,
  // offset, length}.
  struct BufferRead {
    uint8_t mode;
    uint8_t id;
    uint32_t offset;
    uint32_t length;
    bool operator==(const BufferRead&) const = default;
  };
  std::vector<BufferRead> buffer_reads(int inst) {
    std::vector<BufferRead> out;
    for (const emul::CdbLogEntry& e : cdbs(inst).entries_for(OP_READ_BUFFER)) {
      const std::span<const uint8_t> c(e.cdb.data(), e.cdb.size());
      out.push_back({c[1], c[2], uint32_t(get_be(c, 3, 3)), uint32_t(get_be(c, 6, 3))});
    }
    return out;
  }

  dev_t ctl_ = 0;
  dev_t dmn_ = 0;
};

TEST_F(DaemonHandoffTest, ControlInfoWritesOnlyItsFieldsOverTheCallersBytes) {
  ControlInfo ci;
  std::memset(&ci, 0xFF, sizeof ci);
  ASSERT_EQ(ioctl(dmn_, IOC_CONTROL_INFO, ci), 0);
  EXPECT_EQ(ci.dump_ready, 0u);
  EXPECT_EQ(ci.key_pending, 0u);
  EXPECT_EQ(ci.dump_inst, 0u);
  EXPECT_EQ(ci.dump_size, 0u);
  EXPECT_EQ(std::string(ci.dump_serial, sizeof ci.dump_serial), std::string(33, '\0'));
  EXPECT_EQ(ci.request.key_inst, 0) << "the idle slot right after load";
  EXPECT_EQ(ci.request.key_test, 0u);
  EXPECT_EQ(std::string(ci.request.key_serial, 33), std::string(33, '\0'));
  const auto* b = reinterpret_cast<const uint8_t*>(&ci);
  for (size_t i : {8u, 11u, 53u, 59u, 60u, 187u, 192u, 195u, 200u, 203u, 237u, 243u})
    EXPECT_EQ(b[i], 0xFF) << "byte " << i << " is the caller's";
  // The control node answers it too (the utility and tests look there).
  EXPECT_EQ(info(ctl_).dump_ready, 0u);
}

TEST_F(DaemonHandoffTest, HandOffCommandsAreTheDaemonNodesAndAPrivilegedCallers) {
  EXPECT_EQ(ioctl_at(ctl_, IOC_DUMP_ENABLE, nullptr, 0), EINVAL);
  KeyManagerRequest answer{};
  EXPECT_EQ(ioctl(ctl_, IOC_GET_ZUL, answer), EINVAL);
  caller().cred.cr_uid = 1000;
  EXPECT_EQ(daemon_call(IOC_ZUL_DISABLE), EPERM);
  EXPECT_EQ(KOV_control->key_enabled, 1u) << "on after load, unchanged";
  caller().cred.cr_uid = 0;
  EXPECT_EQ(daemon_call(IOC_ZUL_DISABLE), 0);
  EXPECT_EQ(KOV_control->key_enabled, 0u);
  EXPECT_EQ(daemon_call(IOC_ZUL_ENABLE), 0);
  EXPECT_EQ(KOV_control->dump_enabled, 0u) << "off after load";
  EXPECT_EQ(daemon_call(IOC_DUMP_ENABLE), 0);
  EXPECT_EQ(KOV_control->dump_enabled, 1u);
  EXPECT_EQ(daemon_call(IOC_DUMP_DISABLE), 0);
  EXPECT_EQ(KOV_control->dump_enabled, 0u);
  // Nothing posted: the fetch touches no unit.
  std::vector<uint8_t> buf(16);
  EXPECT_EQ(get_dump(buf), ENOENT);
}

// How a dump comes to the driver's notice.
enum class Trigger { FilemarkRead, RequestSense, ForcedDump };

struct DumpCase {
  const char* name;
  const char* product;  // "" the fixture's LTO drive
  size_t size;          // the drive's dump (a forced dump: the drive's own size)
  Trigger trigger;
  int model;            // the caller's data model for the fetch
  uint8_t id;           // buffer of the dump
  uint8_t data_mode;    // READ BUFFER mode of the data
};

class DumpFetchTest : public DaemonHandoffTest, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(DumpFetchTest, PostedAfterTheCommandAndFetchedInPiecesByteForByte) {
  const DumpCase& c = GetParam();
  NodeDeviceDesc spec = c.product[0] != '\0' ? model_spec(c.product) : NodeDeviceDesc{};
  spec.tape = {0, 512};  // a filemark first
  if (c.trigger == Trigger::ForcedDump) spec.options.forced_dump_size = c.size;
  const dev_t dev = open_drive(spec);
  unit* un = unit_of(inst_);
  ASSERT_EQ(daemon_call(IOC_DUMP_ENABLE), 0);
  const std::vector<uint8_t> dump = dump_bytes_of(c.size);
  if (c.trigger != Trigger::ForcedDump) drive(inst_).announce_dump(dump);
  cdbs(inst_).clear();

  switch (c.trigger) {
    case Trigger::FilemarkRead: {
      const Moved m = read(dev, 4096);  // meets the filemark: CHECK CONDITION
      EXPECT_EQ(m.rc, 0);
      EXPECT_EQ(m.bytes, 0u);
      break;
    }
    case Trigger::RequestSense: {
      request_sense_t rs{};
      ASSERT_EQ(ioctl(dev, IOC_REQUEST_SENSE, rs), 0);
      EXPECT_EQ(rs.sense[2] & 0x0F, 0) << "no sense, a plain REQUEST SENSE";
      break;
    }
    case Trigger::ForcedDump:
      ASSERT_EQ(ioctl_at(dev, IOC_FORCE_DUMP, nullptr, 0), 0);
      EXPECT_FALSE(woken()) << "the drive says so in the sense of a later command";
      request_sense_t rs{};
      ASSERT_EQ(ioctl(dev, IOC_REQUEST_SENSE, rs), 0);
      break;
  }
  EXPECT_TRUE(woken()) << "POLLIN for the daemon";
  EXPECT_EQ(un->dump_avail, 0u);
  const ControlInfo posted = info();
  EXPECT_EQ(posted.dump_ready, 1u);
  EXPECT_EQ(posted.dump_size, c.size);
  EXPECT_EQ(posted.dump_inst, uint32_t(inst_));
  EXPECT_STREQ(posted.dump_serial, un->serial);
  const uint8_t desc_mode = 0x03;
  EXPECT_EQ(buffer_reads(inst_), (std::vector<BufferRead>{{desc_mode, c.id, 0, 4}}))
      << "the hand-off reads the descriptor only";

  cdbs(inst_).clear();
  std::vector<uint8_t> got;
  if (c.model == DATAMODEL_ILP32) {
    Low32 low(c.size + 4096);
    ASSERT_NE(low.p, MAP_FAILED);
    std::memset(low.p, 0xEE, low.n);
    reach(low.p, c.size);  // exactly the buffer the daemon was told of
    uint32_t ptr = low.addr();
    ASSERT_EQ(ioctl(dmn_, IOC_GET_DUMP_32, ptr, DATAMODEL_ILP32), 0);
    unreach(low.p);
    got.assign(low.p, low.p + c.size);
    EXPECT_EQ(low.p[c.size], 0xEE) << "nothing past the buffer";
  } else {
    got.resize(c.size);
    ASSERT_EQ(get_dump(got), 0);
  }
  const std::vector<uint8_t> want =
      c.trigger == Trigger::ForcedDump ? [&] {
        std::vector<uint8_t> v(c.size);  // the emulated drive's own forced dump
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
        return v;
      }()
                                       : dump;
  EXPECT_TRUE(got == want) << "the dump, byte for byte";

  std::vector<BufferRead> reads{{desc_mode, c.id, 0, 4}};
  for (uint32_t off = 0; off < c.size; off += DUMP_CHUNK)
    reads.push_back({c.data_mode, c.id, off, std::min<uint32_t>(DUMP_CHUNK, uint32_t(c.size) - off)});
  EXPECT_EQ(buffer_reads(inst_), reads);
  const ControlInfo after = info();
  EXPECT_EQ(after.dump_ready, 0u);
  EXPECT_EQ(after.dump_size, 0u);
  EXPECT_EQ(after.dump_serial[0], '\0');
  EXPECT_EQ(KOV_control->dump_ptr, nullptr);
  EXPECT_EQ(get_dump(got), ENOENT) << "fetched once";
  expect_free(un);
}

const DumpCase kDumpCases[] = {
    // The LTO drive: buffer 1, data mode 2 (four mode bits).
    {"lto_2k_by_read", "", 2048, Trigger::FilemarkRead, DATAMODEL_LP64, 1, 2},
    {"lto_200000_by_request_sense", "", 200000, Trigger::RequestSense, DATAMODEL_LP64, 1, 2},
    {"lto_3m_ilp32", "", 3u << 20, Trigger::FilemarkRead, DATAMODEL_ILP32, 1, 2},
    {"lto_forced", "", 150000, Trigger::ForcedDump, DATAMODEL_LP64, 1, 2},
    // An enterprise drive: buffer 0, data mode 1.
    {"enterprise_by_read", "06407B01", 70000, Trigger::FilemarkRead, DATAMODEL_LP64, 0, 1},
    {"enterprise_forced_ilp32", "06419E08", 65536, Trigger::ForcedDump, DATAMODEL_ILP32, 0, 1},
};
INSTANTIATE_TEST_SUITE_P(Dumps, DumpFetchTest, ::testing::ValuesIn(kDumpCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(DaemonHandoffTest, RetrievalOffKeepsTheDumpPendingAndSaysSoAfterEveryCommand) {
  NodeDeviceDesc spec;
  spec.tape = {0, 0, 0};
  const dev_t dev = open_drive(spec);
  unit* un = unit_of(inst_);
  un->trc[CL_WEX] = 6;
  drive(inst_).announce_dump(dump_bytes_of(1000));
  for (int i = 0; i < 2; ++i) {
    plat::ScopedCapture cap;
    EXPECT_EQ(read(dev, 512).rc, 0);
    EXPECT_TRUE(cap.sink().contains("A dump is available, but dump retrieval is not enabled."));
    EXPECT_EQ(un->dump_avail, 1u);
    EXPECT_EQ(info().dump_ready, 0u);
  }
  ASSERT_EQ(daemon_call(IOC_DUMP_ENABLE), 0);
  EXPECT_EQ(read(dev, 512).rc, 0);
  EXPECT_EQ(info().dump_ready, 1u) << "the next command hands it off";
  // Switched off again, the posted dump stays and can be fetched.
  ASSERT_EQ(daemon_call(IOC_DUMP_DISABLE), 0);
  EXPECT_EQ(info().dump_ready, 1u);
  std::vector<uint8_t> buf(1000);
  EXPECT_EQ(get_dump(buf), 0);
  EXPECT_TRUE(buf == dump_bytes_of(1000));
}

TEST_F(DaemonHandoffTest, ADumpThatGrewIsNeverCopiedPastTheDaemonsBuffer) {
  NodeDeviceDesc spec;
  spec.tape = {0, 0};
  const dev_t dev = open_drive(spec);
  ASSERT_EQ(daemon_call(IOC_DUMP_ENABLE), 0);
  drive(inst_).announce_dump(dump_bytes_of(100000));
  EXPECT_EQ(read(dev, 512).rc, 0);
  ASSERT_EQ(info().dump_size, 100000u);
  drive(inst_).announce_dump(dump_bytes_of(300000, 9));  // grows before the fetch

  std::vector<uint8_t> small(100000 + 64, 0xEE);
  reach(small.data(), 100000);  // the buffer the daemon made for the posted size
  uint64_t ptr = reinterpret_cast<uintptr_t>(small.data());
  EXPECT_EQ(ioctl(dmn_, IOC_GET_DUMP, ptr), EOVERFLOW);
  unreach(small.data());
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t b) { return b == 0xEE; }))
      << "nothing is copied";
  const ControlInfo again = info();
  EXPECT_EQ(again.dump_ready, 1u) << "posted again";
  EXPECT_EQ(again.dump_size, 300000u) << "with its new size";
  std::vector<uint8_t> big(300000);
  ASSERT_EQ(get_dump(big), 0);
  EXPECT_TRUE(big == dump_bytes_of(300000, 9));

  // One that shrank fits the buffer: its bytes, no more.
  drive(inst_).announce_dump(dump_bytes_of(50000, 3));
  EXPECT_EQ(read(dev, 512).rc, 0);
  ASSERT_EQ(info().dump_size, 50000u);
  drive(inst_).announce_dump(dump_bytes_of(20000, 4));
  std::vector<uint8_t> buf(50000, 0xEE);
  ASSERT_EQ(get_dump(buf), 0);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 20000, dump_bytes_of(20000, 4).begin()));
  EXPECT_EQ(buf[20000], 0xEE);
}

TEST_F(DaemonHandoffTest, FetchWaitsForTheDriveAndGivesWayToSignalsAndKeyRequests) {
  NodeDeviceDesc spec;
  spec.tape = {0};
  const dev_t dev = open_drive(spec);
  unit* un = unit_of(inst_);
  ASSERT_EQ(daemon_call(IOC_DUMP_ENABLE), 0);
  drive(inst_).announce_dump(dump_bytes_of(4096));
  EXPECT_EQ(read(dev, 512).rc, 0);
  ASSERT_EQ(info().dump_ready, 1u);
  unit* du = unit_of(KOV_DAEMON_INSTANCE);
  std::vector<uint8_t> buf(4096);

  // A command of the drive holds it: a signal ends the wait.
  un->control_busy = 1;
  const auto base_level = du->trc[CL_BASE];
  du->trc[CL_BASE] = 4;
  {
    plat::ScopedCapture cap;
    caller().signal();
    EXPECT_EQ(get_dump(buf), EINTR);
    caller().clear_signal();
    EXPECT_FALSE(cap.sink().contains("failed, rc=")) << "the signal's own line says it";
    expect_free(du);
    // A key request posted meanwhile goes first: the daemon fetches later.
    KOV_control->key_pending = 1;
    EXPECT_EQ(get_dump(buf), EAGAIN);
    KOV_control->key_pending = 0;
    EXPECT_TRUE(cap.sink().contains("IOC_GET_DUMP failed, rc=11"));
  }
  du->trc[CL_BASE] = base_level;
  un->control_busy = 0;
  EXPECT_EQ(info().dump_ready, 1u) << "still posted";

  // A failed read of the dump keeps it posted; the next fetch reads it.
  fault(inst_, "op=0x3c nth=2 sense=3/11/00");
  EXPECT_EQ(get_dump(buf), EIO);
  EXPECT_EQ(KOV_control->dump_ptr, nullptr);
  EXPECT_EQ(info().dump_ready, 1u);
  EXPECT_EQ(get_dump(buf), 0);
  EXPECT_TRUE(buf == dump_bytes_of(4096));
  expect_free(un);
  expect_free(du);
}

TEST_F(DaemonHandoffTest, OneRetrievalAtATimeTheOtherDriveFollows) {
  NodeDeviceDesc spec;
  spec.tape = {0, 0};
  const int first = add_drive(spec);
  const int second = add_drive(spec);
  auto [rc1, d1] = open(first, MINOR_NOREWIND, FREAD);
  auto [rc2, d2] = open(second, MINOR_NOREWIND, FREAD);
  ASSERT_EQ(rc1 | rc2, 0);
  ASSERT_EQ(daemon_call(IOC_DUMP_ENABLE), 0);
  drive(first).announce_dump(dump_bytes_of(3000, 1));
  drive(second).announce_dump(dump_bytes_of(5000, 2));
  EXPECT_EQ(read(d1, 512).rc, 0);
  EXPECT_EQ(read(d2, 512).rc, 0);
  EXPECT_EQ(info().dump_inst, uint32_t(first));
  EXPECT_EQ(unit_of(second)->dump_avail, 1u) << "pending on its drive";
  std::vector<uint8_t> a(3000), b(5000);
  ASSERT_EQ(get_dump(a), 0);
  EXPECT_TRUE(a == dump_bytes_of(3000, 1));
  EXPECT_EQ(read(d2, 512).rc, 0);  // the next command of the second drive hands it off
  const ControlInfo ci = info();
  EXPECT_EQ(ci.dump_inst, uint32_t(second));
  EXPECT_EQ(ci.dump_size, 5000u);
  ASSERT_EQ(get_dump(b), 0);
  EXPECT_TRUE(b == dump_bytes_of(5000, 2));
}

TEST_F(DaemonHandoffTest, ADriveThatOnlyReportsDumpsFailsTheHandOffAfterEachCommand) {
  NodeDeviceDesc spec;
  spec.id = drive_identity("06318B01");  // model 3: detection only
  spec.options.dump_mark = {18, 0x20};
  spec.options.dump_buffer = 0;
  spec.tape = {0, 0};
  const dev_t dev = open_drive(spec);
  unit* un = unit_of(inst_);
  ASSERT_EQ(un->model_code, 3u);
  un->trc[CL_WEX] = 3;
  un->trc[CL_BASE] = 3;
  ASSERT_EQ(daemon_call(IOC_DUMP_ENABLE), 0);
  drive(inst_).announce_dump(dump_bytes_of(100));
  for (int i = 0; i < 2; ++i) {
    plat::ScopedCapture cap;
    cdbs(inst_).clear();
    EXPECT_EQ(read(dev, 512).rc, 0);
    EXPECT_TRUE(cap.sink().contains("get_dump_info called for unsupported device."));
    EXPECT_TRUE(cap.sink().contains("Could not retrieve dump info."));
    EXPECT_TRUE(cap.sink().contains("manual retrieval may be necessary."));
    EXPECT_TRUE(buffer_reads(inst_).empty());
    EXPECT_EQ(un->dump_avail, 1u);
    EXPECT_EQ(KOV_control->dump_active, 0u);
  }
}

TEST_F(DaemonHandoffTest, TheHandOffKeepsTheSenseAndResidualOfTheCommand) {
  NodeDeviceDesc spec;
  spec.tape = {0};
  const dev_t dev = open_drive(spec);
  unit* un = unit_of(inst_);
  ASSERT_EQ(daemon_call(IOC_DUMP_ENABLE), 0);
  drive(inst_).announce_dump(dump_bytes_of(100));
  // The descriptor read fails: nothing is posted, the filemark's sense stays.
  fault(inst_, "op=0x3c sense=4/44/00");
  EXPECT_EQ(read(dev, 4096).rc, 0);
  EXPECT_EQ(info().dump_ready, 0u);
  EXPECT_EQ(un->dump_avail, 1u);
  EXPECT_EQ(un->sense_data[2] & 0x80, 0x80) << "the filemark of the read";
  EXPECT_EQ(un->resid, 4096) << "the read's residual";
}

TEST_F(DaemonHandoffTest, DetachTakesThePostedDumpWithIt) {
  NodeDeviceDesc spec;
  spec.tape = {0};
  const dev_t dev = open_drive(spec);
  ASSERT_EQ(daemon_call(IOC_DUMP_ENABLE), 0);
  drive(inst_).announce_dump(dump_bytes_of(100));
  EXPECT_EQ(read(dev, 512).rc, 0);
  ASSERT_EQ(info().dump_ready, 1u);
  EXPECT_EQ(close(dev, FREAD), 0);
  KOV_detach_trigger = 1;
  ASSERT_EQ(KOV_detach(node_of(inst_), DDI_DETACH), DDI_SUCCESS);
  KOV_detach_trigger = 0;
  EXPECT_EQ(info().dump_ready, 0u);
  EXPECT_EQ(KOV_control->dump_unit, nullptr);
  std::vector<uint8_t> buf(100);
  EXPECT_EQ(get_dump(buf), ENOENT);
}

// --- a drive's key request answered on the daemon node ---

class KeyAnswerTest : public DaemonHandoffTest {
 protected:
  // An encrypting drive whose keys come through the host; its WRITE asks
  // for a key (the drive's sense 6/EF/10).
  dev_t key_drive(int* inst = nullptr) {
    NodeDeviceDesc spec;
    spec.options.encryption = true;
    spec.options.key_manager_type = 0x10;
    spec.options.key_path = 0x04;
    const int n = add_drive(spec);
    auto [rc, dev] = open(n, MINOR_NOREWIND, FREAD | FWRITE);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(unit_of(n)->proxy_active, 1);
    add_key_fault(n);
    if (inst != nullptr) *inst = n;
    return dev;
  }
  // The drive's next WRITE asks for a key.
  void add_key_fault(int inst) { fault(inst, "op=0x0a sense=6/ef/10"); }
  // The daemon's answer through the node, from a thread of its own.
  Daemon::Answer node_answer(uint32_t action, int32_t inst_offset = 0, int* rc_seen = nullptr) {
    return [this, action, inst_offset, rc_seen](int32_t posted) {
      plat::CallerContext daemon;
      daemon.mem = &mem_;
      plat::CallerScope scope(&daemon);
      ControlInfo ci{};
      mem_.add(&ci, sizeof ci);
      int rval = 0;
      int rc = KOV_ioctl(dmn_, IOC_CONTROL_INFO, reinterpret_cast<intptr_t>(&ci),
                         FREAD | FWRITE | DATAMODEL_ILP32, &daemon.cred, &rval);
      mem_.remove(&ci);
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(ci.key_pending, 1u);
      EXPECT_EQ(ci.request.key_inst, posted);
      EXPECT_EQ(ci.request.key_test, KEY_TEST_DRIVE);
      KeyManagerRequest a{};
      std::memcpy(a.key_serial, ci.request.key_serial, sizeof a.key_serial);
      a.key_inst = ci.request.key_inst + inst_offset;
      a.key_action = action;
      mem_.add(&a, sizeof a);
      rc = KOV_ioctl(dmn_, IOC_GET_ZUL, reinterpret_cast<intptr_t>(&a),
                     FREAD | FWRITE | DATAMODEL_ILP32, &daemon.cred, &rval);
      mem_.remove(&a);
      if (rc_seen != nullptr) *rc_seen = rc;
      return rc;
    };
  }
};

TEST_F(KeyAnswerTest, EachAnswerEndsTheCommandAsItSays) {
  struct Case {
    const char* name;
    uint32_t action;
    int32_t inst_offset;
    int answer_rc;  // IOC_GET_ZUL's own result
    int write_rc;
    size_t writes;  // WRITE commands the drive saw
  } cases[] = {
      {"retry", KEY_ACTION_RETRY, 0, 0, 0, 2},
      {"fail", KEY_ACTION_FAIL, 0, 0, EACCES, 1},
      {"another_instance", KEY_ACTION_RETRY, 7, EINVAL, EINVAL, 1},
      {"done_is_not_an_answer", KEY_ACTION_DONE, 0, EINVAL, EACCES, 1},
  };
  int inst = 0;
  const dev_t dev = key_drive(&inst);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KOV_daemon_state = DAEMON_POLLING;
    cdbs(inst).clear();
    Moved m{};
    const int64_t start = clock_->now_ns();
    {
      Daemon d(*clock_, start + 3 * SEC, node_answer(c.action, c.inst_offset));
      m = write(dev, bytes(4096));
      EXPECT_EQ(d.answer_rc(), c.answer_rc);
    }
    EXPECT_EQ(m.rc, c.write_rc);
    EXPECT_EQ(cdbs(inst).entries_for(0x0A).size(), c.writes);
    EXPECT_LE(clock_->now_ns() - start, (c.write_rc == EACCES && c.action == KEY_ACTION_DONE
                                             ? 601 : 5) * SEC);
    EXPECT_EQ(KOV_control->key_busy, 0u) << "the slot is empty again";
    EXPECT_EQ(info().key_pending, 0u);
    device(inst).faults().clear();
    add_key_fault(inst);
  }
}

TEST_F(KeyAnswerTest, NoAnswerWithinTenMinutesOrTheDaemonLeavingFailsTheCommand) {
  int inst = 0;
  const dev_t dev = key_drive(&inst);
  KOV_daemon_state = DAEMON_POLLING;
  int64_t start = clock_->now_ns();
  EXPECT_EQ(write(dev, bytes(4096)).rc, EACCES);
  EXPECT_GE(clock_->now_ns() - start, 600 * SEC);
  EXPECT_LE(clock_->now_ns() - start, 602 * SEC);
  EXPECT_EQ(KOV_control->key_busy, 0u);

  // The daemon closes its node while the drive waits: the wait ends
  // within a second.
  add_key_fault(inst);
  KOV_daemon_state = DAEMON_POLLING;
  start = clock_->now_ns();
  {
    Daemon d(*clock_, start + 4 * SEC, [this](int32_t) {
      plat::CallerContext daemon;
      plat::CallerScope scope(&daemon);
      return KOV_close(dmn_, FREAD | FWRITE, OTYP_CHR, &daemon.cred);
    });
    EXPECT_EQ(write(dev, bytes(4096)).rc, EACCES);
    EXPECT_EQ(d.answer_rc(), 0);
  }
  EXPECT_LE(clock_->now_ns() - start, 6 * SEC);
  EXPECT_EQ(KOV_daemon_state, DAEMON_NONE);
  EXPECT_EQ(KOV_control->key_busy, 0u);

  // The daemon answers and leaves before the drive looks: the answer
  // stands.
  add_key_fault(inst);
  KOV_daemon_state = DAEMON_POLLING;
  {
    Daemon d(*clock_, clock_->now_ns() + 2 * SEC, [this](int32_t posted) {
      const int rc = node_answer(KEY_ACTION_RETRY)(posted);
      plat::CallerContext daemon;
      plat::CallerScope scope(&daemon);
      KOV_close(dmn_, FREAD | FWRITE, OTYP_CHR, &daemon.cred);
      return rc;
    });
    EXPECT_EQ(write(dev, bytes(4096)).rc, 0) << "re-issued";
    EXPECT_EQ(d.answer_rc(), 0);
  }
  EXPECT_EQ(KOV_control->key_busy, 0u);
}

// The instance whose write this thread runs (-1: none).
thread_local int writing_inst = -1;

// A write of `data` on drive `inst`'s `dev` for a caller of its own (from
// any thread).
int write_as_own_caller(int inst, dev_t dev, std::vector<uint8_t> data) {
  writing_inst = inst;
  iovec_k iov{reinterpret_cast<caddr_t>(data.data()), data.size()};
  uio u{};
  u.uio_iov = &iov;
  u.uio_iovcnt = 1;
  u.uio_segflg = UIO_SYSSPACE;
  u.uio_fmode = FWRITE;
  u.uio_resid = ssize_t(data.size());
  plat::CallerContext ctx;
  plat::CallerScope scope(&ctx);
  const int rc = KOV_write(dev, &u, &ctx.cred);
  return rc != 0 ? rc : u.uio_resid == 0 ? 0 : EIO;
}

TEST_F(KeyAnswerTest, TwoDrivesAskingAtOnceTakeTheSlotInTurn) {
  int first = 0, second = 0;
  const dev_t d1 = key_drive(&first);
  const dev_t d2 = key_drive(&second);
  // Each drive asks for its key on every WRITE until the daemon has
  // answered its request.
  for (int inst : {first, second}) {
    device(inst).faults().clear();
    fault(inst, "op=0x0a times=0 sense=6/ef/10");
  }
  KOV_daemon_state = DAEMON_POLLING;
  // The daemon: each posted request is read and answered "retry" on the
  // daemon node.  Virtual time stands while a posted request is
  // unanswered, and for the drive that waits for the slot until its holder
  // has emptied it: in any interleaving neither the requester's ten
  // minutes nor the other drive's bounded retries run out.
  std::mutex m;
  std::condition_variable cv;
  std::vector<int32_t> answered;
  std::vector<std::string> seen;  // what the daemon saw, when it was wrong
  bool stop = false;
  auto held = [] {
    kov_control_rec* c = KOV_control;
    mutex_enter(&c->key_mutex);
    const bool h = c->key_pending != 0 || (c->key_busy != 0 && c->key_inst != writing_inst);
    mutex_exit(&c->key_mutex);
    return h;
  };
  clock_->on_sleep([&](int64_t) {
    std::unique_lock<std::mutex> l(m);
    while (held() && !stop) cv.wait_for(l, std::chrono::milliseconds(5));
  });
  std::thread daemon([&] {
    plat::CallerContext ctx;
    ctx.mem = &mem_;
    plat::CallerScope scope(&ctx);
    for (;;) {
      plat::pollhead_wait(&KOV_pollhead, POLLIN_K, 20'000'000);
      std::lock_guard<std::mutex> l(m);
      if (stop) return;
      ControlInfo ci{};
      mem_.add(&ci, sizeof ci);
      int rval = 0;
      KOV_ioctl(dmn_, IOC_CONTROL_INFO, reinterpret_cast<intptr_t>(&ci),
                FREAD | FWRITE | DATAMODEL_ILP32, &ctx.cred, &rval);
      mem_.remove(&ci);
      if (ci.key_pending == 0) continue;
      const unit* owner = KOV_control->key_unit;
      if (owner == nullptr || int32_t(owner->instance) != ci.request.key_inst ||
          std::string(ci.request.key_serial) != owner->serial)
        seen.push_back("slot of " + std::to_string(ci.request.key_inst) + " held by another");
      if (ci.request.key_inst == first || ci.request.key_inst == second)
        device(ci.request.key_inst).faults().clear();  // the key server's key is in
      KeyManagerRequest a{};
      a.key_inst = ci.request.key_inst;
      a.key_action = KEY_ACTION_RETRY;
      mem_.add(&a, sizeof a);
      if (KOV_ioctl(dmn_, IOC_GET_ZUL, reinterpret_cast<intptr_t>(&a), FREAD | FWRITE | DATAMODEL_ILP32,
                    &ctx.cred, &rval) != 0)
        seen.push_back("answer refused");
      mem_.remove(&a);
      answered.push_back(a.key_inst);
      cv.notify_all();
    }
  });
  cdbs(first).clear();
  cdbs(second).clear();
  int rc2 = -1;
  std::thread other([&] { rc2 = write_as_own_caller(second, d2, bytes(4096, 2)); });
  const int rc1 = write_as_own_caller(first, d1, bytes(4096, 1));
  other.join();
  {
    std::lock_guard<std::mutex> l(m);
    stop = true;
    cv.notify_all();
  }
  daemon.join();
  clock_->on_sleep({});
  EXPECT_EQ(rc1, 0);
  EXPECT_EQ(rc2, 0);
  EXPECT_EQ(seen, std::vector<std::string>{});
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, (std::vector<int32_t>{first, second})) << "one request of each, in turn";
  for (int inst : {first, second}) {
    EXPECT_GE(cdbs(inst).entries_for(0x0A).size(), 2u);
    EXPECT_EQ(cartridge(inst).objects(), 1u) << "the block once";
  }
  EXPECT_EQ(KOV_control->key_busy, 0u);
}

}  // namespace
}  // namespace drvtest
