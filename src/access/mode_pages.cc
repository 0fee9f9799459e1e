// Mode page codecs: page buffers, the MODE SENSE parser, the MODE SELECT
// list builders and the settings derived from pages.
#include "src/access/mode_pages.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "src/access/builders.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/core/models.h"

// Turns MODE SENSE replies into the page buffers of mode_data and builds MODE SELECT lists back
// from them. mode_sense unpacks a reply through mode_buf into the header, block descriptor and
// pages, then derives unit settings; a caller edits a stored page in place and mode_select sends
// it. A select therefore has to follow a sense of the same page, as in limit_recov and set_tod.
// The subpage pair works on the unit's subpage_bufp and shares only the header and descriptor.
// pg_save carries the page's PS bit to select_byte1: mode_select sets it itself, while callers of
// mode_select_subpage set it beforehand.
thread_local constinit uint8_t pg_save = 0;

namespace {

// The page buffers of mode_data, by page code.
struct PageBufferRow {
  uint8_t code;
  // Byte offset from the start of mode_data, which mode_page_buffer adds to the structure's
  // address.
  size_t offset;
  size_t size;
};

// Takes offset and size from the same member, so a page buffer resized in mode_data needs no
// change in the table.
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

// Compares the whole byte, so the caller strips the PS bit first. Null means the page has no
// buffer of its own.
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
  // Size of the header alone, 8 or 4 bytes by form; the block descriptor follows it in the list.
  uint32_t header_len;
  uint32_t bd_len;  // as the header says
};

// Works on copies, so the builders can still reject the list without having touched md. The form
// has to be the one that filled md.header, because the length, device-specific and
// descriptor-length bytes sit at different places in the two forms.
PreparedHeader prepare_header(const mode_data& md, int form, bool keep_density) {
  PreparedHeader p{};
  std::memcpy(p.header, md.header, sizeof p.header);
  std::memcpy(p.blk_desc, md.blk_desc, sizeof p.blk_desc);
  if (form == MODE_FORM_10) {
    p.header[0] = p.header[1] = p.header[2] = 0;
    // Keeps only the buffered mode bits. A device-specific byte of 0x93, for instance, goes out as
    // 0x10: write protect (0x80) and speed (0x03) are dropped.
    p.header[3] &= 0x70;
    p.header_len = 8;
    p.bd_len = static_cast<uint32_t>(get_be(p.header, 6, 2));
  } else {
    p.header[0] = p.header[1] = 0;
    p.header[2] &= 0x70;
    p.header_len = 4;
    // In the 6-byte form bytes 4 to 7 of the header copy are not part of the header and pass
    // through unchanged.
    p.bd_len = p.header[3];
  }
  if (keep_density) p.blk_desc[0] = 0x7F;
  p.blk_desc[1] = p.blk_desc[2] = p.blk_desc[3] = 0;
  return p;
}

// Makes the cleared header the stored one, so after a MODE SELECT was built md.header no longer
// holds the mode data length the drive reported.
void commit_header(mode_data& md, const PreparedHeader& p) {
  std::memcpy(md.header, p.header, sizeof md.header);
  std::memcpy(md.blk_desc, p.blk_desc, sizeof md.blk_desc);
}

// Block descriptor bytes that fit: what the header says, at most the 8
// bytes held, at most `avail`.
uint32_t descriptor_bytes(uint32_t bd_len, size_t avail) {
  // A descriptor length of 16 with 100 bytes available gives 8; a length of 8 with only 5 bytes
  // received gives 5.
  return static_cast<uint32_t>(std::min<size_t>({bd_len, MODE_BLK_DESC_SIZE, avail}));
}

}  // namespace

// The span points into md itself, so writing through it changes what the next MODE SELECT of that
// page sends. Codes without a row share page_other, where each such page overwrites the one
// before.
std::span<uint8_t> mode_page_buffer(mode_data& md, uint8_t code) {
  const PageBufferRow* r = find_page(code);
  if (r == nullptr) return md.page_other;
  return {reinterpret_cast<uint8_t*>(&md) + r->offset, r->size};
}

bool mode_page_listed(uint8_t code) { return find_page(code) != nullptr; }

// Narrower than the set of stored pages: 0x24, for example, is read and kept but refused here.
// Every accepted page has its own buffer, so build_mode_select never sends page_other.
bool mode_select_accepted(uint8_t page) {
  return std::find(std::begin(kSelectPages), std::end(kSelectPages), page) !=
         std::end(kSelectPages);
}

