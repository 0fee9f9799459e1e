// The key-server transport.
#include "kovzul/inc/transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kovzul/inc/records.h"
#include "kovzul/inc/servers.h"

namespace kovzul {
namespace {

// The header and the message's encryption_message_length.
constexpr size_t kFrameLengthKnown = kTransportHeaderSize + sizeof(MessageFraming::encryption_message_length);

const char* family_text(int family) { return family == AF_INET6 ? "IPv6" : "IPv4"; }

// The deadline is an absolute time, fixed when called. Connecting, writing and reading each take a
// new one, so an exchange with a 30 second timeout can last about 90 seconds. The timeout is
// widened first because 3 seconds in nanoseconds already exceed a 32-bit int.
int64_t deadline_after_timeout(const ProxyContext& context, const KeyServerEntry& e) {
  return context_clock(context).now_ns() + int64_t{e.timeout} * kNsPerSec;
}

// Waits for `events` on the server socket until `deadline`: 1 when they
// came (revents in `revents`), 0 when the deadline passed, -1 with errno.
int wait_socket(const ProxyContext& context, int fd, short events, int64_t deadline, short& revents) {
  pollfd p{fd, events, 0};
  const int r = context_clock(context).poll_until({&p, 1}, deadline);
  revents = p.revents;
  return r;
}

// Connects the entry's non-blocking socket within the entry's timeout:
// 0 or an errno.
int connect_server(const ProxyContext& context, const KeyServerEntry& e) {
  const sockaddr* address = e.family == AF_INET6 ? reinterpret_cast<const sockaddr*>(&e.ipv6_address)
                                                 : reinterpret_cast<const sockaddr*>(&e.ipv4_address);
  // The length has to match the family, like the address above.
  const socklen_t length = e.family == AF_INET6 ? sizeof e.ipv6_address : sizeof e.ipv4_address;
  if (connect(e.sock, address, length) == 0) return 0;
  // An interrupted connect goes on in the background, so it is waited for like one in progress
  // instead of being called again.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  short revents = 0;
  const int r = wait_socket(context, e.sock, POLLOUT, deadline_after_timeout(context, e), revents);
  if (r < 0) return errno;
  if (r == 0) return ETIMEDOUT;
  // Becoming writable only shows that the attempt has ended. SO_ERROR tells how: 0 when connected,
  // otherwise the reason it failed.
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(e.sock, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

// Writes the whole request, waiting for room until the server's timeout.
int write_request(const ProxyContext& context, const KeyServerEntry& e, std::span<const uint8_t> request) {
  proxy_debug(context, "SendRequest: writing %zu bytes to server", request.size());
  // One deadline covers the whole request, so a server that takes a few bytes at a time does not
  // extend it.
  const int64_t deadline = deadline_after_timeout(context, e);
  size_t written = 0;
  while (written < request.size()) {
    // MSG_NOSIGNAL makes a closed connection return EPIPE instead of raising SIGPIPE in the
    // process.
    const ssize_t n = send(e.sock, request.data() + written, request.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    // A full send buffer or an interruption is not a failure; both go on to the wait below, which
    // the deadline bounds.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return errno;
    short revents = 0;
    const int r = wait_socket(context, e.sock, POLLOUT, deadline, revents);
    if (r < 0) return errno;
    if (r == 0) {
      proxy_debug(context, "SendRequest: error writing request, %zu bytes written", written);
      return ECANCELED;
    }
  }
  return 0;
}

// Reads one reply frame of the request whose header is `header`.
int read_reply(const ProxyContext& context, const KeyServerEntry& e, std::span<const uint8_t> header,
               std::span<uint8_t> reply, size_t& reply_length) {
  const int64_t deadline = deadline_after_timeout(context, e);
  // frame stays 0 until the length field has arrived. Until then reads stop at kFrameLengthKnown,
  // and afterwards at the end of the frame, so the loop ends with received equal to frame.
  size_t received = 0, frame = 0;
  while (frame == 0 || received < frame) {
    short revents = 0;
    const int r = wait_socket(context, e.sock, POLLIN, deadline, revents);
    if (r < 0) return errno;
    if (r == 0) {
      proxy_debug(context, "SendRequest: timeout polling socket for response");
      return ETIMEDOUT;
    }
    // The test is for POLLIN alone: POLLIN together with POLLHUP or POLLERR also ends the reply
    // with EIO.
    if (revents != POLLIN) {
      proxy_debug(context, "SendRequest: error polling socket for response, fd %d, revents %x, events %x", e.sock,
                  static_cast<unsigned>(revents), static_cast<unsigned>(POLLIN));
      return EIO;
    }
    // Never more than the frame: what follows it is not this reply.
    const size_t want = (frame != 0 ? frame : kFrameLengthKnown) - received;
    const ssize_t n = recv(e.sock, reply.data() + received, want, 0);
    if (n < 0) {
      // Data reported by poll may still be absent at the read, so it waits again under the same
      // deadline.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      // Saved before the debug call, which could change errno.
      const int rc = errno;
      proxy_debug(context, "SendRequest: error %d reading from socket", rc);
      return rc;
    }
    if (n == 0) {
      proxy_debug(context, "SendRequest: server closed the connection after %zu reply bytes", received);
      return ECANCELED;
    }
    received += static_cast<size_t>(n);
    // Checked after every read over all bytes so far, so a wrong header ends the exchange without
    // waiting for the rest.
    const int rc = check_reply_frame(reply.first(received), header, reply.size(), frame);
    if (rc != 0) {
      proxy_debug(context, rc == ECANCELED ? "SendRequest: invalid header from server"
                                           : "SendRequest: invalid message length from server");
      return rc;
    }
  }
  reply_length = received;
  return 0;
}

// Moves to the next server, wrapping from the last to the first. It needs at least one server, and
// the socket must be closed, because CloseSocket finds the descriptor through current.
void advance(ProxyContext& context) { context.current = (context.current + 1) % context.server_count; }

}  // namespace

// Opens and connects a socket for the current server and makes no attempt at another one;
// tcpip_mgr chooses the next. After a failure no socket is left open.
int OpenSocket(ProxyContext& context) {
  // Failed calls count too: with two servers, a third call returns ENETDOWN without trying.
  // Neither this function nor CloseSocket resets the counter.
  if (++context.open_attempts > context.server_count) return ENETDOWN;
  KeyServerEntry& e = context.servers[context.current];
  // Non-blocking, so that connecting and sending return at once and the waits can be bounded by
  // the entry's timeout.
  const int fd = socket(e.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int rc = errno;
    proxy_debug(context, "OpenSocket: socket() rc %d using %s addr", rc, family_text(e.family));
    return rc;
  }
  e.sock = fd;
  // Set before connecting, because CloseSocket does nothing without the flag and the failure path
  // below relies on it to release the descriptor.
  context.socket_open = 1;
  proxy_debug(context, "OpenSocket: connecting to server %s addr %s port %d", e.name, e.address_text,
              entry_port(e));
  const int rc = connect_server(context, e);
  if (rc != 0) {
    proxy_debug(context, "OpenSocket: connect() type %d rc %d", e.family, rc);
    CloseSocket(context);
    return rc;
  }
  proxy_debug(context, "OpenSocket: server %d connected fd %d type %d", context.current, fd, e.family);
  return 0;
}

// Does nothing when no socket is open, so repeated calls are harmless. current must still be the
// server the socket was opened for.
void CloseSocket(ProxyContext& context) {
  if (!context.socket_open) return;
  KeyServerEntry& e = context.servers[context.current];
  close(e.sock);
  e.sock = -1;
  context.socket_open = 0;
}

// Judges a reply that may be incomplete. A return of 0 with frame_size 0 means nothing is wrong
// yet but the length is still unknown. ECANCELED means a header unlike the request's, EPROTO a
// length too small for the framing and EMSGSIZE a frame larger than capacity.
int check_reply_frame(std::span<const uint8_t> received, std::span<const uint8_t> request_header,
                      size_t capacity, size_t& frame_size) {
  frame_size = 0;
  // Compares only the header bytes received so far, so a mismatch can show with the first byte.
  const size_t header = std::min({received.size(), request_header.size(), kTransportHeaderSize});
  if (request_header.size() < kTransportHeaderSize ||
      !std::equal(received.begin(), received.begin() + header, request_header.begin()))
    return ECANCELED;
  if (received.size() < kFrameLengthKnown) return 0;
  // The length does not count its own four bytes, so they are added: a field of 100 means a
  // message of 104 bytes after the header. In 64 bits the sum cannot wrap, even for 0xFFFFFFFF.
  const uint64_t message = uint64_t{read_record<Be32>(received, kTransportHeaderSize).get()} + 4;
  if (message < sizeof(MessageFraming)) return EPROTO;
  if (kTransportHeaderSize + message > capacity) return EMSGSIZE;
  frame_size = static_cast<size_t>(kTransportHeaderSize + message);
  return 0;
}

// Sends one request and reads its reply over the open socket. It leaves the socket open on failure
// as well, so closing it is up to the caller. reply_length is nonzero only on success.
int SendRequest(ProxyContext& context, std::span<const uint8_t> request, std::span<uint8_t> reply,
                size_t& reply_length) {
  reply_length = 0;
  if (!context.socket_open || request.size() < kTransportHeaderSize) return EINVAL;
  const KeyServerEntry& e = context.servers[context.current];
  const int rc = write_request(context, e, request);
  if (rc != 0) return rc;
  return read_reply(context, e, request.first(kTransportHeaderSize), reply, reply_length);
}

// Exchanges one message with the key servers. The caller leaves room for the header at the start
// of request, with the message behind it. ERESTART means the exchange failed but another server is
// now connected, so the request can be repeated; ECANCELED means no other server could be reached.
int tcpip_mgr(ProxyContext& context, std::span<uint8_t> request, size_t message_length,
              std::span<uint8_t> reply, size_t& count) {
  count = 0;
  if (ConfigServers(context) != 0) {
    // Makes the next call read the list again. All list errors are reported as the same
    // EADDRNOTAVAIL.
    context.servers_valid = 0;
    return EADDRNOTAVAIL;
  }
  // The size is tested first so that the subtraction cannot wrap below zero.
  if (request.size() < kTransportHeaderSize || message_length > request.size() - kTransportHeaderSize ||
      reply.size() < kTransportHeaderSize)
    return EINVAL;
  std::copy(kTransportHeader.begin(), kTransportHeader.end(), request.begin());
  std::fill_n(reply.begin(), kTransportHeaderSize, uint8_t{0});
  const auto frame = request.first(kTransportHeaderSize + message_length);
  size_t reply_length = 0;

  if (context.test == kServerConnectionTest) {
    // Has to come before the loop changes current, or the wrong entry would be closed.
    CloseSocket(context);
    size_t answered = 0;
    for (int i = 0; i < context.server_count; ++i) {
      context.current = i;
      if (OpenSocket(context) != 0) continue;
      const int rc = SendRequest(context, frame, reply, reply_length);
      // Closed whether or not the server answered, before the loop moves to the next entry.
      CloseSocket(context);
      if (rc == 0 && reply_length > kTestAnswerMinimum) {
        ++answered;
        proxy_debug(context, "tcpip_mgr: server %d is available", i);
      }
    }
    context.current = 0;
    if (answered == 0) return ENETDOWN;
    // In this mode count is the number of servers that answered, not a byte count: with three
    // servers and one down it is 2.
    count = answered;
    return 0;
  }

  int tries = 0;
  // A socket left open by an earlier call is used again. Otherwise the search starts at the
  // current server and ends once each has been tried.
  while (!context.socket_open && OpenSocket(context) != 0) {
    advance(context);
    if (++tries == context.server_count) {
      proxy_debug(context, "tcpip_mgr exit: rc %d ENETDOWN", ENETDOWN);
      return ENETDOWN;
    }
  }
  if (SendRequest(context, frame, reply, reply_length) == 0) {
    // The caller gets the message length without the header, though the header still stands at the
    // start of reply.
    count = reply_length - kTransportHeaderSize;
    proxy_debug(context, "tcpip_mgr exit: rc %d, response len %zu", 0, count);
    return 0;
  }
  // After a failed exchange part of a request or reply may remain on this connection, so it is not
  // used again.
  CloseSocket(context);
  // Starts at 1 because the failed server counts as tried: three servers leave two attempts, a
  // single one leaves none.
  for (int tries = 1; tries < context.server_count; ++tries) {
    advance(context);
    if (OpenSocket(context) == 0) {
      proxy_debug(context, "tcpip_mgr exit: rc %d ERESTART", ERESTART);
      // The request is not sent again here. The new socket stays open for the next call.
      return ERESTART;
    }
  }
  proxy_debug(context, "tcpip_mgr exit: rc %d ECANCELED", ECANCELED);
  return ECANCELED;
}

}  // namespace kovzul
