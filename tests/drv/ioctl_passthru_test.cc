// The pass-through commands against the emulated drive: the direction of
// every row of SIOC_PASSTHRU_COMMAND's opcode table as the drive saw it,
// the record of both data models, who may send what on which node (the
// instance of the posted key request, the daemon node's target and its key
// exchange commands, privilege), bounded lengths and bad pointers, the
// reservation redirect, and USCSICMD with its resets, sense and flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emul/command.h"
#include "emul/key_exchange.h"
#include "kovzul/inc/records.h"
#include "platform/uscsi/uscsi.h"
#include "src/abi/scsi_ioctl.h"
#include "src/engine/key_request.h"
#include "tests/drv/ioctl_fixture.h"

namespace drvtest {
namespace {

using Cdb = std::vector<uint8_t>;

// A CDB of the opcode's group length (6 for the vendor groups), at most
// the driver's CDB length.
Cdb cdb_of(uint8_t op) {
  const size_t len = std::min<size_t>(std::max<size_t>(emul::cdb_group_length(op), 6), MAX_CDB_SIZE);
  Cdb c(len, 0);
  c[0] = op;
  return c;
}

// What a pass-through returned, in either data model.
struct PassThruResult {
  int rc = 0;
  uint32_t number_bytes = 0;
  std::vector<uint8_t> sense;  // sense_length bytes
  std::vector<uint8_t> reserved;
};

// The caller's memory, but for one buffer that can be read and not
// written.
struct WriteFault : plat::UserMemory {
  explicit WriteFault(plat::UserMemory& m) : inner(m) {}
  bool copy_from(uintptr_t uaddr, void* kbuf, size_t n) override { return inner.copy_from(uaddr, kbuf, n); }
  bool copy_to(uintptr_t uaddr, const void* kbuf, size_t n) override {
    return uaddr != bad && inner.copy_to(uaddr, kbuf, n);
  }
  plat::UserMemory& inner;
  uintptr_t bad = 0;
};

class PassThruTest : public IoctlFixture {
 protected:
  void TearDown() override {
    if (KOV_control != nullptr && KOV_control->key_busy != 0) key_slot_release();
    IoctlFixture::TearDown();
  }

  // The daemon node, open.
  dev_t daemon_node() {
    add_pseudo(int(KOV_DAEMON_INSTANCE));
    auto [rc, dev] = open(int(KOV_DAEMON_INSTANCE), 0, FREAD | FWRITE);
    EXPECT_EQ(rc, 0);
    return dev;
  }

  // One SIOC_PASSTHRU_COMMAND in the caller's model; `data` (buf_len
  // bytes, or nothing) is reachable for the driver unless `reach_data` is
  // false.  The ILP32 caller's data lies below 4 GiB.
  PassThruResult passthru(dev_t dev, const Cdb& cdb, uint32_t instance, uint32_t buf_len = 0,
                          std::vector<uint8_t>* data = nullptr, int model = DATAMODEL_LP64,
                          bool reach_data = true, int cdb_length = -1) {
    const uint8_t n = cdb_length >= 0 ? uint8_t(cdb_length) : uint8_t(cdb.size());
    const size_t room = data != nullptr ? std::max<size_t>(data->size(), 1) : 0;
    Low32 low(std::max<size_t>(room, 4096));
    if (data != nullptr) std::copy(data->begin(), data->end(), low.p);
    uint8_t* at = data == nullptr ? nullptr : model == DATAMODEL_ILP32 ? low.p : data->data();
    if (at != nullptr && reach_data) reach(at, room);
    PassThruResult out;
    auto run = [&](auto& rec, uint32_t code) {
      rec.cdb_length = n;
      std::copy_n(cdb.begin(), std::min<size_t>(cdb.size(), sizeof rec.cdb), rec.cdb);
      rec.timeout = 60;
      rec.buf_len = buf_len;
      rec.data = static_cast<decltype(rec.data)>(reinterpret_cast<uintptr_t>(at));
      rec.instance = instance;
      std::memset(rec.reserved, 0xA5, sizeof rec.reserved);
      rec.sense_length = 0xEE;
      out.rc = ioctl(dev, code, rec, model);
      out.number_bytes = rec.number_bytes;
      out.sense.assign(rec.sense, rec.sense + std::min<size_t>(rec.sense_length, sizeof rec.sense));
      out.reserved.assign(rec.reserved, rec.reserved + sizeof rec.reserved);
    };
    if (model == DATAMODEL_ILP32) {
      PassThruRecord32 rec{};
      run(rec, SIOC_PASSTHRU_COMMAND_32);
    } else {
      PassThruRecord rec{};
      run(rec, SIOC_PASSTHRU_COMMAND);
    }
    if (at != nullptr && reach_data) unreach(at);
    if (data != nullptr && model == DATAMODEL_ILP32) std::copy_n(low.p, data->size(), data->begin());
    return out;
  }

  // The drive waits for a key: the request slot names it, as while its
  // own thread waits in its command.
  void post_key_request(int inst) { ASSERT_EQ(key_slot_take(unit_of(inst), KEY_TEST_DRIVE), 0); }