namespace {

// The part of a MODE SENSE reply both parsers share: the header into md,
// the mode data (cut to the bytes received and to `area`) into `area`,
// the block descriptor into md.  EIO for a reply shorter than its header,
// with nothing changed.
ModeSenseParse take_mode_data(std::span<const uint8_t> reply, int form, std::span<uint8_t> area,
                              mode_data& md) {
  ModeSenseParse r;
  const bool ten = form == MODE_FORM_10;
  r.header_len = ten ? 8 : 4;
  // The area is checked as well as the reply, since the block descriptor is later read back from
  // the area behind the header.
  if (reply.size() < r.header_len || area.size() < r.header_len) {
    r.rc = EIO;
    return r;
  }
  std::memcpy(md.header, reply.data(), r.header_len);
  // The length field does not count itself, hence 2 more bytes in the 10-byte form and 1 in the
  // 6-byte form. A 10-byte header starting 00 22 means 34 + 2 = 36 bytes of mode data.
  r.mode_len = static_cast<uint32_t>(ten ? get_be(reply, 0, 2) + 2 : reply[0] + 1u);
  r.bd_len = static_cast<uint32_t>(ten ? get_be(reply, 6, 2) : reply[3]);

  // The smallest of what the drive claims, what arrived and what fits. A claim beyond the bytes
  // received is no error here; the data is simply cut.
  const size_t n = std::min<size_t>({r.mode_len, reply.size(), area.size()});
  std::copy_n(reply.begin(), n, area.begin());
  r.copied = static_cast<uint32_t>(n);
  // Set after the copy, so on E2BIG the area holds the leading part and md already has the new
  // header; the descriptor is still taken below.
  if (r.mode_len > area.size()) r.rc = E2BIG;
  if (r.bd_len != 0 && n > r.header_len) {
    std::copy_n(area.begin() + r.header_len, descriptor_bytes(r.bd_len, n - r.header_len),
                md.blk_desc);
  }
  // Uses the descriptor length as the header states it, not the 8 bytes kept, because the pages
  // begin behind the full descriptor. The result may lie past the copied bytes; parse_mode_sense
  // then finds no page.
  r.first_page = r.header_len + r.bd_len;
  return r;
}

}  // namespace

