// Mode pages: the unit's parsed copy of the device's mode parameters and
// the byte codecs behind the mode builders.
//
// Everything here works on spans and on a mode_data record, with no unit
// and no command: a MODE SENSE reply (the bytes actually received) is
// parsed into the header, the block descriptor and one buffer per page;
// a MODE SELECT parameter list is built from the stored pages.  Every
// length the device reports (mode data length, block descriptor length,
// page lengths) is bounded by the bytes received and by the buffer it
// fills.  The builders (mode_sense, mode_select and their subpage forms)
// wrap these with the command, the traces and the derived unit state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "src/core/unit.h"

// Command forms, by CDB length.
constexpr int MODE_FORM_6 = 6;
constexpr int MODE_FORM_10 = 10;

// The raw MODE SENSE area and the subpage buffer the callers allocate.
constexpr size_t MODE_BUF_SIZE = sizeof(unit::mode_buf);
constexpr size_t SUBPAGE_BUF_SIZE = 10240;
static_assert(MODE_BUF_SIZE == 2048);

// Allocation lengths of MODE SENSE in each form.
constexpr uint32_t MODE_SENSE6_LEN = 255;
constexpr uint32_t MODE_SENSE10_LEN = MODE_BUF_SIZE;

// Size of the short block descriptor kept in mode_data.
constexpr size_t MODE_BLK_DESC_SIZE = sizeof(mode_data::blk_desc);

// The PS (parameters savable) bit of the page being selected.  mode_select
// sets it from the stored page; the callers of mode_select_subpage set it
// before the call.  One per thread: a unit's commands run in its caller's
// thread, so another unit's MODE SELECT cannot change it in between.
extern thread_local constinit uint8_t pg_save;

// --- the device configuration the tape node sets ---

// The device-specific byte of the last mode header (write protection,
// buffered mode).
uint8_t& mode_device_specific(unit* un);
// Puts the unit's block size (or, in variable-block mode with "alt_vb_sili"
// on an interface other than SAS, "altvb-dummy-blksz") into the block
// descriptor, its compression into page 0x10 byte 14 and its buffered mode
// into bits 4-6 of the device-specific byte, for the MODE SELECT of page
// 0x10.
void prepare_device_configuration(unit* un);

// --- page buffers ---

// The buffer of a page code in mode_data; codes outside the table (and any
// code with the SPF bit) share page_other.
std::span<uint8_t> mode_page_buffer(mode_data& md, uint8_t code);
// The page code has its own buffer.
bool mode_page_listed(uint8_t code);
// MODE SELECT accepts the page.
bool mode_select_accepted(uint8_t page);

// --- MODE SENSE parsing ---

// One page met by the parser.
struct ModePageSeen {
  uint8_t code;                     // page code without the PS bit (SPF kept)
  uint32_t offset;                  // in the mode data
  uint32_t length;                  // page length byte + 2
  uint32_t buffer_size;             // size of the page's buffer
  bool listed;                      // the code has its own buffer
  bool longer_than_buffer;          // length > buffer_size: stored cut to the buffer
  bool past_mode_data;              // offset + length reaches past the mode data
  std::span<const uint8_t> stored;  // the bytes stored into the buffer
};

// Told of every page as the parser stores it.
class ModePageVisitor {
 public:
  virtual void page(const ModePageSeen& seen) = 0;

 protected:
  ~ModePageVisitor() = default;
};

struct ModeSenseParse {
  int rc = 0;               // 0, E2BIG (mode data above the buffer), EIO (no full header)
  uint32_t mode_len = 0;    // M: mode data length field + its own size
  uint32_t header_len = 0;  // H: 4 or 8
  uint32_t bd_len = 0;      // B: block descriptor length field
  uint32_t first_page = 0;  // O: offset of the first page
  uint32_t copied = 0;      // bytes copied into the raw area
  bool page_1d = false;     // page 0x1D was stored
};