  // The first CDB log entry of `op` since the log was cleared.
  std::optional<emul::CdbLogEntry> first(uint8_t op) {
    const auto e = cdbs(inst_).entries_for(op);
    if (e.empty()) return std::nullopt;
    return e.front();
  }
};

// ---------------------------------------------------------------------------
// The direction table, row by row, as the drive saw the data phase.
// ---------------------------------------------------------------------------
TEST_F(PassThruTest, EveryOpcodeRowMovesItsDataTheTableWay) {
  const dev_t dev = open_drive();
  unit* un = unit_of(inst_);
  un->use_pr = 0;  // RESERVE(6) and RELEASE(6) go as they are
  post_key_request(inst_);
  constexpr uint8_t kIn[] = {0x00, 0x01, 0x03, 0x04, 0x05, 0x07, 0x08, 0x0B, 0x11, 0x12, 0x14, 0x19,
                             0x1A, 0x1B, 0x1C, 0x1E, 0x2B, 0x2F, 0x34, 0x37, 0x3C, 0x40, 0x44, 0x4D,
                             0x5A, 0x5E, 0x8C, 0x91, 0x92, 0xA0, 0xA3, 0xA5, 0xA6, 0xB8};
  constexpr uint8_t kOut[] = {0x0A, 0x10, 0x15, 0x17, 0x1D, 0x3B, 0x4C, 0x55, 0x5F, 0xC0};
  struct Row {
    uint8_t op;
    uint32_t buf_len;
    uint32_t res_cmd_type;  // the unit's, for RESERVE(6)
    bool data_in;           // the drive's view of the data phase
  };
  std::vector<Row> rows;
  for (uint8_t op : kIn) rows.push_back({op, 0, 0x100, true});
  for (uint8_t op : kIn) rows.push_back({op, 512, 0x100, true});  // the length does not turn it
  for (uint8_t op : kOut) rows.push_back({op, 512, 0x100, false});
  rows.push_back({0x16, 0, 0x100, false});
  rows.push_back({0x16, 0, 0x40, true});
  for (uint8_t op : {0x02, 0x3E, 0x5B, 0xA2}) {  // in no list: by the length
    rows.push_back({op, 0, 0x100, true});
    rows.push_back({op, 16, 0x100, false});
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "opcode 0x" << std::hex << int(r.op) << std::dec
                                    << " buf_len " << r.buf_len);
    un->res_cmd_type = r.res_cmd_type;
    Cdb cdb = cdb_of(r.op);
    if (r.op == op::LOAD) cdb[4] = 1;  // load, not unload
    std::vector<uint8_t> data(r.buf_len, 0);
    cdbs(inst_).clear();
    (void)passthru(dev, cdb, uint32_t(inst_), r.buf_len, r.buf_len != 0 ? &data : nullptr);
    const auto e = first(r.op);
    ASSERT_TRUE(e.has_value()) << "not sent";
    EXPECT_EQ(e->data_in, r.data_in);
    EXPECT_EQ(e->data_len, r.buf_len != 0 ? r.buf_len : 10240u) << "0 means 10240";
    EXPECT_EQ(e->cdb_len, cdb.size());
    expect_free(un);
  }
}

// ---------------------------------------------------------------------------
// The record: data in and out, counts, sense, the reserved bytes.
// ---------------------------------------------------------------------------
TEST_F(PassThruTest, RecordOfBothModelsCarriesDataCountAndReservedBytes) {
  const dev_t dev = open_drive();
  post_key_request(inst_);
  for (int model : {DATAMODEL_LP64, DATAMODEL_ILP32}) {
    SCOPED_TRACE(model == DATAMODEL_ILP32 ? "ILP32" : "LP64");
    // INQUIRY of 96 bytes into a larger buffer: the bytes received, no sense.
    std::vector<uint8_t> data(200, 0xCC);
    PassThruResult r = passthru(dev, {0x12, 0, 0, 0, 96, 0}, uint32_t(inst_), 200, &data, model);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.number_bytes, 96u);
    EXPECT_TRUE(r.sense.empty());
    EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 11), "KOV");
    EXPECT_EQ(std::string(data.begin() + 16, data.begin() + 27), "KVX7720-TD4");
    EXPECT_EQ(data[96], 0xCC) << "nothing past what was received";
    EXPECT_EQ(r.reserved, std::vector<uint8_t>(r.reserved.size(), 0xA5)) << "returned as passed";

    // MODE SENSE(10) of the key page into 65536 bytes.
    std::vector<uint8_t> page(65536, 0);
    r = passthru(dev, {0x5A, 0x08, 0x25, 0, 0, 0, 0, 0xFF, 0xFF, 0}, uint32_t(inst_), 65536, &page,
                 model);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.number_bytes, size_t(page[0] << 8 | page[1]) + 2u);
    EXPECT_EQ(page[8] & 0x3F, 0x25);
    EXPECT_TRUE(r.sense.empty());

    // WRITE BUFFER: the caller's bytes reach the drive.
    std::vector<uint8_t> out = bytes(64, 3);
    cdbs(inst_).clear();
    r = passthru(dev, {0x3B, 0x02, 0, 0, 0, 0, 0, 0, 64, 0}, uint32_t(inst_), 64, &out, model);
    const auto e = first(0x3B);
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(e->data_in);
    EXPECT_EQ(e->data_len, 64u);
  }
}

