// Key-manager wire records: the exact bytes of what the proxy builds, the
// records it parses, and refusal of malformed records of every length.
//
// Records under test sit in heap buffers of exactly their length, so a read
// or write past them is caught by the sanitizer build.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kovzul/inc/records.h"
#include "platform/bytes/bytes.h"

namespace {

using namespace kovzul;
using Bytes = std::vector<uint8_t>;

// A Routing Info as a server sends it: every field non-zero.
RoutingInfo server_routing(uint8_t command) {
  RoutingInfo r = make_RoutingInfo(command);
  for (size_t i = 0; i < sizeof r.node_name; ++i) r.node_name[i] = static_cast<uint8_t>(0xA0 + i);
  std::memcpy(r.serial_number, "SERIAL000123", 12);
  r.sequence.set(0x01020304);
  r.reserved1 = 0x11;
  r.drive_id_from_lib = 0x22;
  r.drive_id_from_sense = 0x33;
  return r;
}

Bytes routing_bytes(const RoutingInfo& r) {
  Bytes b(sizeof r);
  write_record(b, 0, r);
  return b;
}

// The drive's MODE SENSE data of page 0x25 subpage 0xFF carrying a drive
// message of `message_size` bytes (its Medium Info at 124 filled).
Bytes drive_mode_data(size_t message_size) {
  Bytes message(message_size);
  put_be(message, 0, static_cast<uint32_t>(message_size - 4), 4);
  for (size_t i = 8; i < message_size; ++i) message[i] = static_cast<uint8_t>(i);
  Bytes data(kModeDataPageOffset + message_size);
  EXPECT_EQ(build_mode_subpage(data, kKeyManagerSubpage, message), data.size());
  return data;
}

// ----- the connection test message -----

TEST(ZULTestMessageTest, BytesAreTheTablesWithTheBuiltInSignatures) {
  Bytes want(244);
  put_be(want, 0, 240, 4);
  put_be(want, 4, 200, 4);
  for (size_t r : {8u, 88u}) {  // Routing Info twice: 0x0200, 32, command_and_reserve 0x90
    put_be(want, r, 0x0200, 2);
    put_be(want, r + 2, 32, 2);
    want[r + 28] = 0x90;
  }
  put_be(want, 44, 0x2020, 2);
  put_be(want, 46, 160, 2);
  put_be(want, 50, 16, 2);
  const uint8_t cdb[16] = {0x55, 0x10, 0, 0, 0, 0, 0, 0, 0x8C, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(&want[52], cdb, 16);
  const uint8_t header[8] = {0, 0, 0, 0x10, 0, 0, 0, 0};
  std::memcpy(&want[68], header, 8);
  want[76] = 0x65;
  want[77] = 0xFE;
  put_be(want, 78, 128, 2);
  put_be(want, 80, 124, 4);
  put_be(want, 84, 84, 4);
  put_be(want, 124, 0x0D00, 2);
  put_be(want, 126, 16, 2);
  put_be(want, 144, 0x21FE, 2);
  put_be(want, 146, 24, 2);
  const uint8_t status[6] = {0x00, 0x00, 0x22, 0x00, 0x00, 0x12};
  std::memcpy(&want[148], status, 6);
  want[154 + 7] = 10;
  const auto signing = [&](size_t off, const std::array<uint8_t, 32>& signature) {
    put_be(want, off, 0x0400, 2);
    put_be(want, off + 2, 32, 2);
    std::memcpy(&want[off + 4], signature.data(), 32);
  };
  signing(172, kBuiltinTestSignatures.inner);
  signing(208, kBuiltinTestSignatures.outer);

  Bytes got(244);
  ASSERT_EQ(build_ZULTestMessage(got, kBuiltinTestSignatures), 244u);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "byte " << i;

  Bytes small(243);
  EXPECT_EQ(build_ZULTestMessage(small, kBuiltinTestSignatures), 0u);
}

// The built-in values are the SHA-256 digests of what they sign (checked
// with the system's sha256sum, written independently of this code).
TEST(ZULTestMessageTest, BuiltInSignaturesAreTheDigestsOfTheirContent) {
  Bytes m(244);
  ASSERT_EQ(build_ZULTestMessage(m, kBuiltinTestSignatures), 244u);
  const auto digest = [](const uint8_t* p, size_t n) {
    char path[] = "/tmp/kovzul-digest-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, p, n), static_cast<ssize_t>(n));
    close(fd);
    const std::string command = std::string("sha256sum ") + path;
    FILE* f = popen(command.c_str(), "r");
    char hex[65] = {};
    EXPECT_EQ(std::fscanf(f, "%64s", hex), 1);
    pclose(f);
    unlink(path);
    return std::string(hex);
  };
  const auto hex = [](const uint8_t* p) {
    std::string s;
    char b[3];
    for (int i = 0; i < 32; ++i) s += (std::snprintf(b, sizeof b, "%02x", p[i]), b);
    return s;
  };
  EXPECT_EQ(hex(&m[176]), digest(&m[88], 172 - 88));
  EXPECT_EQ(hex(&m[212]), digest(&m[8], 208 - 8));
}

// The signature values as a setting gives them: 128 hex digits.
TEST(ZULTestMessageTest, SignaturesFromHexDigits) {
  std::string hex;
  for (int i = 0; i < 64; ++i) hex += "0123456789abcdef"[i % 16], hex += "FEDCBA9876543210"[i % 16];
  TestSignatures s{};
  ASSERT_TRUE(parse_TestSignatures(hex, s));
  EXPECT_EQ(s.inner[0], 0x0F);
  EXPECT_EQ(s.inner[1], 0x1E);
  EXPECT_EQ(s.outer[31], 0xF0);
  const TestSignatures before = s;
  for (const std::string& bad : {hex.substr(1), hex + "00", hex.substr(0, 127) + "g", std::string()}) {
    EXPECT_FALSE(parse_TestSignatures(bad, s)) << bad;
    EXPECT_EQ(s.inner, before.inner);
    EXPECT_EQ(s.outer, before.outer);
  }
}

// The test message is a command reply the proxy itself could carry out: a
// MODE SELECT of the status subpage whose parameter list is bytes 68-207.
TEST(ZULTestMessageTest, ParsesAsAModeSelectOfTheStatusSubpage) {
  Bytes m(244);
  ASSERT_EQ(build_ZULTestMessage(m, kBuiltinTestSignatures), 244u);
  const ServerReply r = parse_server_reply(m);
  ASSERT_EQ(r.error, ReplyError::none) << reply_error_text(r.error);
  EXPECT_TRUE(r.command);
  EXPECT_EQ(r.cdb[0], kModeSelect10);
  EXPECT_EQ(r.parameter_list.data(), m.data() + 68);
  EXPECT_EQ(r.parameter_list.size(), 140u);
}

// ----- mode-data reply -----

TEST(ModeSenseReplyTest, CarriesTheDriveDataForEveryPageLengthThatFits) {
  const RoutingInfo routing = server_routing(0x90);
  for (size_t page : {0u, 5u, 1000u, 65472u}) {
    SCOPED_TRACE("page length " + std::to_string(page));
    Bytes data(kModeDataPageOffset + page);
    ASSERT_EQ(build_mode_subpage(data, 0x10, Bytes(page, 0x5C)), data.size());
    Bytes out(kMessageAreaSize, 0xEE);
    const size_t n = Package_For_Mode_Sense_Struct(out, data, routing);
    ASSERT_EQ(n, page + 64);
    EXPECT_EQ(get_be(out, 0, 4), page + 60);
    EXPECT_EQ(get_be(out, 4, 4), page + 52);
    Bytes want_routing = routing_bytes(routing);
    want_routing[28] = 0x10;  // command bit cleared, the rest as the server sent it
    EXPECT_TRUE(std::equal(want_routing.begin(), want_routing.end(), out.begin() + 8));
    EXPECT_EQ(get_be(out, 44, 2), 0x2100u);
    EXPECT_EQ(get_be(out, 46, 2), page + 4);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin() + 48));
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(page + 60), out.end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST(ModeSenseReplyTest, RefusesDataShorterThanItsPageLengthOrAReplyThatDoesNotFit) {
  const RoutingInfo routing = server_routing(0x80);
  Bytes out(kMessageAreaSize);
  // 65473 bytes of page would need a 65537-byte reply.
  Bytes big(kModeDataPageOffset + 65473);
  ASSERT_NE(build_mode_subpage(big, 0x10, Bytes(65473, 1)), 0u);
  EXPECT_EQ(Package_For_Mode_Sense_Struct(out, big, routing), 0u);
  // A page length beyond the bytes the drive returned.
  Bytes data(kModeDataPageOffset + 100);
  ASSERT_NE(build_mode_subpage(data, 0x10, Bytes(100, 1)), 0u);
  EXPECT_EQ(Package_For_Mode_Sense_Struct(out, std::span(data).first(kModeDataPageOffset + 99), routing), 0u);
  // The output smaller than the reply.
  Bytes small(100 + 63), exact(100 + 64);
  EXPECT_EQ(Package_For_Mode_Sense_Struct(small, data, routing), 0u);
  EXPECT_EQ(Package_For_Mode_Sense_Struct(exact, data, routing), 100u + 64);
}

// ----- status reply -----

TEST(StatusReplyTest, HasTheTablesBytes) {
  const RoutingInfo routing = server_routing(0x81);
  MediumInfo medium{};
  medium.type.set(kMediumInfoType);
  medium.length.set(kMediumInfoLength);
  medium.density_code = 0x5A;
  std::memcpy(medium.volume_label, "VOL001", 6);
  Bytes sense(255, 0);
  sense[0] = 0x70;
  sense[2] = 0x05;
  sense[7] = 0x30;  // replaced by 10
  sense[12] = 0x24;
  sense[17] = 0x77;
  sense[18] = 0x99;  // beyond the 18 bytes taken
  Bytes out(kMessageAreaSize, 0xEE);
  ASSERT_EQ(Package_For_Mode_Select_Struct(out, sense, medium, routing), 152u);

  Bytes r = routing_bytes(routing);
  r[28] = 0x01;
  Bytes m(sizeof medium);
  write_record(m, 0, medium);
  Bytes want(152);
  put_be(want, 0, 148, 4);
  put_be(want, 4, 140, 4);
  std::copy(r.begin(), r.end(), want.begin() + 8);
  put_be(want, 44, 0x21FE, 2);
  put_be(want, 46, 100, 2);
  put_be(want, 48, 96, 4);
  put_be(want, 52, 88, 4);
  std::copy(r.begin(), r.end(), want.begin() + 56);
  std::copy(m.begin(), m.end(), want.begin() + 92);
  put_be(want, 112, 0x21FE, 2);
  put_be(want, 114, 24, 2);
  put_be(want, 118, 0x2200, 2);
  put_be(want, 120, 18, 2);
  std::copy_n(sense.begin(), 18, want.begin() + 122);
  want[122 + 7] = 10;
  for (size_t i = 0; i < 152; ++i) EXPECT_EQ(out[i], want[i]) << "byte " << i;
  EXPECT_EQ(out[124], 0x05) << "byte 124 is the sense key byte";
  EXPECT_TRUE(std::all_of(out.begin() + 152, out.end(), [](uint8_t b) { return b == 0; }));
}

TEST(StatusReplyTest, SuccessCarriesZeroSenseBytesButTheAdditionalLength) {
  Bytes out(152);
  ASSERT_EQ(Package_For_Mode_Select_Struct(out, Bytes(255, 0), MediumInfo{}, server_routing(0x80)), 152u);
  for (size_t i = 0; i < 18; ++i) EXPECT_EQ(out[122 + i], i == 7 ? 10 : 0) << "sense byte " << i;
  // Fewer than 18 sense bytes: the rest are zero.
  ASSERT_EQ(Package_For_Mode_Select_Struct(out, Bytes(4, 0xFF), MediumInfo{}, server_routing(0x80)), 152u);
  EXPECT_EQ(out[125], 0xFF);
  EXPECT_EQ(out[126], 0x00);
  Bytes small(151);
  EXPECT_EQ(Package_For_Mode_Select_Struct(small, {}, MediumInfo{}, server_routing(0x80)), 0u);
}

// ----- the drive's message -----

TEST(DriveMessageTest, IsThePageUpToItsLengthWithTheMediumInfoAt124) {
  for (size_t size : {144u, 400u, 65524u}) {
    Bytes data = drive_mode_data(size);
    const auto m = parse_drive_message(data);
    ASSERT_TRUE(m) << size;
    EXPECT_EQ(m->message.data(), data.data() + 12);
    EXPECT_EQ(m->message.size(), size);
    Bytes medium(20);
    write_record(medium, 0, m->medium_info);
    EXPECT_TRUE(std::equal(medium.begin(), medium.end(), data.begin() + 12 + 124));
  }
  // A page longer than the message: the message ends at its own length.
  Bytes message(300);
  put_be(message, 0, 196, 4);
  Bytes data(12 + 300);
  build_mode_subpage(data, kKeyManagerSubpage, message);
  data[8] |= 0x80;  // parameters savable
  const auto m = parse_drive_message(data);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message.size(), 200u);
}

TEST(DriveMessageTest, RefusesDataThatIsNotAWholeKeyManagerMessage) {
  // A 400-byte message: page length 0x0190 at 10, message length 0x018C at 12.
  const struct {
    const char* what;
    size_t offset;
    Bytes value;
  } cases[] = {
      {"another page", 8, {0x64}},
      {"page 0x25 without the subpage format", 8, {0x25}},
      {"another subpage", 9, {0xFE}},
      {"page length beyond the data", 10, {0x01, 0x91}},
      {"message longer than its page", 12, {0x00, 0x00, 0x01, 0x8D}},
      {"message too short for its Medium Info", 12, {0x00, 0x00, 0x00, 0x8B}},  // 143 bytes
  };
  ASSERT_TRUE(parse_drive_message(drive_mode_data(400)));
  for (const auto& c : cases) {
    Bytes data = drive_mode_data(400);
    std::copy(c.value.begin(), c.value.end(), data.begin() + static_cast<long>(c.offset));
    EXPECT_FALSE(parse_drive_message(data)) << c.what;
  }
}

// ----- key-server replies -----

Bytes command_reply(std::span<const uint8_t> cdb, std::span<const uint8_t> list, uint8_t command = 0x80) {
  Bytes out(kMessageAreaSize);
  const size_t n = build_Command_Wrapper(out, server_routing(command), cdb, list);
  EXPECT_NE(n, 0u);
  out.resize(n);
  return out;
}

Bytes select_list(uint8_t page_byte, size_t page) {
  Bytes list(12 + page);
  build_mode_subpage(list, 0x10, Bytes(page, 0x42));
  list[0] = list[1] = 0;
  list[8] = page_byte;
  return list;
}

const uint8_t kSenseCdb[10] = {0x5A, 0x08, 0x25, 0x10, 0, 0, 0, 0xFF, 0xFF, 0};
const uint8_t kSelectCdb[10] = {0x55, 0x10, 0, 0, 0, 0, 0, 0x00, 0x70, 0};  // 112 = 12 + 100

TEST(ServerReplyTest, CommandsRoundTripThroughTheCommandWrapper) {
  Bytes sense = command_reply(kSenseCdb, {});
  ServerReply r = parse_server_reply(sense);
  ASSERT_EQ(r.error, ReplyError::none) << reply_error_text(r.error);
  EXPECT_TRUE(r.command);
  EXPECT_TRUE(std::equal(r.cdb.begin(), r.cdb.end(), kSenseCdb));
  EXPECT_EQ(get_be(sense, 0, 4) + 4, sense.size());
  EXPECT_EQ(get_be(sense, 50, 2), 16u) << "cdb_length";

  const Bytes list = select_list(0x65, 100);
  Bytes select = command_reply(kSelectCdb, list);
  r = parse_server_reply(select);
  ASSERT_EQ(r.error, ReplyError::none) << reply_error_text(r.error);
  EXPECT_EQ(r.cdb[0], kModeSelect10);
  EXPECT_EQ(r.parameter_list.data(), select.data() + 68);
  EXPECT_TRUE(std::equal(list.begin(), list.end(), r.parameter_list.begin(), r.parameter_list.end()));
  Bytes routing = routing_bytes(r.routing_info);
  EXPECT_TRUE(std::equal(routing.begin(), routing.end(), select.begin() + 8));
}

// What the proxy sends back is, to a server, a reply without a command.
TEST(ServerReplyTest, TheProxysRepliesCarryNoCommand) {
  Bytes out(kMessageAreaSize);
  const size_t n = Package_For_Mode_Select_Struct(out, {}, MediumInfo{}, server_routing(0xFF));
  const ServerReply r = parse_server_reply(std::span(out).first(n));
  ASSERT_EQ(r.error, ReplyError::none);
  EXPECT_FALSE(r.command);
  EXPECT_EQ(r.routing_info.command_and_reserve, 0x7F);
}

TEST(ServerReplyTest, RefusesMalformedAndForbiddenCommands) {
  const uint8_t erase[6] = {0x19, 0x01, 0, 0, 0, 0};
  const uint8_t write_buffer[10] = {0x3B, 0x05, 0, 0, 0, 0, 0, 0, 0x70, 0};
  const uint8_t sense_other_page[10] = {0x5A, 0x08, 0x10, 0, 0, 0, 0, 0xFF, 0xFF, 0};
  const uint8_t select_too_long[10] = {0x55, 0x10, 0, 0, 0, 0, 0, 0x00, 0x71, 0};
  const struct {
    const char* what;
    Bytes reply;
    ReplyError error;
  } cases[] = {
      {"ERASE", command_reply(erase, {}), ReplyError::forbidden_command},
      {"WRITE BUFFER", command_reply(write_buffer, select_list(0x65, 100)), ReplyError::forbidden_command},
      {"MODE SENSE of page 0x10", command_reply(sense_other_page, {}), ReplyError::forbidden_command},
      {"MODE SELECT of page 0x10", command_reply(kSelectCdb, select_list(0x50, 100)), ReplyError::forbidden_command},
      {"MODE SELECT of page 0x25 without subpages", command_reply(kSelectCdb, select_list(0x25, 100)),
       ReplyError::forbidden_command},
      {"MODE SELECT asking more than its list", command_reply(select_too_long, select_list(0x65, 100)),
       ReplyError::transfer_past_page},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_server_reply(c.reply).error, c.error) << c.what;

  // A page length that reaches past the message.
  Bytes select = command_reply(kSelectCdb, select_list(0x65, 100));
  put_be(select, 78, 105, 2);  // 80 + 105 bytes: past the 184-byte message
  EXPECT_EQ(parse_server_reply(select).error, ReplyError::page_past_message);
  // A message length beyond what was received.
  select = command_reply(kSelectCdb, select_list(0x65, 100));
  put_be(select, 0, static_cast<uint32_t>(select.size() - 3), 4);
  EXPECT_EQ(parse_server_reply(select).error, ReplyError::length_past_message);
  // A command reply too short for its CDB: its lengths say 60 bytes.
  Bytes short_command(60);
  put_be(short_command, 0, 56, 4);
  short_command[8 + 28] = 0x80;
  EXPECT_EQ(parse_server_reply(short_command).error, ReplyError::short_command);
  // Without the command bit nothing after the Routing Info is read.
  short_command[8 + 28] = 0x00;
  EXPECT_EQ(parse_server_reply(std::span(short_command).first(44)).error, ReplyError::length_past_message);
  put_be(short_command, 0, 40, 4);
  EXPECT_EQ(parse_server_reply(std::span(short_command).first(44)).error, ReplyError::none);
}

// ----- every length -----

// Every record cut to each length shorter than itself is refused, and so
// is every length of a few patterns, without a read past the bytes given.
TEST(MalformedRecordsTest, EveryShorterLengthIsRefused) {
  const Bytes drive = drive_mode_data(300);
  const Bytes sense = command_reply(kSenseCdb, {});
  const Bytes select = command_reply(kSelectCdb, select_list(0x65, 100));
  Bytes test(244), status(152), out(kMessageAreaSize);
  build_ZULTestMessage(test, kBuiltinTestSignatures);
  Package_For_Mode_Select_Struct(status, {}, MediumInfo{}, server_routing(0x80));

  for (size_t n = 0; n < drive.size(); ++n) {
    const Bytes cut(drive.begin(), drive.begin() + static_cast<long>(n));
    EXPECT_FALSE(parse_drive_message(cut)) << n;
    EXPECT_EQ(Package_For_Mode_Sense_Struct(out, cut, server_routing(0x80)), 0u) << n;
  }
  for (const Bytes* whole : {&sense, &select, const_cast<const Bytes*>(&test), const_cast<const Bytes*>(&status)}) {
    for (size_t n = 0; n < whole->size(); ++n) {
      const Bytes cut(whole->begin(), whole->begin() + static_cast<long>(n));
      const ReplyError e = parse_server_reply(cut).error;
      EXPECT_TRUE(e == ReplyError::short_message || e == ReplyError::length_past_message)
          << whole->size() << "-byte record cut to " << n << ": " << reply_error_text(e);
    }
  }
  for (uint8_t fill : {0x00, 0xFF, 0x65, 0x80}) {
    for (size_t n = 0; n <= 300; ++n) {
      const Bytes b(n, fill);
      EXPECT_FALSE(parse_drive_message(b)) << int{fill} << " x " << n;
      EXPECT_NE(parse_server_reply(b).error, ReplyError::none) << int{fill} << " x " << n;
      Package_For_Mode_Sense_Struct(out, b, server_routing(0x80));
    }
  }
}

}  // namespace

namespace {

std::string run(const char* program) {
  std::string out;
  FILE* f = popen(program, "r");
  if (f == nullptr) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
  EXPECT_EQ(pclose(f), 0) << program;
  return out;
}

// The library built 32-bit (for the daemon) builds and parses every record
// to the same bytes as the 64-bit one.
TEST(DataModelTest, ThirtyTwoBitLibraryGivesTheSameBytes) {
  if (std::string(RECORDS_DUMP32).empty()) GTEST_SKIP() << "no 32-bit compiler here (g++ -m32)";
  const std::string lp64 = run(RECORDS_DUMP64);
  ASSERT_NE(lp64.find("list 0 2 a/10/2/192.0.2.7 b/20/10/::1"), std::string::npos) << lp64;
  ASSERT_NE(lp64.find("drive 12 150"), std::string::npos) << lp64;
  EXPECT_EQ(run(RECORDS_DUMP32), lp64);
}

}  // namespace
