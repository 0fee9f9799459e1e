// The key-server transport against test key servers on the loopback
// address: answers, refusals, silence (timeouts on the virtual clock),
// closes in mid-exchange, split and short replies, fail-over, the
// connection test form, and IPv6.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "kovzul/inc/records.h"
#include "tests/kovzul/kovzul_fixture.h"
#include "tools/keyserver/key_server.h"

// Drives tcpip_mgr, and in one test its steps ConfigServers, OpenSocket and SendRequest, against
// scripted key servers. A test lists its servers in the order they should be tried, builds a
// message in the shared request buffer and makes calls. It then checks the return code and the
// context, the frames the servers recorded and the time on the virtual clock. The context keeps
// its socket, current server and count of open attempts between calls, so the order of calls
// within a test matters.
extern char** environ;

namespace {

using namespace kovzul;
using keyserver::KeyServer;
using Bytes = std::vector<uint8_t>;
using kovzul_test::hex;
using kovzul_test::kTimeout;

// A reply frame of `size` bytes whose lengths are right.
std::string raw_frame(size_t size) {
  // `size` counts the whole frame: five header bytes, four length bytes and the body. The
  // big-endian length covers only the body, so a frame of 52 bytes carries 52 - 5 - 4 = 43, or
  // 0000002B. A size below 9 would wrap the subtraction.
  Bytes f(size);
  std::copy(kTransportHeader.begin(), kTransportHeader.end(), f.begin());
  const uint32_t eml = static_cast<uint32_t>(size - 5 - 4);
  for (int i = 0; i < 4; ++i) f[5 + i] = static_cast<uint8_t>(eml >> (24 - 8 * i));
  return "raw " + hex(f);
}

// In both buffers the transport header takes bytes 0 to 4 and the message starts at 5. The lengths
// given to and returned by call() leave those five bytes out, which is why the helpers add or skip
// 5.
class TransportTest : public kovzul_test::KeyServerTest {
 protected:
  // A drive message of `size` bytes in the request's message area.
  size_t message(size_t size = 200) {
    // The pattern i * 7 helps lost or shifted bytes show up when frames are compared. The first
    // four bytes then become the big-endian length without itself, 196 (000000C4) for the default
    // 200.
    Bytes m(size);
    for (size_t i = 0; i < size; ++i) m[i] = static_cast<uint8_t>(i * 7);
    const uint32_t eml = static_cast<uint32_t>(size - 4);
    for (int i = 0; i < 4; ++i) m[i] = static_cast<uint8_t>(eml >> (24 - 8 * i));
    write_record(m, 8, make_RoutingInfo(0));
    std::copy(m.begin(), m.end(), request_.begin() + 5);
    return size;
  }
  Bytes sent_frame(size_t size) const { return Bytes(request_.begin(), request_.begin() + 5 + static_cast<long>(size)); }

  int call(size_t message_length) { return tcpip_mgr(ctx_, request_, message_length, reply_, count_); }
  ServerReply reply() const { return parse_server_reply(std::span(reply_).subspan(5, count_)); }
  // The end of a session: the socket closed, the open attempts counted anew.
  void end_session() {
    CloseSocket(ctx_);
    // ctx_.current is left alone, so the next session begins with the server the last one ended
    // on.
    ctx_.open_attempts = 0;
  }

