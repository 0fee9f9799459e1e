// Groups 'd' and 'l': the backup product's drive and library interfaces,
// with the element records of its inventories.  Every request carries a
// completion code (compcode, -1 when no table row matched the failure).
// All integers little-endian (host order).
#pragma once

#include "src/abi/ioc.h"

// ---------------------------------------------------------------------------
// Drive ('d').  A key counts as absent when its first byte is 0.
// ---------------------------------------------------------------------------
struct prav_inquiry {  // PRAV_DDIOC_INQUIRY
  // The compcode does not sit at one common offset: it comes first here, but last in the four
  // reservation-key records (108, 8, 100 and 116). Code that stores a result must go through the
  // field of the right record, not through offset 0.
  int32_t compcode;
  uint8_t inquiry[56];  // standard INQUIRY data, bytes 0-55
  // Starts at 60 and ends at byte 91, so the fixed zero there leaves 31 characters for the text.
  char driver_id[32];   // "KOV Tape/Medium Changer DD", zero-padded; byte 91 always 0
};
KOV_ABI_SIZE(prav_inquiry, 92);
KOV_ABI_FIELD(prav_inquiry, compcode, 0, 4);
KOV_ABI_FIELD(prav_inquiry, inquiry, 4, 56);
KOV_ABI_FIELD(prav_inquiry, driver_id, 60, 32);

// Flags of prav_xinquiry.
constexpr uint32_t PRAV_NAA_VALID = 0x1;      // naa holds the NAA identifier
// Independent of PRAV_NAA_VALID: flags can hold 0x1, 0x2 or 0x3. Test the bit for a field before
// reading it, and test with a mask, because the other bits come back as the caller set them.
constexpr uint32_t PRAV_INQUIRY_VALID = 0x2;  // inquiry and serial are valid

struct prav_xinquiry {  // PRAV_DDIOC_XINQUIRY
  int32_t compcode;
  uint8_t inquiry[56];
  char version[10];  // driver version, at most 9 characters; byte 69 always 0
  uint8_t reserved[22];
  // Kept as a byte array on purpose of layout: offset 92 is a multiple of 4 but not of 8, so a
  // uint64_t here would move to 96 on an LP64 build and shift everything behind it.
  uint8_t naa[8];    // NAA identifier of the device
  char serial[36];   // at most 35 characters; byte 135 always 0
  uint32_t flags;    // PRAV_NAA_VALID, PRAV_INQUIRY_VALID; other bits as passed
  // Fills the record from 140 to 252 (0xfc), which still fits the one-byte size field of the
  // command code.
  uint8_t reserved2[112];
};
KOV_ABI_SIZE(prav_xinquiry, 252);
KOV_ABI_FIELD(prav_xinquiry, compcode, 0, 4);
KOV_ABI_FIELD(prav_xinquiry, inquiry, 4, 56);
KOV_ABI_FIELD(prav_xinquiry, version, 60, 10);
KOV_ABI_FIELD(prav_xinquiry, naa, 92, 8);
KOV_ABI_FIELD(prav_xinquiry, serial, 100, 36);
KOV_ABI_FIELD(prav_xinquiry, flags, 136, 4);

struct prav_return_err {  // PRAV_DDIOC_RETURN_ERR
  int32_t last_errno;   // the errno of the last completion-code lookup
  int32_t last_cc;      // its completion code
  uint8_t reserved[8];
  // Tells how much of the fixed 128-byte array counts; sense bytes at or beyond this index carry
  // no meaning.
  uint32_t sense_count; // valid sense bytes
  uint8_t sense[128];
};
KOV_ABI_SIZE(prav_return_err, 148);
KOV_ABI_FIELD(prav_return_err, last_errno, 0, 4);
KOV_ABI_FIELD(prav_return_err, last_cc, 4, 4);
KOV_ABI_FIELD(prav_return_err, sense_count, 16, 4);
KOV_ABI_FIELD(prav_return_err, sense, 20, 128);

