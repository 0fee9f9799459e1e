// Medium changer builders and the element status walks.
#include "src/access/changer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "src/access/builders.h"
#include "src/access/mode_pages.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/core/models.h"

namespace {

// Builds the medium changer's CDBs, sends them through run_builder, and turns READ ELEMENT STATUS
// replies into fixed-size records. The movement builders only fill a CDB. The readers pass a
// callback that clips the reply to the bytes received, copies each descriptor into a buffer of the
// unit, converts its addresses to host order and hands the record on by store_record or leaves it
// in that buffer. Those buffers and inv_cursor are shared state in the unit: a record lasts until
// the next one is read, while the inventory cursor carries on from one ext_read_elem_status call
// to the next.
const char* tag_of(builder_id id) { return builder_row_of(id).tag; }

using cdb10 = uint8_t[10];
using cdb12 = uint8_t[12];

constexpr size_t STATUS_HEADER_LEN = 8;
constexpr size_t PAGE_HEADER_LEN = 8;
// Holds only for the first page of a reply. Readers that index descriptors from here rely on one
// page with one element type; walk_inventory steps over page headers instead, since an inventory
// can mix types.
constexpr size_t FIRST_DESCRIPTOR = STATUS_HEADER_LEN + PAGE_HEADER_LEN;  // response byte 16
constexpr uint32_t ONE_VOLTAG_LEN = 128;   // read_elem_status, volume-tag mode
constexpr uint32_t ONE_DVCID_LEN = 272;    // read_elem_status, device-identifier mode
// This is allocation room, not the descriptor length, which walk_inventory takes from each page
// header. Ten elements ask for 10 * 128 + 40 = 1320 bytes.
constexpr uint32_t INV_RECORD_ROOM = 128;  // inventory allocation per element
constexpr uint32_t INV_EXTRA = 40;
constexpr uint32_t DEVID_ROOM = 256;  // identifier reads: allocation per element
constexpr uint32_t DEVID_EXTRA = 16;
constexpr uint32_t SLOT_BATCH_LEN = ELEM_CHUNK * DEVID_ROOM + DEVID_EXTRA;  // 256016
constexpr size_t DEVID_ID_AT = 16;      // the identifier in an element_devids record
constexpr size_t DEVID_SERIAL_AT = 40;  // its serial part (vendor 8, product 16 before)
constexpr size_t DEVID_PRODUCT_AT = 24;
// fill_libinfo splits these bytes between serial and serial_ext of a row, so the two fields
// together must hold at least this many.
constexpr size_t LIBINFO_SERIAL_MAX = 14;

// The volume-tag rule: which bit of the INQUIRY data asks for volume tags,
// by model.
enum class voltag_when : uint8_t { inquiry55, inquiry6, always };
struct voltag_row {
  model_set models;
  voltag_when when;
};
// voltag_bit stops at the first row that names the model, so a model belongs in one row only. A
// model in no row gets no volume tags, even when force_barcode is set.
constexpr voltag_row kVoltagRules[] = {
    {model_codes({13, 21, 26}), voltag_when::inquiry55},
    {model_codes({3, 4, 6, 7, 15, 19}), voltag_when::inquiry6},
    {model_codes({14, 24, 33, 35}), voltag_when::always},
};

// The array names of an inventory and their copy-out messages, by type.
struct inv_type_text {
  const char* name;
  // Passed to KOV_LOG as the format itself, with the tag and the errno as arguments, so each
  // string needs one %s followed by one %d.
  const char* copy_failure;
};
// Indexed by element type minus 1, the same index as inv_arrays and the cursor's counts: type 2
// finds cell_status. The row order must therefore follow the type codes.
constexpr inv_type_text kInvTypes[ELEM_TYPES] = {
    {"robot_status", "%s: robot_status ddi_copyout failure, rc=%d\n"},
    {"cell_status", "%s: cell_status ddi_copyout failure(rc=%d)\n"},
    {"port_status", "%s:port_status ddi_copyout failure(rc=%d)\n"},
    {"drive_status", "%s: drive_status ddi_copyout failure(rc=%d)\n"},
};

// devid_vendor_move and fill_libinfo both test this set together with the identifier type, and
// must agree on which records were rearranged.
constexpr model_set kVendorIdModels = model_codes({13, 19, 21});

// A field that is not wholly inside the reply reads as 0, so callers see a truncated header as a
// zero count or length and handle both cases with one test.
uint16_t be16(std::span<const uint8_t> b, size_t at) {
  return at + 2 <= b.size() ? static_cast<uint16_t>(get_be(b, at, 2)) : 0;
}

// A byte of the reply, 0 past the bytes received.
uint8_t byte_at(std::span<const uint8_t> data, size_t at) {
  return at < data.size() ? data[at] : 0;
}

// Copies `n` bytes of the reply from `at` into `dst` (zeroed first), as far
// as the reply goes.
void copy_from(std::span<uint8_t> dst, std::span<const uint8_t> data, size_t at, size_t n) {
  // Zeroing comes before the range test, so an element beyond the end of the reply leaves an empty
  // record rather than the previous element's data in the shared buffer.
  std::fill(dst.begin(), dst.end(), uint8_t{0});
  if (at >= data.size()) return;
  std::copy_n(data.begin() + static_cast<long>(at), std::min({n, dst.size(), data.size() - at}),
              dst.begin());
}

// The CDB of every READ ELEMENT STATUS form.
void res_cdb(cdb12& cdb, uint8_t byte1, uint16_t start, uint16_t count, bool dvcid,
             uint32_t alloc) {
  // Byte 0 is left zero here, as in the other CDBs of these builders; run_builder is given the
  // builder id for the command. Multi-byte fields are big-endian, and the allocation length has
  // three bytes: 256016 is stored as 03 E8 10.
  std::memset(cdb, 0, sizeof cdb);
  cdb[1] = byte1;
  put_be(cdb, 2, start, 2);
  put_be(cdb, 4, count, 2);
  cdb[6] = dvcid ? 0x01 : 0x00;
  put_be(cdb, 7, alloc, 3);
}

// A record to an array: a plain copy into a kernel buffer, a copy-out to
// a user address.  0 or EFAULT.
int store_record(uint64_t array, size_t index, size_t len, const void* record, int mode,
                 bool to_kernel) {
  // The index counts records, and len is both the copy size and the distance between records. An
  // address of 0 is not tested here, so a caller whose array is optional must test it first.
  const uint64_t at = array + index * len;
  if (to_kernel) {
    std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(at)), record, len);
    return 0;
  }
  return ddi_copyout(record, reinterpret_cast<void*>(static_cast<uintptr_t>(at)), len, mode) == 0
             ? 0
             : EFAULT;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pieces
