// The emulated library's robot: cartridges moved between slots, ports and
// drives (loaded into the drive with its unit attention, and written and
// read there), READ ELEMENT STATUS with its options, the refusals, the
// door and the port, fault rules on elements, the state kept across a new
// start of the library, and a drive with a built-in loader.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emul/library.h"
#include "tests/emul/harness.h"

namespace {

using emul_test::Bytes;
using emul_test::Reply;
using emul_test::TempDir;
namespace cdb = emul_test::cdb;

// The tests send SCSI commands through two adapters to an emulated library and compare three views
// of the outcome: the reply, the changer's own element list and the cartridge each drive reports.
// The fixture builds the library, small helpers make the command blocks, and decode() turns a READ
// ELEMENT STATUS reply into elements. A freshly loaded drive answers the next command of each path
// with a unit attention, so a test takes that reply before it works with the drive. These numbers
// are the SCSI targets at which the fixture connects its devices.
constexpr int DRIVE1 = 2, DRIVE2 = 3, CHANGER = 5;
// The fixture sets element counts but no addresses, so these must match the default addresses in
// ChangerConfig. Element n of a type is the base plus n: SLOT + 2 is 0x0402.
constexpr uint16_t ROBOT = 0x0000, SLOT = 0x0400, PORT = 0x0300, DTE = 0x0100;

// Reads n bytes as one big-endian number: 0x01, 0x3A gives 0x013A. Beyond eight bytes the first
// ones are shifted out, and the index is not checked, so the caller must know that the reply is
// long enough.
uint64_t be(const Bytes& b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | b[at + i];
  return v;
}
std::string text(const Bytes& b, size_t at, size_t n) {
  // Fixed-width SCSI text is padded at its end, so only trailing blanks and NULs go. Blanks inside
  // stay, and a field of padding alone becomes "", which the tests read as an empty element.
  std::string s(b.begin() + long(at), b.begin() + long(at + n));
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Each group given to make() is a byte offset, a value and a width that may be left out for one
// byte. The transport is a parameter so that a refusal case can name one that does not exist.
Bytes move(uint16_t src, uint16_t dst, bool invert = false, uint16_t robot = ROBOT) {
  return cdb::make(0xA5, 12, {{2, robot, 2}, {4, src, 2}, {6, dst, 2}, {10, invert ? 1u : 0u}});
}
// The cartridge at src goes to d1, and the one that was in d1 goes to d2.
Bytes exchange(uint16_t src, uint16_t d1, uint16_t d2) {
  return cdb::make(0xA6, 12, {{2, ROBOT, 2}, {4, src, 2}, {6, d1, 2}, {8, d2, 2}});
}
// Opcode 0x2B means this to a changer but LOCATE to a tape drive, so what it does depends on the
// device that gets it.
Bytes position(uint16_t dst, bool invert = false) {
  return cdb::make(0x2B, 10, {{2, ROBOT, 2}, {4, dst, 2}, {8, invert ? 1u : 0u}});
}
// The flag in byte 1 says whether the first address and the count are to be used; the
// whole-library form passes zeros for both.
Bytes init_range(uint8_t op, bool range, uint16_t first, uint16_t count) {
  return cdb::make(op, 10, {{1, range ? 1u : 0u}, {2, first, 2}, {6, count, 2}});
}

// What READ ELEMENT STATUS said, decoded.
struct Status {
  uint16_t first = 0;
  uint16_t count = 0;
  uint32_t available = 0;  // report byte count of the header
  struct Element {
    uint8_t type;
    uint16_t address;
    uint8_t flags;
    uint16_t code;
    bool source_valid;
    uint16_t source;
    std::string volume;
  };
  std::vector<Element> elements;
  std::vector<uint16_t> desc_lens;  // per page
};

// Walks the report: an 8-byte header, then for each element type an 8-byte page header followed by
// its descriptors. The reply must hold at least the first header, and voltag must match what the
// command asked for, because the tag is read at bytes 12 to 43 of a descriptor.
Status decode(const Reply& r, bool voltag) {
  Status s;
  s.first = uint16_t(be(r.data, 0, 2));
  s.count = uint16_t(be(r.data, 2, 2));
  s.available = uint32_t(be(r.data, 5, 3));
  size_t at = 8;
  // The header counts the whole report even when the allocation cut it short, so the walk stops at
  // whichever ends first, the data or the report.
  const size_t end = std::min(r.data.size(), size_t(8 + s.available));
  while (at + 8 <= end) {
    const uint8_t type = r.data[at];
    const uint16_t len = uint16_t(be(r.data, at + 2, 2));
    const size_t bytes = be(r.data, at + 5, 3);
    s.desc_lens.push_back(len);
    // A descriptor is taken only if it lies wholly inside its page and the received data. The test
    // for a zero length keeps the loop from standing still.
    for (size_t d = at + 8; len != 0 && d + len <= at + 8 + bytes && d + len <= end; d += len) {
      Status::Element e{type,
                        uint16_t(be(r.data, d, 2)),
                        r.data[d + 2],
                        uint16_t(be(r.data, d + 4, 2)),
                        (r.data[d + 9] & 0x80) != 0,
                        uint16_t(be(r.data, d + 10, 2)),
                        voltag ? text(r.data, d + 12, 32) : std::string()};
      s.elements.push_back(e);
    }
    // Steps by the byte count of the page and not by the descriptors read, so the next page is
    // found even if this one gave none.
    at += 8 + bytes;
  }
  return s;
}

// Holds one library per test. Commands go through on(), ok() and inventory(), while operator
// actions such as the door and the port are called on changer_ directly. A test may call build()
// again to start over, which makes earlier pointers to drives or changer invalid.
class Robot : public ::testing::Test {
 public:
  void SetUp() override { build(); }

  // Two adapters (initiators 0 and 1) that both see two empty drives and a
  // library of 10 slots holding VOL010 to VOL012, one port; from its saved
  // state when `again`.
  void build(const std::string& extra_fault = {}, bool again = false) {
    // A fatal assertion may stand only in a function that returns void, so the work is in
    // try_build(), which returns the error text. A failure here leaves build() but does not by
    // itself leave the caller.
    ASSERT_EQ(try_build(extra_fault, again), "");
  }
  // The same; what the changer's set-up said when it refused.
  std::string try_build(const std::string& extra_fault, bool again) {
    // Cleared first so that a set-up that fails early leaves no pointer into the library destroyed
    // on the next line.
    changer_ = nullptr;
    lib_.reset();
    // Only the element file is removed; other files in the directory stay. Without this a second
    // build() in one test would start from the places the cartridges had reached. A file that is
    // not there yet does no harm.
    if (!again) std::remove(state_file().c_str());
    lib_ = std::make_unique<emul::Library>();
    emul::Adapter* a[2] = {&lib_->add_adapter("isp", 0), &lib_->add_adapter("isp", 1)};
    emul::TapeOptions t;
    // Otherwise the first command on each path would be answered with a power-on unit attention in
    // place of its result.
    t.power_on_attention = false;
    std::string error;
    const char* serials[] = {"1013000501", "1013000602"};
    emul::ChangerConfig c;
    for (int i = 0; i < 2; ++i) {
      emul::Identity id = emul_test::Rig::identity();
      // The changer's configuration tells the drives apart by an identifier made from this
      // identity, so the two serial numbers must differ.
      id.serial = serials[i];
      drives_[i] = lib_->add_tape_drive(id, dir_.path(), "", t, &error);
      if (drives_[i] == nullptr) return error;
      for (emul::Adapter* hba : a) lib_->connect(*drives_[i], *hba, DRIVE1 + i, 0);
      // The order of this list gives the element addresses: drives_[0] is DTE and drives_[1] is
      // DTE + 1.
      c.drives.push_back({emul::t10_identifier(id), drives_[i]});
    }
    c.storage.count = 10;
    c.import_export.count = 1;
    // Cartridges fill the slots from the first one, so VOL010 is at SLOT, VOL011 at SLOT + 1,
    // VOL012 at SLOT + 2, and SLOT + 3 to SLOT + 9 are empty.
    c.cartridges = {"VOL010", "VOL011", "VOL012"};
    c.state_dir = dir_.path();
    c.state_file = state_file();
    c.media.capacity = 1 << 20;
    c.media.early_warning = 64 << 10;
    changer_ = lib_->add_changer(emul_test::Site::changer_identity(), c, &error);
    if (changer_ == nullptr) return error;
    changer_->set_power_on_attention(false);
    if (!extra_fault.empty()) {
      std::optional<emul::FaultRule> rule;
      if (!emul::parse_fault_line(extra_fault, &rule, &error)) return error;
      changer_->faults().add(*rule);
    }
    for (emul::Adapter* hba : a) lib_->connect(*changer_, *hba, CHANGER, 0);
    return "";
  }

  // Sends to LUN 0 of the target and checks nothing, so it suits commands that should fail and
  // those sent just to take a unit attention.
  Reply on(int target, const Bytes& c, size_t in = 0, int path = 0, Bytes out = {}) {
    emul_test::Send s{c, in, std::move(out)};
    return emul_test::send(*lib_->adapter(path), target, 0, s);
  }
  Reply ok(int target, const Bytes& c, size_t in = 0, int path = 0, Bytes out = {}) {
    Reply r = on(target, c, in, path, std::move(out));
    // A non-fatal check, since this function returns a value. The test goes on after a failure
    // with whatever reply came.
    EXPECT_EQ(r.status, STATUS_GOOD)
        << "sense " << int(r.sense.key) << "/" << std::hex << r.sense.code;
    return r;
  }
  // The defaults ask for all types from address 0 with volume tags. The allocation is ample: the
  // full report of 14 elements takes 8 + 4 * 8 + 14 * 48 = 712 bytes.
  Status inventory(uint8_t type = 0, uint16_t start = 0, uint16_t count = 0xFFFF) {
    return decode(
        ok(CHANGER, cdb::read_element_status(type, start, count, false, 65536, true), 65536), true);
  }
  std::string state_file() const { return dir_.path() + "/changer.elements"; }
  std::string volume_at(uint16_t address) {
    std::optional<emul::ElementView> e = changer_->element(address);
    // The question mark keeps an address that is no element apart from an empty element, whose
    // volume is "".
    return e ? e->volume : "?";
  }

  // Members are destroyed in reverse order, so the directory is still there while the library
  // goes.
  TempDir dir_;
  std::unique_ptr<emul::Library> lib_;
  // Owned by lib_, like changer_; they are good until the next build().
  emul::TapeDrive* drives_[2] = {};
  emul::Changer* changer_ = nullptr;
};

TEST_F(Robot, AMoveLoadsTheCartridgeIntoTheDriveWhereItIsWrittenAndReadOnAnotherDrive) {
  ok(CHANGER, move(SLOT, DTE));
  EXPECT_EQ(drives_[0]->volume(), "VOL010");
  EXPECT_TRUE(drives_[0]->loaded());
  // Each initiator of the drive hears of the new medium once.
  for (int path : {0, 1}) {
    Reply r = on(DRIVE1, cdb::tur(), 0, path);
    EXPECT_EQ(r.sense.key, 0x6) << "path " << path;
    EXPECT_EQ(r.sense.code, 0x2800);
    ok(DRIVE1, cdb::tur(), 0, path);
  }
  const Bytes data = emul_test::pattern(7, 4096);
  ok(DRIVE1, cdb::write6(4096), 0, 0, data);
  ok(DRIVE1, cdb::write_filemarks(1));

  Status s = inventory();
  // Looks an element up by address; one that is not in the report comes back with all its fields
  // zero.
  auto at = [&](uint16_t a) {
    for (const auto& e : s.elements)
      if (e.address == a) return e;
    return Status::Element{};
  };
  EXPECT_EQ(at(SLOT).flags & 0x01, 0) << "the slot is empty";
  EXPECT_EQ(at(DTE).flags & 0x01, 1);
  EXPECT_EQ(at(DTE).volume, "VOL010");
  EXPECT_TRUE(at(DTE).source_valid);
  EXPECT_EQ(at(DTE).source, SLOT);

  // The drive was not told to unload first: the move itself takes the cartridge out of the loaded
  // drive.
  ok(CHANGER, move(DTE, SLOT));
  EXPECT_EQ(drives_[0]->volume(), "");
  EXPECT_EQ(on(DRIVE1, cdb::tur()).sense.code, 0x3A00) << "no medium in the drive";
  ok(CHANGER, move(SLOT, DTE + 1));
  EXPECT_EQ(drives_[1]->volume(), "VOL010");
  on(DRIVE2, cdb::tur());  // the unit attention
  ok(DRIVE2, cdb::rewind());
  Reply r = ok(DRIVE2, cdb::read6(4096), 4096);
  EXPECT_EQ(r.data, data) << "the blocks written on the first drive";
}

TEST_F(Robot, ADriveToDriveMoveHandsTheCartridgeOn) {
  ok(CHANGER, move(SLOT + 2, DTE));
  ok(CHANGER, move(DTE, DTE + 1));
  EXPECT_EQ(drives_[0]->volume(), "");
  EXPECT_EQ(drives_[1]->volume(), "VOL012");
  // The first move set the source to SLOT + 2. The second starts at DTE, yet the drive is not
  // recorded as the source.
  EXPECT_EQ(changer_->element(DTE + 1)->source, SLOT + 2) << "the home slot is kept";
}

// Each case gives a command that must fail with the stated sense, and no cartridge may change
// place. Slots SLOT to SLOT + 2 start full and the others empty, which is what makes a source
// empty or a destination full in the table.
TEST_F(Robot, RefusalsLeaveEveryCartridgeWhereItWas) {
  struct Case {
    const char* what;
    std::function<void(Robot&)> before;
    Bytes cdb;
    uint8_t key;
    uint16_t code;
  } cases[] = {
      {"source empty", {}, move(SLOT + 5, DTE), 0x5, 0x3B0E},
      {"destination full", {}, move(SLOT, SLOT + 1), 0x5, 0x3B0D},
      {"no such element", {}, move(0x0999, DTE), 0x5, 0x2101},
      {"no such destination", {}, move(SLOT, 0x0200), 0x5, 0x2101},
      {"no such transport", {}, move(SLOT, DTE, false, 0x0005), 0x5, 0x2101},
      {"a slot as transport", {}, move(SLOT, DTE, false, SLOT + 9), 0x5, 0x2101},
      {"invert not supported", {}, move(SLOT, DTE, true), 0x5, 0x2400},
      {"door open", [](Robot& t) { EXPECT_EQ(t.changer_->open_door(), 0); }, move(SLOT, DTE), 0x2,
       0x0483},
      {"the drive prevents removal",
       [](Robot& t) {
         // The prevention comes from path 1 of the drive while the move is sent on path 0 of the
         // changer. Path 1 takes its unit attention first, or PREVENT would get that as its answer
         // and not take effect.
         t.ok(CHANGER, move(SLOT + 2, DTE + 1));
         t.on(DRIVE2, cdb::tur(), 0, 1);
         t.ok(DRIVE2, cdb::prevent(1), 0, 1);
       },
       move(DTE + 1, SLOT + 5), 0x5, 0x5303},
      {"exchange: first destination empty", {}, exchange(SLOT, SLOT + 5, SLOT + 6), 0x5, 0x3B0E},
      {"exchange: second destination full", {}, exchange(SLOT, SLOT + 1, SLOT + 2), 0x5, 0x3B0D},
      {"position: no such element", {}, position(0x0999), 0x5, 0x2101},
      {"position: invert", {}, position(SLOT, true), 0x5, 0x2400},
      {"initialize: no such first element", {}, init_range(0x37, true, 0x0999, 1), 0x5, 0x2101},
      {"element type 5", {}, cdb::read_element_status(5, 0, 8, false, 4096), 0x5, 0x2400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new library for each case, because a case may leave the door open or a cartridge in a
    // drive.
    build();
    if (c.before) c.before(*this);
    // Taken after the preparation, so a cartridge which that step moved does not count as a
    // change.
    const std::vector<emul::ElementView> before = changer_->elements();
    Reply r = on(CHANGER, c.cdb, c.cdb[0] == 0xB8 ? 4096 : 0);
    EXPECT_EQ(r.status, STATUS_CHECK);
    EXPECT_EQ(r.sense.key, c.key);
    EXPECT_EQ(r.sense.code, c.code);
    const std::vector<emul::ElementView> after = changer_->elements();
    // Fatal, since the loop below indexes both lists by the size of one.
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].volume, before[i].volume) << i;
  }
}

TEST_F(Robot, ExchangeMovesTheFirstDestinationsCartridgeOnFirst) {
  ok(CHANGER, exchange(SLOT, SLOT + 1, SLOT + 7));
  EXPECT_EQ(volume_at(SLOT), "");
  EXPECT_EQ(volume_at(SLOT + 1), "VOL010");
  EXPECT_EQ(volume_at(SLOT + 7), "VOL011");
  // The second destination may be the source: the two swap.
  ok(CHANGER, exchange(SLOT + 1, SLOT + 7, SLOT + 1));
  EXPECT_EQ(volume_at(SLOT + 1), "VOL011");
  EXPECT_EQ(volume_at(SLOT + 7), "VOL010");
  // Into a drive and out of it in one command.
  ok(CHANGER, move(SLOT + 2, DTE));
  // SLOT + 2 was emptied by the move just before; were it still full, this would be refused as a
  // full second destination.
  ok(CHANGER, exchange(SLOT + 1, DTE, SLOT + 2));
  EXPECT_EQ(drives_[0]->volume(), "VOL011");
  EXPECT_EQ(volume_at(SLOT + 2), "VOL012");
}

TEST_F(Robot, ReadElementStatusHonoursTypeStartCountVoltagAndDvcid) {
  // All types in address order: transport, drives, port, slots; a page per type.
  Status all = inventory();
  // With this layout index 0 is the transport, 1 and 2 the drives, 3 the port and 4 onwards the
  // slots; the checks below rely on it.
  ASSERT_EQ(all.count, 1 + 2 + 1 + 10);
  EXPECT_EQ(all.first, ROBOT);
  std::vector<uint8_t> types;
  for (const auto& e : all.elements)
    if (types.empty() || types.back() != e.type) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<uint8_t>{1, 4, 3, 2}));
  // 12 bytes of status and a 36-byte volume tag field make 48.
  EXPECT_EQ(all.desc_lens, (std::vector<uint16_t>{48, 48, 48, 48}));
  EXPECT_EQ(all.elements.back().volume, "");
  EXPECT_EQ(all.elements[4].volume, "VOL010");
  EXPECT_EQ(all.elements[4].flags, 0x09) << "full, accessible";
  EXPECT_EQ(all.elements[3].flags, 0x38) << "port: import and export enabled, accessible";

  Status slots = inventory(2, SLOT + 1, 3);
  ASSERT_EQ(slots.count, 3);
  EXPECT_EQ(slots.first, SLOT + 1);
  EXPECT_EQ(slots.elements.back().address, SLOT + 3);

  // Without volume tags the descriptors are 12 bytes; with identifiers 52.
  Reply plain = ok(CHANGER, cdb::read_element_status(2, 0, 2, false, 4096), 4096);
  // Byte 10 is byte 2 of the first page header, right after the 8-byte report header.
  EXPECT_EQ(be(plain.data, 10, 2), 12);
  Reply ids = ok(CHANGER, cdb::read_element_status(4, 0, 2, true, 4096), 4096);
  EXPECT_EQ(be(ids.data, 10, 2), 52);
  // The first descriptor begins at 16; 12 bytes of status and a 4-byte identifier header come
  // before the text. Its 34 characters are 8 of vendor, 16 of product and the 10 of the serial
  // number set in try_build().
  EXPECT_EQ(text(ids.data, 16 + 16, 34), "KOVARRO KVX7720-TD4     1013000501");

  // A short allocation: the headers still tell the whole report.
  Reply cut = ok(CHANGER, cdb::read_element_status(0, 0, 0xFFFF, false, 40, true), 4096);
  EXPECT_EQ(4096 - cut.resid, 40);
  EXPECT_EQ(be(cut.data, 2, 2), 14) << "elements available";
  // 32 + 672 = 704; the report header's own 8 bytes are not counted.
  EXPECT_EQ(be(cut.data, 5, 3), 4 * 8 + 14 * 48) << "bytes available";
}

