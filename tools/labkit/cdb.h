// Command blocks as the command set lays them out, written from its
// layouts byte by byte: the emulated devices' tests and the driver tests
// send them, and nothing here comes from the driver's own tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace labkit::cdb {

using Bytes = std::vector<uint8_t>;

Bytes tur();
Bytes rewind();
Bytes request_sense(bool desc, uint8_t alloc = 252);
Bytes read_block_limits();
Bytes read6(uint32_t count, bool fixed = false, bool sili = false);
Bytes write6(uint32_t count, bool fixed = false);
Bytes write_filemarks(uint32_t count);
Bytes space(uint8_t code, int32_t count);
Bytes inquiry(bool evpd, uint8_t page, uint16_t alloc = 255);
Bytes mode_select6(uint8_t list_len);
Bytes mode_sense6(uint8_t page, uint8_t alloc = 255, bool dbd = false, uint8_t pc = 0);
Bytes mode_select10(uint16_t list_len);
Bytes mode_sense10(uint8_t page, uint16_t alloc = 255, uint8_t pc = 0);
Bytes load_unload(bool load);
Bytes read_position(uint8_t service_action, uint16_t alloc = 0);
// A CDB of `len` bytes: opcode, then the fields given as (byte, value of
// `width` big-endian bytes) over zeros.
struct Field {
  size_t at;
  uint64_t value;
  size_t width = 1;
};
Bytes make(uint8_t op, size_t len, std::initializer_list<Field> fields = {});
Bytes locate10(uint32_t block, bool cp = false, uint8_t partition = 0);
Bytes locate16(uint8_t dest_type, uint64_t id, bool cp = false, uint8_t partition = 0);
Bytes space16(uint8_t code, int64_t count);
Bytes erase(bool long_erase);
Bytes prevent(uint8_t prevent);
Bytes verify6(uint8_t flags, uint32_t length);
Bytes report_density(bool media, uint16_t alloc = 0xFFFF);
Bytes log_sense(uint8_t page, uint16_t alloc = 1024, uint16_t pointer = 0, uint8_t pc = 1, uint8_t subpage = 0);
Bytes mode_sense10_sub(uint8_t page, uint8_t subpage, uint16_t alloc = 1024, uint8_t pc = 0, bool dbd = true);
Bytes mode_select10_sp(uint16_t list_len, bool sp);
Bytes send_diagnostic(bool self_test, uint16_t list_len);
Bytes read_buffer(uint8_t mode, uint8_t id, uint32_t offset, uint32_t alloc);
Bytes write_buffer(uint8_t mode, uint8_t id, uint32_t offset, uint32_t len);
Bytes report_luns(uint32_t alloc = 2072);
Bytes maintenance_in(uint16_t lun, uint32_t alloc = 70, uint8_t service_action = 0x19);
Bytes read_element_status(uint8_t type, uint16_t start, uint16_t count, bool dvcid, uint32_t alloc,
                          bool voltag = false);

}  // namespace labkit::cdb