// ---------------------------------------------------------------------------

uint8_t voltag_bit(const unit* un) {
  for (const voltag_row& r : kVoltagRules) {
    if (!in_set(r.models, un->model_code)) continue;
    // A non-zero force_barcode stands in for the INQUIRY bit. It matters only to the two rules
    // that look at INQUIRY data.
    const bool forced = un->force_barcode.working != 0;
    switch (r.when) {
      case voltag_when::always: return ES_VOLTAG;
      // The conditional operator binds last, so this reads as (bit set or forced) ? ES_VOLTAG : 0.
      case voltag_when::inquiry55: return (un->inq_data[55] & 0x01) != 0 || forced ? ES_VOLTAG : 0;
      case voltag_when::inquiry6: return (un->inq_data[6] & 0x20) != 0 || forced ? ES_VOLTAG : 0;
    }
  }
  return 0;
}

// Converts the two big-endian 16-bit fields at bytes 0 and 10, the element's address and its
// source address, in place. It must run exactly once per record, because on a little-endian host a
// second run swaps them back. The memcpy avoids any alignment demand on the record, and a field
// that does not fit is skipped.
void element_to_host(std::span<uint8_t> record) {
  for (size_t at : {size_t{0}, size_t{10}}) {
    if (at + 2 > record.size()) continue;
    const uint16_t v = static_cast<uint16_t>(get_be(record, at, 2));
    std::memcpy(record.data() + at, &v, sizeof v);
  }
}

