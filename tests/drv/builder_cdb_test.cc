// Every command builder's CDB, byte for byte, as the emulated drive logged
// it, from one table of cases.  A drive that does not know a command
// still logs its CDB, so a row checks the bytes whatever the drive
// answered.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/access/builders.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/access/mode_pages.h"
#include "tests/drv/emul_fixture.h"
#include "tests/drv/bench_unit.h"

namespace {

constexpr int INSTANCE = 7;
constexpr uint8_t LUN = 1;        // the unit's LUN, as the CDBs carry it
// With LUN 1 this is 0x20, so an immediate rewind carries 0x21 in byte 1. LUN 0 would leave the
// field zero and hide a builder that omits it.
constexpr uint8_t L5 = LUN << 5;  // bits 7-5
// 0x40 for LUN 1, which differs from L5, so a row shows which of the two positions a builder used.
constexpr uint8_t L6 = LUN << 6;  // bits 7-6 (fam_6407)
constexpr uint8_t MODEL_6407 = 5;
// Nonzero on purpose: a CDB byte that a builder neither writes nor clears is logged as 0xEE and
// fails the comparison.
constexpr uint8_t FILL = 0xEE;  // what an earlier command left in the CDB area

// One row of the table: the builder call to make, and the CDB and data length the drive's log must
// then show. The value returned by call is not checked.
struct CdbCase {
  const char* name;
  uint8_t model;  // 0: the drive's own model code
  std::function<int(unit*)> call;
  std::vector<uint8_t> cdb;  // opcode first
  size_t data_len;           // the packet's data window
};

// Every byte differs, so a swapped or shifted identifier shows up; locate_16 must place them in
// order in bytes 4-11.
const uint8_t loc16_id[8] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};

