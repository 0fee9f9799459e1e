// The tape drive's newer command families through scsi_transport: runtime
// attributes (vendor 0xD2), the recommended access order (MAINTENANCE IN
// and OUT), the encryption pages, and write protection in the mode header.
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "emul/sense.h"
#include "tests/emul/harness.h"

namespace emul_test {
namespace {

namespace asc = emul::asc;
namespace key = emul::key;

// Writes v big-endian from its low byte backwards, so put(b, 4, 128, 4) leaves 00 00 00 80 in
// bytes 4-7. Bits above width bytes are dropped, and at() throws if the field runs past the
// buffer.
void put(Bytes& b, size_t at, uint64_t v, size_t width) {
  for (size_t i = width; i-- > 0; v >>= 8) b.at(at + i) = static_cast<uint8_t>(v);
}

// A drive on two paths (initiators 0 and 1), set up by `tune`.
class TapeExtras : public testing::Test {
 protected:
  // May be called several times in one test. A new rig is built on each call, so state from an
  // earlier case can't leak into the next.
  void make(const std::function<void(RigOptions&)>& tune) {
    RigOptions o;
    tune(o);
    rig_.reset();  // its clock goes before the next one is installed
    rig_ = std::make_unique<Rig>(o);
  }
  // in_len is the size of the host's buffer and is separate from the allocation length inside the
  // CDB. Residuals count against in_len, so a 14-byte buffer that receives 3 bytes leaves 11.
  Reply run(const Bytes& cdb, size_t in_len = 0, Bytes out = {}, int path = 0) {
    Send s;
    s.cdb = cdb;
    s.in_len = in_len;
    s.out = std::move(out);
    return rig_->on(path, s);
  }
  // The reference belongs to the current rig and dangles after the next make().
  emul::TapeDrive& drive() { return *rig_->drive; }

