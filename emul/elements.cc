/*
 * Emulates the elements of a media changer: which address holds which cartridge, and how commands
 * and the operator move them. setup has to succeed first; it builds elements_ sorted by address,
 * and the binary search in find depends on that order. A move passes resolve, can_take and
 * ready_for, which can refuse it while every cartridge is still in its place, and then take, put
 * and save, which report no errors. Drives are reached through the callbacks in drives_, indexed
 * by an element's bay. The state file records where the cartridges sit, so that a later setup can
 * restore them.
 */
#include "emul/elements.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "emul/bytes.h"
#include "emul/device.h"

namespace emul {
namespace {

constexpr uint8_t ELEMENT_ADDRESS_PAGE = 0x1D;
constexpr size_t VOLUME_TAG_LEN = 36;
constexpr size_t VOLUME_ID_LEN = 32;  // the identifier part of a volume tag
constexpr size_t BASE_DESCRIPTOR_LEN = 12;
constexpr size_t IDENTIFIER_HEADER_LEN = 4;
constexpr size_t STATUS_HEADER_LEN = 8;
constexpr size_t PAGE_HEADER_LEN = 8;
// load_state compares the whole first line with this, so a change here makes it refuse the state
// files already written.
constexpr char STATE_MAGIC[] = "MIRVELEM 1";

// Byte 2 of a descriptor.
constexpr uint8_t FULL = 0x01;
constexpr uint8_t IMP_EXP = 0x02;
constexpr uint8_t EXCEPT = 0x04;
constexpr uint8_t ACCESS = 0x08;
constexpr uint8_t EX_ENAB = 0x10;
constexpr uint8_t IN_ENAB = 0x20;
// Byte 9.
constexpr uint8_t SVALID = 0x80;
constexpr uint8_t INVERT = 0x40;

// Big-endian, as SCSI sends it: bytes 0x10 0x02 give 0x1002. It also reads at + 1, so at has to
// stay below the last index.
uint16_t be16_at(const std::array<uint8_t, MAX_CDB_LEN>& cdb, size_t at) {
  return static_cast<uint16_t>(cdb[at] << 8 | cdb[at + 1]);
}

Sense invalid_element() { return make_sense(key::ILLEGAL_REQUEST, asc::INVALID_ELEMENT_ADDRESS); }

const char* type_name(ElementType t) {
  switch (t) {
    case ElementType::Transport: return "transport";
    case ElementType::Storage: return "storage";
    case ElementType::ImportExport: return "import/export";
    case ElementType::DataTransfer: return "data transfer";
  }
  return "?";
}

// A volume tag: 1 to 32 letters, digits, '-' or '_', which is also the
// name of the cartridge's files.
bool valid_volume(const std::string& v) {
  return !v.empty() && v.size() <= VOLUME_ID_LEN && Cartridge::sanitise(v) == v;
}

std::string hex16(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%04x", v);
  return b;
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up and the state file
// ---------------------------------------------------------------------------

bool Elements::setup(const ChangerConfig& config, std::vector<DriveLink> drives,
                     std::string* error) {
  // The members are overwritten before the checks, so after a false return the library is only
  // partly built.
  config_ = config;
  drives_ = std::move(drives);
  elements_.clear();
  ports_.clear();
  // The upper limit matters because the count becomes 16 bits wide below, where 0x10000 would turn
  // into 0.
  if (drives_.size() != config_.drives.size() || drives_.size() > 0xFFFF) {
    *error = "one drive link per data transfer element";
    return false;
  }
  const struct {
    ElementType type;
    ElementRange range;
  } runs[] = {
      {ElementType::Transport, config_.transport},
      {ElementType::Storage, config_.storage},
      {ElementType::ImportExport, config_.import_export},
      {ElementType::DataTransfer, {config_.first_drive, static_cast<uint16_t>(drives_.size())}},
  };
  for (const auto& run : runs) {
    // The sum is one past the last address. First 0xFFF0 with count 0x10 gives 0x10000 and passes,
    // as the run ends at 0xFFFF; count 0x11 is refused.
    if (size_t(run.range.first) + run.range.count > 0x10000) {
      *error = std::string("the ") + type_name(run.type) + " elements run past address 0xffff";
      return false;
    }
    for (uint16_t i = 0; i < run.range.count; ++i) {
      Element e;
      e.address = static_cast<uint16_t>(run.range.first + i);
      e.type = run.type;
      // The place within the run of its type. For a data transfer element it picks the entry in
      // drives_ and config_.drives, and it stays right when the sort below moves the element.
      e.bay = i;
      elements_.push_back(std::move(e));
      // Ports are kept as addresses, not pointers, because growing and sorting elements_ moves the
      // elements.
      if (run.type == ElementType::ImportExport) ports_.push_back(elements_.back().address);
    }
  }
  // find and initialize_range need this order. It also puts equal addresses side by side, so
  // comparing neighbours catches every duplicate.
  std::sort(elements_.begin(), elements_.end(),
            [](const Element& a, const Element& b) { return a.address < b.address; });
  for (size_t i = 1; i < elements_.size(); ++i) {
    if (elements_[i].address == elements_[i - 1].address) {
      *error = "two elements at address " + hex16(elements_[i].address);
      return false;
    }
  }
  for (const ElementCondition& c : config_.conditions) {
    Element* e = find(c.address);
    if (e == nullptr) {
      *error = "a condition for address " + hex16(c.address) + ", which is no element";
      return false;
    }
    e->condition = c.code;
  }

  // Saved state counts only when the cartridges live in files, and then the configured cartridge
  // list is ignored. Otherwise the list fills the storage elements from the first on, and drives
  // that are already loaded add what they hold.
  const bool kept = !config_.state_file.empty() &&
                    config_.media.storage == Cartridge::Storage::Files &&
                    access(config_.state_file.c_str(), F_OK) == 0;
  if (kept) {
    if (!load_state(error)) return false;
  } else {
    if (config_.cartridges.size() > config_.storage.count) {
      *error = std::to_string(config_.cartridges.size()) + " cartridges for " +
               std::to_string(config_.storage.count) + " storage elements";
      return false;
    }
    for (size_t i = 0; i < config_.cartridges.size(); ++i) {
      Medium m;
      m.volume = config_.cartridges[i];
      find(static_cast<uint16_t>(config_.storage.first + i))->medium = std::move(m);
    }
    for (Element& e : elements_) {
      if (e.type != ElementType::DataTransfer || !drives_[e.bay].loaded) continue;
      std::string volume = drives_[e.bay].loaded();
      if (volume.empty()) continue;
      Medium m;
      m.volume = std::move(volume);
      e.medium = std::move(m);
    }
  }

  // The volume also names the cartridge's files, so two elements with one volume would share them.
  // The check follows both branches and so covers names from the state file and from the drives.
  std::set<std::string> volumes;
  for (const Element& e : elements_) {
    if (!e.medium) continue;
    if (!valid_volume(e.medium->volume)) {
      *error = "volume tag \"" + e.medium->volume + "\": 1 to 32 letters, digits, - or _";
      return false;
    }
    if (!volumes.insert(e.medium->volume).second) {
      *error = "volume " + e.medium->volume + " is in two places";
      return false;
    }
  }
  // On a fresh start the elements were filled from what the drives hold; only a saved state needs
  // the drives changed to match.
  return !kept || fit_drives(error);
}

// Makes every drive hold what its data transfer element says: first every
// drive gives up what it should not hold, so that a cartridge the saved
// state moved from one drive to another is free to be opened.
bool Elements::fit_drives(std::string* error) {
  auto wanted = [](const Element& e) { return e.medium ? e.medium->volume : std::string(); };
  for (const Element& e : elements_) {
    if (e.type != ElementType::DataTransfer || !drives_[e.bay].loaded) continue;
    const std::string held = drives_[e.bay].loaded();
    // What unload returns is dropped. If the saved state swaps A and B between two drives, both
    // are emptied in this pass, and the next one opens each for its new drive.
    if (!held.empty() && held != wanted(e)) drives_[e.bay].unload();
  }
  for (const Element& e : elements_) {
    if (e.type != ElementType::DataTransfer || !drives_[e.bay].loaded) continue;
    const std::string want = wanted(e);
    // A drive that should be empty was emptied by the first pass, and one that already holds the
    // right cartridge is not reloaded.
    if (want.empty() || drives_[e.bay].loaded() == want) continue;
    std::unique_ptr<Cartridge> cart = open_cartridge(want, error);
    if (cart == nullptr) return false;
    drives_[e.bay].load(std::move(cart));
  }
  return true;
}

// One line per full element: address, volume, home (or -), invert,
// imported.
void Elements::save() {
  if (config_.state_file.empty() || config_.media.storage != Cartridge::Storage::Files) return;
  std::ostringstream out;
  out << STATE_MAGIC << "\n";
  for (const Element& e : elements_) {
    if (!e.medium) continue;
    out << hex16(e.address) << ' ' << e.medium->volume << ' '
        << (e.medium->home_valid ? hex16(e.medium->home) : std::string("-")) << ' '
        << (e.medium->invert ? 1 : 0) << ' ' << (e.imported ? 1 : 0) << "\n";
  }
  const std::string text = out.str();
  // The text goes to a neighbouring file, is synced and then renamed over the real one, so an
  // interruption leaves the old state in place instead of half a file. A failure is not reported:
  // the command that called save still succeeds.
  const std::string tmp = config_.state_file + ".new";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The call stands to the left of ok so that it runs even after an earlier step failed; if close
  // were skipped, the descriptor would leak.
  ok = fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), config_.state_file.c_str()) != 0) unlink(tmp.c_str());
}

