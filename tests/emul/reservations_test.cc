// Reservations of the emulated devices, from several initiators: SCSI-2
// RESERVE/RELEASE, persistent reservations (keys, types, preemption,
// generation, unit attentions), PERSISTENT RESERVE IN data at its byte
// layout, what a reservation lets through, resets and power cycles.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emul/bytes.h"
#include "emul/reservations.h"
#include "tests/emul/harness.h"

namespace emul_test {
namespace {

using emul::ReservationKind;
namespace pr_out = emul::pr_out;
namespace pr_in = emul::pr_in;
namespace pr_type = emul::pr_type;
namespace protocol = emul::protocol;
namespace key = emul::key;
namespace asc = emul::asc;

// The numbers double as fault rule paths and as keys of the registration map. C has no adapter on
// the rig, so its commands can only go through Device::execute.
constexpr int A = 0, B = 1, C = 2;  // initiators (A and B are the rig's adapters)
// All eight bytes of a key differ, so a swapped byte order or a field read at a wrong offset
// cannot compare equal.
constexpr uint64_t KEY_A = 0xA1A2A3A4A5A6A7A8, KEY_B = 0xB1B2B3B4B5B6B7B8, KEY_C = 0xC1C2C3C4C5C6C7C8;
// Both are bare type codes. Passed as the scope and type byte they leave the high nibble 0, which
// is scope 0.
constexpr uint8_t EA = pr_type::EXCLUSIVE_ACCESS, WE = pr_type::WRITE_EXCLUSIVE;


namespace rcdb {
Bytes reserve6() { return cdb::make(0x16, 6); }
Bytes release6() { return cdb::make(0x17, 6); }
// Byte 2 holds the scope in its high nibble and the type in its low one: 0x13 is scope 1, type 3.
// The list length goes big-endian into bytes 5-8 and is independent of the data actually sent, so
// a test can make the two disagree.
Bytes pr_out(uint8_t action, uint8_t scope_type = 0, uint32_t list_len = emul::PR_OUT_LIST_LEN) {
  return cdb::make(0x5F, 10, {{1, action}, {2, scope_type}, {5, list_len, 4}});
}
// The allocation length sits in bytes 7-8 and says nothing about the size of the receiving buffer,
// which the caller chooses separately.
Bytes pr_in(uint8_t action, uint16_t alloc = 1024) { return cdb::make(0x5E, 10, {{1, action}, {7, alloc, 2}}); }
}  // namespace rcdb

// The initiator's own key comes first, at bytes 0-7, and the key the action works with at 8-15:
// the new key for REGISTER, the victim's key for PREEMPT. Byte 20 takes the flags and the rest
// stays zero.
Bytes pr_list(uint64_t key, uint64_t service_key, uint8_t flags = 0) {
  Bytes l(emul::PR_OUT_LIST_LEN, 0);
  put_be64(std::span(l).first<8>(), key);
  put_be64(std::span(l).subspan<8, 8>(), service_key);
  l[20] = flags;
  return l;
}

// What a command sent straight to Device::execute came back with.
struct Outcome {
  uint8_t status = STATUS_GOOD;
  emul::Sense sense;
  Bytes data;  // the bytes received
};

// Executes one command synchronously and returns the pieces the tests compare. The receive buffer
// belongs to this function and has to outlive the command, because the device writes into it
// through data_in.
Outcome run(emul::Device& dev, int initiator, const Bytes& cdb, const Bytes& out = {}, size_t in_len = 0) {
  Bytes in(in_len);
  emul::Command cmd(cdb, initiator);
  cmd.data_out = out;
  cmd.data_in = in;
  dev.execute(cmd);
  // Trimming to the transferred count makes data.size() the number of bytes received: a 1024-byte
  // buffer that got 24 bytes becomes 24 long. A command without a receive buffer yields no data,
  // whatever the count says.
  in.resize(cmd.data_in.empty() ? 0 : cmd.transferred);
  return {cmd.status, cmd.sense, in};
}

// One SCSI command from a non-holder and its answer by reservation kind.
struct Probe {
  // Tests look probes up by this text in their lists of names, so a renamed probe has to be
  // renamed there too.
  const char* what;
  Bytes cdb;
  size_t in_len;
  Bytes out;
};
// The table is built once and shared by the tests, which only ask whether a probe ended in
// RESERVATION CONFLICT. Any other failure counts as having passed the reservation, so the same
// table serves the drive and the changer.
const std::vector<Probe>& probes() {
  static const std::vector<Probe> p = {
      {"TEST UNIT READY", cdb::tur(), 0, {}},
      {"READ(6)", cdb::read6(512), 512, {}},
      {"WRITE(6)", cdb::write6(512), 0, pattern(1, 512)},
      {"MODE SENSE(6)", cdb::mode_sense6(0x3F), 255, {}},
      {"LOG SENSE", cdb::log_sense(0x00), 1024, {}},
      {"REWIND", cdb::rewind(), 0, {}},
      {"RESERVE(6)", rcdb::reserve6(), 0, {}},
      {"INQUIRY", cdb::inquiry(false, 0), 255, {}},
      {"REQUEST SENSE", cdb::request_sense(false), 252, {}},
      {"REPORT LUNS", cdb::report_luns(), 2072, {}},
      {"PERSISTENT RESERVE IN", rcdb::pr_in(pr_in::READ_KEYS), 1024, {}},
      {"READ BLOCK LIMITS", cdb::read_block_limits(), 6, {}},
      {"ALLOW MEDIUM REMOVAL", cdb::prevent(0), 0, {}},
      {"PREVENT MEDIUM REMOVAL", cdb::prevent(1), 0, {}},
  };
  return p;
}

// The drive (through the rig's two adapters, with a cartridge) or a changer,
// both reached through Device::execute; A and B may also go through
// scsi_transport on the rig.
class EmulReservation : public ::testing::TestWithParam<const char*> {
 protected:
  // ADD_FAILURE is used here because googletest's fatal assertions cannot be used in a
  // constructor.
  EmulReservation() {
    // The parameter is a C string, so it is converted to compare text and not pointers. For "tape"
    // changer_ stays null, which dev() takes as the choice of the drive.
    if (std::string(GetParam()) != "changer") return;
    std::string error;
    changer_ = emul::Changer::make(Site::changer_identity(), Site::changer_config(), &error);
    if (changer_ == nullptr) {
      ADD_FAILURE() << error;
      return;
    }
    // Without this the first command of a test would be answered with a unit attention instead of
    // being carried out. A later power_cycle() is still expected to raise one.
    changer_->set_power_on_attention(false);
    // C is left out on purpose: it becomes known only through the commands it sends.
    for (int who : {A, B}) changer_->add_initiator(who);  // connected, as on the rig
  }
  // The cast to the base class gives both branches of the conditional a common type, since a
  // changer and a drive do not convert to each other.
  emul::Device& dev() { return changer_ ? static_cast<emul::Device&>(*changer_) : *rig_.drive; }