struct prav_log_sense {  // PRAV_DDIOC_LOG_SENSE, 1036 bytes (size byte 12)
  int32_t compcode;
  // Already in its place in the CDB byte, not a small number to be shifted: page control is the
  // top two bits and the page code the low six. For example 0x40 with page 0x2e gives 0x6e.
  uint32_t page_control;  // LOG SENSE byte 2 bits (0x40: cumulative values)
  uint32_t page_code;     // low 6 bits used
  // Raw SCSI data, so unlike the integers of this record, the page length in bytes 2-3 of the page
  // header is big-endian. The 4-byte header counts against the 1024 bytes.
  uint8_t data[1024];     // the log page, header included
};
KOV_ABI_SIZE(prav_log_sense, 1036);
KOV_ABI_FIELD(prav_log_sense, compcode, 0, 4);
KOV_ABI_FIELD(prav_log_sense, page_control, 4, 4);
KOV_ABI_FIELD(prav_log_sense, page_code, 8, 4);
KOV_ABI_FIELD(prav_log_sense, data, 12, 1024);

struct prav_query_prkey {  // PRAV_DDIOC_QUERY_PRKEY
  char serial[36];  // drive serial number
  char dsf[64];     // special-file name
  // A byte array, as reservation keys are opaque 8-byte values; it also lets the key stay at
  // offset 100, directly behind the two strings.
  uint8_t key[8];   // out: the reservation key of the holder
  int32_t compcode;
};
KOV_ABI_SIZE(prav_query_prkey, 112);
KOV_ABI_FIELD(prav_query_prkey, serial, 0, 36);
KOV_ABI_FIELD(prav_query_prkey, dsf, 36, 64);
KOV_ABI_FIELD(prav_query_prkey, key, 100, 8);
KOV_ABI_FIELD(prav_query_prkey, compcode, 108, 4);

struct prav_set_reserve_key {  // PRAV_DDIOC_SET_RESERVE_KEY
  // Only the first byte decides whether a key is present: 00 00 00 00 00 00 00 01 counts as absent
  // although it is not all zero. Choose keys with a non-zero first byte.
  uint8_t key[8];
  int32_t compcode;
};
KOV_ABI_SIZE(prav_set_reserve_key, 12);
KOV_ABI_FIELD(prav_set_reserve_key, key, 0, 8);
KOV_ABI_FIELD(prav_set_reserve_key, compcode, 8, 4);

struct prav_clear_reserve_key {  // PRAV_DDIOC_CLEAR_RESERVE_KEY
  // The first 100 bytes match prav_query_prkey, but there the key follows at 100, where this
  // record has its compcode. The two records can't stand in for each other.
  char serial[36];
  char dsf[64];
  int32_t compcode;
};
KOV_ABI_SIZE(prav_clear_reserve_key, 104);
KOV_ABI_FIELD(prav_clear_reserve_key, serial, 0, 36);
KOV_ABI_FIELD(prav_clear_reserve_key, dsf, 36, 64);
KOV_ABI_FIELD(prav_clear_reserve_key, compcode, 100, 4);

struct prav_preempt_abort {  // PRAV_DDIOC_PREEMP_ABORT
  char serial[36];
  // The new key comes before the old one. Both have the same type, so the compiler won't notice a
  // caller that fills them the wrong way round.
  uint8_t new_key[8];
  uint8_t old_key[8];
  char dsf[64];
  int32_t compcode;
};
KOV_ABI_SIZE(prav_preempt_abort, 120);
KOV_ABI_FIELD(prav_preempt_abort, serial, 0, 36);
KOV_ABI_FIELD(prav_preempt_abort, new_key, 36, 8);
KOV_ABI_FIELD(prav_preempt_abort, old_key, 44, 8);
KOV_ABI_FIELD(prav_preempt_abort, dsf, 52, 64);
KOV_ABI_FIELD(prav_preempt_abort, compcode, 116, 4);