// An identifier of type 0 (low four bits of byte 13) has no vendor and product parts in front, so
// it is moved to where the serial part of the longer form stands. A 10-byte identifier goes from
// bytes 16-25 to bytes 40-49, and the rest from byte 16 on becomes zero. The length in byte 15
// keeps its value.
void devid_vendor_move(uint8_t model_code, std::span<uint8_t, DEVID_RECORD_LEN> record) {
  if (!in_set(kVendorIdModels, model_code) || (record[13] & 0x0F) != 0) return;
  uint8_t id[DEVID_RECORD_LEN - DEVID_SERIAL_AT];
  // The length comes from the device, so it is capped at the room after byte 40. The identifier
  // goes through a local copy because the clearing below wipes the bytes it is read from.
  const size_t n = std::min<size_t>(record[15], sizeof id);
  std::memcpy(id, record.data() + DEVID_ID_AT, n);
  std::memset(record.data() + DEVID_ID_AT, 0, DEVID_RECORD_LEN - DEVID_ID_AT);
  std::memcpy(record.data() + DEVID_SERIAL_AT, id, n);
}

// ---------------------------------------------------------------------------
// Commands without data
// ---------------------------------------------------------------------------

int init_elem_status(unit* un) {
  const uint8_t cdb[6] = {};
  return run_builder(un, BLD_INIT_ELEM_STATUS, {.cdb = cdb});
}

int init_elem_status_range(unit* un, const smc_audit_range* range) {
  cdb10 cdb = {};
  cdb[1] = 0x01;  // RANGE
  put_be(cdb, 2, range->element_address, 2);
  put_be(cdb, 6, range->number_elements, 2);
  // Model 26 selects the builder's alternative form; the bytes filled in here are the same for all
  // models.
  return run_builder(un, BLD_INIT_ELEM_STATUS_RANGE,
                     {.alt_form = un->model_code == 26, .cdb = cdb});
}

int pos_to_elem(unit* un, uint16_t robot, uint16_t destination, int invert) {
  cdb10 cdb = {};
  put_be(cdb, 2, robot, 2);
  put_be(cdb, 4, destination, 2);
  // Only the lowest bit of invert counts: 1 and 3 both set the flag, 2 does not.
  cdb[8] = static_cast<uint8_t>(invert & 1);
  return run_builder(un, BLD_POS_TO_ELEM, {.cdb = cdb});
}

int move_medium(unit* un, uint16_t robot, uint16_t source, uint16_t destination, int invert) {
  cdb12 cdb = {};
  put_be(cdb, 2, robot, 2);
  put_be(cdb, 4, source, 2);
  put_be(cdb, 6, destination, 2);
  cdb[10] = static_cast<uint8_t>(invert & 1);
  return run_builder(un, BLD_MOVE_MEDIUM, {.cdb = cdb});
}

// The medium at source goes to destination1, and the medium that was in destination1 goes to
// destination2. For a plain swap, destination2 is the same address as source.
int exchange_medium(unit* un, uint16_t robot, uint16_t source, uint16_t destination1,
                    uint16_t destination2, int invert1, int invert2) {
  cdb12 cdb = {};
  put_be(cdb, 2, robot, 2);
  put_be(cdb, 4, source, 2);
  put_be(cdb, 6, destination1, 2);
  put_be(cdb, 8, destination2, 2);
  cdb[10] = static_cast<uint8_t>((invert1 & 1) | (invert2 & 1) << 1);
  const char* tag = tag_of(BLD_EXCHANGE_MEDIUM);
  return run_builder(un, BLD_EXCHANGE_MEDIUM, {.cdb = cdb}, {}, [&] {
    KOV_LOG(un, CL_BASE, 10, LOG_CONT, "%s: pkt_cdbp[10] %x\n", tag, cdb[10]);
  });
}

