// The shared records at the byte level: each record is built as a caller
// lays it out, value by value at its offsets, and read back field by field;
// a record with two layouts is built in both and read through both structs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/abi/mirvane_ioctl.h"
#include "tests/abi/image.h"

namespace {

using abitest::at;
using abitest::check_layout;
using abitest::check_layouts;
using abitest::Field;

// A 32-bit address above 2 GiB: it must read back unsigned in both layouts.
constexpr uint64_t HIGH_ADDR = 0x80001000u;

// `n` bytes of a character field as a string.
template <size_t N>
std::string str(const char (&field)[N], size_t n = N) {
  // The length is passed explicitly because the images often leave a character field without a
  // terminating NUL, with filler right behind the text. Bytes up to n are copied even if some are
  // NUL, so a caller passes the exact length it expects. Capping n at N keeps a too-large n from
  // reading past the field.
  return std::string(field, std::min(n, N));
}

// A braced Field reads {offset LP64, offset ILP32, width LP64, width ILP32, value}. The generic
// lambda is compiled once per record type, so a field has to carry the same name in both structs
// or the test does not build.
TEST(TapeLayouts, OperationStatusAndDriveTypeRequest) {
  check_layouts<mtop, mtop32>(16, 8, {at(0, 2, MTFSF), {8, 4, 8, 4, uint64_t(-3)}}, [](auto r) {
    EXPECT_EQ(r.mt_op, MTFSF);
    // The count was stored as uint64_t(-3) cut to the field's width: FD followed by seven FF bytes
    // in LP64, and by three in ILP32. Both read back as -3 only if the field is signed and exactly
    // as wide as listed.
    EXPECT_EQ(r.mt_count, -3);
  });
  // The three wide fields start at 8 in both layouts, leaving bytes 6-7 as filler. They take 8
  // bytes each in LP64 and 4 in ILP32, so the pair of 16-bit fields behind them moves from 32 to
  // 20. LP64 then ends at 36 and is padded to 40, while ILP32 ends exactly at 24.
  check_layouts<mtget, mtget32>(40, 24,
                                {at(0, 2, 0x24),
                                 at(2, 2, 0),
                                 at(4, 2, 3),
                                 {8, 8, 8, 4, 512},
                                 {16, 12, 8, 4, 2},
                                 {24, 16, 8, 4, 0x10203},
                                 {32, 20, 2, 2, 0x31},
                                 {34, 22, 2, 2, uint64_t(-1)}},
                                [](auto r) {
                                  EXPECT_EQ(r.mt_type, 0x24);
                                  EXPECT_EQ(r.mt_dsreg, 0);
                                  EXPECT_EQ(r.mt_erreg, 3);
                                  EXPECT_EQ(r.mt_resid, 512);
                                  EXPECT_EQ(r.mt_fileno, 2);
                                  EXPECT_EQ(r.mt_blkno, 0x10203);
                                  EXPECT_EQ(r.mt_flags, 0x31);
                                  // Two FF bytes give -1 only through a signed 16-bit field; an
                                  // unsigned one would be promoted to 65535 and fail.
                                  EXPECT_EQ(r.mt_bf, -1);
                                });
  // The 4-byte size is followed by the address at 8 in LP64, where bytes 4-7 stay filler, and
  // directly at 4 in ILP32.
  check_layouts<mtdrivetype_request, mtdrivetype_request32>(
      16, 8, {at(0, 4, 132), {8, 4, 8, 4, HIGH_ADDR}}, [](auto r) {
        EXPECT_EQ(r.size, 132);
        // HIGH_ADDR has bit 31 set, so a signed 32-bit field would widen to 0xFFFFFFFF80001000.
        // The braces also make such a conversion a narrowing one, which the language does not
        // allow, where a cast would hide it.
        EXPECT_EQ(uint64_t{r.mtdtp}, HIGH_ADDR);
      });
}

// One layout serves both kinds of caller here, and the image is filled by hand because the record
// mixes text with numbers. Image::as reports a size other than 132 and still goes on, so a size
// failure comes together with the field failures it causes.
TEST(TapeLayouts, DriveTypeRecord) {
  abitest::Image im(132);
  // The vendor text at 64 gets no terminator, which is why it is read back below with an explicit
  // length of 3.
  im.text(0, "KVX7720-TD4").text(64, "KVX").put(89, 0x24, 1).put(92, 262144, 4);
  im.put(96, 0, 4).put(100, 0, 4).put(104, 0, 4);
  // The value is stored least significant byte first: 0x47 lands at 108 and 0x44 at 111, so the
  // density array reads in the reverse of the order in which the hex digits are written. The
  // default density follows at 112, and the four speed bytes start at the odd offset 113.
  im.put(108, 0x44454647, 4).put(112, 0x46, 1).put(113, 0, 4);
  const uint16_t timeouts[7] = {60, 900, 600, 1200, 300, 420, 46020};
  // The seven 16-bit values start at 118, the even offset after the speeds end at 116, and the
  // last one fills bytes 130-131, the end of the record.
  for (int i = 0; i < 7; i++) im.put(118 + 2 * i, timeouts[i], 2);
  im.put(11, 0, 1);  // terminates the name; the filler follows it
  const mt_drtype d = im.as<mt_drtype>();
  EXPECT_EQ(std::string(d.name), "KVX7720-TD4");
  EXPECT_EQ(str(d.vid, 3), "KVX");
  EXPECT_EQ(d.type, 0x24);
  EXPECT_EQ(d.bsize, 262144);
  EXPECT_EQ(d.densities[0], 0x47);
  EXPECT_EQ(d.densities[3], 0x44);
  EXPECT_EQ(d.default_density, 0x46);
  EXPECT_EQ(d.speeds[3], 0);
  EXPECT_EQ(d.non_motion_timeout, 60);
  EXPECT_EQ(d.io_timeout, 900);
  EXPECT_EQ(d.rewind_timeout, 600);
  EXPECT_EQ(d.space_timeout, 1200);
  EXPECT_EQ(d.load_timeout, 300);
  EXPECT_EQ(d.unload_timeout, 420);
  // 46020 is above 32767, so this also requires an unsigned field: as a signed 16-bit value the
  // same bytes would read -19516.
  EXPECT_EQ(d.erase_timeout, 46020);
}

TEST(TapeLayouts, PositionAndPartitionRecordsWith64BitFields) {
  // All eight bytes differ, so a field that is shifted, cut to 32 bits or read in the wrong byte
  // order gives another number. The byte at the lowest offset is 0x08.
  constexpr uint64_t BLOCK = 0x0102030405060708ull;
  // The block number is 8 bytes wide in both layouts; just its offset changes, from 8 to 4. An
  // ILP32 record size of 44 is no multiple of 8, so that struct must not be given 8-byte
  // alignment.
  check_layouts<set_active_partition_t, set_active_partition32_t>(
      48, 44, {at(0, 1, 3), {8, 4, 8, 8, BLOCK}}, [&](auto r) {
        EXPECT_EQ(r.partition, 3);
        // The braces copy the field into a temporary. EXPECT_EQ takes its arguments by const
        // reference, and in the ILP32 record this 8-byte value sits at offset 4, below its natural
        // alignment. Taking BLOCK by reference also uses it as an object, so the lambda has to
        // capture it although it is constexpr.
        EXPECT_EQ(uint64_t{r.logical_block_id}, BLOCK);
      });
  check_layouts<allow_data_overwrite_t, allow_data_overwrite32_t>(
      56, 48, {at(0, 1, 1), {8, 4, 8, 8, BLOCK}, {16, 12, 1, 1, 1}}, [&](auto r) {
        EXPECT_EQ(r.partition, 1);
        EXPECT_EQ(uint64_t{r.logical_block_id}, BLOCK);
        // This byte directly follows the 8-byte number, at 16 in LP64 and 12 in ILP32, so it fails
        // if the number before it has the wrong width.
        EXPECT_EQ(r.allow_format_overwrite, 1);
      });
  check_layouts<set_tape_position_t, set_tape_position32_t>(
      48, 44, {at(0, 1, 2), {8, 4, 8, 8, BLOCK}}, [&](auto r) {
        EXPECT_EQ(r.logical_id_type, 2);
        EXPECT_EQ(uint64_t{r.logical_id}, BLOCK);
      });
  // The data area is 64 bytes, at 8 in LP64 and at 4 in ILP32, and runs to the end of the record
  // in both (72 and 68). Its first and last four bytes are written, which pins both its start and
  // its length.
  check_layouts<read_tape_position_t, read_tape_position32_t>(
      72, 68, {at(0, 1, 8), {8, 4, 4, 4, 0x11223344}, {8 + 60, 4 + 60, 4, 4, 0x55667788}},
      [](auto r) {
        EXPECT_EQ(r.data_format, 8);
        EXPECT_EQ(r.data[0], 0x44) << "the data start";
        // The last four bytes hold 0x55667788 least significant byte first, so data[63] is the top
        // byte, 0x55, and data[60] would be 0x88.
        EXPECT_EQ(r.data[63], 0x55) << "the data end";
      });
  // Four single bytes and four 32-bit numbers fill the 20 bytes without a gap, so a field added or
  // widened anywhere changes the size.
  check_layout<stioc_position_t>(
      20, {at(0, 1, 1), at(1, 1, 0x80), at(2, 1, 0), at(3, 1, 2), at(4, 4, 7), at(8, 4, 5),
           at(12, 4, 3), at(16, 4, 0x9000)},
      [](auto r) {
        EXPECT_EQ(r.block_type, 1);
        EXPECT_EQ(r.bot, 0x80);
        EXPECT_EQ(r.partition, 2);
        // The u suffix keeps the comparison unsigned on both sides: inside EXPECT_EQ a plain 7
        // would be an int set against a 32-bit unsigned field. The 8-bit and 16-bit fields promote
        // to int and need no suffix.
        EXPECT_EQ(r.curpos, 7u);
        EXPECT_EQ(r.lbot, 5u);
        EXPECT_EQ(r.num_blocks, 3u);
        EXPECT_EQ(r.num_bytes, 0x9000u);
      });
  // The size array has 255 entries of 16 bits, from 4 up to 513: entry 254 lies at 4 + 2 * 254 =
  // 512, and the method byte follows it at 514. Bytes 515-545 keep the filler.
  check_layout<query_partition_t>(546,
                                  {at(0, 1, 4), at(1, 1, 1), at(2, 1, 2), at(3, 1, 6),
                                   at(4, 2, 0x1111), at(4 + 2 * 254, 2, 0x2222), at(514, 1, 3)},
                                  [](auto r) {
                                    EXPECT_EQ(r.max_partitions, 4);
                                    EXPECT_EQ(r.active_partition, 1);
                                    EXPECT_EQ(r.number_of_partitions, 2);
                                    EXPECT_EQ(r.size_unit, 6);
                                    EXPECT_EQ(r.size[0], 0x1111);
                                    EXPECT_EQ(r.size[254], 0x2222);
                                    EXPECT_EQ(r.partition_method, 3);
                                  });
}

TEST(TapeLayouts, ParametersSenseAndKey) {
  // The four single-byte settings sit at 29-32 in LP64 and twelve bytes lower, at 17-20, in ILP32.
  // They are neighbours of the same type, so they get four different values; equal ones would let
  // two swapped fields pass.
  check_layouts<parm_block_t, parm_block32_t>(
      104, 88,
      {at(0, 4, 65536), {29, 17, 1, 1, 1}, {30, 18, 1, 1, 2}, {31, 19, 1, 1, 3}, {32, 20, 1, 1, 5}},
      [](auto r) {
        EXPECT_EQ(r.block_size, 65536u);
        EXPECT_EQ(r.buffering, 1);
        EXPECT_EQ(r.compression, 2);
        EXPECT_EQ(r.trailer, 3);
        EXPECT_EQ(r.immediate, 5);
      });
  check_layout<stioc_parm_t>(8, {at(0, 1, 130), at(4, 4, uint64_t(-5))}, [](auto r) {
    EXPECT_EQ(r.type, 130);
    // The image holds FB FF FF FF. The cast reads those 32 bits as signed, so the check gives -5
    // whether the field itself is declared signed or unsigned.
    EXPECT_EQ(static_cast<int32_t>(r.value), -5);
  });
  // The 128 sense bytes start right after the type byte, at 1, and end at 128. The 32-bit count is
  // aligned to 132, so bytes 129-131 keep the filler.
  check_layout<qry_sense_t>(200, {at(0, 1, 0xFF), at(1, 1, 0x70), at(128, 1, 0x3C), at(132, 4, 18)},
                            [](auto r) {
                              // The byte 0xFF reads as -1 only if this one-byte field is signed;
                              // unsigned it would read 255.
                              EXPECT_EQ(r.sense_type, -1);
                              EXPECT_EQ(r.sense[0], 0x70);
                              EXPECT_EQ(r.sense[127], 0x3C);
                              EXPECT_EQ(r.count, 18);
                            });
  // The 12 identifier bytes are followed at once by their length at 12. The 32 key bytes run from
  // 28 to 59, and both ends of each array are marked to fix its extent.
  check_layout<data_key_t>(108, {at(0, 1, 0xD1), at(11, 1, 0xD2), at(12, 1, 12), at(28, 1, 0x01),
                                 at(59, 1, 0x20)},
                           [](auto r) {
                             EXPECT_EQ(r.dki[0], 0xD1);
                             EXPECT_EQ(r.dki[11], 0xD2);
                             EXPECT_EQ(r.dki_length, 12);
                             EXPECT_EQ(r.key[0], 0x01);
                             EXPECT_EQ(r.key[31], 0x20);
                           });
}

TEST(TapeLayouts, PersistentReservationAndAccessOrder) {
  // The eight header bytes start at the odd offset 1. They are written as two little-endian words
  // whose bytes come out as 1 to 8 in order, so header[0] is 1 and header[7] is 8.
  check_layouts<pr_in_image, pr_in_image32>(
      1136, 972,
      {at(0, 1, PR_READ_KEYS), at(1, 4, 0x04030201), at(5, 4, 0x08070605), {16, 12, 1, 1, 0x99},
       {16 + 959, 12 + 959, 1, 1, 0x77}},
      [](auto r) {
        EXPECT_EQ(r.service_action, PR_READ_KEYS);
        EXPECT_EQ(r.header[0], 1);
        EXPECT_EQ(r.header[7], 8);
        EXPECT_EQ(r.data[0], 0x99);
        // In ILP32 the 960 data bytes end at 12 + 959 = 971, the last byte of the 972-byte record.
        // In LP64 they end at 975 and the record goes on to 1136.
        EXPECT_EQ(r.data[959], 0x77);
      });
  // An odd size of 27 is possible only with an alignment of 1, so the record can hold no field
  // that asks for more. The two 8-byte keys therefore sit unaligned at 3 and 11, with the first
  // byte of each marked.
  check_layout<pr_out_request>(27, {at(0, 1, PR_PREEMPT), at(2, 1, PR_TYPE_EXCLUSIVE),
                                    at(3, 1, 0x11), at(11, 1, 0x22), at(19, 8, 0)},
                               [](auto r) {
                                 EXPECT_EQ(r.service_action, PR_PREEMPT);
                                 EXPECT_EQ(r.type, PR_TYPE_EXCLUSIVE);
                                 EXPECT_EQ(r.key[0], 0x11);
                                 EXPECT_EQ(r.sa_key[0], 0x22);
                               });
  // The length is 8 + 32 * 3 = 104. The list address starts at 8 in both layouts and differs just
  // in width.
  check_layouts<generate_rao_t, generate_rao32_t>(
      24, 20, {at(0, 1, 2), at(1, 1, 1), at(4, 4, 8 + 32 * 3), {8, 8, 8, 4, HIGH_ADDR}},
      [](auto r) {
        EXPECT_EQ(r.process, 2);
        EXPECT_EQ(r.uds_type, 1);
        EXPECT_EQ(r.length, 8u + 32 * 3);
        // In the ILP32 image the four bytes after the address are filler. A field of the wrong
        // width there would read 0xA5A5A5A580001000 instead of the address.
        EXPECT_EQ(uint64_t{r.grao_list_ptr}, HIGH_ADDR);
      });
  // Two 32-bit numbers fill the first 8 bytes, so the address needs no padding before it and stays
  // at 8 in both layouts.
  check_layouts<receive_rao_t, receive_rao32_t>(24, 20,
                                                {at(0, 4, 2), at(4, 4, 64), {8, 8, 8, 4, HIGH_ADDR}},
                                                [](auto r) {
                                                  EXPECT_EQ(r.rrao_list_offset, 2u);
                                                  EXPECT_EQ(r.length, 64u);
                                                  EXPECT_EQ(uint64_t{r.rrao_list_ptr}, HIGH_ADDR);
                                                });
  // The 16-bit numbers start at 8, leaving bytes 1-7 as filler, and the third one ends the 14-byte
  // record.
  check_layout<query_rao_info_t>(14, {at(0, 1, 1), at(8, 2, 2000), at(10, 2, 32), at(12, 2, 1500)},
                                 [](auto r) {
                                   EXPECT_EQ(r.uds_type, 1);
                                   EXPECT_EQ(r.max_uds_num, 2000);
                                   EXPECT_EQ(r.max_uds_size, 32);
                                   EXPECT_EQ(r.max_host_uds_num, 1500);
                                 });
}

TEST(ScsiLayouts, RecordsWithTheCallersBuffer) {
  // The count ends at 12. LP64 aligns the address to 16 and leaves bytes 12-15 as filler, while
  // ILP32 puts it at 12 straight away.
  check_layouts<buffer_io_t, buffer_io32_t>(
      24, 16, {at(0, 1, 2), at(1, 1, 7), at(4, 4, 0x100), at(8, 4, 4096), {16, 12, 8, 4, HIGH_ADDR}},
      [](auto r) {
        EXPECT_EQ(r.mode, 2);
        EXPECT_EQ(r.buffer_id, 7);
        EXPECT_EQ(r.offset, 0x100u);
        EXPECT_EQ(r.count, 4096u);
        EXPECT_EQ(uint64_t{r.data}, HIGH_ADDR);
      });
  check_layouts<report_luns_t, report_luns32_t>(16, 12, {at(0, 4, 256), {8, 8, 8, 4, HIGH_ADDR}},
                                                [](auto r) {
                                                  EXPECT_EQ(r.length, 256u);
                                                  EXPECT_EQ(uint64_t{r.buffer}, HIGH_ADDR);
                                                });
  // The 16-bit value is in the caller's own byte order, stored as 02 01 at offset 2. The single
  // byte at 4 is followed by three filler bytes, because the 32-bit length is aligned to 8.
  check_layouts<maint_in_t, maint_in32_t>(
      24, 16, {at(0, 1, 0x19), at(1, 1, 0), at(2, 2, 0x0102), at(4, 1, 9), at(8, 4, 48),
               {16, 12, 8, 4, HIGH_ADDR}},
      [](auto r) {
        EXPECT_EQ(r.service_action, 0x19);
        EXPECT_EQ(r.cdb_byte2, 0);
        EXPECT_EQ(r.value, 0x0102);
        EXPECT_EQ(r.extra, 9);
        EXPECT_EQ(r.length, 48u);
        EXPECT_EQ(uint64_t{r.buffer}, HIGH_ADDR);
      });
  // The two 16-bit fields at 8 and 10 end at 12, so the address follows directly in ILP32 and
  // after four filler bytes in LP64.
  check_layouts<enh_log_sense_page_t, enh_log_sense_page32_t>(
      24, 16, {at(0, 1, 0x31), at(1, 1, 1), at(8, 2, 4000), at(10, 2, 3), {16, 12, 8, 4, HIGH_ADDR}},
      [](auto r) {
        EXPECT_EQ(r.page_code, 0x31);
        EXPECT_EQ(r.subpage_code, 1);
        EXPECT_EQ(r.length, 4000);
        EXPECT_EQ(r.parm_pointer, 3);
        EXPECT_EQ(uint64_t{r.buffer}, HIGH_ADDR);
      });
}

TEST(ScsiLayouts, PassThroughAndUserScsi) {
  // The sense length byte and the 255 sense bytes behind it are 256 bytes together. In LP64 they
  // cover 44-299 and in ILP32 36-291, so the instance follows at 300 or 292 with no padding.
  check_layouts<PassThruRecord, PassThruRecord32>(336, 324,
                                                  {at(0, 1, 10),
                                                   at(1, 1, 0x5A),
                                                   at(16, 1, 0xEE),
                                                   at(20, 4, 900),
                                                   at(24, 4, 65536),
                                                   {32, 28, 8, 4, HIGH_ADDR},
                                                   {40, 32, 4, 4, 8192},
                                                   {44, 36, 1, 1, 18},
                                                   {45, 37, 1, 1, 0x70},
                                                   {45 + 254, 37 + 254, 1, 1, 0x3F},
                                                   {300, 292, 4, 4, 5}},
                                                  [](auto r) {
                                                    EXPECT_EQ(r.cdb_length, 10);
                                                    EXPECT_EQ(r.cdb[0], 0x5A);
                                                    // The 16 command bytes run from 1 to 16. The timeout
                                                    // is then aligned to 20, leaving 17-19 as filler.
                                                    EXPECT_EQ(r.cdb[15], 0xEE);
                                                    EXPECT_EQ(r.timeout, 900u);
                                                    EXPECT_EQ(r.buf_len, 65536u);
                                                    EXPECT_EQ(uint64_t{r.data}, HIGH_ADDR);
                                                    EXPECT_EQ(r.number_bytes, 8192u);
                                                    EXPECT_EQ(r.sense_length, 18);
                                                    EXPECT_EQ(r.sense[0], 0x70);
                                                    // The last sense byte is checked although the length
                                                    // field says 18: the array has a fixed size and the
                                                    // length does not move what comes after it.
                                                    EXPECT_EQ(r.sense[254], 0x3F);
                                                    EXPECT_EQ(r.instance, 5u);
                                                  });
  // Five fields change width with the data model, so every offset from the buffer address on
  // differs: 16 against 12 there, 48 against 28 for the sense buffer. LP64 leaves bytes 44-47 as
  // filler to align that last address; ILP32 has it directly after the byte at 27.
  check_layouts<uscsi_cmd, uscsi_cmd32>(64, 36,
                                        {at(0, 4, USCSI_READ | USCSI_RQENABLE),
                                         at(4, 2, 2),
                                         at(6, 2, 60),
                                         {8, 8, 8, 4, 0x1000},
                                         {16, 12, 8, 4, HIGH_ADDR},
                                         {24, 16, 8, 4, 512},
                                         {32, 20, 8, 4, 12},
                                         {40, 24, 1, 1, 6},
                                         {41, 25, 1, 1, 32},
                                         {42, 26, 1, 1, 0},
                                         {43, 27, 1, 1, 14},
                                         {48, 28, 8, 4, 0x3000}},
                                        [](auto r) {
                                          EXPECT_EQ(r.uscsi_flags, USCSI_READ | USCSI_RQENABLE);
                                          EXPECT_EQ(r.uscsi_status, 2);
                                          EXPECT_EQ(r.uscsi_timeout, 60);
                                          // The fields that change width are widened to 64 bits
                                          // first, so one expected value fits both instantiations
                                          // of the lambda.
                                          EXPECT_EQ(uint64_t{r.uscsi_cdb}, 0x1000u);
                                          EXPECT_EQ(uint64_t{r.uscsi_bufaddr}, HIGH_ADDR);
                                          EXPECT_EQ(uint64_t{r.uscsi_buflen}, 512u);
                                          EXPECT_EQ(uint64_t{r.uscsi_resid}, 12u);
                                          EXPECT_EQ(r.uscsi_cdblen, 6);
                                          EXPECT_EQ(r.uscsi_rqlen, 32);
                                          EXPECT_EQ(r.uscsi_rqstatus, 0);
                                          EXPECT_EQ(r.uscsi_rqresid, 14);
                                          EXPECT_EQ(uint64_t{r.uscsi_rqbuf}, 0x3000u);
                                        });
}

TEST(ScsiLayouts, PathsAndDriverInformation) {
  // The size is an 8-byte head plus 16 entries of 240 bytes: 8 + 16 * 240 = 3848. Offsets below
  // are written as 8 + the offset within an entry.
  abitest::Image paths(3848);
  paths.put(0, 2, 4).put(4, 1, 4);
  paths.text(8, "/devices/pci@0/fc@1/tape@w5005,0");
  paths.put(8 + 192, 0x5005076300000001ull, 8).put(8 + 208, 7, 4).put(8 + 220, 255, 4);
  paths.put(8 + 236, 1, 1).put(8 + 237, 0, 1);
  paths.put(8 + 240 + 224, 1, 4);  // the second entry's enabled word
  const auto p = paths.as<device_paths_t>();
  EXPECT_EQ(p.number_paths, 2u);
  EXPECT_EQ(p.cur_path, 1u);
  // The path is exactly 32 characters and is followed by filler, so it is compared by length and
  // not as a terminated string.
  EXPECT_EQ(str(p.paths[0].name, 32), "/devices/pci@0/fc@1/tape@w5005,0");
  EXPECT_EQ(p.paths[0].wwnn, 0x5005076300000001ull);
  EXPECT_EQ(p.paths[0].instance, 7u);
  EXPECT_EQ(p.paths[0].path_no, 255u);
  EXPECT_EQ(p.paths[0].enc_capable, 1);
  EXPECT_EQ(p.paths[0].enc_enabled, 0);
  // This word was written at 8 + 240 + 224 = 472. Reading it through paths[1] proves the 240-byte
  // entry size, which the checks on the first entry cannot show.
  EXPECT_EQ(p.paths[1].enabled, 1u);

  // An odd-sized record: the u32 at 4 leaves no tail padding.
  abitest::Image info(255);
  info.put(4, 100, 4).text(16, "Mirvane").text(80, "Solaris 10").text(96, "x64");
  const auto d = info.as<driver_info_t>();
  // With an odd record size the struct's alignment is 1, so this 32-bit field has no guaranteed
  // alignment. The braces pass EXPECT_EQ a copy and not a reference to the field itself.
  EXPECT_EQ(uint32_t{d.ticks}, 100u);
  // The three strings are written without a terminator, so each is compared at its own length: 7,
  // 10 and 3 characters.
  EXPECT_EQ(str(d.name, 7), "Mirvane");
  EXPECT_EQ(str(d.os_release, 10), "Solaris 10");
  EXPECT_EQ(str(d.arch, 3), "x64");

  // The page data runs from 8 to 1031, which makes 1024 bytes and ends the record. Marking data[0]
  // and data[1023] fixes both ends.
  check_layout<log_sense10_page_t>(1032, {at(0, 1, 0x2E), at(1, 1, 0), at(4, 2, 1024), at(6, 2, 1),
                                          at(8, 1, 0x2E), at(1031, 1, 0xCC)},
                                   [](auto r) {
                                     EXPECT_EQ(r.page_code, 0x2E);
                                     EXPECT_EQ(r.length, 1024);
                                     EXPECT_EQ(r.parm_pointer, 1);
                                     EXPECT_EQ(r.data[0], 0x2E);
                                     EXPECT_EQ(r.data[1023], 0xCC);
                                   });
}

TEST(ChangerLayouts, RequestsWithTheCallersArrays) {
  // The record is four addresses in a row, 8 or 4 bytes apart. Each gets its own value, so two
  // exchanged fields would fail.
  check_layouts<smc_inventory, smc_inventory32>(
      32, 16,
      {{0, 0, 8, 4, 0x1000}, {8, 4, 8, 4, 0x2000}, {16, 8, 8, 4, 0x3000}, {24, 12, 8, 4, HIGH_ADDR}},
      [](auto r) {
        EXPECT_EQ(uint64_t{r.robot_status}, 0x1000u);
        EXPECT_EQ(uint64_t{r.cell_status}, 0x2000u);
        EXPECT_EQ(uint64_t{r.port_status}, 0x3000u);
        EXPECT_EQ(uint64_t{r.drive_status}, HIGH_ADDR);
      });
  check_layouts<smc_read_element_devids, smc_read_element_devids32>(
      16, 8, {at(0, 2, 0x100), at(2, 2, 4), {8, 4, 8, 4, HIGH_ADDR}}, [](auto r) {
        EXPECT_EQ(r.element_address, 0x100);
        EXPECT_EQ(r.number_elements, 4);
        EXPECT_EQ(uint64_t{r.drive_devid}, HIGH_ADDR);
      });
  // Two 16-bit numbers come first, then the address at 8 or 4. The record continues for 8 bytes
  // behind the address in both layouts, and those keep the filler.
  check_layouts<smc_read_cartridge_location, smc_read_cartridge_location32>(
      24, 16, {at(0, 2, 0x400), at(2, 2, 20), {8, 4, 8, 4, HIGH_ADDR}}, [](auto r) {
        EXPECT_EQ(r.element_address, 0x400);
        EXPECT_EQ(r.number_elements, 20);
        EXPECT_EQ(uint64_t{r.slot_devid}, HIGH_ADDR);
      });
  // The identifier takes bytes 16-51, which is 36 characters and the end of the record; the length
  // field at 15 holds the same 36. Its first and last characters are marked, and byte 14 is
  // filler.
  check_layout<element_devids>(52, {at(0, 2, 0x101), at(10, 2, 0x405), at(12, 1, 2), at(13, 1, 1),
                                    at(15, 1, 36), at(16, 1, 'K'), at(51, 1, '9')},
                               [](auto r) {
                                 EXPECT_EQ(r.element_address, 0x101);
                                 EXPECT_EQ(r.source_address, 0x405);
                                 EXPECT_EQ(r.code_set, 2);
                                 EXPECT_EQ(r.identifier_type, 1);
                                 EXPECT_EQ(r.identifier_length, 36);
                                 EXPECT_EQ(r.identifier[0], 'K');
                                 EXPECT_EQ(r.identifier[35], '9');
                               });
  // The volume tag fills 36 bytes from 12 to 47, and the 28 bytes of rest follow at 48 and end the
  // record at 75. Both arrays are marked at each end, so moving the border between them fails a
  // check.
  check_layout<cartridge_location_data>(76, {at(0, 2, 0x402), at(10, 2, 0x101), at(12, 1, 'A'),
                                             at(47, 1, ' '), at(48, 1, 2), at(75, 1, 0x33)},
                                        [](auto r) {
                                          EXPECT_EQ(r.element_address, 0x402);
                                          EXPECT_EQ(r.source_address, 0x101);
                                          EXPECT_EQ(r.volume_tag[0], 'A');
                                          EXPECT_EQ(r.volume_tag[35], ' ');
                                          EXPECT_EQ(r.rest[0], 2);
                                          EXPECT_EQ(r.rest[27], 0x33);
                                        });
}

TEST(JukeboxLayouts, RequestsWithTheCallersBuffer) {
  // Byte 0 keeps the filler and the argument is at 1. The size field is as wide as an address, so
  // it moves from 16 in LP64 to 8 in ILP32.
  check_layouts<sji_request_t, sji_request32_t>(
      24, 12, {at(1, 1, SJI_REVISION), {8, 4, 8, 4, HIGH_ADDR}, {16, 8, 8, 4, 18}}, [](auto r) {
        EXPECT_EQ(r.arg, SJI_REVISION);
        EXPECT_EQ(uint64_t{r.buffer}, HIGH_ADDR);
        EXPECT_EQ(r.size, 18);
      });
  // The two 16-bit bounds end at 6, and bytes 6-7 are filler. The address therefore starts at 8 in
  // both layouts, and the size behind it moves from 16 to 12.
  check_layouts<sji_range_request_t, sji_range_request32_t>(
      24, 16,
      {at(1, 1, SJI_TYPE_SLOT), at(2, 2, 3), at(4, 2, 6), {8, 8, 8, 4, HIGH_ADDR}, {16, 12, 8, 4, 18}},
      [](auto r) {
        EXPECT_EQ(r.type, SJI_TYPE_SLOT);
        EXPECT_EQ(r.first, 3);
        EXPECT_EQ(r.last, 6);
        EXPECT_EQ(uint64_t{r.buffer}, HIGH_ADDR);
        EXPECT_EQ(r.size, 18);
      });
  check_layouts<sji_buffer_t, sji_buffer32_t>(16, 8, {{0, 0, 8, 4, HIGH_ADDR}, {8, 4, 8, 4, 241}},
                                              [](auto r) {
                                                EXPECT_EQ(uint64_t{r.buffer}, HIGH_ADDR);
                                                EXPECT_EQ(r.size, 241);
                                              });
  // Four bytes and four 16-bit indexes fill the 12 bytes without padding. The indexes 0, 5, 1 and
  // 9 all differ, so source, destinations and transport cannot be mixed up unnoticed.
  check_layout<sji_exchange_t>(12, {at(0, 1, 0xC0), at(1, 1, 3), at(2, 1, 1), at(3, 1, 3),
                                    at(4, 2, 0), at(6, 2, 5), at(8, 2, 1), at(10, 2, 9)},
                               [](auto r) {
                                 EXPECT_EQ(r.flags, 0xC0);
                                 EXPECT_EQ(r.src_type, 3);
                                 EXPECT_EQ(r.dst1_type, 1);
                                 EXPECT_EQ(r.dst2_type, 3);
                                 EXPECT_EQ(r.transport_index, 0);
                                 EXPECT_EQ(r.src_index, 5);
                                 EXPECT_EQ(r.dst1_index, 1);
                                 EXPECT_EQ(r.dst2_index, 9);
                               });
}

TEST(LibraryLayouts, InventoryRequests) {
  // Five 32-bit numbers end at 20. ILP32 puts the first address there; LP64 aligns it to 24. The
  // four addresses then end the record, at 36 and 56.
  check_layouts<prav_inventory, prav_inventory32>(56, 36,
                                                  {at(0, 4, uint64_t(-1)),
                                                   at(4, 4, 4),
                                                   at(8, 4, 40),
                                                   at(12, 4, 2),
                                                   at(16, 4, 1),
                                                   {24, 20, 8, 4, 0x1000},
                                                   {32, 24, 8, 4, 0x2000},
                                                   {40, 28, 8, 4, 0x3000},
                                                   {48, 32, 8, 4, HIGH_ADDR}},
                                                  [](auto r) {
                                                    // The completion code has to be signed: four FF
                                                    // bytes must read as -1.
                                                    EXPECT_EQ(r.compcode, -1);
                                                    EXPECT_EQ(r.drive_count, 4u);
                                                    EXPECT_EQ(r.slot_count, 40u);
                                                    EXPECT_EQ(r.port_count, 2u);
                                                    EXPECT_EQ(r.transport_count, 1u);
                                                    EXPECT_EQ(uint64_t{r.drive_status}, 0x1000u);
                                                    EXPECT_EQ(uint64_t{r.slot_status}, 0x2000u);
                                                    EXPECT_EQ(uint64_t{r.port_status}, 0x3000u);
                                                    EXPECT_EQ(uint64_t{r.transport_status}, HIGH_ADDR);
                                                  });
  // The drive address is 16 bits wide at 4, so bytes 6-7 are filler before the 32-bit count at 8.
  // The address follows the count at 16 in LP64 and at 12 in ILP32.
  check_layouts<prav_xdrive_inventory, prav_xdrive_inventory32>(
      56, 48, {at(0, 4, 0), at(4, 2, 0x100), at(8, 4, 3), {16, 12, 8, 4, HIGH_ADDR}}, [](auto r) {
        EXPECT_EQ(r.compcode, 0);
        EXPECT_EQ(r.first_drive, 0x100);
        EXPECT_EQ(r.num_drives, 3u);
        EXPECT_EQ(uint64_t{r.drives}, HIGH_ADDR);
      });
  // Four 32-bit fields end at 16, which suits both alignments, so the address has the same offset
  // in both layouts and differs in width alone.
  check_layouts<prav_inventory_range, prav_inventory_range32>(
      72, 64, {at(0, 4, 207), at(4, 4, PRAV_TYPE_SLOT), at(8, 4, 0x400), at(12, 4, 20),
               {16, 16, 8, 4, HIGH_ADDR}},
      [](auto r) {
        EXPECT_EQ(r.compcode, 207);
        EXPECT_EQ(r.element_type, PRAV_TYPE_SLOT);
        EXPECT_EQ(r.start, 0x400u);
        EXPECT_EQ(r.count, 20u);
        EXPECT_EQ(uint64_t{r.records}, HIGH_ADDR);
      });
}

TEST(LibraryLayouts, ElementRecords) {
  // The drive record and the two records that extend it.
  const std::initializer_list<Field> drive = {at(0, 2, 0x101), at(4, 4, 0x0800), at(8, 1, 1),
                                              at(9, 1, 1),     at(10, 1, 0),     at(11, 1, 1),
                                              at(12, 1, 5),    at(13, 1, 1),     at(14, 1, 2),
                                              at(15, 1, 1),    at(16, 2, 0x402), at(18, 1, 0),
                                              at(19, 1, 1),    at(20, 4, 8),     at(24, 8, 0x30303031)};
  // The parameter has the concrete type, not auto, so the same checks run on a drive record by
  // itself and on the base member of the two larger records.
  auto read_drive = [](const prav_drive_status& r) {
    EXPECT_EQ(r.address, 0x101);
    EXPECT_EQ(r.abnormal_state, 0x0800u);
    EXPECT_EQ(r.access, 1);
    EXPECT_EQ(r.full, 1);
    EXPECT_EQ(r.not_bus, 0);
    EXPECT_EQ(r.id_valid, 1);
    EXPECT_EQ(r.scsi_bus_address, 5);
    EXPECT_EQ(r.lu_valid, 1);
    EXPECT_EQ(r.lun, 2);
    EXPECT_EQ(r.source_valid, 1);
    EXPECT_EQ(r.source_address, 0x402);
    EXPECT_EQ(r.record_valid, 1);
    EXPECT_EQ(r.label_length, 8u);
    // The label was written as 0x30303031 in eight bytes: '1', '0', '0', '0' and then four NULs.
    // The length field says 8, so just the first four characters are compared.
    EXPECT_EQ(str(r.label, 4), "1000");
  };
  check_layout<prav_drive_status>(60, drive, read_drive);
  abitest::Image enh(92);
  // The drive fields go in at unchanged offsets, which requires base to be the first member of the
  // larger record. The new fields start at 60, where the drive record ends.
  for (const Field& f : drive) enh.put(f.off64, f.value, f.width64);
  enh.put(60, 3, 4).put(64, 412, 4).put(68, 998, 4).put(72, 1000, 4).put(76, 1, 1);
  const auto e = enh.as<prav_enh_drive_status>();
  read_drive(e.base);
  EXPECT_EQ(e.media.media_type, 3u);
  EXPECT_EQ(e.media.format_code, 412u);
  EXPECT_EQ(e.media.constant, 998u);
  EXPECT_EQ(e.loaded, 1000u);
  EXPECT_EQ(e.worm, 1);
  abitest::Image x(164);
  for (const Field& f : drive) x.put(f.off64, f.value, f.width64);
  // The serial's 12 characters are followed by filler up to the flag at 96, so it too is read back
  // by length.
  x.text(60, "0000078A1234").put(96, 1, 4);
  const auto xd = x.as<Xdrive_state>();
  read_drive(xd.base);
  EXPECT_EQ(str(xd.drive_serial, 12), "0000078A1234");
  EXPECT_EQ(xd.serial_valid, 1u);

  // Bytes 8 and 15 are left as filler, so a flag read one place too early or too late shows 0xA5
  // and not 0 or 1.
  check_layout<prav_port_status>(56, {at(0, 2, 0x10), at(2, 1, 1), at(3, 1, 0), at(4, 4, 3),
                                      at(9, 1, 1), at(10, 1, 1), at(11, 1, 1), at(12, 2, 0x400),
                                      at(14, 1, 1), at(16, 4, 6)},
                                 [](auto r) {
                                   EXPECT_EQ(r.address, 0x10);
                                   EXPECT_EQ(r.import_enable, 1);
                                   EXPECT_EQ(r.export_enable, 0);
                                   EXPECT_EQ(r.abnormal_state, 3u);
                                   EXPECT_EQ(r.full, 1);
                                   EXPECT_EQ(r.import_export, 1);
                                   EXPECT_EQ(r.source_valid, 1);
                                   EXPECT_EQ(r.source_address, 0x400);
                                   EXPECT_EQ(r.invert, 1);
                                   EXPECT_EQ(r.label_length, 6u);
                                 });
}

TEST(ControlLayouts, ControlInfoCarriesTheKeyRequest) {
  // The key request is nested in the record from 188 to its end at 243. The two texts are given as
  // little-endian numbers, so the last hex pair is the first character: 0x44434241 reads "ABCD",
  // and 0x3837363534333231 reads "12345678".
  check_layout<ControlInfo>(244,
                            {at(0, 4, 1), at(4, 4, 1), at(12, 4, 3), at(16, 4, 200000),
                             at(20, 8, 0x3837363534333231ull), at(52, 1, 0), at(188, 4, uint64_t(-1)),
                             at(192, 4, KEY_ACTION_RETRY), at(196, 4, KEY_TEST_SERVER),
                             at(200, 4, 2), at(204, 4, 0x44434241), at(243, 1, 0)},
                            [](auto r) {
                              EXPECT_EQ(r.dump_ready, 1u);
                              EXPECT_EQ(r.key_pending, 1u);
                              EXPECT_EQ(r.dump_inst, 3u);
                              EXPECT_EQ(r.dump_size, 200000u);
                              EXPECT_EQ(str(r.dump_serial, 8), "12345678");
                              EXPECT_EQ(r.request.key_inst, -1);
                              EXPECT_EQ(r.request.key_action, KEY_ACTION_RETRY);
                              EXPECT_EQ(r.request.key_test, KEY_TEST_SERVER);
                              EXPECT_EQ(r.request.key_result, 2u);
                              EXPECT_EQ(str(r.request.key_serial, 4), "ABCD");
                              // Character 39 lies at 204 + 39 = 243, the last byte of the record.
                              // The image has a zero there, so reading filler instead would fail.
                              EXPECT_EQ(r.request.key_serial[39], 0);
                            });
}

TEST(ControlLayouts, InstanceRecordsShareTheirLeadingBytes) {
  // The fields both records hold, at the same offsets.
  const std::initializer_list<Field> common = {
      at(0, 4, 9),       at(4, 4, 0x55),  at(8, 4, 1),      at(16, 8, 0x5005076300000001ull),
      at(24, 8, 0x2A),   at(32, 4, 0x31), at(64, 4, 0x4B),  at(80, 4, 0x52),
      at(144, 8, 0x2F),  at(400, 4, 255)};
  // The helper is used here for two versions of one record, not for two data models, and every
  // field has one offset for both. A failure traced as "ILP32 layout" therefore concerns
  // LegacyInstanceInfo, and "LP64 layout" means InstanceInfo.
  check_layouts<InstanceInfo, LegacyInstanceInfo>(
      464, 408, common, [](auto r) {
        EXPECT_EQ(r.instance, 9u);
        EXPECT_EQ(r.target, 0x55u);
        EXPECT_EQ(r.lun, 1u);
        EXPECT_EQ(r.wwnn, 0x5005076300000001ull);
        EXPECT_EQ(r.wwpn, 0x2Au);
        // The text fields are marked by their first character, stored as a 4-byte number: 0x31
        // gives '1' and three NULs.
        EXPECT_EQ(r.serial[0], '1');
        EXPECT_EQ(r.product[0], 'K');
        EXPECT_EQ(r.revision[0], 'R');
        EXPECT_EQ(r.phys_path[0], '/');
        EXPECT_EQ(r.path_type, 255u);
      });
  // These fields start at 404, after the last one checked in both records. The 32 characters of
  // dsf run from 412 to 443, and byte 447 is filler before the aligned 32-bit kind at 448.
  check_layout<InstanceInfo>(464,
                             {at(404, 4, 1), at(408, 4, 0x1234), at(412, 1, '3'), at(443, 1, 0),
                              at(444, 1, 1), at(445, 1, 0), at(446, 1, 2), at(448, 4, INST_KIND_CHANGER),
                              at(452, 4, 99), at(456, 2, 256), at(458, 2, 0x6868)},
                             [](auto r) {
                               EXPECT_EQ(r.cur_path, 1u);
                               EXPECT_EQ(r.minor, 0x1234u);
                               EXPECT_EQ(r.dsf[0], '3');
                               EXPECT_EQ(r.enc_capable, 1);
                               EXPECT_EQ(r.iface_type, 2);
                               EXPECT_EQ(r.device_kind, INST_KIND_CHANGER);
                               EXPECT_EQ(r.library_type, 99u);
                               // The image holds the literal 256, so this check also fails if the
                               // constant is changed without the record.
                               EXPECT_EQ(r.devid_count, KOV_MAX_LIBINFO);
                               EXPECT_EQ(str(r.drive_form, 2), "hh");
                             });
}

TEST(ControlLayouts, RequestsWithTheCallersArrays) {
  // The count stays 4 bytes wide in both layouts. After it LP64 has four bytes of tail padding,
  // 20-23, to reach a multiple of 8; ILP32 ends right at 12.
  check_layouts<InstInfoRequest, InstInfoRequest32>(
      24, 12, {{0, 0, 8, 4, 0x1000}, {8, 4, 8, 4, HIGH_ADDR}, {16, 8, 4, 4, 10}}, [](auto r) {
        EXPECT_EQ(uint64_t{r.info_ptr}, 0x1000u);
        EXPECT_EQ(uint64_t{r.devid_ptr}, HIGH_ADDR);
        EXPECT_EQ(r.devid_count, 10u);
      });
  // LP64 pads twice: bytes 4-7 before the address and 28-31 at the end. ILP32 needs neither, as
  // its five 4-byte fields fill the 20 bytes.
  check_layouts<HbaInfoRequest, HbaInfoRequest32>(
      32, 20,
      {at(0, 4, 2), {8, 4, 8, 4, HIGH_ADDR}, {16, 8, 4, 4, 1}, {20, 12, 4, 4, 55}, {24, 16, 4, 4, 3}},
      [](auto r) {
        EXPECT_EQ(r.count, 2u);
        EXPECT_EQ(uint64_t{r.rows}, HIGH_ADDR);
        EXPECT_EQ(r.update, 1u);
        EXPECT_EQ(r.index, 55u);
        EXPECT_EQ(r.usage, 3u);
      });
  // The signed value and the operation take the first 8 bytes; the other 24 keep the filler and
  // count just towards the record size.
  check_layout<dtrace_t>(32, {at(0, 4, uint64_t(-2)), at(4, 4, 4)}, [](auto r) {
    EXPECT_EQ(r.value, -2);
    EXPECT_EQ(r.op, 4u);
  });
}

}  // namespace
