// Group 'j': the jukebox interface (revision 17).  Elements are addressed
// by type and 1-based index; answers go to the caller's buffer, whose size
// is a long.
#pragma once

#include "src/abi/ioc.h"

constexpr uint8_t SJI_REVISION = 17;

// Element types.
constexpr uint8_t SJI_TYPE_DRIVE = 1;
constexpr uint8_t SJI_TYPE_INLET = 2;
constexpr uint8_t SJI_TYPE_SLOT = 3;
constexpr uint8_t SJI_TYPE_TRANSPORT = 4;

// ---------------------------------------------------------------------------
// Requests.
// ---------------------------------------------------------------------------
// SJIRJC (byte 1: revision), SJIRDP (byte 1: element type), SJIINQ.
struct sji_request_t {
  uint8_t reserved;
  uint8_t arg;  // revision (SJIRJC) or element type (SJIRDP)
  uint8_t reserved2[6];
  uint64_t buffer;
  int64_t size;
};
KOV_ABI_SIZE(sji_request_t, 24);
KOV_ABI_FIELD(sji_request_t, arg, 1, 1);
KOV_ABI_FIELD(sji_request_t, buffer, 8, 8);
KOV_ABI_FIELD(sji_request_t, size, 16, 8);

struct sji_request32_t {
  uint8_t reserved;
  uint8_t arg;
  uint8_t reserved2[2];
  uint32_t buffer;
  int32_t size;
};
KOV_ABI_SIZE(sji_request32_t, 12);
KOV_ABI_FIELD(sji_request32_t, arg, 1, 1);
KOV_ABI_FIELD(sji_request32_t, buffer, 4, 4);
KOV_ABI_FIELD(sji_request32_t, size, 8, 4);

// SJIRELEM (byte 4: last index) and SJIRTAG (byte 4: number of elements).
struct sji_range_request_t {
  uint8_t reserved;
  uint8_t type;      // element type
  uint16_t first;    // first index
  uint16_t last;     // last index (SJIRELEM) or number of elements (SJIRTAG)
  uint8_t reserved2[2];
  uint64_t buffer;
  int64_t size;
};
KOV_ABI_SIZE(sji_range_request_t, 24);
KOV_ABI_FIELD(sji_range_request_t, type, 1, 1);
KOV_ABI_FIELD(sji_range_request_t, first, 2, 2);
KOV_ABI_FIELD(sji_range_request_t, last, 4, 2);
KOV_ABI_FIELD(sji_range_request_t, buffer, 8, 8);
KOV_ABI_FIELD(sji_range_request_t, size, 16, 8);

struct sji_range_request32_t {
  uint8_t reserved;
  uint8_t type;
  uint16_t first;
  uint16_t last;
  uint8_t reserved2[2];
  uint32_t buffer;
  int32_t size;
};
KOV_ABI_SIZE(sji_range_request32_t, 16);
KOV_ABI_FIELD(sji_range_request32_t, type, 1, 1);
KOV_ABI_FIELD(sji_range_request32_t, first, 2, 2);
KOV_ABI_FIELD(sji_range_request32_t, last, 4, 2);
KOV_ABI_FIELD(sji_range_request32_t, buffer, 8, 4);
KOV_ABI_FIELD(sji_range_request32_t, size, 12, 4);

struct sji_buffer_t {  // SJIGES
  uint64_t buffer;
  int64_t size;
};
KOV_ABI_SIZE(sji_buffer_t, 16);
KOV_ABI_FIELD(sji_buffer_t, buffer, 0, 8);
KOV_ABI_FIELD(sji_buffer_t, size, 8, 8);

struct sji_buffer32_t {
  uint32_t buffer;
  int32_t size;
};
KOV_ABI_SIZE(sji_buffer32_t, 8);
KOV_ABI_FIELD(sji_buffer32_t, buffer, 0, 4);
KOV_ABI_FIELD(sji_buffer32_t, size, 4, 4);

struct sji_move_t {  // SJIMM
  uint8_t flags;      // bit 7: invert
  uint8_t src_type;
  uint8_t dst_type;
  uint8_t reserved;
  uint16_t src_index;
  uint16_t dst_index;
};
KOV_ABI_SIZE(sji_move_t, 8);
KOV_ABI_FIELD(sji_move_t, flags, 0, 1);
KOV_ABI_FIELD(sji_move_t, src_type, 1, 1);
KOV_ABI_FIELD(sji_move_t, dst_type, 2, 1);
KOV_ABI_FIELD(sji_move_t, src_index, 4, 2);
KOV_ABI_FIELD(sji_move_t, dst_index, 6, 2);

struct sji_exchange_t {  // SJIEM
  uint8_t flags;  // bit 7: invert the first move, bit 6: the second
  uint8_t src_type;
  uint8_t dst1_type;
  uint8_t dst2_type;
  uint16_t transport_index;  // must be 0
  uint16_t src_index;
  uint16_t dst1_index;
  uint16_t dst2_index;  // 0: none
};
KOV_ABI_SIZE(sji_exchange_t, 12);
KOV_ABI_FIELD(sji_exchange_t, flags, 0, 1);
KOV_ABI_FIELD(sji_exchange_t, src_type, 1, 1);
KOV_ABI_FIELD(sji_exchange_t, dst1_type, 2, 1);
KOV_ABI_FIELD(sji_exchange_t, dst2_type, 3, 1);
KOV_ABI_FIELD(sji_exchange_t, transport_index, 4, 2);
KOV_ABI_FIELD(sji_exchange_t, src_index, 6, 2);
KOV_ABI_FIELD(sji_exchange_t, dst1_index, 8, 2);
KOV_ABI_FIELD(sji_exchange_t, dst2_index, 10, 2);