  // Null until make() has run, so a test calls make() before run() or drive().
  std::unique_ptr<Rig> rig_;
};

// ASSERT leaves this helper but not its caller. On a wrong status the sense isn't compared, yet
// the calling test goes on.
void expect_check(const Reply& r, uint8_t k, uint16_t code) {
  ASSERT_EQ(r.status, STATUS_CHECK);
  EXPECT_EQ(r.sense.key, k);
  EXPECT_EQ(r.sense.code, code);
}

// An invalid CDB field with its field pointer (fixed sense, bytes 15-17).
void expect_cdb_field(const Reply& r, uint16_t at) {
  expect_check(r, key::ILLEGAL_REQUEST, asc::INVALID_FIELD_IN_CDB);
  // Guards the reads of bytes 15-17 below, since the ASSERT inside expect_check doesn't stop this
  // function.
  ASSERT_GE(r.arq_sense.size(), 18u);
  // The two top bits say that the field pointer is valid and that it points into the CDB rather
  // than the parameter data.
  EXPECT_EQ(r.arq_sense[15] & 0xC0, 0xC0);
  EXPECT_EQ(be(r.arq_sense, 16, 2), at);
}

// ---------------------------------------------------------------------------
// Runtime attributes

Bytes attributes_cdb(uint32_t len) { return cdb::make(0xD2, 12, {{6, len, 4}}); }

// The text and its field length are separate so that a list can carry padding, or a length of zero
// with no value at all.
struct Attr {
  uint8_t number;
  std::string value;
  uint8_t length;  // the field; the value is padded with zeros
};

// The list as the driver sends it: 8 bytes of head, then each attribute's
// 9-byte header and its value.
Bytes attribute_list(const std::vector<Attr>& attrs) {
  // The head stays all zero. It carries no total, so the list's extent comes from the CDB length.
  Bytes b(8, 0);
  for (const Attr& a : attrs) {
    Bytes h = {0, 0, 0x18, a.number, 0x01, 0, 0, 0, a.length};
    b.insert(b.end(), h.begin(), h.end());
    Bytes v(a.length, 0);
    // Bounded by both sizes: "2" in a 4-byte field becomes '2' 0 0 0, and text longer than its
    // field is cut.
    std::copy_n(a.value.begin(), std::min<size_t>(a.value.size(), a.length), v.begin());
    b.insert(b.end(), v.begin(), v.end());
  }
  return b;
}

// The field lengths add up to 148. With seven 9-byte headers and the 8-byte head that makes the
// 219 bytes asserted below.
const std::vector<Attr> kFullList = {{0, "/dev/rmt/0st", 32}, {1, "2", 4},          {2, "benchhost", 32},
                                     {3, "Solaris", 16},      {4, "5.11", 32},        {5, "Mirvane(x64)", 16},
                                     {6, "1.0.0.0", 16}};

// Seven bare headers without values, 8 + 7 * 9 = 71 bytes.
std::vector<Attr> clearing_list() {
  std::vector<Attr> out;
  for (uint8_t n = 0; n <= 6; ++n) out.push_back({n, "", 0});
  return out;
}

TEST_F(TapeExtras, RuntimeAttributesAreKeptPerInitiator) {
  make([](RigOptions& o) { o.tape.runtime_attributes = true; });
  const Bytes full = attribute_list(kFullList);
  const Bytes clear = attribute_list(clearing_list());
  ASSERT_EQ(full.size(), 219u);
  ASSERT_EQ(clear.size(), 71u);

  EXPECT_EQ(run(attributes_cdb(219), 0, full, 0).status, STATUS_GOOD);
  // Sent on the other path before path 0 is read back. If the drive kept one list for both, this
  // one would overwrite the full list and the next check would fail.
  EXPECT_EQ(run(attributes_cdb(71), 0, clear, 1).status, STATUS_GOOD);

  EXPECT_EQ(drive().runtime_attribute_list(0), full);
  const std::vector<emul::RuntimeAttribute> mine = drive().runtime_attributes(0);
  ASSERT_EQ(mine.size(), kFullList.size());
  for (size_t i = 0; i < mine.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mine[i].number, kFullList[i].number);
    EXPECT_EQ(mine[i].format, 1);
    // The stored value keeps its padding, so "2" is 4 bytes long. This must hold before the string
    // below is built, as its end iterator relies on the value being long enough.
    ASSERT_EQ(mine[i].value.size(), kFullList[i].length);
    EXPECT_EQ(std::string(mine[i].value.begin(), mine[i].value.begin() + kFullList[i].value.size()),
              kFullList[i].value);
  }
  const std::vector<emul::RuntimeAttribute> other = drive().runtime_attributes(1);
  ASSERT_EQ(other.size(), 7u);
  for (const emul::RuntimeAttribute& a : other) EXPECT_TRUE(a.value.empty()) << int(a.number);

