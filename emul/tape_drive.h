// The emulated sequential-access (tape) drive, over a cartridge kept in
// files.
//
// Position p lies before object p of the cartridge (blocks and filemarks
// alike); the block number READ POSITION reports is p.  Early warning lies
// the cartridge's early-warning size before its capacity: a WRITE or WRITE
// FILEMARKS that leaves more payload on the tape than that point still
// completes, with CHECK CONDITION, NO SENSE, EOM, 00/02; a block that does
// not fit into the capacity is not written (VOLUME OVERFLOW, EOM, 00/02, the
// residue in the information field).
//
// READ and WRITE with FIXED 0 move one block of the transfer length,
// whatever block length the block descriptor holds (a driver in variable
// mode may keep a dummy length there); FIXED 1 needs a block length.  With
// SILI an incorrect length goes unreported, except a block longer than asked
// for while the descriptor holds a block length.  A transfer that does not
// fit the packet's data window is a data overrun and moves nothing.
//
// What was written is in the cartridge at once; the drive commits it to
// stable storage (Cartridge::commit) where a drive writes its buffer to the
// medium: a WRITE FILEMARKS without IMMED (a count of 0 does only that), a
// REWIND, a LOAD or UNLOAD, and flush() (the host's stop).  A commit that
// fails is a MEDIUM ERROR, 0C/00, and the command does not go on.
//
// A LOAD posts the medium-change unit attention (28/00) to every other
// initiator; a cartridge put into the drive through insert() posts it to all.
// While any initiator prevents medium removal, an unload is refused
// (5/53/02); a reset ends the prevention, the loss of an initiator's nexus
// its own.
//
// A reset or a power cycle leaves the drive as a real one: the block size,
// density and buffered mode of power-on (the options), the mode pages at
// their saved values or defaults (so that a host that set them must set
// them again); a reset keeps the position, a power cycle rewinds the
// cartridge or unloads it (TapeOptions::power_on).  A MODE SELECT that
// changes a setting gives every other initiator 2A/01 (mode parameters
// changed).  The drive writes through a buffer when its buffered mode is
// on (the header's device-specific byte), where a deferred error can arise
// (faults.h).
//
// Partitions (TapeOptions::partitions, the additional partitions the drive
// can make; 0: one only): the medium partition page 0x11 reports the
// loaded cartridge's partitions (additional partitions in byte 3, their
// sizes from byte 8 in units of 10^(byte 6 bits 3-0) bytes); MODE SELECT
// of it (more additional partitions than the drive makes is an invalid
// field) takes effect with FORMAT MEDIUM of format 1 or 2 at the beginning
// of partition 0: byte 4 IDP with sizes gives partitions of those sizes (a
// size 0 takes an equal share of what is left), FDP or SDP equal ones;
// format 0 leaves one partition.  Every partition has its own end of data
// in the cartridge.  LOCATE(10) and (16) with CP change the partition
// (one the cartridge does not have is an invalid field), READ POSITION
// reports it, REWIND and LOAD go to the beginning of partition 0, ALLOW
// OVERWRITE names the current one.  LOCATE addresses objects (blocks and
// filemarks) as READ POSITION reports them; beyond end of data it stops
// there with BLANK CHECK, 00/05.
//
// Logical block protection (TapeOptions::protection, on unless refused):
// VPD page 0x86 says so (byte 4 bits 5-3 001) and the control data
// protection subpage 0x0A/0xF0 takes method 1 (CRC32C, 4 bytes) with LBP_W
// and LBP_R; without it the page says none and the subpage takes none.  With
// LBP_W every block written ends in the CRC32C (big-endian) of the bytes
// before it, which the drive checks (a mismatch is ABORTED COMMAND, 10/01,
// nothing written) and keeps with the block.  A block kept with its
// protection information is checked whenever it is read or verified: a
// mismatch (a corrupted medium) is MEDIUM ERROR, 10/01, and the block is
// not returned.  With LBP_R a read returns the protection information
// after the data (computed for a block kept without it), without LBP_R the
// data alone.
//
// Announcements: SIM data (announce_sim) and a diagnostic dump
// (announce_dump, or SEND DIAGNOSTIC of the vendor page with id 0x160) set
// the vendor marks of the options in the fixed sense of every CHECK
// CONDITION the drive reports except ILLEGAL REQUEST, and in the sense of a
// REQUEST SENSE without a pending condition; the SIM mark goes once
// LOG SENSE has read page 0x31, the dump mark once READ BUFFER has read the
// dump to its end.  READ BUFFER mode 3 gives a buffer's descriptor (its
// capacity: the dump's size for the dump buffer), modes 1 and 2 its data;
// WRITE BUFFER modes 1 and 2 fill a data buffer (any id but the dump's) of
// DATA_BUFFER_CAPACITY bytes, modes 4 to 7 (microcode) are taken and kept.
// The dump buffer always exists (empty until a dump); a data buffer exists
// once written, another id is an invalid field.
//
// Mode pages: those of standard_tape_pages() unless the options say none;
// D_SENSE selected in the control page switches the drive's sense format.
// MODE SENSE reports the medium's write protection (WP, bit 7 of the
// device-specific byte) in both header forms; WRITE, WRITE FILEMARKS,
// ERASE, FORMAT MEDIUM and SET CAPACITY of a protected medium give DATA
// PROTECT, 27/00.  A medium is protected when its cartridge is, or
// logically when the protection flags of vendor page 0x23 byte 10 (0x01,
// 0x08, 0x10, 0x20, 0x40) are set; bit 7 of that byte reports the
// cartridge's own protection.  Byte 6 of page 0x23 names the density of
// the loaded medium (TapeOptions::medium_density).  MODE SELECT refuses
// what TapeOptions::refusals name (ILLEGAL REQUEST, 26/00, with the field
// pointer) and a block length that is not a multiple of
// block_length_multiple; it changes nothing then.
//
// Immediate operations: ERASE, REWIND and LOAD UNLOAD with the IMMED bit
// take effect at once, but the drive stays busy with them for the
// options' erase_seconds, rewind_seconds and load_seconds on the platform
// clock.  Meanwhile REQUEST SENSE answers NO SENSE, 00/18 (erase) or 00/16
// (the others) with the progress in the sense-key specific bytes, INQUIRY
// is answered, and every other command gets NOT READY, 04/07.
//
// SET CAPACITY scales the maximum capacity log page 0x31 reports.
//
// A cartridge holds at most TapeOptions::max_objects blocks and filemarks:
// a WRITE or WRITE FILEMARKS past that is a VOLUME OVERFLOW (EOM, the count
// not written in the information field) and writes nothing.
//
// Encryption (TapeOptions::encryption): page 0x24 says capable and enabled,
// page 0x25 byte 27 holds the key manager type and byte 21 the key path
// (TapeOptions::key_path), and the encryption settings subpage 0x25/0xC0
// (88 bytes, savable) exists; MODE SELECT of it sets the write mode
// (subpage byte 76 bits 1-0: 01 encrypted, 00 clear) and the key-discard
// byte (82).  A drive without encryption has neither the
// subpage nor the capable bit: MODE SENSE of the subpage is an invalid
// field in the CDB, MODE SELECT of it an invalid field in the parameters.
// The data-key subpage 0x25/0xE0 can only be sent (MODE SENSE of it is an
// invalid field): one key descriptor of type 0x11 with a 32-byte key
// (page offsets 76-111), then a key identifier descriptor of up to 12
// bytes (page length 0x8C) or none (0x80); any other layout is an invalid
// field in the parameters.  The drive keeps the last key and identifier
// (data_key) to encrypt with.
//
// Runtime attributes (TapeOptions::runtime_attributes): vendor command
// 0xD2, a 12-byte CDB with the parameter list length in bytes 6-9.  The list
// is 8 bytes of head, then attributes back to back, each a 9-byte header
// (byte 3 the attribute number 0-6, byte 4 the format, byte 8 the value
// length) and its value; the drive keeps the last well-formed list of each
// initiator.  A list whose length does not match its attributes, or an
// attribute number above 6, is an invalid field in the parameters; without
// the option the opcode is invalid.
//
// Recommended access order (TapeOptions::rao; without it the service
// actions below are invalid fields):
// - MAINTENANCE IN, byte 1 = 0x9D: the limits, 14 bytes (maximum number of
//   user data segments at bytes 0-1, maximum segment descriptor size at
//   2-3, the rest zero); bytes 6-9 the allocation length, byte 10 the UDS
//   type.
// - MAINTENANCE OUT, byte 1 = 0x1D (GENERATE): bytes 6-9 the parameter
//   list length; the list is an 8-byte header (bytes 4-7 the length of the
//   descriptors) and 32-byte segment descriptors (bytes 0-1 the descriptor
//   length 0x1E, 16-23 the first and 24-31 the last logical object, all
//   big-endian).  More segments than the maximum, a list that is not a
//   whole number of descriptors, lengths other than these (as a list in the
//   wrong byte order has), or a first object beyond the last is an invalid
//   field in the parameters.
// - MAINTENANCE IN, byte 1 = 0x1D (RECEIVE): bytes 2-5 the index of the
//   first descriptor to return, bytes 6-9 the allocation length.  The
//   reply is an 8-byte header (bytes 0-3 that index, 4-7 the length of the
//   descriptors from it on) and the initiator's last generated descriptors
//   from that index, in the recommended order (ascending first logical
//   object; equal ones as they were given), cut to the allocation length.
// Service action 0x19 (a gateway's LUN route) is answered as by any device.
//
// A drive with the medium changer function (Identity::changer) has a
// built-in loader once add_loader() gives it its elements: a magazine of
// storage elements, a transport, and one data transfer element, the drive
// itself.  It then also takes READ ELEMENT STATUS, MOVE MEDIUM, EXCHANGE
// MEDIUM and INITIALIZE ELEMENT STATUS (with range) as a library does
// (emul/elements.h), and reports the element address page 0x1D; 0x2B stays
// LOCATE(10), and PREVENT ALLOW MEDIUM REMOVAL is the drive's own.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "emul/cartridge.h"
#include "emul/device.h"
#include "emul/key_exchange.h"
#include "emul/elements.h"
#include "emul/log_page.h"
#include "emul/mode.h"
#include "emul/tape_tables.h"