TEST_F(PassThruTest, FailedCommandReturnsItsErrnoAndSense) {
  const dev_t dev = open_drive();
  post_key_request(inst_);
  fault(inst_, "op=0x00 sense=3/11/00 times=0");
  for (int model : {DATAMODEL_LP64, DATAMODEL_ILP32}) {
    const PassThruResult r = passthru(dev, {0, 0, 0, 0, 0, 0}, uint32_t(inst_), 0, nullptr, model);
    EXPECT_EQ(r.rc, EIO);
    ASSERT_GE(r.sense.size(), 14u);
    EXPECT_EQ(r.sense[2] & 0x0F, 0x3);
    EXPECT_EQ(r.sense[12], 0x11);
    EXPECT_EQ(r.number_bytes, 0u);
    EXPECT_EQ(r.reserved, std::vector<uint8_t>(r.reserved.size(), 0xA5)) << "the record came back";
    expect_free(unit_of(inst_));
  }
  device(inst_).faults().clear();
}

// ---------------------------------------------------------------------------
// Who may send, on which node, to which drive.
// ---------------------------------------------------------------------------
TEST_F(PassThruTest, OnlyTheDriveOfThePostedRequestIsServed) {
  const dev_t dev = open_drive();
  unit* un = unit_of(inst_);
  un->trc[CL_BASE] = 1;
  const Cdb tur = {0, 0, 0, 0, 0, 0};
  plat::ScopedCapture cap;

  // Right after the module loads the slot names instance 0: a record of 0
  // passes on any node.
  cdbs(inst_).clear();
  EXPECT_EQ(passthru(dev, tur, 0).rc, 0);
  EXPECT_EQ(opcodes(), std::vector<uint8_t>{op::TUR}) << "on the node's own unit";

  // While the drive waits for a key, its own instance passes, another not.
  post_key_request(inst_);
  cdbs(inst_).clear();
  EXPECT_EQ(passthru(dev, tur, uint32_t(inst_) + 1).rc, EINVAL);
  EXPECT_TRUE(cap.sink().contains("inst# mismatch " + std::to_string(inst_) + "(zul " +
                                  std::to_string(inst_ + 1) + ")"));
  EXPECT_EQ(passthru(dev, tur, uint32_t(inst_)).rc, 0);
  EXPECT_EQ(opcodes(), std::vector<uint8_t>{op::TUR});

  // Between requests the slot names no instance: neither 0 nor -1 passes.
  key_slot_release();
  cdbs(inst_).clear();
  EXPECT_EQ(passthru(dev, tur, 0).rc, EINVAL);
  EXPECT_EQ(passthru(dev, tur, 0xFFFFFFFFu).rc, EINVAL);
  EXPECT_TRUE(opcodes().empty());

  // An unprivileged caller is refused before anything else.
  post_key_request(inst_);
  caller().cred.cr_uid = 1000;
  EXPECT_EQ(passthru(dev, tur, uint32_t(inst_)).rc, EPERM);
  caller().cred.cr_uid = 0;
  EXPECT_TRUE(opcodes().empty());
  expect_free(un);
}

TEST_F(PassThruTest, DaemonNodeDrivesTheWaitingDriveWithKeyExchangeCommandsOnly) {
  open_drive();
  const int drive = inst_;
  const dev_t daemon = daemon_node();
  unit* node = unit_of(int(KOV_DAEMON_INSTANCE));
  node->trc[CL_BASE] = 1;
  const Cdb sense_key_page = {0x5A, 0x08, 0x25, 0, 0, 0, 0, 0x10, 0, 0};
  std::vector<uint8_t> data(4096, 0);
  plat::ScopedCapture cap;

  // No request posted: no drive to talk to.
  EXPECT_EQ(passthru(daemon, sense_key_page, uint32_t(drive), 4096, &data).rc, ENXIO);
  EXPECT_TRUE(cap.sink().contains("Can't find the instanse point."));

  post_key_request(drive);
  cdbs(drive).clear();
  // The key page reaches the drive, in both models.
  for (int model : {DATAMODEL_LP64, DATAMODEL_ILP32}) {
    const PassThruResult r = passthru(daemon, sense_key_page, uint32_t(drive), 4096, &data, model);
    EXPECT_EQ(r.rc, 0);
    EXPECT_GT(r.number_bytes, 8u);
    EXPECT_EQ(data[8] & 0x3F, 0x25);
  }
  EXPECT_EQ(opcodes(), (std::vector<uint8_t>{op::MODE_SENSE10, op::MODE_SENSE10}));

  // A MODE SELECT(10) of a page 0x25 parameter list is sent; one of another
  // page, or any other command, is not.
  std::vector<uint8_t> key_list(16, 0), other_list(16, 0);
  key_list[8] = 0x65;  // page 0x25 in the subpage format
  other_list[8] = 0x10;
  const Cdb select = {0x55, 0x10, 0, 0, 0, 0, 0, 0, 16, 0};
  cdbs(drive).clear();
  (void)passthru(daemon, select, uint32_t(drive), 16, &key_list);
  EXPECT_EQ(opcodes(), std::vector<uint8_t>{op::MODE_SELECT10});
  cdbs(drive).clear();
  EXPECT_EQ(passthru(daemon, select, uint32_t(drive), 16, &other_list).rc, EINVAL);
  EXPECT_EQ(passthru(daemon, {0, 0, 0, 0, 0, 0}, uint32_t(drive)).rc, EINVAL);
  EXPECT_EQ(passthru(daemon, {0x5A, 0x08, 0x10, 0, 0, 0, 0, 0x10, 0, 0}, uint32_t(drive), 4096,
                     &data)
                .rc,
            EINVAL);
  EXPECT_EQ(passthru(daemon, sense_key_page, uint32_t(drive) + 1, 4096, &data).rc, EINVAL);
  EXPECT_TRUE(opcodes().empty()) << "nothing else reaches the drive";

  // The drive's own busy flags are its thread's: the daemon's commands
  // neither take nor release them; the node's are free after every call.
  unit* target = unit_of(drive);
  target->KOV_busy = target->control_busy = 1;
  EXPECT_EQ(passthru(daemon, sense_key_page, uint32_t(drive), 4096, &data).rc, 0);
  EXPECT_EQ(target->KOV_busy, 1);
  EXPECT_EQ(target->control_busy, 1);
  target->KOV_busy = target->control_busy = 0;
  expect_free(node);

  caller().cred.cr_uid = 1000;
  EXPECT_EQ(passthru(daemon, sense_key_page, uint32_t(drive), 4096, &data).rc, EPERM);
  caller().cred.cr_uid = 0;
}

