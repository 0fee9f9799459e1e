// The key-manager proxy session.
#include "kovzul/inc/proxy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "kovzul/inc/records.h"
#include "kovzul/inc/transport.h"
#include "kovzul/src/proxy_dump.h"

namespace kovzul {
namespace {

constexpr const char* kTestNames[] = {
    "proxy_mgr: Starting drive key session",
    "proxy_mgr: Running server connection test 1",
    "proxy_mgr: Running basic encryption test 2",
    "proxy_mgr: Running full encryption test 3",
};

constexpr uint8_t kSenseKeyMask = 0x0F;
constexpr uint8_t kHardwareError = 0x04;
// Where a message sent to a server holds the byte the final decision reads:
// in a status reply, the sense key byte of its sense bytes.
constexpr size_t kFinalDecisionByte = offsetof(StatusReply, status.sense) + 2;
static_assert(kFinalDecisionByte == 124);

// The working storage of one session.
struct Session {
  std::unique_ptr<uint8_t[]> request{new (std::nothrow) uint8_t[kFrameBufferSize]()};
  std::unique_ptr<uint8_t[]> reply{new (std::nothrow) uint8_t[kFrameBufferSize]()};
  std::unique_ptr<uint8_t[]> drive_message{new (std::nothrow) uint8_t[kFrameBufferSize]()};
  std::unique_ptr<uint8_t[]> data{new (std::nothrow) uint8_t[kFrameBufferSize]()};
  NodePassThru pass{};
  MediumInfo medium{};
  size_t drive_message_length = 0;
  size_t reply_length = 0;  // of the server's last reply message