bool Elements::load_state(std::string* error) {
  std::ifstream in(config_.state_file);
  std::string line;
  const std::string where = config_.state_file + ": ";
  if (!std::getline(in, line) || line != STATE_MAGIC) {
    *error = where + "not a state file of this library";
    return false;
  }
  for (int n = 2; std::getline(in, line); ++n) {
    std::istringstream f(line);
    std::string address, volume, home;
    int invert = 0, imported = 0;
    if (!(f >> address >> volume >> home >> invert >> imported)) {
      *error =
          where + "line " + std::to_string(n) + " is not \"address volume home invert imported\"";
      return false;
    }
    char* end = nullptr;
    const unsigned long a = std::strtoul(address.c_str(), &end, 16);
    // Base 16 accepts the 0x prefix. The number has to use up the whole word, so 0x10zz is
    // refused, and 0x10000 is refused before the cast could cut it to 0.
    Element* e = a <= 0xFFFF && *end == '\0' ? find(static_cast<uint16_t>(a)) : nullptr;
    if (e == nullptr) {
      *error = where + "line " + std::to_string(n) + ": " + address +
               " is no element of the library (remove the file to start from the description)";
      return false;
    }
    Medium m;
    m.volume = volume;
    m.invert = invert != 0;
    if (home != "-") {
      m.home_valid = true;
      m.home = static_cast<uint16_t>(std::strtoul(home.c_str(), nullptr, 16));
    }
    e->medium = std::move(m);
    e->imported = imported != 0 && e->type == ElementType::ImportExport;
  }
  return true;
}

