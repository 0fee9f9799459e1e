// The elements of an emulated medium changer and the robot that moves
// cartridges between them: what a library (Changer) and a tape drive with a
// built-in loader (TapeDrive with the changer function) share.
//
// Elements and addresses.  A library has medium transport, storage,
// import/export and data transfer elements, each type a run of consecutive
// addresses from its first one (ChangerConfig); the runs do not overlap.
// Mode page 0x1D (element address assignment) reports them.  A data
// transfer element leads to a drive (DriveLink): a move into it puts the
// cartridge into the drive and loads it (the drive posts its medium-change
// unit attention, 28/00, to every initiator); a move out of it takes the
// cartridge out of the drive, loaded or not, unless an initiator of the
// drive prevents medium removal (5/53/03).
//
// Cartridges.  A cartridge is known by its volume tag, which is also the
// name of its files under the state directory (emul/cartridge.h): it is
// opened when it goes into a drive and closed when it comes out (a
// cartridge kept in memory stays with its element instead, so its contents
// live on).  Volume tags are unique in the library.
//
// Commands (all with the owner's lock held; each names the elements it
// addresses, and a fault rule of the owner's script with `element=` fires
// for a command that names that element, see emul/faults.h):
//   READ ELEMENT STATUS (0xB8): element type (byte 1 bits 3-0, 0 all),
//     VOLTAG (byte 1 bit 4), starting address (2-3), number of elements
//     (4-5), DVCID (byte 6 bit 0), allocation length (7-9).  Elements of the
//     type from the starting address on, in address order, as many as asked
//     for; one element status page per run of one type.  The headers give
//     the whole report (elements and bytes available); what goes out is
//     cut to the allocation length.  A descriptor is 12 bytes, then the
//     primary volume tag (36: the tag blank-padded to 32, 4 zero bytes) with
//     VOLTAG, then with DVCID a 4-byte identifier header and `identifier_room`
//     bytes: the drive's identifier (code set 2, type 1) for a data transfer
//     element, zeros for the others.  Byte 2: bit 0 full, bit 1 ImpExp (a
//     cartridge an operator put into the port), bit 2 except (bytes 4-5 hold
//     its ASC/ASCQ), bit 3 access, bits 4-5 export and import enabled (port).
//     Byte 9: bit 7 source valid, bit 6 invert; bytes 10-11 the storage
//     element the cartridge last came from.
//   MOVE MEDIUM (0xA5): transport (2-3, 0: the default), source (4-5),
//     destination (6-7), invert (byte 10 bit 0).
//   EXCHANGE MEDIUM (0xA6): transport, source, first (6-7) and second (8-9)
//     destination, invert1 (byte 10 bit 0) and invert2 (bit 1): the source's
//     cartridge goes to the first destination, whose cartridge goes to the
//     second (which may be the source).
//   POSITION TO ELEMENT (0x2B): transport, destination (4-5), invert (byte 8
//     bit 0).  Nothing moves.
//   INITIALIZE ELEMENT STATUS (0x07), and WITH RANGE (0x37, and the vendor
//     form 0xE7 with the same CDB): byte 1 bit 0 range, first address (2-3),
//     number of elements (6-7).
//   PREVENT ALLOW MEDIUM REMOVAL (0x1E, byte 4 bit 0) on a library: while an
//     initiator prevents, the door and the import/export port stay shut to
//     the operator.
// Refusals: an address that is no element 5/21/01, a transport address that
// is no transport 5/21/01, invert without a transport that turns media
// (ChangerConfig::invert) 5/24/00, source empty 5/3B/0E, destination full
// 5/3B/0D, the door open 2/04/83, a cartridge that cannot be opened 4/53/00.
//
// State.  With cartridges in files and a state file set, where every
// cartridge is (and the port's ImpExp marks) is written to the state file
// after every change (a new file renamed over the old one), and read back
// when the library is made again: the drives are made to hold what the file
// says.  A state file that names an element the library does not have, or
// a volume twice, is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "emul/cartridge.h"
#include "emul/command.h"
#include "emul/faults.h"
#include "emul/mode.h"

