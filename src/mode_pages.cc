// Mode page codecs: page buffers, the MODE SENSE parser, the MODE SELECT
// list builders and the settings derived from pages.
#include "src/mode_pages.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

// Stores MODE SENSE replies in the page buffers of a mode_data and builds MODE SELECT lists back
// out of them. parse_mode_sense saves the header, block descriptor and pages; build_mode_select
// sends one of those stored pages, so the page must be in its buffer first. Subpages stay in the
// caller's own buffer, where build_mode_select_subpage rewrites the front in place. Both builders
// write their altered header back to mode_data when they succeed. The remaining functions compute
// settings from page bytes passed to them and keep no state.
thread_local uint8_t pg_save = 0;

namespace {

// Does no bounds check: the caller must know that b[at + 1] exists. The 32-bit result lets callers
// add to it without wrapping, so a length field of 0xFFFF plus 2 gives 65537.
uint32_t be16(std::span<const uint8_t> b, size_t at) { return (uint32_t(b[at]) << 8) | b[at + 1]; }

// The page buffers of mode_data, by page code.
struct PageBufferRow {
  uint8_t code;
  size_t offset;
  size_t size;
};

// Offset and size both come from the member itself, so resizing a page buffer in mode_data needs
// no change here.
#define MODE_PAGE_ROW(code, member) \
  { code, offsetof(mode_data, member), sizeof(mode_data::member) }

constexpr PageBufferRow kPageBuffers[] = {
    MODE_PAGE_ROW(0x00, page_00), MODE_PAGE_ROW(0x01, page_01), MODE_PAGE_ROW(0x02, page_02),
    MODE_PAGE_ROW(0x0A, page_0A), MODE_PAGE_ROW(0x0F, page_0F), MODE_PAGE_ROW(0x10, page_10),
    MODE_PAGE_ROW(0x11, page_11), MODE_PAGE_ROW(0x18, page_18), MODE_PAGE_ROW(0x19, page_19),
    MODE_PAGE_ROW(0x1A, page_1A), MODE_PAGE_ROW(0x1C, page_1C), MODE_PAGE_ROW(0x1D, page_1D),
    MODE_PAGE_ROW(0x1E, page_1E), MODE_PAGE_ROW(0x1F, page_1F), MODE_PAGE_ROW(0x20, page_20),
    MODE_PAGE_ROW(0x21, page_21), MODE_PAGE_ROW(0x22, page_22), MODE_PAGE_ROW(0x23, page_23),
    MODE_PAGE_ROW(0x24, page_24), MODE_PAGE_ROW(0x25, page_25), MODE_PAGE_ROW(0x2F, page_2F),
    MODE_PAGE_ROW(0x30, page_30),
};
#undef MODE_PAGE_ROW

// Pages MODE SELECT sends.
constexpr uint8_t kSelectPages[] = {0x01, 0x02, 0x0A, 0x0F, 0x10, 0x11, 0x1D,
                                    0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x25};

const PageBufferRow* find_page(uint8_t code) {
  for (const PageBufferRow& r : kPageBuffers) {
    if (r.code == code) return &r;
  }
  return nullptr;
}

// The header and block descriptor as MODE SELECT sends them: mode data
// length, medium type, write protect and speed cleared; number of blocks 0
// and, when asked, density 0x7F (keep the current density).
struct PreparedHeader {
  uint8_t header[8];
  uint8_t blk_desc[8];
  uint32_t header_len;
  uint32_t bd_len;  // as the header says
};

// Works on copies, so a builder that fails its size checks afterwards leaves md as it was.
PreparedHeader prepare_header(const mode_data& md, int form, bool keep_density) {
  PreparedHeader p{};
  std::memcpy(p.header, md.header, sizeof p.header);
  std::memcpy(p.blk_desc, md.blk_desc, sizeof p.blk_desc);
  if (form == MODE_FORM_10) {
    p.header[0] = p.header[1] = p.header[2] = 0;
    // The mask keeps bits 4-6 and drops write protect (bit 7) and speed (bits 0-3): 0x92 becomes
    // 0x10.
    p.header[3] &= 0x70;
    p.header_len = 8;
    p.bd_len = be16(p.header, 6);
  } else {
    p.header[0] = p.header[1] = 0;
    p.header[2] &= 0x70;
    p.header_len = 4;
    p.bd_len = p.header[3];
  }
  if (keep_density) p.blk_desc[0] = 0x7F;
  p.blk_desc[1] = p.blk_desc[2] = p.blk_desc[3] = 0;
  return p;
}

// After this md holds the cleared fields, and density 0x7F if that was asked for, in place of the
// values the device reported.
void commit_header(mode_data& md, const PreparedHeader& p) {
  std::memcpy(md.header, p.header, sizeof md.header);
  std::memcpy(md.blk_desc, p.blk_desc, sizeof md.blk_desc);
}

// Block descriptor bytes that fit: what the header says, at most the 8
// bytes held, at most `avail`.
uint32_t descriptor_bytes(uint32_t bd_len, size_t avail) {
  return static_cast<uint32_t>(std::min<size_t>({bd_len, MODE_BLK_DESC_SIZE, avail}));
}

}  // namespace

