// The test key server.
#include "tools/keyserver/key_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <list>
#include <random>
#include <sstream>

#include "emul/key_exchange.h"
#include "kovzul/inc/transport.h"

namespace keyserver {
namespace {

using kovzul::kTransportHeaderSize;

// Accepts a word only if from_chars consumes all of it, so "12z" and a value too large for size_t
// both fail. "0x10" gives 16, while a bare "0x" is too short for the prefix rule, is read as
// decimal and fails at the x.
bool parse_number(std::string_view word, size_t& value) {
  int base = 10;
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    word.remove_prefix(2);
    base = 16;
  }
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  return ec == std::errc{} && end == word.data() + word.size() && !word.empty();
}

// Two digits make one byte, so "1901" gives 0x19, 0x01. An empty word yields no bytes and counts
// as success, so callers that need a certain length check it themselves. On failure `bytes` may
// hold the pairs read so far.
bool parse_hex(std::string_view word, std::vector<uint8_t>& bytes) {
  if (word.size() % 2 != 0) return false;
  bytes.clear();
  for (size_t i = 0; i < word.size(); i += 2) {
    uint8_t b = 0;
    const auto [end, ec] = std::from_chars(word.data() + i, word.data() + i + 2, b, 16);
    // The end check catches a pair whose second character is not a digit: "1g" parses as 1 but
    // stops one character early.
    if (ec != std::errc{} || end != word.data() + i + 2) return false;
    bytes.push_back(b);
  }
  return true;
}

struct ActionName {
  const char* name;
  Step::Action action;
  int arguments;  // required; `command` takes one more optionally
};
constexpr ActionName kActions[] = {
    {"answer", Step::Action::answer, 0}, {"final", Step::Action::final_reply, 0},
    {"key", Step::Action::key, 0},
    {"sense", Step::Action::sense, 1},   {"select", Step::Action::select, 2},
    {"command", Step::Action::command, 1}, {"silent", Step::Action::silent, 0},
    {"close", Step::Action::close, 0},   {"refuse", Step::Action::refuse, 0},
    {"raw", Step::Action::raw, 1},
};

// The Routing Info of a request message, or an empty one when it has none.
kovzul::RoutingInfo request_routing(std::span<const uint8_t> message) {
  constexpr size_t end = offsetof(kovzul::CommandWrapper, routing_info) + sizeof(kovzul::RoutingInfo);
  if (message.size() < end) return kovzul::make_RoutingInfo(0);
  return kovzul::read_record<kovzul::RoutingInfo>(message, offsetof(kovzul::CommandWrapper, routing_info));
}

// The size is compared first, so the payload type is read only from a message of exactly the test
// message's length. handle() also relies on that length when it compares the message with the
// expected one.
bool is_test_message(std::span<const uint8_t> message) {
  return message.size() == sizeof(kovzul::ZULTestMessage) &&
         kovzul::read_record<kovzul::Be16>(message, offsetof(kovzul::CommandWrapper, payload_type)).get() ==
             kovzul::kPayloadTestCommand;
}

// A drive's message that asks for a key: its payload type, and at the
// payload (48) what the key is for, not 0.
bool is_key_request(std::span<const uint8_t> message) {
  return message.size() >= kovzul::kDriveMessageMinimum &&
         kovzul::read_record<kovzul::Be16>(message, offsetof(kovzul::ResponseWrapper, payload_type)).get() ==
             emul::kPayloadKeyRequest &&
         message[sizeof(kovzul::ResponseWrapper)] != 0;
}

// The Medium Info of a drive's message, or an empty one when it has none.
kovzul::MediumInfo request_medium(std::span<const uint8_t> message) {
  if (message.size() < kovzul::kDriveMessageMinimum) return kovzul::MediumInfo{};
  return kovzul::read_record<kovzul::MediumInfo>(message, kovzul::kDriveMessageMediumInfo);
}

// A command that asks the drive for MODE SELECT(10) of page 0x25 `subpage`
// carrying `page`, into `area`: its length.
size_t select_command(std::span<uint8_t> area, const kovzul::RoutingInfo& routing, uint8_t subpage,
                      std::span<const uint8_t> page) {
  std::vector<uint8_t> list(kovzul::kMessageAreaSize);
  const size_t n = kovzul::build_mode_subpage(list, subpage, page);
  list[0] = list[1] = 0;  // the mode data length is reserved in a MODE SELECT
  // Byte 1 is the PF bit, and bytes 7 and 8 hold the parameter list length, high byte first: n =
  // 0x0120 is stored as 0x01, 0x20.
  const std::array<uint8_t, 10> cdb = {
      kovzul::kModeSelect10, 0x10, 0, 0, 0, 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0};
  const size_t size = kovzul::build_Command_Wrapper(area, routing, cdb, std::span(list).first(n));
  std::fill(list.begin(), list.end(), uint8_t{0});
  return size;
}

// A new key, from the system's random source.
std::array<uint8_t, emul::kDataKeySize> new_key() {
  std::random_device random;
  std::array<uint8_t, emul::kDataKeySize> key;
  // Each 32-bit draw fills four bytes, low byte first, so the key size has to be a multiple of 4
  // for key[i + k] to stay in range.
  for (size_t i = 0; i < key.size(); i += 4) {
    const uint32_t r = random();
    for (size_t k = 0; k < 4; ++k) key[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  return key;
}

// send() may take only part of the data, so the loop carries on with the rest. MSG_NOSIGNAL turns
// a vanished peer into an error return instead of a SIGPIPE that would end the process. The send
// timeout serve() sets on each socket also ends up here as false.
bool send_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Splits the text at white space, takes modifiers in any order until a word is not one, then
// expects an action followed by nothing but its arguments. For "split 4 key", the modifier sets
// step.split to 4 and moves i to 2, where "key" is looked up with no arguments left. The step is
// reset first, so after a failure it may be partly filled.
bool parse_step(std::string_view text, Step& step, std::string& error) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  step = Step{};
  size_t i = 0;
  // Reads the word after the modifier at i, and steps over both words only when it is a valid
  // number.
  const auto number = [&](size_t& value) {
    if (i + 1 >= words.size() || !parse_number(words[i + 1], value)) return false;
    i += 2;
    return true;
  };
  for (;;) {
    if (i >= words.size()) {
      error = "missing action";
      return false;
    }
    size_t n = 0;
    if (words[i] == "split") {
      // Zero is rejected because a split of 0 in a Step means that the reply goes out in one
      // piece.
      if (!number(n) || n == 0) return error = "split wants a piece size", false;
      step.split = n;
    } else if (words[i] == "short") {
      if (!number(n)) return error = "short wants a byte count", false;
      // The cut is optional rather than 0 by default, so "short 0" stays distinct from no cut: it
      // sends nothing and then closes the connection.
      step.cut = n;
    } else if (words[i] == "header") {
      std::vector<uint8_t> h;
      if (i + 1 >= words.size() || !parse_hex(words[i + 1], h) || h.size() != kTransportHeaderSize)
        return error = "header wants 5 hex bytes", false;
      step.header.emplace();
      std::copy(h.begin(), h.end(), step.header->begin());
      i += 2;
    } else {
      break;
    }
  }
  const auto* a = std::find_if(std::begin(kActions), std::end(kActions),
                               [&](const ActionName& x) { return words[i] == x.name; });
  if (a == std::end(kActions)) return error = "unknown action \"" + words[i] + "\"", false;
  step.action = a->action;
  // Counts the words after the action. "command 1901000000" has two words and i = 0, so one
  // argument is given, which lies within the 1 to 2 that `command` allows.
  const size_t given = words.size() - i - 1;
  const size_t most = a->action == Step::Action::command ? 2 : static_cast<size_t>(a->arguments);
  if (given < static_cast<size_t>(a->arguments) || given > most)
    return error = std::string("wrong number of arguments for ") + a->name, false;
  const auto arg = [&](size_t k) -> const std::string& { return words[i + 1 + k]; };
  size_t subpage = 0;
  switch (a->action) {
    case Step::Action::sense:
    case Step::Action::select:
      if (!parse_number(arg(0), subpage) || subpage > 0xFF) return error = "bad subpage", false;
      step.subpage = static_cast<uint8_t>(subpage);
      if (a->action == Step::Action::select && !parse_hex(arg(1), step.bytes)) return error = "bad page hex", false;
      break;
    case Step::Action::command:
      if (!parse_hex(arg(0), step.bytes) || step.bytes.empty() || step.bytes.size() > 16)
        return error = "bad CDB hex", false;
      if (given == 2 && !parse_hex(arg(1), step.parameters)) return error = "bad parameter list hex", false;
      break;
    case Step::Action::raw:
      if (!parse_hex(arg(0), step.bytes)) return error = "bad frame hex", false;
      break;
    default:
      break;
  }
  return true;
}

// State of one accepted client, used only by the serving thread. `input` holds received bytes that
// have not yet been taken out as a frame, and `index` is the number reported in
// Request::connection. serve() closes fd when it drops the entry or ends.
struct KeyServer::Connection {
  int fd;
  size_t index;
  bool silent = false;
  std::vector<uint8_t> input;
};

// Sets up the socket, port and stop pipe before the thread exists, so serve() finds them ready. On
// an early return the unique_ptr destroys the half-built server, whose destructor closes whatever
// was opened; the error text is made from errno before that.
std::unique_ptr<KeyServer> KeyServer::start(Options options, std::string* error) {
  std::unique_ptr<KeyServer> s(new KeyServer(std::move(options)));
  const auto fail = [&](const char* what) {
    if (error != nullptr) *error = std::string(what) + ": " + std::strerror(errno);
    return nullptr;
  };
  const int family = s->options_.ipv6 ? AF_INET6 : AF_INET;
  s->listener_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listener_ < 0) return fail("socket");
  const int on = 1;
  setsockopt(s->listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (s->options_.ipv6) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(address);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(s->options_.port);
    a6.sin6_addr = in6addr_loopback;
    length = sizeof a6;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(address);
    a4.sin_family = AF_INET;
    a4.sin_port = htons(s->options_.port);
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof a4;
  }
  if (bind(s->listener_, reinterpret_cast<sockaddr*>(&address), length) != 0) return fail("bind");
  // With port 0 the system chooses the port at bind(), so the real number has to be read back for
  // port().
  if (getsockname(s->listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail("getsockname");
  s->port_ = ntohs(s->options_.ipv6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                    : reinterpret_cast<sockaddr_in&>(address).sin_port);
  // In refuse mode the socket stays bound but never listens, which keeps the port taken while
  // connection attempts to it are refused.
  if (!s->options_.refuse && listen(s->listener_, 16) != 0) return fail("listen");
  if (pipe2(s->stop_pipe_, O_CLOEXEC) != 0) return fail("pipe");
  // The thread holds a plain pointer to the server. It stays valid because moving the unique_ptr
  // does not move the object, and the destructor joins the thread before the members go away.
  s->thread_ = std::thread([p = s.get()] { p->serve(); });
  return s;
}

// serve() waits in poll() without a timeout, so a byte in the stop pipe is what wakes it. The
// descriptors are closed only after the join, when the thread can no longer use them. A listener
// already closed by a `refuse` step is -1 and is skipped.
KeyServer::~KeyServer() {
  if (thread_.joinable()) {
    const char b = 0;
    while (write(stop_pipe_[1], &b, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (int fd : {listener_, stop_pipe_[0], stop_pipe_[1]})
    if (fd >= 0) close(fd);
}

// Returns a copy made under the lock, since the serving thread may append to the list at any
// moment.
std::vector<Request> KeyServer::requests() const {
  std::lock_guard g(lock_);
  return requests_;
}

// Requests handled before this call are not replayed to the hook. handle() calls the hook with
// lock_ held, so the hook must not call requests() or on_request(), which take the same
// non-recursive mutex.
void KeyServer::on_request(std::function<void(const Request&)> hook) {
  std::lock_guard g(lock_);
  hook_ = std::move(hook);
}

// The position in the script is shared by all connections, so steps go out in the order requests
// are handled. Past the end, a default Step means `answer`.
Step KeyServer::next_step() {
  std::lock_guard g(lock_);
  return next_step_ < options_.script.size() ? options_.script[next_step_++] : Step{};
}

// A single thread does all the work: each round it polls the stop pipe, the listener and every
// connection, accepts at most one client, then reads from those that are ready. Replies are sent
// from this loop too, so a slow or split reply delays the other connections.
void KeyServer::serve() {
  std::list<Connection> connections;
  bool listening = !options_.refuse;
  for (;;) {
    // The poll set is rebuilt each round in a fixed order: stop pipe at 0, the listener at 1 while
    // listening, then the connections in list order.
    std::vector<pollfd> fds{{stop_pipe_[0], POLLIN, 0}};
    if (listening) fds.push_back({listener_, POLLIN, 0});
    for (const Connection& c : connections) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (listening && fds[1].revents != 0) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // A client that stops reading cannot hold the server for ever.
        const timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // The new client goes to the end of the list and has no entry in this round's fds. The
        // loop below is bounded by fds.size(), so it is first read in the next round.
        connections.push_back({fd, connections_.fetch_add(1)});
      }
    }
    // Connections in the order of fds, after the stop pipe and listener.
    auto c = connections.begin();
    // i and c advance together even when a connection is dropped. With fds {pipe, listener, A, B},
    // erasing A makes c point to B just as i moves from 2 to 3, which is B's entry.
    for (size_t i = listening ? 2 : 1; i < fds.size() && c != connections.end(); ++i) {
      bool keep = true;
      if (fds[i].revents != 0) {
        uint8_t buffer[16384];
        const ssize_t n = recv(c->fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          // A result of 0 means the peer has closed. Among errors, only an interrupted call keeps
          // the connection.
          keep = n < 0 && errno == EINTR;
        } else if (!c->silent) {
          c->input.insert(c->input.end(), buffer, buffer + n);
          // Every complete request frame in the input, in order.
          size_t frame = 0;
          // TCP keeps no message borders, so one read may bring part of a frame or several. A
          // frame is taken only once all its bytes are there; 100 bytes holding two 50-byte frames
          // give two calls to handle(), and a rest stays in input for the next read. The loop also
          // stops when a step closes or silences the connection.
          while (keep && !c->silent &&
                 kovzul::check_reply_frame(c->input, kovzul::kTransportHeader, kovzul::kFrameBufferSize, frame) == 0 &&
                 frame != 0 && c->input.size() >= frame) {
            const std::vector<uint8_t> request(c->input.begin(), c->input.begin() + static_cast<long>(frame));
            c->input.erase(c->input.begin(), c->input.begin() + static_cast<long>(frame));
            keep = handle(*c, request);
          }
          // A frame that can never be one: the client is not speaking the
          // protocol.
          if (keep && !c->silent &&
              kovzul::check_reply_frame(c->input, kovzul::kTransportHeader, kovzul::kFrameBufferSize, frame) != 0)
            keep = false;
        }
      }
      if (keep) {
        ++c;
      } else {
        close(c->fd);
        c = connections.erase(c);
      }
    }
    // A `refuse` step in handle() leaves listener_ at -1. The flag follows only here, after the
    // connections were matched to this round's fds.
    if (listening && listener_ < 0) listening = false;
  }
  for (Connection& c : connections) close(c.fd);
}

// Acts on one request; false when the connection is to be closed.
bool KeyServer::handle(Connection& c, const std::vector<uint8_t>& frame) {
  // The request is recorded and shown to the hook before any step is taken from the script, so
  // even requests that get no reply appear in requests().
  const Request request{c.index, frame};
  {
    std::lock_guard g(lock_);
    requests_.push_back(request);
    if (hook_) hook_(request);
  }
  const std::span<const uint8_t> message = std::span(frame).subspan(kTransportHeaderSize);
  const kovzul::RoutingInfo routing = request_routing(message);
  Step step = next_step();
  // `answer` is resolved here into a concrete action: a key request becomes `key`, a test message
  // with other contents than expected closes the connection, and everything else becomes
  // `final_reply`. An explicit step from the script skips these checks.
  if (step.action == Step::Action::answer && is_key_request(message)) step.action = Step::Action::key;
  if (step.action == Step::Action::answer) {
    if (is_test_message(message)) {
      std::array<uint8_t, sizeof(kovzul::ZULTestMessage)> expected{};
      kovzul::build_ZULTestMessage(expected, options_.signatures);
      if (!std::equal(message.begin(), message.end(), expected.begin())) return false;
    }
    step.action = Step::Action::final_reply;
  }

  // The message is built in place behind the room for the transport header, which is filled in
  // after the switch when the size is known.
  std::vector<uint8_t> reply(kovzul::kFrameBufferSize);
  const auto area = std::span(reply).subspan(kTransportHeaderSize);
  size_t size = 0;
  std::array<uint8_t, 10> cdb{};
  switch (step.action) {
    case Step::Action::answer:
    case Step::Action::final_reply:
      size = kovzul::Package_For_Mode_Select_Struct(area, {}, kovzul::MediumInfo{}, routing);
      break;
    case Step::Action::sense:
      // Byte 1 sets the DBD bit, so no block descriptors are asked for, and bytes 7 and 8 give the
      // largest allocation length, 0xFFFF.
      cdb = {kovzul::kModeSense10, 0x08, kovzul::kKeyPage, step.subpage, 0, 0, 0, 0xFF, 0xFF, 0};
      size = kovzul::build_Command_Wrapper(area, routing, cdb, {});
      break;
    case Step::Action::key: {
      std::array<uint8_t, emul::kDataKeySize> key = new_key();
      std::vector<uint8_t> page = emul::key_delivery_page(routing, request_medium(message), key);
      size = select_command(area, routing, kovzul::kKeyManagerSubpage, page);
      std::fill(key.begin(), key.end(), uint8_t{0});
      std::fill(page.begin(), page.end(), uint8_t{0});
      break;
    }
    case Step::Action::select:
      size = select_command(area, routing, step.subpage, step.bytes);
      break;
    case Step::Action::command:
      size = kovzul::build_Command_Wrapper(area, routing, step.bytes, step.parameters);
      break;
    case Step::Action::silent:
      // Returning true keeps the socket open. From now on serve() still reads what the client
      // sends but discards it, so the connection ends only when the client closes it or the server
      // stops.
      c.silent = true;
      if (options_.on_silence) options_.on_silence();
      return true;
    case Step::Action::close:
      return false;
    case Step::Action::refuse:
      close(listener_);
      // The -1 tells serve() to stop polling the listener and keeps the destructor from closing
      // the same descriptor number twice.
      listener_ = -1;
      return false;
    case Step::Action::raw:
      reply = step.bytes;
      break;
  }
  if (step.action != Step::Action::raw) {
    std::copy(kovzul::kTransportHeader.begin(), kovzul::kTransportHeader.end(), reply.begin());
    reply.resize(kTransportHeaderSize + size);
  }
  if (step.header) std::copy(step.header->begin(), step.header->end(), reply.begin());
  std::span<const uint8_t> out = reply;
  // The cut is applied before the split, so the pieces divide only what is left. A cut beyond the
  // end of the reply sends all of it.
  if (step.cut) out = out.first(std::min(*step.cut, out.size()));
  // Without a split the piece is the whole reply. A 12-byte reply with split 5 goes out as 5, 5
  // and 2 bytes, with a pause before the second and the third.
  const size_t piece = step.split != 0 ? step.split : out.size();
  for (size_t sent = 0; sent < out.size(); sent += piece) {
    if (sent != 0) usleep(static_cast<useconds_t>(options_.split_pause_us));
    if (!send_all(c.fd, out.subspan(sent, std::min(piece, out.size() - sent)))) return false;
  }
  // A shortened reply closes the connection, so the client sees the stream end in the middle of a
  // frame.
  return !step.cut;
}

}  // namespace keyserver