  // A new list replaces the initiator's old one; the other's stays.
  EXPECT_EQ(run(attributes_cdb(71), 0, clear, 0).status, STATUS_GOOD);
  EXPECT_EQ(drive().runtime_attribute_list(0), clear);
  EXPECT_EQ(drive().runtime_attribute_list(1), clear);
  // No attributes at all differs from a clearing list, which still yields seven entries with empty
  // values.
  EXPECT_TRUE(drive().runtime_attributes(5).empty()) << "an initiator that sent nothing";
}

TEST_F(TapeExtras, RuntimeAttributeListsThatAreRefused) {
  Bytes trailing = attribute_list(kFullList);
  trailing.push_back(0);
  // 8 + 9 + 32 = 49 bytes, cut to 48 below: the length field still says 32 while 31 bytes of value
  // remain.
  Bytes short_value = attribute_list({{0, "x", 32}});
  short_value.resize(short_value.size() - 1);  // the value runs past the list
  Bytes cut_header = attribute_list({{0, "x", 4}});
  // A complete first attribute is followed by 4 of the 9 header bytes, so the parser meets the
  // fault after it has already accepted something.
  cut_header.insert(cut_header.end(), {0, 0, 0x18, 1});
  struct Case {
    const char* what;
    bool supported;
    Bytes list;
    uint16_t code;
  };
  const Case cases[] = {
      {"drive without the option", false, attribute_list(kFullList), asc::INVALID_OPCODE},
      {"a byte beyond the last attribute", true, trailing, asc::INVALID_FIELD_IN_PARAMETERS},
      {"a value past the end", true, short_value, asc::INVALID_FIELD_IN_PARAMETERS},
      {"a header cut short", true, cut_header, asc::INVALID_FIELD_IN_PARAMETERS},
      {"attribute number 7", true, attribute_list({{7, "x", 4}}), asc::INVALID_FIELD_IN_PARAMETERS},
      {"shorter than the head", true, Bytes(5, 0), asc::INVALID_FIELD_IN_PARAMETERS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make([&](RigOptions& o) { o.tape.runtime_attributes = c.supported; });
    // A known list goes in first, so a refused command that cleared or partly replaced it would
    // show up in the last check.
    const Bytes before = attribute_list(clearing_list());
    if (c.supported) {
      ASSERT_EQ(run(attributes_cdb(71), 0, before).status, STATUS_GOOD);
    }
    // The CDB length matches the bytes sent, so on a drive with the option the refusal comes from
    // the list's contents and not from a length mismatch.
    expect_check(run(attributes_cdb(static_cast<uint32_t>(c.list.size())), 0, c.list), key::ILLEGAL_REQUEST,
                 c.code);
    EXPECT_EQ(drive().runtime_attribute_list(0), c.supported ? before : Bytes{}) << "left as it was";
  }
}

// ---------------------------------------------------------------------------
// Recommended access order

Bytes rao_limits_cdb(uint8_t uds_type = 0, uint8_t alloc = 14) {
  // Shares opcode 0xA3 and the low five bits 0x1D of byte 1 with receive_cdb. Bit 0x80 in that
  // byte tells the two requests apart.
  return cdb::make(0xA3, 12, {{1, 0x9D}, {9, alloc}, {10, uds_type}});
}
Bytes generate_cdb(uint32_t len) { return cdb::make(0xA4, 12, {{1, 0x1D}, {6, len, 4}}); }
// The offset counts segments, not bytes: offset 2 in a list of four returns the last two
// descriptors.
Bytes receive_cdb(uint32_t offset, uint32_t alloc) {
  return cdb::make(0xA3, 12, {{1, 0x1D}, {2, offset, 4}, {6, alloc, 4}});
}

// Both ends are inclusive. A single object has first equal to last, as in {7, 7}, and a last below
// first is refused.
struct Segment {
  uint64_t first, last;
};

// A GENERATE list: 8-byte header, then one 32-byte descriptor per segment
// (length 0x1E, a name in bytes 3-12 that tells them apart).
Bytes uds_list(const std::vector<Segment>& segs) {
  Bytes b(8 + 32 * segs.size(), 0);
  // The header's length covers the descriptors but not the header itself: four segments give 128
  // in a 136-byte list.
  put(b, 4, 32 * segs.size(), 4);
  for (size_t i = 0; i < segs.size(); ++i) {
    size_t at = 8 + 32 * i;
    // 0x1E is 30, the 32-byte descriptor less its own two-byte length field.
    put(b, at, 0x1E, 2);
    b[at + 3] = static_cast<uint8_t>('A' + i);
    put(b, at + 16, segs[i].first, 8);
    put(b, at + 24, segs[i].last, 8);
  }
  return b;
}

// Four is exactly what the ordering test sends and one less than the refused list of five. The
// size of 32 matches the descriptors uds_list builds.
void with_rao(RigOptions& o) {
  o.tape.rao = true;
  o.tape.rao_max_uds_number = 4;
  o.tape.rao_max_uds_size = 32;
}

TEST_F(TapeExtras, RaoLimitsReportTheOptions) {
  make([](RigOptions& o) {
    o.tape.rao = true;
    o.tape.rao_max_uds_number = 0x0AAA;
    o.tape.rao_max_uds_size = 0x0020;
  });
  // Both types must give the same 14 bytes, with the maximum number in bytes 0-1 and the size in
  // bytes 2-3, big-endian.
  for (uint8_t type : {0, 1}) {
    Reply r = run(rao_limits_cdb(type), 14);
    ASSERT_EQ(r.status, STATUS_GOOD);
    EXPECT_EQ(r.resid, 0);
    EXPECT_EQ(r.data, (Bytes{0x0A, 0xAA, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) << int(type);
  }
  Reply cut = run(rao_limits_cdb(0, 3), 14);
  ASSERT_EQ(cut.status, STATUS_GOOD);
  EXPECT_EQ(cut.resid, 11) << "cut to the allocation length";
}

TEST_F(TapeExtras, ReceiveGivesTheGeneratedSegmentsInOrder) {
  make(with_rao);
  // Deliberately unsorted. {20, 40} stands before {20, 25}, so a sort that broke ties on the last
  // object, or an unstable one, could swap them and fail.
  const std::vector<Segment> given = {{500, 900}, {20, 40}, {300, 310}, {20, 25}};
  const Bytes list = uds_list(given);
  ASSERT_EQ(run(generate_cdb(static_cast<uint32_t>(list.size())), 0, list).status, STATUS_GOOD);

  // Ascending first object; the two segments at 20 as they were given.
  const size_t order[] = {1, 3, 2, 0};
  Reply r = run(receive_cdb(0, 1024), 1024);
  ASSERT_EQ(r.status, STATUS_GOOD);
  // The header and four descriptors make 136 bytes, which leaves a residual of 888.
  EXPECT_EQ(1024 - r.resid, 8 + 4 * 32);
  EXPECT_EQ(be(r.data, 0, 4), 0u) << "list offset";
  EXPECT_EQ(be(r.data, 4, 4), 4u * 32) << "length of the descriptors";
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // order[i] is the index in the list as sent. For i = 0 it is 1, so bytes 40-71 of the list
    // must equal bytes 8-39 of the reply.
    const Bytes want(list.begin() + static_cast<long>(8 + 32 * order[i]),
                     list.begin() + static_cast<long>(8 + 32 * order[i] + 32));
    const Bytes got(r.data.begin() + static_cast<long>(8 + 32 * i), r.data.begin() + static_cast<long>(8 + 32 * i + 32));
    EXPECT_EQ(got, want) << "the descriptor as sent";
    EXPECT_EQ(be(got, 16, 8), given[order[i]].first);
    EXPECT_EQ(be(got, 24, 8), given[order[i]].last);
  }

  // From an offset on, and cut to a short allocation.
  Reply from2 = run(receive_cdb(2, 1024), 1024);
  ASSERT_EQ(from2.status, STATUS_GOOD);
  // Segments {300, 310} and {500, 900} remain. The header echoes the offset and gives the length
  // of what follows it, 64, not that of the full list.
  EXPECT_EQ(1024 - from2.resid, 8 + 2 * 32);
  EXPECT_EQ(be(from2.data, 0, 4), 2u);
  EXPECT_EQ(be(from2.data, 4, 4), 2u * 32);
  EXPECT_EQ(be(from2.data, 8 + 16, 8), 300u);

  // 45 bytes hold the header, one whole descriptor and five bytes of the next. The cut falls at
  // the byte asked for and isn't rounded to a descriptor.
  Reply cut = run(receive_cdb(0, 8 + 32 + 5), 1024);
  ASSERT_EQ(cut.status, STATUS_GOOD);
  EXPECT_EQ(1024 - cut.resid, 8 + 32 + 5);
  EXPECT_EQ(be(cut.data, 4, 4), 4u * 32) << "the header still tells the whole length";
  EXPECT_EQ(be(cut.data, 8 + 16, 8), 20u);

  // Each initiator has its own list.
  Reply other = run(receive_cdb(0, 1024), 1024, {}, 1);
  ASSERT_EQ(other.status, STATUS_GOOD);
  // Path 1 never sent GENERATE. Offset 0 into an empty list is still accepted and yields a bare
  // header, unlike an offset past the end.
  EXPECT_EQ(1024 - other.resid, 8);
  EXPECT_EQ(be(other.data, 4, 4), 0u);
}

TEST_F(TapeExtras, RaoCommandsThatAreRefused) {
  Bytes misaligned = uds_list({{1, 2}});
  misaligned.push_back(0);
  const Bytes too_many = uds_list({{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}});
  // The first segment is valid and the second is not, and the whole list is refused. Without RAO
  // the same data gives a CDB error, so the option is checked before the parameters.
  const Bytes backwards = uds_list({{1, 2}, {9, 8}});
  Bytes host_order = uds_list({{1, 2}});  // lengths not converted to big-endian
  // The header length 00 00 00 20 becomes 20 00 00 00, and the next line turns the descriptor
  // length 00 1E into 1E 00.
  std::reverse(host_order.begin() + 4, host_order.begin() + 8);
  std::reverse(host_order.begin() + 8, host_order.begin() + 10);
  Bytes header_only_converted = host_order;
  // Puts the header length right again and leaves the descriptor's swapped, so the descriptor's
  // own length check is reached.
  put(header_only_converted, 4, 32, 4);
  struct Case {
    const char* what;
    bool rao;
    Bytes cdb;
    Bytes out;
    uint16_t code;
    int field;  // the CDB field pointer; -1: an invalid field in the parameters
  };
  const auto len = [](const Bytes& b) { return static_cast<uint32_t>(b.size()); };
  const Case cases[] = {
      {"limits without RAO", false, rao_limits_cdb(), {}, asc::INVALID_FIELD_IN_CDB, 1},
      {"RECEIVE without RAO", false, receive_cdb(0, 64), {}, asc::INVALID_FIELD_IN_CDB, 1},
      {"GENERATE without RAO", false, generate_cdb(len(backwards)), backwards, asc::INVALID_FIELD_IN_CDB, 1},
      {"MAINTENANCE OUT, another action", true, cdb::make(0xA4, 12, {{1, 0x1E}}), {}, asc::INVALID_FIELD_IN_CDB, 1},
      {"LUN route on a drive", true, cdb::maintenance_in(1, 70), {}, asc::INVALID_FIELD_IN_CDB, 4},
      {"RECEIVE past the list", true, receive_cdb(2, 64), {}, asc::INVALID_FIELD_IN_CDB, 2},
      {"more segments than the maximum", true, generate_cdb(len(too_many)), too_many,
       asc::INVALID_FIELD_IN_PARAMETERS, -1},
      {"not whole descriptors", true, generate_cdb(len(misaligned)), misaligned, asc::INVALID_FIELD_IN_PARAMETERS,
       -1},
      {"shorter than the header", true, generate_cdb(4), Bytes(4, 0), asc::INVALID_FIELD_IN_PARAMETERS, -1},
      {"first object beyond the last", true, generate_cdb(len(backwards)), backwards,
       asc::INVALID_FIELD_IN_PARAMETERS, -1},
      {"a list in host order", true, generate_cdb(len(host_order)), host_order, asc::INVALID_FIELD_IN_PARAMETERS,
       -1},
      {"a descriptor in host order", true, generate_cdb(len(header_only_converted)), header_only_converted,
       asc::INVALID_FIELD_IN_PARAMETERS, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make([&](RigOptions& o) {
      with_rao(o);
      // Must follow with_rao, which turns the option on.
      o.tape.rao = c.rao;
    });
    // This one-segment list makes offset 2 lie past the end, and it is also what the check after
    // the refusal expects to find.
    const Bytes one = uds_list({{7, 7}});
    if (c.rao) {
      ASSERT_EQ(run(generate_cdb(len(one)), 0, one).status, STATUS_GOOD);
    }
    // A case with parameter data asks for no input, so a command moves data in one direction at
    // most.
    Reply r = run(c.cdb, c.out.empty() ? 64 : 0, c.out);
    if (c.field >= 0) {
      expect_cdb_field(r, static_cast<uint16_t>(c.field));
    } else {
      expect_check(r, key::ILLEGAL_REQUEST, c.code);
    }
    // A drive without RAO refuses RECEIVE itself, so its list can't be read back.
    if (!c.rao) continue;
    Reply kept = run(receive_cdb(0, 64), 64);
    ASSERT_EQ(kept.status, STATUS_GOOD);
    EXPECT_EQ(be(kept.data, 4, 4), 32u) << "the earlier list stays";
  }
}

// ---------------------------------------------------------------------------
// Encryption

constexpr uint8_t kPage = 0x25, kSubpage = 0xC0;
// The 88 bytes are the subpage's 4-byte header plus the 84 bytes its length field reports.
constexpr size_t kSettingsLen = 8 + 88;  // header and subpage

// The driver's edits of the settings buffer (buffer positions: the 8-byte
// header first), before it sends the buffer back.
void common_edits(Bytes& b) {
  // The mode data length that MODE SENSE fills in is reserved in MODE SELECT, so it goes back as
  // zero.
  b[0] = b[1] = b[2] = 0;
  b[11] = 0x54;
  b[15] = 0x50;
  b[82] |= 0x01;
  b[92] = 0x04;
  b[93] = b[94] = b[95] = 0;
}

TEST_F(TapeExtras, EncryptionSettingsRoundTrip) {
  make([](RigOptions& o) { o.tape.encryption = true; });
  Reply p24 = run(cdb::mode_sense10(0x24, 255), 255);
  ASSERT_EQ(p24.status, STATUS_GOOD);
  // Without DBD an 8-byte block descriptor follows the 8-byte header, which puts byte 7 of the
  // page at position 23.
  EXPECT_EQ(p24.data[8 + 8 + 7], 0x09) << "capable and enabled";

  Reply s = run(cdb::mode_sense10_sub(kPage, kSubpage, 1024), 1024);
  ASSERT_EQ(s.status, STATUS_GOOD);
  ASSERT_EQ(1024 - s.resid, static_cast<ssize_t>(kSettingsLen));
  // The length field doesn't count its own two bytes: 96 - 2 = 94.
  EXPECT_EQ(be(s.data, 0, 2), kSettingsLen - 2) << "mode data length";
  EXPECT_EQ(be(s.data, 6, 2), 0u) << "no block descriptor with DBD";
  EXPECT_EQ(s.data[8], 0xE5) << "PS, SPF, page 0x25";
  EXPECT_EQ(s.data[9], kSubpage);
  EXPECT_EQ(be(s.data, 10, 2), 84u);
  EXPECT_EQ(drive().encryption_write_mode(), 0) << "clear at first";

  // One edit of the settings and what the drive must report afterwards. Steps build on one another
  // because they share a drive.
  struct Step {
    const char* what;
    std::function<void(Bytes&)> edit;
    uint8_t write_mode;
    uint8_t key_discard;
  };
  // The write mode is the low two bits of byte 84 and the key setting the low five of byte 90. The
  // masks 0xFC and 0xE0 clear these and keep the neighbouring bits: 0x15 & 0xE0 is 0.
  const Step steps[] = {
      {"write encrypted", [](Bytes& b) { b[84] = static_cast<uint8_t>((b[84] & 0xFC) | 0x01); b[86] |= 0x0A; }, 1,
       0},
      {"key on", [](Bytes& b) { b[90] = 0x15; }, 1, 0x15},
      {"discard the key", [](Bytes& b) { b[90] &= 0xE0; }, 1, 0},
      {"write clear", [](Bytes& b) { b[84] &= 0xFC; }, 0, 0},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    // Read afresh in each step, so the edit starts from what the previous step left in the drive.
    // The reply is then trimmed to the 96 bytes that are sent back.
    Bytes buf(run(cdb::mode_sense10_sub(kPage, kSubpage, 1024), 1024).data);
    buf.resize(kSettingsLen);
    common_edits(buf);
    st.edit(buf);
    // The PS bit stays set in what is sent back, with SP as the driver asks.
    ASSERT_EQ(buf[8] & 0x80, 0x80);
    Reply sel = run(cdb::mode_select10_sp(kSettingsLen, true), 0, buf);
    ASSERT_EQ(sel.status, STATUS_GOOD) << std::hex << sel.sense.code;
    EXPECT_EQ(drive().encryption_write_mode(), st.write_mode);
    EXPECT_EQ(drive().encryption_key_discard(), st.key_discard);
    Reply back = run(cdb::mode_sense10_sub(kPage, kSubpage, 1024), 1024);
    // Starts at 12 to skip the mode header and subpage header. Bytes 0-1 were zeroed for sending,
    // while the drive reports 94 there.
    EXPECT_TRUE(std::equal(buf.begin() + 12, buf.end(), back.data.begin() + 12)) << "the drive reports what it took";
  }

  // A byte the host may not change is refused and changes nothing.
  Bytes bad(run(cdb::mode_sense10_sub(kPage, kSubpage, 1024), 1024).data);
  bad.resize(kSettingsLen);
  common_edits(bad);
  // A valid change rides along with the forbidden one. The last step left the write mode at 0, so
  // a drive that applied part of the list would now report 1.
  bad[84] |= 0x01;
  // Has to come after common_edits, which sets this byte to the accepted 0x50.
  bad[15] = 0x51;
  expect_check(run(cdb::mode_select10_sp(kSettingsLen, false), 0, bad), key::ILLEGAL_REQUEST,
               asc::INVALID_FIELD_IN_PARAMETERS);
  EXPECT_EQ(drive().encryption_write_mode(), 0);
}

TEST_F(TapeExtras, KeyManagerTypeIsTheDrives) {
  // Two values on fresh drives show that the byte follows the option and isn't a constant.
  for (uint8_t type : {0x50, 0x10}) {
    make([&](RigOptions& o) {
      o.tape.encryption = true;
      o.tape.key_manager_type = type;
    });
    Reply r = run(cdb::mode_sense10(kPage, 255), 255);
    ASSERT_EQ(r.status, STATUS_GOOD);
    EXPECT_EQ(r.data[8 + 8 + 27], type) << "page 0x25 byte 27, after the block descriptor";
  }
}

TEST_F(TapeExtras, DriveWithoutEncryptionRefusesTheSubpage) {
  make([](RigOptions&) {});
  Reply p24 = run(cdb::mode_sense10(0x24, 255), 255);
  ASSERT_EQ(p24.status, STATUS_GOOD);
  EXPECT_EQ(p24.data[8 + 8 + 7], 0x00) << "neither capable nor enabled";
  // Byte 3 of the MODE SENSE(10) CDB is the subpage code, so the drive objects to the subpage and
  // not to the page code in byte 2.
  expect_cdb_field(run(cdb::mode_sense10_sub(kPage, kSubpage, 1024), 1024), 3);

  Bytes list(kSettingsLen, 0);
  // SPF with the page code gives 0x65. MODE SELECT names its page in the data and not in the CDB,
  // hence the parameter list error expected below.
  list[8] = 0x40 | kPage;
  list[9] = kSubpage;
  list[11] = 0x54;
  expect_check(run(cdb::mode_select10_sp(kSettingsLen, false), 0, list), key::ILLEGAL_REQUEST,
               asc::INVALID_FIELD_IN_PARAMETERS);
  EXPECT_TRUE(drive().encryption_settings().empty());
  EXPECT_EQ(drive().encryption_write_mode(), 0);
}

// ---------------------------------------------------------------------------
// Write protection

TEST_F(TapeExtras, WriteProtectionInBothHeadersAndWritesRefused) {
  for (bool wp : {false, true}) {
    SCOPED_TRACE(wp ? "protected" : "writable");
    make([&](RigOptions& o) { o.write_protected = wp; });
    Reply six = run(cdb::mode_sense6(0), 255);
    Reply ten = run(cdb::mode_sense10(0, 255), 255);
    ASSERT_EQ(six.status, STATUS_GOOD);
    ASSERT_EQ(ten.status, STATUS_GOOD);
    // The WP bit is in the device-specific parameter. That is byte 2 here and byte 3 in the longer
    // header, whose mode data length takes two bytes instead of one.
    EXPECT_EQ(six.data[2] & 0x80, wp ? 0x80 : 0) << "6-byte header";
    EXPECT_EQ(ten.data[3] & 0x80, wp ? 0x80 : 0) << "10-byte header";

    // Order matters on the writable cartridge: the block and the filemark are written first and
    // ERASE is issued after them, so both still count at the end.
    const std::pair<const char*, Send> writes[] = {
        {"WRITE", {cdb::write6(16), 0, pattern(1, 16)}},
        {"WRITE FILEMARKS", {cdb::write_filemarks(1)}},
        {"ERASE", {cdb::erase(false)}},
    };
    for (const auto& [what, send] : writes) {
      SCOPED_TRACE(what);
      Reply r = rig_->on(0, send);
      if (wp) {
        expect_check(r, key::DATA_PROTECT, asc::WRITE_PROTECTED);
      } else {
        EXPECT_EQ(r.status, STATUS_GOOD);
      }
    }
    // A protected cartridge must stay at 0 objects, which shows that the refused commands wrote
    // nothing before reporting the error.
    EXPECT_EQ(drive().cartridge()->objects(), wp ? 0u : 2u) << "the block and the filemark";
  }
}

}  // namespace
}  // namespace emul_test