  Bytes request_ = Bytes(kFrameBufferSize);
  Bytes reply_ = Bytes(kFrameBufferSize);
  size_t count_ = 0;
};

TEST_F(TransportTest, AReplyComesBackAndTheSocketServesTheNextRequest) {
  auto a = server({});
  list({a.get()});
  const size_t n = message();
  ASSERT_EQ(call(n), 0);
  EXPECT_EQ(count_, sizeof(StatusReply));
  const ServerReply r = reply();
  ASSERT_EQ(r.error, ReplyError::none);
  EXPECT_FALSE(r.command);
  EXPECT_EQ(ctx_.socket_open, 1);
  ASSERT_EQ(call(n), 0);
  EXPECT_EQ(a->connections(), 1u);
  ASSERT_EQ(a->requests().size(), 2u);
  EXPECT_EQ(a->requests()[0].frame, sent_frame(n)) << "the frame: header and message, byte for byte";
  EXPECT_EQ(clock_.now_ns(), 0) << "no wait ran out";
}

// The three steps answer the three calls in order. The first reply is 68 + 12 + 40000 + 4 = 40084
// bytes, and its parameter list includes the 12 bytes before the page, hence 40012.
TEST_F(TransportTest, LargeRequestsAndRepliesTravelWhole) {
  const std::string page(2 * 40000, 'A');  // 40000 bytes of 0xAA
  auto a = server({"select 0x10 " + page, "command 1901000000", "sense 0xFE"});
  list({a.get()});
  const size_t n = message(30000);
  ASSERT_EQ(call(n), 0);
  EXPECT_EQ(a->requests()[0].frame, sent_frame(n));
  EXPECT_EQ(count_, 68 + 12 + 40000 + 4u);
  ServerReply r = reply();
  ASSERT_EQ(r.error, ReplyError::none) << reply_error_text(r.error);
  EXPECT_EQ(r.cdb[0], kModeSelect10);
  ASSERT_EQ(r.parameter_list.size(), 40012u);
  EXPECT_EQ(r.parameter_list.back(), 0xAA);

  // The transport carries what a server asks; the record refuses it.
  ASSERT_EQ(call(n), 0);
  EXPECT_EQ(reply().error, ReplyError::forbidden_command);
  ASSERT_EQ(call(n), 0);
  r = reply();
  EXPECT_EQ(r.error, ReplyError::none);
  EXPECT_EQ(r.cdb[3], 0xFE);
}

TEST_F(TransportTest, ASplitReplyIsReadWhole) {
  // The unsplit first reply is the reference. A split at 7 falls inside the length field at bytes
  // 5 to 8, one at 100 inside the body, so code that took one read for a full reply would fail
  // here.
  auto a = server({"final", "split 7 final", "split 100 final"});
  list({a.get()});
  const size_t n = message();
  ASSERT_EQ(call(n), 0);
  const Bytes whole(reply_.begin(), reply_.begin() + 5 + static_cast<long>(count_));
  for (int i = 0; i < 2; ++i) {
    std::fill(reply_.begin(), reply_.end(), 0);
    ASSERT_EQ(call(n), 0);
    EXPECT_EQ(Bytes(reply_.begin(), reply_.begin() + 5 + static_cast<long>(count_)), whole);
  }
}

// What SendRequest makes of each way a reply goes wrong, and what the call
// of the session then returns with one server (no other to go to) and with
// two (the second takes over and the session restarts there).
TEST_F(TransportTest, EachFailedReplyCancelsOrMovesToTheNextServer) {
  // The two raw steps share their first five bytes and differ in the length that follows: FFFFFFF0
  // is more than the reply buffer can hold and gives EMSGSIZE, while 2 gives EPROTO. Only the
  // silent step uses up virtual time.
  const struct {
    const char* step;
    int send_rc;
    int64_t waited_s;  // virtual time the failure took
  } cases[] = {
      {"silent", ETIMEDOUT, kTimeout},
      {"close", ECANCELED, 0},
      {"short 0 final", ECANCELED, 0},
      {"short 4 final", ECANCELED, 0},
      {"short 20 final", ECANCELED, 0},
      {"short 156 final", ECANCELED, 0},  // one byte short of the frame
      {"split 20 short 60 final", ECANCELED, 0},
      {"header 0100010001 final", ECANCELED, 0},
      {"header 0200010000 final", ECANCELED, 0},
      {"raw 0100010000FFFFFFF0", EMSGSIZE, 0},
      {"raw 010001000000000002", EPROTO, 0},
      {"refuse", ECANCELED, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const size_t n = message();
    {  // SendRequest on its own.
      auto a = server({c.step});
      list({a.get()});
      ctx_ = ProxyContext{.debug = 1, .root = ctx_.root, .clock = &clock_, .log = ctx_.log};
      ASSERT_EQ(ConfigServers(ctx_), 0);
      ASSERT_EQ(OpenSocket(ctx_), 0);
      std::copy(kTransportHeader.begin(), kTransportHeader.end(), request_.begin());
      // No case expects 99, so a 0 afterwards proves that SendRequest sets the length on failure
      // too.
      size_t length = 99;
      const int64_t start = clock_.now_ns();
      EXPECT_EQ(SendRequest(ctx_, std::span(request_).first(5 + n), reply_, length), c.send_rc);
      EXPECT_EQ(length, 0u);
      EXPECT_EQ(clock_.now_ns() - start, c.waited_s * kNsPerSec);
      CloseSocket(ctx_);
    }
    {  // One server.
      auto a = server({c.step});
      list({a.get()});
      ctx_ = ProxyContext{.root = ctx_.root, .clock = &clock_};
      EXPECT_EQ(call(n), ECANCELED);
      EXPECT_EQ(ctx_.socket_open, 0);
    }
    {  // Two servers.
      auto a = server({c.step});
      auto b = server({});
      list({a.get(), b.get()});
      ctx_ = ProxyContext{.root = ctx_.root, .clock = &clock_};
      // ERESTART tells the caller that the second server is connected but has not been sent the
      // request. The caller must send it again; the single request b has recorded after the next
      // call shows that nothing was resent on its behalf.
      EXPECT_EQ(call(n), ERESTART);
      EXPECT_EQ(ctx_.current, 1);
      EXPECT_EQ(ctx_.socket_open, 1);
      ASSERT_EQ(call(n), 0) << "the session starts again on the second server";
      ASSERT_EQ(b->requests().size(), 1u);
      EXPECT_EQ(b->requests()[0].frame, a->requests()[0].frame);
    }
  }
}

TEST_F(TransportTest, SilenceTimesOutOnTheVirtualClock) {
  auto a = server({"silent"});
  auto b = server({});
  // Each list line gives a name, a timeout in seconds and an address. The two timeouts differ, so
  // the 600 seconds on the clock can only come from the silent server's own line.
  write_list("slow 600 127.0.0.1:" + std::to_string(a->port()) + "\nnext 5 127.0.0.1:" +
             std::to_string(b->port()) + "\n");
  EXPECT_EQ(call(message()), ERESTART);
  EXPECT_EQ(clock_.now_ns(), 600 * kNsPerSec);
  EXPECT_TRUE(logged("SendRequest: timeout polling socket for response"));
  EXPECT_TRUE(logged("tcpip_mgr exit: rc " + std::to_string(ERESTART) + " ERESTART"));
}

// A list changed while a socket is open: the socket of the old list is
// closed and the next request goes to the first server of the new one.
TEST_F(TransportTest, AChangedListClosesTheOpenSocket) {
  auto a = server({});
  auto b = server({});
  list({a.get()});
  ASSERT_EQ(call(message()), 0);
  ASSERT_EQ(ctx_.socket_open, 1);
  const int old_socket = ctx_.servers[0].sock;
  // Two servers now, so the session (one open so far) may open another.
  list({b.get(), a.get()});
  // The result is 0 and not ERESTART: the change is noticed before the request goes out, so no
  // exchange is lost.
  ASSERT_EQ(call(message()), 0);
  EXPECT_EQ(a->requests().size(), 1u);
  EXPECT_EQ(b->requests().size(), 1u);
  EXPECT_TRUE(fcntl(old_socket, F_GETFD) == -1 || old_socket == ctx_.servers[0].sock)
      << "the old socket is closed (or its number reused by the new one)";
}

TEST_F(TransportTest, ARefusingServerIsPassedOverAndTheNextStaysCurrent) {
  auto a = refusing();
  auto b = server({});
  list({a.get(), b.get()});
  // A refused connection is passed over within the same call, since no request was under way, so
  // the caller gets 0 and not ERESTART.
  ASSERT_EQ(call(message()), 0);
  EXPECT_EQ(ctx_.current, 1);
  end_session();
  ASSERT_EQ(call(message()), 0);
  EXPECT_EQ(ctx_.current, 1);
  EXPECT_EQ(ctx_.open_attempts, 1) << "the next session starts with the second server";
  EXPECT_EQ(a->connections(), 0u);
  EXPECT_EQ(b->connections(), 2u);
  EXPECT_TRUE(logged("OpenSocket: connecting to server s1 addr 127.0.0.1 port " + std::to_string(b->port())));
}

TEST_F(TransportTest, NoServerConnects) {
  auto a = refusing(), b = refusing(), c = refusing();
  list({a.get(), b.get(), c.get()});
  EXPECT_EQ(call(message()), ENETDOWN);
  // Each failed open moves on by one and wraps round: 0, 1, 2, then 0 again. Without end_session()
  // the three attempts stay counted, so the second call has none left and fails without
  // connecting.
  EXPECT_EQ(ctx_.open_attempts, 3);
  EXPECT_EQ(ctx_.current, 0);
  EXPECT_TRUE(logged("tcpip_mgr exit: rc " + std::to_string(ENETDOWN) + " ENETDOWN"));
  // A session opens at most as many sockets as there are servers.
  lines().clear();
  EXPECT_EQ(call(message()), ENETDOWN);
  EXPECT_FALSE(logged("OpenSocket: connecting to server s0 addr 127.0.0.1 port " + std::to_string(a->port())));
}

// A connection the server's kernel never completes (its accept queue is
// full) ends within the server's timeout.
TEST_F(TransportTest, AConnectionThatIsNeverMadeTimesOut) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  // With a backlog of 0 Linux queues a single finished connection. The filler takes that place and
  // is never accepted, so the next connect stays unanswered.
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), length), 0);
  write_list("full 45 127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "\n");
  clock_.expect_silence();  // nothing ever answers the connect
  EXPECT_EQ(call(message()), ENETDOWN);
  EXPECT_EQ(clock_.now_ns(), 45 * kNsPerSec);
  EXPECT_TRUE(logged("OpenSocket: connect() type " + std::to_string(AF_INET) + " rc " + std::to_string(ETIMEDOUT)));
  close(filler);
  close(listener);
}