// ---------------------------------------------------------------------------
// One element
// ---------------------------------------------------------------------------

int read_elem_status(unit* un, uint16_t address, int type) {
  const char* tag = tag_of(BLD_READ_ELEM_STATUS);
  // The unit's es_voltag and es_dvcid choose the reply form, and exactly one must be set for data
  // to be read. With both or neither, len is 0: the command still goes out, but the callback
  // returns at once and both record buffers keep their old contents.
  const bool voltag_mode = un->es_voltag == ES_VOLTAG && un->es_dvcid == 0;
  const bool devid_mode = un->es_voltag == 0 && un->es_dvcid == ES_DVCID;
  const uint32_t len = voltag_mode ? ONE_VOLTAG_LEN : devid_mode ? ONE_DVCID_LEN : 0;
  cdb12 cdb;
  // Volume-tag mode alone does not set the bit: voltag_bit can still return 0 for this model, and
  // the reply is then read into elem_buf just the same.
  const uint8_t byte1 = static_cast<uint8_t>((type & 0x0F) | (voltag_mode ? voltag_bit(un) : 0));
  res_cdb(cdb, byte1, address, 1, un->es_dvcid & 1, len);
  const BuilderCall call{.cdb = cdb, .datalen = len};
  return run_builder(un, BLD_READ_ELEM_STATUS, call, [&](int& rc, std::span<const uint8_t> data) {
    if (rc != 0 || len == 0) return;
    data = data.first(builder_received(un, len));
    if (voltag_mode) {
      copy_from(un->elem_buf, data, FIRST_DESCRIPTOR, sizeof un->elem_buf);
      element_to_host(un->elem_buf);
      if (kov_on(un, CL_BASE, 12))
        dump_bytes(un, "Data with DVCID=0:", un->elem_buf, sizeof un->elem_buf);
      return;
    }
    // Byte 15 of the descriptor, reply byte 31. It steers only the log and the size of the dump;
    // the copy below takes as much as devid_buf holds, whatever length the device reports.
    const size_t id_len = byte_at(data, FIRST_DESCRIPTOR + 15);
    KOV_LOG(un, CL_DEVID, 1, LOG_CONT, "%s: Identifier length is %d\n", tag, int(id_len));
    KOV_LOG(un, CL_DEVID, 1, LOG_CONT, "%s: Copying %d bytes to drive_devid\n", tag,
            int(id_len + 16));
    copy_from(un->devid_buf, data, FIRST_DESCRIPTOR, sizeof un->devid_buf);
    element_to_host(un->devid_buf);
    devid_vendor_move(un->model_code, un->devid_buf);
    if (kov_on(un, CL_BASE, 12))
      dump_bytes(un, "Data with DVCID=1:", un->devid_buf,
                 std::min(id_len + 16, sizeof un->devid_buf));
  });
}

// ---------------------------------------------------------------------------
// The inventory
// ---------------------------------------------------------------------------

