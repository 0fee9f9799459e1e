// What a device tells about itself: standard INQUIRY and the VPD pages, read
// the way the driver reads them.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/emul/harness.h"

namespace emul_test {
namespace {

// Takes exactly `n` bytes, zeros and trailing blanks included, so a comparison also checks a
// field's padding. The range must lie inside `d`, as nothing here checks it.
std::string text(const Bytes& d, size_t at, size_t n) {
  return std::string(reinterpret_cast<const char*>(d.data() + at), n);
}

// A device with the given identity on one adapter.
struct OneDevice {
  explicit OneDevice(const emul::Identity& id) {
    emul::TapeOptions t;
    // With the attention off, the first command sent meets no pending condition. The test about
    // unit attention builds its own device for that reason.
    t.power_on_attention = false;
    std::string error;
    drive = lib.add_tape_drive(id, dir.path(), "", t, &error);
    adapter = &lib.add_adapter("fp", 0);
    lib.connect(*drive, *adapter, 0, 0);
  }
  // `alloc` goes into the command and limits what the device sends, while `window` is the host's
  // room for the data. They are separate so that a test can make the device send more than the
  // host can hold.
  Reply inquiry(bool evpd, uint8_t page, uint16_t alloc = 255, size_t window = 255) {
    return send(*adapter, 0, 0, {cdb::inquiry(evpd, page, alloc), window});
  }
  // Members are destroyed in reverse order, so the directory outlives the library whose drive was
  // given its path. The two pointers below refer to objects obtained from `lib` and are for use
  // while it exists.
  TempDir dir;
  emul::Library lib;
  emul::TapeDrive* drive = nullptr;
  emul::Adapter* adapter = nullptr;
};

TEST(EmulInquiry, StandardDataCarriesTheIdentityAtItsOffsets) {
  OneDevice d(Rig::identity());
  Reply r = d.inquiry(false, 0);
  ASSERT_EQ(r.status, STATUS_GOOD);
  EXPECT_EQ(r.data[0], 0x01);  // sequential access
  EXPECT_EQ(r.data[1], 0x80);  // removable
  EXPECT_EQ(r.data[3] & 0x0F, 0x02);
  // Byte 4 counts the bytes that follow it, so adding 5 gives the whole reply. For the 96 bytes
  // this identity yields, byte 4 is 91 and the residue is 159.
  EXPECT_EQ(r.data[4] + 5u, 255u - static_cast<size_t>(r.resid));
  EXPECT_EQ(text(r.data, 8, 8), "KOVARRO ");
  // Identity fields are left-aligned and filled with blanks: the 11 characters of the product name
  // are followed by 5 blanks to make 16.
  EXPECT_EQ(text(r.data, 16, 16), "KVX7720-TD4     ");
  EXPECT_EQ(text(r.data, 32, 4), "B5Q1");
  // These two bits are the changer and wide-bus options, clear in the default identity. The next
  // test turns each of them on.
  EXPECT_EQ(r.data[6] & 0x08, 0);
  EXPECT_EQ(r.data[7] & 0x20, 0);
}

// Each case changes one field of the default identity and compares the bytes at one offset. The
// comparison covers whole bytes, so the changer case needs byte 6 to be exactly 0x08, with no
// other bit set.
TEST(EmulInquiry, OptionsSetTheirBits) {
  struct Case {
    const char* what;
    void (*set)(emul::Identity&);
    size_t offset;
    std::string expect;
  } cases[] = {
      {"changer bit", [](emul::Identity& i) { i.changer = true; }, 6, "\x08"},
      {"wide bus", [](emul::Identity& i) { i.wide_bus = true; }, 7, "\x20"},
      {"serial at byte 38", [](emul::Identity& i) { i.serial_in_inquiry = true; }, 38, "1013000123  "},
      {"device type", [](emul::Identity& i) { i.device_type = 8; }, 0, "\x08"},
      {"vendor text at byte 36", [](emul::Identity& i) { i.vendor_specific = "2.10.0007"; }, 36, "2.10.0007"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emul::Identity id = Rig::identity();
    c.set(id);
    OneDevice d(id);
    Reply r = d.inquiry(false, 0);
    ASSERT_EQ(r.status, STATUS_GOOD);
    EXPECT_EQ(text(r.data, c.offset, c.expect.size()), c.expect);
  }
}

// The device sends the smaller of the allocation length and its 96 bytes, and the residue is the
// window less that. Asking for 1000 leaves 904. In the last case 96 bytes meet a window of 40, so
// the window is full, the residue is 0 and the reason reports the overrun.
TEST(EmulInquiry, AllocationLengthAndWindowBoundTheTransfer) {
  OneDevice d(Rig::identity());
  struct Case {
    uint16_t alloc;
    size_t window;
    uint8_t reason;
    ssize_t resid;
  } cases[] = {
      {36, 255, CMD_CMPLT, 255 - 36},
      {5, 5, CMD_CMPLT, 0},
      {0, 16, CMD_CMPLT, 16},
      {1000, 1000, CMD_CMPLT, 1000 - 96},
      {255, 40, CMD_DATA_OVR, 0},  // the device would send more than the window holds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alloc);
    Reply r = d.inquiry(false, 0, c.alloc, c.window);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.resid, c.resid);
  }
}

TEST(EmulInquiry, SerialNumberPage) {
  OneDevice d(Rig::identity());
  Reply r = d.inquiry(true, 0x80);
  ASSERT_EQ(r.status, STATUS_GOOD);
  EXPECT_EQ(r.data[1], 0x80);
  // The page length leaves out the four header bytes, so ten digits make a reply of 14 bytes and a
  // residue of 241.
  EXPECT_EQ(r.data[3], 10);
  EXPECT_EQ(text(r.data, 4, 10), "1013000123");
  EXPECT_EQ(r.resid, 255 - 14);
}

// Byte 3 of the page counts the page codes listed after the header. An identity with a form adds
// 0xC0, giving five codes. Clearing the form leaves four, and the changer type also drops 0x86,
// leaving three.
TEST(EmulInquiry, SupportedPagesFollowTheIdentity) {
  emul::Identity with = Rig::identity(), without = Rig::identity();
  without.form.clear();
  OneDevice a(with), b(without);
  Reply ra = a.inquiry(true, 0);
  EXPECT_EQ(Bytes(ra.data.begin(), ra.data.begin() + 9),
            (Bytes{0x01, 0x00, 0, 5, 0x00, 0x80, 0x83, 0x86, 0xC0}));
  Reply rb = b.inquiry(true, 0);
  EXPECT_EQ(Bytes(rb.data.begin(), rb.data.begin() + 8), (Bytes{0x01, 0x00, 0, 4, 0x00, 0x80, 0x83, 0x86}));
  // A changer has no extended inquiry page.
  emul::Identity changer = without;
  changer.device_type = 0x08;
  OneDevice c(changer);
  Reply rc = c.inquiry(true, 0);
  EXPECT_EQ(Bytes(rc.data.begin(), rc.data.begin() + 7), (Bytes{0x08, 0x00, 0, 3, 0x00, 0x80, 0x83}));
  // The list and the pages must agree: a page left out of the list is also refused when asked for
  // directly.
  Reply c0 = b.inquiry(true, 0xC0);
  EXPECT_EQ(c0.status, STATUS_CHECK);
  EXPECT_EQ(c0.sense.code, emul::asc::INVALID_FIELD_IN_CDB);
}

TEST(EmulInquiry, FormPageCarriesTheFormAtBytes35And36) {
  for (const char* form : {"hh", "fh", "hl"}) {
    emul::Identity id = Rig::identity();
    id.form = form;
    OneDevice d(id);
    Reply r = d.inquiry(true, 0xC0);
    ASSERT_EQ(r.status, STATUS_GOOD);
    EXPECT_EQ(text(r.data, 35, 2), form);
    // Bytes 35 and 36 must lie within the length the page states, so a page has to span at least
    // 37 bytes with its header. The text comparison alone would not show that.
    EXPECT_GE(r.data[3] + 4, 37);
  }
}

// The walk over the designation descriptors that identification makes.
struct Walked {
  // 1 stands for a vendor designator only, 2 for a name designator with protocol 0, 3 for one with
  // protocol 6. It stays 0 if none of these is met.
  int iface = 0;
  uint64_t wwnn = 0, wwpn = 0;
};
// Descriptors start after the 4-byte page header, and each has a 4-byte header of its own whose
// last byte is the designator length. A 34-byte vendor designator thus moves `o` by 38. The second
// loop condition keeps a descriptor's header inside the buffer even if the page length claims
// more.
Walked walk_device_id(const Bytes& p) {
  Walked w;
  for (size_t o = 0; o < p[3] && 4 + o + 4 <= p.size(); o += p[4 + o + 3] + 4u) {
    const uint8_t* d = &p[4 + o];
    int protocol = d[0] >> 4, assoc = (d[1] >> 4) & 3, type = d[1] & 0x0F, n = d[3];
    // Later descriptors overwrite earlier results. The vendor designator comes first in the page,
    // so a name designator after it replaces the 1; in the opposite order the 1 would win.
    if (type == 1) w.iface = 1;
    if (protocol == 0 && type == 3) w.iface = 2;
    if (protocol == 6 && type == 3) w.iface = 3;
    if ((protocol == 0 || protocol == 6) && type == 3) {
      const uint64_t v = get_be(std::span(d + 4, size_t(std::min(n, 8))));
      // The association tells the two names apart: 0 belongs to the logical unit and gives the
      // node name, 1 belongs to the port.
      if (assoc == 0) w.wwnn = v;
      if (assoc == 1) w.wwpn = v;
    }
  }
  return w;
}

TEST(EmulInquiry, DeviceIdentificationPageGivesInterfaceAndWorldWideNames) {
  struct Case {
    const char* what;
    uint8_t protocol;
    uint64_t wwnn, wwpn;
    int iface;
  } cases[] = {
      {"fibre channel", 0, 0x500507630F000123ull, 0x500507630F400123ull, 2},
      {"serial attached", 6, 0x5000E11100000001ull, 0x5000E11100000002ull, 3},
      {"parallel: vendor designator only", 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emul::Identity id = Rig::identity();
    id.protocol = c.protocol;
    id.wwnn = c.wwnn;
    id.wwpn = c.wwpn;
    OneDevice d(id);
    Reply r = d.inquiry(true, 0x83);
    ASSERT_EQ(r.status, STATUS_GOOD);
    ASSERT_EQ(r.data[1], 0x83);
    EXPECT_EQ(r.resid, 255 - (r.data[3] + 4));
    // The vendor designator comes first: vendor, product, serial.
    EXPECT_EQ(r.data[5] & 0x0F, 1);
    // The text starts at 8, after the page header and the descriptor header of four bytes each.
    // Its length is 8 for the vendor, 16 for the product and 10 for the serial number.
    EXPECT_EQ(text(r.data, 8, 34), "KOVARRO KVX7720-TD4     1013000123");
    Walked w = walk_device_id(r.data);
    EXPECT_EQ(w.iface, c.iface);
    EXPECT_EQ(w.wwnn, c.wwnn);
    EXPECT_EQ(w.wwpn, c.wwpn);
  }
}

TEST(EmulInquiry, AnsweredWhileUnitAttentionPending) {
  emul::Identity id = Rig::identity();
  TempDir dir;
  emul::Library lib;
  std::string error;
  emul::TapeDrive* drive = lib.add_tape_drive(id, dir.path(), "", {}, &error);
  emul::Adapter& a = lib.add_adapter("isp", 0);
  lib.connect(*drive, a, 0, 0);
  EXPECT_EQ(send(a, 0, 0, {cdb::inquiry(false, 0), 255}).status, STATUS_GOOD);
  EXPECT_EQ(send(a, 0, 0, {cdb::inquiry(true, 0x80), 255}).status, STATUS_GOOD);
  // INQUIRY has left the attention pending, so the first TEST UNIT READY receives it and thereby
  // clears it. The second one gets past it to the drive's real state, which has no cartridge
  // loaded.
  Reply r = send(a, 0, 0, {cdb::tur()});
  EXPECT_EQ(r.sense.key, emul::key::UNIT_ATTENTION);
  EXPECT_EQ(r.sense.code, emul::asc::POWER_ON_RESET);
  EXPECT_EQ(send(a, 0, 0, {cdb::tur()}).sense.code, emul::asc::MEDIUM_NOT_PRESENT);
}

}  // namespace
}  // namespace emul_test

namespace emul_test {
namespace {

// Mode pages are data a device is given: sensed as current, changeable or
// default values, selected within the changeable bits.
TEST(EmulModePages, SensedAndSelectedAsData) {
  RigOptions o;
  o.tape.standard_pages = false;  // only the page added here
  Rig rig(o);
  emul::ModePage p;
  p.code = 0x10;
  // A page's bytes include its code and length. The changeable mask leaves those two at zero, yet
  // sensing the mask must return 0x10 and 0x06 there, as the second row below expects.
  p.current = {0x10, 0x06, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00};
  p.changeable = {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00};
  p.defaults = {0x10, 0x06, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00};
  rig.drive->add_mode_page(p);

  struct Sensed {
    // Page control selects which set of values is sensed: 0 for current, 1 for changeable, 2 for
    // default.
    uint8_t page, pc;
    Bytes page_bytes;  // after the header and the block descriptor
  } sensed[] = {
      {0x10, 0, p.current},
      {0x10, 1, {0x10, 0x06, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00}},
      {0x10, 2, p.defaults},
      {0x3F, 0, p.current},
  };
  for (const Sensed& c : sensed) {
    SCOPED_TRACE(::testing::Message() << "page " << int(c.page) << " pc " << int(c.pc));
    Reply r = rig.on(0, {cdb::mode_sense6(c.page, 255, false, c.pc), 255});
    ASSERT_EQ(r.status, STATUS_GOOD);
    // The length byte does not count itself: 4 header bytes, 8 of block descriptor and 8 of page,
    // less 1, make 19. The page therefore starts at byte 12. The same 19 for page 0x3F shows that
    // the drive has no other page.
    EXPECT_EQ(r.data[0], 4 + 8 + 8 - 1);
    EXPECT_EQ(Bytes(r.data.begin() + 12, r.data.begin() + 20), c.page_bytes);
  }

  // The rows share one drive and depend on their order. The first stores 0x20 in byte 5, and each
  // later one is refused and must leave that 0x20 in place.
  struct Selected {
    const char* what;
    Bytes page;
    uint8_t status;
    uint16_t code;
    uint8_t byte5_after;
  } selected[] = {
      {"changeable byte", {0x10, 0x06, 0, 0, 0, 0x20, 0, 0}, STATUS_GOOD, 0, 0x20},
      {"bit outside the mask", {0x10, 0x06, 0, 0x01, 0, 0x30, 0, 0}, STATUS_CHECK,
       emul::asc::INVALID_FIELD_IN_PARAMETERS, 0x20},
      {"wrong page length", {0x10, 0x04, 0, 0, 0, 0x30}, STATUS_CHECK, emul::asc::INVALID_FIELD_IN_PARAMETERS, 0x20},
      {"page the drive lacks", {0x0F, 0x06, 0, 0, 0, 0, 0, 0}, STATUS_CHECK,
       emul::asc::INVALID_FIELD_IN_PARAMETERS, 0x20},
      {"page cut short", {0x10, 0x06, 0, 0}, STATUS_CHECK, emul::asc::PARAMETER_LIST_LENGTH, 0x20},
  };
  for (const Selected& c : selected) {
    SCOPED_TRACE(c.what);
    // The list begins with 12 bytes of header and block descriptor. A full page makes it 20 bytes,
    // while the page cut short ends at 16 although its length byte promises 8 page bytes in all.
    Bytes list = mode_list(0);
    list.insert(list.end(), c.page.begin(), c.page.end());
    Reply r = rig.on(0, {cdb::mode_select6(static_cast<uint8_t>(list.size())), 0, list});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.sense.code, c.code);
    Reply now = rig.on(0, {cdb::mode_sense6(0x10), 255});
    EXPECT_EQ(now.data[12 + 5], c.byte5_after);
  }
}

}  // namespace
}  // namespace emul_test