// ---------------------------------------------------------------------------
// Library ('l'): commands.
// ---------------------------------------------------------------------------
struct prav_element_count {  // PRAV_LBIOC_RETURN_ELEMENT_COUNT
  // The order of the counts is drives, slots, transports, ports, whereas prav_inventory has ports
  // before transports. Copy between the two field by field; a block copy would swap the last two.
  int32_t compcode;
  uint32_t drives;      // data transfer elements
  uint32_t slots;       // storage elements
  uint32_t transports;  // medium transport elements
  uint32_t ports;       // import/export elements
};
KOV_ABI_SIZE(prav_element_count, 20);
KOV_ABI_FIELD(prav_element_count, compcode, 0, 4);
KOV_ABI_FIELD(prav_element_count, drives, 4, 4);
KOV_ABI_FIELD(prav_element_count, slots, 8, 4);
KOV_ABI_FIELD(prav_element_count, transports, 12, 4);
KOV_ABI_FIELD(prav_element_count, ports, 16, 4);

struct prav_move_medium {  // PRAV_LBIOC_MOVE_MEDIUM
  int32_t compcode;
  uint16_t transport;
  uint16_t source;
  uint16_t destination;
  uint8_t reserved[2];
  // At offset 12 here but at 8 in prav_position, which has no source address. Only bit 0 has a
  // meaning, so mask the byte rather than comparing it with 1.
  uint8_t invert;  // bit 0
  uint8_t reserved2[3];
};
KOV_ABI_SIZE(prav_move_medium, 16);
KOV_ABI_FIELD(prav_move_medium, compcode, 0, 4);
KOV_ABI_FIELD(prav_move_medium, transport, 4, 2);
KOV_ABI_FIELD(prav_move_medium, source, 6, 2);
KOV_ABI_FIELD(prav_move_medium, destination, 8, 2);
KOV_ABI_FIELD(prav_move_medium, invert, 12, 1);

struct prav_position {  // PRAV_LBIOC_POSITION
  int32_t compcode;
  uint16_t transport;
  uint16_t destination;
  uint8_t invert;  // bit 0
  uint8_t reserved[35];
};
KOV_ABI_SIZE(prav_position, 44);
KOV_ABI_FIELD(prav_position, compcode, 0, 4);
KOV_ABI_FIELD(prav_position, transport, 4, 2);
KOV_ABI_FIELD(prav_position, destination, 6, 2);
KOV_ABI_FIELD(prav_position, invert, 8, 1);

struct prav_library_audit {  // PRAV_LBIOC_LIBRARY_AUDIT
  int32_t compcode;
  // These values are not the PRAV_TYPE_* numbers: 2 selects import/export elements here, while
  // PRAV_TYPE_SLOT is 2 and PRAV_TYPE_PORT is 3.
  uint32_t audit_type;  // 2: the import/export elements only; else the whole library
};
KOV_ABI_SIZE(prav_library_audit, 8);
KOV_ABI_FIELD(prav_library_audit, compcode, 0, 4);
KOV_ABI_FIELD(prav_library_audit, audit_type, 4, 4);

struct prav_extend_retract {  // PRAV_LBIOC_EXTEND_RETRACT_IO_PT
  int32_t compcode;
  uint8_t reserved[8];
};
KOV_ABI_SIZE(prav_extend_retract, 12);
KOV_ABI_FIELD(prav_extend_retract, compcode, 0, 4);

struct prav_library_info {  // PRAV_LBIOC_LIBRARY_INFO: word 0 is the compcode
  // The words are unsigned, so a compcode of -1 reads as 0xffffffff in word 0; convert it to
  // int32_t before comparing.
  uint32_t words[20];
};
KOV_ABI_SIZE(prav_library_info, 80);