TEST_F(Robot, FaultRulesOnAnElementFireForTheCommandsThatNameIt) {
  // 0x0401 is SLOT + 1. The rule fires for both moves that follow, so times=0 does not wear out
  // after one use.
  build("element=0x0401 op=0xa5 times=0 sense=4/53/01");
  EXPECT_EQ(on(CHANGER, move(SLOT + 1, DTE)).sense.code, 0x5301);
  // SLOT + 1 holds VOL011, so without the rule this would fail as a full destination; the rule is
  // applied ahead of that check.
  EXPECT_EQ(on(CHANGER, move(SLOT + 2, SLOT + 1)).sense.code, 0x5301) << "as destination too";
  ok(CHANGER, move(SLOT, DTE));
  EXPECT_EQ(volume_at(SLOT + 1), "VOL011");
  std::optional<emul::FaultRule> rule;
  std::string error;
  EXPECT_FALSE(emul::parse_fault_line("element=1 drop", &rule, &error));
  EXPECT_EQ(error, "element= goes with a status or sense rule only");
}

TEST_F(Robot, ConditionsOfAnElementShowInItsDescriptor) {
  changer_->set_condition(SLOT + 4, 0x8300);
  Status s = inventory(2, SLOT + 4, 1);
  ASSERT_EQ(s.elements.size(), 1u);
  EXPECT_EQ(s.elements[0].flags & 0x04, 0x04) << "except";
  EXPECT_EQ(s.elements[0].code, 0x8300);
}

