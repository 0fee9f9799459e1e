#include "emul/mode.h"

#include <algorithm>

#include "emul/bytes.h"

namespace emul {
namespace {

constexpr uint8_t ALL_PAGES = 0x3F;
constexpr size_t DESCRIPTOR_LEN = 8;

enum PageControl : uint8_t { CURRENT = 0, CHANGEABLE = 1, DEFAULT = 2, SAVED = 3 };

void put_descriptor(std::vector<uint8_t>& out, const BlockDescriptor& d) {
  uint8_t b[DESCRIPTOR_LEN] = {d.density};
  put_be24(std::span<uint8_t, 3>(b + 1, 3), d.blocks);
  put_be24(std::span<uint8_t, 3>(b + 5, 3), d.block_length);
  out.insert(out.end(), b, b + DESCRIPTOR_LEN);
}

void put_page(std::vector<uint8_t>& out, const ModePage& p, uint8_t pc) {
  const std::vector<uint8_t>& v = pc == CHANGEABLE ? p.changeable : pc == DEFAULT ? p.defaults : p.current;
  size_t at = out.size();
  out.insert(out.end(), v.begin(), v.end());
  if (pc == CHANGEABLE && v.size() >= 2) {  // the page code and length, not a mask
    out[at] = p.current[0] & 0x3F;
    out[at + 1] = p.current[1];
  }
}

}  // namespace

void ModePages::add(const ModePage& page) {
  auto it = std::find_if(pages_.begin(), pages_.end(),
                         [&](const ModePage& p) { return p.code >= page.code; });
  if (it != pages_.end() && it->code == page.code)
    *it = page;
  else
    pages_.insert(it, page);
}

const ModePage* ModePages::find(uint8_t code) const {
  for (const ModePage& p : pages_)
    if (p.code == code) return &p;
  return nullptr;
}

void ModePages::sense(Command& cmd, bool ten, const ModeHeader& header) const {
  const auto& c = cmd.cdb;
  bool dbd = c[1] & 0x08;
  uint8_t pc = c[2] >> 6;
  uint8_t code = c[2] & 0x3F;
  uint8_t subpage = c[3];
  size_t alloc = ten ? get_be(std::span(c).subspan(7, 2)) : c[4];

  if (pc == SAVED) {
    cmd.check(key::ILLEGAL_REQUEST, asc::SAVING_NOT_SUPPORTED);
    return;
  }
  bool all = code == ALL_PAGES && (subpage == 0 || subpage == 0xFF);
  bool known = code == 0 || find(code) != nullptr;
  if (!all && (subpage != 0 || !known)) {
    cmd.check(key::ILLEGAL_REQUEST, asc::INVALID_FIELD_IN_CDB);
    return;
  }

  std::vector<uint8_t> out(ten ? 8 : 4, 0);
  out[ten ? 2 : 1] = header.medium_type;
  out[ten ? 3 : 2] = header.device_specific;
  if (header.descriptor && !dbd) {
    out[ten ? 7 : 3] = DESCRIPTOR_LEN;
    put_descriptor(out, *header.descriptor);
  }
  for (const ModePage& p : pages_)
    if (all || p.code == code) put_page(out, p, pc);
  if (ten)
    put_be16(std::span(out).first<2>(), static_cast<uint16_t>(std::min<size_t>(out.size() - 2, 0xFFFF)));
  else
    out[0] = static_cast<uint8_t>(std::min<size_t>(out.size() - 1, 0xFF));
  cmd.send(out, alloc);
}

bool ModePages::parse_select(Command& cmd, bool ten, ModeSelection* sel) const {
  const auto& c = cmd.cdb;
  bool pf = c[1] & 0x10;
  bool sp = c[1] & 0x01;
  size_t len = ten ? get_be(std::span(c).subspan(7, 2)) : c[4];
  auto refuse = [&](uint16_t code) {
    cmd.check(key::ILLEGAL_REQUEST, code);
    return false;
  };
  if (sp) return refuse(asc::INVALID_FIELD_IN_CDB);
  if (len == 0) return true;
  if (cmd.data_out.size() < len) {
    cmd.reason = CMD_DATA_OVR;
    return false;
  }
  std::span<const uint8_t> d = cmd.data_out.first(len);
  cmd.transferred = len;
  size_t hlen = ten ? 8 : 4;
  if (len < hlen) return refuse(asc::PARAMETER_LIST_LENGTH);
  sel->header = true;
  sel->medium_type = d[ten ? 2 : 1];
  sel->device_specific = d[ten ? 3 : 2];
  size_t bdlen = ten ? get_be(d.subspan(6, 2)) : d[3];
  if (bdlen != 0 && bdlen != DESCRIPTOR_LEN) return refuse(asc::INVALID_FIELD_IN_PARAMETERS);
  if (len < hlen + bdlen) return refuse(asc::PARAMETER_LIST_LENGTH);
  if (bdlen) {
    std::span<const uint8_t> b = d.subspan(hlen, DESCRIPTOR_LEN);
    sel->descriptor = BlockDescriptor{b[0], static_cast<uint32_t>(get_be(b.subspan(1, 3))),
                                      static_cast<uint32_t>(get_be(b.subspan(5, 3)))};
  }

  std::span<const uint8_t> rest = d.subspan(hlen + bdlen);
  if (!rest.empty() && !pf) return refuse(asc::INVALID_FIELD_IN_CDB);
  while (!rest.empty()) {
    if (rest.size() < 2 || rest.size() < 2u + rest[1]) return refuse(asc::PARAMETER_LIST_LENGTH);
    std::span<const uint8_t> page = rest.first(2u + rest[1]);
    rest = rest.subspan(page.size());
    if (page[0] & 0x40) return refuse(asc::INVALID_FIELD_IN_PARAMETERS);  // subpage format
    const ModePage* p = find(page[0] & 0x3F);
    if (!p || page.size() != p->current.size()) return refuse(asc::INVALID_FIELD_IN_PARAMETERS);
    std::vector<uint8_t> next = p->current;
    for (size_t i = 2; i < page.size(); ++i) {
      if ((page[i] ^ p->current[i]) & ~p->changeable[i])
        return refuse(asc::INVALID_FIELD_IN_PARAMETERS);
      next[i] = static_cast<uint8_t>(page[i]);
    }
    sel->pages.emplace_back(static_cast<size_t>(p - pages_.data()), std::move(next));
  }
  return true;
}

void ModePages::commit(const ModeSelection& sel) {
  for (const auto& [slot, bytes] : sel.pages) pages_[slot].current = bytes;
}

}  // namespace emul