TEST_F(TransportTest, TheTestFormCountsTheServersThatAnswer) {
  keyserver::Options other;
  other.signatures.inner.fill(0x11);
  auto answers = server({});
  auto refuses = refusing();
  auto closes = server({"close"});
  // The 52 and 53 byte frames sit on either side of the shortest reply that counts as an answer.
  // Both carry a correct length, 43 and 44, so only the size decides.
  auto too_short = server({raw_frame(52)});
  auto just_long_enough = server({raw_frame(53)});
  auto expects_other_signatures = server({}, other);
  list({answers.get(), refuses.get(), closes.get(), too_short.get(), just_long_enough.get(),
        expects_other_signatures.get()});
  ctx_.test = kServerConnectionTest;
  // Starting from 4 shows that the test form goes through the whole list wherever the session
  // stood, and leaves current at 0.
  ctx_.current = 4;
  const size_t n = build_ZULTestMessage(std::span(request_).subspan(5), kBuiltinTestSignatures);
  ASSERT_EQ(call(n), 0);
  // In this form count_ is the number of servers that answered, here 0 and 4, and not a reply
  // length.
  EXPECT_EQ(count_, 2u);
  EXPECT_EQ(ctx_.current, 0);
  EXPECT_EQ(ctx_.socket_open, 0);
  EXPECT_TRUE(logged("tcpip_mgr: server 0 is available"));
  EXPECT_TRUE(logged("tcpip_mgr: server 4 is available"));
  for (const KeyServer* s : {answers.get(), closes.get(), too_short.get(), just_long_enough.get()})
    EXPECT_EQ(s->requests().at(0).frame, sent_frame(n));
  EXPECT_EQ(expects_other_signatures->requests().size(), 1u);

  auto none = server({"close"});
  list({refuses.get(), none.get()});
  ctx_.open_attempts = 0;
  EXPECT_EQ(call(n), ENETDOWN);
  EXPECT_EQ(count_, 0u);
}

