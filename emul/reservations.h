// Reservations of an emulated logical unit, per initiator (each adapter path
// is an I_T nexus of its own): SCSI-2 RESERVE(6)/RELEASE(6) and persistent
// reservations (PERSISTENT RESERVE IN/OUT).
//
// SCSI-2: RESERVE(6) reserves the unit to its initiator (again from the
// holder: GOOD); RELEASE(6) from the holder frees it, from any other
// initiator it is GOOD and changes nothing.  While any initiator is
// registered for persistent reservations, RESERVE(6) and RELEASE(6) conflict
// from every initiator; while a SCSI-2 reservation is held, PERSISTENT
// RESERVE IN and OUT conflict from every initiator.  A reset ends a SCSI-2
// reservation.
//
// Persistent reservations: PERSISTENT RESERVE OUT with REGISTER, RESERVE,
// RELEASE, CLEAR, PREEMPT, PREEMPT AND ABORT (no task set to abort: the same
// as PREEMPT) and REGISTER AND IGNORE EXISTING KEY, scope 0 (logical unit),
// types 1 (write exclusive) and 3 (exclusive access), the 24-byte parameter
// list (reservation key at bytes 0-7, service action key at 8-15, SPEC_I_PT
// refused).  The generation counts every REGISTER, REGISTER AND IGNORE
// EXISTING KEY, CLEAR and PREEMPT that succeeds, except a registration of
// key 0 by an unregistered initiator (which changes nothing).  Unit attentions: CLEAR
// posts 2A/03 to the other registered initiators; PREEMPT posts 2A/05 to
// the initiators whose registrations it removed and, when it changed the
// type of the reservation, 2A/04 to the others still registered.  The
// holder of the reservation is an initiator (a new key through REGISTER
// keeps its reservation); an unregistered holder's reservation ends.
// PERSISTENT RESERVE IN: READ KEYS, READ RESERVATION and READ FULL STATUS,
// cut to the allocation length of CDB bytes 7-8 while the additional length
// tells the full size.  Registrations and the reservation outlive a reset;
// a power cycle drops them and the generation starts again from 0.
//
// While another initiator holds a reservation, the commands of a non-holder
// pass or get RESERVATION CONFLICT by the table in reservations.cc (opcode:
// passes under SCSI-2, under exclusive access, under write exclusive), as
// the standards list them: INQUIRY, REQUEST SENSE, REPORT LUNS, LOG SENSE,
// READ BLOCK LIMITS and PREVENT ALLOW MEDIUM REMOVAL with prevent 0 pass
// every kind.
//
// Every initiator has a transport identity for the TransportID of READ FULL
// STATUS; by default Fibre Channel with the WWPN default_wwpn(initiator).
//
// Not thread safe: the device calls it with its lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "emul/command.h"
#include "emul/sense.h"

namespace emul {

namespace asc {
constexpr uint16_t INVALID_RELEASE_OF_PERSISTENT_RESERVATION = 0x2604;
constexpr uint16_t RESERVATIONS_PREEMPTED = 0x2A03;
constexpr uint16_t RESERVATIONS_RELEASED = 0x2A04;
constexpr uint16_t REGISTRATIONS_PREEMPTED = 0x2A05;
}  // namespace asc

// Protocol identifiers of a TransportID.
namespace protocol {
constexpr uint8_t FC = 0;
constexpr uint8_t SPI = 1;   // parallel SCSI
constexpr uint8_t SAS = 6;
}  // namespace protocol

// Persistent reservation types the device takes.
namespace pr_type {
constexpr uint8_t WRITE_EXCLUSIVE = 1;
constexpr uint8_t EXCLUSIVE_ACCESS = 3;
}  // namespace pr_type

// PERSISTENT RESERVE OUT service actions.
namespace pr_out {
constexpr uint8_t REGISTER = 0;
constexpr uint8_t RESERVE = 1;
constexpr uint8_t RELEASE = 2;
constexpr uint8_t CLEAR = 3;
constexpr uint8_t PREEMPT = 4;
constexpr uint8_t PREEMPT_AND_ABORT = 5;
constexpr uint8_t REGISTER_AND_IGNORE = 6;
}  // namespace pr_out

// PERSISTENT RESERVE IN service actions.
namespace pr_in {
constexpr uint8_t READ_KEYS = 0;
constexpr uint8_t READ_RESERVATION = 1;
constexpr uint8_t REPORT_CAPABILITIES = 2;
constexpr uint8_t READ_FULL_STATUS = 3;
}  // namespace pr_in

constexpr size_t PR_OUT_LIST_LEN = 24;     // the parameter list PERSISTENT RESERVE OUT takes
constexpr size_t TRANSPORT_ID_LEN = 24;    // FC, SAS and parallel SCSI alike
constexpr size_t FULL_STATUS_DESC_LEN = 24 + TRANSPORT_ID_LEN;

enum class ReservationKind : uint8_t { None, Scsi2, Persistent };

struct TransportIdentity {
  uint8_t protocol = protocol::FC;
  uint64_t address = 0;  // WWPN, SAS address or SCSI address
  bool operator==(const TransportIdentity&) const = default;
};

// The Fibre Channel port name an initiator has unless given another identity.
constexpr uint64_t default_wwpn(int initiator) {
  return 0x2100'0000'5A00'0000ull | static_cast<uint32_t>(initiator);
}

// What tests see of the reservation state.
struct ReservationView {
  ReservationKind kind = ReservationKind::None;
  int holder = -1;                 // the initiator holding it; -1 without a reservation
  uint8_t type = 0;                // persistent reservation type; 0 otherwise
  uint32_t generation = 0;
  std::map<int, uint64_t> keys;    // registered initiators and their keys
};

class Reservations {
 public:
  // Posts a unit attention (ASC << 8 | ASCQ) to one initiator.
  using PostAttention = std::function<void(int initiator, uint16_t code)>;
  explicit Reservations(PostAttention post) : post_(std::move(post)) {}

