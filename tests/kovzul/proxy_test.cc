// The key-manager proxy session between a scripted drive (behind the
// daemon node's pass-through) and test key servers on the loopback
// address: what each side receives, byte for byte, and how every kind of
// session ends.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "emul/key_exchange.h"
#include "kovzul/inc/proxy.h"
#include "kovzul/inc/records.h"
#include "tests/kovzul/fake_drive.h"
#include "tests/kovzul/kovzul_fixture.h"

namespace {

using namespace kovzul;
using keyserver::KeyServer;
using kovzul_test::hex;
using Bytes = std::vector<uint8_t>;
using kovzul_test::drive_message;
using kovzul_test::FakeDrive;
using kovzul_test::mode_data;
using kovzul_test::sense_data;

constexpr int kNodeFd = 42;
constexpr int kInstance = 7;

class ProxyTest : public kovzul_test::KeyServerTest {
 protected:
  void SetUp() override {
    KeyServerTest::SetUp();
    FakeDrive::current() = &drive_;
    drive_.pages[kKeyManagerSubpage] = mode_data(kKeyManagerSubpage, message_);
    ctx_.node_ioctl = FakeDrive::ioctl;
    ctx_.node_fd = kNodeFd;
    ctx_.instance = kInstance;
  }
  void TearDown() override {
    FakeDrive::current() = nullptr;
    KeyServerTest::TearDown();
  }

  // One session of kind `test`: its result, with action_ set.
  int session(int test = kDriveKeySession) {
    ctx_.test = test;
    action_ = -1;
    const int rc = proxy_mgr(ctx_, action_);
    EXPECT_EQ(ctx_.test, 0) << "every session ends with test 0";
    EXPECT_EQ(ctx_.socket_open, 0) << "every session closes its socket";
    return rc;
  }

  // The frame the proxy sends with `message`.
  static Bytes frame(std::span<const uint8_t> message) {
    Bytes f(kTransportHeader.begin(), kTransportHeader.end());
    f.insert(f.end(), message.begin(), message.end());
    return f;
  }
  // The routing of the proxy's answers to a server that echoed the drive's.
  RoutingInfo routing() const { return read_record<RoutingInfo>(message_, 8); }
  MediumInfo medium() const { return read_record<MediumInfo>(message_, kDriveMessageMediumInfo); }
  Bytes status_frame(const Bytes& sense) const {
    Bytes m(kMessageAreaSize);
    m.resize(Package_For_Mode_Select_Struct(m, sense, medium(), routing()));
    return frame(m);
  }
  // The drive commands seen, by opcode and subpage.
  std::vector<std::string> drive_commands() const {
    std::vector<std::string> out;
    for (const auto& c : drive_.commands) out.push_back(hex(c.cdb));
    return out;
  }

  Bytes message_ = drive_message();
  FakeDrive drive_;
  int action_ = -1;
};

const std::string kFirstSense = "5A0825FF000000FFFF00";

TEST_F(ProxyTest, AKeySessionCarriesEveryMessageByteForByte) {
  Bytes page30(40);
  for (size_t i = 0; i < page30.size(); ++i) page30[i] = static_cast<uint8_t>(0xC0 + i);
  drive_.pages[0x30] = mode_data(0x30, page30);
  auto a = server({"sense 0x30", "select 0x10 A1B2C3D4E5", "final"});
  list({a.get()});

  ASSERT_EQ(session(), 0);
  EXPECT_EQ(action_, RETRY_COMMAND);

  // The drive: its message read, the server's MODE SENSE, then its MODE
  // SELECT with the server's parameter list unchanged.
  ASSERT_EQ(drive_commands(), (std::vector<std::string>{kFirstSense, "5A082530000000FFFF00", "55100000000000001100"}));
  for (const auto& c : drive_.commands) {
    EXPECT_EQ(c.fd, kNodeFd);
    EXPECT_EQ(c.instance, uint32_t{kInstance});
    EXPECT_EQ(c.timeout, kDriveCommandTimeout);
  }
  EXPECT_EQ(drive_.commands[0].buf_len, kMessageAreaSize);
  EXPECT_EQ(drive_.commands[1].buf_len, kMessageAreaSize);
  EXPECT_EQ(hex(drive_.commands[2].data_out), "00000000000000006510000" "5A1B2C3D4E5");

  // The server: the drive's message, the mode-data reply, the status reply.
  const auto requests = a->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].frame, frame(message_));
  Bytes reply(kMessageAreaSize);
  reply.resize(Package_For_Mode_Sense_Struct(reply, drive_.pages[0x30], routing()));
  ASSERT_EQ(reply.size(), 40 + 64u);
  EXPECT_EQ(requests[1].frame, frame(reply));
  EXPECT_EQ(requests[2].frame, status_frame({})) << "a MODE SELECT taken: no sense but byte 7";
  EXPECT_EQ(a->connections(), 1u);
}