std::span<uint8_t> mode_page_buffer(mode_data& md, uint8_t code) {
  const PageBufferRow* r = find_page(code);
  // All unlisted codes share page_other, so each such page overwrites the start of the one before
  // it.
  if (r == nullptr) return md.page_other;
  return {reinterpret_cast<uint8_t*>(&md) + r->offset, r->size};
}

bool mode_page_listed(uint8_t code) { return find_page(code) != nullptr; }

// Compares the whole byte, so flag bits must be masked off first: 0x0F is accepted, 0x8F is not.
bool mode_select_accepted(uint8_t page) {
  return std::find(std::begin(kSelectPages), std::end(kSelectPages), page) != std::end(kSelectPages);
}

ModeSenseParse parse_mode_sense(std::span<const uint8_t> reply, int form, std::span<uint8_t> raw,
                                mode_data& md, ModePageVisitor* visitor) {
  ModeSenseParse r;
  const bool ten = form == MODE_FORM_10;
  r.header_len = ten ? 8 : 4;
  // Checked before anything is written: on EIO both md and raw are unchanged.
  if (reply.size() < r.header_len || raw.size() < r.header_len) {
    r.rc = EIO;
    return r;
  }
  std::memcpy(md.header, reply.data(), r.header_len);
  // The length field does not count itself, hence 2 more bytes in the 10-byte form and 1 more in
  // the 6-byte form.
  r.mode_len = ten ? be16(reply, 0) + 2 : reply[0] + 1u;
  r.bd_len = ten ? be16(reply, 6) : reply[3];

  // Clears raw before the copy, so reply must not overlap raw.
  std::fill(raw.begin(), raw.end(), uint8_t{0});
  const size_t n = std::min<size_t>({r.mode_len, reply.size(), raw.size()});
  std::copy_n(reply.begin(), n, raw.begin());
  r.copied = static_cast<uint32_t>(n);
  // With E2BIG the header, the descriptor and the bytes that fit are still stored, but the page
  // loop below does not run.
  if (r.mode_len > raw.size()) r.rc = E2BIG;

  if (r.bd_len != 0 && n > r.header_len) {
    std::copy_n(raw.begin() + r.header_len, descriptor_bytes(r.bd_len, n - r.header_len),
                md.blk_desc);
  }
  // Uses the full descriptor length from the header, not the 8 bytes kept, so that longer
  // descriptors are skipped as a whole.
  r.first_page = r.header_len + r.bd_len;

  // Pages, within the mode data received.
  const size_t end = n;
  for (size_t off = r.first_page; r.rc == 0 && off < end;) {
    const uint8_t code = raw[off] & 0x7F;
    // The page length byte excludes the 2-byte page header: 0x0E means 16 bytes. The added 2 also
    // makes every pass advance, even when the length byte is zero or lies past the end.
    const uint32_t length = (off + 1 < end ? raw[off + 1] : 0u) + 2u;
    std::span<uint8_t> buffer = mode_page_buffer(md, code);
    // Limited by the page, its buffer and the data received. Buffer bytes past this count keep
    // their earlier contents.
    const size_t stored = std::min<size_t>({length, buffer.size(), end - off});
    std::copy_n(raw.begin() + off, stored, buffer.begin());
    if (code == 0x1D) r.page_1d = true;
    if (visitor != nullptr) {
      // The span handed over points into md, so a visitor that needs the bytes of an unlisted page
      // must use them before the next unlisted page arrives.
      ModePageSeen seen{code,
                        static_cast<uint32_t>(off),
                        length,
                        static_cast<uint32_t>(buffer.size()),
                        mode_page_listed(code),
                        length > buffer.size(),
                        off + length > end,
                        buffer.first(stored)};
      visitor->page(seen);
    }
    off += length;
  }
  return r;
}

