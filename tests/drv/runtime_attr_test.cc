// Runtime attributes and the recommended access order against the emulated
// drive with both command families on: the attribute lists the drive kept,
// the CDBs it received, the UDS list as the caller's buffer holds it after
// the conversion and as the drive hands it back in its recommended order,
// and the limits query with its host-memory rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "emul/library.h"
#include "platform/bytes/bytes.h"
#include "platform/ddi/ddi_host.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/access/runtime_attr.h"
#include "tests/drv/emul_fixture.h"
#include "tests/drv/bench_unit.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int INSTANCE = 17;
constexpr uint8_t LUN = 3;  // CDB LUN bits the commands must not carry
constexpr uint8_t OP_ATTR = 0xD2;
constexpr uint8_t OP_MAINT_IN = 0xA3;
constexpr uint8_t OP_MAINT_OUT = 0xA4;
// Fill byte for records and buffers before a call. A byte that still reads 0xEE afterwards was not
// written, so a 16-bit field left alone reads 0xEEEE.
constexpr uint8_t PATTERN = 0xEE;

// Reads four bytes of the logged CDB, most significant first. The tests use it for the length at
// bytes 6-9 and for the list offset at bytes 2-5.
uint32_t be32_at(const emul::CdbLogEntry& e, size_t at) { return uint32_t(get_be(e.cdb, at, 4)); }

// A drive with runtime attributes and recommended access order on, behind
// its own adapter, and a bench unit on it.
class AttrBench {
 public:
  // The emulated drive is built first because the unit attaches to its adapter. The log is cleared
  // as the last step, so the counts a test takes from sent() hold only the commands the test
  // itself caused.
  explicit AttrBench(const emul::TapeOptions& opts) : emu_(drvtest::drive_identity(), with_extras(opts)) {
    unit_.emplace(emu_.adapter(), drvtest::EmulatedDrive::TARGET, 0, INSTANCE);
    // The fatal ASSERT macros cannot be used in a constructor, so a failed attach is recorded as a
    // test failure and the set-up goes on.
    if (!unit_->error().empty()) ADD_FAILURE() << unit_->error();
    // A LUN other than 0 makes the check on CDB byte 1 meaningful: 3 in the top three bits would
    // add 0x60 there, and the byte would no longer read 0, 0x1D or 0x9D as the tests expect.
    un()->lun = LUN;
    un()->is_tape = 1;
    un()->tape_state = NODE_OPEN;
    drive().log().clear();
  }

  unit* un() const { return unit_->get(); }
  emul::TapeDrive& drive() { return emu_.drive(); }
  int initiator() const { return emu_.initiator(); }
  std::vector<emul::CdbLogEntry> sent(uint8_t opcode) { return drive().log().entries_for(opcode); }

 private:
  // Works on its own copy and forces just these three options, so limits such as
  // rao_max_uds_number that a test has set stay in force.
  static emul::TapeOptions with_extras(emul::TapeOptions opts) {
    // A unit attention at power on would end a test's first command with CHECK CONDITION instead
    // of running it.
    opts.power_on_attention = false;
    opts.runtime_attributes = true;
    opts.rao = true;
    return opts;
  }
  drvtest::EmulatedDrive emu_;
  std::optional<drvtest::BenchUnit> unit_;  // gone before the library
};

class RuntimeAttrTest : public ::testing::Test {
 protected:
  // The kmem balance starts after _init(), so what loading the driver allocates is not counted
  // against the test.
  void SetUp() override {
    kov_trace_reset();
    kov_tunables_reset();
    ASSERT_EQ(_init(), 0);
    kmem_.start();
  }
  // The order matters. A failure still armed must not hit an allocation of the teardown, the bench
  // must be gone before the balance is checked because its unit holds memory, and _fini() comes
  // after the unit that uses the driver's globals.
  void TearDown() override {
    plat::kmem_fail_clear();
    bench_.reset();
    kmem_.expect_balanced();
    EXPECT_EQ(_fini(), 0);
    kov_trace_reset();
    kov_tunables_reset();
  }