// A prevention ends with the connection of the initiator that made it: a
// path that dies no longer keeps the door shut.
TEST_F(Robot, APathThatDiesEndsItsPrevention) {
  ok(CHANGER, cdb::prevent(1));
  ok(CHANGER, cdb::prevent(1), 0, 1);
  changer_->drop_path(0, CMD_INCOMPLETE);
  // Preventions are kept per path: ending one leaves the other in force, and the door opens only
  // when none is left.
  EXPECT_EQ(changer_->open_door(), EBUSY) << "the other path still prevents";
  changer_->drop_path(1, CMD_INCOMPLETE);
  EXPECT_EQ(changer_->open_door(), 0);
}

TEST_F(Robot, TheDoorAndThePortAnswerToPreventionAndTellEveryInitiator) {
  ok(CHANGER, cdb::prevent(1), 0, 1);
  EXPECT_EQ(changer_->open_door(), EBUSY);
  EXPECT_EQ(changer_->port_insert(0, "VOL099"), EBUSY);
  ok(CHANGER, cdb::prevent(0), 0, 1);
  ASSERT_EQ(changer_->open_door(), 0);
  EXPECT_EQ(on(CHANGER, init_range(0x07, false, 0, 0)).sense.code, 0x0483);
  changer_->close_door();
  // Closing the door leaves a unit attention on each path. Both are taken here, so the one found
  // after the port insertion is known to be new.
  for (int path : {0, 1}) EXPECT_EQ(on(CHANGER, cdb::tur(), 0, path).sense.code, 0x2800);

  EXPECT_EQ(changer_->port_insert(0, "VOL010"), EINVAL) << "that volume is in a slot";
  // Succeeds right after a refused insertion, which shows that the refusal left the port empty.
  ASSERT_EQ(changer_->port_insert(0, "VOL099"), 0);
  EXPECT_EQ(changer_->port_insert(0, "VOL098"), EEXIST);
  EXPECT_EQ(on(CHANGER, cdb::tur()).sense.code, 0x2801);
  Status port = inventory(3);
  ASSERT_EQ(port.elements.size(), 1u);
  EXPECT_EQ(port.elements[0].flags & 0x03, 0x03) << "full, imported";
  ok(CHANGER, move(PORT, SLOT + 9));
  ok(CHANGER, move(SLOT + 1, PORT));
  // The second bit tells who filled the port: set after an insertion by the operator, clear when
  // the robot put the cartridge there.
  EXPECT_EQ(inventory(3).elements[0].flags & 0x03, 0x01) << "exported";
  std::string out;
  ASSERT_EQ(changer_->port_remove(0, &out), 0);
  EXPECT_EQ(out, "VOL011");
  EXPECT_EQ(changer_->port_remove(0, &out), ENOENT);
}