namespace {

// Walks one inventory reply (`data`: the bytes received): each descriptor
// goes into elem_buf and, when its type's array has room, to the array;
// the cursor moves past every descriptor.  0, EINVAL for a descriptor
// length of 0 or an element type outside 1-4, EFAULT for a failed copy.
int walk_inventory(unit* un, const inv_arrays& arrays, std::span<const uint8_t> data, int mode,
                   bool to_kernel, const char* tag) {
  const uint32_t elements = be16(data, 2);
  // A reply shorter than its 8-byte header gives a report length of 0, so the clipping below
  // leaves no page to walk and the function returns 0 without storing anything.
  const uint32_t report = data.size() >= 8 ? static_cast<uint32_t>(get_be(data, 5, 3)) : 0;
  KOV_LOG(un, CL_INV, 1, LOG_CONT, "%s: Number of elements in report: %d\n", tag, int(elements));
  KOV_LOG(un, CL_INV, 1, LOG_CONT, "%s: Report byte count: %d\n", tag, int(report));
  // The walk stays inside the report and the bytes received.
  data = data.first(std::min<size_t>(data.size(), size_t(STATUS_HEADER_LEN) + report));
  if (kov_on(un, CL_BASE, 12)) dump_bytes(un, "INV REPORT :", data.data(), data.size());

  inv_cursor_t& cur = un->inv_cursor;
  uint32_t remaining = elements;
  size_t at = STATUS_HEADER_LEN;
  // The element count and the remaining bytes both bound the walk, so a header that promises more
  // elements than arrived ends it without an error.
  while (remaining > 0 && at + PAGE_HEADER_LEN <= data.size()) {
    KOV_LOG(un, CL_INV, 1, LOG_CONT, "%s: %d elements remaining. \n", tag, int(remaining));
    const int type = data[at];
    const uint32_t desc_len = be16(data, at + 2);
    const uint32_t bytes = static_cast<uint32_t>(get_be(data, at + 5, 3));
    // Tested before the division below, which needs a non-zero length. Records stored from earlier
    // pages stay in the arrays, and the cursor keeps its progress.
    if (desc_len == 0) return EINVAL;
    const uint32_t in_page = bytes / desc_len;
    KOV_LOG(un, CL_INV, 1, LOG_CONT,
            "%s: Descriptor info: type %d, length %d, byte count %d, element count %d. \n", tag,
            type, int(desc_len), int(bytes), int(in_page));
    size_t d = at + PAGE_HEADER_LEN;
    // Steps by the device's descriptor length, not by the record length, so longer descriptors are
    // cut and shorter ones padded by copy_from. A page of 208 bytes with a length of 52 gives 4
    // descriptors. One that is cut off at the end of the data is not stored and does not move the
    // cursor.
    for (uint32_t i = 0; i < in_page && d + desc_len <= data.size(); ++i, d += desc_len) {
      KOV_LOG(un, CL_INV, 1, LOG_CONT, "%s: copying descriptor of type %d. \n", tag, type);
      if (type < ELEM_TRANSPORT || type > ELEM_DATA_TRANSFER) {
        KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: Invalid descriptor type (%d)\n", tag, type);
        return EINVAL;
      }
      copy_from(un->elem_buf, data, d, desc_len);
      element_to_host(un->elem_buf);
      const size_t t = size_t(type) - 1;
      // A missing or full array loses the record but does not stop the walk, because the cursor
      // must still pass this element for the next call to start after it.
      if (arrays.at[t] == 0) {
        KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: A NULL address of %s", tag, kInvTypes[t].name);
      } else if (cur.count[t] >= arrays.capacity[t]) {
        KOV_LOG(un, CL_INV, 1, LOG_CONT, "%s: %s is full (%d records), descriptor dropped\n", tag,
                kInvTypes[t].name, int(arrays.capacity[t]));
      } else {
        // The count is taken before the copy, so after EFAULT it already includes the record that
        // failed.
        const size_t index = cur.count[t]++;
        if (store_record(arrays.at[t], index, ELEM_RECORD_LEN, un->elem_buf, mode, to_kernel) !=
            0) {
          KOV_LOG(un, CL_BASE, 1, LOG_WARN, kInvTypes[t].copy_failure, tag, EFAULT);
          return EFAULT;
        }
        if (kov_on(un, CL_BASE, 12)) dump_bytes(un, "INV DATA:", un->elem_buf, ELEM_RECORD_LEN);
      }
      uint16_t address;
      // Relies on element_to_host having run on elem_buf. A descriptor starting 01 F4 is address
      // 500, so the next report starts at 501.
      std::memcpy(&address, un->elem_buf, sizeof address);
      cur.next = uint32_t(address) + 1;
      KOV_LOG(un, CL_INV, 1, LOG_CONT, "%s: next address is: %d\n", tag, int(cur.next));
    }
    // Moves by the page's own byte count, even if not all its descriptors fit in the data. A page
    // with no descriptors still advances by its header, so the loop cannot stand still.
    at += size_t(bytes) + PAGE_HEADER_LEN;
    // Capped because remaining is unsigned: a page with more elements than the header announced
    // would otherwise wrap it and keep the walk going.
    remaining -= std::min(remaining, in_page);
    KOV_LOG(un, CL_INV, 1, LOG_CONT, "%s: End of descriptors of type %d\n", tag, type);
  }
  return 0;
}

}  // namespace