  // Whether cmd may run while the unit is reserved; when not, sets
  // RESERVATION CONFLICT in cmd and answers false.
  bool admits(Command& cmd) const;
  // Runs cmd when it is one of the reservation commands (answers true), with
  // only the data window of its direction; false for any other opcode.
  bool execute(Command& cmd);

  // A reset: the SCSI-2 reservation ends.
  void reset();
  // The initiator's I_T nexus is lost: a SCSI-2 reservation it holds ends
  // (its persistent registrations stay).
  void nexus_lost(int initiator);
  // Power off and on: everything ends, the generation is 0 again.
  void power_cycle();

  // 0, or EINVAL for a protocol other than FC, SAS and parallel SCSI, or an
  // address wider than its TransportID field.
  int set_transport(int initiator, uint8_t protocol, uint64_t address);
  TransportIdentity transport(int initiator) const;

  ReservationView view() const;

  // For tests of an initiator's decoding: from now on PERSISTENT RESERVE IN
  // of `action` answers `reply` (cut to the allocation length) instead of
  // the device's state, so that data no standard device sends (two
  // reservation descriptors, a lying length) can be shown; an empty
  // `reply` goes back to the device's state.
  void set_canned_in(uint8_t action, std::vector<uint8_t> reply);

 private:
  void reserve6(Command& cmd);
  void release6(Command& cmd);
  void persistent_in(Command& cmd);
  void persistent_out(Command& cmd);

  void pr_register(Command& cmd, uint64_t key, uint64_t service_key, bool ignore_existing);
  void pr_reserve(Command& cmd, uint64_t key, uint8_t type);
  void pr_release(Command& cmd, uint64_t key, uint8_t type);
  void pr_clear(Command& cmd, uint64_t key);
  void pr_preempt(Command& cmd, uint64_t key, uint64_t service_key, uint8_t type);
  // Whether cmd's initiator is registered under `key`; a RESERVATION
  // CONFLICT in cmd when not.
  bool registered_as(Command& cmd, uint64_t key);
  // Removes the registrations under `key` except that of `keep`, with
  // 2A/05 to each initiator removed; the number removed.
  size_t remove_key(uint64_t key, int keep);
  void unregister(int initiator);
  void end_persistent();

  static std::vector<uint8_t> capabilities();
  void read_keys(std::vector<uint8_t>& data) const;
  void read_reservation(std::vector<uint8_t>& data) const;
  void read_full_status(std::vector<uint8_t>& data) const;

  PostAttention post_;
  ReservationKind kind_ = ReservationKind::None;
  int holder_ = -1;
  uint8_t type_ = 0;
  uint32_t generation_ = 0;
  std::map<int, uint64_t> keys_;                  // registrations, by initiator
  std::map<int, TransportIdentity> transports_;   // identities given; others default
  std::map<uint8_t, std::vector<uint8_t>> canned_in_;  // PR IN replies by service action
};

}  // namespace emul