TEST_F(Robot, ALibraryWithABarcodeReaderSaysSoInItsInquiryData) {
  Reply inq = ok(CHANGER, cdb::inquiry(false, 0, 96), 96);
  EXPECT_EQ(inq.data[6] & 0x20, 0x20) << "a barcode reader";
  EXPECT_EQ(inq.data[55] & 0x01, 0x01);
  emul::ChangerConfig c;
  c.barcode = false;
  std::string error;
  std::unique_ptr<emul::Changer> plain =
      emul::Changer::make(emul_test::Site::changer_identity(), c, &error);
  ASSERT_NE(plain, nullptr) << error;
  plain->set_power_on_attention(false);
  plain->add_initiator(0);
  emul::Command cmd(cdb::inquiry(false, 0, 96), 0);
  uint8_t data[96];
  cmd.data_in = data;
  plain->execute(cmd);
  EXPECT_EQ(data[6] & 0x20, 0);
  EXPECT_EQ(data[55] & 0x01, 0);
}

TEST_F(Robot, InitializeElementStatusTakesBothRangeForms) {
  for (uint8_t op : {0x37, 0xE7}) {
    ok(CHANGER, init_range(op, true, SLOT, 10));
    ok(CHANGER, init_range(op, false, 0, 0));
  }
  ok(CHANGER, init_range(0x07, false, 0, 0));
}