namespace emul {

// What log page 0x31 holds: the remaining and maximum capacity of the
// cartridge (MiB, parameters 1 to 4), or the SIM/MIM data the drive
// announced.
enum class Page31 : uint8_t { Capacity, SimMim };

// A value MODE SELECT refuses: page `code` (and `subpage`) with
// (byte `at` & mask) == value in the list sent.
struct ModeRefusal {
  uint8_t code = 0;
  uint8_t subpage = 0;
  size_t at = 0;  // byte of the page, from its page code on
  uint8_t mask = 0xFF;
  uint8_t value = 0;
};

// Where a power cycle leaves the cartridge.
enum class PowerOn : uint8_t { Rewound, Unloaded };

struct TapeOptions {
  uint32_t max_block = 0xFFFFFF;  // READ BLOCK LIMITS
  uint16_t min_block = 1;
  uint32_t block_size = 0;        // 0: variable-block mode
  uint8_t density = 0x5E;
  uint8_t buffered_mode = 1;
  bool descriptor_sense = false;
  bool power_on_attention = true;
  PowerOn power_on = PowerOn::Rewound;
  Cartridge::Params media;        // for the cartridges the library creates
  bool standard_pages = true;     // the mode pages of standard_tape_pages(); false: none
  std::vector<DensityDescriptor> densities = default_densities();
  Page31 page31 = Page31::Capacity;
  Sense::Mark sim_mark = {15, 0x01};   // the sense bit that announces SIM data
  Sense::Mark dump_mark = {21, 0x02};  // the sense bit that announces a dump
  uint8_t dump_buffer = 1;             // READ BUFFER id of the dump
  size_t forced_dump_size = 200000;    // the dump that SEND DIAGNOSTIC 0x160 makes