// Rebuilds raw from the reply, then walks its pages and copies each into its buffer in md. With 36
// bytes of mode data and an 8-byte descriptor the first page is at 8 + 8 = 16; a length byte of
// 0x12 makes it 20 bytes, so the walk ends at 36.
ModeSenseParse parse_mode_sense(std::span<const uint8_t> reply, int form, std::span<uint8_t> raw,
                                mode_data& md, ModePageVisitor* visitor) {
  const size_t header_len = form == MODE_FORM_10 ? 8 : 4;
  // Clears leftovers of an earlier reply or list, but not when the reply is too short for a
  // header: that case must leave everything as it was.
  if (reply.size() >= header_len) std::fill(raw.begin(), raw.end(), uint8_t{0});
  ModeSenseParse r = take_mode_data(reply, form, raw, md);

  // Pages, within the mode data received.
  const size_t end = r.copied;
  // An E2BIG or EIO result skips the walk, so the page buffers keep their earlier contents.
  for (size_t off = r.first_page; r.rc == 0 && off < end;) {
    // Drops only the PS bit. Bit 6, which marks the subpage format, stays in the code, so page
    // 0x25 sent in that format reads as 0x65 and goes to page_other instead of overwriting
    // page_25.
    const uint8_t code = raw[off] & 0x7F;
    // The 2 added bytes are the code and length bytes themselves. They also guarantee that the
    // walk advances, even for a zero length byte or a page whose length byte was cut off.
    const uint32_t length = (off + 1 < end ? raw[off + 1] : 0u) + 2u;
    std::span<uint8_t> buffer = mode_page_buffer(md, code);
    // Cut to the buffer and to the data left: a 30-byte page with a 20-byte buffer and 25 bytes
    // remaining stores 20. Buffer bytes beyond the stored part keep their old values.
    const size_t stored = std::min<size_t>({length, buffer.size(), end - off});
    std::copy_n(raw.begin() + off, stored, buffer.begin());
    if (code == 0x1D) r.page_1d = true;
    // Called after the page is stored, so the visitor sees the copy in md, limited to the bytes
    // taken from this reply.
    if (visitor != nullptr) {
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
    // Steps by the length the page claims, not by what was stored, or the next page would be
    // looked for inside this one.
    off += length;
  }
  return r;
}

// Neither clears the buffer first nor splits it into pages: bytes behind the copied part are left
// from before. The header goes into md too, where build_mode_select_subpage picks it up.
ModeSenseParse parse_mode_sense_subpage(std::span<const uint8_t> reply, std::span<uint8_t> subpage,
                                        mode_data& md) {
  return take_mode_data(reply, MODE_FORM_10, subpage, md);
}

// Joins header, block descriptor and stored page. In the 10-byte form with an 8-byte descriptor
// and a page length byte of 0x1A, the list is 8 + 8 + 28 = 44 bytes.
ModeSelectList build_mode_select(mode_data& md, int form, uint8_t page, bool keep_density,
                                 std::span<uint8_t> list) {
  ModeSelectList out;
  page &= 0x3F;
  if (!mode_select_accepted(page)) {
    out.rc = EINVAL;
    return out;
  }
  std::span<const uint8_t> stored = mode_page_buffer(md, page);
  // Comes from the stored page, so the length is whatever the last MODE SENSE of this page left
  // there.
  const uint32_t page_len = stored[1] + 2u;
  const PreparedHeader p = prepare_header(md, form, keep_density);
  const uint32_t bd = descriptor_bytes(p.bd_len, MODE_BLK_DESC_SIZE);
  const uint32_t total = p.header_len + bd + page_len;
  // A page can claim up to 257 bytes, more than its buffer may have held when it was read. The
  // check also comes before the commit, so a refused list leaves md and the output untouched.
  if (page_len > stored.size() || total > list.size()) {
    out.rc = EINVAL;
    return out;
  }
  commit_header(md, p);

  std::fill(list.begin(), list.end(), uint8_t{0});
  std::copy_n(p.header, p.header_len, list.begin());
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
  // The PS bit the drive returned with the page tells whether it can be saved; mode_select hands
  // it on through pg_save.
  out.ps = stored[0] >> 7;
  return out;
}

// Builds the list in place, since the subpage already lies in the buffer behind its header.
// Without a descriptor only the first 8 bytes are rewritten.
ModeSelectList build_mode_select_subpage(mode_data& md, bool keep_density,
                                         std::span<uint8_t> subpage) {
  ModeSelectList out;
  const PreparedHeader p = prepare_header(md, MODE_FORM_10, keep_density);
  const uint32_t bd = descriptor_bytes(p.bd_len, MODE_BLK_DESC_SIZE);
  // With no descriptor 8 + 4 bytes are needed, the four being the subpage's own header, which
  // holds the length read below.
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
  // The final 4 are the subpage header, which its length field does not count. The encryption
  // settings subpage, with no descriptor and length 84, gives 8 + 0 + 84 + 4 = 96.
  const uint32_t total = 8 + bd + get_be(start, 10, 2) + 4;
  if (total > subpage.size()) {
    out.rc = EINVAL;
    return out;
  }
  commit_header(md, p);
  std::memcpy(subpage.data(), start, 8 + bd);
  out.length = total;
  // Unlike build_mode_select, this does not look at the stored bytes: the PS bit is the one the
  // caller put in pg_save, as encryption handling does after its sense.
  out.ps = pg_save;
  return out;
}

// Takes bits 3 and 0 of byte 7, so 0x09 sets both flags. A page without that byte gives both as 0.
EncryptionFlags encryption_flags(std::span<const uint8_t> page24) {
  const uint8_t b = page24.size() > 7 ? page24[7] : 0;
  return {static_cast<uint8_t>((b >> 3) & 1), static_cast<uint8_t>(b & 1)};
}

namespace {

// How enc_state follows from the key manager type: fixed for Zero and Two, otherwise from the
// unit's sew or enc_key_discard value.
enum class StateRule : uint8_t { Zero, Two, BySew, ByDiscard };

struct KeyManagerRow {
  uint8_t type;
  uint8_t method;
  StateRule state;
};

constexpr KeyManagerRow kKeyManagers[] = {
    {0x00, 0, StateRule::Zero}, {0x10, 2, StateRule::BySew}, {0x50, 3, StateRule::ByDiscard},
    {0x60, 1, StateRule::Two},  {0xFF, 4, StateRule::Two},
};
// Used for types without a row: type 0x20, for example, gives method 5 and state 0.
constexpr KeyManagerRow kOtherKeyManager = {0, 5, StateRule::Zero};

uint8_t enc_state_by(StateRule rule, uint8_t sew, uint8_t discard) {
  switch (rule) {
    case StateRule::Zero:
      return 0;
    case StateRule::Two:
      return 2;
    case StateRule::BySew:
      // Values of sew other than 0 and 1 give 2, the same state as the fixed rule Two.
      return sew == 1 ? 1 : sew == 0 ? 0 : 2;
    case StateRule::ByDiscard:
      return discard != 0 ? 1 : 0;
  }
  return 0;
}

}  // namespace

KeyManagerSettings key_manager_settings(std::span<const uint8_t> page25, uint8_t sew,
                                        uint8_t enc_key_discard) {
  KeyManagerSettings s{};
  const uint8_t b21 = page25.size() > 21 ? page25[21] : 0;
  s.key_manager_type = page25.size() > 27 ? page25[27] : 0;
  // True when bits 2 to 4 hold 1, or when bits 5 to 7 hold 1 and bits 2 to 4 are zero. Thus 0x24
  // and 0x20 give 1, while 0x28 gives 0.
  s.keypath_conf = (b21 & 0x1C) == 0x04 || ((b21 & 0xE0) == 0x20 && (b21 & 0x1C) == 0) ? 1 : 0;
  const KeyManagerRow* row = &kOtherKeyManager;
  for (const KeyManagerRow& r : kKeyManagers) {
    if (r.type == s.key_manager_type) row = &r;
  }
  s.enc_method = row->method;
  s.enc_state = enc_state_by(row->state, sew, enc_key_discard);
  return s;
}

// Reads eight 2-byte values from bytes 2 to 17; values outside the page become 0. The last one,
// bytes 16 and 17, is also returned and becomes num_drives in derive_settings.
uint16_t element_address_map(std::span<const uint8_t> page1d, uint16_t (&map)[8]) {
  for (size_t i = 0; i < 8; ++i) {
    const size_t at = 2 + 2 * i;
    map[i] = at + 1 < page1d.size() ? static_cast<uint16_t>(get_be(page1d, at, 2)) : 0;
  }
  return map[7];
}

// Depends on the same switch as mode_form, so the byte matches the form of the stored header.
// Changing use_md_sns_10 between the sense and this call would address the wrong byte.
uint8_t& mode_device_specific(unit* un) { return un->mode_data.header[un->use_md_sns_10 != 0 ? 3 : 2]; }

// Edits only the stored header, descriptor and page 0x10; nothing is sent until a mode_select of
// page 0x10. A fresh MODE SENSE of that page in between would overwrite the edits.
void prepare_device_configuration(unit* un) {
  constexpr uint8_t IFACE_SAS = 3;
  // A working block size of 0 is variable-block mode. With alt_vb_sili set and no SAS interface,
  // altvb_blksz goes into the descriptor in place of the 0.
  const bool dummy = un->blksz.working == 0 && un->alt_vb_sili.working != 0 && un->iface_type != IFACE_SAS;
  put_be(un->mode_data.blk_desc, 4, dummy ? un->altvb_blksz.working : un->blksz.working, 4);
  un->mode_data.page_10[14] = un->compression;
  uint8_t& dsp = mode_device_specific(un);
  // Replaces bits 4 to 6 only: 0x83 with buffering 1 becomes 0x93. prepare_header later drops the
  // other bits.
  dsp = static_cast<uint8_t>((dsp & ~0x70) | ((un->buffering.working & 7) << 4));
}

// A negative limit keeps the count the drive reported, 0 asks for the largest count the byte can
// hold, and a positive limit gives 5 whatever its size.
uint8_t recovery_retry_count(int8_t limit, uint8_t current) {
  if (limit > 0) return 5;
  if (limit == 0) return 0xFF;
  return current;
}

// The residual is clamped so the result stays between 0 and datalen: for 100 bytes, a residual of
// 60 gives 40, one of -1 gives 100 and one of 150 gives 0.
uint32_t builder_received(const unit* un, uint32_t datalen) {
  const int64_t resid = std::clamp<int64_t>(un->resid, 0, datalen);
  return static_cast<uint32_t>(datalen - resid);
}

// Clears the whole destination first, so after a short reply the rest reads as zeros and not as
// old data. Returns the bytes copied.
size_t take_data(std::span<uint8_t> dst, std::span<const uint8_t> data, uint32_t received) {
  std::fill(dst.begin(), dst.end(), uint8_t{0});
  const size_t n = std::min<size_t>({dst.size(), data.size(), received});
  std::copy_n(data.begin(), n, dst.begin());
  return n;
}

// Sleeps in the calling thread, but only when KOV_dmask has a bit of the mask set.
void debug_pause(uint32_t mask, uint64_t ticks) {
  if ((KOV_dmask & mask) != 0) delay(static_cast<clock_t_k>(ticks));
}

void trace_start_pair(unit* un, const char* tag, const char* fmt) {
  if (!kov_on(un, CL_2ND, 1)) return;
  log_msg(un, LOG_CONT, fmt, tag,
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(un->scsi_data.cmd_bufp)),
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(un->scsi_data.cmd_pktp)));
  debug_pause(0x01, ONE_SEC);
}