// Fetches one report of at most ELEM_CHUNK elements, starting at inv_cursor.next, and appends to
// the arrays at the cursor's counts. It never resets the cursor, so the caller sets it before the
// first report and leaves it alone between reports of the same inventory.
int ext_read_elem_status(unit* un, const inv_arrays& arrays, int type, uint32_t count, int mode,
                         int to_kernel) {
  const char* tag = tag_of(BLD_EXT_READ_ELEM_STATUS);
  KOV_ENTER(un, tag);
  const uint32_t n = std::min(count, ELEM_CHUNK);
  const uint32_t len = n * INV_RECORD_ROOM + INV_EXTRA;
  KOV_LOG(un, CL_INV, 1, LOG_CONT, "%s: Inventory report size is %d bytes\n", tag, int(len));
  KOV_LOG(un, CL_INV, 1, LOG_CONT, "%s: Getting report starting at address %d\n", tag,
          int(un->inv_cursor.next & 0xFFFF));
  cdb12 cdb;
  res_cdb(cdb, static_cast<uint8_t>(voltag_bit(un) | (type & 0x0F)),
          static_cast<uint16_t>(un->inv_cursor.next), static_cast<uint16_t>(n), false, len);
  const BuilderCall call{.cdb = cdb, .datalen = len, .entered = true};
  return run_builder(un, BLD_EXT_READ_ELEM_STATUS, call,
                     [&](int& rc, std::span<const uint8_t> data) {
                       if (rc != 0) return;
                       // The walk's result replaces rc, which is how a malformed report or a
                       // failed copy-out becomes the command's result.
                       rc = walk_inventory(un, arrays, data.first(builder_received(un, len)), mode,
                                           to_kernel != 0, tag);
                     });
}

// ---------------------------------------------------------------------------
// Drive identifiers and storage slots
// ---------------------------------------------------------------------------

namespace {

// A libinfo row from the element_devids record of drive `i` and the bytes
// of its descriptor that follow the record (a serial longer than 12
// characters reaches into them).
void fill_libinfo(unit* un, size_t i, std::span<const uint8_t> descriptor) {
  const size_t id_len = un->devid_buf[15];
  if (i >= KOV_MAX_LIBINFO || id_len == 0) return;
  ElementDevidRecord& row = un->libinfo[i];
  row.instance = un->instance;
  std::memcpy(&row.element, un->devid_buf, sizeof row.element);
  std::memcpy(row.product, un->devid_buf + DEVID_PRODUCT_AT, sizeof row.product);
  uint8_t serial[LIBINFO_SERIAL_MAX] = {};
  std::memcpy(serial, un->devid_buf + DEVID_SERIAL_AT, DEVID_RECORD_LEN - DEVID_SERIAL_AT);
  const bool moved = in_set(kVendorIdModels, un->model_code) && (un->devid_buf[13] & 0x0F) == 0;
  // The serial can run past the end of the record, so its last bytes come from the raw descriptor.
  // In a moved record, byte 40 holds the start of the identifier, and raw bytes from the old
  // layout would not continue it.
  for (size_t k = DEVID_RECORD_LEN; !moved && k < DEVID_SERIAL_AT + LIBINFO_SERIAL_MAX; ++k)
    serial[k - DEVID_SERIAL_AT] = byte_at(descriptor, k);
  // The 24 bytes taken off are the vendor (8) and product (16) parts. An identifier of 36 bytes
  // has a serial of 12; one of 50 would give 26 and is cut to 14.
  const size_t n = id_len > 24 ? std::min(id_len - 24, LIBINFO_SERIAL_MAX) : 0;
  std::memset(row.serial, 0, sizeof row.serial);
  std::memset(row.serial_ext, 0, sizeof row.serial_ext);
  std::memcpy(row.serial, serial, std::min(n, sizeof row.serial));
  if (n > sizeof row.serial)
    std::memcpy(row.serial_ext, serial + sizeof row.serial, n - sizeof row.serial);
}

}  // namespace

