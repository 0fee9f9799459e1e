// Attach-time identification: the page parsers over the bytes received,
// kov_setup against emulated drives and changers (fields set, commands sent,
// retries under faults) and the LUN map of an emulated gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emul/changer.h"
#include "emul/library.h"
#include "platform/ddi/ddi_host.h"
#include "src/core/globals.h"
#include "src/autoconf/identify.h"
#include "src/core/log.h"
#include "src/core/models.h"
#include "src/core/registry.h"
#include "src/core/trace.h"
#include "tests/drv/emul_fixture.h"
#include "tests/drv/bench_unit.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Page 0x80
// ---------------------------------------------------------------------------

// A serial number page of length `l` of which `payload` bytes arrived.
Bytes serial_page(uint8_t l, size_t payload) {
  // The length byte and the number of bytes that follow are set apart from each other, so a page
  // can claim more than it delivers.
  Bytes p(4);
  p[0] = 0x01;
  p[1] = 0x80;
  p[3] = l;
  for (size_t i = 0; i < payload; ++i) p.push_back(uint8_t('A' + i % 26));
  return p;
}

// Libraries lose four bytes from the claimed length, others none; then the result is bounded by
// the 32-byte buffer and by the bytes that arrived. A claim of 16 gives 12, a claim of 3 gives 0,
// and 40 gives 36, cut to 32. With 40 claimed and 10 received the answer is 10 and not 6, so the
// four bytes come off the claim before the bounds are applied. The comparison length keeps all
// bytes in both groups.
TEST(Vpd80Test, SerialLengthsByModelGroupBoundedByTheBuffersAndTheBytesReceived) {
  struct Case {
    uint8_t l;
    size_t payload;
    vpd80_lengths library;  // set_cpf libraries and model 35
    vpd80_lengths other;
  };
  const Case cases[] = {
      {0, 0, {0, 0}, {0, 0}},         {3, 3, {0, 3}, {3, 3}},
      {4, 4, {0, 4}, {4, 4}},         {12, 12, {8, 12}, {12, 12}},
      {16, 16, {12, 16}, {16, 16}},   {32, 32, {28, 32}, {32, 32}},
      {40, 40, {32, 32}, {32, 32}},   {255, 249, {32, 32}, {32, 32}},
      {40, 10, {10, 10}, {10, 10}},   // fewer bytes arrived than the page claims
      {16, 6, {6, 6}, {6, 6}},
  };
  const uint8_t libraries[] = {14, 15, 19, 24, 26, 33, 35};
  const uint8_t others[] = {1, 22, 29, 42, 13};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.l));
    const Bytes page = serial_page(c.l, c.payload);
    for (uint8_t m : libraries) {
      const vpd80_lengths got = kov_vpd80_lengths(m, page);
      EXPECT_EQ(got.serial_len, c.library.serial_len) << int(m);
      EXPECT_EQ(got.serial_cmp_len, c.library.serial_cmp_len) << int(m);
    }
    for (uint8_t m : others) {
      const vpd80_lengths got = kov_vpd80_lengths(m, page);
      EXPECT_EQ(got.serial_len, c.other.serial_len) << int(m);
      EXPECT_EQ(got.serial_cmp_len, c.other.serial_cmp_len) << int(m);
    }
  }
  // Less than a header: nothing.
  const Bytes stub = {0x01, 0x80, 0x00};
  // Three bytes end before the length byte at offset 3, so both model groups must answer zero
  // without reading it.
  EXPECT_EQ(kov_vpd80_lengths(19, stub).serial_cmp_len, 0u);
  EXPECT_EQ(kov_vpd80_lengths(29, stub).serial_len, 0u);
}

// ---------------------------------------------------------------------------
// Page 0x83
// ---------------------------------------------------------------------------

constexpr uint8_t T10 = 1, NAA = 3;
constexpr uint8_t LU = 0, PORT = 1, TARGET_DEV = 2;

// Builds one identification descriptor: protocol and code set 1 (binary) in byte 0, association
// and type in byte 1, the identifier's length in byte 3. An eight-byte NAA name of a SAS port
// gives 61 13 00 08 and the name, 12 bytes in all.
Bytes desc(uint8_t proto, uint8_t assoc, uint8_t type, Bytes id) {
  Bytes d(4 + id.size());
  d[0] = uint8_t(proto << 4 | 0x01);
  d[1] = uint8_t(assoc << 4 | type);
  d[3] = uint8_t(id.size());
  std::copy(id.begin(), id.end(), d.begin() + 4);
  return d;
}
Bytes naa8(uint64_t v) {
  Bytes b(8);
  // High byte first, as names stand in the page: i = 0 takes bits 56 to 63 and i = 7 the lowest
  // eight.
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (56 - 8 * i));
  return b;
}
Bytes t10() { return Bytes(24, 'K'); }

// A page of the descriptors, its length byte the sum of theirs unless given.
Bytes id_page(std::vector<Bytes> descs, int length = -1) {
  Bytes p(4);
  p[0] = 0x01;
  p[1] = 0x83;
  for (const Bytes& d : descs) std::copy(d.begin(), d.end(), std::back_inserter(p));
  // The length excludes the four header bytes and goes into one byte, with byte 2 left zero. A
  // given length lets a page claim less or more than it holds.
  p[3] = uint8_t(length >= 0 ? length : int(p.size() - 4));
  return p;
}