// A drive that asks for a key gets one from the test key server: the
// server's MODE SELECT carries a key the drive's own exchange takes, and
// the drive's status ends the session as a success.
TEST_F(ProxyTest, TheTestServerAnswersAKeyRequestWithAKeyTheDriveTakes) {
  emul::KeyExchange keys("1013000602");
  keys.request();
  message_ = keys.message({0x5A, "VOL002"});
  drive_.pages[kKeyManagerSubpage] = mode_data(kKeyManagerSubpage, message_);
  auto a = server({});
  list({a.get()});

  ASSERT_EQ(session(), 0);
  EXPECT_EQ(action_, RETRY_COMMAND);
  // The key page: the message framing, Routing Info and Medium Info (68
  // bytes), the 36-byte key payload and the unsigned tail; with the mode
  // header and the subpage header 120 bytes.
  ASSERT_EQ(drive_commands(), (std::vector<std::string>{kFirstSense, "55100000000000007800"}));
  const Bytes& list = drive_.commands[1].data_out;
  ASSERT_EQ(list.size(), 120u);
  EXPECT_EQ(hex(std::span(list).first(kModeDataPageOffset)), "000000000000000065FF006C");
  EXPECT_FALSE(keys.select(kKeyManagerSubpage, std::span(list).subspan(kModeDataPageOffset)).has_value());
  EXPECT_TRUE(keys.has_key());
  EXPECT_FALSE(keys.pending());

  const auto requests = a->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].frame, frame(message_));
  EXPECT_EQ(requests[1].frame, status_frame({})) << "the drive took the key";
}