  // Destroys the former bench before it builds the next one. The reference returned is good until
  // the next start() or TearDown().
  AttrBench& start(const emul::TapeOptions& opts = {}) {
    bench_.reset();
    bench_.emplace(opts);
    return *bench_;
  }

  // Declared first, so it is in place before any bench is built and is destroyed after the bench
  // and the kmem balance.
  plat::ScopedVirtualClock clock_;
  std::optional<AttrBench> bench_;
  drvtest::KmemBalance kmem_;
};

// ---------------------------------------------------------------------------
// Runtime attributes
// ---------------------------------------------------------------------------

// One attribute as it goes to the drive: header, then the value cut or
// zero padded to `length`.
Bytes attribute(uint8_t number, size_t length, const std::string& value) {
  // Nine header bytes with the value length in the last one, so `length` has to stay below 256.
  // attribute(1, 4, "2") gives 13 bytes, the last four being '2', 0, 0, 0.
  Bytes a = {0x00, 0x00, 0x18, number, 0x01, 0x00, 0x00, 0x00, static_cast<uint8_t>(length)};
  Bytes v(length, 0);
  // The shorter of value and field decides: a short value leaves zeros behind it, a long one is
  // cut, and one that fills the field has no terminating zero.
  std::copy_n(value.begin(), std::min(value.size(), length), v.begin());
  a.insert(a.end(), v.begin(), v.end());
  return a;
}

struct AttrValues {
  std::string device, path, host, release;
};

Bytes attribute_list(const AttrValues& v) {
  Bytes out(8, 0);
  // The numbers run 0 to 6 in this order, and the comparison with the drive's copy is byte for
  // byte, so order and field widths both count. Attribute 6 takes just the first eight characters
  // of the version string.
  for (const Bytes& a : {attribute(0, 32, v.device), attribute(1, 4, v.path),
                         attribute(2, 32, v.host), attribute(3, 16, "Solaris"),
                         attribute(4, 32, v.release), attribute(5, 16, "Mirvane(x64)"),
                         attribute(6, 16, std::string(KOVverlnk).substr(0, 8))}) {
    out.insert(out.end(), a.begin(), a.end());
  }
  return out;
}

struct AttrCase {
  const char* name;
  // Zero-based index into scsi_path. The value expected on the drive counts from one, so index 1
  // becomes "2", and it becomes "0" when either failover_enabled or dpf_support is off.
  uint32_t path;
  uint8_t failover_enabled;
  uint8_t dpf_support;
  // When this is empty the drive is expected to get the path's instance number as text: instance
  // 12 gives "12".
  std::string dsf;
  uint32_t instance;
  std::string nodename;
  std::string release;
  AttrValues expected;
};

// Found by GoogleTest through overload lookup. Without it a failing case would be printed as raw
// bytes instead of its name.
void PrintTo(const AttrCase& c, std::ostream* os) { *os << c.name; }

// These two strings must stay above kAttrCases: objects at namespace scope in one source file are
// constructed in order of definition, and the table copies them.
const std::string k32(32, 'n');
// 32 letters and then a readable tail, 40 characters in all. A field of 32 bytes must end before
// "overflow", so any of that word in the list shows a missing cut.
const std::string k40 = std::string(32, 'h') + "overflow";

const AttrCase kAttrCases[] = {
    {"second path with failover and dpf", 1, 1, 1, "/dev/rmt/4stc", 40, "tapehost", "5.11",
     {"/dev/rmt/4stc", "2", "tapehost", "5.11"}},
    {"second path without dpf", 1, 1, 0, "/dev/rmt/4stc", 40, "tapehost", "5.11",
     {"/dev/rmt/4stc", "0", "tapehost", "5.11"}},
    {"first path without failover", 0, 0, 1, "/dev/rmt/0st", 8, "tapehost", "5.11",
     {"/dev/rmt/0st", "0", "tapehost", "5.11"}},
    {"no special-file name: the instance", 1, 1, 1, "", 12, "tapehost", "5.11",
     {"12", "2", "tapehost", "5.11"}},
    {"names that fill their fields", 0, 1, 1, k32, 3, k40, k40,
     {k32, "1", k40.substr(0, 32), k40.substr(0, 32)}},
};