// ---------------------------------------------------------------------------
// Lengths and pointers.
// ---------------------------------------------------------------------------
TEST_F(PassThruTest, LengthsAndPointersAreCheckedBeforeAnythingIsSent) {
  const dev_t dev = open_drive();
  unit* un = unit_of(inst_);
  un->trc[CL_BASE] = 1;
  post_key_request(inst_);
  const uint32_t me = uint32_t(inst_);
  const Cdb wbuf = {0x3B, 0x02, 0, 0, 0, 0, 0, 0x01, 0, 0};
  std::vector<uint8_t> big(65537, 0);
  plat::ScopedCapture cap;
  const uint32_t saved_max = MAX_CDB_SIZE;

  struct Case {
    const char* what;
    std::function<PassThruResult()> call;
    int rc;
    bool sent;
  };
  const Case cases[] = {
      {"a CDB longer than the field", [&] { return passthru(dev, wbuf, me, 0, nullptr, DATAMODEL_LP64, true, 17); },
       EINVAL, false},
      {"an empty CDB", [&] { return passthru(dev, wbuf, me, 0, nullptr, DATAMODEL_LP64, true, 0); },
       EINVAL, false},
      {"a CDB past the driver's length",
       [&] {
         MAX_CDB_SIZE = 12;
         PassThruResult r = passthru(dev, Cdb(16, 0x3B), me);
         MAX_CDB_SIZE = saved_max;
         return r;
       },
       EINVAL, false},
      {"buf_len past the 64 KiB buffer", [&] { return passthru(dev, wbuf, me, 65537, &big); }, EINVAL,
       false},
      {"a data pointer that faults",
       [&] { return passthru(dev, wbuf, me, 256, &big, DATAMODEL_LP64, false); }, EFAULT, false},
      {"an ILP32 data pointer that faults",
       [&] { return passthru(dev, {0x12, 0, 0, 0, 96, 0}, me, 96, &big, DATAMODEL_ILP32, false); },
       EFAULT, false},
      {"a data buffer the received bytes cannot be written to: the command ran",
       [&] {
         WriteFault wf(mem_);
         caller().mem = &wf;
         std::vector<uint8_t> in(96, 0);
         wf.bad = reinterpret_cast<uintptr_t>(in.data());
         PassThruResult r = passthru(dev, {0x12, 0, 0, 0, 96, 0}, me, 96, &in);
         caller().mem = &mem_;
         return r;
       },
       EFAULT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cdbs(inst_).clear();
    EXPECT_EQ(c.call().rc, c.rc);
    EXPECT_EQ(!opcodes().empty(), c.sent);
    expect_free(un);
  }
  EXPECT_TRUE(cap.sink().contains("USCSI cdb length exceeds maximum (12)."));

  // A record the caller cannot be read from, in either model.
  for (auto [code, model] : {std::pair{SIOC_PASSTHRU_COMMAND, DATAMODEL_LP64},
                             std::pair{SIOC_PASSTHRU_COMMAND_32, DATAMODEL_ILP32}}) {
    cdbs(inst_).clear();
    plat::CallerScope scope(&caller());
    int rval = 0;
    EXPECT_EQ(KOV_ioctl(dev, code, intptr_t{4096}, FREAD | FWRITE | model, &caller().cred, &rval),
              EFAULT);
    EXPECT_TRUE(opcodes().empty());
    expect_free(un);
  }

  // The largest buffer passes.
  std::vector<uint8_t> full(65536, 0);
  cdbs(inst_).clear();
  EXPECT_EQ(passthru(dev, {0x5A, 0x08, 0x25, 0, 0, 0, 0, 0xFF, 0xFF, 0}, me, 65536, &full).rc, 0);
  EXPECT_EQ(first(op::MODE_SENSE10)->data_len, 65536u);
}

TEST_F(PassThruTest, ZeroLengthWithADataPointerMovesNothingOfTheCaller) {
  const dev_t dev = open_drive();
  post_key_request(inst_);
  // The data phase is 10240 bytes; the caller said its buffer holds none,
  // so nothing is copied into the command or back to the caller.
  std::vector<uint8_t> data(16, 0xCC);
  cdbs(inst_).clear();
  const PassThruResult r = passthru(dev, {0x12, 0, 0, 0, 96, 0}, uint32_t(inst_), 0, &data);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.number_bytes, 96u);
  EXPECT_EQ(data, std::vector<uint8_t>(16, 0xCC));
  EXPECT_EQ(first(op::INQUIRY)->data_len, 10240u);
}