  Outcome exec(int who, const Bytes& cdb, const Bytes& out = {}, size_t in_len = 0) {
    return run(dev(), who, cdb, out, in_len);
  }
  Outcome probe(int who, const Probe& p) { return exec(who, p.cdb, p.out, p.in_len); }
  uint8_t tur(int who) { return exec(who, cdb::tur()).status; }
  uint8_t reserve(int who) { return exec(who, rcdb::reserve6()).status; }
  uint8_t release(int who) { return exec(who, rcdb::release6()).status; }
  // For PREEMPT the service key names the registration to remove, for REGISTER it is the new key,
  // and zero there unregisters. REGISTER and CLEAR leave the type at 0.
  Outcome out(int who, uint8_t action, uint64_t key, uint64_t service_key = 0, uint8_t type = 0) {
    return exec(who, rcdb::pr_out(action, type), pr_list(key, service_key));
  }
  // The reservation key is 0, which a REGISTER accepts only from an initiator that has no
  // registration yet. To change an existing key, call out() with the current one.
  uint8_t enroll(int who, uint64_t key) { return out(who, pr_out::REGISTER, 0, key).status; }
  // Buffer and allocation length are equal here. Tests of truncation call exec() with a larger
  // buffer, so that only the CDB can limit the data.
  Outcome in(int who, uint8_t action, uint16_t alloc = 1024) {
    return exec(who, rcdb::pr_in(action, alloc), {}, alloc);
  }
  // A and B registered, A holding a reservation of `type`.
  void a_reserves(uint8_t type) {
    // Both initiators must be unregistered on entry. On return the generation is 2 on a fresh
    // device, one for each REGISTER and none for RESERVE, and the tests count on from there.
    ASSERT_EQ(enroll(A, KEY_A), STATUS_GOOD);
    ASSERT_EQ(enroll(B, KEY_B), STATUS_GOOD);
    ASSERT_EQ(out(A, pr_out::RESERVE, KEY_A, 0, type).status, STATUS_GOOD);
  }
  // The unit attention waiting for `who` (0: none), taken with a TEST UNIT READY.
  uint16_t attention(int who) {
    // Reading the attention also consumes it, so the next command shows the reservation state. An
    // attention is reported ahead of a conflict: after a reset B first gets POWER_ON_RESET and
    // only then RESERVATION CONFLICT. A conflict yields 0 here too, so 0 does not mean that the
    // unit was ready.
    Outcome o = exec(who, cdb::tur());
    return o.status == STATUS_CHECK && o.sense.key == key::UNIT_ATTENTION ? o.sense.code : 0;
  }