struct sji_door_t {  // SJIDOOROPEN
  uint8_t reserved;
  uint8_t lock;  // bit 7 set prevents medium removal, clear allows it
};
KOV_ABI_SIZE(sji_door_t, 2);
KOV_ABI_FIELD(sji_door_t, lock, 1, 1);

// Records that are not read: SJIIINLT, SJIIELEM, SJISETDBG.
struct sji_unused4_t {
  uint8_t reserved[4];
};
struct sji_unused2_t {
  uint8_t reserved[2];
};
struct sji_unused1_t {
  uint8_t reserved;
};
KOV_ABI_SIZE(sji_unused4_t, 4);
KOV_ABI_SIZE(sji_unused2_t, 2);
KOV_ABI_SIZE(sji_unused1_t, 1);

// ---------------------------------------------------------------------------
// Answers written to the caller's buffer.
// ---------------------------------------------------------------------------
struct sji_config_t {  // SJIRJC
  uint8_t flags;  // 0x9A for model code 6, else 0
  uint8_t reserved;
  uint16_t drives;
  uint16_t first_drive;  // 1 when there are drives, else 0
  uint16_t inlets;
  uint16_t first_inlet;
  uint16_t slots;
  uint16_t first_slot;
  uint16_t transports;
  uint16_t first_transport;
};
KOV_ABI_SIZE(sji_config_t, 18);
KOV_ABI_FIELD(sji_config_t, flags, 0, 1);
KOV_ABI_FIELD(sji_config_t, drives, 2, 2);
KOV_ABI_FIELD(sji_config_t, first_drive, 4, 2);
KOV_ABI_FIELD(sji_config_t, inlets, 6, 2);
KOV_ABI_FIELD(sji_config_t, first_inlet, 8, 2);
KOV_ABI_FIELD(sji_config_t, slots, 10, 2);
KOV_ABI_FIELD(sji_config_t, first_slot, 12, 2);
KOV_ABI_FIELD(sji_config_t, transports, 14, 2);
KOV_ABI_FIELD(sji_config_t, first_transport, 16, 2);

struct sji_index_range_t {  // SJIRDP
  uint16_t first;  // 1
  uint16_t last;   // the number of elements of the type
};
KOV_ABI_SIZE(sji_index_range_t, 4);
KOV_ABI_FIELD(sji_index_range_t, first, 0, 2);
KOV_ABI_FIELD(sji_index_range_t, last, 2, 2);

struct sji_inquiry_t {  // SJIINQ
  char vendor[8];    // standard INQUIRY bytes 8-15
  char product[16];  // bytes 16-31
};
KOV_ABI_SIZE(sji_inquiry_t, 24);
KOV_ABI_FIELD(sji_inquiry_t, vendor, 0, 8);
KOV_ABI_FIELD(sji_inquiry_t, product, 8, 16);

constexpr size_t SJI_MESSAGE_LEN = 40;
struct sji_error_status_t {  // SJIGES
  uint8_t code;                 // the current error code
  char text[SJI_MESSAGE_LEN];   // its text, blank-padded
  uint8_t reserved[200];        // zero
};
KOV_ABI_SIZE(sji_error_status_t, 241);
KOV_ABI_FIELD(sji_error_status_t, code, 0, 1);
KOV_ABI_FIELD(sji_error_status_t, text, 1, 40);

// SJIRELEM: entries from byte 2 of the buffer; SJIRTAG: from byte 1.
constexpr size_t SJI_RELEM_FIRST = 2;
constexpr size_t SJI_RTAG_FIRST = 1;
struct sji_element_entry_t {
  uint8_t state;  // 0x20, plus 0x40 when the element holds a cartridge
  uint8_t reserved[3];
};
struct sji_tag_entry_t {
  uint8_t state;       // 0x30, plus 0x40 when the element holds a cartridge
  char volume_tag[35]; // the first 35 bytes of the primary volume tag
};
KOV_ABI_SIZE(sji_element_entry_t, 4);
KOV_ABI_SIZE(sji_tag_entry_t, 36);
KOV_ABI_FIELD(sji_tag_entry_t, volume_tag, 1, 35);

// ---------------------------------------------------------------------------
// Codes.  The table has only the LP64 codes: a 32-bit caller's codes are
// not found (EINVAL).
// ---------------------------------------------------------------------------
constexpr uint32_t SJIRJC = ioc_code<sji_request_t>(0x80186a01);
constexpr uint32_t SJIRDP = ioc_code<sji_request_t>(0x80186a02);
constexpr uint32_t SJIMM = ioc_code<sji_move_t>(0x80086a03);
constexpr uint32_t SJIGES = ioc_code<sji_buffer_t>(0x80106a04);
constexpr uint32_t SJIEM = ioc_code<sji_exchange_t>(0x800c6a05);
constexpr uint32_t SJIINQ = ioc_code<sji_request_t>(0x80186a06);
constexpr uint32_t SJIIINLT = ioc_code<sji_unused4_t>(0x80046a07);
constexpr uint32_t SJIIELEM = ioc_code<sji_unused1_t>(0x80016a08);
constexpr uint32_t SJIRELEM = ioc_code<sji_range_request_t>(0x80186a09);
constexpr uint32_t SJIRTAG = ioc_code<sji_range_request_t>(0x80186a0a);
constexpr uint32_t SJIDOOROPEN = ioc_code<sji_door_t>(0x80026a0b);
constexpr uint32_t SJISETDBG = ioc_code<sji_unused2_t>(0x80026a0c);