// Parses a MODE SENSE reply of `form` (`reply`: the bytes received) into
// `md`, keeping the raw data in `raw` (zeroed first).  A mode data length
// above raw.size() gives E2BIG with the header, the raw data (cut) and the
// block descriptor taken but no page parsed; a reply shorter than its
// header gives EIO and changes nothing.  `visitor` may be null.
ModeSenseParse parse_mode_sense(std::span<const uint8_t> reply, int form, std::span<uint8_t> raw,
                                mode_data& md, ModePageVisitor* visitor);

// Parses a MODE SENSE(10) reply of a subpage: the header into md, the mode
// data (cut to the buffer) into `subpage`, a block descriptor into md.
// E2BIG when the mode data are longer than `subpage`; EIO for a reply
// shorter than the header (nothing changed).
ModeSenseParse parse_mode_sense_subpage(std::span<const uint8_t> reply, std::span<uint8_t> subpage,
                                        mode_data& md);

// --- MODE SELECT building ---

struct ModeSelectList {
  int rc = 0;           // 0 or EINVAL (page not accepted, stored page longer than its buffer,
                        // list longer than its buffer)
  uint32_t length = 0;  // T: parameter list length
  uint8_t ps = 0;       // PS bit of the stored page
};

// Builds the MODE SELECT parameter list of `page` in `list` (zeroed first):
// the prepared header (written back to md), the block descriptor (density
// 0x7F when `keep_density`, number of blocks 0; at most the 8 bytes held)
// and the stored page.  EINVAL leaves md and `list` unchanged.
ModeSelectList build_mode_select(mode_data& md, int form, uint8_t page, bool keep_density,
                                 std::span<uint8_t> list);

// Writes the prepared 10-byte header and block descriptor over the start of
// a subpage buffer and measures the list (the subpage's length at bytes
// 10-11, plus 4).  A list longer than the buffer gives EINVAL with md
// unchanged.
ModeSelectList build_mode_select_subpage(mode_data& md, bool keep_density,
                                         std::span<uint8_t> subpage);

// --- derived settings ---

struct EncryptionFlags {
  uint8_t enabled;  // page 0x24 byte 7 bit 3
  uint8_t capable;  // page 0x24 byte 7 bit 0
};
EncryptionFlags encryption_flags(std::span<const uint8_t> page24);

struct KeyManagerSettings {
  uint8_t key_manager_type;  // page 0x25 byte 27
  uint8_t keypath_conf;      // from byte 21
  uint8_t enc_method;
  uint8_t enc_state;
};
// From page 0x25 and the unit's `sew` and `enc_key_discard`.
KeyManagerSettings key_manager_settings(std::span<const uint8_t> page25, uint8_t sew,
                                        uint8_t enc_key_discard);

// The element address map of a changer from page 0x1D (bytes 2-17, eight
// big-endian words, into host order); returns the count of data transfer
// elements.
uint16_t element_address_map(std::span<const uint8_t> page1d, uint16_t (&map)[8]);

// The recovery retry count for a limit setting: 5 when above 0, 0xFF when
// 0, `current` when negative.
uint8_t recovery_retry_count(int8_t limit, uint8_t current);

// --- small pieces shared by the information and mode builders ---

// Bytes the device sent of a command's `datalen` (the residual bounded).
uint32_t builder_received(const unit* un, uint32_t datalen);
// Copies what was received into a unit area: zeroes `dst`, then copies at
// most dst.size() bytes of `data`'s first `received`.  Returns the count.
size_t take_data(std::span<uint8_t> dst, std::span<const uint8_t> data, uint32_t received);
// A debugging pause of `ticks` when bit `mask` of KOV_dmask is set.
void debug_pause(uint32_t mask, uint64_t ticks);
// The trace of the buffer and packet pair a command starts with, at CL_2ND
// level 1 ("%s: unit->scsi_data.cmd_bufp 0x%x, ..."), and its pause.
void trace_start_pair(unit* un, const char* tag, const char* fmt);
