// Positions, partitions, encryption, logical block protection, VERIFY and
// the access order through the entry, against the emulated drive: the
// commands sent, the records, the model gates, and data keys that reach
// the drive and no log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emul/bytes.h"
#include "src/access/runtime_attr.h"
#include "tests/drv/daemon_stub.h"
#include "tests/drv/ioctl_fixture.h"

namespace drvtest {
namespace {

constexpr uint8_t OP_LOCATE16 = 0x92;
constexpr uint8_t OP_MAINT_IN = 0xA3, OP_MAINT_OUT = 0xA4;

class PositionIoctlTest : public IoctlFixture {
 protected:
  NodeDeviceDesc partitioned() {
    NodeDeviceDesc spec;
    spec.options.partitions = 1;
    spec.options.media.capacity = 8 << 20;
    spec.options.media.early_warning = 64 << 10;
    return spec;
  }
};

TEST_F(PositionIoctlTest, TwoPartitionsCreatedQueriedAndLocatedByPartition) {
  const dev_t dev = open_drive(partitioned());
  unit* un = unit_of(inst_);
  query_partition_t q;
  std::memset(&q, 0xEE, sizeof q);
  ASSERT_EQ(ioctl(dev, QUERY_PARTITION, q), 0);
  EXPECT_EQ(q.max_partitions, 2);
  EXPECT_EQ(q.number_of_partitions, 1);
  EXPECT_EQ(q.active_partition, 0);

  cdbs(inst_).clear();
  create_partition_t cp{};
  cp.partition_type = 2;  // two partitions of the drive's choosing
  cp.number_of_partitions = 2;
  ASSERT_EQ(ioctl(dev, CREATE_PARTITION, cp), 0);
  const std::vector<std::vector<uint8_t>> formats = sent(op::FORMAT);
  ASSERT_EQ(formats.size(), 1u);
  EXPECT_EQ(formats[0][2], 1) << "FORMAT MEDIUM with the partition format";
  EXPECT_EQ(cartridge(inst_).partitions(), 2u);
  ASSERT_EQ(ioctl(dev, QUERY_PARTITION, q), 0);
  EXPECT_EQ(q.number_of_partitions, 2);

  // Partition 1: LOCATE(16) with CP, then a block there.
  set_active_partition_t ap{1, {}, 0, {}};
  cdbs(inst_).clear();
  ASSERT_EQ(ioctl(dev, SET_ACTIVE_PARTITION, ap), 0);
  const std::vector<std::vector<uint8_t>> locates = sent(OP_LOCATE16);
  ASSERT_EQ(locates.size(), 1u);
  EXPECT_EQ(locates[0][1] & 0x02, 0x02) << "CP";
  EXPECT_EQ(locates[0][3], 1);
  EXPECT_EQ(write(dev, bytes(2048, 9)).rc, 0);
  EXPECT_EQ(drive(inst_).partition(), 1u);

  // Each form of READ_TAPE_POSITION in host order.
  // Only the fields the record form names turn into host order: the long
  // form's object number (at 8) does, its partition (at 4) stays as the
  // drive sent it.
  read_tape_position_t rp{};
  rp.data_format = 6;
  ASSERT_EQ(ioctl(dev, READ_TAPE_POSITION, rp), 0);
  uint64_t object;
  std::memcpy(&object, rp.data + 8, 8);
  EXPECT_EQ(rp.data[7], 1) << "partition 1, big-endian";
  EXPECT_EQ(object, 1u);
  // A 32-bit caller's record has its data at 4 (the entry moves the code's
  // 72 bytes).
  std::vector<uint8_t> rp32(sizeof(read_tape_position_t));
  rp32[0] = 0;  // the short form
  ASSERT_EQ(ioctl_at(dev, READ_TAPE_POSITION, rp32.data(), rp32.size(), DATAMODEL_ILP32), 0);
  EXPECT_EQ(rp32[offsetof(read_tape_position32_t, data) + 1], 1) << "the short form's partition";
  uint32_t first;
  std::memcpy(&first, rp32.data() + offsetof(read_tape_position32_t, data) + 4, 4);
  EXPECT_EQ(first, 1u) << "the first block location in host order";
  // A position read is a position located again.
  set_tape_position_t st{0, {}, object - 1, {}};
  ASSERT_EQ(ioctl(dev, SET_TAPE_POSITION, st), 0);
  EXPECT_EQ(drive(inst_).position(), 0u);
  EXPECT_EQ(drive(inst_).partition(), 1u) << "in the partition it was";
  stioc_position_t gp{};
  gp.block_type = 1;
  ASSERT_EQ(ioctl(dev, STIOC_GET_POSITION, gp), 0);
  EXPECT_EQ(gp.partition, 1);
  EXPECT_EQ(gp.bot, 1);
  ASSERT_EQ(ioctl(dev, QUERY_PARTITION, q), 0);
  EXPECT_EQ(q.active_partition, 1);
  EXPECT_EQ(un->cur_partition, 1);
}

TEST_F(PositionIoctlTest, CreatePartitionOfOneFormatsOnlyAndNeedsAWritableNode) {
  const dev_t dev = open_drive(partitioned());
  cdbs(inst_).clear();
  create_partition_t cp{};
  cp.number_of_partitions = 0;
  EXPECT_EQ(ioctl(dev, CREATE_PARTITION, cp), EINVAL);
  cp.number_of_partitions = 1;
  ASSERT_EQ(ioctl(dev, CREATE_PARTITION, cp), 0);
  EXPECT_EQ(opcodes(), (std::vector<uint8_t>{op::FORMAT}));
  EXPECT_EQ(sent(op::FORMAT)[0][2], 0);
  const int ro = add_drive(partitioned());
  auto [rc, rdev] = open(ro, MINOR_NOREWIND, FREAD);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ioctl(rdev, CREATE_PARTITION, cp), EACCES);
}

// A data key reaches the drive in subpage 0x25/0xE0, with its identifier
// or without; it is wiped from the ioctl area and shows in no trace line
// even with every class at its highest level.
TEST_F(PositionIoctlTest, DataKeyReachesTheDriveAndNoLog) {
  NodeDeviceDesc spec;
  spec.options.encryption = true;
  const dev_t dev = open_drive(spec);
  unit* un = unit_of(inst_);
  for (auto& lvl : un->trc) lvl = 127;
  data_key_t k{};
  for (size_t i = 0; i < DATA_KEY_LEN; ++i) k.key[i] = uint8_t(0xC0 + i);
  std::memcpy(k.dki, "KEYID1", 6);
  k.dki_length = 6;
  plat::ScopedCapture cap;
  ASSERT_EQ(ioctl(dev, SET_DATA_KEY, k), 0);
  const emul::TapeDrive::DataKey got = drive(inst_).data_key();
  EXPECT_EQ(got.key, std::vector<uint8_t>(k.key, k.key + DATA_KEY_LEN));
  EXPECT_EQ(std::string(got.identifier.begin(), got.identifier.end()), std::string("KEYID1", 6) + std::string(6, '\0'))
      << "the identifier, zero-filled to its 12 bytes";
  k.dki_length = 0;
  ASSERT_EQ(ioctl(dev, SET_DATA_KEY, k), 0);
  EXPECT_TRUE(drive(inst_).data_key().identifier.empty());
  k.dki_length = 13;
  EXPECT_EQ(ioctl(dev, SET_DATA_KEY, k), EINVAL);
  for (size_t i = 0; i < DATA_KEY_LEN; ++i)
    EXPECT_EQ(un->ioctl_buf[DATA_KEY_OFFSET + i], 0) << "the key wiped from the area";
  // No three bytes of the key in a row, in any form a trace prints them.
  std::string all;
  for (const auto& line : cap.sink().take()) all += line.text;
  for (size_t i = 0; i + 2 < DATA_KEY_LEN; ++i) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%3X%3X%3X", k.key[i], k.key[i + 1], k.key[i + 2]);
    EXPECT_EQ(all.find(hex), std::string::npos) << hex;
    std::snprintf(hex, sizeof hex, "%02x%02x%02x", k.key[i], k.key[i + 1], k.key[i + 2]);
    EXPECT_EQ(all.find(hex), std::string::npos) << hex;
  }
  EXPECT_NE(all.find("MODE SELECT SUBPAGE PARAMETERS:"), std::string::npos) << "the list was dumped";
}