// How a session ends by the last message sent to the server.
TEST_F(ProxyTest, TheFinalDecisionReadsTheLastMessageSent) {
  const struct {
    const char* name;
    std::vector<std::string> steps;
    Bytes select_sense;   // the drive's answer to the MODE SELECT
    Bytes reported;       // the sense bytes of the status reply
    int rc, action;
  } cases[] = {
      {"the drive's own message answered at once (its byte 124 is 0x0D)", {"final"}, {}, {}, ECANCELED, FAIL_COMMAND},
      {"a MODE SELECT taken", {"select 0x10 00", "final"}, {}, {}, 0, RETRY_COMMAND},
      {"a hardware error", {"select 0x10 00", "final"}, sense_data(4, 0x44, 0), sense_data(4, 0x44, 0),
       ECONNABORTED, FAIL_COMMAND},
      {"a failure without a sense key is a hardware error", {"select 0x10 00", "final"}, sense_data(0, 0x44, 1),
       sense_data(4, 0, 0), ECONNABORTED, FAIL_COMMAND},
      {"an illegal request", {"select 0x10 00", "final"}, sense_data(5, 0x26, 0), sense_data(5, 0x26, 0), ECANCELED,
       FAIL_COMMAND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drive_.commands.clear();
    drive_.selects = 0;
    drive_.select_sense = {c.select_sense};
    auto a = server(c.steps);
    list({a.get()});
    EXPECT_EQ(session(), c.rc);
    EXPECT_EQ(action_, c.action);
    const auto requests = a->requests();
    ASSERT_EQ(requests.size(), c.steps.size());
    if (c.steps.size() == 2) {
      EXPECT_EQ(requests[1].frame, status_frame(c.reported));
    }
  }
}

TEST_F(ProxyTest, MODESenseDataShorterThanItsPageIsAnsweredAsAHardwareError) {
  drive_.pages[0x30] = mode_data(0x30, Bytes(100, 0x33));
  drive_.pages[0x30].resize(50);
  auto a = server({"sense 0x30", "final"});
  list({a.get()});
  EXPECT_EQ(session(), ECONNABORTED);
  ASSERT_EQ(a->requests().size(), 2u);
  Bytes hardware_error(18);
  hardware_error[2] = 4;
  EXPECT_EQ(a->requests()[1].frame, status_frame(hardware_error));
}

TEST_F(ProxyTest, TheTenthCommandOfASessionIsNotCarriedOut) {
  drive_.pages[0x30] = mode_data(0x30, Bytes(8, 0x30));
  auto a = server(std::vector<std::string>(10, "sense 0x30"));
  list({a.get()});
  EXPECT_EQ(session(), ECANCELED);
  EXPECT_EQ(action_, FAIL_COMMAND);
  EXPECT_EQ(drive_.commands.size(), 1 + 9u) << "the drive's message and nine commands";
  EXPECT_EQ(a->requests().size(), 10u);
  EXPECT_TRUE(logged("proxy_mgr: Maximum session commands 9 exceeded"));
}

// Replies that cannot be carried out end the session as a failed exchange;
// none of them reaches the drive.
TEST_F(ProxyTest, MalformedAndForbiddenRepliesNeverReachTheDrive) {
  const auto command = [&](const Bytes& cdb, const Bytes& list, auto&& tamper) {
    Bytes m(kMessageAreaSize);
    m.resize(build_Command_Wrapper(m, routing(), cdb, list));
    tamper(m);
    return "raw " + hex(frame(m));
  };
  const Bytes select_cdb{0x55, 0x10, 0, 0, 0, 0, 0, 0, 0x10, 0};
  Bytes list_25 = mode_data(kStatusSubpage, Bytes(4, 0));
  list_25[0] = list_25[1] = 0;
  const auto set_be32 = [](Bytes& m, size_t at, uint32_t v) {
    Be32 b;
    b.set(v);
    write_record(m, at, b);
  };
  const struct {
    const char* name;
    std::string step;
  } cases[] = {
      {"ERASE", "command 1901000000"},
      {"WRITE(6) with data", "command 0A00000001 AA"},
      {"WRITE BUFFER", "command 3B05000000000000100000 " + std::string(32, '0')},
      {"MODE SENSE of another page", "command 5A082600000000FFFF00"},
      {"MODE SELECT of another page", "command 55100000000000000C00 0000000000000000260000" "04" "00000000"},
      {"a page past the message",
       command(select_cdb, list_25, [](Bytes& m) { m[78] = 0x10; })},
      {"a transfer longer than the parameter list",
       command(select_cdb, list_25, [](Bytes& m) { m[52 + 7] = 0x01; })},
      {"a command too short for its CDB",
       command(select_cdb, list_25, [&](Bytes& m) {
         m.resize(60);
         set_be32(m, 0, 56);
       })},
      {"a message too short for its Routing Info", command(select_cdb, list_25, [&](Bytes& m) {
         m.resize(40);
         set_be32(m, 0, 36);
       })},
      {"a reply cut short", "short 30 select 0x10 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drive_.commands.clear();
    auto a = server({c.step});
    list({a.get()});
    EXPECT_EQ(session(), ECANCELED);
    EXPECT_EQ(action_, FAIL_COMMAND);
    EXPECT_EQ(drive_commands(), std::vector<std::string>{kFirstSense});
  }
}

TEST_F(ProxyTest, ASplitReplyIsCarriedOut) {
  auto a = server({"split 3 select 0x10 0102", "split 40 final"});
  list({a.get()});
  EXPECT_EQ(session(), 0);
  EXPECT_EQ(action_, RETRY_COMMAND);
  EXPECT_EQ(drive_.commands.size(), 2u);
}

// A server that fails in mid-session hands the session to the next one,
// which starts again from the drive's first message; the next session
// starts with the server that took over.
TEST_F(ProxyTest, ASessionMovesToTheNextServerAndStartsAgainThere) {
  auto a = server({"select 0x10 00", "close"});
  auto b = server({"select 0x10 00", "final", "final"});
  list({a.get(), b.get()});
  ASSERT_EQ(session(), 0);
  EXPECT_EQ(action_, RETRY_COMMAND);
  ASSERT_EQ(a->requests().size(), 2u);
  ASSERT_EQ(b->requests().size(), 2u);
  EXPECT_EQ(b->requests()[0].frame, frame(message_)) << "the drive's message again";
  EXPECT_EQ(drive_commands(), (std::vector<std::string>{kFirstSense, "55100000000000000D00", "55100000000000000D00"}))
      << "the drive's message is read once";
  EXPECT_EQ(ctx_.current, 1);

  drive_.commands.clear();
  EXPECT_EQ(session(), ECANCELED) << "answered at once";
  EXPECT_EQ(a->connections(), 1u);
  EXPECT_EQ(b->requests().size(), 3u);
}

TEST_F(ProxyTest, TransportFailuresEndTheSessionWithTheirResult) {
  EXPECT_EQ(session(), EADDRNOTAVAIL) << "no list";
  EXPECT_EQ(action_, FAIL_COMMAND);
  auto refuses = refusing();
  list({refuses.get()});
  EXPECT_EQ(session(), ENETDOWN);
  EXPECT_EQ(action_, FAIL_COMMAND);
  auto silent = server({"silent"});
  list({silent.get()});
  const int64_t start = clock_.now_ns();
  EXPECT_EQ(session(), ECANCELED);
  EXPECT_EQ(clock_.now_ns() - start, kovzul_test::kTimeout * kNsPerSec);
  auto closes = server({"select 0x10 00", "close"});
  list({closes.get()});
  EXPECT_EQ(session(), ECANCELED) << "the answer to the server fails, no other server";
  EXPECT_TRUE(logged("proxy_mgr: returning link or configure error on ZUL side"));
}

TEST_F(ProxyTest, WithoutTheDrivesMessageNoServerIsAsked) {
  auto a = server({});
  list({a.get()});
  drive_.fail_sense = true;
  EXPECT_EQ(session(), ECONNABORTED);
  EXPECT_EQ(action_, FAIL_COMMAND);
  EXPECT_TRUE(logged("proxy_mgr: mode sense on subpage FF failed"));
  drive_.fail_sense = false;
  drive_.pages[kKeyManagerSubpage] = mode_data(kStatusSubpage, message_);  // the wrong subpage
  EXPECT_EQ(session(), ECONNABORTED);
  EXPECT_TRUE(logged("proxy_mgr: mode sense on subpage FF returned no drive message"));
  // A message too short to hold its Medium Info, and one longer than its page.
  drive_.pages[kKeyManagerSubpage] = mode_data(kKeyManagerSubpage, drive_message(140));
  EXPECT_EQ(session(), ECONNABORTED);
  Bytes longer = drive_message();
  longer.resize(150);
  drive_.pages[kKeyManagerSubpage] = mode_data(kKeyManagerSubpage, longer);
  EXPECT_EQ(session(), ECONNABORTED);
  ctx_.node_ioctl = nullptr;
  EXPECT_EQ(session(), ECONNABORTED);
  EXPECT_EQ(a->connections(), 0u);
}

TEST_F(ProxyTest, TheBasicEncryptionTestEndsAtTheFirstReply) {
  auto a = server({"select 0x10 00"});
  list({a.get()});
  EXPECT_EQ(session(kBasicEncryptionTest), 0);
  EXPECT_EQ(action_, RETRY_COMMAND);
  EXPECT_EQ(drive_commands(), std::vector<std::string>{kFirstSense});

  auto b = server({"select 0x10 00", "final"});
  list({b.get()});
  EXPECT_EQ(session(kFullEncryptionTest), 0) << "the full test is a whole key session";
  EXPECT_EQ(drive_.commands.size(), 3u);
}

TEST_F(ProxyTest, TheServerConnectionTestCountsTheServersThatAnswer) {
  auto answers = server({});
  auto refuses = refusing();
  auto answers_too = server({});
  list({answers.get(), refuses.get(), answers_too.get()});
  EXPECT_EQ(session(kServerConnectionTest), 2);
  EXPECT_EQ(action_, RETRY_COMMAND);
  EXPECT_TRUE(logged("testing servers complete, 2 servers are available"));
  EXPECT_TRUE(drive_.commands.empty()) << "the test reaches no drive";

  // The signatures are a setting: servers that expect others do not answer.
  TestSignatures other = kBuiltinTestSignatures;
  other.outer.fill(0x5C);
  ctx_.test_signatures = &other;
  EXPECT_EQ(session(kServerConnectionTest), ENETDOWN);
  EXPECT_EQ(action_, FAIL_COMMAND);
  EXPECT_TRUE(logged("testing complete, no servers are available"));
  auto expects_other = server({}, {.signatures = other});
  list({expects_other.get()});
  EXPECT_EQ(session(kServerConnectionTest), 1);
  EXPECT_TRUE(logged("testing servers complete, 1 server is available"));

  std::filesystem::remove(list_file());
  EXPECT_EQ(session(kServerConnectionTest), EADDRNOTAVAIL);
  EXPECT_EQ(action_, FAIL_COMMAND);
}

TEST_F(ProxyTest, DebugDumpsShowTheMessagesButNoSecret) {
  auto a = server({"select 0x10 C0FFEE11", "final"});
  list({a.get()});
  ASSERT_EQ(session(), 0);
  EXPECT_TRUE(logged("proxy_mgr: Starting drive key session"));
  EXPECT_TRUE(logged("proxy_mgr: Routing Info:"));
  EXPECT_TRUE(logged("proxy_mgr:   serial_number " + hex(Bytes(message_.begin() + 20, message_.begin() + 32))));
  EXPECT_TRUE(logged("proxy_mgr:   volume_label " + hex(Bytes{'V', 'O', 'L', '0', '0', '1'})));
  EXPECT_TRUE(logged("proxy_mgr: exit proxy manager rc 0, action 3 RETRY_COMMAND"));
  // The drive's message, 16 bytes a line, the last line padded with zeros.
  const std::string first = hex(std::span(message_).first(16));
  EXPECT_TRUE(logged("proxy_mgr: " + first.substr(0, 8) + " " + first.substr(8, 8) + " " + first.substr(16, 8) + " " +
                     first.substr(24, 8)));
  for (const auto& line : lines()) EXPECT_EQ(line.find("C0FFEE"), std::string::npos) << line;

  auto b = server({});
  list({b.get()});
  lines().clear();
  ASSERT_EQ(session(kServerConnectionTest), 1);
  const std::string inner = hex(std::span(kBuiltinTestSignatures.inner).first(4));
  const std::string outer = hex(std::span(kBuiltinTestSignatures.outer).first(4));
  bool masked = false;
  for (const auto& line : lines()) {
    EXPECT_EQ(line.find(inner), std::string::npos) << line;
    EXPECT_EQ(line.find(outer), std::string::npos) << line;
    masked = masked || line == "proxy_mgr: 04000020 XXXXXXXX XXXXXXXX XXXXXXXX";
  }
  EXPECT_TRUE(masked) << "the outer signature starts at byte 212";
}

}  // namespace