  // The newer command families (see above); off by default.
  bool runtime_attributes = false;     // vendor 0xD2
  bool rao = false;                    // recommended access order
  uint16_t rao_max_uds_number = 2730;  // segments one GENERATE may carry
  uint16_t rao_max_uds_size = 32;      // bytes of a segment descriptor
  uint8_t partitions = 0;              // additional partitions the drive makes (at most 3)
  bool protection = true;              // logical block protection (CRC32C) offered
  bool encryption = false;             // pages 0x24/0x25 and subpage 0x25/0xC0
  uint8_t key_manager_type = 0x50;     // page 0x25 byte 27: 0x50 application-, 0x10 system-managed
  uint8_t key_path = 0;                // page 0x25 byte 21: 0x04 keys through the host's key manager

  // How long an immediate operation keeps the drive busy (0: it ends at once).
  uint32_t erase_seconds = 0;
  uint32_t rewind_seconds = 0;
  uint32_t load_seconds = 0;
  uint8_t medium_density = 0;          // page 0x23 byte 6
  // Objects (blocks and filemarks) a cartridge holds: a write that would
  // pass it is a volume overflow, as a full tape's.
  size_t max_objects = size_t{1} << 22;
  uint32_t block_length_multiple = 1;  // MODE SELECT takes block lengths of this multiple only
  std::vector<ModeRefusal> refusals;   // values MODE SELECT refuses
};

// A user data segment descriptor of the recommended access order, as sent.
constexpr size_t UDS_DESCRIPTOR_LEN = 32;
using UdsDescriptor = std::array<uint8_t, UDS_DESCRIPTOR_LEN>;

// One attribute of a runtime attribute list as the drive received it.
struct RuntimeAttribute {
  uint8_t number = 0;
  uint8_t format = 0;
  std::vector<uint8_t> value;
};

class TapeDrive : public Device {
 public:
  TapeDrive(const Identity& id, const TapeOptions& options, std::unique_ptr<Cartridge> cartridge);