TEST(Vpd83Test, DescriptorWalk) {
  constexpr uint64_t N = 0x5005076300C0FFEEull, P = 0x5005076300C0F00Dull;
  // The first eight bytes are N and the rest filler, so the expected N shows that the tail of a
  // longer name is dropped.
  Bytes naa16 = naa8(N);
  for (int i = 0; i < 8; ++i) naa16.push_back(uint8_t(0xA0 + i));
  Bytes bad_len = desc(0, PORT, NAA, naa8(P));
  bad_len[3] = 200;  // runs far past the page
  struct Case {
    const char* what;
    Bytes page;
    vpd83_ids want;
  };
  const vpd83_ids in{1, 0, 0};
  // The expected type follows the last descriptor that counts: T10 gives 1, NAA gives 2 under
  // protocol 0 and 3 under protocol 6. Association 0 fills wwnn and association 1 fills wwpn;
  // association 2 sets the type but no name. A descriptor that does not fit ends the walk and
  // keeps what was found: a length of 12 + 6 holds the first 12-byte descriptor and half of the
  // second, so P is not taken.
  const std::vector<Case> cases = {
      {"fibre channel", id_page({desc(0, LU, T10, t10()), desc(0, LU, NAA, naa8(N)), desc(0, PORT, NAA, naa8(P))}), {2, N, P}},
      {"sas", id_page({desc(6, LU, NAA, naa8(N)), desc(6, PORT, NAA, naa8(P))}), {3, N, P}},
      {"t10 after naa", id_page({desc(6, LU, NAA, naa8(N)), desc(6, PORT, NAA, naa8(P)), desc(0, LU, T10, t10())}), {1, N, P}},
      {"protocol 5 passed over", id_page({desc(5, LU, NAA, naa8(P)), desc(0, PORT, NAA, naa8(N))}), {2, 0, N}},
      {"16-byte naa", id_page({desc(0, LU, NAA, naa16)}), {2, N, 0}},
      {"4-byte naa", id_page({desc(0, PORT, NAA, {0x12, 0x34, 0x56, 0x78})}), {2, 0, 0x12345678}},
      {"target device association", id_page({desc(0, TARGET_DEV, NAA, naa8(N))}), {2, 0, 0}},
      {"last one wins", id_page({desc(0, LU, NAA, naa8(N)), desc(0, LU, NAA, naa8(P))}), {2, P, 0}},
      {"empty page", id_page({}), {1, 0, 0}},
      {"descriptor past the page", id_page({desc(0, LU, NAA, naa8(N)), bad_len}), {2, N, 0}},
      {"page length cuts a descriptor", id_page({desc(0, LU, NAA, naa8(N)), desc(0, PORT, NAA, naa8(P))}, 12 + 6), {2, N, 0}},
      {"page length past the bytes received", id_page({desc(0, LU, NAA, naa8(N))}, 250), {2, N, 0}},
      {"truncated header", id_page({desc(0, LU, NAA, naa8(N)), Bytes{0x00, 0x03}}), {2, N, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The parser takes starting values and returns them updated, which is why an empty page yields
    // `in` unchanged.
    const vpd83_ids got = kov_vpd83_parse(c.page, in);
    EXPECT_EQ(got.iface_type, c.want.iface_type);
    EXPECT_EQ(got.wwnn, c.want.wwnn);
    EXPECT_EQ(got.wwpn, c.want.wwpn);
  }
  // A page shorter than its header changes nothing.
  const vpd83_ids kept = kov_vpd83_parse(Bytes{0x01, 0x83}, {3, 7, 9});
  EXPECT_EQ(kept.iface_type, 3);
  EXPECT_EQ(kept.wwnn, 7u);
  EXPECT_EQ(kept.wwpn, 9u);
}

// ---------------------------------------------------------------------------
// Page 0xC0 and the LUN list
// ---------------------------------------------------------------------------

TEST(VpdC0Test, FormAtBytes35And36) {
  struct Case {
    const char* form;
    size_t size;
    int index;
  };
  // The index is that of the matching form. Both letters must have arrived, so 37 bytes are enough
  // and 36 are one short, and capitals do not match.
  const Case cases[] = {{"hl", 64, 0}, {"fh", 64, 1}, {"hh", 37, 2},
                        {"xx", 64, -1}, {"hh", 36, -1}, {"HH", 64, -1}};
  for (const Case& c : cases) {
    // Both letters are written at full size and the page is cut afterwards, so the short cases
    // lose a letter that was really there.
    Bytes page(64, 0);
    page[35] = uint8_t(c.form[0]);
    page[36] = uint8_t(c.form[1]);
    page.resize(c.size);
    EXPECT_EQ(kov_vpd_c0_form(page), c.index) << c.form << " " << c.size;
  }
}

// The list has an 8-byte header and 8 bytes for each LUN, and partial entries are dropped: a
// length of 20 gives 2 rows, and 15 bytes after the header give 1. The full 2072 bytes hold (2072
// - 8) / 8 = 258 rows. A claimed length of 0xFFFFFFF8 would wrap to 0 if the header's 8 were added
// in 32 bits, yet it must also give 258.
TEST(ReportLunsCountTest, BoundedByTheListTheBufferAndTheBytesReceived) {
  struct Case {
    uint32_t list_len;
    size_t received;
    uint32_t rows;
  };
  const Case cases[] = {
      {24, 2072, 3}, {0, 2072, 0}, {20, 2072, 2}, {300 * 8, 2072, 258},
      {0xFFFFFFF8u, 2072, 258}, {24, 8 + 16, 2}, {24, 7, 0}, {24, 8 + 15, 1},
  };
  for (const Case& c : cases) {
    Bytes list(2072, 0);
    for (int i = 0; i < 4; ++i) list[i] = uint8_t(c.list_len >> (24 - 8 * i));
    EXPECT_EQ(kov_report_luns_count(std::span(list).first(c.received)), c.rows)
        << c.list_len << " " << c.received;
  }
}

// ---------------------------------------------------------------------------
// kov_setup against emulated devices
// ---------------------------------------------------------------------------

constexpr int INSTANCE = 11;
constexpr int TARGET = 6;
constexpr uint8_t OP_INQUIRY = 0x12, OP_TUR = 0x00, OP_MODE_SENSE10 = 0x5A, OP_MODE_SENSE6 = 0x1A;

// One emulated device on its own adapter, a bench unit on it, the driver
// loaded, messages captured and every command the device received logged.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kov_trace_reset();
    kov_tunables_reset();
    // The driver is loaded before any emulated device exists, and TearDown unloads it after they
    // are gone.
    ASSERT_EQ(_init(), 0);
    lib_.emplace();
    adapter_ = &lib_->add_adapter("emhba", 0);
  }
  // A new library and unit for the next case of a table.
  void restart() {
    // The test framework still runs its own SetUp before and TearDown after, so the pairs stay
    // balanced. Clock, directory and message capture carry on through a restart, while dev_ and
    // un_ are not valid until the next device is added.
    TearDown();
    SetUp();
  }
  void TearDown() override {
    // The bench unit sits on an adapter obtained from the library, so it has to go before the
    // library does.
    bench_.reset();
    lib_.reset();
    EXPECT_EQ(_fini(), 0);
    kov_trace_reset();
    kov_tunables_reset();
  }

  void add_drive(const emul::Identity& id) {
    emul::TapeOptions opts;
    // A pending unit attention would fail the first command and upset the exact command counts the
    // tests check.
    opts.power_on_attention = false;
    std::string error;
    dev_ = lib_->add_tape_drive(id, dir_.path(), "cart0", opts, &error);
    ASSERT_NE(dev_, nullptr) << error;
    attach_unit();
  }
  void add_changer(const emul::Identity& id, std::vector<emul::DriveBay> drives = {{"drive-one"}, {"drive-two"}}) {
    emul::ChangerConfig cfg;
    cfg.drives = std::move(drives);
    dev_ = lib_->add_changer(id, cfg);
    ASSERT_NE(dev_, nullptr);
    attach_unit();
  }
  void attach_unit() {
    // The device must be on the bus before the bench unit is made, because the unit is set up for
    // that adapter and target.
    ASSERT_EQ(lib_->connect(*dev_, *adapter_, TARGET, 0), 0);
    bench_.emplace(*adapter_, TARGET, 0, INSTANCE);
    ASSERT_EQ(bench_->error(), "");
    un_ = bench_->get();
    // As attach leaves the unit before identification.
    std::strcpy(un_->serial, "?");
    un_->base_minor = kov_base_minor(INSTANCE);
    // The default depends on the model code, which the bench unit already holds here.
    un_->use_md_sns_10 = kov_md_sns_10_default(un_->model_code, KOV_use_md_sns_10);
    un_->dpf_support = 1;
    un_->failover = 1;
    un_->dflt_sys_enc_proxy = 1;
    // Cleared last, so the counts in the tests start with the first command kov_setup sends.
    dev_->log().clear();
  }
  // The rule counts commands of this opcode from 1, whatever page they ask for. With nth 2 and
  // times 3, the first INQUIRY passes and the second, third and fourth fail. The failure is a
  // packet reason, so no sense data comes with it.
  void fail(uint8_t opcode, uint32_t times, uint32_t nth = 1) {
    emul::FaultRule r;
    r.opcode = opcode;
    r.nth = nth;
    r.times = times;
    r.kind = emul::FaultKind::Reason;
    r.reason = CMD_INCOMPLETE;
    dev_->faults().add(r);
  }
  // In contrast to fail(), the device itself answers here, with CHECK CONDITION and sense key 5,
  // ILLEGAL REQUEST.
  void reject(uint8_t opcode) {
    emul::FaultRule r;
    r.opcode = opcode;
    r.times = 0;
    r.kind = emul::FaultKind::Check;
    r.sense = emul::make_sense(0x05, 0x2000);  // INVALID COMMAND OPERATION CODE
    dev_->faults().add(r);
  }
  // Commands received with `opcode` (and, for INQUIRY, that page; -1 the
  // standard data).
  int sent(uint8_t opcode, int page = -2) {
    int n = 0;
    for (const emul::CdbLogEntry& e : dev_->log().entries()) {
      if (e.cdb[0] != opcode) continue;
      // Bit 0 of byte 1 marks a request for a vital product data page, whose code is in byte 2.
      // With the default of -2 neither test applies and every command of the opcode counts.
      if (page == -1 && (e.cdb[1] & 0x01) != 0) continue;
      if (page >= 0 && ((e.cdb[1] & 0x01) == 0 || e.cdb[2] != page)) continue;
      ++n;
    }
    return n;
  }
  int lines(const std::string& text) {
    int n = 0;
    // The snapshot covers the whole test so far, including cases before a restart().
    for (const plat::Message& m : cap_.sink().snapshot())
      if (m.text.find(text) != std::string::npos) ++n;
    return n;
  }

  plat::ScopedVirtualClock clock_;
  // Members are destroyed in reverse order, so the directory the drive was given is still there
  // when the library goes.
  drvtest::TempDir dir_;
  std::optional<emul::Library> lib_;
  emul::Adapter* adapter_ = nullptr;
  emul::Device* dev_ = nullptr;
  std::optional<drvtest::BenchUnit> bench_;
  unit* un_ = nullptr;
  plat::ScopedCapture cap_;
};

