// The backup product's drive interface through KOV_ioctl: the inquiries and
// the log page at their offsets, and the reservation-key commands against
// an emulated drive that a second host also sees (an initiator of its own),
// on the drive's tape node and through the control node by name or serial
// number, with their privilege rule.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "emul/command.h"
#include "src/core/globals.h"
#include "tests/drv/library_fixture.h"

namespace {

using namespace drvtest;

// K1 is the key this host sets, K2 the second host's registration and K3 the new key a preempt
// brings in. Each repeats one byte, so a leaked key shows in a dump as a run such as " 11 11 11".
// That also makes them read the same in either byte order, so only the NAA check with
// 0x500507630F5A0123 tells whether the order is right.
constexpr uint64_t K1 = 0x1111111111111111ull, K2 = 0x2222222222222222ull,
                   K3 = 0x3333333333333333ull;
constexpr int OTHER_HOST = 7;  // the adapter through which the second host sees the drive

// Stores the key most significant byte first, as SCSI parameter data carries it: byte 0 takes bits
// 56 to 63, byte 7 bits 0 to 7. key_of is the inverse.
void put_key(uint8_t* p, uint64_t k) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(k >> (56 - 8 * i));
}
uint64_t key_of(const uint8_t* p) {
  uint64_t k = 0;
  for (int i = 0; i < 8; ++i) k = k << 8 | p[i];
  return k;
}

class PravDrive : public IoctlFixture {
 protected:
  // A drive with persistent reservations (on failover), its tape node open
  // and reserved, seen also by the other host.
  dev_t open_reserving(const char* serial_suffix = "") {
    NodeDeviceDesc spec;
    spec.id = drive_identity("KVX7720-TD2");
    // Tests that open two drives pass different suffixes, so that a lookup by serial number can
    // tell them apart.
    spec.id.serial += serial_suffix;
    spec.id.wwnn = 0x500507630F5A0123ull;
    // inst_ and host_ are what the helpers below act on. A second call moves inst_ to the new
    // drive, so a test with two drives keeps both numbers and sets inst_ back itself.
    inst_ = add_drive(spec);
    emul::Adapter& other = hba(OTHER_HOST);
    // The second path is attached before the open. These are EXPECT checks because gtest's ASSERT
    // macros cannot be used in a function that returns a value.
    EXPECT_EQ(library().connect(device(inst_), other, 100 + inst_, 0), 0);
    host_ = other.id();
    auto [rc, dev] = open(inst_, MINOR_NOREWIND, FREAD | FWRITE);
    EXPECT_EQ(rc, 0);
    // Kind 3 is the persistent reservation that the key commands need; a SCSI-2 reservation shows
    // as kind 1.
    EXPECT_EQ(unit_of(inst_)->reserve_kind, 3);
    return dev;
  }
  // PERSISTENT RESERVE OUT from the other host.
  void other_host_registers(uint64_t key) {
    // The 24-byte parameter list has the key to register at bytes 8 to 15. Service action 0x06,
    // REGISTER AND IGNORE EXISTING KEY, takes it whether or not this host already has a
    // registration, so the zero key in bytes 0 to 7 does no harm.
    uint8_t list[24] = {};
    put_key(list + 8, key);
    const uint8_t cdb[10] = {0x5F, 0x06, 0, 0, 0, 0, 0, 0, 24, 0};
    emul::Command cmd(cdb, host_);
    cmd.data_out = list;
    device(inst_).execute(cmd);
    // A unit attention is reported instead of running the command, so the registration has not
    // happened yet and has to be sent again, in a fresh Command.
    if (cmd.status == STATUS_CHECK && cmd.sense.key == 0x06) {  // its power-on attention
      emul::Command again(cdb, host_);
      again.data_out = list;
      device(inst_).execute(again);
      EXPECT_EQ(again.status, STATUS_GOOD);
    }
  }
  emul::ReservationView pr() { return device(inst_).reservations(); }
  // The emulated drive's key map and holder are indexed by initiator, and for this host that
  // number is the unit's current path.
  int our_initiator() { return int(unit_of(inst_)->cur_path); }

