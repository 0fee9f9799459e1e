// The changer and the gateway as attach-time identification reads them:
// INQUIRY and its pages, TEST UNIT READY, the changer's element address
// page and drive identifiers, the gateway's LUN list and routes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/emul/harness.h"

namespace emul_test {
namespace {

using emul::asc::INVALID_FIELD_IN_CDB;
namespace key = emul::key;

uint64_t be(const Bytes& d, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | d.at(at + i);
  return v;
}
std::string text(const Bytes& d, size_t at, size_t n) { return std::string(d.begin() + long(at), d.begin() + long(at + n)); }
Bytes slice(const Bytes& d, size_t at, size_t n) { return Bytes(d.begin() + long(at), d.begin() + long(at + n)); }

// The field pointer of fixed-format ILLEGAL REQUEST sense: SKSV, C/D, byte.
void expect_cdb_field(const Reply& r, uint16_t at) {
  ASSERT_EQ(r.status, STATUS_CHECK);
  EXPECT_EQ(r.sense.key, key::ILLEGAL_REQUEST);
  EXPECT_EQ(r.sense.code, INVALID_FIELD_IN_CDB);
  ASSERT_GE(r.arq_sense.size(), 18u);
  EXPECT_EQ(r.arq_sense[15] & 0xC0, 0xC0) << "SKSV and C/D";
  EXPECT_EQ(be(r.arq_sense, 16, 2), at) << "field pointer";
}

class EmulIdentity : public ::testing::Test {
 protected:
  Site site;
};

TEST_F(EmulIdentity, EachDeviceAnswersInquiryAndTestUnitReady) {
  struct Case {
    int target;
    uint8_t type;
    bool removable;
    const char* product;
    const char* serial;
  } cases[] = {
      {Site::DRIVE, 0x01, true, "KVX7720-TD4     ", "1013000123"},
      {Site::CHANGER, 0x08, true, "KVL3584-L22     ", "7800123"},
      {Site::GATEWAY, 0x0C, false, "KVG2108-G07     ", "G7000042"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    Reply tur = site.on(c.target, {cdb::tur()});
    EXPECT_EQ(tur.status, STATUS_GOOD);
    Reply std_inq = site.on(c.target, {cdb::inquiry(false, 0, 96), 96});
    ASSERT_EQ(std_inq.status, STATUS_GOOD);
    EXPECT_EQ(std_inq.data[0] & 0x1F, c.type);
    EXPECT_EQ((std_inq.data[1] & 0x80) != 0, c.removable);
    EXPECT_EQ(text(std_inq.data, 8, 8), "KOVARRO ");
    EXPECT_EQ(text(std_inq.data, 16, 16), c.product);

    Reply list = site.on(c.target, {cdb::inquiry(true, 0x00), 255});
    ASSERT_EQ(list.status, STATUS_GOOD);
    EXPECT_EQ(list.data[0] & 0x1F, c.type) << "peripheral type in the page too";
    EXPECT_EQ(slice(list.data, 4, 3), (Bytes{0x00, 0x80, 0x83}));

    Reply serial = site.on(c.target, {cdb::inquiry(true, 0x80), 255});
    ASSERT_EQ(serial.status, STATUS_GOOD);
    EXPECT_EQ(text(serial.data, 4, serial.data[3]), c.serial);

    Reply ids = site.on(c.target, {cdb::inquiry(true, 0x83), 255});
    ASSERT_EQ(ids.status, STATUS_GOOD);
    EXPECT_EQ(ids.data[5] & 0x0F, 1) << "T10 vendor identification first";
    EXPECT_EQ(text(ids.data, 8, 24 + std::string(c.serial).size()),
              "KOVARRO " + std::string(c.product) + c.serial);
  }
}

TEST_F(EmulIdentity, ChangerReportsItsElementAddressAssignment) {
  const Bytes page = {0x1D, 0x12, 0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x00, 20,
                      0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00};
  Reply six = site.on(Site::CHANGER, {cdb::mode_sense6(0x1D), 255});
  ASSERT_EQ(six.status, STATUS_GOOD);
  EXPECT_EQ(six.data[0], 3 + page.size());
  EXPECT_EQ(six.data[3], 0) << "no block descriptor";
  EXPECT_EQ(slice(six.data, 4, page.size()), page);

  Reply ten = site.on(Site::CHANGER, {cdb::mode_sense10(0x1D, 255), 255});
  ASSERT_EQ(ten.status, STATUS_GOOD);
  EXPECT_EQ(be(ten.data, 0, 2), 6 + page.size());
  EXPECT_EQ(slice(ten.data, 8, page.size()), page);

  Reply mask = site.on(Site::CHANGER, {cdb::mode_sense6(0x1D, 255, false, 1), 255});
  EXPECT_EQ(slice(mask.data, 4, 4), (Bytes{0x1D, 0x12, 0, 0})) << "nothing changeable";

  Reply other = site.on(Site::CHANGER, {cdb::mode_sense6(0x10), 255});
  expect_cdb_field(other, 2);
}

TEST_F(EmulIdentity, ChangerReadsItsDrivesWithDeviceIdentifiers) {
  struct Case {
    const char* what;
    Bytes cdb;
    uint8_t type;
    uint16_t first;
    uint16_t count;
    size_t desc_len;
    std::vector<std::string> serials;
  } cases[] = {
      {"all drives", cdb::read_element_status(4, 0, 8, true, 4096), 4, 0x100, 2, 52,
       {"1013000123", "1013000456"}},
      {"from the second", cdb::read_element_status(4, 0x101, 8, true, 4096), 4, 0x101, 1, 52,
       {"1013000456"}},
      {"all types from the drives", cdb::read_element_status(0, 0x100, 1, true, 4096), 4, 0x100, 1, 52,
       {"1013000123"}},
      {"with volume tags", cdb::read_element_status(4, 0, 8, true, 4096, true), 4, 0x100, 2, 88,
       {"1013000123", "1013000456"}},
      {"without identifiers", cdb::read_element_status(4, 0, 8, false, 4096), 4, 0x100, 2, 12, {}},
      {"storage: no identifier", cdb::read_element_status(2, 0, 8, true, 4096), 2, 0x400, 8, 52, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = site.on(Site::CHANGER, {c.cdb, 4096});
    ASSERT_EQ(r.status, STATUS_GOOD);
    EXPECT_EQ(be(r.data, 0, 2), c.first);
    EXPECT_EQ(be(r.data, 2, 2), c.count);
    size_t body = c.count * c.desc_len;
    EXPECT_EQ(be(r.data, 5, 3), c.count ? 8 + body : 0) << "report byte count";
    EXPECT_EQ(4096 - r.resid, c.count ? 16 + body : 8) << "bytes sent";
    if (c.count == 0) continue;
    EXPECT_EQ(r.data[8], c.type) << "element type";
    EXPECT_EQ(be(r.data, 10, 2), c.desc_len);
    EXPECT_EQ(be(r.data, 13, 3), body);
    for (size_t i = 0; i < c.serials.size(); ++i) {
      size_t d = 16 + i * c.desc_len;
      size_t id = d + (c.desc_len == 88 ? 12 + 36 : 12);
      EXPECT_EQ(be(r.data, d, 2), c.first + i) << "element address";
      EXPECT_EQ(r.data[id + 1] & 0x0F, 1) << "T10 vendor identifier";
      EXPECT_EQ(r.data[id + 3], 24 + c.serials[i].size());
      EXPECT_EQ(text(r.data, id + 4, 24 + c.serials[i].size()), "KOVARRO KVX7720-TD4     " + c.serials[i]);
    }
  }
  expect_cdb_field(site.on(Site::CHANGER, {cdb::read_element_status(5, 0, 8, true, 4096), 4096}), 1);
}

TEST_F(EmulIdentity, GatewayListsItsLunsAndRoutesEach) {
  Reply list = site.on(Site::GATEWAY, {cdb::report_luns(2072), 2072});
  ASSERT_EQ(list.status, STATUS_GOOD);
  EXPECT_EQ(be(list.data, 0, 4), 24u);
  EXPECT_EQ(2072 - list.resid, 32);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(be(list.data, 8 + 8 * i, 8), uint64_t{Site::gateway_map()[i].lun} << 48);

  for (const emul::LunRoute& route : Site::gateway_map()) {
    SCOPED_TRACE(route.lun);
    Reply r = site.on(Site::GATEWAY, {cdb::maintenance_in(route.lun, 70), 70});
    ASSERT_EQ(r.status, STATUS_GOOD);
    EXPECT_EQ(be(r.data, 4, 2), route.lun);
    EXPECT_EQ(r.data[6], route.bus);
    EXPECT_EQ(r.data[7], route.target);
    EXPECT_EQ(be(r.data, 8, 2), route.device_lun);
  }
  expect_cdb_field(site.on(Site::GATEWAY, {cdb::maintenance_in(3), 70}), 4);
  expect_cdb_field(site.on(Site::GATEWAY, {cdb::maintenance_in(1, 70, 0x1D), 70}), 1);

  Reply read = site.on(Site::GATEWAY, {cdb::read6(10), 10});
  ASSERT_EQ(read.status, STATUS_CHECK);
  EXPECT_EQ(read.sense.code, emul::asc::INVALID_OPCODE);
}

TEST_F(EmulIdentity, DevicesWithoutAMapListTheirOwnLun) {
  for (int target : {Site::DRIVE, Site::CHANGER}) {
    Reply r = site.on(target, {cdb::report_luns(), 64});
    ASSERT_EQ(r.status, STATUS_GOOD);
    EXPECT_EQ(be(r.data, 0, 4), 8u);
    EXPECT_EQ(be(r.data, 8, 8), 0u);
    expect_cdb_field(site.on(target, {cdb::make(0xA0, 12, {{2, 3}, {6, 64, 4}}), 64}), 2);
  }
  expect_cdb_field(site.on(Site::DRIVE, {cdb::maintenance_in(0), 70}), 4);
}

TEST_F(EmulIdentity, UnitAttentionPassesReportLunsAndWaitsForTheNextCommand) {
  site.gateway->post_unit_attention(emul::ANY, emul::asc::POWER_ON_RESET);
  EXPECT_EQ(site.on(Site::GATEWAY, {cdb::report_luns(), 64}).status, STATUS_GOOD);
  Reply tur = site.on(Site::GATEWAY, {cdb::tur()});
  ASSERT_EQ(tur.status, STATUS_CHECK);
  EXPECT_EQ(tur.sense.key, key::UNIT_ATTENTION);
  EXPECT_EQ(site.on(Site::GATEWAY, {cdb::tur()}).status, STATUS_GOOD);
}

}  // namespace
}  // namespace emul_test