ModePage Elements::address_page() const {
  ModePage p;
  p.code = ELEMENT_ADDRESS_PAGE;
  p.current.assign(20, 0);
  p.current[0] = ELEMENT_ADDRESS_PAGE;
  // 0x12 is 18, the number of bytes that follow this one in the 20-byte page.
  p.current[1] = 0x12;
  std::span<uint8_t> s(p.current);
  const ElementRange ranges[] = {config_.transport,
                                 config_.storage,
                                 config_.import_export,
                                 {config_.first_drive, static_cast<uint16_t>(drives_.size())}};
  // Each range takes four bytes, first address and then count: storage, at i = 1, fills bytes 6 to
  // 9. The last two bytes of the page stay zero.
  for (size_t i = 0; i < 4; ++i) {
    put_be(s.subspan(2 + 4 * i, 2), ranges[i].first);
    put_be(s.subspan(4 + 4 * i, 2), ranges[i].count);
  }
  // An all-zero mask tells the host that no field of this page can be changed.
  p.changeable.assign(p.current.size(), 0);
  p.defaults = p.current;
  return p;
}

// ---------------------------------------------------------------------------
// Lookups and the shared checks
// ---------------------------------------------------------------------------

Elements::Element* Elements::find(uint16_t address) {
  return const_cast<Element*>(std::as_const(*this).find(address));
}

