// Medium changer builders and element status: INITIALIZE ELEMENT STATUS
// (whole or by range), POSITION TO ELEMENT, MOVE MEDIUM, EXCHANGE MEDIUM
// and the READ ELEMENT STATUS forms that turn a library's element
// descriptors into the records the ioctl families hand out: one element
// (volume-tag or device-identifier form, into elem_buf / devid_buf), the
// batched inventory into four per-type arrays, the drive identifiers (which
// also fill the drive table libinfo) and the storage slots with volume tags
// and identifiers.
//
// Every builder runs one command through run_builder (src/builders.h) with
// no post-command hook and returns 0 or an errno.  Element addresses and
// counts are host order; the builders convert to and from the big-endian
// SCSI fields.  Every walk of a reply reads only the bytes the library sent
// and writes only into the records and arrays it fills: an array receives
// no more records than its capacity (the records of further elements are
// dropped, the cursor still moves past them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "src/abi/changer_ioctl.h"
#include "src/core/unit.h"

// Element type codes of READ ELEMENT STATUS, and the index of each type's
// array in an inventory (type - 1).
constexpr int ELEM_ALL = 0;
constexpr int ELEM_TRANSPORT = 1;
constexpr int ELEM_STORAGE = 2;
constexpr int ELEM_IMPORT_EXPORT = 3;
constexpr int ELEM_DATA_TRANSFER = 4;
constexpr size_t ELEM_TYPES = 4;

// Modes of read_elem_status (unit::es_voltag / es_dvcid).
constexpr uint32_t ES_VOLTAG = 0x10;
constexpr uint32_t ES_DVCID = 1;

constexpr size_t ELEM_RECORD_LEN = sizeof(element_status_t);         // 128
constexpr size_t DEVID_RECORD_LEN = sizeof(element_devids);          // 52
constexpr size_t SLOT_RECORD_LEN = sizeof(cartridge_location_data);  // 76
// Elements asked for by one inventory or cartridge-location command.
constexpr uint32_t ELEM_CHUNK = 1000;

// The four arrays of an inventory, by element type (robot_status,
// cell_status, port_status, drive_status): each a caller's user address or
// a kernel buffer (0: none), with the number of records it holds.
struct inv_arrays {
  uint64_t at[ELEM_TYPES];
  uint32_t capacity[ELEM_TYPES];
};

int init_elem_status(unit* un);
int init_elem_status_range(unit* un, const smc_audit_range* range);
int pos_to_elem(unit* un, uint16_t robot, uint16_t destination, int invert);
int move_medium(unit* un, uint16_t robot, uint16_t source, uint16_t destination, int invert);
int exchange_medium(unit* un, uint16_t robot, uint16_t source, uint16_t destination1,
                    uint16_t destination2, int invert1, int invert2);
// One element in the mode of es_voltag / es_dvcid: its descriptor into
// elem_buf (volume-tag mode) or its element_devids record into devid_buf.
int read_elem_status(unit* un, uint16_t address, int type);
// One inventory command: at most ELEM_CHUNK elements of `type` from the
// cursor's next address, each record into its type's array at the
// cursor's count of that type.  `mode` goes to the copies to user arrays;
// `to_kernel` says the arrays are kernel buffers.
int ext_read_elem_status(unit* un, const inv_arrays& arrays, int type, uint32_t count, int mode,
                         int to_kernel);
// element_devids records of `count` data transfer elements from `first`
// into the user array `drive_devid` (0: none), filling libinfo.
int read_elem_devids(unit* un, uint16_t first, uint16_t count, uint64_t drive_devid, int mode);
// cartridge_location_data records of `count` storage elements from `first`
// into the user array `slot_devid`, in commands of ELEM_CHUNK elements.
int read_cartridge_location(unit* un, uint16_t first, uint16_t count, uint64_t slot_devid,
                            int mode);

// --- pieces of the builders, for their callers and tests ---

// CDB byte 1 VOLTAG (0x10) by the unit's model and settings, or 0.
uint8_t voltag_bit(const unit* un);
// The element address (bytes 0-1) and the source storage element address
// (bytes 10-11) of a record, big-endian as received, into host order.
void element_to_host(std::span<uint8_t> record);
// An element_devids record as the unit's model wants it: for models 13, 19
// and 21 a vendor-specific identifier (type 0) moves to byte 40 (at most 12
// bytes) and bytes 16-39 become zero.
void devid_vendor_move(uint8_t model_code, std::span<uint8_t, DEVID_RECORD_LEN> record);
