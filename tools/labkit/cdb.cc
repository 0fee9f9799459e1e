/*
 * Builds SCSI command descriptor blocks as plain byte vectors and sends nothing itself. Short
 * commands are written out directly or through a helper for the common 6-byte layout; the others
 * list their fields as offset, value and width for a general builder that starts from zeros.
 * Multi-byte numbers are stored high byte first. Arguments are not checked against their field, so
 * callers must keep each value within its bits.
 */
#include "tools/labkit/cdb.h"

#include "platform/bytes/bytes.h"

namespace labkit::cdb {
namespace {
// Bytes 2 to 4 take the low 24 bits of the count, so 0x012345 becomes 01 23 45 and higher bits are
// dropped. A one-byte allocation length passed as the count lands in byte 4.
Bytes six(uint8_t op, uint8_t b1, uint32_t count24, uint8_t b5 = 0) {
  return {op, b1, static_cast<uint8_t>(count24 >> 16), static_cast<uint8_t>(count24 >> 8),
          static_cast<uint8_t>(count24), b5};
}
}  // namespace
Bytes tur() { return six(0x00, 0, 0); }
Bytes rewind() { return six(0x01, 0, 0); }
Bytes request_sense(bool desc, uint8_t alloc) { return six(0x03, desc ? 1 : 0, alloc); }
Bytes read_block_limits() { return six(0x05, 0, 0); }
Bytes read6(uint32_t count, bool fixed, bool sili) {
  // Bit 0 selects fixed-length blocks, where the count is in blocks instead of bytes, and bit 1 is
  // SILI.
  return six(0x08, static_cast<uint8_t>((fixed ? 1 : 0) | (sili ? 2 : 0)), count);
}
Bytes write6(uint32_t count, bool fixed) { return six(0x0A, fixed ? 1 : 0, count); }
Bytes write_filemarks(uint32_t count) { return six(0x10, 0, count); }
Bytes space(uint8_t code, int32_t count) {
  // A negative count moves backwards and is sent as 24-bit two's complement: -1 becomes FF FF FF.
  return six(0x11, code, static_cast<uint32_t>(count) & 0xFFFFFF);
}
Bytes inquiry(bool evpd, uint8_t page, uint16_t alloc) {
  return {0x12, static_cast<uint8_t>(evpd ? 1 : 0), page, static_cast<uint8_t>(alloc >> 8),
          static_cast<uint8_t>(alloc), 0};
}
Bytes mode_select6(uint8_t list_len) { return {0x15, 0x10, 0, 0, list_len, 0}; }
Bytes mode_sense6(uint8_t page, uint8_t alloc, bool dbd, uint8_t pc) {
  // The page control sits in the top two bits above the 6-bit page code: pc 2 with page 0x0F gives
  // 0x8F.
  return {0x1A, static_cast<uint8_t>(dbd ? 0x08 : 0), static_cast<uint8_t>(pc << 6 | page), 0, alloc,
          0};
}
Bytes mode_select10(uint16_t list_len) {
  return {0x55, 0x10, 0, 0, 0, 0, 0, static_cast<uint8_t>(list_len >> 8), static_cast<uint8_t>(list_len), 0};
}
Bytes mode_sense10(uint8_t page, uint16_t alloc, uint8_t pc) {
  return {0x5A, 0, static_cast<uint8_t>(pc << 6 | page), 0, 0, 0, 0, static_cast<uint8_t>(alloc >> 8),
          static_cast<uint8_t>(alloc), 0};
}
Bytes load_unload(bool load) { return {0x1B, 0, 0, 0, static_cast<uint8_t>(load ? 1 : 0), 0}; }
Bytes read_position(uint8_t sa, uint16_t alloc) {
  return {0x34, sa, 0, 0, 0, 0, 0, static_cast<uint8_t>(alloc >> 8), static_cast<uint8_t>(alloc), 0};
}
// Bytes that no field names stay zero. The opcode is stored unconditionally, so len must be at
// least 1, and each field must end within len.
Bytes make(uint8_t op, size_t len, std::initializer_list<Field> fields) {
  Bytes b(len, 0);
  b[0] = op;
  for (const Field& f : fields) put_be(b, f.at, f.value, f.width);
  return b;
}
Bytes locate10(uint32_t block, bool cp, uint8_t partition) {
  return make(0x2B, 10, {{1, cp ? 0x02u : 0u}, {3, block, 4}, {8, partition}});
}
Bytes locate16(uint8_t dest_type, uint64_t id, bool cp, uint8_t partition) {
  // The destination type starts at bit 3, next to the CP bit: type 1 with cp set gives 0x0A. The
  // 64-bit identifier fills bytes 4 to 11.
  return make(0x92, 16, {{1, uint64_t{dest_type} << 3 | (cp ? 0x02 : 0)}, {3, partition}, {4, id, 8}});
}
Bytes space16(uint8_t code, int64_t count) {
  // The cast keeps the two's complement form, so -1 fills bytes 4 to 11 with FF.
  return make(0x91, 16, {{1, code}, {4, static_cast<uint64_t>(count), 8}});
}
Bytes erase(bool long_erase) { return make(0x19, 6, {{1, long_erase ? 1u : 0u}}); }
Bytes prevent(uint8_t prevent) { return make(0x1E, 6, {{4, prevent}}); }
Bytes verify6(uint8_t flags, uint32_t length) { return make(0x13, 6, {{1, flags}, {2, length, 3}}); }
Bytes report_density(bool media, uint16_t alloc) { return make(0x44, 10, {{1, media ? 1u : 0u}, {7, alloc, 2}}); }
Bytes log_sense(uint8_t page, uint16_t alloc, uint16_t pointer, uint8_t pc, uint8_t subpage) {
  return make(0x4D, 10, {{2, uint64_t{pc} << 6 | page}, {3, subpage}, {5, pointer, 2}, {7, alloc, 2}});
}
Bytes mode_sense10_sub(uint8_t page, uint8_t subpage, uint16_t alloc, uint8_t pc, bool dbd) {
  return make(0x5A, 10, {{1, dbd ? 0x08u : 0u}, {2, uint64_t{pc} << 6 | page}, {3, subpage}, {7, alloc, 2}});
}
Bytes mode_select10_sp(uint16_t list_len, bool sp) {
  // 0x10 is the PF bit and 0x01 the SP bit, which asks the device to save the pages.
  return make(0x55, 10, {{1, sp ? 0x11u : 0x10u}, {7, list_len, 2}});
}
Bytes send_diagnostic(bool self_test, uint16_t list_len) {
  // The two forms exclude each other: a self-test sets only bit 2, while otherwise PF is set to
  // describe the parameter list.
  return make(0x1D, 6, {{1, self_test ? 0x04u : 0x10u}, {3, list_len, 2}});
}
Bytes read_buffer(uint8_t mode, uint8_t id, uint32_t offset, uint32_t alloc) {
  return make(0x3C, 10, {{1, mode}, {2, id}, {3, offset, 3}, {6, alloc, 3}});
}
Bytes write_buffer(uint8_t mode, uint8_t id, uint32_t offset, uint32_t len) {
  return make(0x3B, 10, {{1, mode}, {2, id}, {3, offset, 3}, {6, len, 3}});
}
Bytes report_luns(uint32_t alloc) { return make(0xA0, 12, {{6, alloc, 4}}); }
Bytes maintenance_in(uint16_t lun, uint32_t alloc, uint8_t service_action) {
  return make(0xA3, 12, {{1, service_action}, {4, lun, 2}, {6, alloc, 4}});
}
Bytes read_element_status(uint8_t type, uint16_t start, uint16_t count, bool dvcid, uint32_t alloc,
                          bool voltag) {
  // Byte 1 shares the element type with the VOLTAG bit, so type 4 with voltag gives 0x14. The
  // allocation length has only three bytes, 7 to 9.
  return make(0xB8, 12, {{1, uint64_t{type} | (voltag ? 0x10 : 0)}, {2, start, 2}, {4, count, 2},
                         {6, dvcid ? 1u : 0u}, {7, alloc, 3}});
}
}  // namespace labkit::cdb