// Builds the table. Its rows run in order on one unit, so a row that depends on a unit field sets
// that field itself instead of relying on what an earlier row left.
std::vector<CdbCase> cases() {
  // Some rows pass arguments wider than their field: format code 0x13 is sent as 0x03 and
  // change_definition 0xE5 as 0x65. Negative space counts go out as 24-bit two's complement, so -1
  // becomes FF FF FF and -(1 << 23) becomes 80 00 00.
  return {
      {"test_unit_ready", 0, [](unit* u) { return test_unit_ready(u, NOPOST_SNS); },
       {0x00, L5, 0, 0, 0, 0}, 0},
      {"rewind immediate", 0, [](unit* u) { return rewind(u, 1); }, {0x01, L5 | 1, 0, 0, 0, 0}, 0},
      {"rewind", 0, [](unit* u) { return rewind(u, 0); }, {0x01, L5, 0, 0, 0, 0}, 0},
      {"format code masked", 0, [](unit* u) { return format(u, 0x13, 1); },
       {0x04, L5 | 1, 0x03, 0, 0, 0}, 0},
      {"write_file_mark 24-bit count", 0, [](unit* u) { return write_file_mark(u, 0x012345, 1); },
       {0x10, L5 | 1, 0x01, 0x23, 0x45, 0}, 0},
      {"write_file_mark 0", 0, [](unit* u) { return write_file_mark(u, 0, 0); },
       {0x10, L5, 0, 0, 0, 0}, 0},
      {"space back one block", 0, [](unit* u) { return space(u, -1, SPACE_BLOCKS, 0); },
       {0x11, L5, 0xFF, 0xFF, 0xFF, 0}, 0},
      {"space filemarks", 0, [](unit* u) { return space(u, 0x10203, SPACE_FILEMARKS, 0); },
       {0x11, L5 | 1, 0x01, 0x02, 0x03, 0}, 0},
      {"space largest backward", 0, [](unit* u) { return space(u, -(1 << 23), SPACE_BLOCKS, 0); },
       {0x11, L5, 0x80, 0x00, 0x00, 0}, 0},
      {"space to end of data", 0, [](unit* u) { return space(u, 0, SPACE_EOD, 0); },
       {0x11, L5 | 3, 0, 0, 0, 0}, 0},
      {"set_capacity", 0, [](unit* u) { return set_capacity(u, 0xABCD, POST_SNS); },
       {0x0B, 0, 0, 0xAB, 0xCD, 0}, 0},
      {"erase long", 0, [](unit* u) { return erase(u, 0); }, {0x19, L5 | 1, 0, 0, 0, 0}, 0},
      {"erase long immediate", 0, [](unit* u) { return erase(u, 1); },
       {0x19, L5 | 3, 0, 0, 0, 0}, 0},
      {"load immediate", 0, [](unit* u) { return load_unload(u, 1, 1); },
       {0x1B, L5 | 1, 0, 0, 1, 0}, 0},
      {"unload", 0, [](unit* u) { return load_unload(u, 0, 0); }, {0x1B, L5, 0, 0, 0, 0}, 0},
      {"load on fam_6407", MODEL_6407, [](unit* u) { return load_unload(u, 1, 0); },
       {0x1B, L6, 0, 0, 1, 0}, 0},
      {"prevent", 0, [](unit* u) { return prevent_allow(u, 1); }, {0x1E, L5, 0, 0, 1, 0}, 0},
      {"allow", 0, [](unit* u) { return prevent_allow(u, 0); }, {0x1E, L5, 0, 0, 0, 0}, 0},
      {"locate vendor block immediate", 0,
       [](unit* u) { return locate(u, 0x01020304, 2, 1, POST_SNS); },
       {0x2B, L5 | 0x05, 0, 0x01, 0x02, 0x03, 0x04, 0, 0, 0}, 0},
      {"locate", 0, [](unit* u) { return locate(u, 7, 0, 0, POST_SNS); },
       {0x2B, L5, 0, 0, 0, 0, 7, 0, 0, 0}, 0},
      {"locate_16 file, change partition", 0,
       [](unit* u) { return locate_16(u, 1, loc16_id, 1, 3, 1, POST_SNS); },
       {0x92, 0x0B, 0, 3, 0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0}, 0},
      {"locate_16 object, same partition", 0,
       [](unit* u) { return locate_16(u, 0, loc16_id, 0, 3, 0, POST_SNS); },
       {0x92, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0}, 0},
      {"read_position vendor form", 0, [](unit* u) { return read_position(u, 2, 0); },
       {0x34, L5 | 1, 0, 0, 0, 0, 0, 0, 0, 0}, 20},
      {"read_position on fam_6407", MODEL_6407, [](unit* u) { return read_position(u, 0, 0); },
       {0x34, L6, 0, 0, 0, 0, 0, 0, 0, 0}, 20},
      {"new_read_position short", 0,
       [](unit* u) { return new_read_position(u, 0, nullptr, 0); },
       {0x34, L5, 0, 0, 0, 0, 0, 0, 0, 0}, 72},
      {"new_read_position long", 0, [](unit* u) { return new_read_position(u, 6, nullptr, 0); },
       {0x34, L5 | 6, 0, 0, 0, 0, 0, 0, 0, 0}, 72},
      {"new_read_position extended", 0,
       [](unit* u) {
         // Unlike the short and long forms, this one carries an allocation length, 72, in bytes
         // 7-8.
         read_tape_position_t rec{};
         return new_read_position(u, 8, &rec, 0);
       },
       {0x34, L5 | 8, 0, 0, 0, 0, 0, 0, 72, 0}, 72},
      {"new_read_position long on fam_6407 keeps bits 7-5", MODEL_6407,
       [](unit* u) { return new_read_position(u, 6, nullptr, 0); },
       {0x34, L5 | 6, 0, 0, 0, 0, 0, 0, 0, 0}, 72},
      {"allow_data_overwrite format", 0,
       [](unit* u) {
         // The format flag makes byte 2 a 2, the partition goes in byte 3, and the block id fills
         // bytes 4-11 with the most significant byte first.
         allow_data_overwrite_t r{};
         r.partition = 2;
         r.logical_block_id = 0x0102030405060708ull;
         r.allow_format_overwrite = 1;
         return allow_data_overwrite(u, &r, POST_SNS);
       },
       {0x82, 0, 2, 2, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}, 0},
      {"allow_data_overwrite data", 0,
       [](unit* u) {
         // With the format flag left at 0, byte 2 becomes 1. The small id checks the padding:
         // 0x1FF is six zero bytes followed by 01 FF.
         allow_data_overwrite_t r{};
         r.partition = 0;
         r.logical_block_id = 0x1FF;
         return allow_data_overwrite(u, &r, POST_SNS);
       },
       {0x82, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF, 0, 0, 0, 0}, 0},
      {"verify with length", 0,
       [](unit* u) {
         verify_tape_data_t v{};
         // 0xC7 & 0x3F is 0x07, the byte 1 expected here. This CDB carries no LUN bits.
         v.flags = 0xC7;  // bits 7-6 are not VERIFY's
         v.length[0] = 1, v.length[1] = 2, v.length[2] = 3;
         return verify_tape_data(u, &v);
       },
       {0x13, 0x07, 1, 2, 3, 0}, 0},
      {"verify to end of data carries no length", 0,
       [](unit* u) {
         verify_tape_data_t v{};
         // The 0x20 in byte 1 is a VERIFY flag and not L5, as the row above shows. It is the one
         // bit set here that is clear there, and with it the length bytes go out as zeros.
         v.flags = 0x21;
         v.length[0] = 1, v.length[1] = 2, v.length[2] = 3;
         return verify_tape_data(u, &v);
       },
       {0x13, 0x21, 0, 0, 0, 0}, 0},
      // Inquiry, sense, log, diagnostic and LUN builders.
      {"request_sense", 0, [](unit* u) { return request_sense(u, 0); },
       {0x03, L5, 0, 0, 128, 0}, 128},
      {"inquiry standard data", 0, [](unit* u) { return inquiry(u, -1, POST_SNS); },
       {0x12, L5, 0, 0, 128, 0}, 254},
      {"inquiry vital product data", 0, [](unit* u) { return inquiry(u, 0x83, POST_SNS); },
       {0x12, L5 | 1, 0x83, 0, 254, 0}, 254},
      {"log_sense with page control", 0,
       [](unit* u) {
         // The page control joins the low six bits of the page: 0xB1 & 0x3F is 0x31, and with 0x40
         // it is 0x71. The length argument of 0 turns into 1024, sent as 04 00.
         u->lgsns_pc = 0x40;
         const int rc = log_sense(u, 0, 0xB1, 2, 0x0102, 0, POST_SNS);
         // Left set, it would turn the next row's page 0x0C into 0x4C.
         u->lgsns_pc = 0;
         return rc;
       },
       {0x4D, L5, 0x71, 0x02, 0, 0x01, 0x02, 0x04, 0x00, 0}, 1024},
      {"log_sense length", 0, [](unit* u) { return log_sense(u, 0, 0x0C, 0, 0, 0x40, POST_SNS); },
       {0x4D, L5, 0x0C, 0, 0, 0, 0, 0x00, 0x40, 0}, 0x40},
      {"send_diag by id", 0, [](unit* u) { return send_diag(u, 0, 0x160); },
       {0x1D, L5 | 0x10, 0, 0, 8, 0}, 8},
      {"send_diag id 3", 0, [](unit* u) { return send_diag(u, 1, 3); },
       {0x1D, L5 | 0x10, 0, 0, 10, 0}, 10},
      {"display_msg", 0,
       [](unit* u) {
         // Two blank-padded halves of eight characters without a terminator. The row checks the
         // 24-byte parameter length, not the text that is sent.
         const uint8_t m0[8] = {'H', 'E', 'L', 'L', 'O', ' ', ' ', ' '};
         const uint8_t m1[8] = {'W', 'O', 'R', 'L', 'D', ' ', ' ', ' '};
         return display_msg(u, 0xFF, m0, m1);
       },
       {0xC0, L5, 0, 0, 24, 0}, 24},
      {"report_luns", 0,
       [](unit* u) {
         static uint8_t luns[64];
         // The builder takes the address of the pointer, hence the local copy. The size, 64, lands
         // as 0x40 in byte 9, the last of the four length bytes.
         uint8_t* p = luns;
         return report_luns(u, &p, sizeof luns);
       },
       {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0}, 64},
      {"maint_in", 0,
       [](unit* u) {
         static uint8_t dest[0x30];
         // The destination size serves twice, as the allocation length in bytes 6-9 and as the
         // data window; 0x0102 goes in bytes 4-5.
         return maint_in(u, 0x19, 0, 0x0102, 0, sizeof dest, dest);
       },
       {0xA3, 0x19, 0, 0, 0x01, 0x02, 0, 0, 0, 0x30, 0, 0}, 0x30},
      {"report_density of the medium", 0,
       [](unit* u) {
         report_density_support_t rec{};
         // Asking for the medium sets bit 0 of byte 1. The length of 212 is a 4-byte header plus
         // four descriptors of 52 bytes.
         rec.media = 1;
         return report_density(u, &rec);
       },
       // Allocation length: the header and the four descriptors the record holds.
       {0x44, L5 | 1, 0, 0, 0, 0, 0, 0, 212, 0}, 212},
      {"read_block_limits", 0, [](unit* u) { return read_block_limits(u, POST_SNS); },
       {0x05, L5, 0, 0, 0, 0}, 6},
      // Mode page builders.
      {"mode_sense(10)", 0,
       [](unit* u) {
         // This field picks the CDB form, 10 bytes for 1 and 6 bytes for 0. It persists in the
         // unit, so each mode page row sets it.
         u->use_md_sns_10 = 1;
         return mode_sense(u, 0, 0x3F, POST_SNS);
       },
       {0x5A, L5, 0x3F, 0, 0, 0, 0, 0x08, 0x00, 0}, 2048},
      {"mode_sense(6)", 0,
       [](unit* u) {
         // The 6-byte form has a single length byte, so the request is for 255 bytes where the
         // 10-byte form asks for 2048.
         u->use_md_sns_10 = 0;
         return mode_sense(u, 0, 0x10, POST_SNS);
       },
       {0x1A, L5, 0x10, 0, 255, 0}, 255},
      {"mode_sense without block descriptors", 6,
       [](unit* u) {
         // Under model code 6, page 0x7F goes out as 0x3F and byte 1 gains 0x08, the bit that
         // disables block descriptors.
         u->use_md_sns_10 = 1;
         return mode_sense(u, 0, 0x7F, POST_SNS);
       },
       {0x5A, L5 | 0x08, 0x3F, 0, 0, 0, 0, 0x08, 0x00, 0}, 2048},
      {"mode_sense_subpage", 0,
       [](unit* u) {
         static std::vector<uint8_t> buffer(10240);
         u->use_md_sns_10 = 1;
         // The subpage form works on a buffer lent through the unit. The length, 10240, is 0x2800
         // and appears as 28 00 in bytes 7-8. The pointer is taken back after the call so that no
         // later row uses this buffer.
         u->subpage_bufp = buffer.data();
         const int rc = mode_sense_subpage(u, 0, 0x25, 0xC0, POST_SNS);
         u->subpage_bufp = nullptr;
         return rc;
       },
       {0x5A, L5 | 0x08, 0x25, 0xC0, 0, 0, 0, 0x28, 0x00, 0}, 10240},
      {"mode_select(10)", 0,
       [](unit* u) {
         u->use_md_sns_10 = 1;
         // Clears what earlier rows left, so that the page bytes set below decide the length. Page
         // length 0x0E is 14; with the page's two leading bytes that is 16, and the 8-byte mode
         // header makes 24.
         std::memset(&u->mode_data, 0, sizeof u->mode_data);
         u->mode_data.page_10[0] = 0x10;
         u->mode_data.page_10[1] = 0x0E;
         return mode_select(u, 0, 0x10, POST_SNS);
       },
       {0x55, L5 | 0x10, 0, 0, 0, 0, 0, 0, 8 + 16, 0}, 8 + 16},
      {"mode_select(6) of a savable page", 0,
       [](unit* u) {
         u->use_md_sns_10 = 0;
         std::memset(&u->mode_data, 0, sizeof u->mode_data);
         // 0x90 is page 0x10 with the savable bit 0x80 set. It turns on the save bit in the CDB,
         // so byte 1 ends in 0x11 where the row above has 0x10. The header is 4 bytes in this
         // form, for a total of 20.
         u->mode_data.page_10[0] = 0x90;
         u->mode_data.page_10[1] = 0x0E;
         return mode_select(u, 0, 0x10, POST_SNS);
       },
       {0x15, L5 | 0x11, 0, 0, 4 + 16, 0}, 4 + 16},
      {"mode_select_subpage", 0,
       [](unit* u) {
         static std::vector<uint8_t> buffer(10240);
         // The page starts at offset 8, behind the mode header. 0x40 marks the subpage format,
         // whose length is two bytes: 0x000C is 12, plus 4 leading bytes makes 16, plus the header
         // 24.
         buffer[8] = 0x40 | 0x25;
         buffer[9] = 0xC0;
         buffer[10] = 0x00;
         buffer[11] = 0x0C;
         u->use_md_sns_10 = 1;
         std::memset(&u->mode_data, 0, sizeof u->mode_data);
         u->subpage_bufp = buffer.data();
         // A global, so clearing mode_data does not reset it. With 0, the expected byte 1 has no
         // save bit.
         pg_save = 0;  // set by the callers of the subpage form
         const int rc = mode_select_subpage(u, 0, 0x25, 0xC0, POST_SNS);
         u->subpage_bufp = nullptr;
         return rc;
       },
       {0x55, L5 | 0x10, 0, 0, 0, 0, 0, 0, 8 + 16, 0}, 8 + 16},
      {"change_definition", 0, [](unit* u) { return change_definition(u, 0x60); },
       {0x40, L5, 0, 0x60, 0, 0, 0, 0, 0, 0}, 0},
      {"change_definition parameter masked", 0, [](unit* u) { return change_definition(u, 0xE5); },
       {0x40, L5, 0, 0x65, 0, 0, 0, 0, 0, 0}, 0},
  };
}