// ---------------------------------------------------------------------------
// Library ('l'): inventory requests.  Counts are u32; the pointers are the
// caller's arrays of element records.
// ---------------------------------------------------------------------------
// PRAV_LBIOC_LIBRARY_INVENTORY and the enhanced inventory.
struct prav_inventory {
  int32_t compcode;
  // Each count also sets how much room the matching array needs, and the command decides the
  // record size. Ten drives take 10 x 60 = 600 bytes as prav_drive_status but 10 x 92 = 920 as
  // prav_enh_drive_status, so an array sized for the plain inventory is too small for the enhanced
  // one.
  uint32_t drive_count;      // data transfer records wanted
  uint32_t slot_count;       // storage
  uint32_t port_count;       // import/export
  uint32_t transport_count;  // transport
  // Explicit padding from 20 to 24. 32-bit x86 aligns a uint64_t member to 4 bytes only, so
  // without this field the pointers would start at 20 there and at 24 on LP64.
  uint8_t pad0[4];
  // Addresses are carried as fixed-width integers instead of pointers, so that the record has the
  // same size in every data model.
  uint64_t drive_status;
  uint64_t slot_status;
  uint64_t port_status;
  uint64_t transport_status;
};
KOV_ABI_SIZE(prav_inventory, 56);
KOV_ABI_FIELD(prav_inventory, compcode, 0, 4);
KOV_ABI_FIELD(prav_inventory, drive_count, 4, 4);
KOV_ABI_FIELD(prav_inventory, slot_count, 8, 4);
KOV_ABI_FIELD(prav_inventory, port_count, 12, 4);
KOV_ABI_FIELD(prav_inventory, transport_count, 16, 4);
KOV_ABI_FIELD(prav_inventory, drive_status, 24, 8);
KOV_ABI_FIELD(prav_inventory, slot_status, 32, 8);
KOV_ABI_FIELD(prav_inventory, port_status, 40, 8);
KOV_ABI_FIELD(prav_inventory, transport_status, 48, 8);

// The form of prav_inventory with 32-bit addresses. It needs no padding, because 4-byte addresses
// can follow the counts at 20. The first 20 bytes are the same in both forms; from there on each
// address must be widened separately.
struct prav_inventory32 {
  int32_t compcode;
  uint32_t drive_count;
  uint32_t slot_count;
  uint32_t port_count;
  uint32_t transport_count;
  // Unsigned, so widening to 64 bits keeps an address of 0x80000000 or above intact instead of
  // extending its sign.
  uint32_t drive_status;
  uint32_t slot_status;
  uint32_t port_status;
  uint32_t transport_status;
};
KOV_ABI_SIZE(prav_inventory32, 36);
KOV_ABI_FIELD(prav_inventory32, compcode, 0, 4);
KOV_ABI_FIELD(prav_inventory32, drive_count, 4, 4);
KOV_ABI_FIELD(prav_inventory32, slot_count, 8, 4);
KOV_ABI_FIELD(prav_inventory32, port_count, 12, 4);
KOV_ABI_FIELD(prav_inventory32, transport_count, 16, 4);
KOV_ABI_FIELD(prav_inventory32, drive_status, 20, 4);
KOV_ABI_FIELD(prav_inventory32, slot_status, 24, 4);
KOV_ABI_FIELD(prav_inventory32, port_status, 28, 4);
KOV_ABI_FIELD(prav_inventory32, transport_status, 32, 4);

struct prav_xdrive_inventory {  // PRAV_LBIOC_XDRIVE_INVENTORY: an array of Xdrive_state
  int32_t compcode;
  uint16_t first_drive;  // first data transfer element address
  uint8_t reserved[2];
  uint32_t num_drives;
  uint8_t pad0[4];
  // The array takes num_drives x 164 bytes, for instance 656 for four drives. The padding before
  // it puts this field at 16 in both data models.
  uint64_t drives;
  uint8_t reserved2[32];
};
KOV_ABI_SIZE(prav_xdrive_inventory, 56);
KOV_ABI_FIELD(prav_xdrive_inventory, compcode, 0, 4);
KOV_ABI_FIELD(prav_xdrive_inventory, first_drive, 4, 2);
KOV_ABI_FIELD(prav_xdrive_inventory, num_drives, 8, 4);
KOV_ABI_FIELD(prav_xdrive_inventory, drives, 16, 8);

