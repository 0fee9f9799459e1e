// The key-server transport: one request frame and one reply frame per call
// over TCP (IPv4 or IPv6), with the server's timeout, fail-over from server
// to server in circular order, and a test form that tries every server once.
//
// A frame is the 5-byte transport header followed by one message, which
// occupies its encryption_message_length + 4 bytes.  Requests are written
// whole; a reply is read until its whole frame is in, and refused when its
// header is not the request's, its length does not fit the reply buffer, or
// the server closes before the frame is complete.  Every wait (connect,
// write, reply) is bounded by the server's timeout on the context's clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kovzul/inc/proxy_context.h"

namespace kovzul {

// Opens and connects a TCP socket to servers[current]: 0, ENETDOWN when the
// session has tried as many opens as there are servers, or the errno of
// socket or connect (ETIMEDOUT when the connection is not made within the
// server's timeout).
int OpenSocket(ProxyContext& context);

// Closes the server socket when one is open.
void CloseSocket(ProxyContext& context);

// What the first bytes of a reply frame say: 0 with `frame_size` the size of
// the whole frame (0 while its length is not in yet), ECANCELED when the
// header is not `request_header`, EPROTO when the message is too short to
// hold its own lengths, EMSGSIZE when the frame is larger than `capacity`.
int check_reply_frame(std::span<const uint8_t> received, std::span<const uint8_t> request_header,
                      size_t capacity, size_t& frame_size);

// Writes `request` (a whole frame) to the open socket and reads one reply
// frame into `reply`: 0 with `reply_length` the frame's size; ECANCELED
// when the request could not be written in time, the reply's header is not
// the request's or the server closed before the frame was complete; EPROTO
// or EMSGSIZE for a reply length that cannot be (check_reply_frame);
// ETIMEDOUT when the reply is not in within the server's timeout; EIO for
// an unexpected poll result; or the errno of the write or read.
int SendRequest(ProxyContext& context, std::span<const uint8_t> request, std::span<uint8_t> reply,
                size_t& reply_length);

// The call of the session.  `request` and `reply` are buffers with 5 bytes
// of transport header in front of the message; the request's message is
// `message_length` bytes.  Writes the header, sends, and on success sets
// `count` to the reply's message length (test form: the number of servers
// that answered).  Results: 0; EADDRNOTAVAIL (list missing, empty,
// unreadable or invalid); ENETDOWN (no server could be connected; test
// form: none answered); ERESTART (a send failed and another server's socket
// is open: the session starts again there); ECANCELED (a send failed and no
// other server could be opened); EINVAL (a message longer than `request`).
int tcpip_mgr(ProxyContext& context, std::span<uint8_t> request, size_t message_length,
              std::span<uint8_t> reply, size_t& count);

}  // namespace kovzul
