// The debug dumps of the proxy session.
#include "kovzul/src/proxy_dump.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "kovzul/inc/records.h"

namespace kovzul {
namespace {

// Prints protocol messages through proxy_debug, and prints nothing unless the context's debug flag
// is set. dump_message takes raw bytes of one message kind; hidden_bytes first turns that kind
// into byte ranges, and the hex loop asks those ranges about every position it prints.
// dump_drive_message instead decodes the wrapper, routing and medium records of a drive message
// and prints their fields by name. No state is kept between calls.
struct Range {
  size_t begin, end;
};

// The bytes of a message that are not shown.
struct Hidden {
  Range ranges[2]{};
  int count = 0;
  // The end of a range is exclusive, so a range from 10 to 12 covers bytes 10 and 11.
  bool contains(size_t i) const {
    for (int k = 0; k < count; ++k)
      if (i >= ranges[k].begin && i < ranges[k].end) return true;
    return false;
  }
};

// Kinds without a branch here get no ranges and are shown in full. `ranges` has room for the two
// entries the test message needs; a third would require a larger array.
Hidden hidden_bytes(std::span<const uint8_t> m, MessageKind kind) {
  Hidden h;
  if (kind == MessageKind::test_request) {
    // Only the signature value is covered; the type and size in front of it stay readable.
    for (size_t at : {offsetof(ZULTestMessage, inner_signing), offsetof(ZULTestMessage, outer_signing)}) {
      const size_t begin = at + offsetof(SigningInformation, signature);
      h.ranges[h.count++] = {begin, begin + kSignatureSize};
    }
  } else if (kind == MessageKind::from_server) {
    // The size check must come first, since a short reply may end before the command byte.
    // SIZE_MAX leaves the range open, so it reaches the end of a message of whatever length.
    constexpr size_t command = offsetof(CommandWrapper, routing_info.command_and_reserve);
    if (m.size() > command && (m[command] & kCommandFollows) != 0)
      h.ranges[h.count++] = {offsetof(CommandWrapper, mode_header), SIZE_MAX};
  }
  return h;
}

// Widens to unsigned, so one printf conversion suits fields of different widths.
template <size_t N>
unsigned field(const BigEndian<N>& f) {
  return f.get();
}

std::string hex(std::span<const uint8_t> b) {
  std::string s;
  // Two digits and the terminating NUL.
  char x[3];
  for (uint8_t v : b) {
    std::snprintf(x, sizeof x, "%02X", v);
    s += x;
  }
  return s;
}

}  // namespace

void dump_message(const ProxyContext& context, std::span<const uint8_t> message, MessageKind kind) {
  if (!context.debug) return;
  const Hidden hidden = hidden_bytes(message, kind);
  // At the limit of 16384 bytes the dump is 1024 lines long.
  const size_t n = std::min(message.size(), kDumpLimit);
  for (size_t line = 0; line < n; line += 16) {
    char text[64];
    size_t at = 0;
    // Each line has all 16 positions. A 20-byte message prints bytes 16 to 19 on its second line,
    // then twelve positions filled with 00.
    for (size_t i = line; i < line + 16; ++i) {
      // A space goes before positions 4, 8 and 12, so a line takes 32 digits, 3 spaces and a NUL:
      // 36 of the 64 characters.
      if (i != line && (i - line) % 4 == 0) text[at++] = ' ';
      // The test against n keeps an open-ended range from marking the padding, which prints as 00.
      if (hidden.contains(i) && i < n) {
        text[at++] = 'X';
        text[at++] = 'X';
      } else {
        at += static_cast<size_t>(std::snprintf(text + at, 3, "%02X", i < n ? message[i] : 0));
      }
    }
    text[at] = '\0';
    proxy_debug(context, "proxy_mgr: %s", text);
  }
}

void dump_drive_message(const ProxyContext& context, std::span<const uint8_t> message) {
  // The minimum length is checked before the two records are read at their fixed offsets.
  if (!context.debug || message.size() < kDriveMessageMinimum) return;
  const auto w = read_record<ResponseWrapper>(message);
  const RoutingInfo& r = w.routing_info;
  const auto m = read_record<MediumInfo>(message, kDriveMessageMediumInfo);
  proxy_debug(context, "proxy_mgr: Response Wrapper:");
  proxy_debug(context, "proxy_mgr:   encryption_message_length %u", field(w.encryption_message_length));
  proxy_debug(context, "proxy_mgr:   signed_message_length %u", field(w.signed_message_length));
  proxy_debug(context, "proxy_mgr: Routing Info:");
  proxy_debug(context, "proxy_mgr:   type 0x%04X", field(r.type));
  proxy_debug(context, "proxy_mgr:   length %u", field(r.length));
  // The temporary string lives until the call returns, so its c_str() is valid throughout the
  // formatting.
  proxy_debug(context, "proxy_mgr:   node_name %s", hex(r.node_name).c_str());
  proxy_debug(context, "proxy_mgr:   serial_number %s", hex(r.serial_number).c_str());
  proxy_debug(context, "proxy_mgr:   sequence %u", field(r.sequence));
  proxy_debug(context, "proxy_mgr:   command_and_reserve 0x%02X", r.command_and_reserve);
  proxy_debug(context, "proxy_mgr:   drive_id_from_lib %u", r.drive_id_from_lib);
  proxy_debug(context, "proxy_mgr:   drive_id_from_sense %u", r.drive_id_from_sense);
  proxy_debug(context, "proxy_mgr:   payload_type 0x%04X", field(w.payload_type));
  proxy_debug(context, "proxy_mgr:   payload_length %u", field(w.payload_length));
  proxy_debug(context, "proxy_mgr: Medium Info:");
  proxy_debug(context, "proxy_mgr:   type 0x%04X", field(m.type));
  proxy_debug(context, "proxy_mgr:   length %u", field(m.length));
  proxy_debug(context, "proxy_mgr:   medium type 0x%02X", m.medium_type);
  proxy_debug(context, "proxy_mgr:   density_code 0x%02X", m.density_code);
  proxy_debug(context, "proxy_mgr:   medium_identifier 0x%04X", field(m.medium_identifier));
  proxy_debug(context, "proxy_mgr:   format_identifier 0x%02X", m.format_identifier);
  proxy_debug(context, "proxy_mgr:   volume_label_flags 0x%02X", m.volume_label_flags);
  proxy_debug(context, "proxy_mgr:   volume_label_cartridge_type 0x%04X", field(m.volume_label_cartridge_type));
  proxy_debug(context, "proxy_mgr:   volume_label %s", hex(m.volume_label).c_str());
}

}  // namespace kovzul
