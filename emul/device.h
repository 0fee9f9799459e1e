// The common part of every emulated SCSI device: identity and the INQUIRY
// data built from it, per-initiator state (pending sense, unit attentions),
// the fault script and the CDB log, and dispatch through a 256-entry opcode
// table that each kind of device fills from a list.
//
// Each adapter that sees the device is an initiator of its own (its id in
// the library); the device keeps a separate state for each, and its
// reservations (reservations.h) are held per initiator.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emul/cdb_log.h"
#include "emul/command.h"
#include "emul/faults.h"
#include "emul/reservations.h"
#include "emul/sense.h"

namespace emul {

struct Identity {
  std::string vendor;          // INQUIRY bytes 8-15, blank padded
  std::string product;         // bytes 16-31
  std::string revision;        // bytes 32-35
  std::string serial;          // VPD page 0x80
  uint8_t serial_trailer = 0;  // blanks page 0x80 carries after the serial (some models)
  uint64_t wwnn = 0;           // NAA designator of the logical unit (VPD 0x83); 0: none
  uint64_t wwpn = 0;           // NAA designator of the target port; 0: none
  uint8_t protocol = 0;        // protocol identifier of the NAA designators (0 FC, 6 SAS)
  uint8_t device_type = 1;     // INQUIRY byte 0
  bool removable = true;       // RMB, byte 1 bit 7
  bool changer = false;        // MChngr, byte 6 bit 3
  bool wide_bus = false;       // WBus16, byte 7 bit 5
  bool serial_in_inquiry = false;  // serial also at bytes 38-49
  bool barcode = false;        // a library's barcode reader: byte 6 bit 5 and byte 55 bit 0
  std::string vendor_specific; // bytes 36-55 (before the serial when both are set)
  std::string form;            // two characters at bytes 35-36 of VPD page 0xC0; empty: no page
  bool block_protection = false;  // VPD page 0x86 (of a tape drive) byte 4 bits 5-3: 001
};

// A LUN of a gateway and where it leads: the bus, target and LUN of the
// device behind it.
struct LunRoute {
  uint16_t lun = 0;
  uint8_t bus = 0;
  uint8_t target = 0;
  uint16_t device_lun = 0;
};

// One row of an opcode table.
template <class Dev>
struct OpcodeEntry {
  uint8_t opcode;
  const char* name;
  void (Dev::*handler)(Command&);
  DataDir dir;
};

// Expands a list of rows into the table indexed by opcode; opcodes not in
// the list get `fallback`.
template <class Dev, size_t N>
constexpr std::array<OpcodeEntry<Dev>, 256> make_opcode_table(
    const OpcodeEntry<Dev> (&rows)[N], OpcodeEntry<Dev> fallback) {
  std::array<OpcodeEntry<Dev>, 256> t{};
  for (size_t op = 0; op < 256; ++op) {
    t[op] = fallback;
    t[op].opcode = static_cast<uint8_t>(op);
  }
  for (const auto& r : rows) t[r.opcode] = r;
  return t;
}

// Runs the row's handler with the data window of its direction only.
template <class Dev>
void run_entry(Dev& dev, const OpcodeEntry<Dev>& e, Command& cmd) {
  if (e.dir != DataDir::In) cmd.data_in = {};
  if (e.dir != DataDir::Out) cmd.data_out = {};
  (dev.*e.handler)(cmd);
}

class Device {
 public:
  explicit Device(const Identity& id);
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const Identity& identity() const { return identity_; }
  FaultScript& faults() { return faults_; }
  CdbLog& log() { return log_; }

  // Makes `initiator` known to the device (a path was connected); with the
  // power-on option it gets its power-on unit attention.
  void add_initiator(int initiator);
  // Queues a unit attention for one initiator, or for all with ANY.
  void post_unit_attention(int initiator, uint16_t code);
  // A reset: every initiator gets the unit attention `code` (29/00 by
  // default; the adapter's bus reset 29/02, a target or LUN reset 29/03), a
  // SCSI-2 reservation ends, pending sense and deferred errors go, and the
  // device's own state returns to what a reset leaves (on_reset).
  void reset(uint16_t code = asc::POWER_ON_RESET);
  // Power off and on: a reset with 29/01 that also drops the persistent
  // reservation and every registration; the generation starts again from 0.
  void power_cycle();
  // Another drive takes this one's place behind the same addresses (a
  // replacement in the field): it answers with identity `id` and comes up
  // as from a power cycle.
  void replace(const Identity& id);
  // The same with the identity of this device but for its serial number:
  // another drive of the model.
  void replace(const std::string& serial);
  // The path of `initiator` went away (its I_T nexus is lost): its SCSI-2
  // reservation ends, its pending sense, deferred error and unit attentions
  // go, and when it comes back its first command gets 29/00.
  void lose_nexus(int initiator);
  // The path of `initiator` dies (every command on it fails with `reason`)
  // with the loss of its nexus, or comes back.
  void drop_path(int initiator, uint8_t reason);
  void restore_path(int initiator);
  // The device answers at `lun` of its target (a path was connected there);
  // REPORT LUNS lists these.
  void add_lun(uint16_t lun);

