// The backup product's library interface: the completion-code table row by
// row against the emulated library's failures, the abnormal-state map, the
// element records byte for byte with their label and media rules, and the
// commands and inventories through KOV_ioctl.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "src/ioctl/prav.h"
#include "tests/drv/library_fixture.h"

namespace {

using namespace drvtest;

// Copies the bytes out with memcpy because a record offset need not be aligned for T. The value is
// read in host order and nothing checks the range, so off plus sizeof(T) must stay within b.
template <class T>
T at(const std::vector<uint8_t>& b, size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

// An element status record (host-order addresses) of a full element.
std::array<uint8_t, 128> element(uint16_t address, const char* label, uint8_t flags = 0x09) {
  // Bytes 0-1 take the address, byte 2 the flags, and bytes 12-43 the label padded with blanks;
  // the rest stays zero. The label goes in without its terminator, so blanks follow it directly,
  // and it must be at most 32 characters to stay in its field. The default flags 0x09 are full
  // plus access.
  std::array<uint8_t, 128> e{};
  std::memcpy(e.data(), &address, 2);
  e[2] = flags;
  std::memset(e.data() + 12, ' ', 32);
  std::memcpy(e.data() + 12, label, std::strlen(label));
  return e;
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

TEST(PravRecords, EveryKindAtItsOffsetsWithZerosElsewhere) {
  // 0x3B is 0x20 + 0x10 + 0x08 + 0x02 + 0x01, so each of the flags turns up as a separate 1 in the
  // records that have room for it.
  std::array<uint8_t, 128> e =
      element(0x0412, "ABC123L4", 0x3B);  // full, ImpExp, access, both enables
  // Bytes 4 and 5 together form the code 0x8300, which the abnormal-state map turns into 0x40.
  // That is the value expected at offset 4 of each record below.
  e[4] = 0x83;                            // an abnormal state
  e[5] = 0x00;
  // 0xB5 splits into 0x80 (not bus), 0x20 (ID valid), 0x10 (LU valid) and 5 in the low three bits.
  // Among the cases below, the drive records alone carry these.
  e[6] = 0xB5;  // not bus, ID valid, LU valid, LUN 5
  e[7] = 0x21;  // bus address
  e[9] = 0xC0;  // source valid, invert
  const uint16_t src = 0x0401;
  std::memcpy(e.data() + 10, &src, 2);
  // Model 19, barcode length 6, no 6419 length. The label still counts 8 characters in each case,
  // because its L4 suffix overrides the barcode length on this model.
  const prav_context ctx{19, 6, 0};

  // One run of expected bytes and where it starts in the record. Whatever no Field covers is
  // expected to be zero, apart from the label's blank tail.
  struct Field {
    size_t at;
    std::vector<uint8_t> bytes;
  };
  // Expected numbers are spelled out low byte first, while element() and src are stored in host
  // order, so the comparison relies on a little-endian host.
  auto le16 = [](uint16_t v) { return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8)}; };
  auto le32 = [](uint32_t v) {
    return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  };
  const std::vector<uint8_t> label(e.begin() + 12, e.begin() + 20);
  // The drive record has four more bytes ahead of its source address than the others, which moves
  // everything after them by 4: the label starts at 24 instead of 20 and the media words at 60
  // instead of 56. The enhanced robot record has no media words and stays at 56 bytes.
  struct Case {
    prav_kind kind;
    prav_form form;
    size_t size;
    std::vector<Field> fields;
  } cases[] = {
      {prav_kind::slot,
       prav_form::plain,
       56,
       {{0, le16(0x0412)},
        {4, le32(0x40)},
        {8, {1, 1, 1}},
        {12, le16(src)},
        {14, {1, 1}},
        {16, le32(8)},
        {20, label}}},
      {prav_kind::port,
       prav_form::plain,
       56,
       {{0, le16(0x0412)},
        {2, {1, 1}},
        {4, le32(0x40)},
        {8, {1, 1, 1, 1}},
        {12, le16(src)},
        {14, {1, 1}},
        {16, le32(8)},
        {20, label}}},
      {prav_kind::drive,
       prav_form::plain,
       60,
       {{0, le16(0x0412)},
        {4, le32(0x40)},
        {8, {1, 1, 1, 1, 0x21, 1, 5, 1}},
        {16, le16(src)},
        {18, {1, 1}},
        {20, le32(8)},
        {24, label}}},
      {prav_kind::slot,
       prav_form::enhanced,
       84,
       {{0, le16(0x0412)},
        {4, le32(0x40)},
        {8, {1, 1, 1}},
        {12, le16(src)},
        {14, {1, 1}},
        {16, le32(8)},
        {20, label},
        {56, le32(21)},
        {60, le32(427)},
        {64, le32(998)}}},
      {prav_kind::drive,
       prav_form::enhanced,
       92,
       {{0, le16(0x0412)},
        {4, le32(0x40)},
        {8, {1, 1, 1, 1, 0x21, 1, 5, 1}},
        {16, le16(src)},
        {18, {1, 1}},
        {20, le32(8)},
        {24, label},
        {60, le32(21)},
        {64, le32(427)},
        {68, le32(998)},
        {72, le32(1000)}}},
      {prav_kind::robot,
       prav_form::enhanced,
       56,
       {{0, le16(0x0412)},
        {4, le32(0x40)},
        {8, {1, 1, 1}},
        {12, le16(src)},
        {14, {1, 1}},
        {16, le32(8)},
        {20, label}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Checked with ASSERT because the output and the expected record are both sized from the
    // table; a different size would make the conversion and the comparison meaningless.
    ASSERT_EQ(prav_record_size(c.kind, c.form), c.size);
    // Filled with 0xEE rather than zero, so a gap that the conversion forgets to clear shows up as
    // a difference.
    std::vector<uint8_t> out(c.size, 0xEE);
    prav_convert(e, c.kind, c.form, ctx, out);
    std::vector<uint8_t> want(c.size, 0);
    for (const Field& f : c.fields)
      std::copy(f.bytes.begin(), f.bytes.end(), want.begin() + long(f.at));
    // The label past its length is blanks.
    const size_t label_at = c.kind == prav_kind::drive ? 24 : 20;
    // The label field is 36 bytes wide: after 8 characters a slot has blanks at 28-55 and a drive
    // at 32-59. The element supplies just 32 label bytes and has zeros after them, so the last
    // four blanks must come from the conversion, not from a straight copy.
    std::fill(want.begin() + long(label_at + 8), want.begin() + long(label_at + 36), ' ');
    EXPECT_EQ(out, want);
  }
}

// Each row converts one element and checks the label length, then, for enhanced records, the media
// type, format code and WORM mark. The suffix, the model, the two configured lengths and the
// record form all take part: on model 19 an L6 label counts 6 characters in a plain record and 8
// in an enhanced one.
TEST(PravRecords, LabelLengthsMediaTypesFormatsAndWorm) {
  // The media, format and worm columns are not compared for plain rows, so the zeros there are
  // fillers and not expectations.
  struct Case {
    const char* what;
    const char* label;
    uint8_t model;
    uint32_t qeb, qeb6419;
    prav_kind kind;
    prav_form form;
    bool full;
    uint32_t length, media, format;
    uint8_t worm;
  } cases[] = {
      {"L4 plain", "ABC123L4", 19, 6, 0, prav_kind::slot, prav_form::plain, true, 8, 0, 0, 0},
      {"L2 plain", "ABC123L2", 19, 6, 0, prav_kind::slot, prav_form::plain, true, 6, 0, 0, 0},
      {"L2 with barcode length 8", "ABC123L2", 19, 8, 0, prav_kind::slot, prav_form::plain, true, 8,
       0, 0, 0},
      {"L6 plain", "ABC123L6", 19, 6, 0, prav_kind::slot, prav_form::plain, true, 6, 0, 0, 0},
      {"JA plain, even with the 6419 length", "ABC123JA", 19, 6, 8, prav_kind::slot,
       prav_form::plain, true, 6, 0, 0, 0},
      {"JA enhanced with the 6419 length", "ABC123JA", 19, 6, 8, prav_kind::slot,
       prav_form::enhanced, true, 8, 21, 0xFFFFFFFF, 0},
      {"L6 enhanced: format 436", "ABC123L6", 19, 6, 0, prav_kind::slot, prav_form::enhanced, true,
       8, 21, 436, 0},
      {"LW enhanced: WORM", "ABC123LW", 14, 6, 0, prav_kind::port, prav_form::enhanced, true, 8, 21,
       436, 1},
      {"L1 enhanced: by barcode length", "ABC123L1", 19, 6, 0, prav_kind::drive,
       prav_form::enhanced, true, 6, 21, 387, 0},
      {"model 15 JW", "ABC123JW", 15, 6, 0, prav_kind::slot, prav_form::enhanced, true, 6, 25, 412,
       1},
      {"model 15 JA", "ABC124JA", 15, 6, 0, prav_kind::slot, prav_form::enhanced, true, 6, 25, 411,
       0},
      {"model 15 JK in storage ends as 431", "ABC125JK", 15, 6, 0, prav_kind::slot,
       prav_form::enhanced, true, 6, 25, 431, 0},
      {"model 15 Jk in a port", "ABC125Jk", 15, 6, 0, prav_kind::port, prav_form::enhanced, true, 6,
       25, 419, 0},
      {"model 15 L3 by the LTO table", "ABC126L3", 15, 6, 0, prav_kind::slot, prav_form::enhanced,
       true, 8, 21, 417, 0},
      {"model 15 empty", "", 15, 6, 0, prav_kind::slot, prav_form::enhanced, false, 0, 998,
       0xFFFFFFFF, 0},
      {"model 33 L3: no LTO table", "ABC123L3", 33, 6, 0, prav_kind::slot, prav_form::enhanced,
       true, 6, 998, 0xFFFFFFFF, 0},
      {"model 33 L3 with the 6419 length", "ABC123L3", 33, 6, 8, prav_kind::slot,
       prav_form::enhanced, true, 8, 998, 0xFFFFFFFF, 0},
      {"model 33 JZ", "ABC123JZ", 33, 6, 0, prav_kind::drive, prav_form::enhanced, true, 6, 25, 438,
       1},
      {"an embedded blank cuts the label", "AB 123L4", 19, 6, 0, prav_kind::slot, prav_form::plain,
       true, 2, 0, 0, 0},
      {"a model without media tables: the format rule", "ABC123L4", 7, 6, 0, prav_kind::slot,
       prav_form::enhanced, true, 6, 998, 0xFFFFFFFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 0x08 drops the full bit and keeps access, which is how the empty row differs from the others
    // apart from its blank label.
    std::array<uint8_t, 128> e = element(0x0400, c.label, c.full ? 0x09 : 0x08);
    const prav_context ctx{c.model, c.qeb, uint8_t(c.qeb6419)};
    std::vector<uint8_t> out(prav_record_size(c.kind, c.form));
    prav_convert(e, c.kind, c.form, ctx, out);
    // The drive record's shift of 4 applies to both offsets: media words at 60 instead of 56,
    // label length at 20 instead of 16.
    const size_t base = c.kind == prav_kind::drive ? 60 : 56;
    const size_t len_at = c.kind == prav_kind::drive ? 20 : 16;
    EXPECT_EQ(at<uint32_t>(out, len_at), c.length);
    // A plain record ends exactly at base, so the reads below would run past the end of the
    // vector.
    if (c.form != prav_form::enhanced) continue;
    EXPECT_EQ(at<uint32_t>(out, base), c.media);
    EXPECT_EQ(at<uint32_t>(out, base + 4), c.format);
    // A drive has one word more than a slot or port before the WORM mark, at offset 72, which puts
    // the mark at 60 + 16 = 76 instead of 56 + 12 = 68.
    EXPECT_EQ(out[base + (c.kind == prav_kind::drive ? 16 : 12)], c.worm);
    if (c.kind == prav_kind::drive) {
      EXPECT_EQ(at<uint32_t>(out, 72), c.full ? 1000u : 0u);
    }
  }
  // Models 3 and 4 read the label one byte further on, 35 bytes of it.
  std::array<uint8_t, 128> e = element(0x0400, "xABC123L4");
  // The x lands on byte 12, so the expected text appears only if reading starts at byte 13. The
  // length of 8, with a barcode length of 6, shows that the L4 suffix is still found after the
  // shift.
  std::vector<uint8_t> out(56);
  prav_convert(e, prav_kind::slot, prav_form::plain, {3, 6, 0}, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()) + 20, 8), "ABC123L4");
  EXPECT_EQ(at<uint32_t>(out, 16), 8u);
}

// The key is the additional sense code in the high byte and its qualifier in the low byte.
// Different codes may share a state, as 0x1100 and 0x8300 do, and a code without a row, such as
// 0x3B0E, gives 0 just as no code does.
TEST(PravTables, AbnormalStates) {
  const std::pair<uint32_t, uint32_t> rows[] = {
      {0x1100, 0x0040}, {0x3003, 0x0200}, {0x3B11, 0x0004},
      {0x8002, 0x0800}, {0x8100, 0x0003}, {0x8200, 0x1000},
      {0x8300, 0x0040}, {0x3B0E, 0},      {0, 0}};
  for (const auto& [code, state] : rows)
    EXPECT_EQ(get_prav_abnormal_state(code), state) << std::hex << code;
}

// ---------------------------------------------------------------------------
// Through the entry
// ---------------------------------------------------------------------------

class PravLibrary : public LibraryIoctl {
 protected:
  // Has to run before any helper that uses dev_. Tests that need a different library fill in a
  // LibraryNodes first and pass it here.
  void open_it(const LibraryNodes& spec = {}) { dev_ = open_library(spec); }
  // The last error as PRAV_DDIOC_RETURN_ERR tells it.
  prav_return_err last_error() {
    // This is itself a request to the driver and can put a REQUEST SENSE in the log when no sense
    // is saved. EXPECT is used because ASSERT needs a function that returns void.
    prav_return_err r{};
    EXPECT_EQ(ioctl(dev_, PRAV_DDIOC_RETURN_ERR, r), 0);
    return r;
  }
  // The completion code starts at -5, a value no test expects from the driver, so finding it
  // afterwards means the record was not copied back. The record is handed to out whatever the
  // result, which lets callers check exactly that.
  int move(uint16_t src, uint16_t dst, prav_move_medium* out = nullptr) {
    prav_move_medium m{-5, 0, src, dst, {}, 0, {}};
    const int rc = ioctl(dev_, PRAV_LBIOC_MOVE_MEDIUM, m);
    if (out != nullptr) *out = m;
    return rc;
  }
  dev_t dev_ = 0;
};

TEST_F(PravLibrary, CompletionCodesRowByRowAgainstTheLibrarysFailures) {
  open_it();
  // A row without a before function gets its result from the state of the library alone; the
  // others install a fault on opcode 0xA5, MOVE MEDIUM. rc is the errno of the ioctl and cc the
  // completion code that the last-error request must report.
  struct Row {
    const char* what;
    std::function<void()> before;
    uint16_t src, dst;
    int rc;
    int cc;
  } rows[] = {
      {"success", {}, SLOT0, SLOT0 + 5, 0, 0},
      {"source empty: EINVAL 5/3B/0E", {}, SLOT0 + 9, SLOT0 + 10, EINVAL, 314},
      {"destination full: EINVAL 5/3B/0D", {}, SLOT0 + 1, SLOT0 + 2, EINVAL, 315},
      {"no such element: EINVAL 5/21/01", {}, 0x0999, SLOT0 + 10, EINVAL, 207},
      {"a unit attention that stays: EIO 6", [&] { fail_with(0xA5, 0x06, 0x2900, true); },
       SLOT0 + 1, SLOT0 + 10, EIO, 210},
      {"not ready 2/53/00", [&] { fail_with(0xA5, 0x02, 0x5300); }, SLOT0 + 1, SLOT0 + 10, EIO,
       307},
      {"hardware 4/53/00", [&] { fail_with(0xA5, 0x04, 0x5300); }, SLOT0 + 1, SLOT0 + 10, EIO, 307},
      {"hardware 4/53/01", [&] { fail_with(0xA5, 0x04, 0x5301); }, SLOT0 + 1, SLOT0 + 10, EIO, 307},
      {"hardware 4/53/03: a drive that will not unload", [&] { fail_with(0xA5, 0x04, 0x5303); },
       SLOT0 + 1, SLOT0 + 10, EIO, 203},
      {"medium error: no row", [&] { fail_with(0xA5, 0x03, 0x1100); }, SLOT0 + 1, SLOT0 + 10, EIO,
       -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Removes the previous row's rule. The unit attention row installs one that stays, and without
    // this it would also fail the rows after it.
    lib().faults().clear();
    if (r.before) r.before();
    prav_move_medium m;
    EXPECT_EQ(move(r.src, r.dst, &m), r.rc);
    // A record that comes back carries its code; a failed command copies
    // nothing back.
    EXPECT_EQ(m.compcode, r.rc == 0 ? 0 : -5);
    // Has to follow the move directly, since it reports on the latest command. For a failed move
    // it is the way to learn the completion code, because the move record itself does not come
    // back.
    const prav_return_err e = last_error();
    EXPECT_EQ(e.last_errno, r.rc);
    EXPECT_EQ(e.last_cc, r.cc);
  }
  lib().faults().clear();

  // EIO with the two element senses: only an errno that does not come from
  // this sense key reaches those rows.
  unit* un = lib_unit();
  // Builds fixed-format sense by hand: 18 bytes marked as present, the sense key in byte 2, the
  // code in byte 12 and the qualifier in byte 13. Calling the function directly allows EIO to be
  // paired with key 5, which the moves above report as EINVAL.
  un->curr_sns_bytes = 18;
  un->sense_data[2] = 0x05;
  un->sense_data[12] = 0x3B;
  // Qualifiers 0x0D and 0x0E give the same codes under EIO as under EINVAL; 0x11 has no row and
  // gives -1. The call also stores the code and the errno in the unit, which is checked along with
  // the return value.
  for (const auto& [ascq, cc] : {std::pair{0x0D, 315}, {0x0E, 314}, {0x11, -1}}) {
    un->sense_data[13] = uint8_t(ascq);
    EXPECT_EQ(get_prav_compcode(un, EIO), cc) << ascq;
    EXPECT_EQ(un->prav_cc, cc);
    EXPECT_EQ(un->prav_errno, EIO);
  }
  // EFAULT has no row and gives -1, while errno 0 gives 0 even though the unit still holds the
  // error sense set above.
  EXPECT_EQ(get_prav_compcode(un, EFAULT), -1);
  EXPECT_EQ(get_prav_compcode(un, 0), 0);
}

TEST_F(PravLibrary, TheLastErrorCarriesTheSavedSenseOrAsksForIt) {
  open_it();
  EXPECT_EQ(move(SLOT0 + 9, SLOT0 + 10), EINVAL);
  // Emptied so that sent() covers the last-error request alone; the check below depends on no
  // REQUEST SENSE (0x03) being logged after this point.
  lib().log().clear();
  prav_return_err e = last_error();
  EXPECT_TRUE(sent(0x03).empty()) << "the saved sense";
  EXPECT_EQ(e.sense_count, lib_unit()->curr_sns_bytes);
  // The low four bits of byte 2 are the sense key; the mask drops the flag bits that share the
  // byte.
  EXPECT_EQ(e.sense[2] & 0x0F, 0x05);
  EXPECT_EQ(e.sense[12], 0x3B);
  EXPECT_EQ(e.sense[13], 0x0E);
  EXPECT_EQ(e.last_cc, 314);
  // A successful move leaves no saved sense behind, so the next last-error request has to go to
  // the library. The single 0x03 counted below is that one, since the first request sent none.
  EXPECT_EQ(move(SLOT0, SLOT0 + 10), 0);
  e = last_error();
  EXPECT_EQ(sent(0x03).size(), 1u) << "no sense saved: REQUEST SENSE";
  EXPECT_EQ(e.last_cc, 0);
}

TEST_F(PravLibrary, ElementCountsPositionExtendAndTheLibraryDescription) {
  LibraryNodes spec;
  spec.slots = 40;
  open_it(spec);
  prav_element_count n{-5, 0, 0, 0, 0};
  ASSERT_EQ(ioctl(dev_, PRAV_LBIOC_RETURN_ELEMENT_COUNT, n), 0);
  EXPECT_EQ(n.compcode, 0);
  EXPECT_EQ(n.drives, 2u);
  EXPECT_EQ(n.slots, 40u);
  EXPECT_EQ(n.transports, 1u);
  EXPECT_EQ(n.ports, 1u);

  prav_position p{-5, 0, SLOT0 + 3, 0, {}};
  // Opcode 0x2B is POSITION TO ELEMENT, and exactly one is expected for the request.
  ASSERT_EQ(ioctl(dev_, PRAV_LBIOC_POSITION, p), 0);
  EXPECT_EQ(sent(0x2B).size(), 1u);

  lib().log().clear();
  prav_extend_retract x{-5, {}};
  ASSERT_EQ(ioctl(dev_, PRAV_LBIOC_EXTEND_RETRACT_IO_PT, x), 0);
  EXPECT_EQ(x.compcode, 0);
  EXPECT_TRUE(lib().log().entries().empty()) << "nothing is sent";

  prav_library_info info;
  // The pattern tells a word the driver sets to zero from one it leaves alone. For this model all
  // 20 words must be written, including the zeros.
  for (uint32_t& w : info.words) w = 0xAAAAAAAA;
  ASSERT_EQ(ioctl(dev_, PRAV_LBIOC_LIBRARY_INFO, info), 0);
  const uint32_t want[20] = {0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(info.words[i], want[i]) << "word " << i;
}

struct InfoCase {
  const char* product;
  uint16_t slots;
  int extra_bays;
  uint32_t word1, word12;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// InfoCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const InfoCase& c, std::ostream* os) {
  *os << c.product << " " << c.slots << " " << c.extra_bays;
}
// Uses WithParamInterface rather than TestWithParam because the fixture already brings in the test
// base class through PravLibrary.
class PravLibraryInfo : public PravLibrary, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(PravLibraryInfo, WordOneBySizeAndWordTwelveByModel) {
  LibraryNodes spec;
  spec.product = GetParam().product;
  spec.slots = GetParam().slots;
  spec.extra_bays = GetParam().extra_bays;
  open_it(spec);
  prav_library_info info;
  for (uint32_t& w : info.words) w = 0xAAAAAAAA;
  ASSERT_EQ(ioctl(dev_, PRAV_LBIOC_LIBRARY_INFO, info), 0);
  EXPECT_EQ(info.words[1], GetParam().word1);
  EXPECT_EQ(info.words[12], GetParam().word12);
}

// Word 1 goes from 2 to 4 between 40 and 41 slots, and also with 10 slots once two drive bays are
// added. In the last row word 12 keeps the fill pattern, meaning the driver does not write it for
// that model.
INSTANTIATE_TEST_SUITE_P(Sizes, PravLibraryInfo,
                         ::testing::Values(InfoCase{"KVX7722-TL", 40, 0, 2, 1},
                                           InfoCase{"KVX7722-TL", 41, 0, 4, 1},
                                           InfoCase{"KVX7722-TL", 10, 2, 4, 1},
                                           InfoCase{"5164-205", 10, 0, 2, 0xAAAAAAAA}));

struct AuditCase {
  const char* product;
  uint32_t type;
  uint16_t ports;
  uint8_t opcode;  // 0: nothing sent
};
void PrintTo(const AuditCase& c, std::ostream* os) { *os << c.product << " type " << c.type; }
class PravAudit : public PravLibrary, public ::testing::WithParamInterface<AuditCase> {};

TEST_P(PravAudit, TheModelDecidesWhatIsSent) {
  LibraryNodes spec;
  spec.product = GetParam().product;
  spec.ports = GetParam().ports;
  open_it(spec);
  prav_library_audit a{-5, GetParam().type};
  ASSERT_EQ(ioctl(dev_, PRAV_LBIOC_LIBRARY_AUDIT, a), 0);
  EXPECT_EQ(a.compcode, 0);
  // Collects the opcodes in the order sent, leaving out the two MODE SENSE commands (0x1A and
  // 0x5A), which are not part of the audit. Comparing the whole list then shows that one command
  // was sent and no other.
  std::vector<uint8_t> ops;
  for (const emul::CdbLogEntry& e : lib().log().entries())
    if (e.opcode() != 0x1A && e.opcode() != 0x5A) ops.push_back(e.opcode());
  if (GetParam().opcode == 0) {
    EXPECT_TRUE(ops.empty());
    return;
  }
  ASSERT_EQ(ops, std::vector<uint8_t>{GetParam().opcode});
  // 0x07, INITIALIZE ELEMENT STATUS, covers the whole library and has no range to check. The other
  // opcodes carry a range flag in byte 1, a first element in bytes 2-3 and a count in bytes 6-7,
  // high byte first.
  if (GetParam().opcode != 0x07) {
    const auto cdb = sent(GetParam().opcode).at(0);
    EXPECT_EQ(cdb[1] & 0x01, 1) << "range";
    EXPECT_EQ(get_be(cdb, 2, 2), PORT0) << "the import/export elements";
    EXPECT_EQ(get_be(cdb, 6, 2), GetParam().ports);
  }
}

// Type 2 normally limits the audit to the import/export elements, but the second model falls back
// to the full 0x07 when it has no ports, and the third sends 0x07 for either type. The last model
// sends nothing for type 1.
INSTANTIATE_TEST_SUITE_P(
    Models, PravAudit,
    ::testing::Values(AuditCase{"4857-TL", 2, 2, 0x37}, AuditCase{"KVX7722-TL", 2, 1, 0xE7},
                      AuditCase{"KVX7722-TL", 2, 0, 0x07}, AuditCase{"5164-205", 2, 1, 0x07},
                      AuditCase{"5164-205", 1, 1, 0x07}, AuditCase{"KVX7721-TA", 1, 1, 0},
                      AuditCase{"KVX7721-TA", 2, 1, 0xE7}));

TEST_F(PravLibrary, AbnormalStatesOfTheLibrarysElements) {
  open_it();
  // One code for each of the first eight slots, with the state expected from it at the same index
  // below. 0x4400 has no row in the map and must come out as 0.
  const uint16_t codes[] = {0x1100, 0x3003, 0x3B11, 0x8002, 0x8100, 0x8200, 0x8300, 0x4400};
  const uint32_t states[] = {0x40, 0x200, 0x4, 0x800, 0x3, 0x1000, 0x40, 0};
  for (size_t i = 0; i < 8; ++i) lib().set_condition(uint16_t(SLOT0 + i), codes[i]);
  auto* slots = array<prav_slot_status>(20);
  prav_inventory q{-5, 0, 20, 0, 0, {}, 0, addr(slots), 0, 0};
  ASSERT_EQ(ioctl(dev_, PRAV_LBIOC_LIBRARY_INVENTORY, q), 0);
  EXPECT_EQ(q.compcode, 0);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(slots[i].abnormal_state, states[i]) << i;
}

TEST_F(PravLibrary, FullInventoriesByWantedTypeAndLayout) {
  open_it();
  lib_unit()->force_barcode.working = 1;
  auto* drives = array<prav_drive_status>(2);
  auto* slots = array<prav_slot_status>(20);
  auto* ports = array<prav_port_status>(1);
  auto* robots = array<prav_robot_status>(1);

  // Only storage wanted: storage elements only, ten of them.
  prav_inventory q{-5, 0, 10, 0, 0, {}, addr(drives), addr(slots), addr(ports), addr(robots)};
  ASSERT_EQ(ioctl(dev_, PRAV_LBIOC_LIBRARY_INVENTORY, q), 0);
  ASSERT_EQ(sent(0xB8).size(), 1u);
  // 0xB8 is READ ELEMENT STATUS. Bit 0x10 asks for volume tags and the low four bits hold the
  // element type; the number of elements asked for is in bytes 4-5.
  EXPECT_EQ(sent(0xB8)[0][1], 0x10 | ELEM_STORAGE);
  EXPECT_EQ(get_be(sent(0xB8)[0], 4, 2), 10u);
  EXPECT_EQ(slots[1].address, SLOT0 + 1);
  EXPECT_EQ(std::string(slots[1].label, 8), "VOL011L4");
  EXPECT_EQ(slots[1].label_length, 8u);
  EXPECT_EQ(slots[2].label_length, 6u) << "L2";
  EXPECT_EQ(slots[9].record_valid, 1);
  EXPECT_EQ(slots[10].address, 0xEEEE) << "ten wanted";

  // Storage and drives wanted, more than the library has: every type is
  // read, the library's counts come back.
  q = {-5, 9, 50, 0, 0, {}, addr(drives), addr(slots), addr(ports), addr(robots)};
  // Sized for the 20 slots and 2 drives the library has, not for the 50 and 9 wanted, so the
  // driver must stop copying at the library's own counts. The plain arrays are swapped out because
  // enhanced records are larger.
  auto* enh_slots = array<prav_enh_slot_status>(20);
  auto* enh_drives = array<prav_enh_drive_status>(2);
  q.slot_status = addr(enh_slots);
  q.drive_status = addr(enh_drives);
  lib().log().clear();
  ASSERT_EQ(ioctl(dev_, PRAV_LBIOC_ENH_LIBRARY_INVENTORY, q), 0);
  EXPECT_EQ(sent(0xB8)[0][1] & 0x0F, ELEM_ALL);
  EXPECT_EQ(enh_slots[19].base.address, SLOT0 + 19);
  EXPECT_EQ(enh_slots[0].media.media_type, 21u);
  EXPECT_EQ(enh_slots[0].media.format_code, 436u) << "L6";
  EXPECT_EQ(enh_slots[5].media.media_type, 998u) << "empty";
  EXPECT_EQ(enh_drives[1].loaded, 0u);
  EXPECT_EQ(robots[0].address, 0xEEEE) << "not wanted";

  // A 32-bit caller's layout, and the 32-bit enhanced code from a 64-bit
  // caller: plain records through 32-bit pointers.
  LowMemory low(20 * sizeof(prav_slot_status));
  // A 32-bit caller's pointers have four bytes, so the buffer must lie at an address that fits
  // them. reach() has to come before the ioctls that copy into it, and unreach() after the last
  // one.
  ASSERT_NE(low.get(), nullptr);
  reach(low.get(), 20 * sizeof(prav_slot_status));
  for (const auto& [code, model] : {std::pair{PRAV_LBIOC_LIBRARY_INVENTORY32, DATAMODEL_ILP32},
                                    {PRAV_LBIOC_LIBRARY_INVENTORY, DATAMODEL_ILP32},
                                    {PRAV_LBIOC_ENH_LIBRARY_INVENTORY32, DATAMODEL_LP64}}) {
    SCOPED_TRACE(std::to_string(code));
    std::memset(low.get(), 0xEE, 20 * sizeof(prav_slot_status));
    // The size passed with the ioctl comes from the code, and one of the codes is the native one
    // with its wider pointers. The spare bytes keep such a larger copy inside the structure.
    struct {
      prav_inventory32 r;
      uint8_t rest[20];
    } area{{-5, 0, 3, 0, 0, 0, low.addr(), 0, 0}, {}};
    ASSERT_EQ(ioctl_at(dev_, code, &area, ioc_size_byte(code), model), 0);
    EXPECT_EQ(area.r.compcode, 0);
    prav_slot_status s;
    // Three records are wanted, so index 2 is the last one written and index 3 must still hold the
    // 0xEE fill.
    std::memcpy(&s, low.get() + 2 * sizeof s, sizeof s);
    EXPECT_EQ(s.address, SLOT0 + 2);
    std::memcpy(&s, low.get() + 3 * sizeof s, sizeof s);
    EXPECT_EQ(s.address, 0xEEEE);
  }
  unreach(low.get());
}

TEST_F(PravLibrary, AnInventoryOf2500ElementsAndAFetchThatFails) {
  LibraryNodes spec;
  // With two drives, a port and a robot this makes 2500 elements, which at 1000 per command takes
  // three commands.
  spec.slots = 2496;
  open_it(spec);
  auto* slots = array<prav_slot_status>(2496);
  auto* drives = array<prav_drive_status>(2);
  // One port and one robot are wanted but their pointers are null. The resulting EFAULT must not
  // keep the drive and slot records from being delivered.
  prav_inventory q{-5, 2, 2496, 1, 1, {}, addr(drives), addr(slots), 0, 0};
  EXPECT_EQ(ioctl(dev_, PRAV_LBIOC_LIBRARY_INVENTORY, q), EFAULT)
      << "no arrays for the port and robot";
  EXPECT_EQ(sent(0xB8).size(), 3u);
  EXPECT_EQ(slots[2495].address, SLOT0 + 2495) << "the other records are copied";
  EXPECT_EQ(last_error().last_cc, -1);

  // The second command fails: its errno, and the records of the first are
  // still converted.
  lib().log().clear();
  // The call above filled this array with good records; without a fresh fill they would hide what
  // the second call writes.
  std::memset(slots, 0xEE, 2496 * sizeof *slots);
  emul::FaultRule r;
  r.opcode = 0xB8;
  // Lets the first READ ELEMENT STATUS through and fails the second, so the third is not sent.
  r.nth = 2;
  r.kind = emul::FaultKind::Check;
  r.sense = emul::make_sense(0x04, 0x4400);
  lib().faults().add(r);
  q = {-5, 2, 2496, 0, 0, {}, addr(drives), addr(slots), 0, 0};
  EXPECT_EQ(ioctl(dev_, PRAV_LBIOC_LIBRARY_INVENTORY, q), EIO);
  EXPECT_EQ(q.compcode, -5) << "the record does not come back";
  EXPECT_EQ(sent(0xB8).size(), 2u);
  // The first command brings 1000 elements, four of them the robot, port and drives, which leaves
  // 996 slots at indexes 0 to 995. Index 996 is the first slot without data; its address is 0 and
  // not 0xEEEE, so a record was still copied for it.
  EXPECT_EQ(slots[995].address, SLOT0 + 995);
  EXPECT_EQ(slots[996].address, 0) << "a zero record where nothing was read";
  EXPECT_EQ(slots[996].record_valid, 1);
}

TEST_F(PravLibrary, RangeInventories) {
  open_it();
  auto* recs = array<prav_slot_status>(20);
  prav_inventory_range q{-5, PRAV_TYPE_SLOT, SLOT0 + 10, 20, addr(recs), {}};
  ASSERT_EQ(ioctl(dev_, PRAV_LBIOC_LIBRARY_INVENTORY_RANGE, q), 0);
  EXPECT_EQ(q.compcode, 0);
  EXPECT_EQ(recs[0].address, SLOT0 + 10);
  EXPECT_EQ(recs[9].address, SLOT0 + 19);
  // Twenty records are wanted from the eleventh slot on, but ten slots remain. The rest of the
  // array is filled with zero records that are nevertheless marked valid, so a caller has to look
  // at the address to tell them apart.
  for (size_t i = 10; i < 20; ++i) {
    EXPECT_EQ(recs[i].address, 0) << i;
    EXPECT_EQ(recs[i].record_valid, 1) << i;
  }
  EXPECT_EQ(get_be(sent(0xB8)[0], 2, 2), SLOT0 + 10u);

  // A start below the first slot is raised to it.
  q = {-5, PRAV_TYPE_SLOT, 5, 2, addr(recs), {}};
  ASSERT_EQ(ioctl(dev_, PRAV_LBIOC_LIBRARY_INVENTORY_RANGE, q), 0);
  EXPECT_EQ(recs[0].address, SLOT0);
  EXPECT_EQ(recs[0].full, 1);

  // These are turned down before any element status is read. The completion code is 207, the same
  // as for a move from an element that does not exist. SLOT0 + 20 is one past the last of the 20
  // slots.
  struct Refusal {
    const char* what;
    prav_inventory_range q;
  } refusals[] = {
      {"nothing wanted", {-5, PRAV_TYPE_SLOT, SLOT0, 0, addr(recs), {}}},
      {"type 5", {-5, 5, SLOT0, 1, addr(recs), {}}},
      {"past the last slot", {-5, PRAV_TYPE_SLOT, SLOT0 + 20, 1, addr(recs), {}}},
  };
  for (Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    lib().log().clear();
    EXPECT_EQ(ioctl(dev_, PRAV_LBIOC_LIBRARY_INVENTORY_RANGE, r.q), EINVAL);
    EXPECT_TRUE(sent(0xB8).empty());
    EXPECT_EQ(last_error().last_cc, 207);
  }
  // The 32-bit layout.
  LowMemory low(sizeof(prav_drive_status) * 2);
  ASSERT_NE(low.get(), nullptr);
  reach(low.get(), sizeof(prav_drive_status) * 2);
  // The start address 0 lies below the first drive and is raised to it, as for slots, so the
  // second record must be DRIVE0 + 1.
  struct {
    prav_inventory_range32 r;
    uint8_t rest[8];
  } area{{-5, PRAV_TYPE_DRIVE, 0, 2, low.addr(), {}}, {}};
  ASSERT_EQ(
      ioctl_at(dev_, PRAV_LBIOC_LIBRARY_INVENTORY_RANGE32, &area, sizeof area.r, DATAMODEL_ILP32),
      0);
  prav_drive_status d;
  std::memcpy(&d, low.get() + sizeof d, sizeof d);
  EXPECT_EQ(d.address, DRIVE0 + 1);
  unreach(low.get());
}

// A caller may want any number of records: the library is read as far as
// it has elements of the type, not once per thousand of the number wanted.
TEST_F(PravLibrary, AWantedCountBeyondTheLibraryReadsOnlyWhatTheLibraryHas) {
  open_it();
  auto* slots = array<prav_slot_status>(20);
  // The array holds 20 records, so besides the reads the copy to the caller must also stop at the
  // library's count.
  prav_inventory_range range{-5, PRAV_TYPE_SLOT, SLOT0, 0xFFFFFFFF, addr(slots), {}};
  ASSERT_EQ(ioctl(dev_, PRAV_LBIOC_LIBRARY_INVENTORY_RANGE, range), 0);
  ASSERT_EQ(sent(0xB8).size(), 1u);
  EXPECT_EQ(get_be(sent(0xB8)[0], 4, 2), 1000u) << "the command asks as it would";
  EXPECT_EQ(slots[19].address, SLOT0 + 19);
  EXPECT_EQ(slots[0].full, 1);

  std::memset(slots, 0xEE, 20 * sizeof *slots);
  lib().log().clear();
  // The same limit through the full inventory, which takes a separate count for each type. With
  // slots alone wanted, the read is still restricted to storage elements.
  prav_inventory full{-5, 0, 0xFFFFFFFF, 0, 0, {}, 0, addr(slots), 0, 0};
  ASSERT_EQ(ioctl(dev_, PRAV_LBIOC_LIBRARY_INVENTORY, full), 0);
  ASSERT_EQ(sent(0xB8).size(), 1u);
  EXPECT_EQ(sent(0xB8)[0][1] & 0x0F, ELEM_STORAGE);
  EXPECT_EQ(slots[19].address, SLOT0 + 19);
}

TEST_F(PravLibrary, TheDriveInventoryReadsEachDriveTwice) {
  LibraryNodes spec;
  spec.extra_bays = 1;  // three data transfer elements
  open_it(spec);
  auto* x = array<Xdrive_state>(3);
  prav_xdrive_inventory q{-5, DRIVE0, {}, 3, {}, addr(x), {}};
  ASSERT_EQ(ioctl(dev_, PRAV_LBIOC_XDRIVE_INVENTORY, q), 0);
  EXPECT_EQ(q.compcode, 0);
  const auto reads = sent(0xB8);
  ASSERT_EQ(reads.size(), 6u);
  // Reads come in pairs, so i / 2 is the drive and i % 2 the kind of read: reads 4 and 5 are both
  // for DRIVE0 + 2, the first with bit 0 of byte 6 clear and the second with it set to ask for
  // device identifiers.
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(get_be(reads[i], 2, 2), DRIVE0 + i / 2) << i;
    EXPECT_EQ(reads[i][6] & 1, i % 2) << "volume tags, then identifiers";
  }
  const std::string serial0 = drive(drives_[0]).identity().serial;
  EXPECT_EQ(x[0].base.address, DRIVE0);
  EXPECT_EQ(x[0].serial_valid, 1u);
  EXPECT_EQ(std::string(x[0].drive_serial), serial0.substr(0, 12));
  EXPECT_EQ(std::string(x[2].drive_serial), "2000000000") << "at most 12 bytes";
  // Although the last read asked for identifiers, the unit must be left set for volume tags
  // without them.
  EXPECT_EQ(lib_unit()->es_voltag, ES_VOLTAG);
  EXPECT_EQ(lib_unit()->es_dvcid, 0u);

  // The identifier read of the second drive fails: its record is copied,
  // the loop ends.
  std::memset(x, 0xEE, 3 * sizeof *x);
  lib().log().clear();
  emul::FaultRule r;
  r.opcode = 0xB8;
  // Reads 1 and 2 belong to the first drive and 3 and 4 to the second, so this hits the second
  // drive after its volume tag read has succeeded. Its record therefore has an address but no
  // valid serial number, and the third keeps its fill.
  r.nth = 4;
  r.kind = emul::FaultKind::Check;
  r.sense = emul::make_sense(0x04, 0x4400);
  lib().faults().add(r);
  EXPECT_EQ(ioctl(dev_, PRAV_LBIOC_XDRIVE_INVENTORY, q), EIO);
  EXPECT_EQ(sent(0xB8).size(), 4u);
  EXPECT_EQ(x[1].base.address, DRIVE0 + 1);
  EXPECT_EQ(x[1].serial_valid, 0u);
  EXPECT_EQ(x[2].base.address, 0xEEEE);

  // With no drives wanted the loop has nothing to do: the request succeeds and no element status
  // is read.
  q.num_drives = 0;
  lib().log().clear();
  ASSERT_EQ(ioctl(dev_, PRAV_LBIOC_XDRIVE_INVENTORY, q), 0);
  EXPECT_TRUE(sent(0xB8).empty());
}

}  // namespace