// ---------------------------------------------------------------------------
// The mode builders.
// ---------------------------------------------------------------------------
namespace {

// Models that get the DBD bit in every MODE SENSE.
constexpr model_set kDbdModels = model_codes({6, 7, 14, 19, 24});

// The request is exactly as long as the buffer, so E2BIG arises only when the drive's length field
// announces more than was asked for.
constexpr uint32_t SUBPAGE_SENSE_LEN = SUBPAGE_BUF_SIZE;

int mode_form(const unit* un) { return un->use_md_sns_10 != 0 ? MODE_FORM_10 : MODE_FORM_6; }

int mspg23_override(const unit* un, uint8_t page) {
  return page == 0x23 ? static_cast<int>(un->timeouts[TO_MSPG23]) : 0;
}

// For trace output only: on a 64-bit kernel just the low 32 bits of the address remain.
unsigned addr(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

void busy_wait() {
  if (KOV_wait != 0) wait_loop(KOV_wval);
}

// The traces and pauses of the two MODE SENSE builders around their command.
struct SenseTraces {
  unit* un;
  const char* tag;
  int form;

  void before() const {
    trace_start_pair(un, tag, "%s: unit->scsi_data.cmd_bufp 0x%x, unit->scsi_data.cmd_pktp 0x%x\n");
    if (kov_on(un, CL_2ND, 3)) {
      log_msg(un, LOG_CONT, "%s: Issuing io_start...\n", tag);
      debug_pause(0x20, ONE_SEC);
    }
  }
  // After the command, before its teardown.
  void after(int rc, std::span<const uint8_t> data) const {
    // Success traces are skipped for a failed command, while the optional delay further down
    // applies to both outcomes.
    if (rc == 0 && kov_on(un, CL_2ND, 1)) {
      trace_start_pair(un, tag,
                       "%s: unit->scsi_data.cmd_bufp 0x%x, unit->scsi_data.cmd_pktp 0x%x\n");
      log_msg(un, LOG_CONT, "%s_%d: unit->scsi_data.cmd_bufp->b_un.b_addr  0x%x ... \n", tag, form,
              addr(data.data()));
      if (kov_on(un, CL_2ND, 3)) debug_pause(0x01, ONE_SEC);
    }
    if ((KOV_dmask & 0x10) != 0 && kov_on(un, CL_2ND, 3)) {
      log_msg(un, LOG_CONT, "%s: Delay before destroy_cmd%d \n", tag, static_cast<int>(ONE_SEC));
      delay(static_cast<clock_t_k>(ONE_SEC));
    }
  }
  void too_long(uint32_t mode_len, size_t limit) const {
    log_msg(un, LOG_WARN, "%s_%d: Mode data length %d greater than buffer size %d\n", tag, form,
            static_cast<int>(mode_len), static_cast<int>(limit));
    busy_wait();
  }
};

// Logs the pages of a MODE SENSE reply as they are stored and takes the
// encryption flags of page 0x24 on the encrypting models.
class PageLogger : public ModePageVisitor {
 public:
  PageLogger(unit* un, const char* tag, int form) : un_(un), tag_(tag), form_(form) {}

  void page(const ModePageSeen& s) override {
    if (!s.listed && (kov_on(un_, CL_BASE, 5) || kov_on(un_, CL_MDSNS, 3))) {
      log_msg(un_, LOG_CONT, "%s_%d: Unrecognized mode page 0x%x.\n", tag_, form_, s.code);
    }
    if (kov_on(un_, CL_BASE, 6)) {
      // The two warnings exclude each other: a page that is both too long for its buffer and past
      // the mode data is reported only as too long.
      if (s.longer_than_buffer) {
        log_msg(un_, LOG_WARN,
                "%s_%d: Mode page 0x%X length %d greater than page_%X size %d (offset %d)\n", tag_,
                form_, s.code, int(s.length), s.code, int(s.buffer_size), int(s.offset));
      } else if (s.past_mode_data) {
        log_msg(un_, LOG_WARN,
                "%s_%d: Mode page 0x%X length %d at offset %d outside mode data boundary %d \n",
                tag_, form_, s.code, int(s.length), int(s.offset), int(mode_len));
      }
    }
    if (s.code == 0x24 && in_set(set_enc, un_->model_code)) {
      apply_encryption_flags(s.stored);
      KOV_LOG(un_, CL_BASE, 7, LOG_CONT, "%s_%d: encryption enable (%d) capable (%d)\n", tag_,
              form_, un_->enc_enabled, un_->enc_capable);
    }
    if (kov_on(un_, CL_BASE, 10)) dump_bytes(un_, "after ptr MODE PAGE RAW BUFFER:", s.stored);
  }

  // Turning the enabled flag off also clears enc_method and enc_state, which derive_settings
  // refreshes only while encryption is enabled; otherwise values from an earlier page 0x25 would
  // linger.
  void apply_encryption_flags(std::span<const uint8_t> page24) {
    const EncryptionFlags f = encryption_flags(page24);
    un_->enc_enabled = f.enabled;
    un_->enc_capable = f.capable;
    if (un_->enc_enabled == 0) {
      un_->enc_method = 0;
      un_->enc_state = 0;
    }
  }

  // Used only in the boundary warning. mode_sense sets it before parsing, because page() runs
  // while the parser is still working and its result is not yet available.
  uint32_t mode_len = 0;

 private:
  unit* un_;
  const char* tag_;
  int form_;
};

// What a successful MODE SENSE of `page` derives beyond the page buffers.
void derive_settings(unit* un, PageLogger& pages, const char* tag, int form, uint8_t page,
                     bool page_1d) {
  const bool enc = in_set(set_enc, un->model_code);
  if (enc && page == 0x24) {
    pages.apply_encryption_flags(un->mode_data.page_24);
    KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s_%d: Page 0x%x encryption enable (%d), capable (%d)\n",
            tag, form, page, un->enc_enabled, un->enc_capable);
  }
  // Needs enc_enabled from an earlier page 0x24, so page 0x24 has to be read before 0x25 for the
  // key manager settings to be derived. With encryption disabled the old key_manager_type and
  // keypath_conf stay.
  if (enc && un->enc_enabled != 0 && page == 0x25) {
    const KeyManagerSettings k =
        key_manager_settings(un->mode_data.page_25, un->sew, un->enc_key_discard);
    un->key_manager_type = k.key_manager_type;
    un->keypath_conf = k.keypath_conf;
    KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s_%d: key_manager_type (%x) keypath_conf (%x)\n", tag, form,
            un->key_manager_type, un->keypath_conf);
    un->enc_method = k.enc_method;
    un->enc_state = k.enc_state;
  }
  // page_1d covers a reply that contained page 0x1D although another page code was requested.
  if (un->is_smc != 0 && (page == 0x1D || page_1d)) {
    un->num_drives = element_address_map(un->mode_data.page_1D, un->elem_map);
  }
}

}  // namespace