  bool allocated() const { return request && reply && drive_message && data; }
  std::span<uint8_t> request_frame() { return {request.get(), kFrameBufferSize}; }
  std::span<uint8_t> request_message() { return request_frame().subspan(kTransportHeaderSize); }
  std::span<uint8_t> reply_frame() { return {reply.get(), kFrameBufferSize}; }
  std::span<const uint8_t> reply_message() const {
    return {reply.get() + kTransportHeaderSize, reply_length};
  }
  std::span<uint8_t> data_buffer() { return {data.get(), kMessageAreaSize}; }
};

// One command on the requesting drive: `cdb` (10 bytes) with `buffer` as
// its data (in for MODE SENSE, out otherwise).  0 with the record filled,
// or the errno of the pass-through.
int drive_command(ProxyContext& context, Session& s, std::span<const uint8_t> cdb,
                  std::span<const uint8_t> buffer) {
  NodePassThru& p = s.pass;
  p = NodePassThru{};
  p.cdb_length = static_cast<uint8_t>(cdb.size());
  std::copy(cdb.begin(), cdb.end(), p.cdb);
  p.timeout = kDriveCommandTimeout;
  p.buf_len = static_cast<uint32_t>(buffer.size());
  p.data = static_cast<decltype(p.data)>(reinterpret_cast<uintptr_t>(buffer.data()));
  p.instance = static_cast<uint32_t>(context.instance);
  proxy_debug(context, "proxy_mgr: Issuing drive command (mode sense/select).");
  proxy_debug(context, "proxy_mgr: Issuing drive command %d buf_len %u", cdb[0], unsigned(p.buf_len));
  int rc = ENODEV;
  if (context.node_ioctl != nullptr)
    rc = context.node_ioctl(context.node_fd, kNodePassThruCommand, &p) == 0 ? 0 : errno;
  proxy_debug(context, "proxy_mgr: RC value from drive command was %d.", rc);
  return rc;
}

// What the drive returned to a MODE SENSE: the bytes it moved.
std::span<const uint8_t> sensed(Session& s) {
  return s.data_buffer().first(std::min<size_t>(s.pass.number_bytes, kMessageAreaSize));
}

// Sends the first `length` bytes of the request's message area and takes
// the reply: the transport's result.
int send_to_server(ProxyContext& context, Session& s, size_t length) {
  dump_message(context, s.request_message().first(length), MessageKind::to_server);
  size_t count = 0;
  const int rc = tcpip_mgr(context, s.request_frame(), length, s.reply_frame(), count);
  s.reply_length = rc == 0 ? count : 0;
  if (rc == 0) dump_message(context, s.reply_message(), MessageKind::from_server);
  return rc;
}

// The status reply to a MODE SELECT or to a failed command, from the
// record's sense bytes.
size_t status_reply(Session& s, bool failed, const RoutingInfo& routing) {
  uint8_t* sense = s.pass.sense;
  if (!failed) {
    std::fill(std::begin(s.pass.sense), std::end(s.pass.sense), uint8_t{0});
  } else if ((sense[2] & kSenseKeyMask) == 0) {
    // A failure the sense does not explain is reported as a hardware error.
    sense[2] = static_cast<uint8_t>((sense[2] & ~kSenseKeyMask) | kHardwareError);
    sense[12] = sense[13] = 0;
  }
  return Package_For_Mode_Select_Struct(s.request_message(), s.pass.sense, s.medium, routing);
}

// Carries out the drive command of a server reply and builds the answer to
// the server in the request's message area: its length.
size_t carry_out(ProxyContext& context, Session& s, const ServerReply& r) {
  const bool sense = r.cdb[0] == kModeSense10;
  // The parameter list lies in the reply buffer, which stays as it is until
  // the answer has been sent.
  const std::span<const uint8_t> buffer = sense ? std::span<const uint8_t>(s.data_buffer()) : r.parameter_list;
  const bool failed = drive_command(context, s, r.cdb, buffer) != 0;
  std::fill(s.request_message().begin(), s.request_message().end(), uint8_t{0});
  if (sense && !failed) {
    const size_t n = Package_For_Mode_Sense_Struct(s.request_message(), sensed(s), r.routing_info);
    if (n != 0) return n;
    proxy_debug(context, "proxy_mgr: drive MODE SENSE data does not fit a reply");
    return status_reply(s, true, r.routing_info);
  }
  return status_reply(s, failed, r.routing_info);
}

// The session after the drive's message was read: the result, with
// `action` set.
int exchange(ProxyContext& context, Session& s, int& action) {
  action = FAIL_COMMAND;
  for (;;) {  // once per server that takes the session
    std::fill(s.request_message().begin(), s.request_message().end(), uint8_t{0});
    std::copy_n(s.drive_message.get(), s.drive_message_length, s.request_message().begin());
    int rc = send_to_server(context, s, s.drive_message_length);
    if (rc == ERESTART) {
      proxy_debug(context, "proxy_mgr: Restarting drive key session");
      continue;
    }
    if (rc != 0) return rc;
    if (context.test == kBasicEncryptionTest) {
      action = RETRY_COMMAND;
      return 0;
    }
    bool restart = false;
    for (int commands = 1;; ++commands) {
      const ServerReply r = parse_server_reply(s.reply_message());
      if (r.error != ReplyError::none) {
        proxy_debug(context, "proxy_mgr: invalid reply from server: %s", reply_error_text(r.error));
        return ECANCELED;
      }
      if (!r.command) break;
      proxy_debug(context, "proxy_mgr: Received a command.  Command #%d.", commands);
      if (commands >= kSessionCommandLimit) {
        proxy_debug(context, "proxy_mgr: Maximum session commands %d exceeded", kSessionCommandLimit - 1);
        return ECANCELED;
      }
      const size_t n = carry_out(context, s, r);
      proxy_debug(context, "proxy_mgr: About to send #%d response back to server.", commands);
      rc = send_to_server(context, s, n);
      if (rc == ERESTART) {
        proxy_debug(context, "proxy_mgr: Restarting drive key session");
        restart = true;
        break;
      }
      if (rc != 0) {
        proxy_debug(context, "proxy_mgr: returning link or configure error on ZUL side");
        return rc;
      }
    }
    if (!restart) break;
  }

  // The last message sent is still in the request's message area.
  proxy_debug(context, "proxy_mgr: Final response from server.");
  const uint8_t decision = s.request_message()[kFinalDecisionByte];
  const uint8_t key = decision & kSenseKeyMask;
  if (key == 0) {
    proxy_debug(context, "proxy_mgr: returning success");
    action = RETRY_COMMAND;
    return 0;
  }
  if (key == kHardwareError) {
    proxy_debug(context, "proxy_mgr: returning hardware error for reserve_and_sense_key sense key test x04");
    return ECONNABORTED;
  }
  proxy_debug(context, "proxy_mgr: returning hardware error for reserve_and_sense_key %X sense key test %X unknown",
              decision, key);
  return ECANCELED;
}

// The server connection test: the test message to every server.
int connection_test(ProxyContext& context, Session& s, int& action) {
  const TestSignatures& signatures =
      context.test_signatures != nullptr ? *context.test_signatures : kBuiltinTestSignatures;
  const size_t n = build_ZULTestMessage(s.request_message(), signatures);
  dump_message(context, s.request_message().first(n), MessageKind::test_request);
  size_t answered = 0;
  const int rc = tcpip_mgr(context, s.request_frame(), n, s.reply_frame(), answered);
  if (rc != 0) {
    proxy_debug(context, "testing complete, no servers are available");
    action = FAIL_COMMAND;
    return rc;
  }
  if (answered == 1)
    proxy_debug(context, "testing servers complete, 1 server is available");
  else
    proxy_debug(context, "testing servers complete, %zu servers are available", answered);
  action = RETRY_COMMAND;
  return static_cast<int>(answered);
}

int run(ProxyContext& context, Session& s, int& action) {
  action = FAIL_COMMAND;
  if (context.test == kServerConnectionTest) return connection_test(context, s, action);

  proxy_debug(context, "proxy_mgr: Issuing Mode Sense on subpage FF");
  proxy_debug(context, "proxy_mgr: Issuing drive command");
  const int rc = drive_command(context, s, kDriveMessageSenseCdb, s.data_buffer());
  const std::optional<DriveMessage> m = rc == 0 ? parse_drive_message(sensed(s)) : std::nullopt;
  if (!m) {
    proxy_debug(context, rc == 0 ? "proxy_mgr: mode sense on subpage FF returned no drive message"
                                 : "proxy_mgr: mode sense on subpage FF failed");
    return ECONNABORTED;
  }
  dump_message(context, sensed(s), MessageKind::from_drive);
  dump_drive_message(context, m->message);
  std::copy(m->message.begin(), m->message.end(), s.drive_message.get());
  s.drive_message_length = m->message.size();
  s.medium = m->medium_info;
  return exchange(context, s, action);
}

}  // namespace

int proxy_mgr(ProxyContext& context, int& action) {
  const int kind = context.test;
  if (kind >= 0 && kind < static_cast<int>(std::size(kTestNames))) proxy_debug(context, "%s", kTestNames[kind]);
  int result;
  {
    Session s;
    context.open_attempts = 0;
    if (!s.allocated()) {
      action = FAIL_COMMAND;
      result = ENOMEM;
    } else {
      result = run(context, s, action);
    }
  }
  CloseSocket(context);
  context.test = 0;
  proxy_debug(context, action == RETRY_COMMAND ? "proxy_mgr: exit proxy manager rc %d, action %d RETRY_COMMAND"
                                               : "proxy_mgr: exit proxy manager rc %d, action %d FAIL_COMMAND",
              result, action);
  return result;
}

}  // namespace kovzul
