// The drive's side of the key exchange, through scsi_transport: a write
// that must be encrypted asks for a key (6/EF/10), the drive's message on
// page 0x25 subpage 0xFF parses as the proxy reads it, a key delivered by
// MODE SELECT of that subpage lets the write through, and refused or
// malformed deliveries change nothing; the status subpage; the key gone
// after a discard and an unload; the extended inquiry page of a drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "emul/key_exchange.h"
#include "emul/sense.h"
#include "emul/tape_tables.h"
#include "kovzul/inc/records.h"
#include "tests/emul/harness.h"

namespace emul_test {
namespace {

namespace asc = emul::asc;
namespace key = emul::key;
namespace pf = emul::page_field;

constexpr std::array<uint8_t, emul::kDataKeySize> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                            12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                            23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

class KeyExchange : public testing::Test {
 protected:
  // An encrypting drive whose keys come through the host's key manager,
  // writing encrypted.
  void SetUp() override {
    RigOptions o;
    o.paths = 1;
    o.tape.encryption = true;
    o.tape.key_manager_type = 0x10;
    o.tape.key_path = 0x04;
    rig_ = std::make_unique<Rig>(o);
    ASSERT_EQ(set_settings(1, 0).status, STATUS_GOOD);
  }
  Reply run(const Bytes& cdb, size_t in_len = 0, Bytes out = {}) {
    Send s;
    s.cdb = cdb;
    s.in_len = in_len;
    s.out = std::move(out);
    return rig_->on(0, s);
  }
  // The encryption settings subpage with its write mode and key-discard
  // byte.
  Reply set_settings(uint8_t mode, uint8_t discard) {
    Reply r = run(cdb::mode_sense10_sub(pf::ENCRYPTION, pf::ENCRYPTION_SETTINGS), 1024);
    EXPECT_EQ(r.status, STATUS_GOOD);
    Bytes list(r.data.begin(), r.data.begin() + 8 + 4 + 84);
    list[0] = list[1] = 0;
    list[8] &= 0x7F;
    list[8 + pf::WRITE_MODE_BYTE] = static_cast<uint8_t>((list[8 + pf::WRITE_MODE_BYTE] & ~3) | mode);
    list[8 + pf::KEY_DISCARD_BYTE] = discard;
    return run(cdb::mode_select10(static_cast<uint16_t>(list.size())), 0, list);
  }
  Reply write_block() { return run(cdb::write6(512), 0, Bytes(512, 0x5A)); }
  // The drive's message, as the proxy reads it.
  std::optional<kovzul::DriveMessage> message(Bytes* data) {
    Reply r = run(Bytes(kovzul::kDriveMessageSenseCdb.begin(), kovzul::kDriveMessageSenseCdb.end()), 65535);
    EXPECT_EQ(r.status, STATUS_GOOD);
    *data = r.data;
    data->resize(r.data.size() - static_cast<size_t>(r.resid));
    return kovzul::parse_drive_message(*data);
  }
  // MODE SELECT(10) of page 0x25 `subpage` carrying `page`.
  Reply select(uint8_t subpage, const Bytes& page) {
    Bytes list(kovzul::kModeDataPageOffset + page.size());
    kovzul::build_mode_subpage(list, subpage, page);
    list[0] = list[1] = 0;
    return run(cdb::mode_select10(static_cast<uint16_t>(list.size())), 0, list);
  }
  std::unique_ptr<Rig> rig_;
};

TEST_F(KeyExchange, AWriteAsksForAKeyAndTheDeliveredKeyLetsItThrough) {
  Reply w = write_block();
  EXPECT_EQ(w.status, STATUS_CHECK);
  EXPECT_EQ(w.sense.key, key::UNIT_ATTENTION);
  EXPECT_EQ(w.sense.code, asc::KEY_REQUEST);
  EXPECT_EQ(rig_->drive->position(), 0u) << "nothing written";

  Bytes data;
  const auto m = message(&data);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->message.size(), emul::kDriveMessageSize);
  const auto routing = kovzul::read_record<kovzul::RoutingInfo>(m->message, 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(routing.serial_number), 12),
            (Rig::identity().serial + "            ").substr(0, 12));
  EXPECT_EQ(routing.sequence.get(), 1u);
  EXPECT_EQ(routing.command_and_reserve, 0);
  EXPECT_EQ(m->medium_info.type.get(), kovzul::kMediumInfoType);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->medium_info.volume_label), 6), "VOL001");
  EXPECT_EQ(m->message[48], 1) << "a key to write with";
  EXPECT_EQ(data[8], 0x65);
  EXPECT_EQ(data[9], 0xFF);

  // A second write while the request stands asks again with the same
  // request.
  EXPECT_EQ(write_block().sense.code, asc::KEY_REQUEST);
  EXPECT_EQ(kovzul::read_record<kovzul::RoutingInfo>(message(&data)->message, 8).sequence.get(), 1u);

  EXPECT_EQ(select(0xFF, emul::key_delivery_page(routing, m->medium_info, kKey)).status, STATUS_GOOD);
  EXPECT_EQ(write_block().status, STATUS_GOOD);
  EXPECT_EQ(rig_->drive->position(), 1u);
  EXPECT_EQ(message(&data)->message[48], 0) << "no request any more";
}