TEST_F(PositionIoctlTest, EncryptionCommandsKeepToTheirModels) {
  NodeDeviceDesc spec;
  spec.options.encryption = true;
  const dev_t dev = open_drive(spec);
  encryption_state_t es{};
  ASSERT_EQ(ioctl(dev, GET_ENCRYPTION_STATE, es), 0);
  EXPECT_EQ(es.capable, 1);
  es.state = 2;
  EXPECT_EQ(ioctl(dev, SET_ENCRYPTION_STATE, es), EINVAL);
  const int other = add_drive(model_spec("KVX7720-TD3"));  // not encryption capable
  auto [rc, odev] = open(other, MINOR_NOREWIND, FREAD | FWRITE);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ioctl(odev, GET_ENCRYPTION_STATE, es), EINVAL);
  data_key_t k{};
  EXPECT_EQ(ioctl(odev, SET_DATA_KEY, k), EINVAL);
}

// The key-server test through the daemon: its answer lands in the record,
// no answer is a failure, a busy slot is EBUSY after 30 seconds.
TEST_F(PositionIoctlTest, KeyServerTestGoesThroughTheDaemon) {
  NodeDeviceDesc spec;
  spec.options.encryption = true;
  spec.options.key_manager_type = 0x10;
  spec.options.key_path = 0x04;
  const dev_t dev = open_drive(spec);
  ASSERT_EQ(unit_of(inst_)->proxy_active, 1);
  plat::pollhead_wait(&KOV_pollhead, POLLIN_K, 0);
  encryption_diagnostics_t d{1, 0, 0, {}};
  EXPECT_EQ(ioctl(dev, DATA_ENCRYPTION_DIAGNOSTICS, d), EIO) << "no daemon";
  KOV_daemon_state = DAEMON_POLLING;
  {
    Daemon daemon(*clock_, clock_->now_ns() + 3'000'000'000, [](int32_t inst) {
      EXPECT_EQ(KOV_control->key_test, KEY_TEST_SERVER);
      return key_slot_answer(inst, KEY_ACTION_RETRY, 2);
    });
    ASSERT_EQ(ioctl(dev, DATA_ENCRYPTION_DIAGNOSTICS, d), 0);
    EXPECT_EQ(d.diag_cc, 2) << "two servers answered";
    EXPECT_EQ(d.diag_errno, 0);
  }
  EXPECT_EQ(KOV_control->key_busy, 0u);
  {
    Daemon daemon(*clock_, clock_->now_ns() + 3'000'000'000,
                  [](int32_t inst) { return key_slot_answer(inst + 1, KEY_ACTION_RETRY, 2); });
    EXPECT_EQ(ioctl(dev, DATA_ENCRYPTION_DIAGNOSTICS, d), EIO) << "an answer for another drive";
  }
  KOV_control->key_busy = 1;  // another drive's request holds the slot
  const int64_t start = clock_->now_ns();
  EXPECT_EQ(ioctl(dev, DATA_ENCRYPTION_DIAGNOSTICS, d), EBUSY);
  EXPECT_GE(clock_->now_ns() - start, 30'000'000'000);
  KOV_control->key_busy = 0;
  KOV_daemon_state = DAEMON_NONE;
}