// Reads the identifiers of up to ELEM_CHUNK drives in one command and refreshes libinfo on the
// way. With drive_devid 0 nothing is copied out and only libinfo is updated. A larger count is
// refused before any command is sent, unlike read_cartridge_location, which splits it.
int read_elem_devids(unit* un, uint16_t first, uint16_t count, uint64_t drive_devid, int mode) {
  const char* tag = tag_of(BLD_READ_ELEM_DEVIDS);
  if (count > ELEM_CHUNK) {
    KOV_LOG(un, CL_DEVID, 1, LOG_WARN, "%s: %d elements asked for, at most %d\n", tag, int(count),
            int(ELEM_CHUNK));
    return EINVAL;
  }
  const uint32_t len = uint32_t(count) * DEVID_ROOM + DEVID_EXTRA;
  cdb12 cdb;
  res_cdb(cdb, ELEM_DATA_TRANSFER, first, count, true, len);
  const BuilderCall call{.cdb = cdb, .datalen = len};
  return run_builder(un, BLD_READ_ELEM_DEVIDS, call, [&](int& rc, std::span<const uint8_t> all) {
    if (rc != 0) return;
    const std::span<const uint8_t> data = all.first(builder_received(un, len));
    // Reply bytes 10-11 are the descriptor length in the first page header.
    const size_t size = be16(data, 10);
    KOV_LOG(un, CL_DEVID, 1, LOG_CONT, "%s: Descriptor size is: %d\n", tag, int(size));
    KOV_LOG(un, CL_DEVID, 1, LOG_CONT, "%s: element_devids struct size is: %d\n", tag,
            int(DEVID_RECORD_LEN));
    // Without a length the descriptors cannot be told apart, and the loop would store empty
    // records as if the read had worked. A reply with headers only is accepted.
    if (size == 0 && count > 0 && data.size() > FIRST_DESCRIPTOR) {
      rc = EINVAL;
      return;
    }
    for (size_t i = 0; i < count; ++i) {
      const size_t at = FIRST_DESCRIPTOR + i * size;
      // The slice ends with this element's own descriptor, so a short one cannot borrow bytes from
      // its neighbour. Past the end of the reply it is empty, and the element gets an all-zero
      // record, so the array is filled for the whole count.
      const std::span<const uint8_t> desc = at < data.size()
                                                ? data.subspan(at, std::min(size, data.size() - at))
                                                : std::span<const uint8_t>();
      const size_t id_len = byte_at(desc, 15);
      KOV_LOG(un, CL_BASE, 12, LOG_CONT, "%s: Identifier length is %d\n", tag, int(id_len));
      KOV_LOG(un, CL_DEVID, 1, LOG_CONT, "%s: Copying %d bytes to drive_devid[%d]\n", tag,
              int(id_len + 16), int(i));
      if (kov_on(un, CL_BASE, 12)) dump_bytes(un, "Data:", desc.data(), desc.size());
      copy_from(un->devid_buf, desc, 0, std::min(size, DEVID_RECORD_LEN));
      element_to_host(un->devid_buf);
      devid_vendor_move(un->model_code, un->devid_buf);
      fill_libinfo(un, i, desc);
      if (drive_devid != 0) {
        if (store_record(drive_devid, i, DEVID_RECORD_LEN, un->devid_buf, mode, false) != 0) {
          KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: ddi_copyout failure, rc = %d \n", tag, EFAULT);
          rc = EFAULT;
          return;
        }
      }
      if (size < DEVID_RECORD_LEN)
        KOV_LOG(un, CL_DEVID, 1, LOG_CONT, "%s: Padding drive_devid[%d] with %d zeros\n", tag,
                int(i), int(DEVID_RECORD_LEN - size));
    }
    if (kov_on(un, CL_BASE, 12)) dump_bytes(un, "DEVID DATA :", data.data(), data.size());
  });
}