// Sends the command through run_builder and does its parsing in the done callback. On success
// mode_buf holds the raw reply, mode_data the separate pages, and the unit the settings derived
// from them.
int mode_sense(unit* un, int flags, int page, int sns) {
  // The mask also keeps the two page-control bits of CDB byte 2 at zero, whatever the caller
  // passes.
  const uint8_t pg = static_cast<uint8_t>(page & 0x3F);
  const int form = mode_form(un);
  const char* tag = builder_row_of(BLD_MODE_SENSE).tag;
  if (kov_enter_on(un)) log_msg(un, LOG_CONT, "%s_%d: enter (Page 0x%X)\n", tag, form, pg);

  const bool ten = form == MODE_FORM_10;
  const uint32_t len = ten ? MODE_SENSE10_LEN : MODE_SENSE6_LEN;
  uint8_t cdb[10] = {};
  cdb[1] = in_set(kDbdModels, un->model_code) ? 0x08 : 0;
  cdb[2] = pg;  // current values
  if (ten) {
    put_be(cdb, 7, len, 2);
  } else {
    cdb[4] = static_cast<uint8_t>(len);
  }
  const BuilderCall call{.flags = flags,
                         .alt_form = ten,
                         .cdb = cdb,
                         .datalen = len,
                         .snsmode = sns,
                         .time_ovr = mspg23_override(un, pg),
                         .entered = true};

  const SenseTraces traces{un, tag, form};
  PageLogger pages(un, tag, form);
  // rc is a reference, so a reply that cannot be parsed turns a command that succeeded into an EIO
  // or E2BIG result.
  auto done = [&](int& rc, std::span<const uint8_t> data) {
    if (rc != 0) {
      if (kov_on(un, CL_BASE, 12) && !data.empty()) {
        std::memcpy(un->mode_buf, data.data(), std::min(data.size(), MODE_BUF_SIZE));
        dump_bytes(un, "MODE SENSE PARMS:", un->mode_buf, data.size());
        delay(static_cast<clock_t_k>(ONE_FIFTIETH_SEC));
      }
      traces.after(rc, data);
      return;
    }
    // Limits parsing to the bytes the drive delivered, as bytes beyond the residual are not part
    // of this reply.
    const std::span<const uint8_t> reply = data.first(builder_received(un, len));
    // The page lengths are checked against the mode data length: read the
    // header first for the messages.
    pages.mode_len = reply.size() >= 2 ? (ten ? get_be(reply, 0, 2) + 2 : reply[0] + 1u) : 0;
    const ModeSenseParse r = parse_mode_sense(reply, form, un->mode_buf, un->mode_data, &pages);
    if (r.rc == E2BIG) {
      traces.too_long(r.mode_len, MODE_BUF_SIZE);
      if (kov_on(un, CL_BASE, 1)) dump_bytes(un, "MODE SENSE PARAMETERS:", un->mode_buf, r.copied);
    } else if (r.rc == 0) {
      if (kov_on(un, CL_BASE, 9)) dump_bytes(un, "MODE SENSE PARAMETERS:", un->mode_buf, r.copied);
      if (kov_on(un, CL_MDSNS, 3) || kov_on(un, CL_BASE, 9)) {
        log_msg(un, LOG_NOTE,
                "%s_%d: mode_len 0x%X (%d), maplen 0x%x (%d), blk_dsc_len (%d), offset (%d)", tag,
                form, r.mode_len, int(r.mode_len), r.copied, int(r.copied), int(r.bd_len),
                int(r.first_page));
        log_msg(un, LOG_NOTE, "%s_%d: &mode_data=0x%X &mode_data.header=0x%X", tag, form,
                addr(&un->mode_data), addr(un->mode_data.header));
      }
      // Runs only after a full parse. On E2BIG no pages were stored, and deriving would use the
      // contents of an earlier reply.
      derive_settings(un, pages, tag, form, pg, r.page_1d);
    }
    rc = r.rc;
    traces.after(rc, data);
  };
  return run_builder(un, BLD_MODE_SENSE, call, done, [&] { traces.before(); });
}

