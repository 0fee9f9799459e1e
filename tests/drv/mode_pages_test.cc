// Mode page codecs: MODE SENSE replies parsed into mode_data, MODE SELECT
// lists built from it, and the settings derived from pages.  Every reply
// sits in a heap block of exactly the bytes received, so a read past them
// shows under the address sanitizer; mode_data starts filled with a
// pattern and is compared whole with what the parse may change.
#include "src/access/mode_pages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "emul/tape_tables.h"
#include "platform/ddi/ddi_host.h"
#include "src/access/builders.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "tests/drv/emul_fixture.h"
#include "tests/drv/bench_unit.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Nonzero, so a byte the parse left alone can be told from one it cleared to zero.
constexpr uint8_t PATTERN = 0xEE;

// A page as the device sends it: code, length byte, `n` parameter bytes.
Bytes page(uint8_t code, size_t n, uint8_t first = 0x10) {
  Bytes p{code, static_cast<uint8_t>(n)};
  for (size_t i = 0; i < n; ++i) p.push_back(static_cast<uint8_t>(first + i));
  return p;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The density code 0x5E comes first; the last three bytes hold the block length, 0x000400 = 1024.
const Bytes kDesc = {0x5E, 0x00, 0x00, 0x40, 0x00, 0x00, 0x04, 0x00};

// A well-formed reply: the header with the lengths of what follows.
Bytes reply(int form, const Bytes& desc, const Bytes& pages, uint8_t dsp = 0x90) {
  Bytes r;
  if (form == MODE_FORM_10) {
    // The length field does not count its own two bytes. With kDesc and a 12-byte page, m is 6 + 8
    // + 12 = 26 and the reply is 28 bytes long, which is the mode_len the parse should report.
    const size_t m = 6 + desc.size() + pages.size();
    r = {uint8_t(m >> 8),           uint8_t(m),          0x00, dsp, 0, 0,
         uint8_t(desc.size() >> 8), uint8_t(desc.size())};
  } else {
    // The length here is a single byte that leaves out itself, so three header bytes are counted.
    // Cases that need a length that disagrees with the data patch r[0] afterwards.
    r = {uint8_t(3 + desc.size() + pages.size()), 0x00, dsp, uint8_t(desc.size())};
  }
  return cat({r, desc, pages});
}

// memset fills any padding too, which matters because differences() compares the whole object
// representation byte by byte.
mode_data patterned() {
  mode_data md;
  std::memset(&md, PATTERN, sizeof md);
  return md;
}

// What the parse is allowed to write.
struct Store {
  uint8_t code;  // page code whose buffer starts with `bytes`; 0xFF: the descriptor
  Bytes bytes;
};

struct ParseCase {
  const char* name;
  int form;
  Bytes data;  // the bytes received
  // 0 also for replies that are cut short inside a page or the descriptor; EIO when not even the
  // header arrived; E2BIG when the mode data claims more than the raw area holds.
  int rc;
  // The total the reply claims, not what arrived: the length field plus its own size, so 2 more in
  // the ten-byte form and 1 more in the six-byte form. It is 0 when the header is truncated.
  uint32_t mode_len;
  uint32_t header_len_taken;  // header bytes copied (0: none)
  std::vector<Store> stores;
  std::vector<uint8_t> seen;  // page codes in visit order
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in a failure instead
// of a dump of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Keeps a copy of what each callback was given, so that a test can check the order and the flags
// after the parse has returned.
class Recorder : public ModePageVisitor {
 public:
  void page(const ModePageSeen& s) override {
    codes.push_back(s.code);
    seen.push_back(s);
  }
  std::vector<uint8_t> codes;
  std::vector<ModePageSeen> seen;
};

Bytes long_reply_2100() {
  // Mode data length 2098 + 2 = 2100; the drive sends what fits in 2048.
  Bytes r = reply(MODE_FORM_10, kDesc, cat({page(0x01, 10), page(0x10, 14)}));
  // 0x0832 is 2098, written over the true length that reply() computed.
  r[0] = 0x08;
  r[1] = 0x32;
  r.resize(2048, 0x00);
  return r;
}

// The expected mode_len is spelled out as a sum: six header bytes after the length field, then the
// descriptor, the pages, and 2 for the length field. The first case is 6 + 8 + 12 + 16 + 8 + 2 =
// 52. Six-byte cases start from 4, which already includes the length byte.
std::vector<ParseCase> parse_cases() {
  // The four pages use value ranges that do not overlap (0x10, 0x20, 0x40 and 0x60 upwards), so a
  // page stored in another page's buffer shows as a difference.
  const Bytes p01 = page(0x01, 10);
  const Bytes p10 = page(0x10, 14, 0x40);
  const Bytes p24 = page(0x24, 6, 0x60);
  const Bytes p0f = page(0x0F, 14, 0x20);
  std::vector<ParseCase> v;
  v.push_back({"ten byte with descriptor and three pages",
               MODE_FORM_10,
               reply(MODE_FORM_10, kDesc, cat({p01, p10, p24})),
               0,
               6 + 8 + 12 + 16 + 8 + 2,
               8,
               {{0xFF, kDesc}, {0x01, p01}, {0x10, p10}, {0x24, p24}},
               {0x01, 0x10, 0x24}});
  v.push_back({"ten byte without descriptor",
               MODE_FORM_10,
               reply(MODE_FORM_10, {}, cat({p0f})),
               0,
               6 + 16 + 2,
               8,
               {{0x0F, p0f}},
               {0x0F}});
  // Page 0x0F comes before 0x01 here: visits follow the order of the reply, not the order of the
  // codes.
  v.push_back({"six byte without descriptor",
               MODE_FORM_6,
               reply(MODE_FORM_6, {}, cat({p0f, p01})),
               0,
               4 + 16 + 12,
               4,
               {{0x0F, p0f}, {0x01, p01}},
               {0x0F, 0x01}});
  v.push_back({"six byte with descriptor",
               MODE_FORM_6,
               reply(MODE_FORM_6, kDesc, p10),
               0,
               4 + 8 + 16,
               4,
               {{0xFF, kDesc}, {0x10, p10}},
               {0x10}});
  {
    // PS bit on the page code: the buffer keeps the byte as sent.
    Bytes ps = p01;
    // The byte goes out as 0x81, yet the visitor must see 0x01 and the page must land in the
    // buffer of 0x01: the PS bit is dropped for the lookup but kept in the stored copy.
    ps[0] |= 0x80;
    v.push_back({"page with the PS bit",
                 MODE_FORM_10,
                 reply(MODE_FORM_10, {}, ps),
                 0,
                 6 + 12 + 2,
                 8,
                 {{0x01, ps}},
                 {0x01}});
  }
  {
    // Bit 0x40 stays part of the code, unlike the PS bit. The visitor sees 0x50, and the buffer of
    // page 0x10 must keep its pattern, because a subpage format page has a different layout.
    Bytes spf = page(0x50, 8);  // page 0x10 with SPF
    v.push_back({"subpage format page goes to the shared buffer",
                 MODE_FORM_10,
                 reply(MODE_FORM_10, {}, spf),
                 0,
                 6 + 10 + 2,
                 8,
                 {{0x50, spf}},
                 {0x50}});
  }
  {
    // An unlisted code is stored in the shared buffer and does not stop the walk; its length byte
    // still leads to page 0x01 behind it.
    Bytes unknown = page(0x3E, 4);
    v.push_back({"code outside the table",
                 MODE_FORM_10,
                 reply(MODE_FORM_10, {}, cat({unknown, p01})),
                 0,
                 6 + 6 + 12 + 2,
                 8,
                 {{0x3E, unknown}, {0x01, p01}},
                 {0x3E, 0x01}});
  }
  // The header and descriptor are still taken so that the caller can see the claimed length, but
  // no page is visited. The raw area receives the bytes that did arrive.
  v.push_back({"mode data length 2100",
               MODE_FORM_10,
               long_reply_2100(),
               E2BIG,
               2100,
               8,
               {{0xFF, kDesc}},
               {}});
  {
    // Block descriptor length 16: the first 8 bytes are kept, pages follow all 16.
    Bytes desc16 = cat({kDesc, Bytes(8, 0xAB)});
    // The page sits at offset 8 + 16 = 24. A walk that skipped just the 8 bytes kept would start
    // at 16 and take the filler 0xAB for a page code.
    v.push_back({"block descriptor of 16 bytes",
                 MODE_FORM_10,
                 reply(MODE_FORM_10, desc16, p01),
                 0,
                 6 + 16 + 12 + 2,
                 8,
                 {{0xFF, kDesc}, {0x01, p01}},
                 {0x01}});
  }
  {
    // The descriptor length says 64 but 5 bytes arrive after the header.
    Bytes r = reply(MODE_FORM_10, {}, {});
    r[0] = 0;
    // The length field says 70, so mode_len is 72, while 13 bytes arrive. Five descriptor bytes
    // are stored, the other three keep the pattern, and the walk would start at 72, past the data,
    // so no page is visited.
    r[1] = 6 + 64;
    r[7] = 64;
    const Bytes got = {0x5E, 1, 2, 3, 4};
    r = cat({r, got});
    v.push_back(
        {"block descriptor length beyond the data", MODE_FORM_10, r, 0, 72, 8, {{0xFF, got}}, {}});
  }
  {
    // Page 0x01 says 60 bytes (buffer 32), then page 0x10 follows.
    Bytes big = page(0x01, 60);
    // The buffer takes the first 32 of 62 bytes, but the walk must advance by the full 62 to find
    // page 0x10 at offset 70. Advancing by the stored size would land inside page 0x01.
    v.push_back({"page longer than its buffer",
                 MODE_FORM_10,
                 reply(MODE_FORM_10, {}, cat({big, p10})),
                 0,
                 6 + 62 + 16 + 2,
                 8,
                 {{0x01, Bytes(big.begin(), big.begin() + 32)}, {0x10, p10}},
                 {0x01, 0x10}});
  }
  {
    // Page 0x23 (buffer 160) says 200 bytes; 30 arrive.
    Bytes r = reply(MODE_FORM_10, {}, page(0x23, 28));
    // Index 9 is the page's length byte, right after the 8 header bytes and the page code. The
    // page now claims 202 bytes, more than its buffer and more than the data; the 30 that arrived
    // are the smallest bound and are what is stored.
    r[8 + 1] = 200;
    v.push_back({"page length beyond the mode data",
                 MODE_FORM_10,
                 r,
                 0,
                 6 + 30 + 2,
                 8,
                 {{0x23, Bytes(r.begin() + 8, r.end())}},
                 {0x23}});
  }
  {
    // A page without parameters still takes two bytes, so the walk has to move on by two and
    // cannot stall. Page 0x18 appears twice and is visited twice; both copies are the same, so one
    // store entry covers them.
    const Bytes z18 = {0x18, 0x00}, z19 = {0x19, 0x00};
    v.push_back({"zero-length pages",
                 MODE_FORM_10,
                 reply(MODE_FORM_10, {}, cat({z18, z19, z18, p01})),
                 0,
                 6 + 6 + 12 + 2,
                 8,
                 {{0x18, z18}, {0x19, z19}, {0x01, p01}},
                 {0x18, 0x19, 0x18, 0x01}});
  }
  {
    // Mode data length 300 while the reply holds 40 bytes.
    Bytes r = reply(MODE_FORM_10, {}, cat({p01, p10}));
    // 0x012A is 298, and with the length field itself that makes 300. The walk has to end at the
    // bytes received, not at the claimed length.
    r[0] = 0x01;
    r[1] = 0x2A;
    v.push_back({"mode data length above the bytes received",
                 MODE_FORM_10,
                 r,
                 0,
                 300,
                 8,
                 {{0x01, p01}, {0x10, p10}},
                 {0x01, 0x10}});
  }
  {
    // A lone page code byte at the end of the data.
    Bytes r = reply(MODE_FORM_10, {}, cat({p01, Bytes{0x10}}));
    // The code byte is visited and stored alone. There is no length byte to read, so the second
    // byte of the page 0x10 buffer keeps its pattern.
    v.push_back({"lone page code at the end",
                 MODE_FORM_10,
                 r,
                 0,
                 6 + 13 + 2,
                 8,
                 {{0x01, p01}, {0x10, {0x10}}},
                 {0x01, 0x10}});
  }
  {
    // Six-byte form: mode data length 255 + 1 = 256 with 255 bytes received.
    Bytes pages = page(0x11, 158);  // 160, fills its buffer
    // 4 header bytes, 160 and 91 make 255 bytes, the largest allocation length a six-byte command
    // can ask for. Page 0x23 starts at offset 164.
    Bytes r = reply(MODE_FORM_6, {}, cat({pages, page(0x23, 89)}));
    r[0] = 255;
    r.resize(255);
    v.push_back({"six byte mode data length above the allocation",
                 MODE_FORM_6,
                 r,
                 0,
                 256,
                 4,
                 {{0x11, pages}, {0x23, Bytes(r.begin() + 164, r.end())}},
                 {0x11, 0x23}});
  }
  // Five of eight header bytes: the length field is there, but the parse must not use it. mode_len
  // stays 0 and neither mode_data nor the raw area is written.
  v.push_back({"truncated header, ten byte",
               MODE_FORM_10,
               Bytes{0x00, 0x20, 0x00, 0x10, 0x00},
               EIO,
               0,
               0,
               {},
               {}});
  v.push_back({"truncated header, six byte", MODE_FORM_6, Bytes{0x20, 0x00}, EIO, 0, 0, {}, {}});
  v.push_back({"nothing received", MODE_FORM_10, Bytes{}, EIO, 0, 0, {}, {}});
  {
    // Mode data length 0: only the length field counts.
    Bytes r = reply(MODE_FORM_10, kDesc, p01);
    // mode_len becomes 2, the length field alone. All 8 header bytes still go into mode_data, but
    // the raw area gets 2 bytes, and the descriptor and page that did arrive are ignored.
    r[0] = r[1] = 0;
    v.push_back({"mode data length zero", MODE_FORM_10, r, 0, 2, 8, {}, {}});
  }
  return v;
}

// mode_data as the parse should leave it: the pattern, the header bytes
// taken, the descriptor and the page buffers written.
mode_data expected_after(const ParseCase& c) {
  mode_data md = patterned();
  if (c.header_len_taken != 0) std::memcpy(md.header, c.data.data(), c.header_len_taken);
  // Destinations come from mode_page_buffer(), the lookup under test elsewhere; TableSizes checks
  // its sizes against literal values. Bytes behind a stored part keep the pattern, so a parse that
  // padded or cleared a buffer would be reported.
  for (const Store& s : c.stores) {
    std::span<uint8_t> dst =
        s.code == 0xFF ? std::span<uint8_t>(md.blk_desc) : mode_page_buffer(md, s.code);
    // Guards against a mistake in the table itself: a case that lists more bytes than the buffer
    // holds is reported, and the copy below is bounded so that it cannot overrun mode_data.
    EXPECT_LE(s.bytes.size(), dst.size()) << "bad case";
    std::copy_n(s.bytes.begin(), std::min(s.bytes.size(), dst.size()), dst.begin());
  }
  return md;
}

// Returns an empty string when both objects are equal. No new entry is started once the text has
// reached 400 characters, so a badly wrong parse gives a readable failure.
std::string differences(const mode_data& got, const mode_data& want) {
  const auto* g = reinterpret_cast<const uint8_t*>(&got);
  const auto* w = reinterpret_cast<const uint8_t*>(&want);
  std::string out;
  for (size_t i = 0; i < sizeof(mode_data); ++i) {
    if (g[i] != w[i] && out.size() < 400) {
      out += "offset " + std::to_string(i) + ": " + std::to_string(g[i]) + " want " +
             std::to_string(w[i]) + "\n";
    }
  }
  return out;
}

class ModeSenseParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ModeSenseParseTest, StoresOnlyWithinBuffersAndReceivedBytes) {
  const ParseCase& c = GetParam();
  std::vector<uint8_t> received(c.data);  // exactly the bytes received, on the heap
  // Filled with the pattern so that the zeroes expected behind the copied data must come from the
  // parse.
  std::vector<uint8_t> raw(MODE_BUF_SIZE, PATTERN);
  mode_data md = patterned();
  Recorder rec;

  const ModeSenseParse r = parse_mode_sense(received, c.form, raw, md, &rec);
  EXPECT_EQ(r.rc, c.rc);
  EXPECT_EQ(r.mode_len, c.mode_len);
  EXPECT_EQ(rec.codes, c.seen);
  EXPECT_EQ(differences(md, expected_after(c)), "");

  // Without a full header the parse must give up before it clears or fills the raw area, so the
  // checks below do not apply.
  if (c.rc == EIO) {
    EXPECT_EQ(raw, std::vector<uint8_t>(MODE_BUF_SIZE, PATTERN)) << "raw area touched";
    return;
  }
  // The raw area: the mode data received, zero beyond.
  const size_t n = std::min<size_t>({c.mode_len, c.data.size(), MODE_BUF_SIZE});
  EXPECT_EQ(r.copied, n);
  EXPECT_TRUE(std::equal(raw.begin(), raw.begin() + long(n), c.data.begin()));
  EXPECT_TRUE(std::all_of(raw.begin() + long(n), raw.end(), [](uint8_t b) { return b == 0; }));
  for (const ModePageSeen& s : rec.seen) {
    EXPECT_LE(s.stored.size(), s.buffer_size);
    // A page's length counts its code and length bytes, and its offset counts from the start of
    // the reply. The two flags are independent: page 0x23 claiming 202 bytes exceeds its buffer of
    // 160 and also the 38 bytes of mode data, so both are set.
    EXPECT_EQ(s.longer_than_buffer, s.length > s.buffer_size);
    EXPECT_EQ(s.past_mode_data, s.offset + s.length > n);
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, ModeSenseParseTest, ::testing::ValuesIn(parse_cases()),
                         [](const ::testing::TestParamInfo<ParseCase>& i) {
                           // GoogleTest accepts only letters, digits and underscores in parameter
                           // names and requires them to be unique, so two cases must not differ in
                           // punctuation alone.
                           std::string n = i.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(ModeSenseParse, FlagsOfPagesOutsideTheirBuffersOrTheData) {
  // Page 0x01 longer than its buffer, then page 0x2F reaching past the data.
  Bytes r = reply(MODE_FORM_10, {}, cat({page(0x01, 40), page(0x2F, 4)}));
  // Page 0x01 takes offsets 8 to 49, so page 0x2F starts at 50 and its length byte is at 51. With
  // 30 there it claims 32 bytes and would end at 82, while the reply ends at 56.
  r[8 + 42 + 1] = 30;
  mode_data md = patterned();
  std::vector<uint8_t> raw(MODE_BUF_SIZE);
  Recorder rec;
  ASSERT_EQ(parse_mode_sense(r, MODE_FORM_10, raw, md, &rec).rc, 0);
  ASSERT_EQ(rec.seen.size(), 2u);
  EXPECT_TRUE(rec.seen[0].longer_than_buffer);
  EXPECT_FALSE(rec.seen[0].past_mode_data);
  EXPECT_EQ(rec.seen[0].stored.size(), 32u);
  EXPECT_TRUE(rec.seen[1].longer_than_buffer);  // 32 > 10
  EXPECT_TRUE(rec.seen[1].past_mode_data);
  EXPECT_EQ(rec.seen[1].offset, 50u);
  EXPECT_EQ(rec.seen[1].stored.size(), 6u);  // what arrived
  EXPECT_TRUE(rec.seen[0].listed);
}

TEST(ModeSenseParse, SubpageReplyIsCutToTheBuffer) {
  struct Case {
    const char* name;
    // The value of the length field, so the mode data is two bytes longer: 86 means 88.
    uint32_t mode_len_field;
    size_t received;
    size_t buffer;
    int rc;
  };
  // E2BIG depends on the claimed length against the buffer, not on what arrived: 200 + 2 against a
  // buffer of 64 fails, while 502 claimed with 40 received fits the buffer and returns 0.
  const Case cases[] = {
      {"fits", 86, 88, SUBPAGE_BUF_SIZE, 0},
      {"longer than the buffer", 0x3000, SUBPAGE_BUF_SIZE, SUBPAGE_BUF_SIZE, E2BIG},
      {"length above the bytes received", 500, 40, SUBPAGE_BUF_SIZE, 0},
      {"small buffer", 200, 202, 64, E2BIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data(c.received);
    // Neighbouring bytes differ by 3, so a shifted copy cannot compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 3 + 1);
    data[0] = uint8_t(c.mode_len_field >> 8);
    data[1] = uint8_t(c.mode_len_field);
    // A descriptor length of 8, so that the descriptor comparison below has something to check.
    data[6] = 0;
    data[7] = 8;
    std::vector<uint8_t> buffer(c.buffer, PATTERN);
    mode_data md = patterned();
    const ModeSenseParse r = parse_mode_sense_subpage(data, buffer, md);
    EXPECT_EQ(r.rc, c.rc);
    // Even when the result is E2BIG, the part that fits is copied: 64 bytes in the last case.
    const size_t n = std::min<size_t>({c.mode_len_field + 2u, c.received, c.buffer});
    EXPECT_EQ(r.copied, n);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + long(n), data.begin()));
    // Unlike the raw area of parse_mode_sense, the rest of a subpage buffer is left as it was, not
    // cleared.
    EXPECT_TRUE(std::all_of(buffer.begin() + long(n), buffer.end(),
                            [](uint8_t b) { return b == PATTERN; }));
    EXPECT_EQ(0, std::memcmp(md.header, data.data(), 8));
    EXPECT_EQ(0, std::memcmp(md.blk_desc, data.data() + 8, 8));
    EXPECT_EQ(md.page_25[0], PATTERN) << "the subpage stays out of the page buffers";
  }
  mode_data md = patterned();
  std::vector<uint8_t> buffer(SUBPAGE_BUF_SIZE, PATTERN);
  // Three bytes are less than the 8-byte header, so nothing may be stored.
  const Bytes short_reply = {0x00, 0x56, 0x00};
  EXPECT_EQ(parse_mode_sense_subpage(short_reply, buffer, md).rc, EIO);
  EXPECT_EQ(md.header[0], PATTERN);
}

// --- MODE SELECT lists ---

// mode_data as a 10-byte MODE SENSE left it: write protect, buffered mode 1
// and speed 3 in the device-specific byte, one block descriptor.
mode_data sensed(int form) {
  mode_data md = patterned();
  // 0x93 is write protect (0x80), buffered mode 1 (0x10) and speed 3. The length 0x2E, the medium
  // type 0x05 and these extra bits are nonzero on purpose: the builder has to clear them before
  // the header can go back to the drive.
  const uint8_t h10[8] = {0x00, 0x2E, 0x05, 0x93, 0x00, 0x00, 0x00, 0x08};
  // The six-byte header has four bytes; the other four keep the pattern, as a parse would leave
  // them.
  const uint8_t h6[8] = {0x2B, 0x05, 0x93, 0x08, PATTERN, PATTERN, PATTERN, PATTERN};
  std::memcpy(md.header, form == MODE_FORM_10 ? h10 : h6, 8);
  // The block count 01 02 03 must come out as zero in the list, while the block length 0x000400 is
  // kept.
  const uint8_t desc[8] = {0x5A, 0x01, 0x02, 0x03, 0x00, 0x00, 0x04, 0x00};
  std::memcpy(md.blk_desc, desc, 8);
  const Bytes p10 = page(0x10, 14, 0x40), p22 = page(0x22, 6, 0x30);
  std::copy(p10.begin(), p10.end(), md.page_10);
  std::copy(p22.begin(), p22.end(), md.page_22);
  md.page_22[0] |= 0x80;  // PS
  return md;
}

struct SelectCase {
  const char* name;
  int form;
  uint8_t page;
  // When set, the list carries density 0x7F, which tells the drive to keep its density, instead of
  // the stored 0x5A.
  bool keep_density;
  int rc;
  Bytes list;  // the parameter list sent (rc 0)
  // The PS bit of the stored page, which the builder reports so that the caller can decide whether
  // to ask the drive to save the page.
  uint8_t ps;
};

// In the expected lists the mode data length and medium type are zero and just the buffered mode
// is left of the device-specific byte, 0x93 becoming 0x10. The ten-byte lists are 8 + 8 + 16 = 32
// bytes for page 0x10. A page stored with the PS bit goes out with it still set, and a requested
// code of 0x90 is treated as 0x10.
std::vector<SelectCase> select_cases() {
  const Bytes p10 = page(0x10, 14, 0x40);
  Bytes p22 = page(0x22, 6, 0x30);
  p22[0] |= 0x80;
  return {
      {"ten byte form", MODE_FORM_10, 0x10, false, 0,
       cat({{0, 0, 0, 0x10, 0, 0, 0, 8}, {0x5A, 0, 0, 0, 0, 0, 4, 0}, p10}), 0},
      {"density kept on the encrypting enterprise drives", MODE_FORM_10, 0x10, true, 0,
       cat({{0, 0, 0, 0x10, 0, 0, 0, 8}, {0x7F, 0, 0, 0, 0, 0, 4, 0}, p10}), 0},
      {"six byte form", MODE_FORM_6, 0x10, false, 0,
       cat({{0, 0, 0x10, 8}, {0x5A, 0, 0, 0, 0, 0, 4, 0}, p10}), 0},
      {"page with the PS bit", MODE_FORM_10, 0x22, false, 0,
       cat({{0, 0, 0, 0x10, 0, 0, 0, 8}, {0x5A, 0, 0, 0, 0, 0, 4, 0}, p22}), 1},
      {"page code with the PS bit asked for", MODE_FORM_10, 0x90, false, 0,
       cat({{0, 0, 0, 0x10, 0, 0, 0, 8}, {0x5A, 0, 0, 0, 0, 0, 4, 0}, p10}), 0},
      {"page not selectable", MODE_FORM_10, 0x24, false, EINVAL, {}, 0},
      {"page 0x00 not selectable", MODE_FORM_6, 0x00, false, EINVAL, {}, 0},
  };
}

TEST(ModeSelectList, BuiltFromTheStoredPage) {
  for (const SelectCase& c : select_cases()) {
    SCOPED_TRACE(c.name);
    mode_data md = sensed(c.form);
    const mode_data before = md;
    std::vector<uint8_t> list(MODE_BUF_SIZE, PATTERN);
    const ModeSelectList r = build_mode_select(md, c.form, c.page, c.keep_density, list);
    EXPECT_EQ(r.rc, c.rc);
    // A refused page must leave no trace: the header is not prepared and the list area is not
    // cleared, so the check on the page comes before any write.
    if (c.rc != 0) {
      EXPECT_EQ(0, std::memcmp(&md, &before, sizeof md)) << "mode_data changed";
      EXPECT_EQ(list, std::vector<uint8_t>(MODE_BUF_SIZE, PATTERN)) << "list area changed";
      continue;
    }
    // Fatal on purpose: the iterators below are built from r.length, and a wrong value could run
    // past the list.
    ASSERT_EQ(r.length, c.list.size());
    EXPECT_EQ(Bytes(list.begin(), list.begin() + long(r.length)), c.list);
    EXPECT_TRUE(
        std::all_of(list.begin() + long(r.length), list.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(r.ps, c.ps);
    // The prepared header and descriptor stay in mode_data.
    const size_t h = c.form == MODE_FORM_10 ? 8 : 4;
    EXPECT_EQ(0, std::memcmp(md.header, c.list.data(), h));
    EXPECT_EQ(0, std::memcmp(md.blk_desc, c.list.data() + h, 8));
  }
}

TEST(ModeSelectList, LengthsThatDoNotFitAreBoundedOrRefused) {
  {
    // A 16-byte descriptor length: the 8 bytes held go out, and the header says 8.
    mode_data md = sensed(MODE_FORM_10);
    // mode_data holds 8 descriptor bytes, so sending a length of 16 would make the drive read the
    // page as descriptor. The length is rewritten to 8 and the page follows at offset 16.
    md.header[7] = 16;
    std::vector<uint8_t> list(MODE_BUF_SIZE);
    const ModeSelectList r = build_mode_select(md, MODE_FORM_10, 0x10, false, list);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.length, 8u + 8u + 16u);
    EXPECT_EQ(list[6], 0);
    EXPECT_EQ(list[7], 8);
    EXPECT_EQ(list[16], 0x10);
  }
  {
    // A six-byte header with descriptor length 0: no descriptor.
    mode_data md = sensed(MODE_FORM_6);
    // Byte 3 is the descriptor length in the six-byte header. With 0 there the page follows the
    // header directly, and the list is 4 + 16 = 20 bytes.
    md.header[3] = 0;
    std::vector<uint8_t> list(MODE_BUF_SIZE);
    const ModeSelectList r = build_mode_select(md, MODE_FORM_6, 0x10, false, list);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.length, 4u + 16u);
    EXPECT_EQ(list[4], 0x10);
  }
  struct Case {
    const char* name;
    uint8_t page;
    uint8_t length_byte;
  };
  const Case refused[] = {
      {"page 0x2F says 20 bytes, its buffer holds 10", 0x2F, 20},
      {"page 0x01 says 255 bytes, its buffer holds 32", 0x01, 255},
      {"page 0x21 says 63 bytes, its buffer holds 64", 0x21, 63},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    mode_data md = sensed(MODE_FORM_10);
    std::span<uint8_t> buffer = mode_page_buffer(md, c.page);
    // The span points into md, so these writes change mode_data itself; the snapshot is taken
    // after them for that reason.
    buffer[0] = c.page;
    buffer[1] = c.length_byte;
    const mode_data before = md;
    std::vector<uint8_t> list(MODE_BUF_SIZE, PATTERN);
    // The sum is done in unsigned int, so 255 + 2 is 257 and does not wrap. Page 0x21 is the edge:
    // 63 + 2 = 65 against a buffer of 64. A list cut to the buffer would send a page that is
    // shorter than its own length byte, so the builder refuses.
    const bool fits = c.length_byte + 2u <= buffer.size();
    EXPECT_EQ(build_mode_select(md, MODE_FORM_10, c.page, false, list).rc, fits ? 0 : EINVAL);
    if (!fits) {
      EXPECT_EQ(0, std::memcmp(&md, &before, sizeof md));
    }
  }
}

TEST(ModeSelectList, SubpageListTakesTheHeaderAndTheSubpageLength) {
  struct Case {
    const char* name;
    uint8_t bd_len;
    uint16_t subpage_len;  // bytes 10-11 of the buffer
    size_t buffer;
    int rc;
    uint32_t length;
  };
  // The list is 8 header bytes, 4 bytes of subpage header and the subpage length: 8 + 4 + 84 = 96.
  // A length of SUBPAGE_BUF_SIZE - 12 therefore fills the buffer exactly, and one more is refused.
  const Case cases[] = {
      {"subpage of 84 bytes", 0, 84, SUBPAGE_BUF_SIZE, 0, 8 + 84 + 4},
      {"subpage as long as the buffer allows", 0, SUBPAGE_BUF_SIZE - 12, SUBPAGE_BUF_SIZE, 0,
       SUBPAGE_BUF_SIZE},
      {"subpage length past the buffer", 0, 0xFFFF, SUBPAGE_BUF_SIZE, EINVAL, 0},
      {"one byte past the buffer", 0, SUBPAGE_BUF_SIZE - 11, SUBPAGE_BUF_SIZE, EINVAL, 0},
      {"buffer too small for a header", 0, 0, 10, EINVAL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mode_data md = sensed(MODE_FORM_10);
    md.header[7] = c.bd_len;
    const mode_data before = md;
    std::vector<uint8_t> buffer(c.buffer, 0x33);
    // The 10-byte buffer cannot hold the subpage header, so the test must not write it there
    // either.
    if (c.buffer >= 12) {
      buffer[8] = 0x65;  // page 0x25 with SPF and PS
      buffer[9] = 0xC0;
      buffer[10] = uint8_t(c.subpage_len >> 8);
      buffer[11] = uint8_t(c.subpage_len);
    }
    const std::vector<uint8_t> original = buffer;
    // The subpage builder reports its save bit from this global, so it has to be set before the
    // call. It is put back to 0 at the end so that later tests do not inherit it.
    pg_save = 1;
    const ModeSelectList r = build_mode_select_subpage(md, false, buffer);
    EXPECT_EQ(r.rc, c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(0, std::memcmp(&md, &before, sizeof md));
      continue;
    }
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.ps, 1);
    const Bytes header = {0, 0, 0, 0x10, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), header);
    // The builder writes the header into the first 8 bytes of the same buffer; the subpage behind
    // it must not move or change.
    EXPECT_TRUE(std::equal(buffer.begin() + 8, buffer.end(), original.begin() + 8))
        << "the subpage itself is sent as stored";
  }
  pg_save = 0;
}

// --- settings derived from pages ---

TEST(ModeSettings, EncryptionFlagsOfPage24) {
  struct Case {
    uint8_t byte7;
    uint8_t enabled, capable;
  };
  // Bit 0x08 of byte 7 means enabled and bit 0x01 capable, each reported as 0 or 1 rather than as
  // the mask. 0xF6 has every bit except these two, which shows that the others are ignored.
  const Case cases[] = {{0x09, 1, 1}, {0x01, 0, 1}, {0x08, 1, 0}, {0xF6, 0, 0}, {0xFF, 1, 1}};
  for (const Case& c : cases) {
    Bytes p = page(0x24, 6);
    p[7] = c.byte7;
    const EncryptionFlags f = encryption_flags(p);
    EXPECT_EQ(f.enabled, c.enabled) << int(c.byte7);
    EXPECT_EQ(f.capable, c.capable) << int(c.byte7);
  }
  // Byte 7 is not there, so the flag must read as 0 and the page must not be read past its end.
  EXPECT_EQ(encryption_flags(Bytes{0x24, 0x02}).enabled, 0) << "short page";
}

TEST(ModeSettings, KeyManagerTypeGivesMethodAndState) {
  struct Case {
    uint8_t type;
    uint8_t sew, discard;
    uint8_t method, state;
  };
  // The type is matched as a whole byte: 0x51 is not 0x50 and gets method 5, as does 0x20. The
  // state follows sew for type 0x10 (0 and 1 as they are, 7 becomes 2) and discard for type 0x50.
  // For 0x60 and 0xFF it is 2, and for the other types here 0.
  const Case cases[] = {
      {0x00, 1, 1, 0, 0}, {0x10, 1, 0, 2, 1}, {0x10, 0, 0, 2, 0}, {0x10, 7, 0, 2, 2},
      {0x50, 0, 1, 3, 1}, {0x50, 1, 0, 3, 0}, {0x60, 0, 0, 1, 2}, {0xFF, 0, 0, 4, 2},
      {0x20, 1, 1, 5, 0}, {0x51, 0, 0, 5, 0},
  };
  for (const Case& c : cases) {
    Bytes p = page(0x25, 30);
    p[27] = c.type;
    const KeyManagerSettings s = key_manager_settings(p, c.sew, c.discard);
    EXPECT_EQ(s.key_manager_type, c.type);
    EXPECT_EQ(s.enc_method, c.method) << int(c.type);
    EXPECT_EQ(s.enc_state, c.state) << int(c.type) << " sew " << int(c.sew);
  }
}

TEST(ModeSettings, KeyPathConfigurationFromByte21) {
  struct Case {
    uint8_t byte21;
    uint8_t conf;
  };
  // The cases fit two fields: bits 2 to 4 decide when they are nonzero, otherwise bits 5 to 7 do,
  // and a value of 1 gives 1. 0xE4 has 1 in the lower field and gives 1; 0x28 has 2 there and
  // gives 0 although the upper field is 1.
  const Case cases[] = {{0x20, 1}, {0x04, 1}, {0xE4, 1}, {0x24, 1}, {0x40, 0},
                        {0x28, 0}, {0x00, 0}, {0x08, 0}, {0x3C, 0}};
  for (const Case& c : cases) {
    Bytes p = page(0x25, 30);
    p[21] = c.byte21;
    EXPECT_EQ(key_manager_settings(p, 0, 0).keypath_conf, c.conf) << int(c.byte21);
  }
}

TEST(ModeSettings, ElementAddressMapOfPage1D) {
  Bytes p = {0x1D, 0x12, 0x00, 0x01, 0x00, 0x01, 0x04, 0x00, 0x00, 0x2A,
             0x03, 0xE8, 0x00, 0x04, 0x01, 0x00, 0x00, 0x04, 0x00, 0x00};
  uint16_t map[8];
  // The map is eight big-endian 16-bit values from byte 2 on, so 03 E8 becomes 1000. The return
  // value is the number of drives.
  EXPECT_EQ(element_address_map(p, map), 4);
  const uint16_t want[8] = {1, 1, 0x400, 42, 1000, 4, 0x100, 4};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(map[i], want[i]) << i;
  // Four bytes hold just the first value: it is still stored, but the drive count is missing, so 0
  // is returned.
  EXPECT_EQ(element_address_map(Bytes{0x1D, 0x12, 0x00, 0x05}, map), 0) << "short page";
  EXPECT_EQ(map[0], 5);
}

// A positive setting gives 5 retries whatever its size, 0 gives 0xFF, and a negative one keeps the
// current count passed as the second argument.
TEST(ModeSettings, RecoveryRetryCounts) {
  EXPECT_EQ(recovery_retry_count(1, 0x33), 5);
  EXPECT_EQ(recovery_retry_count(100, 0x33), 5);
  EXPECT_EQ(recovery_retry_count(0, 0x33), 0xFF);
  EXPECT_EQ(recovery_retry_count(-1, 0x33), 0x33);
}

TEST(ModePageBuffers, TableSizes) {
  struct Case {
    uint8_t code;
    size_t size;
    bool listed;
  };
  // A size of 160 does not tell a listed page from an unlisted one, since 0x11 and 0x23 have
  // buffers as large as the shared one; hence the separate flag. 0x50 is 0x10 with the SPF bit and
  // counts as unlisted.
  const Case cases[] = {{0x00, 64, true},   {0x01, 32, true},   {0x11, 160, true},
                        {0x1A, 40, true},   {0x21, 64, true},   {0x23, 160, true},
                        {0x25, 64, true},   {0x2F, 10, true},   {0x30, 32, true},
                        {0x03, 160, false}, {0x50, 160, false}, {0x3F, 160, false}};
  mode_data md;
  for (const Case& c : cases) {
    EXPECT_EQ(mode_page_buffer(md, c.code).size(), c.size) << int(c.code);
    EXPECT_EQ(mode_page_listed(c.code), c.listed) << int(c.code);
  }
  EXPECT_EQ(mode_page_buffer(md, 0x03).data(), md.page_other);
  EXPECT_EQ(mode_page_buffer(md, 0x50).data(), md.page_other);
  EXPECT_EQ(mode_page_buffer(md, 0x1D).data(), md.page_1D);
}

// --- the mode builders against the emulated drive ---

constexpr int INSTANCE = 11;
constexpr uint8_t MODEL_LTO = 29;  // second generation and later, encrypting
constexpr uint8_t MODEL_ENT = 20;  // enterprise, not encrypting
// A model that is sent MODE SENSE with the DBD bit, so its replies carry no block descriptor.
constexpr uint8_t MODEL_DBD = 6;

// Runs the builders on a unit attached to the emulated drive, starting as an encrypting LTO tape
// drive with ten-byte commands. Tests change the model or the form in un_ and then look at the CDB
// the drive logged, at mode_data, or at the drive's own page.
class ModeBuilderTest : public drvtest::BenchUnitTest {
 protected:
  ModeBuilderTest() : BenchUnitTest(INSTANCE) {}
  void SetUp() override {
    BenchUnitTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the lines below could use a unit that was not set up.
    if (HasFatalFailure()) return;
    un_->model_code = MODEL_LTO;
    un_->is_tape = 1;
    un_->use_md_sns_10 = 1;
    // Drops what was logged during setup, so that a test sees its own commands.
    log().clear();
  }
  void TearDown() override {
    // Frees the subpage buffer a test left attached. This has to come before the base TearDown,
    // after which un_ may no longer be used. A test that frees the buffer itself must set the
    // pointer to null.
    if (un_ != nullptr && un_->subpage_bufp != nullptr)
      kmem_free(un_->subpage_bufp, SUBPAGE_BUF_SIZE);
    BenchUnitTest::TearDown();
  }

  emul::CdbLog& log() { return emu_.drive().log(); }
  // The logged CDB cut to its real length, so comparing with a literal also checks the 6 or 10
  // byte form. Empty when nothing was sent; index it only after a command.
  Bytes last_cdb() {
    const auto e = log().entries();
    if (e.empty()) return {};
    return Bytes(e.back().cdb.begin(), e.back().cdb.begin() + e.back().cdb_len);
  }
  // The drive's page as it stands, read with a MODE SENSE of its own.
  Bytes drive_page(uint8_t code) {
    // Saved and restored as a whole, because this read would otherwise overwrite the header and
    // page the test is working on. The extra MODE SENSE does end up in the log, so check
    // last_cdb() before calling this.
    mode_data saved = un_->mode_data;
    EXPECT_EQ(mode_sense(un_, 0, code, POST_SNS), 0);
    std::span<uint8_t> p = mode_page_buffer(un_->mode_data, code);
    Bytes out(p.begin(), p.begin() + std::min<size_t>(p[1] + 2u, p.size()));
    un_->mode_data = saved;
    return out;
  }

};

// The emulator's built-in copy of the page, used as the expected value; empty if there is no such
// page.
Bytes standard_page(uint8_t code, uint8_t subpage = 0) {
  for (const emul::ModePage& p : emul::standard_tape_pages()) {
    if (p.code == code && p.subpage == subpage) return p.current;
  }
  return {};
}

TEST_F(ModeBuilderTest, AllPagesParsedInBothForms) {
  for (uint8_t ten : {1, 0}) {
    SCOPED_TRACE(ten ? "ten byte" : "six byte");
    un_->use_md_sns_10 = ten;
    // Wiped in each round, so the six-byte pass cannot succeed on pages left by the ten-byte one.
    std::memset(&un_->mode_data, PATTERN, sizeof un_->mode_data);
    log().clear();
    ASSERT_EQ(mode_sense(un_, 0, 0x3F, POST_SNS), 0);
    if (ten) {
      // The allocation length in bytes 7 and 8 is 0x0800 = 2048.
      EXPECT_EQ(last_cdb(), (Bytes{0x5A, 0, 0x3F, 0, 0, 0, 0, 0x08, 0x00, 0}));
    } else {
      // Byte 4 is the whole allocation length in this form, so 255 is the most it can ask for.
      EXPECT_EQ(last_cdb(), (Bytes{0x1A, 0, 0x3F, 0, 255, 0}));
    }
    for (uint8_t code : {0x01, 0x02, 0x0A, 0x0F, 0x10, 0x11, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25}) {
      const Bytes want = standard_page(code);
      std::span<uint8_t> got = mode_page_buffer(un_->mode_data, code);
      EXPECT_EQ(Bytes(got.begin(), got.begin() + long(want.size())), want) << "page " << int(code);
    }
    EXPECT_EQ(un_->mode_data.blk_desc[0], 0x5E) << "density";
    // The device-specific byte is at index 3 of the ten-byte header but at index 2 of the six-byte
    // one, whose length field is a byte shorter.
    const uint8_t dsp = un_->mode_data.header[ten ? 3 : 2];
    EXPECT_EQ(dsp & 0x70, 0x10) << "buffered mode";
  }
}

TEST_F(ModeBuilderTest, DbdOnTheModelsWithoutBlockDescriptors) {
  struct Case {
    uint8_t model;
    uint8_t byte1;
  };
  for (const Case& c :
       {Case{MODEL_DBD, 0x08}, Case{MODEL_ENT, 0x00}, Case{24, 0x08}, Case{MODEL_LTO, 0x00}}) {
    SCOPED_TRACE(testing::Message() << "model " << int(c.model));
    un_->model_code = c.model;
    // With DBD set no descriptor comes back, and the pattern has to survive the parse; without it
    // the density 0x5E replaces it.
    std::memset(un_->mode_data.blk_desc, PATTERN, 8);
    ASSERT_EQ(mode_sense(un_, 0, 0x10, POST_SNS), 0);
    EXPECT_EQ(last_cdb()[1], c.byte1);
    EXPECT_EQ(un_->mode_data.blk_desc[0], c.byte1 != 0 ? PATTERN : 0x5E);
  }
}

TEST_F(ModeBuilderTest, SelectedPageReadsBack) {
  for (uint8_t ten : {1, 0}) {
    SCOPED_TRACE(ten ? "ten byte" : "six byte");
    un_->use_md_sns_10 = ten;
    // The select sends the page held in mode_data, so it must be read before a byte of it is
    // changed.
    ASSERT_EQ(mode_sense(un_, 0, 0x10, POST_SNS), 0);
    // The value differs between the rounds, so the second cannot pass on what the first one left
    // in the drive.
    un_->mode_data.page_10[7] = ten ? 0x33 : 0x44;  // write delay time
    log().clear();
    ASSERT_EQ(mode_select(un_, 0, 0x10, POST_SNS), 0);
    const size_t h = ten ? 8 : 4;
    // Header, descriptor and page: 8 + 8 + 16 = 32 in the ten-byte form and 4 + 8 + 16 = 28 in the
    // six-byte form.
    const uint32_t t = uint32_t(h + 8 + 16);
    if (ten) {
      EXPECT_EQ(last_cdb(), (Bytes{0x55, 0x10, 0, 0, 0, 0, 0, 0, uint8_t(t), 0}));
    } else {
      EXPECT_EQ(last_cdb(), (Bytes{0x15, 0x10, 0, 0, uint8_t(t), 0}));
    }
    EXPECT_EQ(log().entries().back().data_len, t);
    EXPECT_EQ(drive_page(0x10)[7], ten ? 0x33 : 0x44);
  }
}

TEST_F(ModeBuilderTest, SaveBitFollowsThePageOnLtoDrives) {
  struct Case {
    uint8_t model;
    uint8_t page;
    uint8_t byte1;
    uint8_t ps;  // of the stored page
  };
  // In byte 1, 0x10 is the page format bit and 0x01 asks the drive to save the page. The save bit
  // needs both an LTO drive and a stored page with PS set; on the enterprise model pg_save still
  // becomes 1 but the bit is not sent.
  const Case cases[] = {
      {MODEL_LTO, 0x22, 0x11, 1},  // page 0x22 is savable
      {MODEL_LTO, 0x10, 0x10, 0},  // page 0x10 is not
      {MODEL_ENT, 0x22, 0x10, 1},  // not an LTO drive
      {17, 0x01, 0x11, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "model " << int(c.model) << " page " << int(c.page));
    un_->model_code = c.model;
    ASSERT_EQ(mode_sense(un_, 0, c.page, POST_SNS), 0);
    log().clear();
    EXPECT_EQ(mode_select(un_, 0, c.page, POST_SNS), 0);
    EXPECT_EQ(last_cdb()[1], c.byte1);
    EXPECT_EQ(pg_save, c.ps);
  }
}

TEST_F(ModeBuilderTest, UnselectablePageSendsNothing) {
  ASSERT_EQ(mode_sense(un_, 0, 0x3F, POST_SNS), 0);
  // 0x64 is 0x24 with the SPF bit. The pages were read beforehand, so the refusal is due to the
  // code and not to missing data, and it must come before a command is sent.
  for (int page : {0x24, 0x00, 0x18, 0x3F, 0x64}) {
    log().clear();
    EXPECT_EQ(mode_select(un_, 0, page, POST_SNS), EINVAL) << page;
    EXPECT_TRUE(log().entries().empty());
  }
}

TEST_F(ModeBuilderTest, EncryptionSettingsFromPages24And25) {
  emul::ModePage p24{0x24, 0, standard_page(0x24), Bytes(8, 0), standard_page(0x24)};
  emul::ModePage p25{0x25, 0, standard_page(0x25), Bytes(32, 0), standard_page(0x25)};
  struct Case {
    uint8_t model;
    uint8_t byte7, byte21, byte27;
    uint8_t enabled, capable, keypath, method, state;
  };
  // Method and state follow from byte 27 as in KeyManagerTypeGivesMethodAndState: 0x60 gives 1 and
  // 2, and 0x10 with sew 1 gives 2 and 1. When byte 7 says not enabled, both are set to 0 whatever
  // page 0x25 holds.
  const Case cases[] = {
      {MODEL_LTO, 0x09, 0x20, 0x60, 1, 1, 1, 1, 2},
      {MODEL_LTO, 0x09, 0x04, 0x10, 1, 1, 1, 2, 1},  // sew 1
      {MODEL_LTO, 0x01, 0x20, 0x60, 0, 1, 0, 0, 0},  // not enabled: page 0x25 not taken
      {43, 0x08, 0x00, 0xFF, 1, 0, 0, 4, 2},
      {MODEL_ENT, 0x09, 0x20, 0x60, 0, 0, 0, 0, 0},  // not an encrypting model
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "model " << int(c.model) << " byte 7 " << int(c.byte7));
    p24.current[7] = c.byte7;
    p25.current[21] = c.byte21;
    p25.current[27] = c.byte27;
    emu_.drive().add_mode_page(p24);
    emu_.drive().add_mode_page(p25);
    un_->model_code = c.model;
    un_->sew = 1;
    un_->enc_enabled = un_->enc_capable = un_->keypath_conf = 0;
    // 9 is not a value the settings produce, so a field that was set to 0 can be told from one
    // that was not touched.
    un_->enc_method = un_->enc_state = 9;
    // Page 0x24 goes first: the enabled flag it sets decides whether the contents of page 0x25 are
    // used.
    ASSERT_EQ(mode_sense(un_, 0, 0x24, POST_SNS), 0);
    ASSERT_EQ(mode_sense(un_, 0, 0x25, POST_SNS), 0);
    EXPECT_EQ(un_->enc_enabled, c.enabled);
    EXPECT_EQ(un_->enc_capable, c.capable);
    EXPECT_EQ(un_->keypath_conf, c.keypath);
    if (c.model == MODEL_ENT) {
      EXPECT_EQ(un_->enc_method, 9) << "left as it was";
    } else {
      EXPECT_EQ(un_->enc_method, c.method);
      EXPECT_EQ(un_->enc_state, c.state);
    }
  }
}

TEST_F(ModeBuilderTest, ChangerElementMapFromPage1D) {
  const Bytes page = {0x1D, 0x12, 0x00, 0x01, 0x00, 0x01, 0x04, 0x00, 0x00, 0x2A,
                      0x03, 0xE8, 0x00, 0x04, 0x01, 0x00, 0x00, 0x04, 0x00, 0x00};
  emu_.drive().add_mode_page({0x1D, 0, page, Bytes(page.size(), 0), page});
  un_->is_smc = 1;
  ASSERT_EQ(mode_sense(un_, 0, 0x3F, POST_SNS), 0);
  EXPECT_EQ(un_->num_drives, 4);
  const uint16_t want[8] = {1, 1, 0x400, 42, 1000, 4, 0x100, 4};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(un_->elem_map[i], want[i]) << i;
  // The same page read without is_smc must not set the drive count again.
  un_->is_smc = 0;
  un_->num_drives = 0;
  ASSERT_EQ(mode_sense(un_, 0, 0x1D, POST_SNS), 0);
  EXPECT_EQ(un_->num_drives, 0) << "a drive keeps no element map";
}

TEST_F(ModeBuilderTest, ModeDataLongerThanTheBufferFailsWithPagesUnchanged) {
  // Sixteen vendor pages of 257 bytes: more than 2048 bytes of mode data.
  for (uint8_t code = 0x30; code < 0x3F; ++code) {
    Bytes p(257, code);
    p[0] = code;
    p[1] = 255;
    emu_.drive().add_mode_page({code, 0, p, Bytes(p.size(), 0), p});
  }
  // A short read that succeeds first, so the buffers hold known contents to compare with after the
  // failure.
  ASSERT_EQ(mode_sense(un_, 0, 0x01, POST_SNS), 0);
  const mode_data before = un_->mode_data;
  EXPECT_EQ(mode_sense(un_, 0, 0x3F, POST_SNS), E2BIG);
  EXPECT_EQ(0, std::memcmp(un_->mode_data.page_01, before.page_01, sizeof before.page_01));
  EXPECT_EQ(0, std::memcmp(un_->mode_data.page_30, before.page_30, sizeof before.page_30));
  EXPECT_EQ(0, std::memcmp(un_->mode_data.page_other, before.page_other, sizeof before.page_other));
  // The header is updated even though the call fails, so the length the drive claimed can be read
  // from it.
  EXPECT_GT(get_be(un_->mode_data.header, 0, 2) + 2, MODE_BUF_SIZE);
}

TEST_F(ModeBuilderTest, FailedModeSenseLeavesModeDataAsItWas) {
  ASSERT_EQ(mode_sense(un_, 0, 0x3F, POST_SNS), 0);
  const mode_data before = un_->mode_data;
  // Answers the ten-byte MODE SENSE with a check condition, sense key 4 (hardware error), ASC
  // 0x44.
  emul::FaultRule r;
  r.opcode = 0x5A;
  r.kind = emul::FaultKind::Check;
  r.sense = emul::make_sense(0x04, 0x4400);
  emu_.drive().faults().add(r);
  plat::ScopedCapture capture;
  un_->trc[CL_BASE] = 12;  // the failed command's buffer is dumped too
  EXPECT_NE(mode_sense(un_, 0, 0x3F, POST_SNS), 0);
  // Compares the header and descriptor as well: a failed command, unlike one with too much data,
  // must not change any of it.
  EXPECT_EQ(0, std::memcmp(&un_->mode_data, &before, sizeof before));
  EXPECT_TRUE(capture.sink().contains("MODE SENSE PARMS:"));
}

TEST_F(ModeBuilderTest, SubpageRoundTrip) {
  un_->subpage_bufp = static_cast<uint8_t*>(kmem_zalloc(SUBPAGE_BUF_SIZE, KM_SLEEP));
  ASSERT_NE(un_->subpage_bufp, nullptr);
  ASSERT_EQ(mode_sense_subpage(un_, 0, 0x10, 0x01, POST_SNS), 0);
  // Byte 1 sets DBD, byte 3 is the subpage code, and the allocation length is 0x2800 = 10240.
  // Without a descriptor the subpage starts at offset 8 of the buffer.
  EXPECT_EQ(last_cdb(), (Bytes{0x5A, 0x08, 0x10, 0x01, 0, 0, 0, 0x28, 0x00, 0}));
  const Bytes want = standard_page(0x10, 0x01);
  uint8_t* b = un_->subpage_bufp;
  EXPECT_EQ(Bytes(b + 8, b + 8 + want.size()), want);
  EXPECT_EQ(un_->mode_data.header[7], 0) << "no block descriptor";

  // The subpage select takes its save bit from this global, so the PS bit of the page just read is
  // put there; 0x11 in the CDB below is the result.
  pg_save = b[8] >> 7;
  b[8 + 5] = 0x10;  // write mode
  log().clear();
  ASSERT_EQ(mode_select_subpage(un_, 0, 0x10, 0x01, POST_SNS), 0);
  const uint8_t t = uint8_t(8 + want.size());
  EXPECT_EQ(last_cdb(), (Bytes{0x55, 0x11, 0, 0, 0, 0, 0, 0, t, 0}));
  // Cleared so that the byte checked below must come from the drive and not from the earlier edit.
  std::memset(b, 0, SUBPAGE_BUF_SIZE);
  ASSERT_EQ(mode_sense_subpage(un_, 0, 0x10, 0x01, POST_SNS), 0);
  EXPECT_EQ(b[8 + 5], 0x10);
}

TEST_F(ModeBuilderTest, SubpageCommandsNeedTheTenByteFormAndASubpage) {
  un_->subpage_bufp = static_cast<uint8_t*>(kmem_zalloc(SUBPAGE_BUF_SIZE, KM_SLEEP));
  struct Case {
    uint8_t ten;
    int subpage;
  };
  // Subpage commands exist here in the ten-byte form alone, and subpage 0 is refused. Either
  // condition by itself is enough for EINVAL.
  for (const Case& c : {Case{0, 1}, Case{1, 0}}) {
    un_->use_md_sns_10 = c.ten;
    EXPECT_EQ(mode_sense_subpage(un_, 0, 0x10, c.subpage, POST_SNS), EINVAL);
    EXPECT_EQ(mode_select_subpage(un_, 0, 0x10, c.subpage, POST_SNS), EINVAL);
  }
  un_->use_md_sns_10 = 1;
  kmem_free(un_->subpage_bufp, SUBPAGE_BUF_SIZE);
  // Besides testing the missing buffer, this keeps TearDown from freeing it a second time.
  un_->subpage_bufp = nullptr;
  EXPECT_EQ(mode_sense_subpage(un_, 0, 0x10, 1, POST_SNS), EINVAL);
  EXPECT_TRUE(log().entries().empty());
}

TEST_F(ModeBuilderTest, Page23RunsWithItsOwnTimeout) {
  un_->timeouts[TO_MSPG23] = 4321;
  struct Case {
    uint8_t page;
    bool own;
  };
  for (const Case& c : {Case{0x23, true}, Case{0x10, false}}) {
    SCOPED_TRACE(int(c.page));
    emul::FaultRule r;
    r.opcode = 0x5A;
    r.kind = emul::FaultKind::Timeout;
    // Removes the rule of the previous round so that one timeout rule is active at a time.
    emu_.drive().faults().clear();
    emu_.drive().faults().add(r);
    const time_t start = ddi_get_time();
    // The result does not matter; the test measures how long the command waits before it times
    // out.
    mode_sense(un_, 0, c.page, POST_SNS);
    const time_t waited = ddi_get_time() - start;
    if (c.own) {
      EXPECT_GE(waited, 4321);
    } else {
      EXPECT_LT(waited, 4321);
    }
    // The special timeout must be gone after the command, even a failed one, or the next command
    // would run with it.
    EXPECT_EQ(un_->scsi_data.set_time, 0);
  }
}

TEST_F(ModeBuilderTest, LimitRecoveryOnEnterpriseDrives) {
  struct Case {
    int8_t read, write;
    uint8_t byte3, byte8;
  };
  un_->model_code = MODEL_ENT;
  // Byte 3 holds the read retries and byte 8 the write retries. The order matters, since -1 keeps
  // what the drive has: 0x0A in the first case is the drive's initial value, and the 0xFF values
  // of the last case were set by the earlier ones.
  const Case cases[] = {
      {1, -1, 5, 0x0A}, {0, 1, 0xFF, 5}, {-1, 0, 0xFF, 0xFF}, {-1, -1, 0xFF, 0xFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.read) << " " << int(c.write));
    un_->limit_read_recov.working = c.read;
    un_->limit_write_recov.working = c.write;
    ASSERT_EQ(limit_recov(un_, POST_SNS), 0);
    const Bytes p = drive_page(0x01);
    EXPECT_EQ(p[3], c.byte3);
    EXPECT_EQ(p[8], c.byte8);
  }
  un_->model_code = MODEL_LTO;
  log().clear();
  // Other drives are refused before a command is sent, which the empty log confirms.
  EXPECT_EQ(limit_recov(un_, POST_SNS), EINVAL);
  EXPECT_TRUE(log().entries().empty());
}