TEST_F(PositionIoctlTest, LogicalBlockProtectionQueriedSetAndABadBlockFoundByVerify) {
  const dev_t dev = open_drive();
  unit* un = unit_of(inst_);
  logical_block_protection_t lbp{};
  ASSERT_EQ(ioctl(dev, QUERY_LOGICAL_BLOCK_PROTECTION, lbp), 0);
  EXPECT_EQ(lbp.lbp_capable, 1);
  EXPECT_EQ(lbp.lbp_method, 0);
  lbp = {1, 1, 4, 1, 1, 0, {}};
  ASSERT_EQ(ioctl(dev, SET_LOGICAL_BLOCK_PROTECTION, lbp), 0);
  EXPECT_EQ(un->xfer_limit, 0);
  EXPECT_EQ(drive(inst_).mode_byte(0x0A, 0xF0, 4), 1);
  EXPECT_EQ(drive(inst_).mode_byte(0x0A, 0xF0, 6), 0xC0);
  logical_block_protection_t q{};
  ASSERT_EQ(ioctl(dev, QUERY_LOGICAL_BLOCK_PROTECTION, q), 0);
  EXPECT_EQ(q.lbp_method, 1);
  EXPECT_EQ(q.lbp_w, 1);
  EXPECT_EQ(q.lbp_r, 1);

  // Two protected blocks written, the second then corrupted on the medium.
  for (uint8_t seed : {1, 2}) {
    std::vector<uint8_t> b = bytes(1020, seed);
    b.resize(1024);
    put_be(std::span(b).subspan(1020, 4), emul::crc32c(std::span(b).first(1020)));
    ASSERT_EQ(write(dev, b).rc, 0);
  }
  verify_tape_data_t v{};
  v.flags = 0x20;  // to end of data
  stioc_position_t sp{};
  sp.block_type = 1;  // block 0
  ASSERT_EQ(ioctl(dev, STIOC_SET_POSITION, sp), 0);
  EXPECT_EQ(ioctl(dev, VERIFY_TAPE_DATA, v), 0) << "both blocks sound";
  // The medium goes bad under the second block.
  const std::string data = cartridge(inst_).dir() + "/data";
  FILE* f = std::fopen(data.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, 1024 + 100, SEEK_SET), 0);
  const int c = std::fgetc(f);
  ASSERT_EQ(std::fseek(f, 1024 + 100, SEEK_SET), 0);
  std::fputc(c ^ 0x10, f);
  std::fclose(f);
  ASSERT_EQ(ioctl(dev, STIOC_SET_POSITION, sp), 0);
  EXPECT_EQ(ioctl(dev, VERIFY_TAPE_DATA, v), EIO) << "VERIFY reports it";
  ASSERT_EQ(ioctl(dev, STIOC_SET_POSITION, sp), 0);
  const Moved first = read(dev, 1024);
  EXPECT_EQ(first.rc, 0);
  EXPECT_EQ(first.bytes, 1024u) << "the sound block, with its protection information";
  const Moved second = read(dev, 1024);
  EXPECT_EQ(second.rc, EIO) << "the bad block is not returned as good";
  EXPECT_EQ(second.bytes, 0u);
}