int mode_sense_subpage(unit* un, int flags, int page, int subpage, int sns) {
  (void)sns;  // always sent with POST_SNS, as its callers ask
  const uint8_t pg = static_cast<uint8_t>(page & 0x3F);
  const char* tag = builder_row_of(BLD_MODE_SENSE_SUBPAGE).tag;
  const int form = MODE_FORM_10;
  if (kov_enter_on(un)) {
    log_msg(un, LOG_CONT, "%s_%d: enter (Page 0x%X Subpage 0x%X)\n", tag, form, pg, subpage);
  }
  // Subpages exist only in the 10-byte command here, and the reply needs a buffer at subpage_bufp
  // before the call. Nothing is sent when one of these is absent.
  if (un->use_md_sns_10 == 0 || subpage == 0 || un->subpage_bufp == nullptr) {
    KOV_EXIT(un, tag, EINVAL);
    return EINVAL;
  }
  uint8_t cdb[10] = {};
  // Asking for no block descriptor puts the subpage directly behind the 8-byte header, the layout
  // the byte offsets in encryption handling count on.
  cdb[1] = 0x08;  // DBD
  cdb[2] = pg;
  cdb[3] = static_cast<uint8_t>(subpage);
  put_be(cdb, 7, SUBPAGE_SENSE_LEN, 2);
  const BuilderCall call{.flags = flags,
                         .cdb = cdb,
                         .datalen = SUBPAGE_SENSE_LEN,
                         .snsmode = POST_SNS,
                         .time_ovr = mspg23_override(un, pg),
                         .entered = true};

  const SenseTraces traces{un, tag, form};
  const std::span<uint8_t> buffer(un->subpage_bufp, SUBPAGE_BUF_SIZE);
  auto done = [&](int& rc, std::span<const uint8_t> data) {
    if (rc == 0) {
      const ModeSenseParse r = parse_mode_sense_subpage(
          data.first(builder_received(un, SUBPAGE_SENSE_LEN)), buffer, un->mode_data);
      if (kov_on(un, CL_BASE, 9)) {
        dump_bytes(un, "MODE SENSE SUBPAGE PARAMETERS:", buffer.first(r.copied));
      }
      if (r.rc == E2BIG) traces.too_long(r.mode_len, SUBPAGE_BUF_SIZE);
      if (kov_on(un, CL_MDSNS, 3) || kov_on(un, CL_BASE, 9)) {
        log_msg(un, LOG_NOTE, "%s_%d: mode_len 0x%X (%d), blk_dsc_len (%d), offset (%d)", tag, form,
                r.mode_len, int(r.mode_len), int(r.bd_len), int(r.first_page));
      }
      rc = r.rc;
    }
    traces.after(rc, data);
  };
  return run_builder(un, BLD_MODE_SENSE_SUBPAGE, call, done, [&] { traces.before(); });
}

