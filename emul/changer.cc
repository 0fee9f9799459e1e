/*
 * Runs the robot side of an emulated library: the opcode picks a row in a 256-entry table, and its
 * handler passes element work to elements_ and mode page work to pages_. Handlers are reached from
 * Device::execute(), which already holds the device lock, so they must not take it again. The
 * operator calls and state queries come from outside that path and lock for themselves. An
 * operator call that changes elements gets back a unit attention code and queues it for the
 * initiators before it lets the lock go.
 */
#include "emul/changer.h"

#include "emul/log_page.h"
#include "emul/tape_drive.h"

namespace emul {
namespace {

// Appends exactly width characters, so whatever follows keeps its fixed offset: with width 8,
// "ABC" gains five blanks and a ten-character text loses its last two.
void put_padded(std::string& out, const std::string& text, size_t width) {
  std::string t = text.substr(0, width);
  t.resize(width, ' ');
  out += t;
}

// The robot reaches a drive of the library through the drive's own calls,
// each under the drive's lock.
DriveLink link_to(TapeDrive* drive) {
  // An empty bay gets a default link; the lambdas below would otherwise call through a null
  // pointer.
  if (drive == nullptr) return {};
  // The link holds a bare pointer and owns nothing, so the drive must outlive the changer. A robot
  // command holds the changer's lock when it takes the drive's, so a drive must not call the
  // changer while holding its own.
  return {[drive] { return drive->removal_prevented(); }, [drive] { return drive->remove(); },
          [drive](std::unique_ptr<Cartridge> c) { drive->insert(std::move(c)); },
          [drive] { return drive->volume(); }};
}

}  // namespace

// The two padded fields put the serial number at offset 24 whatever their text; the serial itself
// is neither cut nor padded.
std::string t10_identifier(const Identity& id) {
  std::string s;
  put_padded(s, id.vendor, 8);
  put_padded(s, id.product, 16);
  return s + id.serial;
}

// The direction matters as much as the handler: run_entry empties the data window the row does not
// name, so a data-in handler listed as None could send nothing. Reservation commands need no row
// because execute() handles them before dispatch.
const OpcodeEntry<Changer> Changer::kRows[] = {
    {0x00, "TEST UNIT READY", &Changer::test_unit_ready, DataDir::None},
    {0x03, "REQUEST SENSE", &Changer::request_sense, DataDir::In},
    {0x07, "INITIALIZE ELEMENT STATUS", &Changer::initialize, DataDir::None},
    {0x12, "INQUIRY", &Changer::inquiry, DataDir::In},
    {0x15, "MODE SELECT(6)", &Changer::mode_select6, DataDir::Out},
    {0x1A, "MODE SENSE(6)", &Changer::mode_sense6, DataDir::In},
    {0x1E, "PREVENT ALLOW MEDIUM REMOVAL", &Changer::prevent_allow, DataDir::None},
    {0x2B, "POSITION TO ELEMENT", &Changer::position, DataDir::None},
    {0x37, "INITIALIZE ELEMENT STATUS WITH RANGE", &Changer::initialize_range, DataDir::None},
    {0x4D, "LOG SENSE", &Changer::log_sense, DataDir::In},
    {0x55, "MODE SELECT(10)", &Changer::mode_select10, DataDir::Out},
    {0x5A, "MODE SENSE(10)", &Changer::mode_sense10, DataDir::In},
    {0xA0, "REPORT LUNS", &Changer::report_luns, DataDir::In},
    {0xA5, "MOVE MEDIUM", &Changer::move, DataDir::None},
    {0xA6, "EXCHANGE MEDIUM", &Changer::exchange, DataDir::None},
    {0xB8, "READ ELEMENT STATUS", &Changer::read_element_status, DataDir::In},
    {0xE7, "INITIALIZE ELEMENT STATUS WITH RANGE (vendor)", &Changer::initialize_range,
     DataDir::None},
};

// Stays below kRows, from which it is built, since statics of one file are initialised in the
// order they are defined.
const std::array<OpcodeEntry<Changer>, 256> Changer::kOpcodes = make_opcode_table(
    Changer::kRows, OpcodeEntry<Changer>{0, nullptr, &Changer::illegal_opcode, DataDir::None});

// Null for an opcode without a row, as the fallback entry has no name.
const char* Changer::opcode_name(uint8_t opcode) { return kOpcodes[opcode].name; }

uint8_t library_serial_trailer(std::string_view product) {
  static constexpr std::string_view kFourAfterTheSerial[] = {
      "KVX7722-TL", "KVX7723-TL", "06533L", "4862-MTL", "4857-TL", "4869-TL", "4855-L1U", "4855-TL"};
  // A prefix is enough, so "4855-TL" followed by further characters also gives 4, while a shorter
  // "4855-T" gives 0.
  for (std::string_view p : kFourAfterTheSerial)
    if (product.starts_with(p)) return 4;
  return 0;
}

Changer::Changer(const Identity& id) : Device(id) {}

std::unique_ptr<Changer> Changer::make(const Identity& id, const ChangerConfig& config,
                                       std::string* error) {
  // The barcode flag comes from the configuration, whatever id says, and has to be set before
  // construction because Device keeps its own copy of the identity.
  Identity with_reader = id;
  with_reader.barcode = config.barcode;
  auto c = std::make_unique<Changer>(with_reader);
  std::vector<DriveLink> links;
  // Empty bays are linked too, so a link's index stays that of its bay in config.drives.
  for (const DriveBay& bay : config.drives) links.push_back(link_to(bay.drive));
  if (!c->elements_.setup(config, std::move(links), error)) return nullptr;
  c->pages_.add(c->elements_.address_page());
  return c;
}

void Changer::dispatch(Command& cmd) { run_entry(*this, kOpcodes[cmd.opcode()], cmd); }

// The supported pages and the TapeAlert page, no flag set.
void Changer::log_sense(Command& cmd) { emul::log_sense(cmd, {tape_alert_page()}); }

void Changer::mode_select(Command& cmd, bool ten) {
  ModeSelection sel;
  // Parsing and storing are separate steps, so a list with a block descriptor is refused before
  // commit() can change a page.
  if (!pages_.parse_select(cmd, ten, &sel)) return;
  if (sel.descriptor) return cmd.check(key::ILLEGAL_REQUEST, asc::INVALID_FIELD_IN_PARAMETERS);
  pages_.commit(sel);
}

void Changer::read_element_status(Command& cmd) {
  // A canned reply bypasses the elements and the fault script; an empty one means none is set.
  if (canned_status_.empty()) return elements_.read_element_status(cmd, faults());
  send_allocated(cmd, canned_status_, 7, 3);
}

void Changer::set_element_status_reply(std::vector<uint8_t> reply) {
  std::lock_guard<std::mutex> g(lock_);
  canned_status_ = std::move(reply);
}

void Changer::attention(uint16_t code) {
  // Code 0 means nothing to report. Callers hold the lock, which rules out post_unit_attention():
  // it would lock the same mutex again.
  if (code != 0) attention_to_others_locked(code, ANY);
}

int Changer::open_door() {
  std::lock_guard<std::mutex> g(lock_);
  return elements_.open_door();
}

void Changer::close_door() {
  std::lock_guard<std::mutex> g(lock_);
  uint16_t ua = 0;
  elements_.close_door(&ua);
  attention(ua);
}

int Changer::port_insert(size_t port, const std::string& volume) {
  std::lock_guard<std::mutex> g(lock_);
  uint16_t ua = 0;
  const int rc = elements_.port_insert(port, volume, &ua);
  // Queued whatever rc is: the code stays 0 unless elements_ sets it.
  attention(ua);
  return rc;
}

int Changer::port_remove(size_t port, std::string* volume) {
  std::lock_guard<std::mutex> g(lock_);
  uint16_t ua = 0;
  const int rc = elements_.port_remove(port, volume, &ua);
  attention(ua);
  return rc;
}

void Changer::set_condition(uint16_t address, uint16_t code) {
  std::lock_guard<std::mutex> g(lock_);
  elements_.set_condition(address, code);
}

// Returns a copy, which the caller can read after the lock is released while commands go on
// changing the elements.
std::vector<ElementView> Changer::elements() const {
  std::lock_guard<std::mutex> g(lock_);
  return elements_.view();
}

std::optional<ElementView> Changer::element(uint16_t address) const {
  std::lock_guard<std::mutex> g(lock_);
  return elements_.element(address);
}

bool Changer::removal_prevented() const {
  std::lock_guard<std::mutex> g(lock_);
  return elements_.removal_prevented();
}

}  // namespace emul