class AttributeListTest : public RuntimeAttrTest, public ::testing::WithParamInterface<AttrCase> {};

TEST_P(AttributeListTest, DriveKeepsTheListByteForByte) {
  const AttrCase& c = GetParam();
  AttrBench& b = start();
  unit* un = b.un();
  un->failover_enabled = c.failover_enabled;
  un->dpf_support = c.dpf_support;
  un->number_paths = 2;
  path_rec& p = un->scsi_path[c.path];
  // The field is zeroed first, so a shorter name ends in zeros. The copy is bounded by the field
  // and adds no terminator of its own.
  std::memset(p.dsf, 0, sizeof p.dsf);
  std::memcpy(p.dsf, c.dsf.data(), std::min(c.dsf.size(), sizeof p.dsf));
  p.instance = c.instance;
  // The names go into a zeroed local block, which ends them, and the whole block is then copied
  // over host_uts, so nothing of the machine running the test remains. The two name copies are not
  // bounded, so a case's names must fit their fields.
  ddi_utsname_t uts{};
  std::memcpy(uts.nodename, c.nodename.data(), c.nodename.size());
  std::memcpy(uts.release, c.release.data(), c.release.size());
  std::memcpy(un->host_uts, &uts, sizeof uts);

  ASSERT_EQ(set_initiator_attributes(un, c.path), 0);
  const auto sent = b.sent(OP_ATTR);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].cdb_len, 12);
  EXPECT_EQ(sent[0].cdb[1], 0) << "no LUN bits";
  EXPECT_EQ(be32_at(sent[0], 6), ATTR_SET_LIST_LEN);
  const Bytes expected = attribute_list(c.expected);
  // 8 bytes in front, seven headers of 9 bytes (63) and values of 32 + 4 + 32 + 16 + 32 + 16 + 16
  // = 148 bytes make 219.
  ASSERT_EQ(expected.size(), 219u);
  EXPECT_EQ(b.drive().runtime_attribute_list(b.initiator()), expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, AttributeListTest, ::testing::ValuesIn(kAttrCases));

TEST_F(RuntimeAttrTest, ClearingListHasTheSevenEmptyAttributes) {
  AttrBench& b = start();
  // A full list is set first, so the drive has something to replace. The clearing command is
  // therefore the second one in the log, sent[1].
  ASSERT_EQ(set_initiator_attributes(b.un(), 0), 0);
  ASSERT_EQ(clear_initiator_attributes(b.un()), 0);
  const auto sent = b.sent(OP_ATTR);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].cdb[1], 0);
  EXPECT_EQ(be32_at(sent[1], 6), ATTR_CLEAR_LIST_LEN);
  Bytes expected(8, 0);
  // Seven headers with length 0 and no value: 8 + 7 * 9 = 71 bytes.
  for (uint8_t n = 0; n < 7; ++n) {
    const Bytes h = attribute(n, 0, "");
    expected.insert(expected.end(), h.begin(), h.end());
  }
  ASSERT_EQ(expected.size(), 71u);
  EXPECT_EQ(b.drive().runtime_attribute_list(b.initiator()), expected);
}

TEST_F(RuntimeAttrTest, AttributeBufferOrPathRefusedSendsNothing) {
  AttrBench& b = start();
  // The argument is the number of allocations that still succeed, so 0 fails the very next one. It
  // is armed anew for the second call.
  plat::kmem_fail(0);
  EXPECT_EQ(set_initiator_attributes(b.un(), 0), ENOMEM);
  plat::kmem_fail(0);
  EXPECT_EQ(clear_initiator_attributes(b.un()), ENOMEM);
  plat::kmem_fail_clear();
  // The first index past the last path. The allocation failure is lifted before this, so EINVAL
  // can come from the path check alone.
  EXPECT_EQ(set_initiator_attributes(b.un(), KOV_MAX_PATHS), EINVAL);
  EXPECT_TRUE(b.sent(OP_ATTR).empty());
}

// ---------------------------------------------------------------------------
// Recommended access order: the limits
// ---------------------------------------------------------------------------