struct prav_xdrive_inventory32 {
  int32_t compcode;
  uint16_t first_drive;
  uint8_t reserved[2];
  uint32_t num_drives;
  // Directly behind num_drives at 12, so unlike the 64-bit form there is no padding to skip; the
  // reserved bytes then start at 16 instead of 24.
  uint32_t drives;
  uint8_t reserved2[32];
};
KOV_ABI_SIZE(prav_xdrive_inventory32, 48);
KOV_ABI_FIELD(prav_xdrive_inventory32, compcode, 0, 4);
KOV_ABI_FIELD(prav_xdrive_inventory32, first_drive, 4, 2);
KOV_ABI_FIELD(prav_xdrive_inventory32, num_drives, 8, 4);
KOV_ABI_FIELD(prav_xdrive_inventory32, drives, 12, 4);

// Element types of the range inventory.
constexpr uint32_t PRAV_TYPE_TRANSPORT = 1;
// The four values are the SCSI element type codes: medium transport 1, storage 2, import/export 3,
// data transfer 4.
constexpr uint32_t PRAV_TYPE_SLOT = 2;
constexpr uint32_t PRAV_TYPE_PORT = 3;
constexpr uint32_t PRAV_TYPE_DRIVE = 4;

struct prav_inventory_range {  // PRAV_LBIOC_LIBRARY_INVENTORY_RANGE: one type's records
  int32_t compcode;
  uint32_t element_type;  // PRAV_TYPE_*
  // Wider than the 16-bit element addresses in the records, so values above 65535 can be passed
  // but match no address a record can hold.
  uint32_t start;         // start element address
  uint32_t count;         // records wanted
  // One array for whichever type element_type names, so the record layout the caller reads must be
  // chosen by the same value.
  uint64_t records;
  uint8_t reserved[48];
};
KOV_ABI_SIZE(prav_inventory_range, 72);
KOV_ABI_FIELD(prav_inventory_range, compcode, 0, 4);
KOV_ABI_FIELD(prav_inventory_range, element_type, 4, 4);
KOV_ABI_FIELD(prav_inventory_range, start, 8, 4);
KOV_ABI_FIELD(prav_inventory_range, count, 12, 4);
KOV_ABI_FIELD(prav_inventory_range, records, 16, 8);

struct prav_inventory_range32 {
  int32_t compcode;
  uint32_t element_type;
  uint32_t start;
  uint32_t count;
  // Same offset (16) as in the 64-bit form but half the width. The 16 bytes before it are
  // identical in both forms.
  uint32_t records;
  uint8_t reserved[44];
};
KOV_ABI_SIZE(prav_inventory_range32, 64);
KOV_ABI_FIELD(prav_inventory_range32, compcode, 0, 4);
KOV_ABI_FIELD(prav_inventory_range32, element_type, 4, 4);
KOV_ABI_FIELD(prav_inventory_range32, start, 8, 4);
KOV_ABI_FIELD(prav_inventory_range32, count, 12, 4);
KOV_ABI_FIELD(prav_inventory_range32, records, 16, 4);

// ---------------------------------------------------------------------------
// Library ('l'): element records of the inventories, written to the arrays
// at index x record size.  Bytes not named are 0.
// ---------------------------------------------------------------------------
constexpr size_t PRAV_LABEL_LEN = 36;