// The serial number has ten characters, the two names differ so a swap would show, and protocol 0
// is the one that identification reports as interface type 2.
emul::Identity fc_drive(const char* product, const char* form = "") {
  emul::Identity id = drvtest::drive_identity(product);
  id.serial = "1013000123";
  id.wwnn = 0x500507630F001234ull;
  id.wwpn = 0x500507630F00ABCDull;
  id.protocol = 0;
  id.form = form;
  return id;
}

TEST_F(SetupTest, FibreChannelLtoDriveIdentity) {
  add_drive(fc_drive("KVX7720-TD4", "fh"));
  // The trace level of this class is raised so that the lines counted below reach the capture.
  un_->trc[CL_BASE] = 3;
  EXPECT_EQ(kov_setup(un_), 0);
  EXPECT_STREQ(un_->revision, "B7Q1");
  // A drive's page 0x80 is used whole, so both lengths are the ten characters; libraries drop four
  // from the first.
  EXPECT_EQ(un_->serial_len, 10u);
  EXPECT_EQ(un_->serial_cmp_len, 10u);
  EXPECT_EQ(std::string(un_->serial, 10), "1013000123");
  EXPECT_EQ(std::string(un_->serial_cmp, 10), "1013000123");
  EXPECT_EQ(un_->iface_type, 2);
  EXPECT_EQ(un_->wwnn, 0x500507630F001234ull);
  EXPECT_EQ(un_->wwpn, 0x500507630F00ABCDull);
  EXPECT_EQ(std::string(un_->lto_form, 2), "fh");
  EXPECT_EQ(lines("_setup: LTO Full height drive\n"), 1);
  // Taken from dflt_sys_enc_proxy, which attach_unit() set to 1. A KVX7720-TD3 ends up with 0
  // under the same setting.
  EXPECT_EQ(un_->ske, 1);
  EXPECT_EQ(un_->use_md_sns_10, 1);
  // Path record 0 and failover (a data path failover drive with "dpf_support").
  const path_rec& p = un_->scsi_path[0];
  EXPECT_EQ(p.enabled, 1u);
  EXPECT_EQ(p.minor, kov_base_minor(INSTANCE));
  EXPECT_EQ(p.instance, uint32_t(INSTANCE));
  EXPECT_EQ(p.target, uint32_t(TARGET));
  EXPECT_EQ(p.wwnn, un_->wwnn);
  EXPECT_EQ(p.wwpn, un_->wwpn);
  EXPECT_EQ(p.devp, un_->devp);
  EXPECT_EQ(std::string(p.serial, 10), "1013000123");
  EXPECT_EQ(std::string(p.revision, 4), "B7Q1");
  EXPECT_EQ(p.path_no, 0u);
  EXPECT_EQ(un_->failover_enabled, 1);
  EXPECT_EQ(un_->number_paths, 1u);
  EXPECT_EQ(un_->attached_paths, 1u);
  EXPECT_TRUE(std::all_of(std::begin(un_->inq_data), std::end(un_->inq_data),
                          [](uint8_t b) { return b == 0; }));
  // One of each command when all goes well.
  EXPECT_EQ(sent(OP_TUR), 1);
  // Four INQUIRY commands in this order: the standard data, then pages 0x80, 0x83 and 0xC0. The
  // fault rules of later tests count on that order.
  EXPECT_EQ(sent(OP_INQUIRY, -1), 1);
  EXPECT_EQ(sent(OP_INQUIRY, 0x80), 1);
  EXPECT_EQ(sent(OP_INQUIRY, 0x83), 1);
  EXPECT_EQ(sent(OP_INQUIRY, 0xC0), 1);
  EXPECT_EQ(lines("_setup: enter\n"), 1);
  EXPECT_EQ(lines("_setup: exit\n"), 1);
}

