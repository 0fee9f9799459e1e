/*
 * Runs tape commands against one cartridge: dispatch first lets an immediate operation still in
 * progress answer, then calls the handler kOpcodes holds for the opcode. Handlers check the CDB,
 * then the medium through ready or writable, and then move data between the command and tape() at
 * the position pos_ in partition part_. A result reaches the host as sense set with cmd.check,
 * including conditions where data was still transferred. Public entry points such as insert and
 * flush take lock_, while the helpers and the loader's callbacks rely on their caller holding it.
 * Mode pages, block size, density and buffered mode are state that mode_select changes, mode_sense
 * reports and on_reset puts back.
 */
#include "emul/tape_drive.h"

#include <algorithm>

#include "emul/bytes.h"
#include "emul/tape_conditions.h"
#include "platform/ddi/ddi_host.h"

namespace emul {
using namespace tape_conditions;


const OpcodeEntry<TapeDrive> TapeDrive::kRows[] = {
    {0x00, "TEST UNIT READY", &TapeDrive::test_unit_ready, DataDir::None},
    {0x01, "REWIND", &TapeDrive::rewind, DataDir::None},
    {0x03, "REQUEST SENSE", &TapeDrive::request_sense, DataDir::In},
    {0x04, "FORMAT MEDIUM", &TapeDrive::format_medium, DataDir::None},
    {0x05, "READ BLOCK LIMITS", &TapeDrive::read_block_limits, DataDir::In},
    {0x07, "INITIALIZE ELEMENT STATUS", &TapeDrive::loader<&Elements::initialize>, DataDir::None},
    {0x08, "READ(6)", &TapeDrive::read6, DataDir::In},
    {0x0A, "WRITE(6)", &TapeDrive::write6, DataDir::Out},
    {0x0B, "SET CAPACITY", &TapeDrive::set_capacity, DataDir::None},
    {0x10, "WRITE FILEMARKS(6)", &TapeDrive::write_filemarks6, DataDir::None},
    {0x11, "SPACE(6)", &TapeDrive::space6, DataDir::None},
    {0x12, "INQUIRY", &TapeDrive::inquiry, DataDir::In},
    {0x13, "VERIFY(6)", &TapeDrive::verify6, DataDir::None},
    {0x15, "MODE SELECT(6)", &TapeDrive::mode_select6, DataDir::Out},
    {0x19, "ERASE(6)", &TapeDrive::erase, DataDir::None},
    {0x1A, "MODE SENSE(6)", &TapeDrive::mode_sense6, DataDir::In},
    {0x1B, "LOAD UNLOAD", &TapeDrive::load_unload, DataDir::None},
    {0x1D, "SEND DIAGNOSTIC", &TapeDrive::send_diagnostic, DataDir::Out},
    {0x1E, "PREVENT ALLOW MEDIUM REMOVAL", &TapeDrive::prevent_allow, DataDir::None},
    {0x2B, "LOCATE(10)", &TapeDrive::locate10, DataDir::None},
    {0x34, "READ POSITION", &TapeDrive::read_position, DataDir::In},
    {0x37, "INITIALIZE ELEMENT STATUS WITH RANGE", &TapeDrive::loader<&Elements::initialize_range>, DataDir::None},
    {0x3B, "WRITE BUFFER", &TapeDrive::write_buffer, DataDir::Out},
    {0x3C, "READ BUFFER", &TapeDrive::read_buffer, DataDir::In},
    {0x40, "CHANGE DEFINITION", &TapeDrive::change_definition, DataDir::None},
    {0x44, "REPORT DENSITY SUPPORT", &TapeDrive::report_density, DataDir::In},
    {0x4D, "LOG SENSE", &TapeDrive::log_sense, DataDir::In},
    {0x55, "MODE SELECT(10)", &TapeDrive::mode_select10, DataDir::Out},
    {0x5A, "MODE SENSE(10)", &TapeDrive::mode_sense10, DataDir::In},
    {0x82, "ALLOW OVERWRITE", &TapeDrive::allow_overwrite, DataDir::None},
    {0x91, "SPACE(16)", &TapeDrive::space16, DataDir::None},
    {0x92, "LOCATE(16)", &TapeDrive::locate16, DataDir::None},
    {0xA0, "REPORT LUNS", &TapeDrive::report_luns, DataDir::In},
    {0xA3, "MAINTENANCE IN", &TapeDrive::maintenance_in_tape, DataDir::In},
    {0xA4, "MAINTENANCE OUT", &TapeDrive::maintenance_out, DataDir::Out},
    {0xA5, "MOVE MEDIUM", &TapeDrive::loader<&Elements::move_medium>, DataDir::None},
    {0xA6, "EXCHANGE MEDIUM", &TapeDrive::loader<&Elements::exchange_medium>, DataDir::None},
    {0xB8, "READ ELEMENT STATUS", &TapeDrive::loader<&Elements::read_element_status>, DataDir::In},
    {0xC0, "DISPLAY MESSAGE", &TapeDrive::display_message, DataDir::Out},
    {0xD2, "SET RUNTIME ATTRIBUTES", &TapeDrive::set_runtime_attributes, DataDir::Out},
    {0xE7, "INITIALIZE ELEMENT STATUS WITH RANGE (vendor)", &TapeDrive::loader<&Elements::initialize_range>, DataDir::None},
};

// Stays below kRows, because statics of one file are initialised in the order they are written.
// With 256 entries any opcode byte is a valid index, and those without a row go to illegal_opcode.
const std::array<OpcodeEntry<TapeDrive>, 256> TapeDrive::kOpcodes = make_opcode_table(
    TapeDrive::kRows, OpcodeEntry<TapeDrive>{0, nullptr, &TapeDrive::illegal_opcode, DataDir::None});

// Null for an opcode without a row, so a caller has to test the result before printing it.
const char* TapeDrive::opcode_name(uint8_t opcode) { return kOpcodes[opcode].name; }

namespace {

// Takes the identity by value so that the base class can be built from a changed copy while the
// caller's stays as it was.
Identity with_protection(Identity id, bool protection) {
  id.block_protection = protection;
  return id;
}

// Page 0x11 of a drive that makes `additional` more partitions: the sizes
// of all of them, and what MODE SELECT may set (the partitions defined,
// the kind and units of the sizes, the sizes).
void partition_page(ModePage& p, uint8_t additional) {
  // One additional partition means two in all, so two sizes of two bytes each follow the fixed
  // part.
  const size_t len = page_field::PARTITION_SIZES + 2u * (additional + 1u);
  // The three vectors grow together, since they describe the same bytes; a page already long
  // enough is not cut.
  if (p.current.size() < len) {
    p.current.resize(len);
    p.changeable.resize(len);
    p.defaults.resize(len);
  }
  // The page length byte leaves out the two header bytes, the page code and the length itself.
  p.current[1] = p.defaults[1] = static_cast<uint8_t>(len - 2);
  p.current[page_field::PARTITIONS_MAX] = p.defaults[page_field::PARTITIONS_MAX] = additional;
  p.changeable[page_field::PARTITIONS_DEFINED] = 0xFF;
  p.changeable[page_field::PARTITION_FLAGS] = 0xFC;  // FDP SDP IDP PSUM POFM
  p.changeable[page_field::PARTITION_UNITS] = 0xFF;
  for (size_t i = page_field::PARTITION_SIZES; i < len; ++i) p.changeable[i] = 0xFF;
}

}  // namespace

TapeDrive::TapeDrive(const Identity& id, const TapeOptions& options,
                     std::unique_ptr<Cartridge> cartridge)
    : Device(with_protection(id, options.protection)),
      opt_(options),
      cart_(std::move(cartridge)),
      loaded_(cart_ != nullptr),
      block_size_(options.block_size),
      density_(options.density),
      buffered_(options.buffered_mode),
      keys_(id.serial) {
  // The sense format is device state as well as a mode page bit, so the control page below gets
  // the same value to keep the two in agreement.
  set_descriptor_sense(options.descriptor_sense);
  set_power_on_attention(options.power_on_attention);
  if (options.standard_pages) {
    // Each page is copied, so the options change this drive's pages and not the standard set.
    for (ModePage p : standard_tape_pages()) {
      // Just the current value is set here, while the options below that describe the drive itself
      // also go into the defaults.
      if (p.code == page_field::CONTROL && p.subpage == 0 && options.descriptor_sense)
        p.current[page_field::D_SENSE_BYTE] |= page_field::D_SENSE_BIT;
      if (p.code == page_field::ENCRYPTION_FLAGS && options.encryption)
        p.current[page_field::ENC_FLAGS_BYTE] = p.defaults[page_field::ENC_FLAGS_BYTE] =
            page_field::ENC_CAPABLE_ENABLED;
      if (p.code == page_field::ENCRYPTION && options.encryption) {
        p.current[page_field::KEY_MANAGER_BYTE] = p.defaults[page_field::KEY_MANAGER_BYTE] =
            options.key_manager_type;
        p.current[page_field::KEY_PATH_BYTE] = p.defaults[page_field::KEY_PATH_BYTE] = options.key_path;
      }
      if (p.code == page_field::MEDIUM && p.subpage == 0)
        p.current[page_field::MEDIUM_DENSITY_BYTE] = p.defaults[page_field::MEDIUM_DENSITY_BYTE] =
            options.medium_density;
      if (p.code == page_field::PARTITION && options.partitions > 0)
        partition_page(p, std::min<uint8_t>(options.partitions, page_field::PARTITIONS_LIMIT));
      pages_.add(p);
    }
  }
  // Added even without the standard pages, because the encryption option alone decides on it.
  if (options.encryption) pages_.add(encryption_settings_page());
  buffers_[options.dump_buffer];
  // Comes last, as it looks up the partition page that the loop above adds.
  show_partitions();
}

// show_partitions follows because a new cartridge may have other partitions than the one before.
void TapeDrive::to_start() {
  pos_ = 0;
  part_ = 0;
  show_partitions();
}

// Copies the cartridge's partition count and sizes into the current values of the partition page.
// Without the page, a cartridge or the partition option the page is left alone, so it keeps its
// earlier figures while the drive is empty.
void TapeDrive::show_partitions() {
  ModePage* p = pages_.find(page_field::PARTITION);
  if (p == nullptr || cart_ == nullptr || opt_.partitions == 0) return;
  std::vector<uint8_t>& b = p->current;
  // A cartridge may have more partitions than the page has size fields; the surplus is not shown.
  const size_t n = std::min<size_t>(cart_->partitions(), (b.size() - page_field::PARTITION_SIZES) / 2);
  // The page counts the partitions beyond the first, so a tape with one partition reports 0.
  b[page_field::PARTITIONS_DEFINED] = static_cast<uint8_t>(n - 1);
  // The low four bits are a power of ten. With 9 the unit is 1,000,000,000 bytes, and a partition
  // of 2,500,000,000 bytes is shown as 2.
  uint64_t unit = 1;
  for (int e = b[page_field::PARTITION_UNITS] & 0x0F; e > 0; --e) unit *= 10;
  // A size too large for its two bytes is shown as 0xFFFF instead of wrapping to a small number.
  for (size_t k = 0; k < n; ++k)
    put_be(std::span(b).subspan(page_field::PARTITION_SIZES + 2 * k, 2),
           std::min<uint64_t>(cart_->partition(k).capacity() / unit, 0xFFFF));
}

// Returns the cartridge that was in the drive, or null, so the caller becomes its owner. Inserting
// null empties the drive and raises no attention.
std::unique_ptr<Cartridge> TapeDrive::insert(std::unique_ptr<Cartridge> cartridge) {
  std::lock_guard<std::mutex> g(lock_);
  std::swap(cart_, cartridge);
  loaded_ = cart_ != nullptr;
  // Has to follow the swap, because it reads the sizes of the new cartridge.
  to_start();
  // Keys belong to the cartridge that was in the drive and must not be used on the next one.
  keys_.forget();
  if (loaded_) attention_to_others_locked(asc::MEDIUM_CHANGED, ANY);
  return cartridge;
}

std::unique_ptr<Cartridge> TapeDrive::remove() {
  std::lock_guard<std::mutex> g(lock_);
  loaded_ = false;
  pos_ = 0;
  part_ = 0;
  keys_.forget();
  // The move leaves cart_ null, which agrees with loaded_ being false above. The result is built
  // before the lock is released.
  return std::move(cart_);
}

// Returns a copy of the name, so the caller may keep it after the cartridge has gone. An unloaded
// cartridge still in the drive is named too.
std::string TapeDrive::volume() const {
  std::lock_guard<std::mutex> g(lock_);
  return cart_ != nullptr ? cart_->name() : std::string();
}

bool TapeDrive::removal_prevented() const {
  std::lock_guard<std::mutex> g(lock_);
  return !preventing_.empty();
}

// The loader's robot works on the drive with its lock held (it runs inside
// the drive's own commands).
bool TapeDrive::add_loader(const ChangerConfig& config, std::string* error) {
  // The callbacks below take no lock: they run while a command holds lock_, and a std::mutex
  // locked twice by one thread would hang or worse. They capture this, which is sound as long as
  // the drive owns the loader.
  std::lock_guard<std::mutex> g(lock_);
  auto elements = std::make_unique<Elements>();
  DriveLink self{
      [this] { return !preventing_.empty(); },
      [this] {
        // Same steps as remove for the position and the cartridge, done here directly because
        // remove would lock again.
        loaded_ = false;
        pos_ = 0;
        part_ = 0;
        return std::move(cart_);
      },
      [this](std::unique_ptr<Cartridge> c) {
        cart_ = std::move(c);
        loaded_ = cart_ != nullptr;
        to_start();
        if (loaded_) attention_to_others_locked(asc::MEDIUM_CHANGED, ANY);
      },
      [this] { return cart_ != nullptr ? cart_->name() : std::string(); }};
  if (config.drives.size() != 1) {
    *error = "a loader has one data transfer element, the drive";
    return false;
  }
  // On failure the new elements are dropped and neither the page nor loader_ is touched, so the
  // drive goes on without the loader.
  if (!elements->setup(config, {self}, error)) return false;
  pages_.add(elements->address_page());
  loader_ = std::move(elements);
  return true;
}

std::vector<ElementView> TapeDrive::loader_elements() const {
  std::lock_guard<std::mutex> g(lock_);
  return loader_ ? loader_->view() : std::vector<ElementView>{};
}


void TapeDrive::add_mode_page(const ModePage& page) {
  std::lock_guard<std::mutex> g(lock_);
  pages_.add(page);
}

// Adds to the list that refused walks for each MODE SELECT, so it takes effect from the next one.
void TapeDrive::refuse_mode_value(const ModeRefusal& r) {
  std::lock_guard<std::mutex> g(lock_);
  opt_.refusals.push_back(r);
}

// The locking form, for callers outside a command. Code that already holds lock_ uses
// current_byte.
uint8_t TapeDrive::mode_byte(uint8_t code, uint8_t subpage, size_t at) const {
  std::lock_guard<std::mutex> g(lock_);
  return current_byte(code, subpage, at);
}

// An unknown page and an offset past its end both read as 0, so a caller cannot tell them from a
// byte that is 0.
uint8_t TapeDrive::current_byte(uint8_t code, uint8_t subpage, size_t at) const {
  const ModePage* p = pages_.find(code, subpage);
  return p != nullptr && at < p->current.size() ? p->current[at] : 0;
}

void TapeDrive::dispatch(Command& cmd) {
  // Comes before the table lookup so that no handler can move the tape while an immediate
  // operation is still running.
  if (busy_answer(cmd)) return;
  run_entry(*this, kOpcodes[cmd.opcode()], cmd);
}

// ----- immediate operations -----

void TapeDrive::start_immediate(uint16_t code, uint32_t seconds) {
  // An operation of no length is over at once and starts no busy period.
  if (seconds == 0) return;
  busy_from_ns_ = plat::clock().now_ns();
  // Widened to 64 bits first: 5 seconds are already 5,000,000,000 nanoseconds, more than 32 bits
  // hold.
  busy_until_ns_ = busy_from_ns_ + int64_t{seconds} * 1'000'000'000;
  busy_code_ = code;
}

uint16_t TapeDrive::operation_in_progress() const {
  std::lock_guard<std::mutex> g(lock_);
  // Compares with the clock because busy_until_ns_ stays set after the time is up until the next
  // command clears it, which this const method does not do.
  return busy_until_ns_ != 0 && plat::clock().now_ns() < busy_until_ns_ ? busy_code_ : 0;
}

// Answers for the drive while an immediate operation runs. True means the command is finished;
// false lets dispatch run its handler.
bool TapeDrive::busy_answer(Command& cmd) {
  constexpr uint8_t OP_REQUEST_SENSE = 0x03;
  constexpr uint8_t OP_INQUIRY = 0x12;
  if (busy_until_ns_ == 0) return false;  // no operation runs
  const int64_t now = plat::clock().now_ns();
  // The end of an operation is noticed here, by the first command after it, and not by a timer.
  if (now >= busy_until_ns_) busy_until_ns_ = 0;
  // INQUIRY describes the device and not the medium, so it runs as usual meanwhile.
  if (busy_until_ns_ == 0 || cmd.opcode() == OP_INQUIRY) return false;
  if (cmd.opcode() != OP_REQUEST_SENSE) {
    cmd.check(key::NOT_READY, asc::NOT_READY_IN_PROGRESS);
    return true;
  }
  // The progress as a fraction of 65536 in the sense-key specific bytes.
  Sense s = make_sense(key::NO_SENSE, busy_code_);
  // With 4 of 10 seconds gone this is 26214, or 0x6666, sent as two bytes of 0x66. Since now is
  // below busy_until_ns_ here, the result stays under 65536 and fits them.
  const uint64_t done = static_cast<uint64_t>(now - busy_from_ns_) * 65536 /
                        static_cast<uint64_t>(busy_until_ns_ - busy_from_ns_);
  s.sksv = true;
  s.sks[1] = static_cast<uint8_t>(done >> 8);
  s.sks[2] = static_cast<uint8_t>(done);
  std::array<uint8_t, MAX_SENSE_LEN> b{};
  // The DESC bit of the command picks the format for this answer, whatever format the drive uses
  // for its other sense data.
  const SenseFormat f = (cmd.cdb[1] & 0x01) ? SenseFormat::Descriptor : SenseFormat::Fixed;
  const size_t n = build_sense(s, f, b);
  cmd.send(std::span(b).first(n), cmd.cdb[4]);
  return true;
}

void TapeDrive::on_reset(bool power_cycle) {
  // Removal prevention and keys do not outlive a reset, so a host has to set them up again.
  preventing_.clear();
  keys_.forget();
  busy_until_ns_ = 0;  // an operation in progress ends with the reset
  // Must come before show_partitions, which writes the cartridge's figures over the restored
  // defaults.
  pages_.restore();
  block_size_ = opt_.block_size;
  density_ = opt_.density;
  buffered_ = opt_.buffered_mode;
  set_descriptor_sense(opt_.descriptor_sense);
  show_partitions();  // the page's values are its defaults again
  // A plain reset leaves the tape where it is; only a power cycle goes back to the start.
  if (!power_cycle) return;
  to_start();
  // The cartridge stays in the drive but counts as not loaded, so a host must send LOAD before it
  // can use the medium.
  if (opt_.power_on == PowerOn::Unloaded) loaded_ = false;
}

// ----- conditions shared by the handlers -----

bool TapeDrive::ready(Command& cmd) {
  // Tests loaded_ and not cart_, because an unloaded cartridge may still be in the drive. The code
  // here sets loaded_ only with a cartridge present, so handlers use tape() after this has passed.
  if (loaded_) return true;
  cmd.check(key::NOT_READY, asc::MEDIUM_NOT_PRESENT);
  return false;
}

// Logical protection: the flags of page 0x23 byte 10 other than bit 7.
constexpr uint8_t LOGICAL_PROTECTION = 0x79;
// This bit mirrors the cartridge's own state: mode_sense writes it afresh each time, so
// protected_medium asks the cartridge instead of reading it.
constexpr uint8_t PHYSICAL_PROTECTION = 0x80;

// Either kind of protection is enough. The cartridge is tested for null because this can be asked
// about an empty drive.
bool TapeDrive::protected_medium() const {
  if (cart_ && cart_->write_protected()) return true;
  const ModePage* p = pages_.find(page_field::MEDIUM);
  return p != nullptr && (p->current[page_field::MEDIUM_FLAGS_BYTE] & LOGICAL_PROTECTION) != 0;
}

bool TapeDrive::writable(Command& cmd) {
  // Readiness comes first, so an empty drive reports a missing medium and not a protected one.
  if (!ready(cmd)) return false;
  if (!protected_medium()) return true;
  cmd.check(key::DATA_PROTECT, asc::WRITE_PROTECTED);
  return false;
}

// A write of `objects` at the position fits the cartridge's object limit;
// otherwise a volume overflow with `residue` and nothing written.
bool TapeDrive::room_for(Command& cmd, size_t objects, int64_t residue) {
  // The limit itself is allowed: with a maximum of 100 objects and position 98, two more fit and
  // three do not.
  if (pos_ + objects <= opt_.max_objects) return true;
  cmd.check(end_of_medium(key::VOLUME_OVERFLOW, residue));
  return false;
}

// After a write that succeeded: past the early-warning point the write is
// reported with EOM (the data is on the tape).
void TapeDrive::early_warning(Command& cmd) {
  // Compares the bytes used in the partition, not the number of objects, and reaching the point
  // exactly gives no warning yet.
  if (tape().used() > tape().early_warning_point()) cmd.check(end_of_medium(key::NO_SENSE, 0));
}

// The buffer written to the medium (the cartridge committed); false, with
// the write error reported, when that failed.
bool TapeDrive::commit(Command& cmd) {
  // No cartridge means nothing is waiting to be written, which counts as success.
  if (cart_ == nullptr || cart_->commit() == 0) return true;
  cmd.check(key::MEDIUM_ERROR, asc::WRITE_ERROR);
  return false;
}

int TapeDrive::flush() {
  std::lock_guard<std::mutex> g(lock_);
  // There is no command to carry sense data here, so the cartridge's own result is returned, 0 for
  // success.
  return cart_ != nullptr ? cart_->commit() : 0;
}

// ----- handlers -----

void TapeDrive::test_unit_ready(Command& cmd) { ready(cmd); }

// Byte 1 bit 0 IMMED: the drive reports at once instead of after the
// rewind; the buffer is written to the medium first either way.
void TapeDrive::rewind(Command& cmd) {
  // If the commit fails the position is kept, and the host sees the write error instead of a
  // finished rewind.
  if (!ready(cmd) || !commit(cmd)) return;
  pos_ = 0;
  part_ = 0;
  if (cmd.cdb[1] & 0x01) start_immediate(asc::OPERATION_IN_PROGRESS, opt_.rewind_seconds);
}

// The first byte stays 0. The limits belong to the drive, so no medium is needed.
void TapeDrive::read_block_limits(Command& cmd) {
  uint8_t b[6] = {0};
  put_be24(std::span<uint8_t, 3>(b + 1, 3), opt_.max_block);
  put_be16(std::span<uint8_t, 2>(b + 4, 2), opt_.min_block);
  cmd.send(b, sizeof b);
}

void TapeDrive::read6(Command& cmd) {
  bool fixed = cmd.cdb[1] & 0x01;
  bool sili = cmd.cdb[1] & 0x02;
  uint32_t count = be24_at(cmd.cdb, 2);
  // Fixed mode counts blocks of the length set by MODE SELECT, so it is meaningless while that
  // length is 0. SILI applies to variable blocks and is refused with it.
  if ((fixed && sili) || (fixed && block_size_ == 0)) return cmd.check(invalid_cdb_field(1, 0));
  // A count of 0 is a success that reads nothing and does not move, but it still needs a loaded
  // medium.
  if (!ready(cmd) || count == 0) return;
  // The product needs 64 bits: the largest count, 16,777,215, passes 32 bits with blocks of 512
  // bytes.
  uint64_t bytes = fixed ? uint64_t{count} * block_size_ : count;
  if (cmd.data_in.size() < bytes) {  // the window cannot hold the transfer
    cmd.reason = CMD_DATA_OVR;
    return;
  }
  if (fixed)
    read_fixed(cmd, count);
  else
    read_variable(cmd, count, sili);
}

// Reads one block, whatever its length, and reports any difference from the length asked for. The
// position moves past the whole block even when just its first part was wanted.
void TapeDrive::read_variable(Command& cmd, uint32_t length, bool sili) {
  if (pos_ == tape().objects()) return cmd.check(end_of_data(length));
  const Cartridge::Object& o = tape().object(pos_);
  if (o.kind == Cartridge::Kind::Filemark) {
    // The filemark is passed, so the next read starts with the object after it.
    ++pos_;
    return cmd.check(filemark_met(length));
  }
  if (!block_sound(cmd, pos_, length)) return;
  // The block as the host sees it: with its protection information when
  // it asks for it (computed for a block kept without), else without.
  const bool with_pi = protection_on(page_field::LBP_R);
  const uint32_t stored = o.size;
  // With a check value of 4 bytes, a block stored as 1028 bytes with protection is 1024 bytes to a
  // host that does not ask for it. One stored as 1024 without is 1028 to a host that does.
  const uint32_t size = o.protection && !with_pi ? stored - page_field::LBP_LEN
                        : !o.protection && with_pi ? stored + page_field::LBP_LEN
                                                   : stored;
  // Takes the larger size: the stored block is read whole even when its check value is then left
  // out, and a computed one needs space after it.
  std::vector<uint8_t> block(std::max(stored, size));
  if (tape().read(pos_, 1, std::span(block).first(stored)) != 0)
    return cmd.check(key::MEDIUM_ERROR, asc::READ_ERROR);
  if (!o.protection && with_pi)
    put_be(std::span(block).subspan(stored, page_field::LBP_LEN), crc32c(std::span(block).first(stored)));
  uint32_t n = std::min(size, length);
  std::copy_n(block.begin(), n, cmd.data_in.begin());
  ++pos_;
  cmd.transferred = n;
  // A request for 512 bytes leaves 412 with a block of 100 bytes, and gives -512 with a block of
  // 1024. The subtraction is signed for that reason.
  int64_t residue = int64_t{length} - size;  // negative: the block was longer
  // With SILI an incorrect length goes unreported, unless the block was
  // longer and the block descriptor holds a block length.
  bool report = residue != 0 && (!sili || (residue < 0 && block_size_ != 0));
  // The data has been delivered by now, so this tells the host about the length and does not undo
  // the read.
  if (report) cmd.check(incorrect_length(residue));
}

void TapeDrive::read_fixed(Command& cmd, uint32_t count) {
  // Counts the blocks that can be read in a row, reads them with a single call, and then reports
  // what ended the run.
  size_t good = 0;
  size_t end = tape().objects();
  while (good < count && pos_ + good < end) {
    const Cartridge::Object& o = tape().object(pos_ + good);
    // Fixed mode takes blocks of exactly the set length; a filemark or another length ends the
    // run.
    if (o.kind != Cartridge::Kind::Block || o.size != block_size_) break;
    if (o.protection && !block_sound(cmd, pos_ + good, int64_t(count - good))) {
      // The blocks before the corrupted one are read; it is not.
      if (tape().read(pos_, good, cmd.data_in) == 0) cmd.transferred = good * block_size_;
      // The extra 1 passes the corrupted block, so a host that goes on reading is not held up at
      // it.
      pos_ += good + 1;
      return;
    }
    ++good;
  }
  // Before the position moves, so a failed read leaves the tape where it was.
  if (tape().read(pos_, good, cmd.data_in) != 0) return cmd.check(key::MEDIUM_ERROR, asc::READ_ERROR);
  pos_ += good;
  cmd.transferred = good * block_size_;
  if (good == count) return;
  // Counted in blocks. Asked for 10 with a filemark after 3, the host gets 3 blocks and a residue
  // of 7, and the position moves by 4.
  int64_t residue = count - good;
  // Tested before the object is looked up, because there is none at the end of data.
  if (pos_ == end) return cmd.check(end_of_data(residue));
  bool filemark = tape().object(pos_).kind == Cartridge::Kind::Filemark;
  ++pos_;  // past the filemark or the block of the wrong length
  cmd.check(filemark ? filemark_met(residue) : incorrect_length(residue));
}

void TapeDrive::write6(Command& cmd) {
  bool fixed = cmd.cdb[1] & 0x01;
  uint32_t count = be24_at(cmd.cdb, 2);
  if (fixed && block_size_ == 0) return cmd.check(invalid_cdb_field(1, 0));
  // A length of 0 is let through here and ends below as a write of nothing.
  if (!fixed && count != 0 && (count > opt_.max_block || count < opt_.min_block))
    return cmd.check(invalid_cdb_field(2));
  // The order matters: a write of nothing returns before key_requested, so it never makes the
  // drive ask for a key.
  if (!writable(cmd) || count == 0 || key_requested(cmd)) return;
  uint32_t size = fixed ? block_size_ : count;
  size_t blocks = fixed ? count : 1;
  // Running out of objects refuses the whole command, whereas running out of bytes further down
  // still writes the blocks that fit.
  if (!room_for(cmd, blocks, fixed ? count : 1)) return;
  if (cmd.data_out.size() < uint64_t{size} * blocks) {
    cmd.reason = CMD_DATA_OVR;
    return;
  }
  // Protected writes: every block ends in the CRC32C of its data.
  const bool with_pi = protection_on(page_field::LBP_W);
  if (with_pi) {
    // All blocks are checked before the first is written, so a bad one at the end leaves the tape
    // untouched.
    for (size_t i = 0; i < blocks; ++i) {
      const std::span<const uint8_t> block = cmd.data_out.subspan(size_t{size} * i, size);
      // Tested first, because taking the last bytes of a block shorter than the check value would
      // be out of range.
      if (size < page_field::LBP_LEN ||
          get_be(block.last(page_field::LBP_LEN)) !=
              crc32c(block.first(size - page_field::LBP_LEN)))
        return cmd.check(key::ABORTED_COMMAND, asc::LOGICAL_BLOCK_GUARD_CHECK);
    }
  }
  uint64_t base = tape().offset_at(pos_);
  // The values are unsigned, so a position at or past the capacity must give 0 and not wrap to a
  // huge amount of room.
  uint64_t room = tape().capacity() > base ? tape().capacity() - base : 0;
  // With 10,000 bytes left and blocks of 4096, 2 of 5 fit. Those 2 are written and the residue is
  // 3. The size is not 0 here, as the checks above rule it out.
  size_t fit = static_cast<size_t>(std::min<uint64_t>(blocks, room / size));
  if (fit > 0) {
    if (tape().write_blocks(pos_, cmd.data_out, size, fit, with_pi) != 0)
      return cmd.check(key::MEDIUM_ERROR, asc::WRITE_ERROR);
    pos_ += fit;
    cmd.transferred = fit * size;
  }
  // Returns before early_warning, since this sense already carries EOM and must not be replaced by
  // the milder one.
  if (fit < blocks) return cmd.check(end_of_medium(key::VOLUME_OVERFLOW, fixed ? count - fit : count));
  early_warning(cmd);
}

// Byte 1 bit 1 WSMK (setmarks), bit 0 IMMED: without it the drive writes
// its buffer to the medium before it reports, which a count of 0 asks for
// alone.
void TapeDrive::write_filemarks6(Command& cmd) {
  if (cmd.cdb[1] & 0x02) return cmd.check(invalid_cdb_field(1, 1));  // setmarks
  const bool immediate = cmd.cdb[1] & 0x01;
  uint32_t count = be24_at(cmd.cdb, 2);
  // A count of 0 needs a loaded medium but not a writable one, because it just empties the buffer.
  if (!ready(cmd)) return;
  if (count > 0) {
    if (!writable(cmd) || !room_for(cmd, count, count)) return;
    if (tape().write_filemarks(pos_, count) != 0) return cmd.check(key::MEDIUM_ERROR, asc::WRITE_ERROR);
    pos_ += count;
  }
  // The warning comes after the commit, so a write error is not hidden behind an end-of-medium
  // report.
  if (!immediate && !commit(cmd)) return;
  if (count > 0) early_warning(cmd);
}

void TapeDrive::space6(Command& cmd) {
  // The count is a signed 24-bit number: 0xFFFFFE becomes -2 and moves backward.
  space_by_code(cmd, cmd.cdb[1] & 0x07, sign_extend24(be24_at(cmd.cdb, 2)));
}

// Codes 0 (blocks), 1 (filemarks) and 3 (end of data); sequential
// filemarks (2) and setmarks are not supported.
void TapeDrive::space_by_code(Command& cmd, uint8_t code, int64_t count) {
  if (code > 3) return cmd.check(invalid_cdb_field(1, 0));
  if (!ready(cmd)) return;
  // Each of the four codes has its action here, sequential filemarks (2) included. Code 3 ignores
  // the count.
  if (code == 0) space_blocks(cmd, count);
  if (code == 1) space_filemarks(cmd, count);
  if (code == 2) space_sequential_filemarks(cmd, count);
  if (code == 3) pos_ = tape().objects();
}

// Over sequential filemarks: to the first run of `count` filemarks in a
// row, past it (forward) or before its first filemark (backward); end of
// data and beginning of medium stop the search.  Count 0 does not move.
void TapeDrive::space_sequential_filemarks(Command& cmd, int64_t count) {
  if (count == 0) return;
  const size_t want = count > 0 ? size_t(count) : backward(count);
  // The number of filemarks before the position is also the index of the first one at or after it,
  // where a forward search begins.
  const size_t k = tape().filemarks_before(pos_);
  size_t run = 0;
  size_t prev = 0;
  if (count > 0) {
    for (size_t i = k; i < tape().filemarks(); ++i) {
      const size_t p = tape().filemark_position(i);
      // With filemarks at 5, 9 and 10 and a count of 2, the run is 1 at 5, 1 again at 9 and 2 at
      // 10, so the position becomes 11. Testing run > 0 keeps the first filemark from being
      // compared with the initial prev.
      run = run > 0 && p == prev + 1 ? run + 1 : 1;
      prev = p;
      if (run == want) {
        pos_ = p + 1;
        return;
      }
    }
    pos_ = tape().objects();
    // The residue is the full count, as a shorter run found on the way earns no credit.
    return cmd.check(end_of_data(count));
  }
  // The index is tested before it is lowered, so the unsigned value ends at 0 correctly and k = 0
  // skips the loop. On the same tape a count of -2 from position 12 stops at 9.
  for (size_t i = k; i-- > 0;) {
    const size_t p = tape().filemark_position(i);
    run = run > 0 && p + 1 == prev ? run + 1 : 1;
    prev = p;
    if (run == want) {
      pos_ = p;
      return;
    }
  }
  pos_ = 0;
  cmd.check(beginning_of_medium(int64_t(want)));
}

// Over blocks: a filemark stops the motion past it (forward) or before it
// (backward); end of data and beginning of medium stop it too.
void TapeDrive::space_blocks(Command& cmd, int64_t count) {
  size_t k = tape().filemarks_before(pos_);
  if (count >= 0) {
    // The nearest obstacle ahead: the next filemark or, with none left, the end of data.
    size_t stop = k < tape().filemarks() ? tape().filemark_position(k) : tape().objects();
    size_t avail = stop - pos_;
    if (size_t(count) <= avail) {
      pos_ += size_t(count);
      return;
    }
    // From position 3 with a filemark at 6, a count of 5 passes 3 blocks, leaves a residue of 2
    // and ends at 7.
    int64_t residue = count - int64_t(avail);
    // A filemark lies below the object count, so equality means that the end of data stopped the
    // motion.
    if (stop == tape().objects()) {
      pos_ = stop;
      return cmd.check(end_of_data(residue));
    }
    pos_ = stop + 1;
    return cmd.check(filemark_met(residue));
  }
  size_t want = backward(count);
  size_t stop = k > 0 ? tape().filemark_position(k - 1) + 1 : 0;  // first block after the filemark
  // With a filemark at 6 and position 9, 2 blocks can be passed backward. A count of -5 then
  // leaves a residue of 3 and ends at 6, on the filemark.
  size_t avail = pos_ - stop;
  if (want <= avail) {
    pos_ -= want;
    return;
  }
  int64_t residue = int64_t(want - avail);
  // No filemark lies behind, so the obstacle was the start of the partition and there is no object
  // to step over.
  if (k == 0) {
    pos_ = 0;
    return cmd.check(beginning_of_medium(residue));
  }
  pos_ = stop - 1;
  cmd.check(filemark_met(residue));
}

void TapeDrive::space_filemarks(Command& cmd, int64_t count) {
  size_t k = tape().filemarks_before(pos_);
  size_t total = tape().filemarks();
  if (count >= 0) {
    if (count == 0) return;
    if (k + size_t(count) <= total) {
      // Ends just after the last filemark counted. With 1 filemark behind and a count of 2, that
      // is index 2, the third on the tape.
      pos_ = tape().filemark_position(k + size_t(count) - 1) + 1;
      return;
    }
    pos_ = tape().objects();
    // With 4 filemarks, 1 of them behind, a count of 5 finds 3 more and leaves a residue of 2.
    return cmd.check(end_of_data(int64_t(count) - int64_t(total - k)));
  }
  size_t want = backward(count);
  if (want <= k) {
    // Ends before the filemark, so the next read meets it. With 3 behind, a count of -1 goes to
    // index 2, the nearest.
    pos_ = tape().filemark_position(k - want);
    return;
  }
  pos_ = 0;
  cmd.check(beginning_of_medium(int64_t(want - k)));
}

void TapeDrive::load_unload(Command& cmd) {
  bool load = cmd.cdb[4] & 0x01;
  bool eot = cmd.cdb[4] & 0x04;
  if (load && eot) return cmd.check(invalid_cdb_field(4, 2));
  // Asks for cart_ and not ready, because a cartridge that was unloaded but never taken out can be
  // loaded again.
  if (!cart_) return cmd.check(key::NOT_READY, asc::MEDIUM_NOT_PRESENT);
  if (!load && !preventing_.empty()) return cmd.check(key::ILLEGAL_REQUEST, asc::MEDIUM_REMOVAL_PREVENTED);
  // Comes before any state changes: when the buffer cannot be written, the tape stays loaded and
  // in place.
  if (!commit(cmd)) return;
  // Must read loaded_ before it is updated. Loading a tape that is already loaded is no change of
  // medium, and the initiator that sent the command is not told.
  if (load && !loaded_) attention_to_others_locked(asc::MEDIUM_CHANGED, cmd.initiator);
  loaded_ = load;
  pos_ = 0;
  part_ = 0;
  if (!load) keys_.forget();
  if (cmd.cdb[1] & 0x01) start_immediate(asc::OPERATION_IN_PROGRESS, opt_.load_seconds);
}

void TapeDrive::read_position(Command& cmd) {
  uint8_t sa = cmd.cdb[1] & 0x1F;
  if (sa != 0 && sa != 1 && sa != 6 && sa != 8) return cmd.check(invalid_cdb_field(1, 4));
  if (!ready(cmd)) return;
  // 0x80 marks the start of the partition and 0x40 a position past the early-warning point, judged
  // by byte offset. position_flags_ adds bits kept elsewhere in the drive.
  uint8_t flags = static_cast<uint8_t>((pos_ == 0 ? 0x80 : 0) |
                                       (tape().offset_at(pos_) > tape().early_warning_point() ? 0x40 : 0) |
                                       position_flags_);
  std::array<uint8_t, 32> b{};
  std::span<uint8_t> s(b);
  b[0] = flags;
  if (sa == 0 || sa == 1) {  // short form: partition, first and last block location
    b[1] = static_cast<uint8_t>(part_);
    // The first and last locations are equal, which tells the host that no objects are waiting in
    // the buffer.
    put_be(s.subspan(4, 4), pos_);
    put_be(s.subspan(8, 4), pos_);
    return cmd.send(s.first(20), 20);
  }
  if (sa == 6) {  // long form: partition, object number and file number
    put_be(s.subspan(4, 4), part_);
    put_be(s.subspan(8, 8), pos_);
    put_be(s.subspan(16, 8), tape().filemarks_before(pos_));
    return cmd.send(s, 32);
  }
  // The length counts the bytes after this field: 32 less the first 4 is 28, or 0x1C.
  put_be(s.subspan(2, 2), 0x1C);  // extended form
  b[1] = static_cast<uint8_t>(part_);
  put_be(s.subspan(8, 8), pos_);
  put_be(s.subspan(16, 8), pos_);
  // This form is cut to the allocation length in CDB bytes 7-8, while the other two are sent at
  // their fixed lengths.
  cmd.send(s, get_be(std::span(cmd.cdb).subspan(7, 2)));
}

void TapeDrive::mode_sense(Command& cmd, bool ten) {
  ModeHeader h;
  // Reported as not protected while nothing is loaded, even when a cartridge is still in the
  // drive.
  const bool wp = loaded_ && protected_medium();
  // The device configuration page names the partition of the position.
  if (ModePage* p = pages_.find(page_field::CONFIGURATION))
    p->current[page_field::ACTIVE_PARTITION_BYTE] = static_cast<uint8_t>(part_);
  if (ModePage* p = pages_.find(page_field::MEDIUM)) {
    uint8_t& flags = p->current[page_field::MEDIUM_FLAGS_BYTE];
    const bool physical = loaded_ && cart_->write_protected();
    // Replaces the physical bit alone and keeps the logical flags that a host may have set.
    flags = static_cast<uint8_t>((flags & ~PHYSICAL_PROTECTION) | (physical ? PHYSICAL_PROTECTION : 0));
  }
  // Buffered mode sits in bits 4 to 6: mode 1 on a protected tape gives 0x90.
  h.device_specific = static_cast<uint8_t>((wp ? 0x80 : 0) | (buffered_ & 0x07) << 4);
  h.descriptor = BlockDescriptor{density_, 0, block_size_};
  // Asked before pages_, because these pages are built at the moment of the request from the state
  // of keys_.
  if (key_exchange_sense(cmd, h)) return;
  pages_.sense(cmd, ten, h);
}

// A value the options refuse, or a block length of another multiple.
bool TapeDrive::refused(Command& cmd, const ModeSelection& sel) const {
  // With a multiple of 4, a length of 1022 is refused. A length of 0, meaning variable blocks,
  // passes for any multiple.
  if (sel.descriptor && sel.descriptor->block_length % opt_.block_length_multiple != 0) {
    cmd.check(key::ILLEGAL_REQUEST, asc::INVALID_FIELD_IN_PARAMETERS);
    return true;
  }
  for (const ModeRefusal& r : opt_.refusals) {
    const std::vector<uint8_t>* page = sel.page(pages_, r.code, r.subpage);
    // A rule applies when its page was sent, is long enough and holds exactly the refused value
    // under the mask.
    if (page == nullptr || r.at >= page->size() || ((*page)[r.at] & r.mask) != r.value) continue;
    Sense s = make_sense(key::ILLEGAL_REQUEST, asc::INVALID_FIELD_IN_PARAMETERS);
    s.sksv = true;
    // The two bytes carry the offset of the refused byte within its page, so the host can find it.
    s.sks[1] = static_cast<uint8_t>(r.at >> 8);
    s.sks[2] = static_cast<uint8_t>(r.at);
    cmd.check(s);
    return true;
  }
  return false;
}

// Reading and writing are switched separately, so the caller passes the flag of its direction. The
// option, the CRC32C method and that flag must all be set.
bool TapeDrive::protection_on(uint8_t flag) const {
  const ModePage* p = pages_.find(page_field::CONTROL, page_field::PROTECTION);
  return opt_.protection && p != nullptr &&
         p->current[page_field::LBP_METHOD_BYTE] == page_field::LBP_CRC32C &&
         (p->current[page_field::LBP_FLAGS_BYTE] & flag) != 0;
}

bool TapeDrive::block_sound(Command& cmd, size_t at, int64_t residue) {
  const Cartridge::Object& o = tape().object(at);
  // A block stored without a check value has nothing to compare and counts as sound.
  if (!o.protection) return true;
  std::vector<uint8_t> block(o.size);
  // A block that cannot be read is reported in the same way as one whose check value differs.
  if (tape().read(at, 1, block) == 0 &&
      get_be(std::span(block).last(page_field::LBP_LEN)) ==
          crc32c(std::span(block).first(o.size - page_field::LBP_LEN)))
    return true;
  Sense s = make_sense(key::MEDIUM_ERROR, asc::LOGICAL_BLOCK_GUARD_CHECK);
  s.valid = true;
  s.info = residue;
  cmd.check(s);
  return false;
}

void TapeDrive::mode_select(Command& cmd, bool ten) {
  // The key exchange and data key forms are tried first; once one has answered, the general page
  // parser does not see the list.
  if (ten && key_exchange_select(cmd)) return;
  if (data_key_select(cmd, ten)) return;
  // From here on, each check that can refuse the list comes before the first drive value is
  // changed, so a refused list leaves the settings as they were.
  ModeSelection sel;
  if (!pages_.parse_select(cmd, ten, &sel) || refused(cmd, sel)) return;
  // No more partitions than the drive makes.
  if (const std::vector<uint8_t>* part = sel.page(pages_, page_field::PARTITION);
      part != nullptr && (*part)[page_field::PARTITIONS_DEFINED] > opt_.partitions)
    return cmd.check(key::ILLEGAL_REQUEST, asc::INVALID_FIELD_IN_PARAMETERS);
  // Protection: the drive knows CRC32C only.
  if (const std::vector<uint8_t>* lbp = sel.page(pages_, page_field::CONTROL, page_field::PROTECTION);
      lbp != nullptr && (!opt_.protection ? (*lbp)[page_field::LBP_METHOD_BYTE] != 0
                                          : (*lbp)[page_field::LBP_METHOD_BYTE] > page_field::LBP_CRC32C))
    return cmd.check(key::ILLEGAL_REQUEST, asc::INVALID_FIELD_IN_PARAMETERS);
  // What the drive had, to tell the other paths when it changes.
  const uint32_t had_block_size = block_size_;
  const uint8_t had_density = density_;
  const uint8_t had_buffered = buffered_;
  if (sel.descriptor) {
    uint32_t bl = sel.descriptor->block_length;
    if (bl != 0 && (bl < opt_.min_block || bl > opt_.max_block))
      return cmd.check(key::ILLEGAL_REQUEST, asc::INVALID_FIELD_IN_PARAMETERS);
    // Density 0 and 0x7F leave the density as it is.
    const uint8_t density = sel.descriptor->density;
    if (density != 0 && density != 0x7F) density_ = density;
    // 0 selects variable blocks, and read6 and write6 then refuse the fixed form.
    block_size_ = bl;
  }
  if (sel.header) buffered_ = (sel.device_specific >> 4) & 0x07;
  if (const std::vector<uint8_t>* control = sel.page(pages_, page_field::CONTROL))
    set_descriptor_sense((*control)[page_field::D_SENSE_BYTE] & page_field::D_SENSE_BIT);
  const bool pages_changed = pages_.commit(sel);
  // A list that repeats the present values raises no attention, and the sender is left out as it
  // knows what it set.
  if (pages_changed || had_block_size != block_size_ || had_density != density_ || had_buffered != buffered_)
    attention_to_others_locked(asc::MODE_PARAMETERS_CHANGED, cmd.initiator);
  // Asks whether the settings page was sent, not whether it changed, so sending the same values
  // again can still discard the key.
  if (sel.page(pages_, page_field::ENCRYPTION, page_field::ENCRYPTION_SETTINGS) != nullptr &&
      encryption_key_discard() != 0) {
    keys_.discard();
  }
}

// ----- the key exchange -----

bool TapeDrive::host_keys() const {
  constexpr uint8_t kPathMask = 0x1C, kHostKeyManager = 0x04;
  // Compares three bits of the byte and ignores the rest: 0x05 counts as host-managed, 0x08 does
  // not.
  return opt_.encryption &&
         (current_byte(page_field::ENCRYPTION, 0, page_field::KEY_PATH_BYTE) & kPathMask) == kHostKeyManager;
}

// True stops the write before anything reaches the tape. The host sees the attention, supplies a
// key through the exchange pages and sends the write again.
bool TapeDrive::key_requested(Command& cmd) {
  constexpr uint8_t kEncrypted = 1;
  if (!host_keys() || encryption_write_mode() != kEncrypted || keys_.has_key()) return false;
  keys_.request();
  cmd.check(key::UNIT_ATTENTION, asc::KEY_REQUEST);
  return true;
}

MediumFacts TapeDrive::medium_facts() const {
  return {density_, cart_ ? cart_->name() : std::string()};
}

bool TapeDrive::key_exchange_sense(Command& cmd, const ModeHeader& h) {
  // The top two bits of CDB byte 2 ask for current, default or other values and are not part of
  // the page code.
  const uint8_t code = cmd.cdb[2] & 0x3F, subpage = cmd.cdb[3];
  const bool exchange = subpage == kovzul::kKeyManagerSubpage || subpage == kovzul::kStatusSubpage;
  if (!opt_.encryption || code != kovzul::kKeyPage || !exchange) return false;
  const bool ten = cmd.opcode() == 0x5A;
  if (!ten) {
    cmd.check(invalid_cdb_field(3));  // a message does not fit the 6-byte form
    return true;
  }
  const std::vector<uint8_t> page = subpage == kovzul::kKeyManagerSubpage ? keys_.message(medium_facts())
                                                                           : keys_.status_page(medium_facts());
  std::vector<uint8_t> out(kovzul::kModeDataPageOffset + page.size());
  kovzul::build_mode_subpage(out, subpage, page);
  // Byte 3 of the 10-byte mode header is the device-specific byte, so write protection and
  // buffered mode show here as on other pages.
  out[3] = h.device_specific;
  send_allocated(cmd, out, 7, 2);
  return true;
}

// The parameter list of a MODE SELECT(10) is as long as CDB bytes 7-8 say.
bool TapeDrive::key_exchange_select(Command& cmd) {
  if (!opt_.encryption) return false;
  // The smaller of the two, so a CDB that promises more than the host supplied cannot lead to
  // reading past the data.
  const size_t len = std::min<size_t>(get_be(std::span(cmd.cdb).subspan(7, 2)), cmd.data_out.size());
  const std::optional<ExchangePage> x = exchange_page(cmd.data_out.first(len));
  // Not an exchange page: mode_select goes on and treats the list as ordinary mode pages.
  if (!x) return false;
  // Set before the checks below, so a refused message still counts as received.
  cmd.transferred = len;
  if (!x->complete) {
    cmd.check(key::ILLEGAL_REQUEST, asc::PARAMETER_LIST_LENGTH);
    return true;
  }
  // Still true after a refusal, because the command has been answered and must not reach the page
  // parser.
  if (std::optional<Sense> refusal = keys_.select(x->subpage, x->page)) cmd.check(*refusal);
  return true;
}

}  // namespace emul