namespace {

// The traces of the two MODE SELECT builders once the command is described.
void trace_select(unit* un, const char* tag, std::span<const uint8_t> list,
                  const char* copied_label, const char* list_label,
                  std::span<const dump_mask> masks = {}) {
  const scsi_data& sd = un->scsi_data;
  if (kov_on(un, CL_2ND, 1)) {
    log_msg(un, LOG_CONT,
            "%s:create_cmd(unit,type %d,bufp 0x%x,pktp 0x%x,cmd_bufp 0x%x,cmd_pktp 0x%x, ...)\n",
            tag, sd.cmd_type, addr(&un->bufp), addr(&un->pktp), addr(&sd.cmd_bufp),
            addr(&sd.cmd_pktp));
    debug_pause(0x01, ONE_SEC);
  }
  if (kov_on(un, CL_2ND, 1)) {
    dump_bytes_masked(un, copied_label, list, masks);
    delay(static_cast<clock_t_k>(ONE_FIFTIETH_SEC));
  }
  if (kov_on(un, CL_BASE, 9)) dump_bytes_masked(un, list_label, list, masks);
}

// The data key of the data-key subpage 0x25/0xE0 (list offsets, the mode
// header first): never shown.
constexpr dump_mask kDataKeyMask[] = {{88, 32}};

// Reads pg_save, so it has to be set before the CDB is built. On the fam_lto2p models a set PS bit
// gives 0x11, which asks the drive to save the page; in other cases the byte is 0x10.
uint8_t select_byte1(const unit* un) {
  return static_cast<uint8_t>(0x10 /* PF */ |
                              (in_set(fam_lto2p, un->model_code) && pg_save != 0 ? 0x01 : 0));
}

}  // namespace

int mode_select(unit* un, int flags, int page, int sns) {
  const uint8_t pg = static_cast<uint8_t>(page & 0x3F);
  const int form = mode_form(un);
  const char* tag = builder_row_of(BLD_MODE_SELECT).tag;
  if (kov_enter_on(un)) log_msg(un, LOG_CONT, "%s_%d: enter (Page 0x%X)\n", tag, form, pg);
  // Cleared before the list is built, so a refused page does not leave the PS bit of an earlier
  // one behind.
  pg_save = 0;

  // The list is built in mode_buf, which overwrites the raw reply of the last MODE SENSE; the page
  // itself comes from mode_data and is unaffected.
  const ModeSelectList list =
      build_mode_select(un->mode_data, form, pg, in_set(fam_6419e, un->model_code), un->mode_buf);
  if (list.rc != 0) {
    // EINVAL has two causes. Only a page outside the accepted set gets the warning; a stored page
    // whose length does not fit is refused without it.
    if (!mode_select_accepted(pg)) {
      busy_wait();
      log_msg(un, LOG_WARN, "%s_%d: Unrecognized mode page 0x%x; cannot set this page.\n", tag,
              form, pg);
      busy_wait();
    }
    KOV_EXIT(un, tag, list.rc);
    return list.rc;
  }
  pg_save = list.ps;

  const bool ten = form == MODE_FORM_10;
  uint8_t cdb[10] = {};
  cdb[1] = select_byte1(un);
  if (ten) {
    put_be(cdb, 7, list.length, 2);
  } else {
    cdb[4] = static_cast<uint8_t>(list.length);
  }
  const BuilderCall call{.flags = flags,
                         .alt_form = ten,
                         .cdb = cdb,
                         .datalen = list.length,
                         .data_out = un->mode_buf,
                         .snsmode = sns,
                         .time_ovr = mspg23_override(un, pg),
                         .entered = true};
  const std::span<const uint8_t> sent(un->mode_buf, list.length);
  return run_builder(un, BLD_MODE_SELECT, call, {}, [&] {
    if (kov_on(un, CL_MDSLPLST, 4)) {
      log_msg(un, LOG_CONT, "%s_%d: pg 0x%x, orig_pgsz %d, bufsz %d (0x%x) ...\n", tag, form, pg,
              mode_page_buffer(un->mode_data, pg)[1] + 2, int(list.length), list.length);
      delay(static_cast<clock_t_k>(ONE_FIFTIETH_SEC));
    }
    trace_select(un, tag, sent, "MODE SEL PARMS COPIED TO BUFFER:", "MODE SELECT PARAMETERS:");
  });
}