// Adds to the bench unit a nonzero LUN and a guard for the driver-wide MAX_CDB_SIZE, which a test
// may change and which would otherwise stay changed for later tests.
class BuilderCdbTest : public drvtest::BenchUnitTest {
 protected:
  BuilderCdbTest() : BenchUnitTest(INSTANCE) {}
  void SetUp() override {
    BenchUnitTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check un_
    // could be used although no unit was made.
    if (HasFatalFailure()) return;
    saved_max_cdb_ = MAX_CDB_SIZE;
    // Changes only the unit's own LUN field. The SCSI address filled in at construction is left as
    // it was, so the CDB's LUN bits can differ from the LUN the device is addressed by.
    un_->lun = LUN;
  }
  void TearDown() override {
    MAX_CDB_SIZE = saved_max_cdb_;
    BenchUnitTest::TearDown();
  }

  // Initialized here as well as in SetUp because GoogleTest runs TearDown even after SetUp has
  // failed; an early return there must still leave a valid value to restore.
  uint32_t saved_max_cdb_ = MAX_CDB_SIZE;
};

TEST_F(BuilderCdbTest, EveryBuilderSendsItsCdbByteForByte) {
  // Saved before the loop, which overwrites model_code; rows with model 0 get this value back
  // after a row that forced another model.
  const uint8_t own_model = un_->model_code;
  // The driver-wide maximum of a 12-byte adapter: the 16-byte builders
  // must still clear their whole CDB.
  MAX_CDB_SIZE = 12;
  for (const CdbCase& c : cases()) {
    SCOPED_TRACE(c.name);
    un_->model_code = c.model != 0 ? c.model : own_model;
    // Refilled for every row, over the whole area. A builder that cleared only MAX_CDB_SIZE bytes
    // would leave 0xEE in bytes 12-15 of a 16-byte CDB such as locate_16's.
    std::memset(un_->scsi_data.pkt_cdbp, FILL, KOV_CDB_AREA);
    emu_.drive().log().clear();

    c.call(un_);

    const auto log = emu_.drive().log().entries();
    // Fatal, so a wrong count ends the test and the remaining rows do not run. It also guards
    // log[0] below; an additional command sent by a builder would make the count 2.
    ASSERT_EQ(log.size(), 1u) << "one command per builder";
    const emul::CdbLogEntry& e = log[0];
    // Checked before the bytes so that a wrong CDB length is reported as such.
    ASSERT_EQ(e.cdb_len, c.cdb.size());
    EXPECT_EQ(std::vector<uint8_t>(e.cdb.begin(), e.cdb.begin() + e.cdb_len), c.cdb);
    EXPECT_EQ(e.data_len, c.data_len);

    // The descriptor is left clean for the next command.
    const scsi_data& sd = un_->scsi_data;
    // All rows share this descriptor, so a flag or pointer left behind would leak into the next
    // builder's command.
    EXPECT_EQ(sd.copy_cdb, 0);
    EXPECT_EQ(sd.outdata, 0);
    EXPECT_EQ(sd.set_time, 0);
    EXPECT_EQ(sd.set_flags, 0);
    EXPECT_EQ(sd.cmd_bufp, nullptr);
    EXPECT_EQ(sd.cmd_pktp, nullptr);
  }
}