  // Puts a cartridge into the drive and loads it: a medium change for every
  // initiator.  The drive's previous cartridge, if any, is returned.
  std::unique_ptr<Cartridge> insert(std::unique_ptr<Cartridge> cartridge);
  // Takes the cartridge out of the drive (loaded or not).
  std::unique_ptr<Cartridge> remove();
  int flush() override;
  // The name of the cartridge in the drive (loaded or not); empty: none.
  std::string volume() const;
  // Gives the drive its loader: the elements of `config`, whose one data
  // transfer element is the drive (config.drives holds its identifier).
  // False with `error` set when the elements do not hold together.
  bool add_loader(const ChangerConfig& config, std::string* error);
  // The loader's elements, for tests; empty without a loader.
  std::vector<ElementView> loader_elements() const;
  void add_mode_page(const ModePage& page);
  // From now on MODE SELECT also refuses `r`.
  void refuse_mode_value(const ModeRefusal& r);

  // State, for tests (read while no command runs).
  bool loaded() const { return loaded_; }
  size_t position() const { return pos_; }
  size_t partition() const { return part_; }
  uint32_t block_size() const { return block_size_; }
  const Cartridge* cartridge() const { return cart_.get(); }

  // Announcements (see above).
  void announce_sim(std::vector<uint8_t> data);
  void announce_dump(std::vector<uint8_t> dump);
  // Bits ORed into byte 0 of every READ POSITION reply (0x04 LOLU or
  // LONU, 0x02 PERR): a drive that cannot tell its position exactly.
  void set_position_flags(uint8_t flags);
  // The sense of a failing self test; none: it passes.
  void set_self_test_failure(std::optional<Sense> failure);