TEST_F(Robot, TheStateOutlivesTheLibraryAndTheDrivesHoldWhatItSays) {
  ok(CHANGER, move(SLOT, DTE + 1));
  ok(CHANGER, move(SLOT + 1, SLOT + 8));
  on(DRIVE2, cdb::tur());  // the unit attention
  ok(DRIVE2, cdb::write6(512), 0, 0, emul_test::pattern(3, 512));
  ok(DRIVE2, cdb::write_filemarks(1));
  // Drives and changer are all made anew; what is checked below can come only from the files in
  // dir_.
  build({}, true);  // the host starts again on the same state directory
  EXPECT_EQ(volume_at(SLOT), "");
  EXPECT_EQ(volume_at(SLOT + 8), "VOL011");
  EXPECT_EQ(volume_at(DTE + 1), "VOL010");
  EXPECT_EQ(changer_->element(DTE + 1)->source, SLOT);
  EXPECT_EQ(drives_[1]->volume(), "VOL010");
  EXPECT_EQ(on(DRIVE2, cdb::tur()).sense.code, 0x2800) << "loaded again at the start";
  ok(DRIVE2, cdb::rewind());
  EXPECT_EQ(ok(DRIVE2, cdb::read6(512), 512).data, emul_test::pattern(3, 512));

  // A state that names an element the library no longer has is refused.
  {
    std::ofstream f(state_file(), std::ios::app);
    // Appended while the old library still lives. The block closes the file before try_build()
    // destroys that library and a new one reads the state.
    f << "0x0999 VOL077 - 0 0\n";
  }
  const std::string error = try_build({}, true);
  EXPECT_NE(error.find("0x0999 is no element of the library"), std::string::npos) << error;
}

