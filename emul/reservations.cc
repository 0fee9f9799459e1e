#include "emul/reservations.h"

#include <array>
#include <cerrno>
#include <vector>

#include "emul/bytes.h"
#include "emul/device.h"
#include "platform/scsa/scsa.h"

namespace emul {
namespace {

constexpr uint8_t OP_RESERVE6 = 0x16;
constexpr uint8_t OP_RELEASE6 = 0x17;
constexpr uint8_t OP_PERSISTENT_RESERVE_IN = 0x5E;
constexpr uint8_t OP_PERSISTENT_RESERVE_OUT = 0x5F;

// ----- which commands of a non-holder a reservation lets through -----

enum Passes : uint8_t {
  UNDER_SCSI2 = 0x01,
  UNDER_EXCLUSIVE_ACCESS = 0x02,
  UNDER_WRITE_EXCLUSIVE = 0x04,
  UNDER_ANY = UNDER_SCSI2 | UNDER_EXCLUSIVE_ACCESS | UNDER_WRITE_EXCLUSIVE,
  UNDER_PERSISTENT = UNDER_EXCLUSIVE_ACCESS | UNDER_WRITE_EXCLUSIVE,
};

struct PassRule {
  uint8_t opcode;
  uint8_t passes;
};

// Every opcode not listed conflicts under every kind of reservation (TEST
// UNIT READY too under exclusive access, as drives answer it).  RELEASE(6)
// passes a SCSI-2 reservation without effect; under a persistent one the
// registrations make it conflict anyway.  PERSISTENT RESERVE IN and OUT
// pass a persistent reservation (their own rules apply) and conflict under
// a SCSI-2 one.
constexpr PassRule kPassRules[] = {
    {0x00, UNDER_WRITE_EXCLUSIVE},                 // TEST UNIT READY
    {0x03, UNDER_ANY},                             // REQUEST SENSE
    {0x05, UNDER_ANY},                             // READ BLOCK LIMITS
    {0x08, UNDER_WRITE_EXCLUSIVE},                 // READ(6)
    {0x12, UNDER_ANY},                             // INQUIRY
    {OP_RELEASE6, UNDER_SCSI2},                    // RELEASE(6)
    {0x1A, UNDER_WRITE_EXCLUSIVE},                 // MODE SENSE(6)
    {0x34, UNDER_WRITE_EXCLUSIVE},                 // READ POSITION
    {0x3C, UNDER_WRITE_EXCLUSIVE},                 // READ BUFFER
    {0x44, UNDER_WRITE_EXCLUSIVE},                 // REPORT DENSITY SUPPORT
    {0x4D, UNDER_ANY},                             // LOG SENSE
    {0x5A, UNDER_WRITE_EXCLUSIVE},                 // MODE SENSE(10)
    {OP_PERSISTENT_RESERVE_IN, UNDER_PERSISTENT},  // PERSISTENT RESERVE IN
    {OP_PERSISTENT_RESERVE_OUT, UNDER_PERSISTENT}, // PERSISTENT RESERVE OUT
    {0xA0, UNDER_ANY},                             // REPORT LUNS
    {0xA3, UNDER_PERSISTENT},                      // MAINTENANCE IN (reports)
    {0xB8, UNDER_WRITE_EXCLUSIVE},                 // READ ELEMENT STATUS
};

// PREVENT ALLOW MEDIUM REMOVAL passes every reservation when it allows
// removal (prevent field 0), and conflicts when it prevents it.
constexpr uint8_t OP_PREVENT_ALLOW = 0x1E;

constexpr std::array<uint8_t, 256> make_pass_table() {
  std::array<uint8_t, 256> t{};
  for (const PassRule& r : kPassRules) t[r.opcode] = r.passes;
  return t;
}
constexpr std::array<uint8_t, 256> kPassTable = make_pass_table();

// ----- where a TransportID carries the address, by protocol -----

struct TransportLayout {
  uint8_t protocol;
  uint8_t at;     // first byte of the address in the TransportID
  uint8_t width;  // its bytes
};

constexpr TransportLayout kTransportLayouts[] = {
    {protocol::FC, 8, 8},   // N_Port name
    {protocol::SPI, 2, 2},  // SCSI address
    {protocol::SAS, 4, 8},  // SAS address
};

const TransportLayout* layout_of(uint8_t proto) {
  for (const TransportLayout& l : kTransportLayouts)
    if (l.protocol == proto) return &l;
  return nullptr;
}

bool supported_type(uint8_t type) {
  return type == pr_type::WRITE_EXCLUSIVE || type == pr_type::EXCLUSIVE_ACCESS;
}

void conflict(Command& cmd) { cmd.status = STATUS_RESERVATION_CONFLICT; }

void put_header(std::vector<uint8_t>& data, uint32_t generation) {
  data.assign(8, 0);
  put_be32(std::span(data).first<4>(), generation);
}

// Sets the additional length (header bytes 4-7) to what follows the header.
void finish_header(std::vector<uint8_t>& data) {
  put_be32(std::span(data).subspan<4, 4>(), static_cast<uint32_t>(data.size() - 8));
}

}  // namespace

// ----- the gate in front of every command -----

bool Reservations::admits(Command& cmd) const {
  if (kind_ == ReservationKind::None || holder_ == cmd.initiator) return true;
  uint8_t needed = kind_ == ReservationKind::Scsi2      ? UNDER_SCSI2
                   : type_ == pr_type::EXCLUSIVE_ACCESS ? UNDER_EXCLUSIVE_ACCESS
                                                        : UNDER_WRITE_EXCLUSIVE;
  if (kPassTable[cmd.opcode()] & needed) return true;
  if (cmd.opcode() == OP_PREVENT_ALLOW && (cmd.cdb[4] & 0x03) == 0) return true;
  conflict(cmd);
  return false;
}

bool Reservations::execute(Command& cmd) {
  static constexpr OpcodeEntry<Reservations> kRows[] = {
      {OP_RESERVE6, "RESERVE(6)", &Reservations::reserve6, DataDir::None},
      {OP_RELEASE6, "RELEASE(6)", &Reservations::release6, DataDir::None},
      {OP_PERSISTENT_RESERVE_IN, "PERSISTENT RESERVE IN", &Reservations::persistent_in, DataDir::In},
      {OP_PERSISTENT_RESERVE_OUT, "PERSISTENT RESERVE OUT", &Reservations::persistent_out, DataDir::Out},
  };
  for (const OpcodeEntry<Reservations>& r : kRows) {
    if (r.opcode != cmd.opcode()) continue;
    run_entry(*this, r, cmd);
    return true;
  }
  return false;
}

void Reservations::reset() {
  if (kind_ != ReservationKind::Scsi2) return;
  kind_ = ReservationKind::None;
  holder_ = -1;
}

void Reservations::nexus_lost(int initiator) {
  if (kind_ == ReservationKind::Scsi2 && holder_ == initiator) reset();
}

void Reservations::power_cycle() {
  kind_ = ReservationKind::None;
  holder_ = -1;
  type_ = 0;
  generation_ = 0;
  keys_.clear();
}

int Reservations::set_transport(int initiator, uint8_t proto, uint64_t address) {
  const TransportLayout* l = layout_of(proto);
  if (l == nullptr) return EINVAL;
  if (l->width < 8 && address >> (8 * l->width) != 0) return EINVAL;
  transports_[initiator] = TransportIdentity{proto, address};
  return 0;
}

TransportIdentity Reservations::transport(int initiator) const {
  auto it = transports_.find(initiator);
  if (it != transports_.end()) return it->second;
  return TransportIdentity{protocol::FC, default_wwpn(initiator)};
}

void Reservations::set_canned_in(uint8_t action, std::vector<uint8_t> reply) {
  if (reply.empty())
    canned_in_.erase(action);
  else
    canned_in_[action] = std::move(reply);
}

ReservationView Reservations::view() const {
  return ReservationView{kind_, holder_, type_, generation_, keys_};
}

// ----- SCSI-2 -----

// Byte 1 holds the LUN (bits 5-7) only: third-party reservations and
// extents are not taken.
void Reservations::reserve6(Command& cmd) {
  if (cmd.cdb[1] & 0x1F) return cmd.check(invalid_cdb_field(1));
  if (!keys_.empty()) return conflict(cmd);
  // admits() let it through: free, or held by this initiator already.
  kind_ = ReservationKind::Scsi2;
  holder_ = cmd.initiator;
}

void Reservations::release6(Command& cmd) {
  if (cmd.cdb[1] & 0x1F) return cmd.check(invalid_cdb_field(1));
  if (!keys_.empty()) return conflict(cmd);
  if (kind_ == ReservationKind::Scsi2 && holder_ == cmd.initiator) reset();
}

// ----- PERSISTENT RESERVE OUT -----

void Reservations::persistent_out(Command& cmd) {
  if (kind_ == ReservationKind::Scsi2) return conflict(cmd);
  uint8_t action = cmd.cdb[1] & 0x1F;
  uint8_t scope = cmd.cdb[2] >> 4;
  uint8_t type = cmd.cdb[2] & 0x0F;
  if (action > pr_out::REGISTER_AND_IGNORE) return cmd.check(invalid_cdb_field(1, 4));
  bool typed = action == pr_out::RESERVE || action == pr_out::RELEASE || action == pr_out::PREEMPT ||
               action == pr_out::PREEMPT_AND_ABORT;
  if (typed && (scope != 0 || !supported_type(type))) return cmd.check(invalid_cdb_field(2));

  size_t length = get_be(std::span(cmd.cdb).subspan(5, 4));
  if (length != PR_OUT_LIST_LEN || cmd.data_out.size() < PR_OUT_LIST_LEN)
    return cmd.check(key::ILLEGAL_REQUEST, asc::PARAMETER_LIST_LENGTH);
  std::span<const uint8_t> list = cmd.data_out.first(PR_OUT_LIST_LEN);
  cmd.transferred = PR_OUT_LIST_LEN;
  constexpr uint8_t SPEC_I_PT = 0x08;
  if (list[20] & SPEC_I_PT) return cmd.check(key::ILLEGAL_REQUEST, asc::INVALID_FIELD_IN_PARAMETERS);
  uint64_t key = get_be(list.first(8));
  uint64_t service_key = get_be(list.subspan(8, 8));

  switch (action) {
    case pr_out::REGISTER:
      return pr_register(cmd, key, service_key, false);
    case pr_out::REGISTER_AND_IGNORE:
      return pr_register(cmd, key, service_key, true);
    case pr_out::RESERVE:
      return pr_reserve(cmd, key, type);
    case pr_out::RELEASE:
      return pr_release(cmd, key, type);
    case pr_out::CLEAR:
      return pr_clear(cmd, key);
    case pr_out::PREEMPT:
    case pr_out::PREEMPT_AND_ABORT:
      return pr_preempt(cmd, key, service_key, type);
  }
}

bool Reservations::registered_as(Command& cmd, uint64_t key) {
  auto it = keys_.find(cmd.initiator);
  if (it != keys_.end() && it->second == key) return true;
  conflict(cmd);
  return false;
}

void Reservations::end_persistent() {
  kind_ = ReservationKind::None;
  holder_ = -1;
  type_ = 0;
}

void Reservations::unregister(int initiator) {
  keys_.erase(initiator);
  if (kind_ == ReservationKind::Persistent && holder_ == initiator) end_persistent();
}

size_t Reservations::remove_key(uint64_t key, int keep) {
  size_t removed = 0;
  for (auto it = keys_.begin(); it != keys_.end();) {
    int initiator = it->first;
    if (it->second != key || initiator == keep) {
      ++it;
      continue;
    }
    it = keys_.erase(it);
    post_(initiator, asc::REGISTRATIONS_PREEMPTED);
    ++removed;
  }
  return removed;
}

// An unregistered initiator registers with reservation key 0 (any key with
// IGNORE EXISTING KEY); a registered one gives its key (or not, with
// IGNORE) and a new key, or 0 to unregister.  A service key of 0 from an
// unregistered initiator is GOOD and changes nothing.
void Reservations::pr_register(Command& cmd, uint64_t key, uint64_t service_key, bool ignore_existing) {
  auto it = keys_.find(cmd.initiator);
  bool registered = it != keys_.end();
  if (!ignore_existing) {
    uint64_t expected = registered ? it->second : 0;
    if (key != expected) return conflict(cmd);
  }
  if (service_key == 0) {
    if (!registered) return;
    unregister(cmd.initiator);
  } else {
    keys_[cmd.initiator] = service_key;
  }
  ++generation_;
}

void Reservations::pr_reserve(Command& cmd, uint64_t key, uint8_t type) {
  if (!registered_as(cmd, key)) return;
  if (kind_ == ReservationKind::Persistent) {
    if (holder_ != cmd.initiator || type_ != type) conflict(cmd);
    return;
  }
  kind_ = ReservationKind::Persistent;
  holder_ = cmd.initiator;
  type_ = type;
}

// Releasing a reservation held by another initiator, or none, is GOOD and
// changes nothing.
void Reservations::pr_release(Command& cmd, uint64_t key, uint8_t type) {
  if (!registered_as(cmd, key)) return;
  if (kind_ != ReservationKind::Persistent || holder_ != cmd.initiator) return;
  if (type != type_) return cmd.check(key::ILLEGAL_REQUEST, asc::INVALID_RELEASE_OF_PERSISTENT_RESERVATION);
  end_persistent();
}

void Reservations::pr_clear(Command& cmd, uint64_t key) {
  if (!registered_as(cmd, key)) return;
  for (const auto& [initiator, k] : keys_)
    if (initiator != cmd.initiator) post_(initiator, asc::RESERVATIONS_PREEMPTED);
  keys_.clear();
  end_persistent();
  ++generation_;
}

// The registrations under the service key go (never the preempting
// initiator's own).  When they include the holder's, the preempting
// initiator takes the reservation with the type of the command; a changed
// type releases it for everyone still registered.  A service key of 0 is
// only good for taking over the holder's reservation; one that matches no
// registration is a conflict.
void Reservations::pr_preempt(Command& cmd, uint64_t key, uint64_t service_key, uint8_t type) {
  if (!registered_as(cmd, key)) return;
  bool takes_reservation = kind_ == ReservationKind::Persistent && keys_.at(holder_) == service_key;
  if (!takes_reservation) {
    if (service_key == 0) return cmd.check(key::ILLEGAL_REQUEST, asc::INVALID_FIELD_IN_PARAMETERS);
    if (remove_key(service_key, cmd.initiator) == 0) return conflict(cmd);
    ++generation_;
    return;
  }
  bool type_changed = type != type_;
  remove_key(service_key, cmd.initiator);
  holder_ = cmd.initiator;
  type_ = type;
  if (type_changed)
    for (const auto& [initiator, k] : keys_)
      if (initiator != cmd.initiator) post_(initiator, asc::RESERVATIONS_RELEASED);
  ++generation_;
}

// ----- PERSISTENT RESERVE IN -----

void Reservations::persistent_in(Command& cmd) {
  if (kind_ == ReservationKind::Scsi2) return conflict(cmd);
  using Reader = void (Reservations::*)(std::vector<uint8_t>&) const;
  struct Row {
    uint8_t action;
    Reader read;
  };
  static constexpr Row kReaders[] = {
      {pr_in::READ_KEYS, &Reservations::read_keys},
      {pr_in::READ_RESERVATION, &Reservations::read_reservation},
      {pr_in::READ_FULL_STATUS, &Reservations::read_full_status},
  };
  uint8_t action = cmd.cdb[1] & 0x1F;
  size_t alloc = get_be(std::span(cmd.cdb).subspan(7, 2));
  if (auto it = canned_in_.find(action); it != canned_in_.end()) return cmd.send(it->second, alloc);
  if (action == pr_in::REPORT_CAPABILITIES) return cmd.send(capabilities(), alloc);
  for (const Row& r : kReaders) {
    if (r.action != action) continue;
    std::vector<uint8_t> data;
    put_header(data, generation_);
    (this->*r.read)(data);
    finish_header(data);
    return cmd.send(data, alloc);
  }
  cmd.check(invalid_cdb_field(1, 4));
}

// REPORT CAPABILITIES: 8 bytes, its length first; the type mask valid
// (TMV) with the two types this device reserves in (byte 4: bit 1 write
// exclusive, bit 3 exclusive access); no persistence through power loss, no
// all-target-ports or specified initiator port registrations.
std::vector<uint8_t> Reservations::capabilities() {
  std::vector<uint8_t> d(8, 0);
  d[1] = 8;
  d[3] = 0x80;  // TMV
  d[4] = uint8_t(1u << pr_type::WRITE_EXCLUSIVE | 1u << pr_type::EXCLUSIVE_ACCESS);
  return d;
}

void Reservations::read_keys(std::vector<uint8_t>& data) const {
  for (const auto& [initiator, k] : keys_) {
    data.resize(data.size() + 8);
    put_be64(std::span(data).last<8>(), k);
  }
}

// One 16-byte descriptor while a persistent reservation is held: the
// holder's key, scope and type at byte 13.
void Reservations::read_reservation(std::vector<uint8_t>& data) const {
  if (kind_ != ReservationKind::Persistent) return;
  std::array<uint8_t, 16> d{};
  put_be64(std::span(d).first<8>(), keys_.at(holder_));
  d[13] = type_;
  data.insert(data.end(), d.begin(), d.end());
}

// A descriptor per registration: key, R_HOLDER at byte 12 bit 0 (scope and
// type at byte 13 for the holder), relative target port 1 at bytes 18-19,
// the additional descriptor length at 20-23 and the TransportID from 24.
void Reservations::read_full_status(std::vector<uint8_t>& data) const {
  for (const auto& [initiator, k] : keys_) {
    std::array<uint8_t, FULL_STATUS_DESC_LEN> d{};
    put_be64(std::span(d).first<8>(), k);
    bool holds = kind_ == ReservationKind::Persistent && holder_ == initiator;
    d[12] = holds ? 0x01 : 0x00;
    d[13] = holds ? type_ : 0;
    put_be16(std::span(d).subspan<18, 2>(), 1);
    put_be32(std::span(d).subspan<20, 4>(), TRANSPORT_ID_LEN);
    TransportIdentity t = transport(initiator);
    const TransportLayout* l = layout_of(t.protocol);
    std::span<uint8_t> tid = std::span(d).subspan(24, TRANSPORT_ID_LEN);
    tid[0] = t.protocol;
    put_be(tid.subspan(l->at, l->width), t.address);
    data.insert(data.end(), d.begin(), d.end());
  }
}

}  // namespace emul
