// The emulated medium changer (device type 8): a library whose robot really
// moves cartridges between its storage, import/export and data transfer
// elements and loads them into the emulated drives (emul/elements.h).
//
// Besides the element commands it answers INQUIRY, TEST UNIT READY,
// REQUEST SENSE, REPORT LUNS, LOG SENSE (the TapeAlert page, no flag set),
// the reservation commands, and MODE SENSE / MODE SELECT of the element
// address assignment page (0x1D).  It has a door and import/export ports
// that an operator (a test, through the calls below) uses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emul/device.h"
#include "emul/elements.h"
#include "emul/mode.h"

namespace emul {

// The T10 vendor identification of a device: vendor (8, blank padded),
// product (16, blank padded), serial number.
std::string t10_identifier(const Identity& id);

// The bytes page 0x80 of a library of `product` carries after its serial
// number: four on the models that answer so, else none.
uint8_t library_serial_trailer(std::string_view product);

class Changer : public Device {
 public:
  // Use make(): the element set-up can fail.
  explicit Changer(const Identity& id);
  // A changer with the elements of `config` (its drives linked), or nullptr
  // with `error` set.
  static std::unique_ptr<Changer> make(const Identity& id, const ChangerConfig& config,
                                       std::string* error);

  static constexpr size_t IDENTIFIER_ROOM = 36;
  static const char* opcode_name(uint8_t opcode);

  // The operator (0 or an errno, see Elements): the door, and the
  // import/export port `port` (0 the first).  Closing the door and every
  // port action give each initiator a unit attention.
  int open_door();
  void close_door();
  int port_insert(size_t port, const std::string& volume);
  int port_remove(size_t port, std::string* volume);
  // An element's exception (ASC << 8 | ASCQ; 0 clears it).
  void set_condition(uint16_t address, uint16_t code);
  // READ ELEMENT STATUS answers `reply` from now on, cut to the allocation
  // length, whatever the CDB asks (empty: the elements again).  For tests
  // of what a driver makes of a reply no library of ours would send.
  void set_element_status_reply(std::vector<uint8_t> reply);

  // State, for tests.
  std::vector<ElementView> elements() const;
  std::optional<ElementView> element(uint16_t address) const;
  bool removal_prevented() const;

 protected:
  void dispatch(Command& cmd) override;
  void on_reset(bool) override { elements_.reset(); }
  void on_nexus_loss(int initiator) override { elements_.forget(initiator); }

 private:
  void test_unit_ready(Command&) {}
  void mode_sense6(Command& cmd) { pages_.sense(cmd, false, {}); }
  void mode_sense10(Command& cmd) { pages_.sense(cmd, true, {}); }
  void mode_select6(Command& cmd) { mode_select(cmd, false); }
  void mode_select10(Command& cmd) { mode_select(cmd, true); }
  void mode_select(Command& cmd, bool ten);
  void initialize(Command& cmd) { elements_.initialize(cmd, faults()); }
  void initialize_range(Command& cmd) { elements_.initialize_range(cmd, faults()); }
  void prevent_allow(Command& cmd) { elements_.prevent_allow(cmd); }
  void position(Command& cmd) { elements_.position_to_element(cmd, faults()); }
  void move(Command& cmd) { elements_.move_medium(cmd, faults()); }
  void exchange(Command& cmd) { elements_.exchange_medium(cmd, faults()); }
  void read_element_status(Command& cmd);
  void attention(uint16_t code);
  void log_sense(Command& cmd);

  static const OpcodeEntry<Changer> kRows[];
  static const std::array<OpcodeEntry<Changer>, 256> kOpcodes;

  Elements elements_;
  ModePages pages_;
  std::vector<uint8_t> canned_status_;
};

}  // namespace emul