const Elements::Element* Elements::find(uint16_t address) const {
  // In a gap between elements lower_bound stops at the next higher one, hence the test for
  // equality. The pointer holds until setup rebuilds elements_.
  auto it = std::lower_bound(elements_.begin(), elements_.end(), address,
                             [](const Element& e, uint16_t a) { return e.address < a; });
  return it != elements_.end() && it->address == address ? &*it : nullptr;
}

bool Elements::element_fault(Command& cmd, FaultScript& faults,
                             const std::vector<uint16_t>& addresses) {
  // Returning true means that the script has already ended the command, with a bare status or with
  // sense data, and the caller has to stop there.
  const std::optional<FaultRule> f = faults.fire_element(cmd.initiator, cmd.opcode(), addresses);
  if (!f) return false;
  if (f->kind == FaultKind::Status) {
    cmd.status = f->status;
  } else {
    cmd.check(f->sense);
  }
  return true;
}

bool Elements::resolve(Command& cmd, FaultScript& faults, uint16_t transport,
                       std::initializer_list<uint16_t> addresses, bool invert) {
  // The order of the checks decides which error wins: addresses, scripted faults, door, invert.
  // After true, callers may dereference find for the listed addresses without a null test.
  // Transport 0 stands for the default one and passes even when no element has that address.
  const Element* t = find(transport);
  if (transport != 0 && (t == nullptr || t->type != ElementType::Transport)) {
    cmd.check(invalid_element());
    return false;
  }
  for (uint16_t a : addresses) {
    if (find(a) == nullptr) {
      cmd.check(invalid_element());
      return false;
    }
  }
  if (element_fault(cmd, faults, addresses)) return false;
  if (door_open_) {
    cmd.check(key::NOT_READY, asc::DOOR_OPEN);
    return false;
  }
  if (invert && !config_.invert) {
    // The invert bit sits in byte 8 of POSITION TO ELEMENT, opcode 0x2B, and in byte 10 of the
    // move and exchange commands.
    cmd.check(invalid_cdb_field(cmd.opcode() == 0x2B ? 8 : 10, 0));
    return false;
  }
  return true;
}

std::unique_ptr<Cartridge> Elements::open_cartridge(const std::string& volume, std::string* error) {
  return Cartridge::open(config_.state_dir, volume, config_.media, error);
}

bool Elements::can_take(Command& cmd, const Element& e) {
  if (!e.medium) {
    cmd.check(key::ILLEGAL_REQUEST, asc::SOURCE_EMPTY);
    return false;
  }
  const DriveLink* d = e.type == ElementType::DataTransfer ? &drives_[e.bay] : nullptr;
  if (d != nullptr && d->prevents_removal && d->prevents_removal()) {
    cmd.check(key::ILLEGAL_REQUEST, asc::REMOVAL_PREVENTED_BY_DRIVE);
    return false;
  }
  return true;
}

// A medium bound for a drive is opened before anything moves, so that a
// cartridge that cannot be opened moves nothing; one that comes out of a
// drive is handed on as it is.
bool Elements::ready_for(Command& cmd, Element& from, const Element& to) {
  // Relies on can_take having found a medium in from. One that already holds an open cartridge is
  // not opened again.
  Medium& m = *from.medium;
  const bool out_of_drive = from.type == ElementType::DataTransfer && drives_[from.bay].unload;
  if (to.type != ElementType::DataTransfer || !drives_[to.bay].load || m.held || out_of_drive)
    return true;
  std::string why;
  m.held = open_cartridge(m.volume, &why);
  if (m.held) return true;
  cmd.check(key::HARDWARE_ERROR, asc::LOAD_EJECT_FAILED);
  return false;
}

Elements::Medium Elements::take(Element& e) {
  Medium m = std::move(*e.medium);
  e.medium.reset();
  e.imported = false;
  // Only leaving a storage element sets the home, so a cartridge that goes from 0x0400 to one
  // drive and on to another still reports 0x0400 as its source.
  if (e.type == ElementType::Storage) {
    m.home_valid = true;
    m.home = e.address;
  }
  if (e.type == ElementType::DataTransfer && drives_[e.bay].unload)
    m.held = drives_[e.bay].unload();
  return m;
}