TEST_F(KeyExchange, DeliveriesThatDoNotFitTheRequestAreRefused) {
  Bytes data;
  // Before any request.
  auto routing = kovzul::read_record<kovzul::RoutingInfo>(message(&data)->message, 8);
  const kovzul::MediumInfo medium = message(&data)->medium_info;
  Reply r = select(0xFF, emul::key_delivery_page(routing, medium, kKey));
  EXPECT_EQ(r.sense.code, asc::SEQUENCE_ERROR);

  ASSERT_EQ(write_block().sense.code, asc::KEY_REQUEST);
  routing = kovzul::read_record<kovzul::RoutingInfo>(message(&data)->message, 8);
  kovzul::RoutingInfo stale = routing, other = routing;
  stale.sequence.set(routing.sequence.get() + 7);
  other.serial_number[0] = 'X';
  struct Case {
    const char* what;
    Bytes page;
    uint16_t code;
  };
  Bytes good = emul::key_delivery_page(routing, medium, kKey);
  Bytes wrong_type = good, short_key = good, long_length = good, cut = good;
  wrong_type[64] = 0x21;  // payload type
  short_key[67] = 20;     // payload length
  long_length[3] = 200;   // encryption_message_length past the page
  cut.resize(60);
  const Case cases[] = {
      {"another sequence", emul::key_delivery_page(stale, medium, kKey), asc::SEQUENCE_ERROR},
      {"another drive", emul::key_delivery_page(other, medium, kKey), asc::SEQUENCE_ERROR},
      {"another payload", wrong_type, asc::INVALID_FIELD_IN_PARAMETERS},
      {"a key of 16 bytes", short_key, asc::INVALID_FIELD_IN_PARAMETERS},
      {"a length past the page", long_length, asc::INVALID_FIELD_IN_PARAMETERS},
      {"a page cut short", cut, asc::INVALID_FIELD_IN_PARAMETERS},
      {"nothing", {}, asc::INVALID_FIELD_IN_PARAMETERS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    r = select(0xFF, c.page);
    EXPECT_EQ(r.status, STATUS_CHECK);
    EXPECT_EQ(r.sense.key, key::ILLEGAL_REQUEST);
    EXPECT_EQ(r.sense.code, c.code);
    EXPECT_EQ(write_block().sense.code, asc::KEY_REQUEST) << "still without a key";
  }
  // A page length past the parameter list.
  Bytes list(kovzul::kModeDataPageOffset + good.size());
  kovzul::build_mode_subpage(list, 0xFF, good);
  list[0] = list[1] = 0;
  list[10] = 0x7F;
  r = run(cdb::mode_select10(static_cast<uint16_t>(list.size())), 0, list);
  EXPECT_EQ(r.sense.code, asc::PARAMETER_LIST_LENGTH);
  EXPECT_EQ(select(0xFF, good).status, STATUS_GOOD);
}

TEST_F(KeyExchange, StatusSubpageAndTheKeysEnd) {
  // The status subpage: a well-framed message is taken, a broken one not.
  Reply r = run(cdb::mode_sense10_sub(kovzul::kKeyPage, kovzul::kStatusSubpage, 1024), 1024);
  ASSERT_EQ(r.status, STATUS_GOOD);
  EXPECT_EQ(r.data[9], kovzul::kStatusSubpage);
  const Bytes status(r.data.begin() + 12, r.data.begin() + 12 + (r.data[10] << 8 | r.data[11]));
  EXPECT_EQ(select(0xFE, status).status, STATUS_GOOD);
  EXPECT_EQ(select(0xFE, Bytes(status.begin(), status.begin() + 20)).sense.code,
            asc::INVALID_FIELD_IN_PARAMETERS);

  auto deliver = [&] {
    Bytes data;
    ASSERT_EQ(write_block().sense.code, asc::KEY_REQUEST);
    const auto m = message(&data);
    ASSERT_EQ(select(0xFF, emul::key_delivery_page(kovzul::read_record<kovzul::RoutingInfo>(m->message, 8),
                                                   m->medium_info, kKey))
                  .status,
              STATUS_GOOD);
    ASSERT_EQ(write_block().status, STATUS_GOOD);
  };
  // A key discard, an unload, a reset: the next write asks again.
  deliver();
  ASSERT_EQ(set_settings(1, 1).status, STATUS_GOOD);
  EXPECT_EQ(write_block().sense.code, asc::KEY_REQUEST);
  ASSERT_EQ(set_settings(1, 0).status, STATUS_GOOD);
  Bytes data;
  const auto m = message(&data);
  ASSERT_EQ(select(0xFF, emul::key_delivery_page(kovzul::read_record<kovzul::RoutingInfo>(m->message, 8),
                                                 m->medium_info, kKey))
                .status,
            STATUS_GOOD);
  EXPECT_EQ(run({0x1B, 0, 0, 0, 0, 0}).status, STATUS_GOOD);  // unload
  EXPECT_EQ(run({0x1B, 0, 0, 0, 1, 0}).status, STATUS_GOOD);  // load
  EXPECT_EQ(write_block().sense.code, asc::KEY_REQUEST);
  // Clear writing needs no key.
  ASSERT_EQ(set_settings(0, 0).status, STATUS_GOOD);
  EXPECT_EQ(write_block().status, STATUS_GOOD);
}

TEST_F(KeyExchange, WithoutTheHostsKeyManagerNoKeyIsAskedFor) {
  RigOptions o;
  o.paths = 1;
  o.tape.encryption = true;  // keys from the application
  rig_.reset();
  rig_ = std::make_unique<Rig>(o);
  ASSERT_EQ(set_settings(1, 0).status, STATUS_GOOD);
  EXPECT_EQ(write_block().status, STATUS_GOOD);
  // A drive without encryption: the subpages of page 0x25 are its page.
  o.tape.encryption = false;
  rig_.reset();
  rig_ = std::make_unique<Rig>(o);
  Reply r = run(cdb::mode_sense10_sub(kovzul::kKeyPage, kovzul::kKeyManagerSubpage, 1024), 1024);
  EXPECT_EQ(r.status, STATUS_GOOD);
  EXPECT_EQ(r.data[8] & 0x3F, kovzul::kKeyPage);
  EXPECT_EQ(r.data[8] & 0x40, 0) << "the page itself, not a message";
}

TEST_F(KeyExchange, ExtendedInquiryPageOfADrive) {
  Reply r = run(cdb::inquiry(true, 0x86, 255), 255);
  ASSERT_EQ(r.status, STATUS_GOOD);
  EXPECT_EQ(r.data[1], 0x86);
  EXPECT_EQ(r.data[3], 60);
  EXPECT_EQ((r.data[4] >> 3) & 0x07, 1) << "logical block protection";
  r = run(cdb::inquiry(true, 0x00, 255), 255);
  EXPECT_NE(std::find(r.data.begin() + 4, r.data.begin() + 4 + r.data[3], 0x86), r.data.begin() + 4 + r.data[3]);
}

}  // namespace
}  // namespace emul_test