  // State, for tests (read while no command runs).
  bool removal_prevented() const;
  bool sim_announced() const { return sim_available_; }
  bool dump_announced() const { return dump_announced_; }
  uint16_t capacity_proportion() const { return capacity_proportion_; }
  // The immediate operation still running, as REQUEST SENSE names it
  // (0: none).
  uint16_t operation_in_progress() const;
  // The current value of a byte of a mode page (0 when there is none).
  uint8_t mode_byte(uint8_t code, uint8_t subpage, size_t at) const;
  uint8_t definition() const { return definition_; }
  // The last parameter list of SEND DIAGNOSTIC, WRITE BUFFER or DISPLAY
  // MESSAGE (by opcode); empty when none came.
  std::vector<uint8_t> received(uint8_t opcode) const;
  // The attributes of the last runtime attribute list that `initiator` sent
  // (empty when none came), and that list as it came.
  std::vector<RuntimeAttribute> runtime_attributes(int initiator) const;
  std::vector<uint8_t> runtime_attribute_list(int initiator) const;
  // The encryption settings subpage (88 bytes from its page code; empty
  // without encryption), its write mode (byte 76 bits 1-0: 1 encrypted, 0
  // clear) and its key-discard byte (82).
  std::vector<uint8_t> encryption_settings() const;
  uint8_t encryption_write_mode() const;
  uint8_t encryption_key_discard() const;
  // The last data key sent (empty: none) and its identifier.
  struct DataKey {
    std::vector<uint8_t> key;
    std::vector<uint8_t> identifier;
  };
  DataKey data_key() const;

  static constexpr size_t DATA_BUFFER_CAPACITY = 64 * 1024;
  static const char* opcode_name(uint8_t opcode);

 protected:
  void dispatch(Command& cmd) override;
  void annotate(Sense& s) override;
  void on_reset(bool power_cycle) override;
  void on_nexus_loss(int initiator) override { preventing_.erase(initiator); }
  bool buffered() const override { return buffered_ != 0; }

 private:
  bool ready(Command& cmd);
  bool writable(Command& cmd);
  // The partition the drive is positioned in (a cartridge is loaded).
  Cartridge& tape() const { return cart_->partition(part_); }
  // The beginning of partition 0 (a cartridge came, a load or a power cycle).
  void to_start();
  // Page 0x11 as the loaded cartridge is partitioned.
  void show_partitions();
  // The capacities FORMAT MEDIUM gives the partitions, by page 0x11, out
  // of the medium's `total`; none (with the sense set) when the page asks
  // for what the medium cannot be.
  std::optional<std::vector<uint64_t>> partition_layout(Command& cmd, uint64_t total);
  // LOCATE's partition: false (with the sense set) for one the cartridge
  // does not have.
  bool change_partition(Command& cmd, bool change, uint8_t partition, size_t at);
  // Whether the host uses protection with `flag` (LBP_W: on writes, LBP_R:
  // on reads): page 0x0A/0xF0 holds method 1 and the flag.
  bool protection_on(uint8_t flag) const;
  // A block kept with protection information whose check value is wrong:
  // MEDIUM ERROR, 10/01, with `residue`; false.  True when it is sound.
  bool block_sound(Command& cmd, size_t at, int64_t residue);
  bool protected_medium() const;
  // mode_byte with the lock held.
  uint8_t current_byte(uint8_t code, uint8_t subpage, size_t at) const;
  // An immediate operation keeps the drive busy for `seconds`.
  void start_immediate(uint16_t code, uint32_t seconds);
  // Answers the command while an immediate operation runs; false when none does.
  bool busy_answer(Command& cmd);
  bool refused(Command& cmd, const ModeSelection& sel) const;
  bool commit(Command& cmd);
  void early_warning(Command& cmd);
  bool room_for(Command& cmd, size_t objects, int64_t residue);
  // Keys through the host's key manager (page 0x25 byte 21 names it).
  bool host_keys() const;
  // A write that must be encrypted without a key: the key request, true.
  bool key_requested(Command& cmd);
  MediumFacts medium_facts() const;
  // MODE SENSE(10) and MODE SELECT(10) of the key exchange subpages (0xFE,
  // 0xFF of page 0x25): false when the command is not one of them.
  bool key_exchange_sense(Command& cmd, const ModeHeader& h);
  bool key_exchange_select(Command& cmd);