void Elements::put(Element& e, Medium m) {
  // Loading moves the cartridge out of m, so the element keeps only the volume and its marks. A
  // cartridge in memory that goes elsewhere stays with its medium instead of being closed.
  if (e.type == ElementType::DataTransfer && drives_[e.bay].load && m.held) {
    drives_[e.bay].load(std::move(m.held));
  } else if (m.held && !m.held->in_memory()) {
    m.held.reset();  // a cartridge in files is closed while it sits in the library
  }
  e.medium = std::move(m);
  e.imported = false;
}

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

void Elements::move_medium(Command& cmd, FaultScript& faults) {
  const uint16_t src = be16_at(cmd.cdb, 4), dst = be16_at(cmd.cdb, 6);
  const bool invert = cmd.cdb[10] & 0x01;
  if (!resolve(cmd, faults, be16_at(cmd.cdb, 2), {src, dst}, invert)) return;
  Element& from = *find(src);
  Element& to = *find(dst);
  if (!can_take(cmd, from)) return;
  // Moving a cartridge onto its own place succeeds and changes nothing. It has to end here, as the
  // next test would find the element full of that same cartridge.
  if (src == dst) return;
  if (to.medium) return cmd.check(key::ILLEGAL_REQUEST, asc::DESTINATION_FULL);
  if (!ready_for(cmd, from, to)) return;
  Medium m = take(from);
  // Exclusive or, so two inverted moves cancel each other.
  m.invert ^= invert;
  put(to, std::move(m));
  save();
}

void Elements::exchange_medium(Command& cmd, FaultScript& faults) {
  const uint16_t src = be16_at(cmd.cdb, 4), dst1 = be16_at(cmd.cdb, 6), dst2 = be16_at(cmd.cdb, 8);
  const bool invert1 = cmd.cdb[10] & 0x01, invert2 = cmd.cdb[10] & 0x02;
  if (!resolve(cmd, faults, be16_at(cmd.cdb, 2), {src, dst1, dst2}, invert1 || invert2)) return;
  Element& from = *find(src);
  Element& first = *find(dst1);
  Element& second = *find(dst2);
  if (!can_take(cmd, from) || !can_take(cmd, first)) return;
  if (src == dst1) return cmd.check(invalid_cdb_field(6));
  // dst2 may equal src, which makes a plain swap, since src is empty by the time it is filled.
  // dst2 equal to dst1 is refused here, because can_take found dst1 full.
  if (second.medium && dst2 != src) return cmd.check(key::ILLEGAL_REQUEST, asc::DESTINATION_FULL);
  if (!ready_for(cmd, from, first) || !ready_for(cmd, first, second)) return;
  // Both cartridges are taken before either is put, so in a swap both places are free, and a drive
  // is unloaded before it is loaded again.
  Medium a = take(from);
  Medium b = take(first);
  a.invert ^= invert1;
  b.invert ^= invert2;
  put(second, std::move(b));
  put(first, std::move(a));
  save();
}

void Elements::position_to_element(Command& cmd, FaultScript& faults) {
  // No position is stored, and the result can be ignored because resolve has already put any
  // refusal into cmd.
  resolve(cmd, faults, be16_at(cmd.cdb, 2), {be16_at(cmd.cdb, 4)}, cmd.cdb[8] & 0x01);
}

void Elements::initialize(Command& cmd, FaultScript& faults) {
  // Nothing is scanned, as elements_ is kept current by the moves; the command only runs into
  // scripted faults or an open door.
  std::vector<uint16_t> all;
  for (const Element& e : elements_) all.push_back(e.address);
  if (element_fault(cmd, faults, all)) return;
  if (door_open_) cmd.check(key::NOT_READY, asc::DOOR_OPEN);
}

void Elements::initialize_range(Command& cmd, FaultScript& faults) {
  if ((cmd.cdb[1] & 0x01) == 0) return initialize(cmd, faults);
  const uint16_t first = be16_at(cmd.cdb, 2);
  const size_t count = be16_at(cmd.cdb, 6);
  auto it = std::lower_bound(elements_.begin(), elements_.end(), first,
                             [](const Element& e, uint16_t a) { return e.address < a; });
  if (it == elements_.end() || it->address != first) return cmd.check(invalid_element());
  std::vector<uint16_t> range;
  // The count is of elements, not addresses: with elements at 1, 0x10 and 0x11, a start of 1 and a
  // count of 2 cover 1 and 0x10. A count past the end stops at the last element.
  for (; it != elements_.end() && range.size() < count; ++it) range.push_back(it->address);
  if (element_fault(cmd, faults, range)) return;
  if (door_open_) cmd.check(key::NOT_READY, asc::DOOR_OPEN);
}