TEST_F(TransportTest, ListAndRequestProblems) {
  EXPECT_EQ(call(message()), EADDRNOTAVAIL) << "no list";
  write_list("a 0 127.0.0.1:3801\n");
  EXPECT_EQ(call(message()), EADDRNOTAVAIL) << "an invalid list";
  EXPECT_EQ(ctx_.servers_valid, 0);
  auto a = server({});
  list({a.get()});
  // Only the length is too large; the buffer itself is not overrun. The call is refused before a
  // connection is made, while a length one smaller is accepted below.
  EXPECT_EQ(call(kMessageAreaSize + 1), EINVAL);
  EXPECT_EQ(a->connections(), 0u);
  EXPECT_EQ(call(message(kMessageAreaSize)), 0) << "a message that fills the request buffer";
}

TEST_F(TransportTest, IPv6Loopback) {
  std::string error;
  auto a = KeyServer::start({.ipv6 = true}, &error);
  if (!a) GTEST_SKIP() << "IPv6 loopback (::1) is not available on this machine: " << error;
  write_list("six 10 ::1 " + std::to_string(a->port()) + "\n");
  ASSERT_EQ(call(message()), 0);
  EXPECT_EQ(ctx_.servers[0].family, AF_INET6);
  EXPECT_EQ(a->requests().size(), 1u);
  EXPECT_TRUE(logged("OpenSocket: server 0 connected fd " + std::to_string(ctx_.servers[0].sock) + " type " +
                     std::to_string(AF_INET6)));
}

// The program form: started with a script, it reports its port on the
// ready descriptor, records each request, and stops on SIGTERM.
TEST_F(TransportTest, TheKeyServerProgram) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const std::string record = (root_ / "requests").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child finds the write end of the pipe as descriptor 3, the number passed with --ready-fd.
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  std::vector<std::string> args = {KEYSERVER_PROGRAM, "--ready-fd", "3", "--record", record, "sense 0xFE", "final"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, KEYSERVER_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Only the child may hold the write end now. If it dies before reporting, read() returns 0 and
  // the test fails instead of hanging.
  close(ready[1]);
  char port[16] = {};
  ASSERT_GT(read(ready[0], port, sizeof port - 1), 0);
  close(ready[0]);

  write_list(std::string("prog 10 127.0.0.1:") + port);
  const size_t n = message();
  ASSERT_EQ(call(n), 0);
  EXPECT_TRUE(reply().command);
  ASSERT_EQ(call(n), 0);
  EXPECT_FALSE(reply().command);
  end_session();

  // Waiting for the exit before opening the record means the file is finished. Exit status 0 shows
  // that the program handled SIGTERM, since a process killed by the signal would not satisfy
  // WIFEXITED.
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(record);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "0 " + hex(sent_frame(n)));
}

}  // namespace