TEST_F(SetupTest, InterfaceAndFormByDrive) {
  struct Case {
    const char* product;
    uint8_t protocol;
    bool wide, has_names;
    const char* form;
    uint8_t iface;
    const char* kept_form;  // "" empty
    int c0_sent;
  };
  // The first two rows get their type from the protocol of the NAA names; without names it stays
  // 1. The second row has a form to offer but the page is not requested. In the last row the page
  // is read, but "zz" is no known form and nothing is kept.
  const Case cases[] = {
      {"KVX7720-HH6", 6, false, true, "hh", 3, "hh", 1},   // LTO6 half height on SAS
      {"KVX7720-TD2", 0, false, true, "hh", 2, "", 0},     // LTO2: no page 0xC0
      {"KVX7720-TD3", 0, true, false, "hl", 1, "hl", 1},   // parallel: no NAA, wide bus
      {"KVX7720-TD3", 0, true, false, "zz", 1, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    restart();
    emul::Identity id = fc_drive(c.product, c.form);
    id.protocol = c.protocol;
    id.wide_bus = c.wide;
    if (!c.has_names) id.wwnn = id.wwpn = 0;
    add_drive(id);
    EXPECT_EQ(kov_setup(un_), 0);
    EXPECT_EQ(un_->iface_type, c.iface);
    // The field holds two letters without a terminator, so the length is bounded to 2 and an unset
    // form compares as empty.
    EXPECT_EQ(std::string(un_->lto_form, strnlen(un_->lto_form, 2)), c.kept_form);
    EXPECT_EQ(sent(OP_INQUIRY, 0xC0), c.c0_sent);
  }
}

TEST_F(SetupTest, CommandsAreTriedUpToThreeTimes) {
  struct Case {
    const char* what;
    uint8_t opcode;
    uint32_t fails;
    int page;
    int tries;
  };
  // Three is the total number of attempts, not of repeats: one failure makes two commands, and two
  // or three failures make three. Page -1 leaves the later page requests out of the INQUIRY count.
  const Case cases[] = {
      {"tur fails three times", OP_TUR, 3, -2, 3},
      {"tur fails once", OP_TUR, 1, -2, 2},
      {"inquiry fails twice then succeeds", OP_INQUIRY, 2, -1, 3},
      {"inquiry fails for ever", OP_INQUIRY, 3, -1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    add_drive(fc_drive("KVX7720-TD4", "fh"));
    fail(c.opcode, c.fails);
    EXPECT_EQ(kov_setup(un_), 0);
    EXPECT_EQ(sent(c.opcode, c.page), c.tries);
    // Identification goes on: the pages after the standard data are read.
    EXPECT_EQ(un_->wwnn, 0x500507630F001234ull);
    // After three failures the standard data is given up and the revision stays empty, but the
    // rule is used up by then, so the later pages still get through.
    const bool std_ok = !(c.opcode == OP_INQUIRY && c.fails >= 3);
    EXPECT_EQ(std::string(un_->revision), std_ok ? "B7Q1" : "");
  }
}

TEST_F(SetupTest, EnterpriseDriveWithoutInquiryDataKeepsTwelveZeroBytes) {
  emul::Identity id = fc_drive("06419E07");
  id.serial_in_inquiry = true;
  add_drive(id);
  fail(OP_INQUIRY, 6);  // three standard INQUIRY, three of page 0x80
  EXPECT_EQ(kov_setup(un_), 0);
  // For this model the serial number is a fixed 12-byte field of the standard data. The length is
  // set even though nothing was read, and zeros replace the "?" that attach_unit() stored.
  EXPECT_EQ(un_->serial_len, 12u);
  EXPECT_EQ(un_->serial_cmp_len, 0u);
  const uint8_t zeros[12] = {};
  EXPECT_EQ(std::memcmp(un_->serial, zeros, 12), 0);
  EXPECT_EQ(sent(OP_INQUIRY, 0x80), 3);
}

TEST_F(SetupTest, EnterpriseDriveSerialFromInquiryThenFromPage80) {
  emul::Identity id = fc_drive("06419E07");
  id.serial = "0000078AB123";
  id.serial_in_inquiry = true;
  add_drive(id);
  // INQUIRY number 1 is the standard data, so numbers 2 to 4 are the three attempts at page 0x80.
  // The serial number from the standard data must survive them.
  fail(OP_INQUIRY, 3, 2);  // page 0x80 fails three times
  EXPECT_EQ(kov_setup(un_), 0);
  EXPECT_EQ(std::string(un_->serial, 12), "0000078AB123");
  EXPECT_EQ(un_->serial_len, 12u);
  EXPECT_EQ(un_->serial_cmp_len, 0u);  // not set from the standard data
  EXPECT_EQ(un_->ske, 1);              // the proxy setting itself
}

TEST_F(SetupTest, DriveWithoutSerialPageKeepsTheUnreadSerial) {
  add_drive(fc_drive("KVX7720-TD4"));
  fail(OP_INQUIRY, 3, 2);  // page 0x80 fails three times
  EXPECT_EQ(kov_setup(un_), 0);
  // This model has no second source for the serial number, so the "?" from attach_unit() stays,
  // with both lengths at zero.
  EXPECT_STREQ(un_->serial, "?");
  EXPECT_EQ(un_->serial_len, 0u);
  EXPECT_EQ(un_->serial_cmp_len, 0u);
  EXPECT_EQ(un_->wwnn, 0x500507630F001234ull);  // the pages after it are still read
}

TEST_F(SetupTest, FailedIdentificationPageLeavesTheNamesAndLogsEachAttempt) {
  add_drive(fc_drive("KVX7720-TD4"));
  un_->trc[CL_BASE] = 4;
  fail(OP_INQUIRY, 3, 3);  // standard, 0x80, then 0x83 three times
  EXPECT_EQ(kov_setup(un_), 0);
  EXPECT_EQ(un_->wwnn, 0u);
  EXPECT_EQ(un_->wwpn, 0u);
  EXPECT_EQ(sent(OP_INQUIRY, 0x83), 3);
  // The line appears for each failed attempt and not once for the page as a whole.
  EXPECT_EQ(lines("_setup: Inq 0x83 isn't supported\n"), 3);
  EXPECT_EQ(un_->serial_len, 10u);
}

TEST_F(SetupTest, DataPathFailoverFollowsTheSetting) {
  struct Case {
    uint8_t dpf_support;
    uint8_t enabled;
    uint32_t path_no;
  };
  for (const Case c : {Case{0, 0, 255}, Case{1, 1, 0}}) {
    restart();
    add_drive(fc_drive("KVX7720-TD3"));
    un_->dpf_support = c.dpf_support;
    // Starting from 1 makes the first case meaningful: the 0 expected there can come only from
    // kov_setup clearing the field. Path number 255 goes with failover off, 0 with the first path.
    un_->failover_enabled = 1;  // identification decides for these drives
    EXPECT_EQ(kov_setup(un_), 0);
    EXPECT_EQ(un_->failover_enabled, c.enabled);
    EXPECT_EQ(un_->scsi_path[0].path_no, c.path_no);
    EXPECT_EQ(un_->ske, 0);  // not encryption capable
  }
}

TEST_F(SetupTest, TenByteModeSenseRefusedFallsBackToAllPagesInSixBytes) {
  add_drive(fc_drive("KVX7720-TD4"));
  un_->trc[CL_BASE] = 9;
  reject(OP_MODE_SENSE10);
  EXPECT_EQ(kov_setup(un_), 0);
  EXPECT_EQ(un_->use_md_sns_10, 0);
  EXPECT_EQ(lines("_setup: mode_sns_10 failure; trying mode_sns_6...\n"), 1);
  int all_pages = 0;
  // The low six bits of byte 2 are the page code and 0x3F asks for all pages; the mask removes the
  // page control bits above them.
  for (const emul::CdbLogEntry& e : dev_->log().entries())
    if (e.cdb[0] == OP_MODE_SENSE6 && (e.cdb[2] & 0x3F) == 0x3F) ++all_pages;
  EXPECT_EQ(all_pages, 1);
}

// A control path failover library.
emul::Identity library_identity(const char* serial) {
  emul::Identity id;
  id.vendor = "KOV";
  id.product = "KVX7722-TL";
  id.revision = "0100";
  id.serial = serial;
  return id;
}

TEST_F(SetupTest, LibrarySerialAndElementMap) {
  const emul::Identity id = library_identity("78AB1234C0DE5678");  // page length 16
  add_changer(id);
  un_->failover = 0;  // identification enables failover whatever it says
  EXPECT_EQ(kov_setup(un_), 0);
  // The page is 16 bytes long. Four come off for the serial number, leaving 12, while the
  // comparison serial and the path record keep all 16.
  EXPECT_EQ(un_->serial_len, 12u);
  EXPECT_EQ(un_->serial_cmp_len, 16u);
  EXPECT_EQ(std::string(un_->serial), "78AB1234C0DE");
  EXPECT_EQ(std::string(un_->serial_cmp), "78AB1234C0DE5678");
  EXPECT_EQ(std::string(un_->scsi_path[0].serial, 16), "78AB1234C0DE5678");
  EXPECT_EQ(un_->failover_enabled, 1);
  EXPECT_EQ(un_->scsi_path[0].path_no, 0u);
  // Element address assignment: the drives start at 0x0100.
  EXPECT_EQ(un_->elem_map[6], 0x0100);
  // Entry 7 is the number of drives, here the two default bays of add_changer().
  EXPECT_EQ(un_->elem_map[7], 2);
  EXPECT_EQ(un_->num_drives, 2);
}

// A library model whose page 0x80 counts four bytes after the serial
// number, emulated as that model answers: the serial number is read whole.
TEST_F(SetupTest, LibraryWithFourBytesAfterItsSerialNumber) {
  // Ten characters and a four-byte trailer make a page length of 14. Taking off four gives back
  // exactly the ten, while the comparison length stays 14.
  emul::Identity id = library_identity("LIB0000001");
  id.serial_trailer = emul::library_serial_trailer(id.product);
  ASSERT_EQ(id.serial_trailer, 4);
  add_changer(id);
  un_->failover = 0;
  EXPECT_EQ(kov_setup(un_), 0);
  EXPECT_EQ(std::string(un_->serial, un_->serial_len), "LIB0000001");
  EXPECT_EQ(un_->serial_cmp_len, 14u);
  EXPECT_EQ(std::string(un_->serial_cmp, 10), "LIB0000001");
}

// The drive table: the data transfer elements read with their device
// identifiers once the element address page is known.
TEST_F(SetupTest, LibraryDriveTable) {
  const emul::Identity id = library_identity("LIB0001");
  // Each identifier is 8 characters of vendor, 16 of product and then the serial number, so the
  // blanks are part of the layout.
  add_changer(id, {{"KOV     KVX7720-TD5     1013000501"}, {"KOV     KVX7720-TD6     101300060203"}});
  EXPECT_EQ(kov_setup(un_), 0);
  const struct {
    uint16_t element;
    const char* product;
    // Serial numbers take 14 bytes in a row, 12 in serial and 2 in serial_ext, filled up with
    // zeros. The explicit length keeps those zeros in the string.
    std::string serial;
  } rows[] = {{0x0100, "KVX7720-TD5     ", std::string("1013000501\0\0\0\0", 14)},
              {0x0101, "KVX7720-TD6     ", std::string("101300060203\0\0", 14)}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const ElementDevidRecord& r = un_->libinfo[i];
    EXPECT_EQ(r.instance, un_->instance);
    EXPECT_EQ(r.element, rows[i].element);
    EXPECT_EQ(std::string(r.product, 16), rows[i].product);
    EXPECT_EQ(std::string(r.serial, 12) + std::string(r.serial_ext, 2), rows[i].serial);
  }
  // Two drives fill two rows, and the row after them must stay untouched.
  EXPECT_EQ(un_->libinfo[2].element, 0);
  int reads = 0;
  for (const emul::CdbLogEntry& e : dev_->log().entries()) {
    // 0xB8 is READ ELEMENT STATUS. Bytes 2 and 3 are the starting address 0x0100 and byte 5 the
    // number of elements, so one command covers both drives.
    if (e.cdb[0] != 0xB8) continue;
    ++reads;
    EXPECT_EQ(e.cdb[1], 0x04) << "data transfer elements, no volume tags";
    EXPECT_EQ(e.cdb[3], 0x00);
    EXPECT_EQ(e.cdb[2], 0x01) << "from the first drive";
    EXPECT_EQ(e.cdb[5], 2);
    EXPECT_EQ(e.cdb[6], 0x01) << "DVCID";
  }
  EXPECT_EQ(reads, 1);
}

TEST_F(SetupTest, LibraryWithoutElementInfo) {
  const emul::Identity id = library_identity("LIB0001");
  add_changer(id);
  un_->trc[CL_BASE] = 9;
  reject(OP_MODE_SENSE10);
  reject(OP_MODE_SENSE6);
  // A library that refuses both forms of MODE SENSE still identifies with result 0; it just has no
  // drives and no element map.
  EXPECT_EQ(kov_setup(un_), 0);
  EXPECT_EQ(lines("_setup: Get Element Info failure...\n"), 1);
  EXPECT_EQ(un_->num_drives, 0);
  EXPECT_EQ(un_->elem_map[7], 0);
}

TEST_F(SetupTest, Model14FirmwareLevelFlag) {
  struct Case {
    const char* level;
    uint8_t flag;
  };
  // The flag starts at level 2.10.0007. Levels compare as text: "10.0.0000" stays below because
  // '1' sorts before '2', and an empty level is below everything.
  const Case cases[] = {{"2.10.0007", 0x20}, {"2.10.0010", 0x20}, {"3.00.0000", 0x20},
                        {"2.10.0006", 0x00}, {"10.0.0000", 0x00}, {"", 0x00}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    restart();
    emul::Identity id;
    id.vendor = "KOV";
    id.product = "KVX7723-TL";
    id.revision = "0100";
    id.serial = "LIB14";
    id.vendor_specific = c.level;
    add_changer(id);
    // Bits set beforehand show that the field is assigned anew: the expected values are exactly
    // 0x20 or 0, with nothing left of 0xC0.
    un_->setup_flags = 0xC0;
    EXPECT_EQ(kov_setup(un_), 0);
    EXPECT_EQ(un_->setup_flags, c.flag);
    EXPECT_EQ(std::string(un_->revision).substr(0, std::strlen(c.level)), c.level);
  }
}

// ---------------------------------------------------------------------------
// Gateway LUN map
// ---------------------------------------------------------------------------

// A gateway whose REPORT LUNS list is given by the test: LUN i routed to
// bus i % 4, target i, device LUN 0x100 + i.  The list claims `listed`
// entries and holds that many (the allocation length cuts what is sent).
class ListingGateway : public emul::Gateway {
 public:
  ListingGateway(const emul::Identity& id, size_t listed)
      : emul::Gateway(id, routes(listed)), listed_(listed) {
    set_power_on_attention(false);
  }

 protected:
  void dispatch(emul::Command& cmd) override {
    // REPORT LUNS is the one command answered here. The rest, the route queries included, go to
    // the base class, which knows the same LUNs from routes().
    if (cmd.opcode() != 0xA0) return emul::Gateway::dispatch(cmd);
    Bytes list(8 + 8 * listed_, 0);
    const uint32_t len = uint32_t(8 * listed_);
    for (int i = 0; i < 4; ++i) list[i] = uint8_t(len >> (24 - 8 * i));
    for (size_t i = 0; i < listed_; ++i) {
      // The LUN number fills the first two bytes of its 8-byte entry, high byte first, so LUN 257
      // becomes 01 01.
      list[8 + 8 * i] = uint8_t(i >> 8);
      list[9 + 8 * i] = uint8_t(i);
    }
    cmd.send(list, cmd.data_in.size());
  }

 private:
  static std::vector<emul::LunRoute> routes(size_t n) {
    std::vector<emul::LunRoute> map;
    for (size_t i = 0; i < n; ++i)
      map.push_back({uint16_t(i), uint8_t(i % 4), uint8_t(i), uint16_t(0x100 + i)});
    return map;
  }
  size_t listed_;
};

emul::Identity gateway_identity() {
  emul::Identity id;
  id.vendor = "QUELTRIXSAN";
  id.product = "SAN Gateway";
  id.revision = "0342";
  id.device_type = 0x0C;
  id.removable = false;
  return id;
}

class GatewayMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kov_trace_reset();
    kov_tunables_reset();
    ASSERT_EQ(_init(), 0);
    adapter_ = &lib_.add_adapter("emhba", 0);
    // Started after _init and checked before _fini, so the balance covers the maps and the bench
    // unit but not what the module itself holds while loaded.
    kmem_.start();
  }
  void TearDown() override {
    // The rows are global to the driver and would carry over into the next test. Each table is
    // freed with the size recorded in its row, so a wrong tabsize would show in the memory
    // accounting.
    for (gate_head_rec& r : kov_gate_head) {
      if (r.gate_tabp != nullptr) kmem_free(r.gate_tabp, r.tabsize);
      r = gate_head_rec{};
    }
    bench_.reset();
    kmem_.expect_balanced();
    EXPECT_EQ(_fini(), 0);
    kov_trace_reset();
    kov_tunables_reset();
  }
  void add_gateway(size_t luns, bool claim_row = true) {
    gw_.emplace(gateway_identity(), luns);
    ASSERT_EQ(lib_.connect(*gw_, *adapter_, 2, 0), 0);
    bench_.emplace(*adapter_, 2, 0, 4);
    ASSERT_EQ(bench_->error(), "");
    un_ = bench_->get();
    un_->p_dinfp = ddi_get_parent(un_->dip);
    // Another gateway's row on the same adapter comes first.
    kov_gate_head[0] = {reinterpret_cast<dev_info_t*>(0x1), un_->p_dinfp, 0, 0, nullptr};
    // Row 3 and not row 1, so the driver has to search past a row with the same adapter but
    // another device, and past unused rows.
    if (claim_row) kov_gate_head[3] = {un_->dip, un_->p_dinfp, 0, 0, nullptr};
    gw_->log().clear();
  }
  // One MAINTENANCE IN is sent for each LUN, so nth 2 fails the route of LUN 1 and the others
  // succeed.
  void fail_maint_in(uint32_t nth) {
    emul::FaultRule r;
    r.opcode = 0xA3;
    r.nth = nth;
    r.times = 1;
    r.kind = emul::FaultKind::Check;
    r.sense = emul::make_sense(0x05, 0x2500);  // LOGICAL UNIT NOT SUPPORTED
    gw_->faults().add(r);
  }
  int maint_in_sent() {
    int n = 0;
    for (const emul::CdbLogEntry& e : gw_->log().entries()) n += e.cdb[0] == 0xA3;
    return n;
  }
  const gate_head_rec& row() const { return kov_gate_head[3]; }

  plat::ScopedVirtualClock clock_;
  std::optional<ListingGateway> gw_;  // outlives the library, which stops its adapters first
  emul::Library lib_;
  emul::Adapter* adapter_ = nullptr;
  std::optional<drvtest::BenchUnit> bench_;
  unit* un_ = nullptr;
  drvtest::KmemBalance kmem_;
};