void Elements::prevent_allow(Command& cmd) {
  // Kept per initiator, so an allow takes back only its sender's own prevent, and repeated
  // prevents from one initiator need a single allow.
  if (cmd.cdb[4] & 0x01) {
    preventing_.insert(cmd.initiator);
  } else {
    preventing_.erase(cmd.initiator);
  }
}

void Elements::append_descriptor(std::vector<uint8_t>& out, const Element& e, bool voltag,
                                 bool dvcid) const {
  const size_t at = out.size();
  // Each descriptor has the same length whatever the element, because the host steps through a
  // page by the one length in its header. With both options and an identifier room of 32 it is 12
  // + 36 + 4 + 32 = 84; elements that are not drives leave the identifier part zero.
  const size_t len = BASE_DESCRIPTOR_LEN + (voltag ? VOLUME_TAG_LEN : 0) +
                     (dvcid ? IDENTIFIER_HEADER_LEN + config_.identifier_room : 0);
  out.resize(at + len, 0);
  std::span<uint8_t> d(out.data() + at, len);
  put_be(d.first(2), e.address);
  uint8_t flags = e.type == ElementType::Transport ? 0 : ACCESS;
  if (e.medium) flags |= FULL;
  if (e.type == ElementType::ImportExport) flags |= IN_ENAB | EX_ENAB | (e.imported ? IMP_EXP : 0);
  if (e.condition != 0) flags |= EXCEPT;
  // An import/export element with a cartridge from port_insert and no condition gives 0x08 + 0x01
  // + 0x30 + 0x02 = 0x3B.
  d[2] = flags;
  put_be(d.subspan(4, 2), e.condition);
  if (e.medium) {
    d[9] =
        static_cast<uint8_t>((e.medium->home_valid ? SVALID : 0) | (e.medium->invert ? INVERT : 0));
    put_be(d.subspan(10, 2), e.medium->home);
  }
  size_t next = BASE_DESCRIPTOR_LEN;
  if (voltag) {
    put_text(d.subspan(next, VOLUME_ID_LEN), e.medium ? e.medium->volume : std::string());
    next += VOLUME_TAG_LEN;
  }
  if (dvcid && e.type == ElementType::DataTransfer) {
    const std::string& id = config_.drives[e.bay].identifier;
    // An identifier longer than the configured room is cut, so it cannot run past the descriptor.
    const size_t n = std::min(id.size(), config_.identifier_room);
    d[next] = 0x02;      // code set: ASCII
    d[next + 1] = 0x01;  // T10 vendor identification, logical unit
    d[next + 3] = static_cast<uint8_t>(n);
    std::copy_n(id.begin(), n, d.begin() + static_cast<long>(next + IDENTIFIER_HEADER_LEN));
  }
}