struct QueryCase {
  const char* name;
  uint16_t drive_number;
  uint16_t drive_size;
  // The limit after the host-memory trial. It equals the drive's number except where number times
  // size exceeds the longest list.
  uint16_t host_number;
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class RaoQueryTest : public RuntimeAttrTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(RaoQueryTest, RecordTakesTheLimits) {
  const QueryCase& c = GetParam();
  emul::TapeOptions opts;
  opts.rao_max_uds_number = c.drive_number;
  opts.rao_max_uds_size = c.drive_size;
  AttrBench& b = start(opts);

  query_rao_info_t rec;
  // The pattern shows which fields the query writes. uds_type is set afterwards because it is
  // input: it goes out in CDB byte 10 and must come back unchanged, as must the seven reserved
  // bytes.
  std::memset(&rec, PATTERN, sizeof rec);
  rec.uds_type = 0x01;
  ASSERT_EQ(query_rao_info(b.un(), &rec), 0);
  EXPECT_EQ(rec.max_uds_num, c.drive_number);
  EXPECT_EQ(rec.max_uds_size, c.drive_size);
  EXPECT_EQ(rec.max_host_uds_num, c.host_number);
  EXPECT_EQ(rec.uds_type, 0x01);
  EXPECT_EQ(std::count(rec.reserved, rec.reserved + sizeof rec.reserved, PATTERN), 7);

  const auto sent = b.sent(OP_MAINT_IN);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].cdb_len, 12);
  EXPECT_EQ(sent[0].cdb[1], 0x9D);
  EXPECT_EQ(be32_at(sent[0], 6), 14u);
  EXPECT_EQ(sent[0].cdb[10], 0x01);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, RaoQueryTest,
    ::testing::Values(QueryCase{"what the drive reports", 2730, 32, 2730},
                      QueryCase{"no segments", 0, 32, 0},
                      QueryCase{"descriptor size 0", 100, 0, 0},
                      // 65535 x 65535 bytes are never tried: what fits in the
                      // longest list the driver handles.
                      QueryCase{"a list beyond the cap", 65535, 65535,
                                (RAO_LIST_MAX - 8) / 65535}));

TEST_F(RuntimeAttrTest, QueryWithoutHostMemoryFailsWithEnomem) {
  AttrBench& b = start();
  query_rao_info_t rec{};
  const uint64_t before = plat::kmem_stats().allocs;
  // A first query that succeeds measures how many allocations one query makes, so the failure
  // below can be aimed without a fixed number that would go stale.
  ASSERT_EQ(query_rao_info(b.un(), &rec), 0);
  const uint64_t per_query = plat::kmem_stats().allocs - before;
  ASSERT_GE(per_query, 1u);

  // The trial block is the last allocation of the query.
  std::memset(&rec, PATTERN, sizeof rec);
  // Lets all but the last allocation succeed: with three per query the argument is 2 and the third
  // one fails.
  plat::kmem_fail(per_query - 1);
  EXPECT_EQ(query_rao_info(b.un(), &rec), ENOMEM);
  // The drive's own limits are stored before the trial allocation, so they are valid even though
  // the query returns ENOMEM.
  EXPECT_EQ(rec.max_uds_num, 2730);
  EXPECT_EQ(rec.max_host_uds_num, 0xEEEE) << "the host number is not set";
}

// ---------------------------------------------------------------------------
// Recommended access order: the list
// ---------------------------------------------------------------------------

