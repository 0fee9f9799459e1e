// Builds and parses a fixed set of records and prints them in hex, one a
// line; built for each data model, so a test can compare the two.
#include <cstdio>
#include <vector>

#include "kovzul/inc/records.h"
#include "kovzul/inc/servers.h"

using namespace kovzul;

namespace {

// Writes the label, the byte count in decimal and the bytes as uppercase hex; an empty span still
// gets its line, with a count of 0.
void print(const char* what, std::span<const uint8_t> b) {
  std::printf("%s %zu ", what, b.size());
  for (uint8_t v : b) std::printf("%02X", v);
  std::printf("\n");
}

}  // namespace

int main() {
  std::vector<uint8_t> out(kMessageAreaSize);
  // 0x91 has the top bit set, which marks a command. The two replies built below clear it to 0x11,
  // while the command record keeps it.
  RoutingInfo routing = make_RoutingInfo(0x91);
  routing.sequence.set(0x01020304);

  print("test", std::span(out).first(build_ZULTestMessage(out, kBuiltinTestSignatures)));

  std::vector<uint8_t> page(150);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i);
  page[0] = page[1] = page[2] = 0;
  // Bytes 0-3 are a big-endian length that does not count itself: 4 + 146 = 150, so the message
  // fills the page exactly.
  page[3] = 146;  // the message's encryption_message_length
  std::vector<uint8_t> data(12 + page.size());
  build_mode_subpage(data, kKeyManagerSubpage, page);
  print("mode-data", data);
  const auto drive = parse_drive_message(data);
  if (!drive) return 1;
  // Printed as an offset from the buffer, since a raw pointer would differ between runs and data
  // models.
  std::printf("drive %td %zu\n", drive->message.data() - data.data(), drive->message.size());
  print("mode-sense-reply", std::span(out).first(Package_For_Mode_Sense_Struct(out, data, routing)));

  const uint8_t sense[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x24, 0x01};
  print("status-reply", std::span(out).first(Package_For_Mode_Select_Struct(out, sense, drive->medium_info, routing)));

  // Bytes 7-8 are the big-endian parameter list length: 162 = 12 header bytes + the 150-byte page.
  const uint8_t cdb[10] = {0x55, 0x10, 0, 0, 0, 0, 0, 0, 162, 0};
  std::vector<uint8_t> list(162);
  build_mode_subpage(list, kStatusSubpage, page);
  const size_t n = build_Command_Wrapper(out, routing, cdb, list);
  print("command", std::span(out).first(n));
  // The parsed parameter list points into out, so out must stay unchanged until the offset is
  // printed.
  const ServerReply r = parse_server_reply(std::span(out).first(n));
  std::printf("reply %d %d %td %zu\n", static_cast<int>(r.error), r.command,
              r.parameter_list.data() - out.data(), r.parameter_list.size());

  ProxyContext context{};
  const char text[] = "a 10 192.0.2.7:3801\nb 20 ::1 3802\n";
  // The size leaves out the literal's terminating NUL, which is no part of the list.
  const int rc = load_server_list(context, {text, sizeof text - 1});
  std::printf("list %d %d", rc, context.server_count);
  for (int i = 0; i < context.server_count; ++i)
    std::printf(" %s/%d/%d/%s", context.servers[i].name, context.servers[i].timeout, context.servers[i].family,
                context.servers[i].address_text);
  std::printf("\n");
  return 0;
}