  int host_ = 0;
};

TEST_F(PravDrive, InquiriesAndTheLogPageAtTheirOffsets) {
  const dev_t dev = open_reserving();
  unit* un = unit_of(inst_);
  prav_inquiry q;
  // The 0xEE fill makes a byte the driver leaves alone differ from one it sets to zero.
  std::memset(&q, 0xEE, sizeof q);
  ASSERT_EQ(ioctl(dev, PRAV_DDIOC_INQUIRY, q), 0);
  EXPECT_EQ(q.compcode, 0);
  EXPECT_EQ(std::memcmp(q.inquiry, un->inq_data, 56), 0);
  EXPECT_EQ(std::string(q.driver_id), "KOV Tape/Medium Changer DD");
  // The driver name is 26 characters long, so bytes 26 to 31 must have been overwritten with zeros
  // to the end of the 32-byte field.
  EXPECT_EQ(std::vector<uint8_t>(q.driver_id + 26, q.driver_id + 32), std::vector<uint8_t>(6, 0));

  prav_xinquiry x;
  std::memset(&x, 0xEE, sizeof x);
  x.flags = 0xF0;
  ASSERT_EQ(ioctl(dev, PRAV_DDIOC_XINQUIRY, x), 0);
  EXPECT_EQ(x.compcode, 0);
  EXPECT_EQ(std::string(x.version), std::string(KOVverlnk).substr(0, 9));
  EXPECT_EQ(std::string(x.serial), std::string(un->serial_cmp));
  EXPECT_EQ(key_of(x.naa), 0x500507630F5A0123ull);
  EXPECT_EQ(x.flags, 0xF3u) << "NAA and inquiry valid, the caller's other bits kept";
  EXPECT_EQ(x.reserved[0], 0xEE) << "+70 is not written";
  EXPECT_EQ(x.reserved2[111], 0xEE) << "+251 is not written";

  prav_log_sense l{};
  // Byte 2 of the LOG SENSE CDB holds the page control in its top two bits and the page code in
  // the low six, so the 0x40 expected there means page control 1, page 0.
  l.page_control = 0x40;
  l.page_code = 0x40;  // only the low six bits: page 0
  ASSERT_EQ(ioctl(dev, PRAV_DDIOC_LOG_SENSE, l), 0);
  EXPECT_EQ(l.compcode, 0);
  EXPECT_EQ(l.data[0] & 0x3F, 0x00) << "the page header";
  EXPECT_EQ(un->lgsns_pc, 0x40u) << "kept for later LOG SENSE commands";
  EXPECT_EQ(sent(0x4D).back()[2], 0x40);
}

TEST_F(PravDrive, ADriveWithoutNaaIdentifierAndThePseudoNodesWithoutADevice) {
  NodeDeviceDesc spec;
  spec.id.wwnn = 0;
  const dev_t dev = open_drive(spec);
  prav_xinquiry x;
  // With the record prefilled, a zero identifier below shows that the field was cleared and not
  // merely skipped.
  std::memset(&x, 0xEE, sizeof x);
  x.flags = 0;
  ASSERT_EQ(ioctl(dev, PRAV_DDIOC_XINQUIRY, x), 0);
  EXPECT_EQ(x.flags & PRAV_NAA_VALID, 0u);
  EXPECT_EQ(key_of(x.naa), 0u);

  // The control instance has no drive behind it, so requests that need a device's own data end in
  // ENXIO.
  const int control = add_pseudo(KOV_CONTROL_INSTANCE);
  const dev_t ctl = makedevice(unit_of(control)->major, kov_base_minor(KOV_CONTROL_INSTANCE));
  prav_inquiry q{};
  EXPECT_EQ(ioctl(ctl, PRAV_DDIOC_INQUIRY, q), ENXIO);
  prav_log_sense l{};
  EXPECT_EQ(ioctl(ctl, PRAV_DDIOC_LOG_SENSE, l), ENXIO);
  prav_return_err e{};
  EXPECT_EQ(ioctl(ctl, PRAV_DDIOC_RETURN_ERR, e), ENXIO);
}