TEST_F(ModeBuilderTest, SetTimeOfDayWritesTheHostTime) {
  const time_t now = ddi_get_time();
  ASSERT_NE(now, 0);
  ASSERT_EQ(set_tod(un_, POST_SNS), 0);
  const Bytes p = drive_page(0x21);
  // The page has four bytes for the time, big-endian from byte 2, while time_t may be wider; both
  // sides are cut to 32 bits.
  EXPECT_EQ(uint32_t(get_be(p, 2, 4)), uint32_t(now));
  EXPECT_EQ(p[10] & 0x04, 0x04);
}

TEST_F(ModeBuilderTest, TracesOfTheModeBuilders) {
  // Has to exist before the calls, since the lines are looked up in its sink afterwards.
  plat::ScopedCapture capture;
  un_->trc[CL_BASE] = 12;
  un_->trc[CL_MDSNS] = 3;
  un_->trc[CL_MDSLPLST] = 4;
  un_->trc[CL_2ND] = 3;
  ASSERT_EQ(mode_sense(un_, 0, 0x3F, POST_SNS), 0);
  ASSERT_EQ(mode_select(un_, 0, 0x10, POST_SNS), 0);
  // Refused on purpose, to produce the last of the lines checked below. The 32 in the select line
  // is 8 + 8 + 16, header, descriptor and page.
  EXPECT_EQ(mode_select(un_, 0, 0x24, POST_SNS), EINVAL);
  for (const char* line :
       {"md_sns_10: enter (Page 0x3F)", "MODE SENSE PARAMETERS:", "after ptr MODE PAGE RAW BUFFER:",
        "md_sel_10: pg 0x10, orig_pgsz 16, bufsz 32 (0x20) ...", "MODE SEL PARMS COPIED TO BUFFER:",
        "md_sel_10: Unrecognized mode page 0x24; cannot set this page."}) {
    EXPECT_TRUE(capture.sink().contains(line)) << line;
  }
}

}  // namespace