int mode_select_subpage(unit* un, int flags, int page, int subpage, int sns) {
  const uint8_t pg = static_cast<uint8_t>(page & 0x3F);
  const char* tag = builder_row_of(BLD_MODE_SELECT_SUBPAGE).tag;
  const int form = MODE_FORM_10;
  if (kov_enter_on(un)) {
    log_msg(un, LOG_CONT, "%s_%d: enter (Page 0x%X Subpage 0x%X ps %d)\n", tag, form, pg, subpage,
            pg_save);
  }
  if (un->use_md_sns_10 == 0 || subpage == 0 || un->subpage_bufp == nullptr) {
    KOV_EXIT(un, tag, EINVAL);
    return EINVAL;
  }
  const std::span<uint8_t> buffer(un->subpage_bufp, SUBPAGE_BUF_SIZE);
  // The header comes from mode_data, not from the buffer, so a MODE SENSE run in between would
  // change it. Encryption handling copies the header back for this reason.
  const ModeSelectList list =
      build_mode_select_subpage(un->mode_data, in_set(fam_6419e, un->model_code), buffer);
  if (list.rc != 0) {
    KOV_EXIT(un, tag, list.rc);
    return list.rc;
  }
  uint8_t cdb[10] = {};
  cdb[1] = select_byte1(un);
  put_be(cdb, 7, list.length, 2);
  const BuilderCall call{.flags = flags,
                         .cdb = cdb,
                         .datalen = list.length,
                         .data_out = un->subpage_bufp,
                         .snsmode = sns,
                         .time_ovr = mspg23_override(un, pg),
                         .entered = true};
  return run_builder(un, BLD_MODE_SELECT_SUBPAGE, call, {}, [&] {
    if (kov_on(un, CL_MDSLPLST, 4)) {
      log_msg(un, LOG_CONT, "%s_%d: pg 0x%x, subpage 0x%x, bufsz %d (0x%x) ...\n", tag, form, pg,
              subpage, int(list.length), list.length);
      delay(static_cast<clock_t_k>(ONE_FIFTIETH_SEC));
    }
    // Decided here because trace_select sees only the bytes, not which page they belong to. Both
    // of its dumps take the same mask.
    const bool data_key = pg == 0x25 && subpage == 0xE0;
    trace_select(un, tag, buffer.first(list.length),
                 "MODE SEL SUBPAGE PARMS COPIED TO BUFFER:", "MODE SELECT SUBPAGE PARAMETERS:",
                 data_key ? std::span<const dump_mask>(kDataKeyMask) : std::span<const dump_mask>());
  });
}

// ---------------------------------------------------------------------------
// Page routines.
// ---------------------------------------------------------------------------

int limit_recov(unit* un, int sns) {
  const char* tag = "limit_recov";
  KOV_ENTER(un, tag);
  int rc = 0;
  // Checked before any command, so other models get EINVAL without traffic to the drive.
  if (!in_set(fam_ent, un->model_code)) {
    KOV_LOG(un, CL_BASE, 1, LOG_CONT, "%s: Inappropriate operation for device type \n", tag);
    rc = EINVAL;
  } else if ((rc = mode_sense(un, 0, 0x01, sns)) != 0) {
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: MODE_SENSE pg 0x01 failure \n", tag);
  } else {
    uint8_t* p = un->mode_data.page_01;
    // Bytes 3 and 8 are the read and write retry counts. With both limits negative the page goes
    // back with the counts just read, but it is still sent.
    p[3] = recovery_retry_count(un->limit_read_recov.working, p[3]);
    p[8] = recovery_retry_count(un->limit_write_recov.working, p[8]);
    if ((rc = mode_select(un, 0, 0x01, sns)) != 0) {
      KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: MODE_SELECT pg 0x01 failure \n", tag);
    }
  }
  KOV_EXIT(un, tag, rc);
  return rc;
}

// Reads page 0x21, puts the current time into it and writes it back, so the fields not touched
// here keep the drive's values. A failed sense ends the routine before stale data could be sent.
int set_tod(unit* un, int sns) {
  const char* tag = "set_tod";
  KOV_ENTER(un, tag);
  int rc = mode_sense(un, 0, 0x21, sns);
  if (rc != 0) {
    KOV_LOG(un, CL_BASE, 6, LOG_WARN, "%s: MODE_SENSE pg 0x21 failure \n", tag);
  } else if (const time_t t = ddi_get_time(); t == 0) {
    // A clock value of 0 counts as no time available and is reported as EIO; the drive's page is
    // left alone.
    KOV_LOG(un, CL_BASE, 6, LOG_WARN, "%s: Get TOD %0X for MODE_SENSE pg 0x21 failure\n", tag,
            static_cast<unsigned>(t));
    rc = EIO;
  } else {
    const std::span<uint8_t> p = un->mode_data.page_21;
    const uint32_t secs = static_cast<uint32_t>(t);
    // Seconds go big-endian into bytes 2 to 5, so 0x01020304 is stored as 01 02 03 04.
    put_be(p, 2, secs, 4);
    p[10] |= 0x04;
    if ((rc = mode_select(un, 0, 0x21, sns)) != 0) {
      KOV_LOG(un, CL_BASE, 6, LOG_WARN, "%s: MODE_SELECT pg 0x21 failure \n", tag);
    }
  }
  KOV_EXIT(un, tag, rc);
  return rc;
}