// ---------------------------------------------------------------------------
// RESERVE(6) and RELEASE(6) on a unit of persistent reservations.
// ---------------------------------------------------------------------------
TEST_F(PassThruTest, ReserveAndReleaseBecomePersistentReservations) {
  NodeDeviceDesc spec;
  spec.props = {{"auto-reserve", 0}};
  const dev_t dev = open_drive(spec);
  unit* un = unit_of(inst_);
  post_key_request(inst_);
  un->use_pr = 1;
  un->reserved = 0;
  const uint8_t key[8] = {0, 0, 0, 0, 0, 0, 0x12, 0x34};
  std::memcpy(un->reserve_key, key, sizeof key);
  const uint32_t me = uint32_t(inst_);
  auto sent_ops = [&] {
    std::vector<uint8_t> v = opcodes();
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  };

  cdbs(inst_).clear();
  EXPECT_EQ(passthru(dev, {0x16, 0, 0, 0, 0, 0}, me).rc, 0);
  EXPECT_EQ(sent_ops(), (std::vector<uint8_t>{0x5E, 0x5F})) << "no RESERVE(6)";
  EXPECT_EQ(un->reserved, 1);
  EXPECT_EQ(device(inst_).reservations().kind, emul::ReservationKind::Persistent);

  // The holder's second RESERVE(6) reads the reservation and stops there.
  cdbs(inst_).clear();
  EXPECT_EQ(passthru(dev, {0x16, 0, 0, 0, 0, 0}, me).rc, 0);
  EXPECT_EQ(sent_ops(), std::vector<uint8_t>{0x5E});

  cdbs(inst_).clear();
  EXPECT_EQ(passthru(dev, {0x17, 0, 0, 0, 0, 0}, me).rc, 0);
  EXPECT_EQ(sent_ops(), (std::vector<uint8_t>{0x5E, 0x5F})) << "no RELEASE(6)";
  EXPECT_EQ(un->reserved, 0);
  un->use_pr = 0;
}

TEST_F(PassThruTest, PreventAllowIsRememberedOnSuccess) {
  const dev_t dev = open_drive();
  unit* un = unit_of(inst_);
  post_key_request(inst_);
  EXPECT_EQ(passthru(dev, {0x1E, 0, 0, 0, 1, 0}, uint32_t(inst_)).rc, 0);
  EXPECT_EQ(un->prevent_removal, 1);
  EXPECT_EQ(passthru(dev, {0x1E, 0, 0, 0, 0, 0}, uint32_t(inst_)).rc, 0);
  EXPECT_EQ(un->prevent_removal, 0);
}

// ---------------------------------------------------------------------------
// A key exchange: a drive whose keys come from the host's key manager asks
// for one on its write; a daemon on the daemon node reads the drive's
// message, delivers a key by MODE SELECT, and answers RETRY: the write goes
// through.
// ---------------------------------------------------------------------------
TEST_F(PassThruTest, KeyExchangeThroughTheDaemonNodeLetsTheWriteThrough) {
  NodeDeviceDesc spec;  // model 29: encryption capable
  spec.options.encryption = true;
  spec.options.key_manager_type = 0x10;
  spec.options.key_path = 0x04;
  spec.props = {{"sys_encryption_write", 1}, {"sys_encryption_proxy", 1}};
  const dev_t dev = open_drive(spec);
  const int drive = inst_;
  ASSERT_EQ(unit_of(drive)->proxy_active, 1);
  const dev_t daemon = daemon_node();
  KOV_daemon_state = DAEMON_POLLING;

  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // The requester's one-second waits hold while the daemon works.
  clock_->on_sleep([&](int64_t) {
    if (KOV_control->key_pending == 0) return;
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return done; });
  });
  PassThruResult sensed, selected;
  int answered = -1;
  std::thread daemon_thread([&] {
    if ((plat::pollhead_wait(&KOV_pollhead, POLLIN_K, -1) & POLLIN_K) != 0) {
      mutex_enter(&KOV_control->key_mutex);
      const uint32_t inst = uint32_t(KOV_control->key_inst);
      mutex_exit(&KOV_control->key_mutex);
      const Cdb sense(kovzul::kDriveMessageSenseCdb.begin(), kovzul::kDriveMessageSenseCdb.end());
      std::vector<uint8_t> data(65536, 0);
      sensed = passthru(daemon, sense, inst, 65536, &data, DATAMODEL_ILP32);
      data.resize(sensed.number_bytes);
      if (const auto msg = kovzul::parse_drive_message(data)) {
        const std::array<uint8_t, emul::kDataKeySize> key{7, 7, 7};
        const std::vector<uint8_t> page = emul::key_delivery_page(
            kovzul::read_record<kovzul::RoutingInfo>(msg->message, 8), msg->medium_info, key);
        std::vector<uint8_t> list(kovzul::kModeDataPageOffset + page.size());
        kovzul::build_mode_subpage(list, kovzul::kKeyManagerSubpage, page);
        list[0] = list[1] = 0;
        const uint8_t n = uint8_t(list.size());
        selected = passthru(daemon, {0x55, 0x10, 0, 0, 0, 0, 0, 0, n, 0}, inst, n, &list, DATAMODEL_ILP32);
        answered = key_slot_answer(int32_t(inst), KEY_ACTION_RETRY, 0);
      }
    }
    std::lock_guard<std::mutex> l(m);
    done = true;
    cv.notify_all();
  });
  const Moved w = write(dev, bytes(512));
  daemon_thread.join();
  clock_->on_sleep({});
  KOV_daemon_state = DAEMON_NONE;

  EXPECT_EQ(sensed.rc, 0);
  EXPECT_EQ(sensed.number_bytes, kovzul::kModeDataPageOffset + emul::kDriveMessageSize);
  EXPECT_EQ(selected.rc, 0);
  EXPECT_TRUE(selected.sense.empty());
  EXPECT_EQ(answered, 0);
  EXPECT_EQ(w.rc, 0);
  EXPECT_EQ(w.bytes, 512u);
  EXPECT_EQ(cartridge(drive).objects(), 1u) << "written once, after the key came";
  EXPECT_EQ(KOV_control->key_pending, 0u);
  expect_free(unit_of(int(KOV_DAEMON_INSTANCE)));
}