TEST_F(PravDrive, KeysOnTheTapeNodeAgainstASecondHost) {
  const dev_t dev = open_reserving();
  const int us = our_initiator();
  // The open already took the reservation. Setting a key must change the registration without
  // losing the holder.
  ASSERT_EQ(pr().holder, us);

  prav_set_reserve_key s{};
  put_key(s.key, K1);
  ASSERT_EQ(ioctl(dev, PRAV_DDIOC_SET_RESERVE_KEY, s), 0);
  EXPECT_EQ(s.compcode, 0);
  EXPECT_EQ(pr().keys.at(us), K1) << "registered, replacing the open's key";
  EXPECT_EQ(pr().holder, us);

  other_host_registers(K2);
  ASSERT_EQ(pr().keys.at(host_), K2);

  prav_query_prkey q{};
  ASSERT_EQ(ioctl(dev, PRAV_DDIOC_QUERY_PRKEY, q), 0);
  EXPECT_EQ(q.compcode, 0);
  EXPECT_EQ(key_of(q.key), K1) << "the holder's key";

  // Emptying the command log here lets the count of two below cover the preempt alone.
  cdbs(inst_).clear();
  prav_preempt_abort p{};
  put_key(p.new_key, K3);
  EXPECT_EQ(ioctl(dev, PRAV_DDIOC_PREEMP_ABORT, p), EINVAL) << "a null old key";
  EXPECT_TRUE(sent(0x5F).empty()) << "nothing is sent";
  // K2 is the second host's registered key, so the same record is now accepted. The service action
  // is the low five bits of CDB byte 1, and the new key has to be registered before the preempt
  // goes out.
  put_key(p.old_key, K2);
  ASSERT_EQ(ioctl(dev, PRAV_DDIOC_PREEMP_ABORT, p), 0);
  EXPECT_EQ(p.compcode, 0);
  const auto outs = sent(0x5F);
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[0][1] & 0x1F, 0x06) << "register the new key";
  EXPECT_EQ(outs[1][1] & 0x1F, 0x05) << "preempt and abort the old one";
  EXPECT_EQ(pr().holder, us);
  EXPECT_EQ(pr().keys.count(host_), 0u) << "the other host's registration is gone";
  EXPECT_EQ(pr().keys.at(us), K3);
  // The unit's own copy of the key and its flags must follow what the drive now holds: K3 in place
  // of K1, and the application's key no longer marked as set.
  unit* un = unit_of(inst_);
  EXPECT_EQ(key_of(un->reserve_key), K3);
  EXPECT_EQ(un->app_preempted, 1);
  EXPECT_EQ(un->user_key_set, 0);
  EXPECT_EQ(un->app_reservation, 0);

  prav_clear_reserve_key c{};
  EXPECT_EQ(ioctl(dev, PRAV_DDIOC_CLEAR_RESERVE_KEY, c), EINVAL) << "not through the tape path";
}

TEST_F(PravDrive, NoDumpShowsAReservationKey) {
  const dev_t dev = open_reserving();
  unit* un = unit_of(inst_);
  // Both classes are raised so that the ioctl records really are dumped; without output the search
  // for keys would prove nothing.
  un->trc[CL_IOCTL] = 6;
  un->trc[CL_BASE] = 9;
  plat::ScopedCapture cap;
  prav_set_reserve_key s{};
  put_key(s.key, K1);
  ASSERT_EQ(ioctl(dev, PRAV_DDIOC_SET_RESERVE_KEY, s), 0);
  prav_preempt_abort p{};
  put_key(p.new_key, K3);
  put_key(p.old_key, K2);
  // This registration goes straight to the emulated drive, not through the driver.
  other_host_registers(K2);
  ASSERT_EQ(ioctl(dev, PRAV_DDIOC_PREEMP_ABORT, p), 0);
  std::string all;
  for (const plat::Message& m : cap.sink().snapshot()) all += m.text;
  EXPECT_NE(all.find("INPUT DATA"), std::string::npos) << "the records were dumped";
  for (const char* key : {" 11 11 11", " 22 22 22", " 33 33 33"})
    EXPECT_EQ(all.find(key), std::string::npos) << key;
  // The dump must still show where the key bytes were, as asterisks.
  EXPECT_NE(all.find("**"), std::string::npos);
}

