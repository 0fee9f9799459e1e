/*
 * Keeps a device's mode pages and serves MODE SENSE and MODE SELECT from them. sense() gathers the
 * matching pages and writes header, optional descriptor and pages in stored order. A select runs
 * in two steps: parse_select() checks the whole list against the current values and fills a
 * ModeSelection without touching the pages, then commit() applies it, so a refused list changes
 * nothing. Saved values live in a list parallel to the pages, and a slot number indexes both.
 */
#include "emul/mode.h"

#include <algorithm>
#include <utility>

#include "emul/bytes.h"

namespace emul {
namespace {

constexpr uint8_t ALL_PAGES = 0x3F;
constexpr uint8_t ALL_SUBPAGES = 0xFF;
constexpr uint8_t SPF = 0x40;  // sub_page format
constexpr uint8_t PS = 0x80;   // parameters savable
constexpr size_t DESCRIPTOR_LEN = 8;

enum PageControl : uint8_t { CURRENT = 0, CHANGEABLE = 1, DEFAULT = 2, SAVED = 3 };

void put_descriptor(std::vector<uint8_t>& out, const BlockDescriptor& d) {
  // Byte 4, between the two 24-bit numbers, is reserved and stays zero.
  uint8_t b[DESCRIPTOR_LEN] = {d.density};
  put_be24(std::span<uint8_t, 3>(b + 1, 3), d.blocks);
  put_be24(std::span<uint8_t, 3>(b + 5, 3), d.block_length);
  out.insert(out.end(), b, b + DESCRIPTOR_LEN);
}

// Bytes of the page header: code and length (and subpage).
size_t header_len(const ModePage& p) { return p.subpage != 0 ? 4 : 2; }

void put_page(std::vector<uint8_t>& out, const ModePage& p, const std::vector<uint8_t>& v) {
  size_t at = out.size();
  out.insert(out.end(), v.begin(), v.end());
  // The header is taken from the current bytes whatever values were asked for, so a changeable
  // mask of zeros still goes out with its page code and length. The parameters after it come from
  // v.
  size_t h = std::min(header_len(p), v.size());
  std::copy_n(p.current.begin(), h, out.begin() + static_cast<long>(at));  // a header, not a mask
}

// Whether MODE SENSE of (code, subpage) asks for page p.
bool selected(const ModePage& p, uint8_t code, uint8_t subpage) {
  bool any_code = code == ALL_PAGES;
  if (!any_code && p.code != code) return false;
  // Subpage 0xFF takes in subpage 0 too; any other value must match exactly, even when all page
  // codes are asked for.
  return subpage == ALL_SUBPAGES || p.subpage == subpage;
}

bool savable(const ModePage& p) { return !p.current.empty() && (p.current[0] & PS); }

}  // namespace

// The slots must come from the same ModePages, with no page added since.
const std::vector<uint8_t>* ModeSelection::page(const ModePages& from, uint8_t code, uint8_t subpage) const {
  for (const auto& [slot, bytes] : pages) {
    const ModePage& p = from.slot(slot);
    if (p.code == code && p.subpage == subpage) return &bytes;
  }
  return nullptr;
}

// The key puts the code above the subpage: page 0x25 subpage 0xFF gives 0x25FF, after 0x2500 for
// subpage 0. Inserting shifts later slots and can move the pages in memory, so slots and pointers
// from find() don't outlast an add().
void ModePages::add(const ModePage& page) {
  auto key = [](const ModePage& p) { return p.code << 8 | p.subpage; };
  auto it = std::find_if(pages_.begin(), pages_.end(), [&](const ModePage& p) { return key(p) >= key(page); });
  // Worked out before the insertion, which invalidates the iterator; saved_ needs the same
  // position to stay parallel.
  const size_t slot = static_cast<size_t>(it - pages_.begin());
  if (it != pages_.end() && key(*it) == key(page)) {
    *it = page;
    saved_[slot] = page.defaults;
  } else {
    pages_.insert(it, page);
    saved_.insert(saved_.begin() + static_cast<long>(slot), page.defaults);
  }
}

const std::vector<uint8_t>& ModePages::values(size_t slot, uint8_t pc) const {
  const ModePage& p = pages_[slot];
  switch (pc) {
    case CHANGEABLE: return p.changeable;
    case DEFAULT: return p.defaults;
    case SAVED: return saved_[slot];
    default: return p.current;
  }
}

void ModePages::restore() {
  // The PS bit is read from the old current bytes before they are replaced.
  for (size_t i = 0; i < pages_.size(); ++i) pages_[i].current = savable(pages_[i]) ? saved_[i] : pages_[i].defaults;
}

const ModePage* ModePages::find(uint8_t code, uint8_t subpage) const {
  for (const ModePage& p : pages_)
    if (p.code == code && p.subpage == subpage) return &p;
  return nullptr;
}

ModePage* ModePages::find(uint8_t code, uint8_t subpage) {
  // The cast is valid because this overload runs on a non-const object.
  return const_cast<ModePage*>(std::as_const(*this).find(code, subpage));
}

void ModePages::sense(Command& cmd, bool ten, const ModeHeader& header) const {
  const auto& c = cmd.cdb;
  bool dbd = c[1] & 0x08;
  uint8_t pc = c[2] >> 6;
  uint8_t code = c[2] & 0x3F;
  uint8_t subpage = c[3];
  size_t alloc = ten ? get_be(std::span(c).subspan(7, 2)) : c[4];

  std::vector<size_t> chosen;
  for (size_t i = 0; i < pages_.size(); ++i)
    if (selected(pages_[i], code, subpage)) chosen.push_back(i);
  // Page 0 stands for the header and block descriptor alone.
  bool known = (code == 0 && subpage == 0) || code == ALL_PAGES || !chosen.empty();
  if (!known) {
    // Byte 3 is blamed when the page exists with subpage 0 but not with the subpage asked for;
    // otherwise the page code in byte 2 is. find(code) looks at subpage 0 alone.
    cmd.check(invalid_cdb_field(chosen.empty() && find(code) ? 3 : 2));
    return;
  }
  // The emptiness test is needed because all_of is true for an empty list; a request for the
  // header alone has no saved values to give. One page that can't be saved refuses the whole
  // request.
  if (pc == SAVED && (chosen.empty() || !std::all_of(chosen.begin(), chosen.end(),
                                                      [&](size_t i) { return savable(pages_[i]); }))) {
    cmd.check(key::ILLEGAL_REQUEST, asc::SAVING_NOT_SUPPORTED);
    return;
  }

  std::vector<uint8_t> out(ten ? 8 : 4, 0);
  out[ten ? 2 : 1] = header.medium_type;
  out[ten ? 3 : 2] = header.device_specific;
  if (header.descriptor && !dbd) {
    out[ten ? 7 : 3] = DESCRIPTOR_LEN;
    put_descriptor(out, *header.descriptor);
  }
  for (size_t i : chosen) put_page(out, pages_[i], values(i, pc));
  // The length field doesn't count itself. With a descriptor and a 12-byte page, the 10-byte form
  // reports 8 + 8 + 12 - 2 = 26 and the 6-byte form 4 + 8 + 12 - 1 = 23.
  if (ten)
    put_be16(std::span(out).first<2>(), static_cast<uint16_t>(std::min<size_t>(out.size() - 2, 0xFFFF)));
  else
    out[0] = static_cast<uint8_t>(std::min<size_t>(out.size() - 1, 0xFF));
  cmd.send(out, alloc);
}

// The selection is filled while the list is read, so it may hold part of a refused list; use it
// after a return of true.
bool ModePages::parse_select(Command& cmd, bool ten, ModeSelection* sel) const {
  const auto& c = cmd.cdb;
  bool pf = c[1] & 0x10;
  bool sp = c[1] & 0x01;
  size_t len = ten ? get_be(std::span(c).subspan(7, 2)) : c[4];
  auto refuse = [&](uint16_t code) {
    cmd.check(key::ILLEGAL_REQUEST, code);
    return false;
  };
  // An empty list is accepted as no change and leaves sel->header false, but with SP there is
  // nothing to save and it is refused.
  if (len == 0) return !sp || refuse(asc::SAVING_NOT_SUPPORTED);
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
    bool spf = rest[0] & SPF;
    size_t h = spf ? 4 : 2;
    if (rest.size() < h) return refuse(asc::PARAMETER_LIST_LENGTH);
    // The page length leaves out the header: a length byte of 0x0E means 16 bytes, and 0x001C in
    // the subpage format means 32.
    size_t plen = h + (spf ? get_be(rest.subspan(2, 2)) : rest[1]);
    if (rest.size() < plen) return refuse(asc::PARAMETER_LIST_LENGTH);
    std::span<const uint8_t> page = rest.first(plen);
    rest = rest.subspan(plen);
    const ModePage* p = find(page[0] & 0x3F, spf ? page[1] : 0);
    // The page must have exactly the stored size, which also keeps the loop below within current
    // and changeable.
    if (!p || page.size() != p->current.size()) return refuse(asc::INVALID_FIELD_IN_PARAMETERS);
    if (sp && !savable(*p)) return refuse(asc::SAVING_NOT_SUPPORTED);
    // Starting from the current bytes keeps the stored header, with its PS bit, whatever the host
    // sent there.
    std::vector<uint8_t> next = p->current;
    for (size_t i = h; i < page.size(); ++i) {
      // A differing bit must be set in the mask. With 0x12 current and 0x16 sent, bit 0x04
      // differs: mask 0x04 lets it through, mask 0x00 refuses the list.
      if ((page[i] ^ p->current[i]) & ~p->changeable[i])
        return refuse(asc::INVALID_FIELD_IN_PARAMETERS);
      next[i] = static_cast<uint8_t>(page[i]);
    }
    // find() points into pages_, so the distance from its start is the slot.
    sel->pages.emplace_back(static_cast<size_t>(p - pages_.data()), std::move(next));
  }
  if (sp && sel->pages.empty()) return refuse(asc::SAVING_NOT_SUPPORTED);
  sel->save = sp;
  return true;
}

bool ModePages::commit(const ModeSelection& sel) {
  bool changed = false;
  for (const auto& [slot, bytes] : sel.pages) {
    // Compared before the overwrite. If a page came twice in the list, both entries are applied in
    // order and the later one stays.
    changed = changed || pages_[slot].current != bytes;
    pages_[slot].current = bytes;
    // Without SP the saved values are left alone, so restore() brings back the earlier ones for a
    // savable page.
    if (sel.save) saved_[slot] = bytes;
  }
  return changed;
}

}  // namespace emul