// ---------------------------------------------------------------------------
// USCSICMD
// ---------------------------------------------------------------------------
struct UscsiResult {
  int rc = 0;
  int status = 0;
  uint64_t resid = 0;
  int rqstatus = 0;
  int rqresid = 0;
};

class UscsiTest : public PassThruTest {
 protected:
  // One USCSICMD in the caller's model.  `data` and `rqbuf` are the
  // caller's buffers (nullptr: none); the ILP32 caller's lie below 4 GiB.
  UscsiResult uscsi(dev_t dev, const Cdb& cdb, int32_t flags, std::vector<uint8_t>* data = nullptr,
                    std::vector<uint8_t>* rqbuf = nullptr, int model = DATAMODEL_LP64) {
    Low32 low_cdb, low_data(data != nullptr ? std::max<size_t>(data->size(), 1) : 1),
        low_rq(rqbuf != nullptr ? std::max<size_t>(rqbuf->size(), 1) : 1);
    const bool ilp32 = model == DATAMODEL_ILP32;
    Cdb c = cdb;
    uint8_t* cdbp = ilp32 ? low_cdb.p : c.data();
    if (ilp32) std::copy(c.begin(), c.end(), low_cdb.p);
    uint8_t* datap = data == nullptr ? nullptr : ilp32 ? low_data.p : data->data();
    uint8_t* rqp = rqbuf == nullptr ? nullptr : ilp32 ? low_rq.p : rqbuf->data();
    if (ilp32 && data != nullptr) std::copy(data->begin(), data->end(), low_data.p);
    if (ilp32 && rqbuf != nullptr) std::copy(rqbuf->begin(), rqbuf->end(), low_rq.p);
    reach(cdbp, std::max<size_t>(c.size(), 1));
    if (datap != nullptr) reach(datap, data->size());
    if (rqp != nullptr) reach(rqp, rqbuf->size());
    UscsiResult out;
    auto run = [&](auto& u) {
      using Ptr = decltype(u.uscsi_cdb);
      u.uscsi_flags = flags;
      u.uscsi_timeout = 60;
      u.uscsi_cdb = Ptr(reinterpret_cast<uintptr_t>(cdbp));
      u.uscsi_cdblen = uint8_t(c.size());
      u.uscsi_bufaddr = Ptr(reinterpret_cast<uintptr_t>(datap));
      u.uscsi_buflen = data != nullptr ? data->size() : 0;
      u.uscsi_rqbuf = Ptr(reinterpret_cast<uintptr_t>(rqp));
      u.uscsi_rqlen = rqbuf != nullptr ? uint8_t(rqbuf->size()) : 0;
      u.uscsi_status = -1;
      out.rc = ioctl(dev, USCSICMD, u, model);
      out.status = u.uscsi_status;
      out.resid = u.uscsi_resid;
      out.rqstatus = u.uscsi_rqstatus;
      out.rqresid = u.uscsi_rqresid;
    };
    if (ilp32) {
      uscsi_cmd32 u{};
      run(u);
    } else {
      uscsi_cmd u{};
      run(u);
    }
    unreach(cdbp);
    if (datap != nullptr) unreach(datap);
    if (rqp != nullptr) unreach(rqp);
    if (ilp32 && data != nullptr) std::copy_n(low_data.p, data->size(), data->begin());
    if (ilp32 && rqbuf != nullptr) std::copy_n(low_rq.p, rqbuf->size(), rqbuf->begin());
    return out;
  }

};

TEST_F(UscsiTest, DataInBothModelsStatusAndResidual) {
  const dev_t dev = open_drive();
  for (int model : {DATAMODEL_LP64, DATAMODEL_ILP32}) {
    SCOPED_TRACE(model == DATAMODEL_ILP32 ? "ILP32" : "LP64");
    std::vector<uint8_t> data(120, 0xCC);
    const UscsiResult r = uscsi(dev, {0x12, 0, 0, 0, 120, 0}, USCSI_READ, &data, nullptr, model);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.resid, 24u) << "96 of 120 bytes";
    EXPECT_EQ(std::string(data.begin() + 16, data.begin() + 27), "KVX7720-TD4");
    EXPECT_EQ(data[96], 0xCC);
  }
  // Data out reaches the drive.
  std::vector<uint8_t> out = bytes(32, 9);
  cdbs(inst_).clear();
  EXPECT_EQ(uscsi(dev, {0x3B, 0x02, 0, 0, 0, 0, 0, 0, 32, 0}, 0, &out).rc, 0);
  ASSERT_FALSE(sent(0x3B).empty());
  EXPECT_FALSE(cdbs(inst_).entries_for(0x3B).front().data_in);
  expect_free(unit_of(inst_));
}