// A drive that refuses the protection subpage fails both forms, each with
// its own trace, and the set form sends no MODE SELECT.
TEST_F(PositionIoctlTest, ProtectionSubpageRefusedFailsQueryAndSet) {
  const dev_t dev = open_drive();
  unit* un = unit_of(inst_);
  for (const uint8_t opcode : {op::MODE_SENSE6, op::MODE_SENSE10}) {
    emul::FaultRule r;
    r.opcode = opcode;
    r.kind = emul::FaultKind::Check;
    r.times = 1000;
    r.sense = emul::make_sense(emul::key::ILLEGAL_REQUEST, emul::asc::INVALID_FIELD_IN_CDB);
    device(inst_).faults().add(r);
  }
  struct Case {
    const char* name;
    uint32_t cmd;
    const char* trace;
  };
  const Case cases[] = {
      {"query", QUERY_LOGICAL_BLOCK_PROTECTION, "Mode Sense(pg x0A,subpg 0xF0) failed"},
      {"set", SET_LOGICAL_BLOCK_PROTECTION, "Mode Sense (pg xA, sunpg xF0) failed.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::ScopedCapture capture;
    un->trc[CL_BASE] = 7;
    cdbs(inst_).clear();
    logical_block_protection_t lbp = {1, 1, 4, 1, 1, 0, {}};
    EXPECT_EQ(ioctl(dev, c.cmd, lbp), EINVAL) << "the drive's refusal";
    un->trc[CL_BASE] = 0;
    EXPECT_TRUE(capture.sink().contains(c.trace));
    const std::vector<uint8_t> sent = opcodes();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), op::MODE_SELECT6) +
                  std::count(sent.begin(), sent.end(), op::MODE_SELECT10),
              0);
  }
  device(inst_).faults().clear();
}

