/*
 * Executes commands for an emulated device and keeps what each initiator is still owed: sense, a
 * deferred error and queued unit attentions. Under one lock, execute() tries an injected fault,
 * then a waiting condition, then the reservations, and only then lets the subclass dispatch the
 * opcode. Resets, power cycles and lost paths rewrite the same per-initiator state, so the next
 * command on each path reports them. Functions ending in _locked, the command handlers and the
 * virtual hooks expect the lock to be held; the mutex is not recursive.
 */
#include "emul/device.h"

#include <algorithm>

#include "emul/bytes.h"

namespace emul {
namespace {

constexpr uint8_t OP_REQUEST_SENSE = 0x03;
constexpr uint8_t OP_INQUIRY = 0x12;
constexpr uint8_t OP_REPORT_LUNS = 0xA0;
constexpr size_t STD_INQUIRY_LEN = 96;

// Commands that a pending unit attention lets through.
bool passes_attention(uint8_t op) {
  // INQUIRY and REPORT LUNS leave the waiting condition queued for a later command; REQUEST SENSE
  // takes it off the queue.
  return op == OP_INQUIRY || op == OP_REQUEST_SENSE || op == OP_REPORT_LUNS;
}

// ----- VPD pages, as data -----

using PageBuilder = void (*)(const Identity&, std::vector<uint8_t>&);

void page_serial(const Identity& id, std::vector<uint8_t>& p) {
  // The page length is one byte, so the serial gives way to the trailer: with four trailing blanks
  // at most 251 characters of it remain.
  size_t n = std::min<size_t>(id.serial.size(), 255 - id.serial_trailer);
  p.insert(p.end(), id.serial.begin(), id.serial.begin() + static_cast<long>(n));
  p.insert(p.end(), id.serial_trailer, ' ');
}

void add_naa(std::vector<uint8_t>& p, uint8_t protocol, uint8_t association, uint64_t wwn) {
  // Only a target port designator (association 1) sets the bit that declares the protocol nibble
  // valid. For protocol 6 the first two bytes are 0x61 0x93 for a port and 0x61 0x03 for the
  // logical unit.
  uint8_t piv = association == 1 ? 0x80 : 0x00;
  uint8_t d[12] = {static_cast<uint8_t>(protocol << 4 | 0x01),
                   static_cast<uint8_t>(piv | association << 4 | 0x03), 0, 8};
  put_be64(std::span<uint8_t, 8>(d + 4, 8), wwn);
  p.insert(p.end(), d, d + sizeof d);
}

void page_device_id(const Identity& id, std::vector<uint8_t>& p) {
  // T10 vendor identification: vendor, product and serial number.
  std::vector<uint8_t> t10(24);
  put_text(std::span(t10).first(8), id.vendor);
  put_text(std::span(t10).subspan(8, 16), id.product);
  t10.insert(t10.end(), id.serial.begin(), id.serial.end());
  // The cap keeps the whole page within its one-byte length: 4 + 200 bytes here and two NAA
  // designators of 12 make 228. It leaves 176 characters for the serial.
  t10.resize(std::min<size_t>(t10.size(), 200));
  uint8_t h[4] = {0x02, 0x01, 0, static_cast<uint8_t>(t10.size())};
  p.insert(p.end(), h, h + 4);
  p.insert(p.end(), t10.begin(), t10.end());
  if (id.wwnn != 0) add_naa(p, id.protocol, 0, id.wwnn);
  if (id.wwpn != 0) add_naa(p, id.protocol, 1, id.wwpn);
}

void page_firmware(const Identity& id, std::vector<uint8_t>& p) {
  std::vector<uint8_t> body(39, 0);  // page bytes 4 to 42
  put_text(std::span(body).first(4), id.revision);
  // Offsets in body are page offsets less the 4-byte header that inquiry() has already put in p,
  // so 31 is page byte 35.
  put_text(std::span(body).subspan(31, 2), id.form);
  p.insert(p.end(), body.begin(), body.end());
}

// Extended INQUIRY data, of a tape drive: byte 4 the supported protection
// (SPT 1: logical block protection, when the drive offers it), the rest
// zero.
void page_extended_inquiry(const Identity& id, std::vector<uint8_t>& p) {
  std::vector<uint8_t> body(60, 0);  // page bytes 4 to 63
  body[0] = id.block_protection ? 0x01 << 3 : 0x00;
  p.insert(p.end(), body.begin(), body.end());
}

bool always(const Identity&) { return true; }
bool has_form(const Identity& id) { return !id.form.empty(); }
// The mask drops the peripheral qualifier in the top three bits.
bool is_tape(const Identity& id) { return (id.device_type & 0x1F) == 0x01; }

struct VpdPage {
  uint8_t code;
  bool (*present)(const Identity&);
  PageBuilder build;  // nullptr: the list of pages
};

// One row makes a page both answerable and listed in page 0x00, in the order given here, so keep
// the codes ascending.
constexpr VpdPage kVpdPages[] = {
    {0x00, always, nullptr},
    {0x80, always, page_serial},
    {0x83, always, page_device_id},
    {0x86, is_tape, page_extended_inquiry},
    {0xC0, has_form, page_firmware},
};

}  // namespace

Device::Device(const Identity& id)
    : identity_(id),
      reservations_([this](int initiator, uint16_t code) {
        // Reservation calls are made with the device lock held, so this queues directly;
        // post_unit_attention() would deadlock.
        queue_attention(initiators_[initiator], code, false);
      }) {}

void Device::queue_attention(Initiator& in, uint16_t code, bool front) {
  auto& q = in.attentions;
  // A code already waiting keeps its place, even when it is now asked for at the front.
  if (std::find(q.begin(), q.end(), code) != q.end()) return;
  // A full queue gives up its newest entry, so with eight waiting a reset code still gets in at
  // the front and the last one goes.
  if (q.size() == MAX_ATTENTIONS) q.pop_back();
  if (front)
    q.push_front(code);
  else
    q.push_back(code);
}

void Device::add_initiator(int initiator) {
  std::lock_guard<std::mutex> g(lock_);
  auto [it, fresh] = initiators_.try_emplace(initiator);
  // Only the first call for an initiator queues the attention; connecting it again adds none.
  if (fresh && power_on_ua_) queue_attention(it->second, asc::POWER_ON_RESET, true);
}

void Device::post_unit_attention(int initiator, uint16_t code) {
  std::lock_guard<std::mutex> g(lock_);
  if (initiator == ANY)
    attention_to_others_locked(code, ANY);
  else
    queue_attention(initiators_[initiator], code, false);
}

void Device::attention_to_others_locked(uint16_t code, int except) {
  for (auto& [id, in] : initiators_)
    if (except == ANY || id != except) queue_attention(in, code, false);
}

void Device::reset(uint16_t code) {
  std::lock_guard<std::mutex> g(lock_);
  reset_locked(code, false);
}

void Device::reset_locked(uint16_t code, bool power_cycle) {
  for (auto& [id, in] : initiators_) {
    in.has_sense = false;
    in.deferred.reset();
    // Attentions already queued survive a reset, but the reset code goes ahead of them and is
    // reported first.
    queue_attention(in, code, true);
  }
  reservations_.reset();
  on_reset(power_cycle);
}

void Device::power_cycle_locked() {
  reset_locked(asc::POWER_ON_OCCURRED, true);
  // The reset above has ended what any reset ends; this step also drops the persistent state,
  // which a plain reset must keep.
  reservations_.power_cycle();
}

void Device::power_cycle() {
  std::lock_guard<std::mutex> g(lock_);
  power_cycle_locked();
}

void Device::replace(const Identity& id) {
  std::lock_guard<std::mutex> g(lock_);
  // INQUIRY data is built from identity_ at each command, so the new identity shows at once. LUNs,
  // routes and the fault script stay, as they belong to the place and not to the drive.
  identity_ = id;
  power_cycle_locked();
}

void Device::replace(const std::string& serial) {
  std::lock_guard<std::mutex> g(lock_);
  identity_.serial = serial;
  power_cycle_locked();
}

void Device::lose_nexus_locked(int initiator) {
  Initiator& in = initiators_[initiator];
  in.has_sense = false;
  in.deferred.reset();
  // Cleared before the new code is queued, so exactly one attention, 29/00, awaits the returning
  // initiator, whatever the power-on option says.
  in.attentions.clear();
  queue_attention(in, asc::POWER_ON_RESET, true);
  reservations_.nexus_lost(initiator);
  on_nexus_loss(initiator);
}

void Device::lose_nexus(int initiator) {
  std::lock_guard<std::mutex> g(lock_);
  lose_nexus_locked(initiator);
}

void Device::drop_path(int initiator, uint8_t reason) {
  // The path is marked dead before the nexus goes; in the other order a command could arrive in
  // between and use up the 29/00.
  faults_.drop_path(initiator, reason);
  lose_nexus(initiator);
}

void Device::restore_path(int initiator) { faults_.restore_path(initiator); }

int Device::set_initiator_transport(int initiator, uint8_t protocol, uint64_t address) {
  std::lock_guard<std::mutex> g(lock_);
  return reservations_.set_transport(initiator, protocol, address);
}

void Device::set_persistent_in_reply(uint8_t action, std::vector<uint8_t> reply) {
  std::lock_guard<std::mutex> g(lock_);
  reservations_.set_canned_in(action, std::move(reply));
}

ReservationView Device::reservations() const {
  std::lock_guard<std::mutex> g(lock_);
  return reservations_.view();
}

void Device::add_lun(uint16_t lun) {
  std::lock_guard<std::mutex> g(lock_);
  // Keeps luns_ ascending and free of duplicates: adding 1 to {0, 2} puts it before the 2, and
  // adding 2 again changes nothing.
  auto it = std::lower_bound(luns_.begin(), luns_.end(), lun);
  if (it == luns_.end() || *it != lun) luns_.insert(it, lun);
}

std::vector<uint16_t> Device::luns() const {
  // Takes no lock, as report_luns() calls it with the lock held. Routes replace luns_ altogether
  // and may be in any order, hence the sort.
  if (routes_.empty()) return luns_;
  std::vector<uint16_t> out;
  for (const LunRoute& r : routes_) out.push_back(r.lun);
  std::sort(out.begin(), out.end());
  return out;
}

void Device::inject_check(Command& cmd, Initiator& in, const Sense& sense) {
  if (sense.deferred) {
    if (buffered()) {
      // Taken into the buffer, lost on the way to the medium: the error
      // belongs to this command and is reported on the next one.
      cmd.transferred = cmd.data_out.size();
      // The status stays GOOD with all data counted as moved; execute() reports this sense on the
      // next command that does not pass it.
      in.deferred = sense;
      return;
    }
    // Without a buffer no error can surface later, so it is reported on this command as a current
    // one.
    Sense current = sense;
    current.deferred = false;
    return cmd.check(current);
  }
  if (sense.key == key::MEDIUM_ERROR && sense.valid) {
    // The medium moved as far as the residue says.
    const std::optional<uint32_t> asked = count_of(cmd);
    const bool fixed = cmd.cdb[1] & 0x01;
    const bool transfer = cmd.opcode() == 0x08 || cmd.opcode() == 0x0A;
    // A negative residue counts as 0, that is, everything asked was moved.
    const uint64_t residue = sense.info < 0 ? 0 : static_cast<uint64_t>(sense.info);
    if (asked) {
      // A fixed-block READ of 10 with residue 3 moves 7 blocks; a residue of 10 or more moves none
      // and avoids an unsigned wrap.
      uint32_t moved = residue < *asked ? *asked - static_cast<uint32_t>(residue) : 0;
      // In variable-block mode the count is the length of one block, so the medium passes the
      // whole block when the residue is 0 and otherwise stays put.
      if (transfer && !fixed) moved = residue == 0 ? *asked : 0;
      if (std::optional<Command> part = with_count(cmd, moved); part && moved != 0) {
        // Runs the shortened copy for its effect on the medium. Its data windows are the caller's,
        // so data read lands there, but its status and sense are dropped in favour of the injected
        // sense set at the end.
        dispatch(*part);
        cmd.transferred = part->transferred;
      }
    }
  }
  cmd.check(sense);
}

void Device::execute(Command& cmd, const FaultRule* injected) {
  std::lock_guard<std::mutex> g(lock_);
  Initiator& in = initiators_[cmd.initiator];
  if (cmd.opcode() != OP_REQUEST_SENSE) in.has_sense = false;

  // An injected result comes before everything else, so waiting conditions stay queued and no
  // reservation is checked.
  if (injected && injected->kind == FaultKind::Status) {
    cmd.status = injected->status;
  } else if (injected && injected->kind == FaultKind::Check) {
    inject_check(cmd, in, injected->sense);
  } else if (in.deferred && !passes_attention(cmd.opcode())) {
    // Each refused command reports one condition and is not run. With a deferred error and one
    // attention waiting, two commands fail in that order and the third reaches the reservations.
    cmd.check(*in.deferred);
    in.deferred.reset();
  } else if (!in.attentions.empty() && !passes_attention(cmd.opcode())) {
    cmd.check(key::UNIT_ATTENTION, in.attentions.front());
    in.attentions.pop_front();
  } else if (reservations_.admits(cmd) && !reservations_.execute(cmd)) {
    dispatch(cmd);
  }

  // Comes before the copy below, so the sense kept for REQUEST SENSE already carries the device's
  // marks.
  if (cmd.status == STATUS_CHECK) annotate(cmd.sense);
  if (cmd.status == STATUS_CHECK && !cmd.arq) {
    in.has_sense = true;
    in.sense = cmd.sense;
  }
}

void Device::illegal_opcode(Command& cmd) { cmd.check(key::ILLEGAL_REQUEST, asc::INVALID_OPCODE); }

void Device::inquiry(Command& cmd) {
  bool evpd = cmd.cdb[1] & 0x01;
  bool cmddt = cmd.cdb[1] & 0x02;
  uint8_t page = cmd.cdb[2];
  size_t alloc = get_be(std::span(cmd.cdb).subspan(3, 2));
  if (cmddt) return cmd.check(invalid_cdb_field(1, 1));
  if (!evpd && page != 0) return cmd.check(invalid_cdb_field(2));
  const Identity& id = identity_;
  if (!evpd) {
    std::array<uint8_t, STD_INQUIRY_LEN> b{};
    b[0] = id.device_type & 0x1F;
    b[1] = id.removable ? 0x80 : 0x00;
    b[2] = 0x05;  // SPC-3
    b[3] = 0x02;  // response data format
    b[4] = STD_INQUIRY_LEN - 5;
    // The additional length counts the bytes after byte 4: 96 - 5 = 91.
    b[6] = id.changer ? 0x08 : 0x00;
    b[7] = id.wide_bus ? 0x20 : 0x00;
    put_text(std::span(b).subspan(8, 8), id.vendor);
    put_text(std::span(b).subspan(16, 16), id.product);
    put_text(std::span(b).subspan(32, 4), id.revision);
    // The order of these writes matters: the serial overwrites bytes 38-49 of this text, and the
    // barcode bit is then ORed into byte 55, where writing the text later would erase it.
    if (!id.vendor_specific.empty()) put_text(std::span(b).subspan(36, 20), id.vendor_specific, 0);
    if (id.serial_in_inquiry) put_text(std::span(b).subspan(38, 12), id.serial);
    if (id.barcode) {
      b[6] |= 0x20;
      b[55] |= 0x01;
    }
    cmd.send(b, alloc);
    return;
  }

  const VpdPage* vp = nullptr;
  for (const VpdPage& v : kVpdPages)
    if (v.code == page && v.present(id)) vp = &v;
  // A page this identity does not have is refused exactly like an unknown one.
  if (!vp) return cmd.check(invalid_cdb_field(2));
  std::vector<uint8_t> p = {static_cast<uint8_t>(id.device_type & 0x1F), page, 0, 0};
  if (vp->build) {
    vp->build(id, p);
  } else {
    for (const VpdPage& v : kVpdPages)
      if (v.present(id)) p.push_back(v.code);
  }
  // Sets the length from what the builder appended and trims the page to match: a 39-byte body
  // gives length 39 and 43 bytes in all.
  p[3] = static_cast<uint8_t>(std::min<size_t>(p.size() - 4, 255));
  p.resize(p[3] + 4u);
  cmd.send(p, alloc);
}

void send_allocated(Command& cmd, std::span<const uint8_t> bytes, size_t at, size_t width) {
  // The field must lie within the 16 CDB bytes. With at 6 and width 4, bytes 00 00 00 60 (hex)
  // allow 96 bytes.
  cmd.send(bytes, get_be(std::span(cmd.cdb).subspan(at, width)));
}

// The LUN list: 8-byte header, then one 8-byte entry per LUN (peripheral
// addressing below 256, flat space addressing above).
void Device::report_luns(Command& cmd) {
  if (cmd.cdb[2] > 2) return cmd.check(invalid_cdb_field(2));
  std::vector<uint16_t> list = luns();
  // A device with no LUN connected still reports LUN 0.
  if (list.empty()) list.push_back(0);
  std::vector<uint8_t> b(8 + 8 * list.size(), 0);
  // The length leaves out the header: three LUNs give 24 in a 32-byte reply.
  put_be32(std::span(b).first<4>(), static_cast<uint32_t>(8 * list.size()));
  for (size_t i = 0; i < list.size(); ++i) {
    uint16_t lun = list[i];
    // LUN 5 becomes 0x00 0x05 and LUN 300 (0x012C) becomes 0x41 0x2C; flat addressing has room for
    // 14 bits.
    b[8 + 8 * i] = static_cast<uint8_t>(lun < 256 ? 0 : 0x40 | (lun >> 8 & 0x3F));
    b[9 + 8 * i] = static_cast<uint8_t>(lun);
  }
  send_allocated(cmd, b, 6, 4);
}

void Device::maintenance_in(Command& cmd) {
  constexpr uint8_t SA_LUN_ROUTE = 0x19;
  constexpr size_t ROUTE_LEN = 16;
  if ((cmd.cdb[1] & 0x1F) != SA_LUN_ROUTE) return cmd.check(invalid_cdb_field(1, 4));
  if (cmd.cdb[2] != 0) return cmd.check(invalid_cdb_field(2));
  uint16_t lun = static_cast<uint16_t>(get_be(std::span(cmd.cdb).subspan(4, 2)));
  auto it = std::find_if(routes_.begin(), routes_.end(), [&](const LunRoute& r) { return r.lun == lun; });
  if (it == routes_.end()) return cmd.check(invalid_cdb_field(4));
  std::array<uint8_t, ROUTE_LEN> b{};
  // The length does not count its own four bytes, so it is 12; bytes 10 to 15 of the reply stay
  // zero.
  put_be32(std::span(b).first<4>(), ROUTE_LEN - 4);
  put_be16(std::span(b).subspan<4, 2>(), it->lun);
  b[6] = it->bus;
  b[7] = it->target;
  put_be16(std::span(b).subspan<8, 2>(), it->device_lun);
  send_allocated(cmd, b, 6, 4);
}

void Device::request_sense(Command& cmd) {
  // Called through execute() with the lock held.  The sense of the last
  // command first; else a deferred error or a unit attention waiting for
  // this initiator, which REQUEST SENSE reports and clears.
  Initiator& in = initiators_[cmd.initiator];
  Sense s;
  if (in.has_sense) {
    // Already annotated by execute(). Any deferred error or attention stays waiting for a later
    // command.
    s = in.sense;
  } else if (in.deferred) {
    s = *in.deferred;
    in.deferred.reset();
  } else if (!in.attentions.empty()) {
    s = make_sense(key::UNIT_ATTENTION, in.attentions.front());
    in.attentions.pop_front();
    // A queued attention is only a code and has not passed through execute()'s annotate step, so
    // the marks are added here.
    annotate(s);
  } else {
    // Without a pending condition the drive still tells what it announces
    // (a dump, SIM data) in the sense it returns.
    annotate(s);
  }
  in.has_sense = false;
  std::array<uint8_t, MAX_SENSE_LEN> b{};
  // The CDB's own bit selects the format here; the descriptor-sense option is not consulted.
  SenseFormat f = (cmd.cdb[1] & 0x01) ? SenseFormat::Descriptor : SenseFormat::Fixed;
  size_t n = build_sense(s, f, b);
  // The allocation length is a single byte, and 0 returns no data although the condition has been
  // cleared.
  cmd.send(std::span(b).first(n), cmd.cdb[4]);
}

}  // namespace emul