namespace emul {

class TapeDrive;

enum class ElementType : uint8_t { Transport = 1, Storage = 2, ImportExport = 3, DataTransfer = 4 };

struct ElementRange {
  uint16_t first = 0;
  uint16_t count = 0;
};

// A data transfer element of a library: the drive's device identifier and
// the drive itself (none: the element holds cartridges but loads nothing).
struct DriveBay {
  std::string identifier;
  TapeDrive* drive = nullptr;
};

// An element that reports an exception (byte 2 bit 2) with its ASC/ASCQ.
struct ElementCondition {
  uint16_t address = 0;
  uint16_t code = 0;  // ASC << 8 | ASCQ
};

struct ChangerConfig {
  ElementRange transport{0x0000, 1};
  ElementRange storage{0x0400, 20};
  ElementRange import_export{0x0300, 0};
  uint16_t first_drive = 0x0100;
  std::vector<DriveBay> drives;         // the data transfer elements, in address order
  std::vector<std::string> cartridges;  // volume tags in the storage elements from the first on
  std::vector<ElementCondition> conditions;
  size_t identifier_room = 36;  // bytes of a descriptor's identifier with DVCID
  bool invert = false;          // the transport can turn a cartridge over
  bool barcode = true;          // the library reads volume tags (its INQUIRY says so)
  std::string state_dir;        // where the cartridges' files are
  std::string state_file;       // the saved element state; empty: not kept
  Cartridge::Params media;      // for a cartridge opened the first time
};

// What the robot does with the drive of a data transfer element.
struct DriveLink {
  std::function<bool()> prevents_removal;
  std::function<std::unique_ptr<Cartridge>()> unload;
  std::function<void(std::unique_ptr<Cartridge>)> load;
  std::function<std::string()> loaded;  // the volume in the drive; empty: none
};

// One element as READ ELEMENT STATUS shows it, for tests.
struct ElementView {
  uint16_t address = 0;
  ElementType type = ElementType::Storage;
  bool full = false;
  std::string volume;
  bool source_valid = false;
  uint16_t source = 0;
  bool invert = false;
  bool imported = false;
  uint16_t condition = 0;
};

class Elements {
 public:
  // Sets the elements up from `config`, or from its state file when there
  // is one; `drives` has one link per drive of the config (a bay without a
  // drive gets an empty link).  False with `error` set when the config does
  // not hold together or the state file is refused.
  bool setup(const ChangerConfig& config, std::vector<DriveLink> drives, std::string* error);

  ModePage address_page() const;  // page 0x1D

  // The command handlers, with the owner's lock held; `faults` is the
  // owner's script.
  void read_element_status(Command& cmd, FaultScript& faults);
  void move_medium(Command& cmd, FaultScript& faults);
  void exchange_medium(Command& cmd, FaultScript& faults);
  void position_to_element(Command& cmd, FaultScript& faults);
  void initialize(Command& cmd, FaultScript& faults);
  void initialize_range(Command& cmd, FaultScript& faults);
  void prevent_allow(Command& cmd);
  void reset() { preventing_.clear(); }
  // An initiator whose connection was lost prevents nothing any more.
  void forget(int initiator) { preventing_.erase(initiator); }

  // Operator actions, with the owner's lock held: 0 or an errno (EBUSY
  // while an initiator prevents medium removal, EINVAL for a port that is
  // not there or a volume that is, ENOENT for an empty port, EEXIST for a
  // full one).  Closing the door and the port actions ask the owner for a
  // unit attention to every initiator (`attention` set to its code).
  int open_door();
  void close_door(uint16_t* attention);
  int port_insert(size_t port, const std::string& volume, uint16_t* attention);
  int port_remove(size_t port, std::string* volume, uint16_t* attention);
  bool door_open() const { return door_open_; }
  bool removal_prevented() const { return !preventing_.empty(); }

  void set_condition(uint16_t address, uint16_t code);
  std::vector<ElementView> view() const;
  std::optional<ElementView> element(uint16_t address) const;

 private:
  struct Medium {
    std::string volume;
    bool home_valid = false;
    uint16_t home = 0;  // the storage element it last came from
    bool invert = false;
    std::unique_ptr<Cartridge> held;  // kept while out of a drive (memory cartridges)
  };
  struct Element {
    uint16_t address = 0;
    ElementType type = ElementType::Storage;
    size_t bay = 0;  // data transfer elements: index into drives_
    std::optional<Medium> medium;
    bool imported = false;
    uint16_t condition = 0;
  };

  Element* find(uint16_t address);
  const Element* find(uint16_t address) const;
  // The checks every moving command makes: a transport, elements that
  // exist, no fault of the script, the door shut, invert only where the
  // transport turns media.  False with the command's sense set.
  bool resolve(Command& cmd, FaultScript& faults, uint16_t transport,
               std::initializer_list<uint16_t> addresses, bool invert);
  bool element_fault(Command& cmd, FaultScript& faults, const std::vector<uint16_t>& addresses);
  // Takes the medium out of an element (out of its drive for a data
  // transfer element), or puts one in (into the drive, opened when needed).
  bool can_take(Command& cmd, const Element& e);
  bool ready_for(Command& cmd, Element& from, const Element& to);
  Medium take(Element& e);
  void put(Element& e, Medium m);
  std::unique_ptr<Cartridge> open_cartridge(const std::string& volume, std::string* error);
  void append_descriptor(std::vector<uint8_t>& out, const Element& e, bool voltag,
                         bool dvcid) const;
  // The state file.
  void save();
  bool load_state(std::string* error);
  bool fit_drives(std::string* error);

  ChangerConfig config_;
  std::vector<DriveLink> drives_;
  std::vector<Element> elements_;  // ascending address
  std::set<int> preventing_;       // initiators that prevent medium removal
  bool door_open_ = false;
  std::vector<uint16_t> ports_;  // addresses of the import/export elements
};

}  // namespace emul