TEST_F(PositionIoctlTest, WithoutProtectionTheQueryTellsSoAndLimitsTransfers) {
  NodeDeviceDesc spec;
  spec.options.protection = false;
  const dev_t dev = open_drive(spec);
  logical_block_protection_t lbp;
  std::memset(&lbp, 0xEE, sizeof lbp);
  ASSERT_EQ(ioctl(dev, QUERY_LOGICAL_BLOCK_PROTECTION, lbp), 0);
  EXPECT_NE(lbp.lbp_capable, 1);
  EXPECT_EQ(lbp.lbp_method, 0);
  EXPECT_EQ(lbp.rbdp, 0);
  EXPECT_EQ(unit_of(inst_)->xfer_limit, 1);
}

TEST_F(PositionIoctlTest, AccessOrderOnItsTwoModelsOnly) {
  NodeDeviceDesc spec = model_spec("06419E08");  // model 43
  spec.options.rao = true;
  const dev_t dev = open_drive(spec);
  query_rao_info_t qi{};
  ASSERT_EQ(ioctl(dev, QUERY_RAO_INFO, qi), 0);
  EXPECT_EQ(qi.max_uds_num, 2730);
  EXPECT_EQ(qi.max_uds_size, 32);
  generate_rao_t g{};
  EXPECT_EQ(ioctl(dev, GENERATE_RAO, g), EINVAL) << "no list";
  g.length = 0xFFFFFFFF;
  std::vector<uint8_t> list(8);
  reach(list.data(), list.size());
  g.grao_list_ptr = reinterpret_cast<uintptr_t>(list.data());
  EXPECT_EQ(ioctl(dev, GENERATE_RAO, g), EINVAL) << "longer than any list";
  const int older = add_drive(model_spec("ZEPHRAN-HH5"));  // model 41
  auto [rc, odev] = open(older, MINOR_NOREWIND, FREAD);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ioctl(odev, QUERY_RAO_INFO, qi), EINVAL);
}