// A UDS list in host order: header word `count * 32` at 4, descriptors with
// length 0x1E at 0, a name in bytes 2-15, first and last object at 16, 24.
Bytes host_list(const std::vector<uint64_t>& firsts, size_t room_descriptors) {
  Bytes l(RAO_LIST_HEADER_LEN + room_descriptors * RAO_UDS_DESC_LEN, 0);
  // The header word counts the bytes of the listed descriptors without the header and without
  // spare room: three descriptors give 96, even in a buffer with room for four.
  const uint32_t descriptors = static_cast<uint32_t>(firsts.size() * RAO_UDS_DESC_LEN);
  std::memcpy(&l[4], &descriptors, 4);
  for (size_t i = 0; i < room_descriptors; ++i) {
    uint8_t* d = &l[RAO_LIST_HEADER_LEN + i * RAO_UDS_DESC_LEN];
    const uint16_t len = 0x1E;
    // Spare descriptors get a value whose eight bytes all differ, so a byte swap that ran past the
    // list would be seen.
    const uint64_t first = i < firsts.size() ? firsts[i] : 0x0102030405060708ull;
    const uint64_t last = first + 9;
    std::memcpy(d, &len, 2);
    // The name bytes depend on both descriptor and position. Descriptors cannot be mistaken for
    // each other, and a conversion that touched bytes 2-15 would show.
    for (int k = 2; k < 16; ++k) d[k] = static_cast<uint8_t>('a' + i + k);
    std::memcpy(d + 16, &first, 8);
    std::memcpy(d + 24, &last, 8);
  }
  return l;
}

// The same descriptor in big-endian order.
Bytes be_descriptor(const Bytes& host, size_t i) {
  Bytes d(host.begin() + RAO_LIST_HEADER_LEN + i * RAO_UDS_DESC_LEN,
          host.begin() + RAO_LIST_HEADER_LEN + (i + 1) * RAO_UDS_DESC_LEN);
  // Only the length and the two object numbers are turned round; bytes 2-15 are a plain byte
  // string. Reversal yields big-endian order where the host is little-endian.
  std::reverse(d.begin(), d.begin() + 2);
  std::reverse(d.begin() + 16, d.begin() + 24);
  std::reverse(d.begin() + 24, d.begin() + 32);
  return d;
}

generate_rao_t generate_record(uint32_t length) {
  generate_rao_t r{};
  r.process = 0x02;
  r.uds_type = 0x01;
  r.length = length;
  return r;
}

TEST_F(RuntimeAttrTest, GenerateConvertsExactlyTheDescriptorsOfTheLength) {
  AttrBench& b = start();
  const Bytes original = host_list({300, 100, 200}, 4);  // room for a fourth
  Bytes list = original;
  // 8 + 3 * 32 = 104 bytes, while the buffer has 136. The last 32 bytes must come through
  // untouched.
  const uint32_t length = RAO_LIST_HEADER_LEN + 3 * RAO_UDS_DESC_LEN;
  const generate_rao_t rec = generate_record(length);
  ASSERT_EQ(generate_rao(b.un(), &rec, list), 0);

  // The caller's buffer holds the list as it was sent.
  EXPECT_EQ(Bytes(list.begin(), list.begin() + 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 96}));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Bytes(list.begin() + 8 + i * 32, list.begin() + 8 + (i + 1) * 32),
              be_descriptor(original, i))
        << "descriptor " << i;
  }
  EXPECT_TRUE(std::equal(list.begin() + length, list.end(), original.begin() + length))
      << "bytes beyond the length are left as they were";

  const auto sent = b.sent(OP_MAINT_OUT);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].cdb_len, 12);
  EXPECT_EQ(sent[0].cdb[1], 0x1D);
  EXPECT_EQ(sent[0].cdb[2], 0x02);
  EXPECT_EQ(sent[0].cdb[3], 0x01);
  EXPECT_EQ(be32_at(sent[0], 6), length);
  EXPECT_EQ(sent[0].data_len, length);

  // The drive read the objects as sent and hands back its order.
  Bytes back(length, PATTERN);
  const receive_rao_t rr{0, length, 0, {}};
  ASSERT_EQ(receive_rao_list(b.un(), &rr, back), 0);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 96}));
  // The first objects are 300, 100 and 200, so the ascending order is 100, 200, 300: descriptors
  // 1, 2 and 0 of the list as sent.
  const size_t order[] = {1, 2, 0};  // ascending first object
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Bytes(back.begin() + 8 + i * 32, back.begin() + 8 + (i + 1) * 32),
              be_descriptor(original, order[i]))
        << "position " << i;
  }
  const auto in = b.sent(OP_MAINT_IN);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].cdb[1], 0x1D);
  EXPECT_EQ(be32_at(in[0], 2), 0u);
  EXPECT_EQ(be32_at(in[0], 6), length);
}