  Rig rig_;
  std::unique_ptr<emul::Changer> changer_;
};

// Each TEST_P runs once per value, and the lambda puts the value itself in the test name instead
// of an index.
INSTANTIATE_TEST_SUITE_P(Devices, EmulReservation, ::testing::Values("tape", "changer"),
                         [](const auto& info) { return std::string(info.param); });

// ----- SCSI-2 -----

TEST_P(EmulReservation, Scsi2ReservationLetsOnlyTheStandardCommandsOfOthersThrough) {
  ASSERT_EQ(reserve(A), STATUS_GOOD);
  const std::vector<std::string> passing = {"INQUIRY", "REQUEST SENSE", "REPORT LUNS", "LOG SENSE",
                                            "READ BLOCK LIMITS", "ALLOW MEDIUM REMOVAL"};
  for (const Probe& p : probes()) {
    SCOPED_TRACE(p.what);
    // The comparison is between a std::string and a C string, so it goes by content.
    bool passes = std::find(passing.begin(), passing.end(), p.what) != passing.end();
    // Comparing two booleans checks both directions: a listed command must not conflict, and an
    // unlisted one must.
    EXPECT_EQ(probe(B, p).status == STATUS_RESERVATION_CONFLICT, !passes);
    // PERSISTENT RESERVE IN conflicts for everybody while a SCSI-2 reservation stands, so the
    // holder is expected to be refused this one probe.
    bool persistent = p.cdb[0] == 0x5E;  // refused to the holder as well
    EXPECT_EQ(probe(A, p).status == STATUS_RESERVATION_CONFLICT, persistent) << "the holder";
  }
  // B's own RESERVE(6) was among the probes, so this also proves that the refused attempt did not
  // move the reservation.
  emul::ReservationView v = dev().reservations();
  EXPECT_EQ(v.kind, ReservationKind::Scsi2);
  EXPECT_EQ(v.holder, A);
}

TEST_P(EmulReservation, Scsi2ReleaseByAnotherChangesNothingReleaseByTheHolderFrees) {
  ASSERT_EQ(reserve(A), STATUS_GOOD);
  EXPECT_EQ(reserve(A), STATUS_GOOD) << "the holder may reserve again";
  // A release by a non-holder reports GOOD although it does nothing, so the status proves little
  // and the next two checks look at the state.
  EXPECT_EQ(release(B), STATUS_GOOD);
  EXPECT_EQ(dev().reservations().holder, A);
  EXPECT_EQ(tur(B), STATUS_RESERVATION_CONFLICT);
  EXPECT_EQ(release(A), STATUS_GOOD);
  EXPECT_EQ(dev().reservations().kind, ReservationKind::None);
  EXPECT_EQ(tur(B), STATUS_GOOD);
  EXPECT_EQ(reserve(B), STATUS_GOOD);
  EXPECT_EQ(tur(A), STATUS_RESERVATION_CONFLICT);
}

TEST_P(EmulReservation, Scsi2AndPersistentReservationsExcludeEachOther) {
  ASSERT_EQ(reserve(A), STATUS_GOOD);
  for (int who : {A, B}) {
    SCOPED_TRACE(who);
    // The refusal does not depend on who asks: A holds the SCSI-2 reservation and still cannot
    // register.
    EXPECT_EQ(enroll(who, KEY_A), STATUS_RESERVATION_CONFLICT);
    EXPECT_EQ(in(who, pr_in::READ_KEYS).status, STATUS_RESERVATION_CONFLICT);
  }
  ASSERT_EQ(release(A), STATUS_GOOD);
  // B only registers and reserves nothing. That alone shuts out RESERVE and RELEASE for both
  // initiators, B included.
  ASSERT_EQ(enroll(B, KEY_B), STATUS_GOOD);
  for (int who : {A, B}) {
    SCOPED_TRACE(who);
    EXPECT_EQ(reserve(who), STATUS_RESERVATION_CONFLICT) << "a registration exists";
    EXPECT_EQ(release(who), STATUS_RESERVATION_CONFLICT);
  }
  // A registration without a reservation leaves the kind at None, so code that wants to know about
  // registrations has to look at the keys.
  EXPECT_EQ(dev().reservations().kind, ReservationKind::None);
}

TEST_P(EmulReservation, ThirdPartyOrExtentReserveIsAnInvalidField) {
  // Bit 4 of byte 1 asks for a third-party reservation and bit 0 for an extent reservation. Each
  // is tried alone so that one cannot hide the other.
  for (uint8_t byte1 : {0x10, 0x01}) {
    Outcome o = exec(A, cdb::make(0x16, 6, {{1, byte1}}));
    EXPECT_EQ(o.status, STATUS_CHECK);
    EXPECT_EQ(o.sense.code, asc::INVALID_FIELD_IN_CDB);
  }
  // 0x20 falls into bits 7-5, the old LUN field of the CDB, which must not be mistaken for an
  // option.
  EXPECT_EQ(exec(A, cdb::make(0x16, 6, {{1, 0x20}})).status, STATUS_GOOD) << "LUN bits are taken";
}

TEST_P(EmulReservation, ResetEndsScsi2ReservationButNotPersistentOnes) {
  ASSERT_EQ(reserve(A), STATUS_GOOD);
  dev().reset();
  EXPECT_EQ(dev().reservations().kind, ReservationKind::None);
  EXPECT_EQ(attention(B), asc::POWER_ON_RESET);
  EXPECT_EQ(tur(B), STATUS_GOOD);
  // A's attention has to be taken before a_reserves(), or its REGISTER would be answered with the
  // unit attention and the setup would fail.
  EXPECT_EQ(attention(A), asc::POWER_ON_RESET);

  a_reserves(EA);
  dev().reset();
  emul::ReservationView v = dev().reservations();
  EXPECT_EQ(v.kind, ReservationKind::Persistent);
  EXPECT_EQ(v.holder, A);
  // Two registrations made the generation 2, and the reset neither clears nor advances it.
  EXPECT_EQ(v.generation, 2u);
  EXPECT_EQ(attention(B), asc::POWER_ON_RESET);
  EXPECT_EQ(tur(B), STATUS_RESERVATION_CONFLICT);
}

// ----- persistent reservations: what they let through -----

TEST_P(EmulReservation, PersistentTypesLetTheirCommandsThrough) {
  struct Case {
    uint8_t type;
    std::vector<std::string> conflicting;
  } cases[] = {
      {EA, {"TEST UNIT READY", "READ(6)", "WRITE(6)", "MODE SENSE(6)", "REWIND", "RESERVE(6)",
            "PREVENT MEDIUM REMOVAL"}},
      {WE, {"WRITE(6)", "REWIND", "RESERVE(6)", "PREVENT MEDIUM REMOVAL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The power cycle drops the registrations of the previous pass; otherwise enroll(), which
    // gives key 0, would be refused. The attentions it raises are then taken for all three
    // initiators, so that none of them answers a command in place of the reservation check.
    dev().power_cycle();
    (void)attention(A), (void)attention(B), (void)attention(C);
    a_reserves(c.type);
    for (const Probe& p : probes()) {
      SCOPED_TRACE(p.what);
      bool conflicts = std::find(c.conflicting.begin(), c.conflicting.end(), p.what) != c.conflicting.end();
      // B and C get the same expectation: in these two types a registration does not open the
      // device to a non-holder.
      EXPECT_EQ(probe(B, p).status == STATUS_RESERVATION_CONFLICT, conflicts) << "registered B";
      EXPECT_EQ(probe(C, p).status == STATUS_RESERVATION_CONFLICT, conflicts) << "unregistered C";
      // RESERVE(6) is left out for the holder because A is registered, and any registration makes
      // that command conflict.
      if (p.what != std::string("RESERVE(6)")) {
        EXPECT_NE(probe(A, p).status, STATUS_RESERVATION_CONFLICT) << "the holder";
      }
    }
    EXPECT_EQ(enroll(C, KEY_C), STATUS_GOOD) << "registering passes the reservation";
  }
}

TEST(EmulReservationTransport, ConflictReachesThePacketAsItsStatus) {
  Rig rig;
  ASSERT_EQ(rig.on(A, {rcdb::reserve6()}).status, STATUS_GOOD);
  Reply r = rig.on(B, {cdb::tur()});
  // The transport completed the packet normally, so the reason does not reveal the refusal and a
  // caller has to look at the status byte.
  EXPECT_EQ(r.reason, CMD_CMPLT);
  EXPECT_EQ(r.status, STATUS_RESERVATION_CONFLICT);
  EXPECT_TRUE(r.state & STATE_GOT_STATUS);
  // RESERVATION CONFLICT is not a CHECK CONDITION and carries no sense data, so no automatic
  // request sense takes place.
  EXPECT_FALSE(r.state & STATE_ARQ_DONE);
  Reply w = rig.on(B, {cdb::write6(512), 0, pattern(1, 512)});
  EXPECT_EQ(w.status, STATUS_RESERVATION_CONFLICT);
  EXPECT_EQ(w.resid, 512) << "nothing taken";
  EXPECT_EQ(rig.drive->cartridge()->objects(), 0u);
  // Opcode 0x00 is TEST UNIT READY, sent once in this test. A refused command is logged like any
  // other, with its initiator and the conflict status.
  std::vector<emul::CdbLogEntry> log = rig.drive->log().entries_for(0x00);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].initiator, B);
  EXPECT_EQ(log[0].status, STATUS_RESERVATION_CONFLICT);
}

TEST(EmulReservationTransport, FaultScriptStandsInForTheReservationCommands) {
  Rig rig;
  emul::FaultRule busy;
  // This rule is bound to one path and one opcode. The second rule sets no path and is met by B.
  busy.path = A;
  busy.opcode = 0x16;
  busy.kind = emul::FaultKind::Status;
  busy.status = STATUS_RESERVATION_CONFLICT;
  rig.drive->faults().add(busy);
  EXPECT_EQ(rig.on(A, {rcdb::reserve6()}).status, STATUS_RESERVATION_CONFLICT);
  EXPECT_EQ(rig.drive->reservations().kind, ReservationKind::None) << "the command did not run";

  emul::FaultRule check;
  check.opcode = 0x5F;
  check.kind = emul::FaultKind::Check;
  check.sense = emul::make_sense(key::ABORTED_COMMAND, 0);
  rig.drive->faults().add(check);
  Reply r = rig.on(B, {rcdb::pr_out(pr_out::REGISTER), 0, pr_list(0, KEY_B)});
  EXPECT_EQ(r.status, STATUS_CHECK);
  EXPECT_EQ(r.sense.key, key::ABORTED_COMMAND);
  // The injected check condition came before the command had an effect, so no registration was
  // left behind.
  EXPECT_TRUE(rig.drive->reservations().keys.empty());
  // The identical command now reaches the device and registers, which shows that the rule applied
  // to a single command.
  EXPECT_EQ(rig.on(B, {rcdb::pr_out(pr_out::REGISTER), 0, pr_list(0, KEY_B)}).status, STATUS_GOOD);
  EXPECT_EQ(rig.drive->reservations().keys.at(B), KEY_B);
}

TEST(EmulReservationTransport, ReservationsBelongToTheDriveNotToTheCartridge) {
  Rig rig;
  Bytes reg = pr_list(0, KEY_A);
  ASSERT_EQ(rig.on(A, {rcdb::pr_out(pr_out::REGISTER), 0, reg}).status, STATUS_GOOD);
  ASSERT_EQ(rig.on(A, {rcdb::pr_out(pr_out::RESERVE, EA), 0, pr_list(KEY_A, 0)}).status, STATUS_GOOD);
  ASSERT_EQ(rig.on(A, {cdb::load_unload(false)}).status, STATUS_GOOD);
  // The same cartridge goes out and back in. Both initiators then have a medium change to hear of,
  // although only A moved the tape.
  rig.drive->insert(rig.drive->remove());
  EXPECT_EQ(rig.on(A, {cdb::tur()}).sense.code, asc::MEDIUM_CHANGED);
  EXPECT_EQ(rig.on(A, {cdb::tur()}).status, STATUS_GOOD);
  EXPECT_EQ(rig.on(B, {cdb::tur()}).sense.code, asc::MEDIUM_CHANGED);
  // The first TEST UNIT READY of each initiator takes its attention and the second shows the real
  // state: A gets through, B meets the reservation that outlived the cartridge.
  EXPECT_EQ(rig.on(B, {cdb::tur()}).status, STATUS_RESERVATION_CONFLICT);
  EXPECT_EQ(rig.drive->reservations().holder, A);
}

TEST(EmulReservationTransport, TargetResetThroughTheAdapterEndsScsi2Reservation) {
  Rig rig;
  ASSERT_EQ(rig.on(A, {rcdb::reserve6()}).status, STATUS_GOOD);
  scsi_address ap{rig.lib->adapter(B), TARGET, 0};
  // scsi_reset() returns 1 on success. The reset comes from B's adapter and still ends a
  // reservation that A holds.
  ASSERT_EQ(scsi_reset(&ap, RESET_TARGET), 1) << "from the other path";
  // A target reset raises a different attention code from the POWER_ON_RESET that Device::reset()
  // leaves. It has to be taken before the next command can show that the device is free.
  EXPECT_EQ(rig.on(B, {cdb::tur()}).sense.code, asc::DEVICE_RESET_OCCURRED);
  EXPECT_EQ(rig.on(B, {cdb::tur()}).status, STATUS_GOOD);
  EXPECT_EQ(rig.drive->reservations().kind, ReservationKind::None);
}

TEST(EmulReservationTransport, CannedReplyStandsInForTheDevicesState) {
  Rig rig;
  Bytes two(8 + 32, 0);  // two reservation descriptors, which no device sends
  // Low byte of the additional length: two descriptors of 16 bytes, the 8-byte header not counted.
  // The keys therefore start at offsets 8 and 24.
  two[7] = 32;
  put_be64(std::span(two).subspan<8, 8>(), KEY_A);
  put_be64(std::span(two).subspan<24, 8>(), KEY_B);
  rig.drive->set_persistent_in_reply(pr_in::READ_RESERVATION, two);
  struct Case {
    uint16_t alloc;
    size_t got;
  } cases[] = {{968, two.size()}, {20, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alloc);
    // The packet's buffer is 968 bytes in both cases, so only the CDB limits the data: the 40-byte
    // reply leaves a residue of 928, allocation length 20 leaves 948.
    Reply r = rig.on(A, {rcdb::pr_in(pr_in::READ_RESERVATION, c.alloc), 968});
    ASSERT_EQ(r.status, STATUS_GOOD);
    EXPECT_EQ(r.resid, static_cast<ssize_t>(968 - c.got));
    EXPECT_TRUE(std::equal(two.begin(), two.begin() + static_cast<long>(c.got), r.data.begin()));
  }
  Reply keys = rig.on(A, {rcdb::pr_in(pr_in::READ_KEYS, 968), 968});
  // With no registration the device's own answer is the bare 8-byte header, so 960 of 968 bytes
  // remain.
  EXPECT_EQ(keys.resid, 968 - 8) << "other service actions answer the device's state";
  // An empty reply takes the canned one away, and the device answers from its own state again.
  rig.drive->set_persistent_in_reply(pr_in::READ_RESERVATION, {});
  Reply back = rig.on(A, {rcdb::pr_in(pr_in::READ_RESERVATION, 968), 968});
  EXPECT_EQ(back.resid, 968 - 8);
}

// ----- persistent reservations: service actions -----

TEST_P(EmulReservation, ReadKeysListsEveryRegistrationWithTheGeneration) {
  a_reserves(EA);
  Outcome k = in(B, pr_in::READ_KEYS);
  ASSERT_EQ(k.status, STATUS_GOOD);
  // 8 bytes of header and two keys of 8 bytes. The length field checked below covers the keys
  // only, hence 16.
  ASSERT_EQ(k.data.size(), 24u);
  EXPECT_EQ(get_be(k.data, 0, 4), 2u) << "two registrations; RESERVE does not count";
  EXPECT_EQ(get_be(k.data, 4, 4), 16u);
  EXPECT_EQ(get_be(k.data, 8, 8), KEY_A);
  EXPECT_EQ(get_be(k.data, 16, 8), KEY_B);
}

TEST_P(EmulReservation, ReadReservationShowsTheHoldersKeyAndType) {
  Outcome none = in(A, pr_in::READ_RESERVATION);
  // Without a reservation there is no descriptor, only the header with an additional length of 0.
  ASSERT_EQ(none.data.size(), 8u);
  EXPECT_EQ(get_be(none.data, 4, 4), 0u);
  a_reserves(EA);
  Outcome r = in(B, pr_in::READ_RESERVATION);
  ASSERT_EQ(r.status, STATUS_GOOD);
  ASSERT_EQ(r.data.size(), 24u);
  EXPECT_EQ(get_be(r.data, 0, 4), 2u);
  EXPECT_EQ(get_be(r.data, 4, 4), 16u);
  EXPECT_EQ(get_be(r.data, 8, 8), KEY_A);
  EXPECT_EQ(r.data[8 + 13], EA) << "scope 0, type 3";

  // A new key of the holder keeps its reservation.
  ASSERT_EQ(out(A, pr_out::REGISTER, KEY_A, KEY_C).status, STATUS_GOOD);
  r = in(B, pr_in::READ_RESERVATION);
  EXPECT_EQ(get_be(r.data, 8, 8), KEY_C);
  // Changing a key counts as a registration: the generation goes from 2 to 3.
  EXPECT_EQ(get_be(r.data, 0, 4), 3u);
  EXPECT_EQ(dev().reservations().holder, A);
}

TEST_P(EmulReservation, ReadFullStatusCarriesTheHolderAndItsTransportId) {
  struct Case {
    const char* what;
    // 0xFF is a marker of this table for "set no identity". That case runs first, before any
    // identity has been assigned to A.
    uint8_t protocol;
    uint64_t address;
    size_t at, width;  // the address in the TransportID
  } cases[] = {
      {"FC by default", 0xFF, emul::default_wwpn(A), 8, 8},
      {"FC", protocol::FC, 0x5005076312345678, 8, 8},
      {"SAS", protocol::SAS, 0x5000C50012345678, 4, 8},
      {"parallel SCSI", protocol::SPI, 7, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh start for each case, since a_reserves() needs A and B to be unregistered.
    dev().power_cycle();
    (void)attention(A), (void)attention(B);
    if (c.protocol != 0xFF) {
      ASSERT_EQ(dev().set_initiator_transport(A, c.protocol, c.address), 0);
    }
    a_reserves(EA);
    Outcome s = in(B, pr_in::READ_FULL_STATUS);
    ASSERT_EQ(s.status, STATUS_GOOD);
    // There is one descriptor per registration, whether or not it holds the reservation, so B
    // appears as well.
    ASSERT_EQ(s.data.size(), 8 + 2 * emul::FULL_STATUS_DESC_LEN);
    EXPECT_EQ(get_be(s.data, 0, 4), 2u);
    EXPECT_EQ(get_be(s.data, 4, 4), 2 * emul::FULL_STATUS_DESC_LEN);

    const uint8_t* holder = s.data.data() + 8;
    Bytes a(holder, holder + emul::FULL_STATUS_DESC_LEN);
    EXPECT_EQ(get_be(a, 0, 8), KEY_A);
    EXPECT_EQ(a[12] & 0x01, 1) << "reservation holder";
    EXPECT_EQ(a[13], EA);
    // This length covers what follows the fixed 24 bytes of the descriptor, so the TransportID
    // begins at offset 24.
    EXPECT_EQ(get_be(a, 20, 4), emul::TRANSPORT_ID_LEN);
    Bytes tid(a.begin() + 24, a.end());
    // The protocol identifier is the low nibble of the first byte. It decides where the address
    // lies: bytes 8-15 for FC, 4-11 for SAS, 2-3 for parallel SCSI.
    EXPECT_EQ(tid[0] & 0x0F, c.protocol == 0xFF ? protocol::FC : c.protocol);
    EXPECT_EQ(get_be(tid, c.at, c.width), c.address);

    const uint8_t* other = holder + emul::FULL_STATUS_DESC_LEN;
    Bytes b(other, other + emul::FULL_STATUS_DESC_LEN);
    EXPECT_EQ(get_be(b, 0, 8), KEY_B);
    EXPECT_EQ(b[12] & 0x01, 0);
    EXPECT_EQ(b[24], protocol::FC);
    // B's identity was never set, so it keeps its default name even while A is given another
    // protocol.
    EXPECT_EQ(get_be(b, 24 + 8, 8), emul::default_wwpn(B));
  }
}

TEST_P(EmulReservation, TransportIdentityOutsideItsFieldIsRefused) {
  EXPECT_EQ(dev().set_initiator_transport(A, 5, 1), EINVAL) << "no TransportID layout";
  // The parallel SCSI address field is two bytes wide: 0x10000 needs a 17th bit, while 0xFFFF just
  // fits.
  EXPECT_EQ(dev().set_initiator_transport(A, protocol::SPI, 0x10000), EINVAL);
  EXPECT_EQ(dev().set_initiator_transport(A, protocol::SPI, 0xFFFF), 0);
  ASSERT_EQ(enroll(A, KEY_A), STATUS_GOOD);
  Outcome s = in(A, pr_in::READ_FULL_STATUS);
  // The offset adds the 8-byte header and the 24 bytes of the descriptor ahead of the TransportID.
  EXPECT_EQ(s.data[8 + 24], protocol::SPI);
  EXPECT_EQ(get_be(s.data, 8 + 24 + 2, 2), 0xFFFFu);
}

TEST_P(EmulReservation, AllocationLengthCutsTheDataAndTheLengthStillTellsAll) {
  a_reserves(EA);
  ASSERT_EQ(enroll(C, KEY_C), STATUS_GOOD);
  struct Case {
    uint8_t action;
    uint16_t alloc;
    // The full length that the header must report: 3 keys of 8 bytes make 24, and a reservation is
    // one descriptor of 16 whatever the number of registrations.
    uint32_t additional;
  } cases[] = {
      {pr_in::READ_KEYS, 12, 24},
      {pr_in::READ_KEYS, 0, 24},
      {pr_in::READ_RESERVATION, 8, 16},
      {pr_in::READ_FULL_STATUS, 8, 3 * emul::FULL_STATUS_DESC_LEN},
      {pr_in::READ_FULL_STATUS, 60, 3 * emul::FULL_STATUS_DESC_LEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.action} << "/" << c.alloc);
    // The buffer stays at 1024 bytes, so a short answer can only come from the allocation length
    // in the CDB.
    Outcome o = exec(B, rcdb::pr_in(c.action, c.alloc), {}, 1024);
    ASSERT_EQ(o.status, STATUS_GOOD);
    ASSERT_EQ(o.data.size(), c.alloc);
    // The length field ends at byte 8, so a shorter answer does not contain it. Allocation length
    // 0 is valid: GOOD status and no data.
    if (c.alloc >= 8) {
      EXPECT_EQ(get_be(o.data, 4, 4), c.additional);
    }
  }
}

TEST_P(EmulReservation, PreemptTakesTheReservationAndThePreemptedHearsOfIt) {
  a_reserves(EA);
  ASSERT_EQ(out(B, pr_out::PREEMPT, KEY_B, KEY_A, EA).status, STATUS_GOOD);
  emul::ReservationView v = dev().reservations();
  EXPECT_EQ(v.holder, B);
  EXPECT_EQ(v.type, EA);
  // Two registrations and one PREEMPT; unlike RESERVE, a preemption counts.
  EXPECT_EQ(v.generation, 3u);
  EXPECT_EQ(v.keys.count(A), 0u) << "A's registration is gone";
  // A's attention has to be taken first, since it would otherwise hide the conflict checked next.
  EXPECT_EQ(attention(A), asc::REGISTRATIONS_PREEMPTED);
  EXPECT_EQ(tur(A), STATUS_RESERVATION_CONFLICT);
  EXPECT_EQ(attention(B), 0) << "no attention for the preempting initiator";
  EXPECT_EQ(out(A, pr_out::RESERVE, KEY_A, 0, EA).status, STATUS_RESERVATION_CONFLICT) << "unregistered";
}

TEST_P(EmulReservation, PreemptAndAbortActsAsPreempt) {
  a_reserves(EA);
  ASSERT_EQ(out(B, pr_out::PREEMPT_AND_ABORT, KEY_B, KEY_A, EA).status, STATUS_GOOD);
  EXPECT_EQ(dev().reservations().holder, B);
  EXPECT_EQ(attention(A), asc::REGISTRATIONS_PREEMPTED);
}

TEST_P(EmulReservation, PreemptThatChangesTheTypeReleasesForTheOthers) {
  a_reserves(EA);
  ASSERT_EQ(enroll(C, KEY_C), STATUS_GOOD);
  // A names its own key as the one to preempt. This changes the type in one step, whereas a
  // RESERVE with another type conflicts even for the holder.
  ASSERT_EQ(out(A, pr_out::PREEMPT, KEY_A, KEY_A, WE).status, STATUS_GOOD) << "the holder itself";
  emul::ReservationView v = dev().reservations();
  EXPECT_EQ(v.holder, A);
  EXPECT_EQ(v.type, WE);
  EXPECT_EQ(v.keys.size(), 3u) << "the preempting initiator keeps its registration";
  // B and C lose no registration here, so they are told of a release and not of a preemption.
  EXPECT_EQ(attention(B), asc::RESERVATIONS_RELEASED);
  EXPECT_EQ(attention(C), asc::RESERVATIONS_RELEASED);
  EXPECT_EQ(attention(A), 0);

  ASSERT_EQ(out(B, pr_out::PREEMPT, KEY_B, KEY_A, WE).status, STATUS_GOOD);
  EXPECT_EQ(attention(A), asc::REGISTRATIONS_PREEMPTED);
  // Write exclusive lets TEST UNIT READY through, so the 0 really means that no attention was
  // waiting.
  EXPECT_EQ(attention(C), 0) << "same type: nothing released for C";
}

TEST_P(EmulReservation, PreemptOfANonHolderRemovesOnlyItsRegistration) {
  a_reserves(EA);
  ASSERT_EQ(enroll(C, KEY_C), STATUS_GOOD);
  // KEY_C does not belong to the holder, so the type in the request has no effect and the
  // reservation stays with A.
  ASSERT_EQ(out(B, pr_out::PREEMPT, KEY_B, KEY_C, EA).status, STATUS_GOOD);
  emul::ReservationView v = dev().reservations();
  EXPECT_EQ(v.holder, A);
  EXPECT_EQ(v.keys.count(C), 0u);
  // Three registrations and one PREEMPT.
  EXPECT_EQ(v.generation, 4u);
  EXPECT_EQ(attention(C), asc::REGISTRATIONS_PREEMPTED);

  Outcome none = out(B, pr_out::PREEMPT, KEY_B, KEY_C, EA);
  EXPECT_EQ(none.status, STATUS_RESERVATION_CONFLICT) << "the key matches no registration";
  // A zero service key is an invalid parameter and not a key without a match, hence CHECK
  // CONDITION where the attempt before it got a conflict.
  Outcome zero = out(B, pr_out::PREEMPT, KEY_B, 0, EA);
  EXPECT_EQ(zero.status, STATUS_CHECK);
  EXPECT_EQ(zero.sense.code, asc::INVALID_FIELD_IN_PARAMETERS);
  // Neither refused attempt counted.
  EXPECT_EQ(dev().reservations().generation, 4u);
}

TEST_P(EmulReservation, ClearDropsEverythingAndTellsTheOthers) {
  a_reserves(EA);
  ASSERT_EQ(enroll(C, KEY_C), STATUS_GOOD);
  // Any registered initiator may clear with its own key; B does not hold the reservation.
  ASSERT_EQ(out(B, pr_out::CLEAR, KEY_B).status, STATUS_GOOD);
  emul::ReservationView v = dev().reservations();
  EXPECT_EQ(v.kind, ReservationKind::None);
  EXPECT_TRUE(v.keys.empty());
  // CLEAR advances the generation and does not restart it: three registrations and the CLEAR make
  // 4.
  EXPECT_EQ(v.generation, 4u);
  EXPECT_EQ(attention(A), asc::RESERVATIONS_PREEMPTED);
  EXPECT_EQ(attention(C), asc::RESERVATIONS_PREEMPTED);
  EXPECT_EQ(attention(B), 0);
  EXPECT_EQ(tur(A), STATUS_GOOD);
}

TEST_P(EmulReservation, HolderThatUnregistersReleases) {
  a_reserves(EA);
  // Service key 0 removes the registration, and the reservation goes with it. A nonzero key would
  // only have replaced the old one.
  ASSERT_EQ(out(A, pr_out::REGISTER, KEY_A, 0).status, STATUS_GOOD);
  emul::ReservationView v = dev().reservations();
  EXPECT_EQ(v.kind, ReservationKind::None);
  EXPECT_EQ(v.keys.count(A), 0u);
  EXPECT_EQ(v.generation, 3u);
  // B gets GOOD at once, so no attention was raised for this release.
  EXPECT_EQ(tur(B), STATUS_GOOD);
  EXPECT_EQ(get_be(in(B, pr_in::READ_RESERVATION).data, 4, 4), 0u);
}

TEST_P(EmulReservation, ReleaseByTheHolderFreesOthersChangeNothing) {
  a_reserves(EA);
  // As with SCSI-2, a release by a non-holder succeeds without effect, provided its key is right.
  EXPECT_EQ(out(B, pr_out::RELEASE, KEY_B, 0, EA).status, STATUS_GOOD);
  EXPECT_EQ(dev().reservations().holder, A) << "not B's to release";
  // The key is right but the type is not the one held. That is an error with sense data, while a
  // wrong key gives a conflict.
  Outcome wrong = out(A, pr_out::RELEASE, KEY_A, 0, WE);
  EXPECT_EQ(wrong.status, STATUS_CHECK);
  EXPECT_EQ(wrong.sense.code, asc::INVALID_RELEASE_OF_PERSISTENT_RESERVATION);
  ASSERT_EQ(out(A, pr_out::RELEASE, KEY_A, 0, EA).status, STATUS_GOOD);
  emul::ReservationView v = dev().reservations();
  EXPECT_EQ(v.kind, ReservationKind::None);
  EXPECT_EQ(v.keys.size(), 2u) << "registrations stay";
  EXPECT_EQ(v.generation, 2u) << "RELEASE does not count";
  EXPECT_EQ(attention(B), 0) << "no attention for a type 3 release";
  EXPECT_EQ(tur(B), STATUS_GOOD);
}

TEST_P(EmulReservation, WrongOrMissingKeyConflicts) {
  // Only A registers, so the generation is 1 throughout. No case below may change the state, which
  // is why they can share one setup and stand in any order.
  ASSERT_EQ(enroll(A, KEY_A), STATUS_GOOD);
  ASSERT_EQ(out(A, pr_out::RESERVE, KEY_A, 0, EA).status, STATUS_GOOD);
  struct Case {
    const char* what;
    int who;
    uint8_t action;
    uint64_t key, service_key;
    uint8_t type;
    uint8_t status;
  } cases[] = {
      {"REGISTER, registered, wrong key", A, pr_out::REGISTER, KEY_B, KEY_C, 0, STATUS_RESERVATION_CONFLICT},
      {"REGISTER, unregistered, a key given", B, pr_out::REGISTER, KEY_B, KEY_B, 0, STATUS_RESERVATION_CONFLICT},
      {"RESERVE, unregistered", B, pr_out::RESERVE, 0, 0, EA, STATUS_RESERVATION_CONFLICT},
      {"RESERVE, wrong key", A, pr_out::RESERVE, KEY_B, 0, EA, STATUS_RESERVATION_CONFLICT},
      {"RESERVE, holder, other type", A, pr_out::RESERVE, KEY_A, 0, WE, STATUS_RESERVATION_CONFLICT},
      {"RELEASE, wrong key", A, pr_out::RELEASE, KEY_B, 0, EA, STATUS_RESERVATION_CONFLICT},
      {"CLEAR, wrong key", A, pr_out::CLEAR, 0, 0, 0, STATUS_RESERVATION_CONFLICT},
      {"CLEAR, unregistered", B, pr_out::CLEAR, 0, 0, 0, STATUS_RESERVATION_CONFLICT},
      {"PREEMPT, unregistered", B, pr_out::PREEMPT, 0, KEY_A, EA, STATUS_RESERVATION_CONFLICT},
      {"PREEMPT, wrong key", A, pr_out::PREEMPT, KEY_B, KEY_A, EA, STATUS_RESERVATION_CONFLICT},
      {"RESERVE, holder, same type", A, pr_out::RESERVE, KEY_A, 0, EA, STATUS_GOOD},
      {"REGISTER, unregistered, zero keys", B, pr_out::REGISTER, 0, 0, 0, STATUS_GOOD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last two cases succeed and still must change nothing: repeating the same reservation,
    // and unregistering an initiator that has no registration.
    EXPECT_EQ(out(c.who, c.action, c.key, c.service_key, c.type).status, c.status);
    emul::ReservationView v = dev().reservations();
    EXPECT_EQ(v.generation, 1u) << "nothing counted";
    EXPECT_EQ(v.holder, A);
    EXPECT_EQ(v.keys, (std::map<int, uint64_t>{{A, KEY_A}}));
  }
}

TEST_P(EmulReservation, RegisterAndIgnoreExistingKeyTakesAnyKey) {
  ASSERT_EQ(enroll(A, KEY_A), STATUS_GOOD);
  // A is registered with KEY_A but gives KEY_C. The plain REGISTER would conflict here.
  ASSERT_EQ(out(A, pr_out::REGISTER_AND_IGNORE, KEY_C, KEY_B).status, STATUS_GOOD);
  EXPECT_EQ(dev().reservations().keys.at(A), KEY_B);
  ASSERT_EQ(out(B, pr_out::REGISTER_AND_IGNORE, KEY_C, KEY_C).status, STATUS_GOOD) << "unregistered";
  ASSERT_EQ(out(A, pr_out::REGISTER_AND_IGNORE, 0, 0).status, STATUS_GOOD);
  emul::ReservationView v = dev().reservations();
  EXPECT_EQ(v.keys, (std::map<int, uint64_t>{{B, KEY_C}}));
  // Two registrations, one change of key and one removal each count, which makes 4.
  EXPECT_EQ(v.generation, 4u);
}

TEST_P(EmulReservation, MalformedRequestsAreRefusedAndChangeNothing) {
  ASSERT_EQ(enroll(A, KEY_A), STATUS_GOOD);
  struct Case {
    const char* what;
    // CDB and list are given separately so that they can contradict each other: a full list
    // announced as 16 bytes, or 12 bytes announced as a full list.
    Bytes cdb;
    Bytes list;
    uint16_t code;
  } cases[] = {
      {"list length 16", rcdb::pr_out(pr_out::REGISTER, 0, 16), pr_list(KEY_A, KEY_B), asc::PARAMETER_LIST_LENGTH},
      {"fewer bytes than the length", rcdb::pr_out(pr_out::REGISTER), Bytes(12), asc::PARAMETER_LIST_LENGTH},
      {"type 2", rcdb::pr_out(pr_out::RESERVE, 2), pr_list(KEY_A, 0), asc::INVALID_FIELD_IN_CDB},
      {"scope 1", rcdb::pr_out(pr_out::RESERVE, 0x13), pr_list(KEY_A, 0), asc::INVALID_FIELD_IN_CDB},
      {"service action 7", rcdb::pr_out(7, EA), pr_list(KEY_A, KEY_B), asc::INVALID_FIELD_IN_CDB},
      {"SPEC_I_PT", rcdb::pr_out(pr_out::REGISTER), pr_list(KEY_A, KEY_B, 0x08), asc::INVALID_FIELD_IN_PARAMETERS},
      {"PR IN service action 4", rcdb::pr_in(4), {}, asc::INVALID_FIELD_IN_CDB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The full-size lists carry A's current key, so the refusal is due to the malformed field and
    // not to a key conflict.
    Outcome o = exec(A, c.cdb, c.list, 1024);
    EXPECT_EQ(o.status, STATUS_CHECK);
    EXPECT_EQ(o.sense.key, key::ILLEGAL_REQUEST);
    EXPECT_EQ(o.sense.code, c.code);
    emul::ReservationView v = dev().reservations();
    EXPECT_EQ(v.kind, ReservationKind::None);
    EXPECT_EQ(v.keys, (std::map<int, uint64_t>{{A, KEY_A}}));
    EXPECT_EQ(v.generation, 1u);
  }
}

// REPORT CAPABILITIES: its own 8-byte form, the two types it reserves in,
// whatever the reservation state; cut to the allocation length.
TEST_P(EmulReservation, ReportCapabilitiesNamesTheTypesItReservesIn) {
  // The first two bytes are a length that includes itself, unlike the additional length of the
  // other service actions. 0x80 marks the type mask as valid, and 0x0A in the mask has bits 1 and
  // 3 set, for types 1 and 3.
  const Bytes caps = {0, 8, 0, 0x80, 0x0A, 0, 0, 0};
  // B is not registered at this point, so asking for capabilities needs no key.
  EXPECT_EQ(in(B, pr_in::REPORT_CAPABILITIES).data, caps);
  a_reserves(EA);
  EXPECT_EQ(in(B, pr_in::REPORT_CAPABILITIES).data, caps);
  EXPECT_EQ(in(A, pr_in::REPORT_CAPABILITIES, 4).data, Bytes(caps.begin(), caps.begin() + 4));
}

TEST_P(EmulReservation, PowerCycleLosesTheRegistrationsAndTheGeneration) {
  a_reserves(EA);
  dev().power_cycle();
  emul::ReservationView v = dev().reservations();
  EXPECT_EQ(v.kind, ReservationKind::None);
  // -1 stands for no holder, because 0 is a valid initiator.
  EXPECT_EQ(v.holder, -1);
  EXPECT_TRUE(v.keys.empty());
  EXPECT_EQ(v.generation, 0u);
  // The code differs from the POWER_ON_RESET that follows a reset, so an initiator can tell that
  // the registrations are lost.
  EXPECT_EQ(attention(B), asc::POWER_ON_OCCURRED);
  Outcome r = in(B, pr_in::READ_RESERVATION);
  ASSERT_EQ(r.data.size(), 8u);
  EXPECT_EQ(get_be(r.data, 0, 4), 0u) << "generation 0: the registrations were lost";
  EXPECT_EQ(get_be(in(B, pr_in::READ_KEYS).data, 4, 4), 0u);
  EXPECT_EQ(tur(B), STATUS_GOOD);
  // A's attention is still waiting even though B has taken its own, and it must be cleared before
  // A can register again.
  EXPECT_EQ(attention(A), asc::POWER_ON_OCCURRED);
  EXPECT_EQ(enroll(A, KEY_A), STATUS_GOOD);
  // The count starts over from 0, so a generation is comparable only within one power-on period.
  EXPECT_EQ(dev().reservations().generation, 1u);
}

}  // namespace
}  // namespace emul_test