// Counts that do not fit their CDB field are refused, never cut.
TEST_F(BuilderCdbTest, CountsOutsideTheirFieldAreRefusedWithNothingSent) {
  // The counts sit just outside their limits. A signed 24-bit space count runs from -(1 << 23),
  // which the CDB table sends, to (1 << 23) - 1; a filemark count is unsigned, so 1 << 24 is the
  // first too large; 0x10000 is the first past 16 bits.
  const struct {
    const char* name;
    std::function<int(unit*)> call;
  } refused[] = {
      {"space forward past 24 bits", [](unit* u) { return space(u, 1 << 23, SPACE_BLOCKS, 0); }},
      {"space backward past 24 bits",
       [](unit* u) { return space(u, -(1 << 23) - 1, SPACE_FILEMARKS, 0); }},
      {"write_file_mark past 24 bits", [](unit* u) { return write_file_mark(u, 1 << 24, 0); }},
      {"write_file_mark negative", [](unit* u) { return write_file_mark(u, -1, 0); }},
      {"set_capacity past 16 bits", [](unit* u) { return set_capacity(u, 0x10000, POST_SNS); }},
      {"locate_16 without identifier",
       [](unit* u) { return locate_16(u, 0, nullptr, 0, 0, 0, POST_SNS); }},
      {"allow_data_overwrite without record",
       [](unit* u) { return allow_data_overwrite(u, nullptr, POST_SNS); }},
      {"verify without record", [](unit* u) { return verify_tape_data(u, nullptr); }},
      {"pseudo_space unknown code", [](unit* u) { return pseudo_space(u, 1, 5, 0); }},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    emu_.drive().log().clear();
    // EINVAL alone would not prove that the refusal came before the command went out, so the log,
    // emptied for each row, must also still be empty. Both checks are non-fatal, and the other
    // rows still run.
    EXPECT_EQ(r.call(un_), EINVAL);
    EXPECT_TRUE(emu_.drive().log().entries().empty());
  }
}

}  // namespace