// Reads storage slots in batches of ELEM_CHUNK: with a chunk of 1000, a count of 2500 takes three
// commands for 1000, 1000 and 500 slots. Addresses are taken as consecutive from first. The first
// failing batch ends the read, and records from earlier batches stay in the caller's array.
int read_cartridge_location(unit* un, uint16_t first, uint16_t count, uint64_t slot_devid,
                            int mode) {
  const char* tag = tag_of(BLD_READ_CARTRIDGE_LOCATION);
  if (count == 0) return 0;
  // Set once for all batches: when the count exceeds a chunk, a short last batch still offers the
  // full allocation.
  const uint32_t len =
      count <= ELEM_CHUNK ? uint32_t(count) * DEVID_ROOM + DEVID_EXTRA : SLOT_BATCH_LEN;
  KOV_ENTER(un, tag);
  uint32_t address = first;
  uint32_t remaining = count;
  size_t written = 0;
  while (remaining > 0) {
    const uint32_t n = std::min(remaining, ELEM_CHUNK);
    KOV_LOG(un, CL_BASE, 9, LOG_CONT, "%s: temp_elem %d elem_addr %d\n", tag, int(n), int(address));
    cdb12 cdb;
    res_cdb(cdb, static_cast<uint8_t>(ELEM_STORAGE | ES_VOLTAG), static_cast<uint16_t>(address),
            static_cast<uint16_t>(n), true, len);
    // KOV_ENTER has already run above, once for the whole series of commands, and entered tells
    // the builder so.
    const BuilderCall call{.cdb = cdb, .datalen = len, .entered = true};
    const int rc = run_builder(
        un, BLD_READ_CARTRIDGE_LOCATION, call, [&](int& r, std::span<const uint8_t> all) {
          if (r != 0) return;
          const std::span<const uint8_t> data = all.first(builder_received(un, len));
          const size_t size = be16(data, 10);
          KOV_LOG(un, CL_DEVID, 1, LOG_CONT, "%s: Descriptor size is: %d\n", tag, int(size));
          KOV_LOG(un, CL_DEVID, 1, LOG_CONT, "%s: cartridge_location_data struct size is: %d\n",
                  tag, int(SLOT_RECORD_LEN));
          if (size == 0 && data.size() > FIRST_DESCRIPTOR) {
            r = EINVAL;
            return;
          }
          for (size_t i = 0; i < n; ++i) {
            const size_t at = FIRST_DESCRIPTOR + i * size;
            KOV_LOG(un, CL_DEVID, 1, LOG_CONT, "%s: Identifier length is %d\n", tag,
                    int(byte_at(data, at + 15)));
            KOV_LOG(un, CL_DEVID, 1, LOG_CONT,
                    "%s: Copying %d bytes to cartridge_location_data [%d]\n", tag,
                    int(SLOT_RECORD_LEN), int(i));
            copy_from(un->cartridge_buf, data, at, SLOT_RECORD_LEN);
            // Dumped before the conversion, so the log shows the addresses in the device's byte
            // order.
            if (kov_on(un, CL_BASE, 12))
              dump_bytes(un, "Slot Data:", un->cartridge_buf, SLOT_RECORD_LEN);
            element_to_host(un->cartridge_buf);
            // The index includes the earlier batches: the first slot of a second batch goes to
            // record 1000, not over record 0.
            if (store_record(slot_devid, written + i, SLOT_RECORD_LEN, un->cartridge_buf, mode,
                             false) != 0) {
              KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: ddi_copyout failure, rc = %d \n", tag, EFAULT);
              r = EFAULT;
              return;
            }
          }
          if (kov_on(un, CL_BASE, 12))
            dump_bytes(un, "SLOT DEVID DATA :", data.data(), data.size());
        });
    if (rc != 0) return rc;
    written += n;
    address += n;
    remaining -= n;
  }
  return 0;
}