  // The transport identity by which READ FULL STATUS shows `initiator`
  // (protocol::FC, SAS or SPI and its address); 0, or EINVAL for another
  // protocol or an address too wide for its field.  Default: FC with the
  // WWPN default_wwpn(initiator).
  int set_initiator_transport(int initiator, uint8_t protocol, uint64_t address);
  // The reservation state, for tests.
  ReservationView reservations() const;
  // PERSISTENT RESERVE IN of `action` answers `reply` from now on (empty:
  // the device's state again); see Reservations::set_canned_in.
  void set_persistent_in_reply(uint8_t action, std::vector<uint8_t> reply);

  // Runs one command: the sense of the initiator's previous command is
  // dropped (unless this is REQUEST SENSE), an injected status or sense
  // stands in for the command when given (see faults.h for a MEDIUM ERROR
  // that moved the medium and for a deferred error), then, in the order of
  // the standard, a deferred error of an earlier command and a pending unit
  // attention are reported unless the command passes them (INQUIRY, REPORT
  // LUNS, REQUEST SENSE, which returns them as its data), a command that
  // another initiator's reservation does not let through gets RESERVATION
  // CONFLICT, the reservation commands run here, else the opcode's handler
  // runs (and checks its own fields).  Without auto request sense a CHECK
  // CONDITION leaves the sense pending for REQUEST SENSE.
  void execute(Command& cmd, const FaultRule* injected = nullptr);

  // Writes what the device holds for its medium to stable storage (a tape
  // drive commits its cartridge).  0 or an errno.
  virtual int flush() { return 0; }

  // The format the device reports sense in (the descriptor-sense option).
  SenseFormat sense_format() const {
    return descriptor_sense_ ? SenseFormat::Descriptor : SenseFormat::Fixed;
  }
  void set_descriptor_sense(bool on) { descriptor_sense_ = on; }
  void set_power_on_attention(bool on) { power_on_ua_ = on; }

 protected:
  // Runs the handler of cmd's opcode (the table lives in the subclass).
  virtual void dispatch(Command& cmd) = 0;
  // With the lock held, for every CHECK CONDITION the device reports and
  // for a REQUEST SENSE without a pending condition: lets the device add
  // the vendor marks by which it announces something.
  virtual void annotate(Sense&) {}
  // With the lock held, after a reset or a power cycle: device state they
  // change.
  virtual void on_reset(bool power_cycle) { (void)power_cycle; }
  // With the lock held, when an initiator's nexus is lost.
  virtual void on_nexus_loss(int initiator) { (void)initiator; }
  // The device keeps written data in a buffer before the medium (a
  // deferred error can then surface later).
  virtual bool buffered() const { return false; }
  // The logical units REPORT LUNS lists, ascending.
  virtual std::vector<uint16_t> luns() const;

  // Commands every device answers alike.
  void inquiry(Command& cmd);
  void request_sense(Command& cmd);
  void report_luns(Command& cmd);
  // MAINTENANCE IN, service action 0x19: the route of one LUN (bytes 4-5),
  // as 4-byte length, LUN, bus, target, device LUN; a LUN without a route
  // is an invalid field.
  void maintenance_in(Command& cmd);
  void illegal_opcode(Command& cmd);

  // With the lock held: a unit attention for every initiator but `except`
  // (ANY: for all of them).
  void attention_to_others_locked(uint16_t code, int except);

  mutable std::mutex lock_;  // guards the device's state; held while a command runs
  std::vector<LunRoute> routes_;  // a gateway's LUN map; REPORT LUNS lists it when not empty

 private:
  struct Initiator {
    bool has_sense = false;
    Sense sense;
    std::optional<Sense> deferred;  // a deferred error waiting for the next command
    std::deque<uint16_t> attentions;
  };
  static constexpr size_t MAX_ATTENTIONS = 8;
  void queue_attention(Initiator& in, uint16_t code, bool front);
  void reset_locked(uint16_t code, bool power_cycle);
  void power_cycle_locked();
  void lose_nexus_locked(int initiator);
  // An injected CHECK CONDITION (see execute).
  void inject_check(Command& cmd, Initiator& in, const Sense& sense);

  Identity identity_;
  FaultScript faults_;
  CdbLog log_;
  bool descriptor_sense_ = false;
  bool power_on_ua_ = true;
  std::map<int, Initiator> initiators_;
  std::vector<uint16_t> luns_;  // ascending
  Reservations reservations_;
};

// Sends the parameter data `bytes` of a reply whose allocation length is the
// big-endian CDB field of `width` bytes at `at`.
void send_allocated(Command& cmd, std::span<const uint8_t> bytes, size_t at, size_t width);

}  // namespace emul
