// The debug dumps of the proxy session (printed only with the context's
// debug flag): messages in hex, 16 bytes a line, and the drive's message
// field by field.  Secrets never appear: the signatures of the connection
// test message and the parameter list a server sends to the drive are
// shown as XX.
#pragma once

#include <cstdint>
#include <span>

#include "kovzul/inc/proxy_context.h"

namespace kovzul {

enum class MessageKind : uint8_t {
  from_drive,    // the drive's MODE SENSE data
  to_server,     // a message sent to a server
  test_request,  // the connection test message
  from_server,   // a server's reply
};

// At most this many bytes of a message are dumped.
inline constexpr size_t kDumpLimit = 16384;

void dump_message(const ProxyContext& context, std::span<const uint8_t> message, MessageKind kind);
void dump_drive_message(const ProxyContext& context, std::span<const uint8_t> message);

}  // namespace kovzul