// Transport and storage elements.
struct prav_robot_status {
  uint16_t address;
  uint8_t reserved[2];
  uint32_t abnormal_state;
  uint8_t access;
  uint8_t full;
  // Goes with source_address. Zero fits in a 16-bit address like any other number, so use this
  // flag, not a zero address, to see whether a source is given.
  uint8_t source_valid;
  uint8_t reserved2;
  uint16_t source_address;
  uint8_t invert;
  // Lets a caller who clears the array beforehand tell written records from untouched ones.
  uint8_t record_valid;  // always 1
  uint32_t label_length;
  // A label of the full 36 bytes leaves no room for a terminator, so read it by label_length and
  // not as a C string.
  char label[PRAV_LABEL_LEN];
};
using prav_slot_status = prav_robot_status;
KOV_ABI_SIZE(prav_robot_status, 56);
KOV_ABI_FIELD(prav_robot_status, address, 0, 2);
KOV_ABI_FIELD(prav_robot_status, abnormal_state, 4, 4);
KOV_ABI_FIELD(prav_robot_status, access, 8, 1);
KOV_ABI_FIELD(prav_robot_status, full, 9, 1);
KOV_ABI_FIELD(prav_robot_status, source_valid, 10, 1);
KOV_ABI_FIELD(prav_robot_status, source_address, 12, 2);
KOV_ABI_FIELD(prav_robot_status, invert, 14, 1);
KOV_ABI_FIELD(prav_robot_status, record_valid, 15, 1);
KOV_ABI_FIELD(prav_robot_status, label_length, 16, 4);
KOV_ABI_FIELD(prav_robot_status, label, 20, 36);

// Import/export elements.
struct prav_port_status {
  uint16_t address;
  uint8_t import_enable;
  uint8_t export_enable;
  uint32_t abnormal_state;
  uint8_t access;
  uint8_t full;
  // Takes offset 10, where prav_robot_status has source_valid, and pushes source_valid to 11. Both
  // records are 56 bytes long, so a mix-up passes every size check yet misreads these flags.
  uint8_t import_export;
  uint8_t source_valid;
  uint16_t source_address;
  uint8_t invert;
  uint8_t record_valid;
  uint32_t label_length;
  char label[PRAV_LABEL_LEN];
};
KOV_ABI_SIZE(prav_port_status, 56);
KOV_ABI_FIELD(prav_port_status, address, 0, 2);
KOV_ABI_FIELD(prav_port_status, import_enable, 2, 1);
KOV_ABI_FIELD(prav_port_status, export_enable, 3, 1);
KOV_ABI_FIELD(prav_port_status, abnormal_state, 4, 4);
KOV_ABI_FIELD(prav_port_status, access, 8, 1);
KOV_ABI_FIELD(prav_port_status, full, 9, 1);
KOV_ABI_FIELD(prav_port_status, import_export, 10, 1);
KOV_ABI_FIELD(prav_port_status, source_valid, 11, 1);
KOV_ABI_FIELD(prav_port_status, source_address, 12, 2);
KOV_ABI_FIELD(prav_port_status, invert, 14, 1);
KOV_ABI_FIELD(prav_port_status, record_valid, 15, 1);
KOV_ABI_FIELD(prav_port_status, label_length, 16, 4);
KOV_ABI_FIELD(prav_port_status, label, 20, 36);

// Data transfer elements.
struct prav_drive_status {
  uint16_t address;
  uint8_t reserved[2];
  uint32_t abnormal_state;
  uint8_t access;
  uint8_t full;
  // From here the layout leaves that of the other records: the bus address and LUN fields add four
  // bytes, moving source_address to 16 and the label to 24. The SCSI bit of this name says the
  // drive is not on the changer's own bus.
  uint8_t not_bus;
  uint8_t id_valid;
  // To be read only with id_valid set, as lun is with lu_valid; 0 is a legal bus address and a
  // legal LUN.
  uint8_t scsi_bus_address;
  uint8_t lu_valid;
  uint8_t lun;
  uint8_t source_valid;
  uint16_t source_address;
  uint8_t invert;
  uint8_t record_valid;
  uint32_t label_length;
  char label[PRAV_LABEL_LEN];
};
KOV_ABI_SIZE(prav_drive_status, 60);
KOV_ABI_FIELD(prav_drive_status, address, 0, 2);
KOV_ABI_FIELD(prav_drive_status, abnormal_state, 4, 4);
KOV_ABI_FIELD(prav_drive_status, access, 8, 1);
KOV_ABI_FIELD(prav_drive_status, full, 9, 1);
KOV_ABI_FIELD(prav_drive_status, not_bus, 10, 1);
KOV_ABI_FIELD(prav_drive_status, id_valid, 11, 1);
KOV_ABI_FIELD(prav_drive_status, scsi_bus_address, 12, 1);
KOV_ABI_FIELD(prav_drive_status, lu_valid, 13, 1);
KOV_ABI_FIELD(prav_drive_status, lun, 14, 1);
KOV_ABI_FIELD(prav_drive_status, source_valid, 15, 1);
KOV_ABI_FIELD(prav_drive_status, source_address, 16, 2);
KOV_ABI_FIELD(prav_drive_status, invert, 18, 1);
KOV_ABI_FIELD(prav_drive_status, record_valid, 19, 1);
KOV_ABI_FIELD(prav_drive_status, label_length, 20, 4);
KOV_ABI_FIELD(prav_drive_status, label, 24, 36);