void Elements::read_element_status(Command& cmd, FaultScript& faults) {
  const auto& c = cmd.cdb;
  const bool voltag = c[1] & 0x10;
  const uint8_t type = c[1] & 0x0F;
  if (type > static_cast<uint8_t>(ElementType::DataTransfer))
    return cmd.check(invalid_cdb_field(1, 0));
  const uint16_t start = be16_at(c, 2);
  const size_t wanted = be16_at(c, 4);
  const bool dvcid = c[6] & 0x01;

  std::vector<const Element*> chosen;
  // Walks in address order, so this takes the lowest matching addresses from start on; type 0
  // matches every element.
  for (const Element& e : elements_) {
    if (chosen.size() >= wanted) break;
    if (e.address >= start && (type == 0 || static_cast<uint8_t>(e.type) == type))
      chosen.push_back(&e);
  }
  std::vector<uint16_t> named;
  for (const Element* e : chosen) named.push_back(e->address);
  if (element_fault(cmd, faults, named)) return;

  std::vector<uint8_t> out(STATUS_HEADER_LEN, 0);
  // One page per run of equal type. setup gives each type one unbroken range, so no type gets two
  // pages. Only the inner loop advances i, and it takes at least one element because run is that
  // element's type.
  for (size_t i = 0; i < chosen.size();) {
    const ElementType run = chosen[i]->type;
    const size_t page = out.size();
    out.resize(page + PAGE_HEADER_LEN, 0);
    out[page] = static_cast<uint8_t>(run);
    out[page + 1] = voltag ? 0x80 : 0x00;
    const size_t first = out.size();
    for (; i < chosen.size() && chosen[i]->type == run; ++i)
      append_descriptor(out, *chosen[i], voltag, dvcid);
    // Has to agree with the length in append_descriptor, or the host would misread the descriptors
    // after the first.
    const size_t desc_len = BASE_DESCRIPTOR_LEN + (voltag ? VOLUME_TAG_LEN : 0) +
                            (dvcid ? IDENTIFIER_HEADER_LEN + config_.identifier_room : 0);
    put_be(std::span(out).subspan(page + 2, 2), desc_len);
    put_be(std::span(out).subspan(page + 5, 3), out.size() - first);
  }
  if (!chosen.empty()) put_be(std::span(out).first(2), chosen.front()->address);
  put_be(std::span(out).subspan(2, 2), chosen.size());
  // Three storage elements with volume tags take 3 * 48 = 144 bytes, the figure in the page
  // header; with that header of 8 the report length here is 152.
  put_be(std::span(out).subspan(5, 3), out.size() - STATUS_HEADER_LEN);
  send_allocated(cmd, out, 7, 3);
}

// ---------------------------------------------------------------------------
// The operator
// ---------------------------------------------------------------------------

int Elements::open_door() {
  if (removal_prevented()) return EBUSY;
  door_open_ = true;
  return 0;
}

// The caller gets the code to announce to the hosts, or 0 when the door was not open.
void Elements::close_door(uint16_t* attention) {
  *attention = door_open_ ? asc::MEDIUM_CHANGED : 0;
  door_open_ = false;
}

int Elements::port_insert(size_t port, const std::string& volume, uint16_t* attention) {
  *attention = 0;
  // port counts the import/export elements from 0 and is not an address. A refusal leaves the
  // elements, the state file and a zero attention code.
  if (port >= ports_.size() || !valid_volume(volume)) return EINVAL;
  // Looks through the drives and storage too, which keeps the rule from setup that a volume is in
  // one place only.
  for (const Element& e : elements_)
    if (e.medium && e.medium->volume == volume) return EINVAL;
  if (removal_prevented()) return EBUSY;
  Element& e = *find(ports_[port]);
  if (e.medium) return EEXIST;
  Medium m;
  m.volume = volume;
  e.medium = std::move(m);
  e.imported = true;
  *attention = asc::IMPORT_EXPORT_ACCESSED;
  save();
  return 0;
}

int Elements::port_remove(size_t port, std::string* volume, uint16_t* attention) {
  *attention = 0;
  if (port >= ports_.size()) return EINVAL;
  if (removal_prevented()) return EBUSY;
  Element& e = *find(ports_[port]);
  // Whatever sits in the port can be removed, whether the operator or the changer put it there.
  if (!e.medium) return ENOENT;
  *volume = e.medium->volume;
  e.medium.reset();
  e.imported = false;
  *attention = asc::IMPORT_EXPORT_ACCESSED;
  save();
  return 0;
}

// An address without an element is ignored here, whereas setup refuses it. Code 0 clears the
// exception flag. The state file does not hold conditions, so the next setup goes back to the
// configured ones.
void Elements::set_condition(uint16_t address, uint16_t code) {
  if (Element* e = find(address)) e->condition = code;
}

std::vector<ElementView> Elements::view() const {
  std::vector<ElementView> out;
  for (const Element& e : elements_) out.push_back(*element(e.address));
  return out;
}

// Returns a copy, which does not follow later moves.
std::optional<ElementView> Elements::element(uint16_t address) const {
  const Element* e = find(address);
  if (e == nullptr) return std::nullopt;
  ElementView v;
  v.address = e->address;
  v.type = e->type;
  v.full = e->medium.has_value();
  v.imported = e->imported;
  v.condition = e->condition;
  if (e->medium) {
    v.volume = e->medium->volume;
    v.source_valid = e->medium->home_valid;
    v.source = e->medium->home;
    v.invert = e->medium->invert;
  }
  return v;
}

}  // namespace emul