// A list goes to the drive (GENERATE_RAO) and its order comes back
// (RECEIVE_RAO) at the caller's addresses, from either data model's record;
// without a list, with one longer than any drive takes, or without memory
// for it, each call is refused before a command is sent.
TEST_F(PositionIoctlTest, AccessOrderListsCrossTheEntryInBothDataModels) {
  NodeDeviceDesc spec = model_spec("06419E08");  // model 43
  spec.options.rao = true;
  const dev_t dev = open_drive(spec);
  constexpr uint32_t kLength = RAO_LIST_HEADER_LEN + 2 * RAO_UDS_DESC_LEN;
  constexpr uint32_t kDescriptors = 2 * RAO_UDS_DESC_LEN;
  const uint64_t firsts[] = {20, 10};
  // Both calls with `length` and the list at `list` (0: none), each record
  // in the caller's own memory (below 4 GiB, where a 32-bit caller's is);
  // the entry copies as many bytes as the code says, whatever the model.
  Low32 rec;
  ASSERT_NE(rec.p, MAP_FAILED);
  auto call = [&](int model, uint32_t length, uint32_t list, uint32_t dest) {
    std::pair<int, int> rc;
    if (model == DATAMODEL_ILP32) {
      // What follows a 32-bit address is not part of it.
      generate_rao32_t g{0x02, 0x01, {}, length, list, {}};
      std::memset(g.reserved2, 0xA5, sizeof g.reserved2);
      std::memcpy(rec.p, &g, sizeof g);
      rc.first = ioctl_at(dev, GENERATE_RAO, rec.p, sizeof(generate_rao_t), model);
      receive_rao32_t r{0, length, dest, {}};
      std::memset(r.reserved, 0xA5, sizeof r.reserved);
      std::memcpy(rec.p, &r, sizeof r);
      rc.second = ioctl_at(dev, RECEIVE_RAO, rec.p, sizeof(receive_rao_t), model);
    } else {
      const generate_rao_t g{0x02, 0x01, {}, length, list, {}};
      std::memcpy(rec.p, &g, sizeof g);
      rc.first = ioctl_at(dev, GENERATE_RAO, rec.p, sizeof(generate_rao_t), model);
      const receive_rao_t r{0, length, dest, {}};
      std::memcpy(rec.p, &r, sizeof r);
      rc.second = ioctl_at(dev, RECEIVE_RAO, rec.p, sizeof(receive_rao_t), model);
    }
    return rc;
  };
  for (const int model : {DATAMODEL_LP64, DATAMODEL_ILP32}) {
    SCOPED_TRACE(model == DATAMODEL_ILP32 ? "ILP32" : "LP64");
    Low32 list, back;
    ASSERT_NE(list.p, MAP_FAILED);
    ASSERT_NE(back.p, MAP_FAILED);
    // The list in host order: the header's descriptor length, then two
    // segment descriptors with their first and last objects.
    std::memcpy(list.p + 4, &kDescriptors, 4);
    for (size_t i = 0; i < 2; ++i) {
      uint8_t* d = list.p + RAO_LIST_HEADER_LEN + i * RAO_UDS_DESC_LEN;
      const uint16_t len = 0x1E;
      const uint64_t last = firsts[i] + 5;
      std::memcpy(d, &len, 2);
      std::memcpy(d + 16, &firsts[i], 8);
      std::memcpy(d + 24, &last, 8);
    }
    std::memset(back.p, 0xEE, back.n);
    reach(list.p, kLength);
    reach(back.p, kLength);
    cdbs(inst_).clear();
    EXPECT_EQ(call(model, kLength, list.addr(), back.addr()), std::make_pair(0, 0));
    EXPECT_EQ(opcodes(), (std::vector<uint8_t>{OP_MAINT_OUT, OP_MAINT_IN}));
    // The order comes back in the drive's byte order: the lower first
    // object first, and nothing past the length written.
    const std::span<const uint8_t> got(back.p, back.n);
    EXPECT_EQ(get_be(got.subspan(4, 4)), kDescriptors);
    EXPECT_EQ(get_be(got.subspan(RAO_LIST_HEADER_LEN + 16, 8)), 10u);
    EXPECT_EQ(get_be(got.subspan(RAO_LIST_HEADER_LEN + RAO_UDS_DESC_LEN + 16, 8)), 20u);
    EXPECT_EQ(back.p[kLength], 0xEE);

    cdbs(inst_).clear();
    EXPECT_EQ(call(model, kLength, 0, 0), std::make_pair(EINVAL, EINVAL)) << "no list";
    EXPECT_EQ(call(model, RAO_LIST_MAX + 1, list.addr(), back.addr()),
              std::make_pair(EINVAL, EINVAL))
        << "longer than any list";
    plat::kmem_fail(0, 2);  // the list's buffer in each call
    EXPECT_EQ(call(model, kLength, list.addr(), back.addr()), std::make_pair(ENOMEM, ENOMEM));
    plat::kmem_fail_clear();
    EXPECT_TRUE(opcodes().empty());
    unreach(list.p);
    unreach(back.p);
  }
}

}  // namespace
}  // namespace drvtest