// The media description of the enhanced records.
struct prav_media_t {
  uint32_t media_type;
  uint32_t format_code;
  uint32_t constant;  // always 998
};
KOV_ABI_SIZE(prav_media_t, 12);

struct prav_enh_slot_status {
  // With the plain record first, a pointer to one enhanced record also serves code that reads the
  // plain fields. Arrays don't mix: record 3 starts at 3 x 84 = 252 here, but at 168 in a plain
  // array.
  prav_robot_status base;
  prav_media_t media;
  uint8_t worm;
  uint8_t reserved[15];
};
KOV_ABI_SIZE(prav_enh_slot_status, 84);
KOV_ABI_FIELD(prav_enh_slot_status, media, 56, 12);
KOV_ABI_FIELD(prav_enh_slot_status, worm, 68, 1);

struct prav_enh_port_status {
  prav_port_status base;
  prav_media_t media;
  uint8_t worm;
  uint8_t reserved[15];
};
KOV_ABI_SIZE(prav_enh_port_status, 84);
KOV_ABI_FIELD(prav_enh_port_status, media, 56, 12);
KOV_ABI_FIELD(prav_enh_port_status, worm, 68, 1);

struct prav_enh_drive_status {
  prav_drive_status base;
  prav_media_t media;
  // Not a 0/1 flag: compare with zero, not with 1. It also moves worm to 76, against 68 in the
  // slot and port records.
  uint32_t loaded;  // 1000 when the drive is full, 0 when empty
  uint8_t worm;
  uint8_t reserved[15];
};
KOV_ABI_SIZE(prav_enh_drive_status, 92);
KOV_ABI_FIELD(prav_enh_drive_status, media, 60, 12);
KOV_ABI_FIELD(prav_enh_drive_status, loaded, 72, 4);
KOV_ABI_FIELD(prav_enh_drive_status, worm, 76, 1);

struct Xdrive_state {
  // The plain 60-byte drive record, so the serial starts at 60. Unlike prav_enh_drive_status, no
  // media description follows it.
  prav_drive_status base;
  char drive_serial[36];
  uint32_t serial_valid;  // 1 when a serial was read
  uint8_t reserved[64];
};
KOV_ABI_SIZE(Xdrive_state, 164);
KOV_ABI_FIELD(Xdrive_state, drive_serial, 60, 36);
KOV_ABI_FIELD(Xdrive_state, serial_valid, 96, 4);