TEST_F(PravDrive, WithoutAPersistentReservationNothingIsSent) {
  NodeDeviceDesc spec;
  spec.id = drive_identity("KVX7720-TD2");
  // With dpf_support at 0 the open reserves the SCSI-2 way, which has no keys to set or query.
  spec.props = {{"dpf_support", 0}};  // a SCSI-2 reservation
  const dev_t dev = open_drive(spec);
  ASSERT_EQ(unit_of(inst_)->reserve_kind, 1);
  cdbs(inst_).clear();
  prav_set_reserve_key s{};
  put_key(s.key, K1);
  ASSERT_EQ(ioctl(dev, PRAV_DDIOC_SET_RESERVE_KEY, s), 0);
  // The ioctl itself returns 0; the refusal is only in compcode, so a caller has to look at both.
  EXPECT_EQ(s.compcode, 212);
  prav_query_prkey q{};
  ASSERT_EQ(ioctl(dev, PRAV_DDIOC_QUERY_PRKEY, q), 0);
  EXPECT_EQ(q.compcode, 212);
  EXPECT_EQ(key_of(q.key), 0u);
  EXPECT_TRUE(cdbs(inst_).entries().empty());
}

TEST_F(PravDrive, TheControlNodeFindsTheDriveByNameOrSerialNumber) {
  // Two drives whose names one could take for each other: "1st" and "11st".
  const dev_t dev_a = open_reserving("A");
  const int a = inst_;
  // "11st" ends in "1st", so a match on part of the name could pick drive A for a request meant
  // for drive B.
  std::strcpy(unit_of(a)->scsi_path[0].dsf, "/dev/rmt/1st");
  const dev_t dev_b = open_reserving("B");
  const int b = inst_;
  std::strcpy(unit_of(b)->scsi_path[0].dsf, "/dev/rmt/11st");
  (void)dev_a;
  (void)dev_b;
  const int control = add_pseudo(KOV_CONTROL_INSTANCE);
  const dev_t ctl = makedevice(unit_of(control)->major, kov_base_minor(KOV_CONTROL_INSTANCE));

  prav_query_prkey q{};
  // The trailing "n" is not in the stored name, yet the request must still resolve to drive B.
  std::strcpy(q.dsf, "/dev/rmt/11stn");
  ASSERT_EQ(ioctl(ctl, PRAV_DDIOC_QUERY_PRKEY, q), 0);
  EXPECT_EQ(key_of(q.key), key_of(unit_of(b)->reserve_key)) << "drive B, not drive A";
  // Guards the check above: if both drives had the same key, finding the wrong one would go
  // unnoticed.
  EXPECT_NE(key_of(unit_of(a)->reserve_key), key_of(unit_of(b)->reserve_key));
  expect_free(unit_of(b));

  q = {};
  // The name is left empty here, so the drive can only be found by its serial number.
  std::memcpy(q.serial, unit_of(a)->serial, std::strlen(unit_of(a)->serial));
  ASSERT_EQ(ioctl(ctl, PRAV_DDIOC_QUERY_PRKEY, q), 0);
  EXPECT_EQ(key_of(q.key), key_of(unit_of(a)->reserve_key));

  // The drive's own busy pair is taken: a command running on drive B is
  // waited for, and a signal ends the wait.
  unit_of(b)->KOV_busy = 1;
  // The signal is pending before the call, so the wait on the busy drive ends at once with EINTR
  // instead of hanging the test.
  caller().signal();
  q = {};
  std::strcpy(q.dsf, "/dev/rmt/11st");
  EXPECT_EQ(ioctl(ctl, PRAV_DDIOC_QUERY_PRKEY, q), EINTR);
  caller().clear_signal();
  unit_of(b)->KOV_busy = 0;
  // The interrupted request must also have released the control unit, or the next one through this
  // node would block.
  expect_free(unit_of(control));

  q = {};
  std::strcpy(q.dsf, "/dev/rmt/7st");
  EXPECT_EQ(ioctl(ctl, PRAV_DDIOC_QUERY_PRKEY, q), EINVAL) << "neither name nor serial";
  q = {};
  EXPECT_EQ(ioctl(ctl, PRAV_DDIOC_QUERY_PRKEY, q), EINVAL) << "an empty serial names no drive";

  // The control node clears every registration and reservation of the
  // drive it names; the other drive keeps its own.
  inst_ = b;
  other_host_registers(K2);
  prav_clear_reserve_key c{};
  std::strcpy(c.dsf, "/dev/rmt/11st");
  ASSERT_EQ(ioctl(ctl, PRAV_DDIOC_CLEAR_RESERVE_KEY, c), 0);
  EXPECT_EQ(c.compcode, 0);
  EXPECT_TRUE(pr().keys.empty());
  EXPECT_EQ(pr().holder, -1);
  // pr() and other_host_registers() follow inst_, so this turns them back to drive A. host_ stays
  // valid, as both drives are connected to the same second adapter.
  inst_ = a;
  EXPECT_EQ(pr().holder, int(unit_of(a)->cur_path));

  // Preempt the other host's key by serial number through the control node.
  other_host_registers(K2);
  prav_preempt_abort p{};
  std::memcpy(p.serial, unit_of(a)->serial, std::strlen(unit_of(a)->serial));
  put_key(p.new_key, K3);
  put_key(p.old_key, K2);
  ASSERT_EQ(ioctl(ctl, PRAV_DDIOC_PREEMP_ABORT, p), 0);
  EXPECT_EQ(pr().keys.at(int(unit_of(a)->cur_path)), K3);
  EXPECT_EQ(pr().keys.count(host_), 0u);
  expect_free(unit_of(a));
}

