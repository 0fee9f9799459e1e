#include "emul/changer.h"

#include <algorithm>

#include "emul/bytes.h"

namespace emul {
namespace {

constexpr uint8_t ELEMENT_ADDRESS_PAGE = 0x1D;
constexpr uint8_t DATA_TRANSFER = 4;
constexpr size_t VOLUME_TAG_LEN = 36;
constexpr size_t STATUS_HEADER_LEN = 8;
constexpr size_t PAGE_HEADER_LEN = 8;

void put_padded(std::string& out, const std::string& text, size_t width) {
  std::string t = text.substr(0, width);
  t.resize(width, ' ');
  out += t;
}

ModePage element_address_page(const ChangerConfig& c) {
  ModePage p;
  p.code = ELEMENT_ADDRESS_PAGE;
  p.current.assign(20, 0);
  p.current[0] = ELEMENT_ADDRESS_PAGE;
  p.current[1] = 0x12;
  std::span<uint8_t> s(p.current);
  const ElementRange ranges[] = {c.transport, c.storage, c.import_export,
                                 {c.first_drive, static_cast<uint16_t>(c.drive_ids.size())}};
  for (size_t i = 0; i < 4; ++i) {
    put_be(s.subspan(2 + 4 * i, 2), ranges[i].first);
    put_be(s.subspan(4 + 4 * i, 2), ranges[i].count);
  }
  p.changeable.assign(p.current.size(), 0);
  p.defaults = p.current;
  return p;
}

}  // namespace

std::string t10_identifier(const Identity& id) {
  std::string s;
  put_padded(s, id.vendor, 8);
  put_padded(s, id.product, 16);
  return s + id.serial;
}

const OpcodeEntry<Changer> Changer::kRows[] = {
    {0x00, "TEST UNIT READY", &Changer::test_unit_ready, DataDir::None},
    {0x03, "REQUEST SENSE", &Changer::request_sense, DataDir::In},
    {0x12, "INQUIRY", &Changer::inquiry, DataDir::In},
    {0x15, "MODE SELECT(6)", &Changer::mode_select6, DataDir::Out},
    {0x1A, "MODE SENSE(6)", &Changer::mode_sense6, DataDir::In},
    {0x55, "MODE SELECT(10)", &Changer::mode_select10, DataDir::Out},
    {0x5A, "MODE SENSE(10)", &Changer::mode_sense10, DataDir::In},
    {0xA0, "REPORT LUNS", &Changer::report_luns, DataDir::In},
    {0xB8, "READ ELEMENT STATUS", &Changer::read_element_status, DataDir::In},
};

const std::array<OpcodeEntry<Changer>, 256> Changer::kOpcodes = make_opcode_table(
    Changer::kRows, OpcodeEntry<Changer>{0, nullptr, &Changer::illegal_opcode, DataDir::None});

const char* Changer::opcode_name(uint8_t opcode) { return kOpcodes[opcode].name; }

Changer::Changer(const Identity& id, const ChangerConfig& config) : Device(id), config_(config) {
  pages_.add(element_address_page(config_));
}

void Changer::dispatch(Command& cmd) { run_entry(*this, kOpcodes[cmd.opcode()], cmd); }

void Changer::mode_select(Command& cmd, bool ten) {
  ModeSelection sel;
  if (!pages_.parse_select(cmd, ten, &sel)) return;
  if (sel.descriptor) return cmd.check(key::ILLEGAL_REQUEST, asc::INVALID_FIELD_IN_PARAMETERS);
  pages_.commit(sel);
}

// Byte 1 bit 4 VOLTAG, bits 3-0 the element type; bytes 2-3 the starting
// address; bytes 4-5 the number of elements; byte 6 bit 0 DVCID; bytes 7-9
// the allocation length.
void Changer::read_element_status(Command& cmd) {
  const auto& c = cmd.cdb;
  bool voltag = c[1] & 0x10;
  uint8_t type = c[1] & 0x0F;
  if (type > DATA_TRANSFER) return cmd.check(invalid_cdb_field(1, 0));
  auto start = static_cast<uint16_t>(get_be(std::span(c).subspan(2, 2)));
  size_t wanted = get_be(std::span(c).subspan(4, 2));
  bool dvcid = c[6] & 0x01;

  size_t desc_len = 12 + (voltag ? VOLUME_TAG_LEN : 0) + (dvcid ? 4 + IDENTIFIER_ROOM : 0);
  std::vector<uint8_t> body;
  uint16_t first = 0, reported = 0;
  bool drives = type == 0 || type == DATA_TRANSFER;
  for (size_t i = 0; drives && i < config_.drive_ids.size() && reported < wanted; ++i) {
    auto addr = static_cast<uint16_t>(config_.first_drive + i);
    if (addr < start) continue;
    if (reported++ == 0) first = addr;
    std::vector<uint8_t> d(desc_len, 0);
    put_be(std::span(d).first(2), addr);
    d[2] = 0x08;  // ACCESS
    size_t at = 12;
    if (voltag) {
      std::fill_n(d.begin() + 12, VOLUME_TAG_LEN, ' ');
      at += VOLUME_TAG_LEN;
    }
    if (dvcid) {
      const std::string& id = config_.drive_ids[i];
      size_t n = std::min(id.size(), IDENTIFIER_ROOM);
      d[at] = 0x02;       // code set: ASCII
      d[at + 1] = 0x01;   // T10 vendor identification, logical unit
      d[at + 3] = static_cast<uint8_t>(n);
      std::copy_n(id.begin(), n, d.begin() + static_cast<long>(at + 4));
    }
    body.insert(body.end(), d.begin(), d.end());
  }

  std::vector<uint8_t> out(STATUS_HEADER_LEN, 0);
  put_be(std::span(out).first(2), first);
  put_be(std::span(out).subspan(2, 2), reported);
  if (reported > 0) {
    std::vector<uint8_t> page(PAGE_HEADER_LEN, 0);
    page[0] = DATA_TRANSFER;
    page[1] = voltag ? 0x80 : 0x00;
    put_be(std::span(page).subspan(2, 2), desc_len);
    put_be(std::span(page).subspan(5, 3), body.size());
    out.insert(out.end(), page.begin(), page.end());
    out.insert(out.end(), body.begin(), body.end());
  }
  put_be(std::span(out).subspan(5, 3), out.size() - STATUS_HEADER_LEN);
  send_allocated(cmd, out, 7, 3);
}

}  // namespace emul