// Handles the 10-byte form only and does not walk pages: the reply, header included, lands in
// subpage, and first_page tells where the page starts. Bytes past the copied part are not cleared.
ModeSenseParse parse_mode_sense_subpage(std::span<const uint8_t> reply, std::span<uint8_t> subpage,
                                        mode_data& md) {
  ModeSenseParse r;
  r.header_len = 8;
  if (reply.size() < r.header_len) {
    r.rc = EIO;
    return r;
  }
  std::memcpy(md.header, reply.data(), r.header_len);
  r.mode_len = be16(reply, 0) + 2;
  r.bd_len = be16(reply, 6);
  const size_t n = std::min<size_t>({r.mode_len, reply.size(), subpage.size()});
  std::copy_n(reply.begin(), n, subpage.begin());
  r.copied = static_cast<uint32_t>(n);
  if (r.mode_len > subpage.size()) r.rc = E2BIG;
  if (r.bd_len != 0 && n > r.header_len) {
    std::copy_n(subpage.begin() + r.header_len, descriptor_bytes(r.bd_len, n - r.header_len),
                md.blk_desc);
  }
  r.first_page = r.header_len + r.bd_len;
  return r;
}

ModeSelectList build_mode_select(mode_data& md, int form, uint8_t page, bool keep_density,
                                 std::span<uint8_t> list) {
  ModeSelectList out;
  // Drops the top two bits, so 0x90 selects page 0x10.
  page &= 0x3F;
  if (!mode_select_accepted(page)) {
    out.rc = EINVAL;
    return out;
  }
  std::span<const uint8_t> stored = mode_page_buffer(md, page);
  const uint32_t page_len = stored[1] + 2u;
  const PreparedHeader p = prepare_header(md, form, keep_density);
  const uint32_t bd = descriptor_bytes(p.bd_len, MODE_BLK_DESC_SIZE);
  // For example, a 10-byte-form header of 8, a descriptor of 8 and a page with length byte 0x0E
  // make 8 + 8 + 16 = 32 bytes.
  const uint32_t total = p.header_len + bd + page_len;
  if (page_len > stored.size() || total > list.size()) {
    out.rc = EINVAL;
    return out;
  }
  commit_header(md, p);

  std::fill(list.begin(), list.end(), uint8_t{0});
  std::copy_n(p.header, p.header_len, list.begin());
  // Only the list gets the shortened length; the header committed to md keeps the length the
  // device gave.
  if (bd != p.bd_len) {
    // A longer descriptor than the 8 bytes held goes out as the 8 bytes.
    if (form == MODE_FORM_10) {
      list[6] = 0;
      list[7] = static_cast<uint8_t>(bd);
    } else {
      list[3] = static_cast<uint8_t>(bd);
    }
  }
  std::copy_n(p.blk_desc, bd, list.begin() + p.header_len);
  std::copy_n(stored.begin(), page_len, list.begin() + p.header_len + bd);
  out.length = total;
  out.ps = stored[0] >> 7;
  return out;
}