// ---------------------------------------------------------------------------
// Codes.
// ---------------------------------------------------------------------------
constexpr uint32_t PRAV_DDIOC_INQUIRY = ioc_code<prav_inquiry>(0x405c6401);
// How a code reads: in 0x40fc640a, 0x40 is the direction (out), 0xfc the record size of 252, 0x64
// the group letter 'd' and 0x0a the command number. Changing a record's size therefore changes its
// code, and programs already built would no longer match.
constexpr uint32_t PRAV_DDIOC_XINQUIRY = ioc_code<prav_xinquiry>(0x40fc640a);
constexpr uint32_t PRAV_DDIOC_RETURN_ERR = ioc_code<prav_return_err>(0x40946402);
// The size field has one byte, and 1036 = 4 x 256 + 12 leaves 0x0c in it. A copy length taken from
// this code would be 12, so use sizeof(prav_log_sense).
constexpr uint32_t PRAV_DDIOC_LOG_SENSE = ioc_code<prav_log_sense>(0x400c6409);
// 0xc0 marks a record that travels both ways: the caller names the drive and gets the key and
// compcode back.
constexpr uint32_t PRAV_DDIOC_QUERY_PRKEY = ioc_code<prav_query_prkey>(0xc0706412);
constexpr uint32_t PRAV_DDIOC_SET_RESERVE_KEY = ioc_code<prav_set_reserve_key>(0xc00c6413);
constexpr uint32_t PRAV_DDIOC_CLEAR_RESERVE_KEY = ioc_code<prav_clear_reserve_key>(0xc0686414);
constexpr uint32_t PRAV_DDIOC_PREEMP_ABORT = ioc_code<prav_preempt_abort>(0xc0786415);

// Group 'l' (0x6c) numbers its commands from 1 again, so a command number means something only
// together with its group byte.
constexpr uint32_t PRAV_LBIOC_RETURN_ELEMENT_COUNT = ioc_code<prav_element_count>(0x40146c01);
constexpr uint32_t PRAV_LBIOC_LIBRARY_INVENTORY = ioc_code<prav_inventory>(0xc0386c02);
// Same group and number as the 64-bit form; only the size byte differs, 0x24 (36) against 0x38
// (56). Dispatch on the whole code, since the low 16 bits can't tell the two layouts apart.
constexpr uint32_t PRAV_LBIOC_LIBRARY_INVENTORY32 = ioc_code<prav_inventory32>(0xc0246c02);
// Shares the request record, and so the size byte, with the plain inventory. Only the number, 0x0b
// against 0x02, says that the caller's arrays hold the larger enhanced records.
constexpr uint32_t PRAV_LBIOC_ENH_LIBRARY_INVENTORY = ioc_code<prav_inventory>(0xc0386c0b);
constexpr uint32_t PRAV_LBIOC_ENH_LIBRARY_INVENTORY32 = ioc_code<prav_inventory32>(0xc0246c0b);
// The size byte equals that of prav_inventory, as both records are 56 bytes long, but the fields
// differ from offset 4 on; the number 9 keeps them apart.
constexpr uint32_t PRAV_LBIOC_XDRIVE_INVENTORY = ioc_code<prav_xdrive_inventory>(0xc0386c09);
constexpr uint32_t PRAV_LBIOC_XDRIVE_INVENTORY32 = ioc_code<prav_xdrive_inventory32>(0xc0306c09);
constexpr uint32_t PRAV_LBIOC_LIBRARY_INVENTORY_RANGE = ioc_code<prav_inventory_range>(0xc0486c0a);
constexpr uint32_t PRAV_LBIOC_LIBRARY_INVENTORY_RANGE32 =
    ioc_code<prav_inventory_range32>(0xc0406c0a);
constexpr uint32_t PRAV_LBIOC_MOVE_MEDIUM = ioc_code<prav_move_medium>(0xc0106c03);
constexpr uint32_t PRAV_LBIOC_LIBRARY_AUDIT = ioc_code<prav_library_audit>(0xc0086c04);
constexpr uint32_t PRAV_LBIOC_EXTEND_RETRACT_IO_PT = ioc_code<prav_extend_retract>(0xc00c6c05);
constexpr uint32_t PRAV_LBIOC_LIBRARY_INFO = ioc_code<prav_library_info>(0x40506c06);
constexpr uint32_t PRAV_LBIOC_POSITION = ioc_code<prav_position>(0xc02c6c07);