TEST_F(RuntimeAttrTest, ReceiveFromAnOffset) {
  AttrBench& b = start();
  const Bytes original = host_list({30, 10, 20}, 3);
  Bytes list = original;
  const generate_rao_t rec = generate_record(static_cast<uint32_t>(list.size()));
  ASSERT_EQ(generate_rao(b.un(), &rec, list), 0);

  Bytes back(8 + 32);
  // Skips two descriptors of the drive's order. With first objects 30, 10, 20 that order is 1, 2,
  // 0, so the single descriptor the buffer has room for is number 0. The offset comes back in the
  // first four header bytes.
  const receive_rao_t rr{2, static_cast<uint32_t>(back.size()), 0, {}};
  ASSERT_EQ(receive_rao_list(b.un(), &rr, back), 0);
  EXPECT_EQ(be32_at(b.sent(OP_MAINT_IN).at(0), 2), 2u);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 4), (Bytes{0, 0, 0, 2}));
  EXPECT_EQ(Bytes(back.begin() + 8, back.end()), be_descriptor(original, 0));  // the largest
}

// Lengths the list cannot have: nothing is converted, nothing sent.
TEST_F(RuntimeAttrTest, GenerateRefusesListsOfImpossibleLength) {
  AttrBench& b = start();
  const uint32_t three = RAO_LIST_HEADER_LEN + 3 * RAO_UDS_DESC_LEN;
  struct Case {
    const char* name;
    uint32_t length;
    size_t buffer;
  };
  // A valid length is 8 plus a multiple of 32; 39 and 41 are not, and 136 is more than the 104
  // bytes of the buffer. The last row has a buffer as long as its length, so only the cap can
  // refuse it.
  const Case cases[] = {
      {"empty", 0, three},
      {"shorter than the header", 7, three},
      {"part of a descriptor", RAO_LIST_HEADER_LEN + 31, three},
      {"a descriptor and a part", RAO_LIST_HEADER_LEN + 33, three},
      {"longer than the buffer", three + RAO_UDS_DESC_LEN, three},
      {"more descriptors than a drive can report", RAO_LIST_MAX + RAO_UDS_DESC_LEN,
       RAO_LIST_MAX + RAO_UDS_DESC_LEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer size is turned back into descriptors, (104 - 8) / 32 = 3, so the list built here
    // has exactly c.buffer bytes.
    const Bytes original = host_list({1, 2, 3}, (c.buffer - RAO_LIST_HEADER_LEN) / RAO_UDS_DESC_LEN);
    Bytes list = original;
    const generate_rao_t rec = generate_record(c.length);
    EXPECT_EQ(generate_rao(b.un(), &rec, list), EINVAL);
    EXPECT_TRUE(list == original) << "the list is left in host order";
  }
  EXPECT_TRUE(b.sent(OP_MAINT_OUT).empty());
}

TEST_F(RuntimeAttrTest, ReceiveRefusedOrFailedLeavesTheDestination) {
  AttrBench& b = start();
  Bytes dest(64, PATTERN);
  const receive_rao_t too_long{0, 65, 0, {}};
  EXPECT_EQ(receive_rao_list(b.un(), &too_long, dest), EINVAL);
  const receive_rao_t beyond_cap{0, RAO_LIST_MAX + 1, 0, {}};
  EXPECT_EQ(receive_rao_list(b.un(), &beyond_cap, dest), EINVAL);
  EXPECT_TRUE(b.sent(OP_MAINT_IN).empty());

  emul::FaultRule r;
  r.opcode = OP_MAINT_IN;
  r.kind = emul::FaultKind::Check;
  r.sense = emul::make_sense(0x04, 0x4400);  // HARDWARE ERROR
  b.drive().faults().add(r);
  // This request fits its buffer and reaches the drive, which fails it. The destination must keep
  // its pattern: a failed command hands over no partial data.
  const receive_rao_t ok{0, 64, 0, {}};
  EXPECT_NE(receive_rao_list(b.un(), &ok, dest), 0);
  EXPECT_EQ(dest, Bytes(64, PATTERN));
}

}  // namespace
