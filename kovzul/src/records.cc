// Key-manager wire records: parsers of what drives and key servers send,
// builders of what the proxy and the test key server send.
#include "kovzul/inc/records.h"

#include <algorithm>
#include <charconv>

namespace kovzul {
namespace {

// Converts between byte buffers and the records exchanged with drives and key servers. The parsers
// check each length before they rely on it, and hand back views into the caller's buffer, which
// must therefore outlive the result. The builders that return a size clear the output through
// prepare, fill a local record, derive its lengths with set_framing and write it out; they return
// 0 when the message cannot be built. A command reply and its answer share routing information,
// which answer_routing copies with the command bit cleared.
constexpr size_t kStatusSenseBytes = sizeof(StatusPayload::sense);
// Fixed-format sense data counts here the bytes after byte 7: 18 in total less the first 8 gives
// 10.
constexpr uint8_t kSenseAdditionalLength = 10;

// What follows a message's signed content: four zero bytes (unsigned) or a
// SigningInformation (signed).
constexpr uint32_t kUnsignedTail = 4;
constexpr uint32_t kSignedTail = sizeof(SigningInformation);

// Sets the two framing lengths of a message whose signed content (from
// offset 8) is `signed_length` bytes and which ends with `tail` bytes; the
// message then occupies 8 + signed_length + tail bytes.
template <class M>
void set_framing(M& m, uint32_t signed_length, uint32_t tail) {
  // encryption_message_length counts everything after itself, hence 4 more for
  // signed_message_length. With 100 signed bytes and a tail of 4 it is 108, and the message
  // occupies 112 bytes.
  m.signed_message_length.set(signed_length);
  m.encryption_message_length.set(signed_length + tail + 4);
}

// The length of the message that starts at `s` (its
// encryption_message_length + 4), or 0 when `s` cannot hold its framing.
uint64_t message_size(std::span<const uint8_t> s) {
  // The sum is made in 64 bits, so a length near the 32-bit maximum cannot wrap round to a small
  // size that would pass the callers' bounds checks.
  if (s.size() < sizeof(MessageFraming)) return 0;
  return uint64_t{read_record<MessageFraming>(s).encryption_message_length.get()} + 4;
}

// Whether `b` names page 0x25 in the subpage format (bit 7, PS, aside).
bool is_subpage_key_page(uint8_t b) { return (b & 0x7F) == kSubpageFormatKeyPage; }

// The status message nested in a status reply or in the connection test
// message, but for its lengths: the first 18 sense bytes, byte 7 set to 10.
void fill_status_message(Encryption_Message& m, StatusPayload& p, const RoutingInfo& routing,
                         const MediumInfo& medium, std::span<const uint8_t> sense) {
  // The framing of `m` is left to the caller, because the signed length depends on the record the
  // status is nested in.
  m.routing_info = routing;
  m.medium_info = medium;
  m.payload_type.set(kPayloadStatus);
  m.payload_length.set(sizeof(StatusPayload));
  p = StatusPayload{};
  p.descriptor_type.set(kSenseDescriptorType);
  p.descriptor_length.set(kStatusSenseBytes);
  // Shorter sense data leaves the rest zero, and longer data is cut. Byte 7 is set after the copy,
  // so it is 10 even when `sense` is empty.
  std::copy_n(sense.begin(), std::min(sense.size(), kStatusSenseBytes), p.sense);
  p.sense[7] = kSenseAdditionalLength;
}

// The answer keeps the server's other routing fields unchanged, but carries no command itself, so
// the bit that announces one is cleared.
RoutingInfo answer_routing(const RoutingInfo& server_routing) {
  RoutingInfo r = server_routing;
  r.command_and_reserve &= static_cast<uint8_t>(~kCommandFollows);
  return r;
}

// Clears `out` and reports whether a message of `n` bytes fits in it.
bool prepare(std::span<uint8_t> out, size_t n) {
  // Clearing comes before the size check, so a refused build leaves zeros rather than an earlier
  // message. For the same reason a builder's input must not lie inside `out`.
  std::fill(out.begin(), out.end(), uint8_t{0});
  return n <= out.size() && n <= kMessageAreaSize;
}

}  // namespace

// ----- parsers -----

std::optional<DriveMessage> parse_drive_message(std::span<const uint8_t> mode_data) {
  // Each check makes the next step possible: the headers must be present before the page is
  // identified, the page must lie within the data, and the message within the page. This first
  // test also keeps the subtraction below from going under zero.
  if (mode_data.size() < kModeDataPageOffset) return std::nullopt;
  const auto wrapper = read_record<Subpage_Wrapper>(mode_data, sizeof(mode_header));
  if (!is_subpage_key_page(wrapper.ps_and_spf_and_pagecode) ||
      wrapper.subpagecode != kKeyManagerSubpage)
    return std::nullopt;
  const size_t page_length = wrapper.page_length.get();
  if (page_length > mode_data.size() - kModeDataPageOffset) return std::nullopt;
  const auto page = mode_data.subspan(kModeDataPageOffset, page_length);
  const uint64_t size = message_size(page);
  // The lower bound also catches the 0 that message_size gives for a page too short for its
  // framing, and guarantees that MediumInfo can be read. A page longer than its message is
  // accepted and the surplus dropped.
  if (size < kDriveMessageMinimum || size > page.size()) return std::nullopt;
  DriveMessage m;
  m.message = page.first(static_cast<size_t>(size));
  m.medium_info = read_record<MediumInfo>(m.message, kDriveMessageMediumInfo);
  return m;
}

// Every enumerator returns inside the switch; the text after it serves only a value outside the
// enumeration.
const char* reply_error_text(ReplyError e) {
  switch (e) {
    case ReplyError::none: return "valid";
    case ReplyError::short_message: return "message too short for its Routing Info";
    case ReplyError::length_past_message: return "message length beyond the bytes received";
    case ReplyError::short_command: return "command message too short for its CDB and page header";
    case ReplyError::forbidden_command: return "command other than MODE SENSE/SELECT(10) of page 0x25";
    case ReplyError::page_past_message: return "MODE SELECT page beyond the message";
    case ReplyError::transfer_past_page: return "MODE SELECT transfer length beyond its parameter list";
  }
  return "unknown";
}

// Callers must look at `error` before anything else, since a refused reply can already have its
// routing, command flag or CDB filled in. A reply without the command bit ends the parsing early
// and has no CDB or parameter list to use.
ServerReply parse_server_reply(std::span<const uint8_t> received) {
  ServerReply r;
  const uint64_t size = message_size(received);
  // The message must reach the end of its RoutingInfo, which holds the command bit; a size of 0
  // for missing framing fails here too.
  if (size < offsetof(CommandWrapper, routing_info) + sizeof(RoutingInfo)) {
    r.error = ReplyError::short_message;
    return r;
  }
  if (size > received.size()) {
    r.error = ReplyError::length_past_message;
    return r;
  }
  // Bytes received after the message are cut off, so later checks measure against the message's
  // own length.
  const auto message = received.first(static_cast<size_t>(size));
  r.routing_info = read_record<RoutingInfo>(message, offsetof(CommandWrapper, routing_info));
  r.command = (r.routing_info.command_and_reserve & kCommandFollows) != 0;
  if (!r.command) return r;
  if (message.size() < sizeof(CommandWrapper)) {
    r.error = ReplyError::short_command;
    return r;
  }
  const auto w = read_record<CommandWrapper>(message);
  std::copy_n(w.cdb, r.cdb.size(), r.cdb.begin());
  if (r.cdb[0] == kModeSense10) {
    // The low six bits of CDB byte 2 are the page code and the top two the page control, so 0x65
    // still names page 0x25. MODE SENSE brings no parameter list, so parsing stops here.
    if ((r.cdb[2] & 0x3F) != kKeyPage) r.error = ReplyError::forbidden_command;
    return r;
  }
  if (r.cdb[0] != kModeSelect10 || !is_subpage_key_page(w.subpage_wrapper.ps_and_spf_and_pagecode)) {
    r.error = ReplyError::forbidden_command;
    return r;
  }
  // The page follows directly after CommandWrapper, so its end is the wrapper's size plus the page
  // length.
  const size_t list_end = sizeof(CommandWrapper) + w.subpage_wrapper.page_length.get();
  if (list_end > message.size()) {
    r.error = ReplyError::page_past_message;
    return r;
  }
  // The drive expects the mode header and subpage header in front of the page, so the list starts
  // at the mode header and not at the page.
  const size_t list_start = offsetof(CommandWrapper, mode_header);
  r.parameter_list = message.subspan(list_start, list_end - list_start);
  // CDB bytes 7 and 8 hold the transfer length, high byte first: 0x01 and 0x8C give 396. A length
  // beyond the list is refused, because the list is the whole buffer the drive command gets; a
  // shorter one is accepted.
  const size_t transfer = size_t{r.cdb[7]} << 8 | r.cdb[8];
  if (transfer > r.parameter_list.size()) r.error = ReplyError::transfer_past_page;
  return r;
}

// ----- builders -----

size_t Package_For_Mode_Sense_Struct(std::span<uint8_t> out, std::span<const uint8_t> mode_data,
                                     const RoutingInfo& server_routing) {
  // Data too short for its headers counts as a page of length 0. `data` is then still larger than
  // what the drive returned, so the check below refuses it.
  const size_t page_length =
      mode_data.size() < kModeDataPageOffset
          ? 0
          : read_record<Subpage_Wrapper>(mode_data, sizeof(mode_header)).page_length.get();
  const size_t data = kModeDataPageOffset + page_length;  // mode_header, Subpage_Wrapper, page
  const size_t size = sizeof(ResponseWrapper) + data + kUnsignedTail;
  // prepare runs first, so `out` is cleared on both refusals. carry_out in proxy.cc answers a
  // result of 0 with a status reply instead.
  if (!prepare(out, size) || data > mode_data.size()) return 0;
  ResponseWrapper w{};
  set_framing(w, static_cast<uint32_t>(size - sizeof(MessageFraming) - kUnsignedTail), kUnsignedTail);
  w.routing_info = answer_routing(server_routing);
  w.payload_type.set(kPayloadModeData);
  w.payload_length.set(static_cast<uint16_t>(page_length + sizeof(Subpage_Wrapper)));
  write_record(out, 0, w);
  std::copy_n(mode_data.begin(), data, out.begin() + sizeof(ResponseWrapper));
  return size;
}

void Fill_Out_Mode_Select_Encyp_Wrapper_Plus_Sign(StatusReply& reply, const RoutingInfo& routing,
                                                  const MediumInfo& medium,
                                                  std::span<const uint8_t> sense) {
  // Fills just the nested message and its status. The outer wrapper and the zero bytes stay as the
  // caller set them.
  fill_status_message(reply.message, reply.status, routing, medium, sense);
  // The nested message's signed content runs to byte 143 of the reply.
  set_framing(reply.message, offsetof(StatusReply, zero) + 4 - offsetof(StatusReply, message.routing_info),
              kUnsignedTail);
}

size_t Package_For_Mode_Select_Struct(std::span<uint8_t> out, std::span<const uint8_t> sense,
                                      const MediumInfo& medium, const RoutingInfo& server_routing) {
  if (!prepare(out, sizeof(StatusReply))) return 0;
  StatusReply r{};
  // The outer wrapper and the nested message carry the same routing.
  const RoutingInfo routing = answer_routing(server_routing);
  set_framing(r.wrapper, sizeof(StatusReply) - sizeof(MessageFraming) - kUnsignedTail, kUnsignedTail);
  r.wrapper.routing_info = routing;
  r.wrapper.payload_type.set(kPayloadStatus);
  r.wrapper.payload_length.set(sizeof(StatusReply) - sizeof(ResponseWrapper) - 4);
  // The sense bytes start at offset 122 of the reply, so sense byte 2 lands at 124, where exchange
  // in proxy.cc reads the final decision. Moving a field before it breaks that.
  Fill_Out_Mode_Select_Encyp_Wrapper_Plus_Sign(r, routing, medium, sense);
  write_record(out, 0, r);
  return sizeof r;
}

// connection_test in proxy.cc uses these when the context supplies no signatures. They are fixed
// values, not computed from the message.
const TestSignatures kBuiltinTestSignatures{
    {0x87, 0xC9, 0x1B, 0xFA, 0xBC, 0xE9, 0x3A, 0xE4, 0x04, 0x56, 0xAE, 0xD7, 0x75, 0x56, 0xBE, 0x29,
     0xDA, 0x73, 0x4F, 0xB4, 0x3C, 0x98, 0x88, 0xF8, 0x02, 0x5F, 0xF2, 0x39, 0x88, 0x27, 0xB4, 0x85},
    {0x84, 0xFC, 0xA6, 0x7A, 0xEC, 0x47, 0xB8, 0xD5, 0xB6, 0xAC, 0xB1, 0x91, 0x51, 0xE2, 0xC5, 0x13,
     0x28, 0x64, 0xF6, 0x92, 0xCA, 0x68, 0x98, 0xEC, 0x59, 0x63, 0x77, 0xEA, 0x42, 0x21, 0xE0, 0xA1},
};

bool parse_TestSignatures(std::string_view hex, TestSignatures& out) {
  uint8_t bytes[2 * kSignatureSize];
  // Two signatures of 32 bytes make 64 bytes, so exactly 128 digits are needed, the inner
  // signature first.
  if (hex.size() != 2 * sizeof bytes) return false;
  for (size_t i = 0; i < sizeof bytes; ++i) {
    // from_chars stops at the first character that is not a digit: "4G" yields 4 without an error
    // but ends one character early, which the end check refuses. `out` is written only after every
    // byte has parsed.
    const auto [end, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, bytes[i], 16);
    if (ec != std::errc{} || end != hex.data() + 2 * i + 2) return false;
  }
  std::copy_n(bytes, kSignatureSize, out.inner.begin());
  std::copy_n(bytes + kSignatureSize, kSignatureSize, out.outer.begin());
  return true;
}

// Nests a signed status message in a signed MODE SELECT command. Both signatures are copied in as
// given.
size_t build_ZULTestMessage(std::span<uint8_t> out, const TestSignatures& signatures) {
  if (!prepare(out, sizeof(ZULTestMessage))) return 0;
  // Bytes 7 and 8 announce a parameter list of 0x008C, or 140, bytes.
  static constexpr uint8_t kCdb[10] = {kModeSelect10, 0x10, 0, 0, 0, 0, 0, 0, 0x8C, 0};
  constexpr uint8_t kTestCommand = kCommandFollows | 0x10;
  const RoutingInfo routing = make_RoutingInfo(kTestCommand);
  MediumInfo medium{};
  medium.type.set(kMediumInfoType);
  medium.length.set(kMediumInfoLength);

  ZULTestMessage m{};
  CommandWrapper& w = m.wrapper;
  // The outer signed content runs up to the outer signature block, and so includes the nested
  // message together with its inner signature.
  constexpr uint32_t outer_signed = offsetof(ZULTestMessage, outer_signing) - sizeof(MessageFraming);
  set_framing(w, outer_signed, kSignedTail);
  w.routing_info = routing;
  w.payload_type.set(kPayloadTestCommand);
  w.payload_length.set(offsetof(ZULTestMessage, outer_signing) - sizeof(ResponseWrapper));
  w.cdb_length.set(sizeof w.cdb);
  std::copy_n(kCdb, sizeof kCdb, w.cdb);
  w.mode_header.device_specific = 0x10;
  w.subpage_wrapper.ps_and_spf_and_pagecode = kSubpageFormatKeyPage;
  w.subpage_wrapper.subpagecode = kStatusSubpage;
  // The page is everything between the command wrapper and the outer signature block.
  w.subpage_wrapper.page_length.set(offsetof(ZULTestMessage, outer_signing) - sizeof(CommandWrapper));

  // With no sense data given, the nested status is all zero but for byte 7.
  fill_status_message(m.message, m.status, routing, medium, {});
  // The nested message's signed content stops at the inner signature block, which is its tail.
  set_framing(m.message, offsetof(ZULTestMessage, inner_signing) - offsetof(ZULTestMessage, message.routing_info),
              kSignedTail);
  const auto sign = [](SigningInformation& s, const std::array<uint8_t, kSignatureSize>& value) {
    s.type.set(kSigningInformationType);
    s.size.set(kSignatureSize);
    std::copy(value.begin(), value.end(), s.signature);
  };
  sign(m.inner_signing, signatures.inner);
  sign(m.outer_signing, signatures.outer);
  write_record(out, 0, m);
  return sizeof m;
}

size_t build_Command_Wrapper(std::span<uint8_t> out, const RoutingInfo& routing,
                             std::span<const uint8_t> cdb, std::span<const uint8_t> parameter_list) {
  const size_t list_start = offsetof(CommandWrapper, mode_header);
  // A command without parameters still gets room for zeroed mode and subpage headers, because
  // parse_server_reply refuses a command shorter than CommandWrapper.
  const size_t list = std::max(parameter_list.size(), sizeof(CommandWrapper) - list_start);
  const size_t size = list_start + list + kUnsignedTail;
  if (!prepare(out, size) || cdb.size() > sizeof(CommandWrapper::cdb)) return 0;
  CommandWrapper w{};
  set_framing(w, static_cast<uint32_t>(size - sizeof(MessageFraming) - kUnsignedTail), kUnsignedTail);
  w.routing_info = routing;
  w.routing_info.command_and_reserve |= kCommandFollows;
  w.payload_length.set(static_cast<uint16_t>(size - kUnsignedTail - sizeof(ResponseWrapper)));
  // Gives the full size of the CDB field, even when `cdb` is shorter and the rest stays zero.
  w.cdb_length.set(sizeof w.cdb);
  std::copy(cdb.begin(), cdb.end(), w.cdb);
  // The order matters: the record's blank mode and subpage headers cover the start of the list
  // area, so the parameter list has to be copied over them afterwards.
  write_record(out, 0, w);
  std::copy(parameter_list.begin(), parameter_list.end(), out.begin() + list_start);
  return size;
}

size_t build_mode_subpage(std::span<uint8_t> out, uint8_t subpage, std::span<const uint8_t> page) {
  const size_t size = kModeDataPageOffset + page.size();
  // mode_data_length does not count its own two bytes, hence size - 2. Keeping that within 16 bits
  // also keeps the smaller page length in range.
  if (!prepare(out, size) || size - 2 > UINT16_MAX) return 0;
  mode_header h{};
  h.mode_data_length.set(static_cast<uint16_t>(size - 2));
  Subpage_Wrapper w{};
  w.ps_and_spf_and_pagecode = kSubpageFormatKeyPage;
  w.subpagecode = subpage;
  w.page_length.set(static_cast<uint16_t>(page.size()));
  write_record(out, 0, h);
  write_record(out, sizeof h, w);
  std::copy(page.begin(), page.end(), out.begin() + kModeDataPageOffset);
  return size;
}

// The remaining fields, among them node name, serial number and sequence, stay zero.
RoutingInfo make_RoutingInfo(uint8_t command_and_reserve) {
  RoutingInfo r{};
  r.type.set(kRoutingInfoType);
  r.length.set(kRoutingInfoLength);
  r.command_and_reserve = command_and_reserve;
  return r;
}

}  // namespace kovzul