  void test_unit_ready(Command& cmd);
  void rewind(Command& cmd);
  void read_block_limits(Command& cmd);
  void read6(Command& cmd);
  void read_fixed(Command& cmd, uint32_t count);
  void read_variable(Command& cmd, uint32_t length, bool sili);
  void write6(Command& cmd);
  void write_filemarks6(Command& cmd);
  void space6(Command& cmd);
  void space16(Command& cmd);
  void space_by_code(Command& cmd, uint8_t code, int64_t count);
  void space_blocks(Command& cmd, int64_t count);
  void space_filemarks(Command& cmd, int64_t count);
  void space_sequential_filemarks(Command& cmd, int64_t count);
  void locate10(Command& cmd);
  void locate16(Command& cmd);
  void locate_object(Command& cmd, uint64_t object);
  void erase(Command& cmd);
  void prevent_allow(Command& cmd);
  void verify6(Command& cmd);
  void set_capacity(Command& cmd);
  void format_medium(Command& cmd);
  void allow_overwrite(Command& cmd);
  void report_density(Command& cmd);
  void log_sense(Command& cmd);
  std::vector<LogPage> log_pages() const;
  void send_diagnostic(Command& cmd);
  void read_buffer(Command& cmd);
  void write_buffer(Command& cmd);
  void change_definition(Command& cmd);
  void display_message(Command& cmd);
  bool take_data(Command& cmd, size_t len);
  void set_runtime_attributes(Command& cmd);
  void maintenance_in_tape(Command& cmd);
  void maintenance_out(Command& cmd);
  void rao_limits(Command& cmd);
  void generate_rao(Command& cmd);
  void receive_rao(Command& cmd);
  bool take_list(Command& cmd, size_t len);
  void load_unload(Command& cmd);
  void read_position(Command& cmd);
  void mode_sense6(Command& cmd) { mode_sense(cmd, false); }
  void mode_sense10(Command& cmd) { mode_sense(cmd, true); }
  void mode_select6(Command& cmd) { mode_select(cmd, false); }
  void mode_select10(Command& cmd) { mode_select(cmd, true); }
  void mode_sense(Command& cmd, bool ten);
  void mode_select(Command& cmd, bool ten);
  // MODE SELECT(10) of the data-key subpage: true when the list holds it
  // (taken, or refused with the sense set).
  bool data_key_select(Command& cmd, bool ten);
  // A command of the loader (an illegal opcode without a loader).
  template <void (Elements::*F)(Command&, FaultScript&)>
  void loader(Command& cmd) {
    if (!loader_) return illegal_opcode(cmd);
    (loader_.get()->*F)(cmd, faults());
  }

  static const OpcodeEntry<TapeDrive> kRows[];
  static const std::array<OpcodeEntry<TapeDrive>, 256> kOpcodes;

  TapeOptions opt_;
  std::unique_ptr<Cartridge> cart_;
  bool loaded_ = false;
  size_t part_ = 0;  // the partition of the position
  size_t pos_ = 0;
  uint32_t block_size_;
  uint8_t density_;
  uint8_t buffered_;
  ModePages pages_;
  std::set<int> preventing_;  // initiators that prevent medium removal
  std::vector<uint8_t> sim_data_;
  bool sim_available_ = false;
  bool dump_announced_ = false;
  std::optional<Sense> self_test_failure_;
  uint16_t capacity_proportion_ = 0xFFFF;
  uint8_t definition_ = 0;
  uint8_t position_flags_ = 0;
  int64_t busy_from_ns_ = 0;  // the immediate operation running, on the platform clock
  int64_t busy_until_ns_ = 0;
  uint16_t busy_code_ = 0;
  std::map<uint8_t, std::vector<uint8_t>> buffers_;  // READ/WRITE BUFFER, by id
  std::map<uint8_t, std::vector<uint8_t>> received_;
  std::map<int, std::vector<uint8_t>> attribute_lists_;  // runtime attributes, by initiator
  std::map<int, std::vector<UdsDescriptor>> rao_lists_;  // recommended order, by initiator
  DataKey data_key_;
  std::unique_ptr<Elements> loader_;
  KeyExchange keys_;
};

}  // namespace emul