TEST_F(UscsiTest, FailureWithAndWithoutRequestSense) {
  const dev_t dev = open_drive();
  fault(inst_, "op=0x00 sense=3/11/00 times=0");
  for (int model : {DATAMODEL_LP64, DATAMODEL_ILP32}) {
    SCOPED_TRACE(model == DATAMODEL_ILP32 ? "ILP32" : "LP64");
    std::vector<uint8_t> rq(64, 0xEE);
    UscsiResult r = uscsi(dev, {0, 0, 0, 0, 0, 0}, USCSI_RQENABLE, nullptr, &rq, model);
    EXPECT_EQ(r.rc, EIO);
    EXPECT_EQ(r.status, STATUS_CHECK);
    EXPECT_EQ(r.rqstatus, 0);
    EXPECT_EQ(rq[0] & 0x7F, 0x70);
    EXPECT_EQ(rq[2] & 0x0F, 0x3);
    EXPECT_EQ(rq[12], 0x11);
    const int written = 64 - r.rqresid;
    EXPECT_GE(written, 14);
    EXPECT_EQ(rq[size_t(written)], 0xEE) << "nothing past the sense";

    std::vector<uint8_t> untouched(64, 0xEE);
    r = uscsi(dev, {0, 0, 0, 0, 0, 0}, 0, nullptr, &untouched, model);
    EXPECT_EQ(r.rc, EIO);
    EXPECT_EQ(untouched, std::vector<uint8_t>(64, 0xEE)) << "without USCSI_RQENABLE";
    expect_free(unit_of(inst_));
  }
  device(inst_).faults().clear();
}