TEST_F(GatewayMapTest, ThreeLunsWithTheSecondRouteFailing) {
  add_gateway(3);
  fail_maint_in(2);
  EXPECT_EQ(new_create_gate_tab(un_), 0);
  ASSERT_NE(row().gate_tabp, nullptr);
  // The count stays at the number of LUNs listed, 3, and the size at 3 * 6 = 18 bytes, although
  // one route is missing.
  EXPECT_EQ(row().count, 3u);
  EXPECT_EQ(row().tabsize, 18u);
  const gate_map_row* m = row().gate_tabp;
  EXPECT_EQ(m[0].lun, 0);
  EXPECT_EQ(m[0].dev_lun, 0x100);
  // Rows are packed: LUN 2 moves up into the place of the failed LUN 1, and the unused last row is
  // all zero.
  EXPECT_EQ(m[1].lun, 2);
  EXPECT_EQ(m[1].bus, 2);
  EXPECT_EQ(m[1].target, 2);
  EXPECT_EQ(m[1].dev_lun, 0x102);
  const uint8_t zero[6] = {};
  EXPECT_EQ(std::memcmp(&m[2], zero, 6), 0);
  EXPECT_EQ(maint_in_sent(), 3);
  EXPECT_EQ(kov_gate_head[0].gate_tabp, nullptr);  // the other gateway's row is untouched
}