TEST_F(PravDrive, TheKeyCommandsOfAnotherHostsAccessNeedAPrivilegedCaller) {
  const dev_t dev = open_reserving();
  std::strcpy(unit_of(inst_)->scsi_path[0].dsf, "/dev/rmt/1st");
  const int control = add_pseudo(KOV_CONTROL_INSTANCE);
  const dev_t ctl = makedevice(unit_of(control)->major, kov_base_minor(KOV_CONTROL_INSTANCE));
  // An ordinary user. Querying is refused through the control node but allowed on the drive's own
  // node, while the preempt is refused even there.
  caller().cred = cred_t{1000, 1000, 0};
  cdbs(inst_).clear();
  prav_query_prkey q{};
  std::strcpy(q.dsf, "/dev/rmt/1st");
  EXPECT_EQ(ioctl(ctl, PRAV_DDIOC_QUERY_PRKEY, q), EPERM) << "through a pseudo node";
  EXPECT_EQ(ioctl(dev, PRAV_DDIOC_QUERY_PRKEY, q), 0) << "on the drive's own node";
  prav_preempt_abort p{};
  put_key(p.new_key, K3);
  put_key(p.old_key, K2);
  EXPECT_EQ(ioctl(dev, PRAV_DDIOC_PREEMP_ABORT, p), EPERM);
  prav_clear_reserve_key c{};
  std::strcpy(c.dsf, "/dev/rmt/1st");
  EXPECT_EQ(ioctl(ctl, PRAV_DDIOC_CLEAR_RESERVE_KEY, c), EPERM);
  // The refusals come before any PERSISTENT RESERVE OUT, so the drive's registrations are
  // untouched.
  EXPECT_TRUE(sent(0x5F).empty());
  caller().cred = cred_t{0, 0, 0};
}

}  // namespace
