// Arbitrary bytes into the key-manager record parsers and builders, the
// reply frame check and the key-server list parser.  The first byte picks
// the target; the rest is its input, in a heap buffer of exactly its
// length, so a read past it is caught.  Each target also checks what it
// promises about what it accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/checks.h"
#include "kovzul/inc/records.h"
#include "kovzul/inc/servers.h"
#include "kovzul/inc/transport.h"

namespace {

using namespace kovzul;

void drive_message(std::span<const uint8_t> in) {
  const auto m = parse_drive_message(in);
  if (!m) return;
  require(inside(m->message, in) && m->message.size() >= kDriveMessageMinimum);
}

void server_reply(std::span<const uint8_t> in) {
  const ServerReply r = parse_server_reply(in);
  if (r.error != ReplyError::none || !r.command) return;
  require(r.cdb[0] == kModeSense10 || r.cdb[0] == kModeSelect10);
  require(inside(r.parameter_list, in));
  if (r.cdb[0] == kModeSelect10) require(r.parameter_list.size() >= 12);
}

void mode_sense_reply(std::span<const uint8_t> in) {
  static std::vector<uint8_t> out(kMessageAreaSize);
  const size_t n = Package_For_Mode_Sense_Struct(out, in, make_RoutingInfo(0x80));
  if (n == 0) return;
  require(n <= out.size() && n >= 64);
  const ServerReply r = parse_server_reply(std::span(out).first(n));
  require(r.error == ReplyError::none && !r.command);
}

void status_reply(std::span<const uint8_t> in) {
  static std::vector<uint8_t> out(sizeof(StatusReply));
  MediumInfo medium{};
  if (in.size() >= sizeof medium) medium = read_record<MediumInfo>(in);
  require(Package_For_Mode_Select_Struct(out, in, medium, make_RoutingInfo(0xFF)) == sizeof(StatusReply));
  require(out[122 + 7] == 10);
}

void reply_frame(std::span<const uint8_t> in) {
  size_t frame = 0;
  if (check_reply_frame(in, kTransportHeader, kFrameBufferSize, frame) != 0 || frame == 0) return;
  require(frame >= kTransportHeaderSize + sizeof(MessageFraming) && frame <= kFrameBufferSize);
}

void server_list(std::span<const uint8_t> in) {
  static ProxyContext context{};
  const std::span<const char> text(reinterpret_cast<const char*>(in.data()), in.size());
  if (load_server_list(context, text) != 0) {
    require(context.servers_valid == 0);
    return;
  }
  require(context.server_count >= 1 && context.server_count <= kMaxServers);
  for (int i = 0; i < context.server_count; ++i) {
    const KeyServerEntry& e = context.servers[i];
    require(e.timeout >= kMinServerTimeout && e.timeout <= kMaxServerTimeout);
    require(e.family == AF_INET ? e.ipv4_address.sin_port != 0 : e.ipv6_address.sin6_port != 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static void (*const targets[])(std::span<const uint8_t>) = {
      drive_message, server_reply, mode_sense_reply, status_reply, reply_frame, server_list,
  };
  const std::vector<uint8_t> input(data + 1, data + size);
  targets[data[0] % std::size(targets)](input);
  return 0;
}