TEST_F(UscsiTest, RefusalsSendNothing) {
  const dev_t dev = open_drive();
  unit* un = unit_of(inst_);
  un->trc[CL_BASE] = 1;
  plat::ScopedCapture cap;
  const uint32_t saved_max = MAX_CDB_SIZE;
  struct Case {
    const char* what;
    std::function<UscsiResult()> call;
    int rc;
  };
  const Case cases[] = {
      {"unprivileged",
       [&] {
         caller().cred.cr_uid = 1000;
         UscsiResult r = uscsi(dev, {0, 0, 0, 0, 0, 0}, 0);
         caller().cred.cr_uid = 0;
         return r;
       },
       EPERM},
      {"13 bytes of CDB past 12",
       [&] {
         MAX_CDB_SIZE = 12;
         UscsiResult r = uscsi(dev, Cdb(13, 0), 0);
         MAX_CDB_SIZE = saved_max;
         return r;
       },
       EINVAL},
      {"no CDB", [&] { return uscsi(dev, {}, 0); }, EINVAL},
      {"asynchronous transfers the adapter cannot switch to", [&] { return uscsi(dev, {0, 0, 0, 0, 0, 0}, USCSI_ASYNC); },
       EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cdbs(inst_).clear();
    EXPECT_EQ(c.call().rc, c.rc);
    EXPECT_TRUE(opcodes().empty());
    expect_free(un);
  }
  EXPECT_EQ(un->no_recovery, 0);
  EXPECT_TRUE(cap.sink().contains("_ioctl: Need root permission to issue USCSI command."));
}

TEST_F(UscsiTest, NullBufferWithALengthIsRefused) {
  const dev_t dev = open_drive();
  for (int32_t flags : {0, USCSI_READ}) {
    uscsi_cmd u{};
    Cdb c = {0x12, 0, 0, 0, 96, 0};
    reach(c.data(), c.size());
    u.uscsi_flags = flags;
    u.uscsi_cdb = reinterpret_cast<uintptr_t>(c.data());
    u.uscsi_cdblen = 6;
    u.uscsi_buflen = 96;
    cdbs(inst_).clear();
    EXPECT_EQ(ioctl(dev, USCSICMD, u), EINVAL);
    EXPECT_TRUE(opcodes().empty());
    unreach(c.data());
    expect_free(unit_of(inst_));
  }
}

TEST_F(UscsiTest, DiagnoseRunsTheCommandWithoutRecovery) {
  const dev_t dev = open_drive();
  unit* un = unit_of(inst_);
  fault(inst_, "op=0x00 sense=2/04/01 times=3");  // becoming ready: tried again normally
  cdbs(inst_).clear();
  EXPECT_EQ(uscsi(dev, {0, 0, 0, 0, 0, 0}, USCSI_DIAGNOSE).rc, EIO);
  EXPECT_EQ(sent(op::TUR).size(), 1u) << "no retries";
  EXPECT_EQ(un->no_recovery, 0) << "for this command only";
  cdbs(inst_).clear();
  EXPECT_EQ(uscsi(dev, {0, 0, 0, 0, 0, 0}, 0).rc, 0);
  EXPECT_GT(sent(op::TUR).size(), 1u) << "retried without the flag";
  device(inst_).faults().clear();
}

// USCSI_SYNC switches the adapter's "synchronous" capability of the unit's
// address on when it reads 0, and the command runs whatever the switch
// did; USCSI_ASYNC then reads the capability anew.  Nothing is switched
// for a caller or a request the command refuses first, nor for a reset.
TEST_F(UscsiTest, SyncSwitchesTheSynchronousCapabilityOnWhenItIsOff) {
  const dev_t dev = open_drive();
  unit* un = unit_of(inst_);
  un->trc[CL_USCSI] = 1;
  scsi_address* addr = &un->devp->sd_address;
  // The capability as the unit's address reads it, `settable` or fixed.
  auto synchronous = [&](int value, bool settable) {
    hba(0).configure_cap("synchronous", value, true);
    ASSERT_EQ(scsi_ifsetcap(addr, "synchronous", value, 1), 1);
    hba(0).configure_cap("synchronous", value, settable);
  };
  struct Case {
    const char* what;
    int value;
    bool settable;
    int32_t flags;
    Cdb cdb;
    int rc;
    int after;
    const char* trace;  // nullptr: no switch was tried
    bool sent;          // the TEST UNIT READY reached the drive
  };
  const Cdb tur = {0, 0, 0, 0, 0, 0}, inq = {0x12, 0, 0, 0, 96, 0};
  const Case cases[] = {
      {"off: switched on", 0, true, USCSI_SYNC, tur, 0, 1, "Set USCSI_SYNC (rc = 1)", true},
      {"on: left alone", 1, true, USCSI_SYNC, tur, 0, 1, nullptr, true},
      {"off and fixed: the command runs all the same", 0, false, USCSI_SYNC, tur, 0, 0,
       "Set USCSI_SYNC (rc = 0)", true},
      {"off, data in", 0, true, USCSI_SYNC | USCSI_READ, inq, 0, 1, "Set USCSI_SYNC (rc = 1)",
       false},
      {"both flags, off: on, then off again", 0, true, USCSI_SYNC | USCSI_ASYNC, tur, 0, 0,
       "Set USCSI_ASYNC (rc = 1)", true},
      {"both flags, on: off", 1, true, USCSI_SYNC | USCSI_ASYNC, tur, 0, 0,
       "Set USCSI_ASYNC (rc = 1)", true},
      {"without the flag: left off", 0, true, 0, tur, 0, 0, nullptr, true},
      {"with a reset: the reset only", 0, true, USCSI_SYNC | USCSI_RESET, tur, 0, 0, nullptr,
       false},
      {"a CDB refused first", 0, true, USCSI_SYNC, {}, EINVAL, 0, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    synchronous(c.value, c.settable);
    std::vector<uint8_t> data(96, 0);
    plat::ScopedCapture cap;
    cdbs(inst_).clear();
    const UscsiResult r = uscsi(dev, c.cdb, c.flags, (c.flags & USCSI_READ) != 0 ? &data : nullptr);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(scsi_ifgetcap(addr, "synchronous", 1), c.after);
    if (c.trace != nullptr) {
      EXPECT_TRUE(cap.sink().contains(c.trace));
    } else {
      EXPECT_FALSE(cap.sink().contains("Set USCSI_SYNC"));
    }
    if ((c.flags & USCSI_ASYNC) == 0) {
      EXPECT_FALSE(cap.sink().contains("Set USCSI_ASYNC"));
    }
    EXPECT_EQ(!sent(op::TUR).empty(), c.sent);
    if ((c.flags & USCSI_READ) != 0) {
      EXPECT_FALSE(sent(0x12).empty());
      EXPECT_EQ(std::string(data.begin() + 16, data.begin() + 27), "KVX7720-TD4")
          << "the data came in";
    }
    expect_free(un);
  }
  // The switch is the unit's address's own: another target of the adapter
  // keeps the adapter's value.
  (void)uscsi(dev, tur, 0);  // the reset's unit attention
  synchronous(0, true);
  EXPECT_EQ(uscsi(dev, tur, USCSI_SYNC).rc, 0);
  scsi_address other = *addr;
  other.a_target = static_cast<uint16_t>(addr->a_target + 1);
  EXPECT_EQ(scsi_ifgetcap(addr, "synchronous", 1), 1);
  EXPECT_EQ(scsi_ifgetcap(&other, "synchronous", 1), 0);
  EXPECT_EQ(un->no_recovery, 0);
}

TEST_F(UscsiTest, ResetFlagsResetWhatTheyName) {
  // Three drives behind adapter 0: two LUNs of one target and one of
  // another target; the node is that of LUN 0.
  NodeDeviceDesc lun0, lun1, other;
  lun0.target = lun1.target = 7;
  lun1.lun = 1;
  const int a = add_drive(lun0);
  const int b = add_drive(lun1);
  const int c = add_drive(other);
  inst_ = a;
  auto [rc, dev] = open(a, MINOR_NOREWIND, FREAD | FWRITE);
  ASSERT_EQ(rc, 0);
  struct Case {
    const char* what;
    int32_t flags;
    bool a, b, c;
  } cases[] = {
      {"LUN and target: the LUN only", USCSI_RESET_LUN | USCSI_RESET, true, false, false},
      {"target", USCSI_RESET, true, true, false},
      {"target and all: the target", USCSI_RESET | USCSI_RESET_ALL, true, true, false},
      {"all", USCSI_RESET_ALL, true, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (int i : {a, b, c}) (void)was_reset(i);
    cdbs(a).clear();
    const UscsiResult r = uscsi(dev, {0, 0, 0, 0, 0, 0}, k.flags);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.status, 1) << "done";
    EXPECT_TRUE(opcodes().empty()) << "a reset, no command";
    EXPECT_EQ(was_reset(a), k.a);
    EXPECT_EQ(was_reset(b), k.b);
    EXPECT_EQ(was_reset(c), k.c);
  }
}

}  // namespace
}  // namespace drvtest