TEST_F(GatewayMapTest, TheLastRouteFailingIsTheResult) {
  add_gateway(3);
  fail_maint_in(3);
  // The result is that of the last route query. A failure in the middle is overwritten by the
  // success after it, as the test above shows, while one at the end is returned.
  EXPECT_NE(new_create_gate_tab(un_), 0);
  EXPECT_EQ(row().count, 3u);
}

TEST_F(GatewayMapTest, NoLunsGivesAnEmptyMap) {
  add_gateway(0);
  EXPECT_EQ(new_create_gate_tab(un_), 0);
  EXPECT_EQ(row().count, 0u);
  EXPECT_EQ(row().tabsize, 0u);
  // With nothing to map no table is allocated, and a null pointer goes with size and count 0.
  EXPECT_EQ(row().gate_tabp, nullptr);
  EXPECT_EQ(maint_in_sent(), 0);
}

TEST_F(GatewayMapTest, MoreLunsThanTheListHoldsAreCut) {
  add_gateway(300);
  EXPECT_EQ(new_create_gate_tab(un_), 0);
  // The gateway lists 300, but the 2072-byte list has room for 258. Targets are one byte wide, so
  // LUN 257 has target 1.
  EXPECT_EQ(row().count, 258u);
  EXPECT_EQ(row().tabsize, 258u * 6);
  EXPECT_EQ(row().gate_tabp[257].lun, 257);
  EXPECT_EQ(row().gate_tabp[257].target, uint8_t(257));
  EXPECT_EQ(maint_in_sent(), 258);
}