// Calls Changer::make directly with one setting of the default configuration spoilt. The defaults
// give 20 slots from 0x0400, so a port at 0x0405 overlaps them and 21 cartridges are one too many.
// Twenty slots from 0xFFF0 would end at 0x10003, beyond 16 bits.
TEST(RobotSetup, ADescriptionThatDoesNotHoldTogetherIsRefused) {
  struct Case {
    const char* what;
    std::function<void(emul::ChangerConfig&)> edit;
    const char* error;
  } cases[] = {
      {"overlap",
       [](emul::ChangerConfig& c) {
         c.import_export = {0x0405, 2};
       },
       "two elements at address 0x0405"},
      {"too many cartridges", [](emul::ChangerConfig& c) { c.cartridges.assign(21, "X"); },
       "21 cartridges for 20"},
      {"a volume twice",
       [](emul::ChangerConfig& c) {
         c.cartridges = {"A1", "A1"};
       },
       "volume A1 is in two places"},
      {"a bad tag", [](emul::ChangerConfig& c) { c.cartridges = {"A 1"}; }, "volume tag \"A 1\""},
      {"past the end",
       [](emul::ChangerConfig& c) {
         c.storage = {0xFFF0, 20};
       },
       "run past address 0xffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emul::ChangerConfig config;
    c.edit(config);
    std::string error;
    EXPECT_EQ(emul::Changer::make(emul_test::Site::changer_identity(), config, &error), nullptr);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// A drive with a built-in loader: the drive is its data transfer element.
TEST(Loader, TheDriveMovesCartridgesFromItsMagazineIntoItself) {
  TempDir dir;
  emul::Library lib;
  emul::Adapter& hba = lib.add_adapter("isp", 0);
  emul::Identity id = emul_test::Rig::identity();
  id.changer = true;
  emul::TapeOptions t;
  t.power_on_attention = false;
  std::string error;
  emul::TapeDrive* drive = lib.add_tape_drive(id, dir.path(), "VOL003", t, &error);
  ASSERT_NE(drive, nullptr) << error;
  emul::ChangerConfig c;
  c.storage.count = 4;
  c.cartridges = {"VOL004"};
  // Just the identifier is given and no drive pointer: the element is the drive on which
  // add_loader() is called.
  c.drives = {{emul::t10_identifier(id)}};
  c.state_dir = dir.path();
  ASSERT_TRUE(drive->add_loader(c, &error)) << error;
  ASSERT_EQ(lib.connect(*drive, hba, DRIVE1, 0), 0);

  // Tape and changer commands share one target and LUN.
  auto on = [&](const Bytes& b, size_t in = 0) { return emul_test::send(hba, DRIVE1, 0, {b, in}); };
  Reply page = on(cdb::mode_sense6(0x1D), 255);
  ASSERT_EQ(page.status, STATUS_GOOD);
  // Skips the 4-byte header and the block descriptors, whose length is in byte 3, to reach the
  // count at byte 16 of the page.
  EXPECT_EQ(be(page.data, 4 + page.data[3] + 16, 2), 1) << "one data transfer element";
  EXPECT_EQ(on(cdb::locate10(0)).status, STATUS_GOOD) << "0x2B is LOCATE on the drive";

  EXPECT_EQ(on(move(DTE, SLOT + 1)).status, STATUS_GOOD);
  EXPECT_EQ(drive->volume(), "");
  EXPECT_EQ(on(move(SLOT, DTE)).status, STATUS_GOOD);
  EXPECT_EQ(drive->volume(), "VOL004");
  EXPECT_EQ(on(cdb::tur()).sense.code, 0x2800);
  EXPECT_EQ(on(cdb::tur()).status, STATUS_GOOD);
  Status s = decode(on(cdb::read_element_status(0, 0, 10, false, 4096, true), 4096), true);
  // One transport, one drive and four slots; no port was configured. Index 2 is therefore SLOT and
  // index 3 is SLOT + 1, where VOL003 was put.
  ASSERT_EQ(s.count, 1 + 1 + 4);
  EXPECT_EQ(s.elements[1].volume, "VOL004");
  EXPECT_EQ(s.elements[3].volume, "VOL003");

  // Prevention on the drive keeps its cartridge in.
  EXPECT_EQ(on(cdb::prevent(1)).status, STATUS_GOOD);
  // SLOT has been empty since VOL004 left it, so the prevention is the one reason for this
  // refusal.
  EXPECT_EQ(on(move(DTE, SLOT)).sense.code, 0x5303);
}

}  // namespace