ModeSelectList build_mode_select_subpage(mode_data& md, bool keep_density,
                                         std::span<uint8_t> subpage) {
  ModeSelectList out;
  const PreparedHeader p = prepare_header(md, MODE_FORM_10, keep_density);
  const uint32_t bd = descriptor_bytes(p.bd_len, MODE_BLK_DESC_SIZE);
  if (subpage.size() < p.header_len + std::max<size_t>(bd, 4)) {
    out.rc = EINVAL;
    return out;
  }
  // The list as it will be: header, descriptor, then the stored subpage,
  // whose length field (bytes 10-11) the descriptor may overlay.
  uint8_t start[8 + MODE_BLK_DESC_SIZE];
  std::memcpy(start, p.header, 8);
  if (bd != p.bd_len) {
    start[6] = 0;
    start[7] = static_cast<uint8_t>(bd);
  }
  std::memcpy(start + 8, subpage.data() + 8, MODE_BLK_DESC_SIZE);
  std::memcpy(start + 8, p.blk_desc, bd);
  // Without a descriptor the subpage starts at byte 8 and its length field excludes its own first
  // 4 bytes: a field of 0x0010 gives 8 + 0 + 16 + 4 = 28.
  const uint32_t total = 8 + bd + be16(start, 10) + 4;
  if (total > subpage.size()) {
    out.rc = EINVAL;
    return out;
  }
  commit_header(md, p);
  std::memcpy(subpage.data(), start, 8 + bd);
  out.length = total;
  // Comes from this thread's pg_save rather than from the page, so the value must be set on the
  // calling thread beforehand.
  out.ps = pg_save;
  return out;
}

EncryptionFlags encryption_flags(std::span<const uint8_t> page24) {
  // A page too short to have byte 7 reads as both flags off; 0x09 sets both.
  const uint8_t b = page24.size() > 7 ? page24[7] : 0;
  return {static_cast<uint8_t>((b >> 3) & 1), static_cast<uint8_t>(b & 1)};
}

namespace {

enum class StateRule : uint8_t { Zero, Two, BySew, ByDiscard };

struct KeyManagerRow {
  uint8_t type;
  uint8_t method;
  StateRule state;
};

constexpr KeyManagerRow kKeyManagers[] = {
    {0x00, 0, StateRule::Zero},  {0x10, 2, StateRule::BySew}, {0x50, 3, StateRule::ByDiscard},
    {0x60, 1, StateRule::Two},   {0xFF, 4, StateRule::Two},
};
// Used for types without a row, such as 0x20. A page too short to hold the type reads as type 0x00
// and gets method 0 instead.
constexpr KeyManagerRow kOtherKeyManager = {0, 5, StateRule::Zero};

uint8_t enc_state_by(StateRule rule, uint8_t sew, uint8_t discard) {
  switch (rule) {
    case StateRule::Zero: return 0;
    case StateRule::Two: return 2;
    // An sew of 1 gives state 1, 0 gives 0, and any other value gives 2.
    case StateRule::BySew: return sew == 1 ? 1 : sew == 0 ? 0 : 2;
    case StateRule::ByDiscard: return discard != 0 ? 1 : 0;
  }
  return 0;
}

}  // namespace

KeyManagerSettings key_manager_settings(std::span<const uint8_t> page25, uint8_t sew,
                                        uint8_t enc_key_discard) {
  KeyManagerSettings s{};
  const uint8_t b21 = page25.size() > 21 ? page25[21] : 0;
  s.key_manager_type = page25.size() > 27 ? page25[27] : 0;
  // True when bits 2-4 hold 1, or when they hold 0 and bits 5-7 hold 1: 0x04, 0x24 and 0x20 give
  // 1, while 0x28 gives 0.
  s.keypath_conf = (b21 & 0x1C) == 0x04 || ((b21 & 0xE0) == 0x20 && (b21 & 0x1C) == 0) ? 1 : 0;
  const KeyManagerRow* row = &kOtherKeyManager;
  for (const KeyManagerRow& r : kKeyManagers) {
    if (r.type == s.key_manager_type) row = &r;
  }
  s.enc_method = row->method;
  s.enc_state = enc_state_by(row->state, sew, enc_key_discard);
  return s;
}

// Reads eight big-endian words from byte 2 on, so a full map takes 18 bytes. Words not wholly
// inside the page become 0: a 10-byte page fills map[0] to map[3]. The last word is also the
// return value.
uint16_t element_address_map(std::span<const uint8_t> page1d, uint16_t (&map)[8]) {
  for (size_t i = 0; i < 8; ++i) {
    const size_t at = 2 + 2 * i;
    map[i] = at + 1 < page1d.size() ? static_cast<uint16_t>(be16(page1d, at)) : 0;
  }
  return map[7];
}

// Only the sign of limit counts: 1 and 100 both give 5, and a negative limit leaves the current
// count in place.
uint8_t recovery_retry_count(int8_t limit, uint8_t current) {
  if (limit > 0) return 5;
  if (limit == 0) return 0xFF;
  return current;
}