TEST_F(GatewayMapTest, ANewMapReplacesTheOldOne) {
  add_gateway(3);
  ASSERT_EQ(new_create_gate_tab(un_), 0);
  const auto outstanding = plat::kmem_stats().outstanding_count;
  ASSERT_EQ(new_create_gate_tab(un_), 0);
  // The second run allocates a table of the same size, so an unchanged count means the first one
  // was freed.
  EXPECT_EQ(plat::kmem_stats().outstanding_count, outstanding);
  EXPECT_EQ(row().count, 3u);
}

TEST_F(GatewayMapTest, AllocationFailureAnywhereLeavesNoHalfMadeMap) {
  add_gateway(3);
  bool saw_enomem = false;
  // Each round lets one more allocation succeed before one fails, so every allocation on the way
  // gets its turn. The first round that succeeds ends the loop, and 64 is just an upper bound.
  for (uint64_t skip = 0; skip < 64; ++skip) {
    SCOPED_TRACE(skip);
    plat::kmem_fail(skip);
    const int rc = new_create_gate_tab(un_);
    plat::kmem_fail_clear();
    if (rc == 0) {
      EXPECT_EQ(row().count, 3u);
      break;  // no allocation failed any more
    }
    // A round may fail with some other error, so it is enough that one of them reports ENOMEM.
    saw_enomem |= rc == ENOMEM;
    // A row holds a whole map or none.
    if (row().gate_tabp == nullptr) {
      EXPECT_EQ(row().count, 0u);
      EXPECT_EQ(row().tabsize, 0u);
    } else {
      EXPECT_EQ(row().tabsize, row().count * 6);
    }
  }
  EXPECT_TRUE(saw_enomem);
}

TEST_F(GatewayMapTest, NoRowOfItsOwn) {
  add_gateway(3, false);
  un_->trc[CL_GATE] = 1;
  plat::ScopedCapture cap;
  // The missing row is noticed before any route is queried, and the other gateway's row is not
  // used in its place although the adapter matches.
  EXPECT_EQ(new_create_gate_tab(un_), ENXIO);
  EXPECT_TRUE(cap.sink().contains("No SAN Data Gateway table found; cannot determine LUN mapping."));
  EXPECT_EQ(kov_gate_head[0].gate_tabp, nullptr);
  EXPECT_EQ(maint_in_sent(), 0);
}

TEST_F(GatewayMapTest, ReportLunsFailingLeavesNoMap) {
  add_gateway(3);
  emul::FaultRule r;
  r.opcode = 0xA0;
  r.times = 0;
  r.kind = emul::FaultKind::Check;
  r.sense = emul::make_sense(0x05, 0x2000);
  gw_->faults().add(r);
  // Without a list there is nothing to size a table by, so the error is returned and the row stays
  // empty.
  EXPECT_NE(new_create_gate_tab(un_), 0);
  EXPECT_EQ(row().gate_tabp, nullptr);
  EXPECT_EQ(row().count, 0u);
}

}  // namespace
