// Key-manager wire records: the messages the proxy reads from a drive on
// mode page 0x25, forwards to a key server over TCP, and builds in answer.
//
// Every record is a structure of bytes (big-endian fields are byte arrays),
// so it has no padding, the same layout in both data models, and is copied
// in and out of a buffer with memcpy.  Builders and parsers are pure
// functions over bounded spans: a parser reads nothing beyond the span it is
// given and refuses a record whose length fields reach past it; a builder
// writes nothing beyond the span it fills and refuses a result that would
// not fit.  Offsets are in bytes from the start of the record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace kovzul {

// ---------------------------------------------------------------------------
// Fields
// ---------------------------------------------------------------------------

// A big-endian unsigned field of N bytes.
template <size_t N>
struct BigEndian {
  using value_type = std::conditional_t<N == 2, uint16_t, uint32_t>;
  uint8_t bytes[N];

  constexpr value_type get() const {
    value_type v = 0;
    for (uint8_t b : bytes) v = static_cast<value_type>(v << 8 | b);
    return v;
  }
  constexpr void set(value_type v) {
    for (size_t i = N; i-- > 0; v = static_cast<value_type>(v >> 8)) bytes[i] = static_cast<uint8_t>(v);
  }
};
using Be16 = BigEndian<2>;
using Be32 = BigEndian<4>;

// A record copied out of `s` at `off`; the caller has checked that
// off + sizeof(R) <= s.size().
template <class R>
R read_record(std::span<const uint8_t> s, size_t off = 0) {
  static_assert(std::is_trivially_copyable_v<R> && alignof(R) == 1);
  R r;
  std::memcpy(&r, s.data() + off, sizeof r);
  return r;
}

// Copies a record into `s` at `off`; the caller has checked the room.
template <class R>
void write_record(std::span<uint8_t> s, size_t off, const R& r) {
  static_assert(std::is_trivially_copyable_v<R> && alignof(R) == 1);
  std::memcpy(s.data() + off, &r, sizeof r);
}

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

// Every frame between the proxy and a key server starts with these bytes;
// a reply must start with the same five.
inline constexpr std::array<uint8_t, 5> kTransportHeader{0x01, 0x00, 0x01, 0x00, 0x00};
inline constexpr size_t kTransportHeaderSize = kTransportHeader.size();

// The message area of the request and reply buffers of a session, and the
// buffers with the transport header in front.
inline constexpr size_t kMessageAreaSize = 65536;
inline constexpr size_t kFrameBufferSize = kTransportHeaderSize + kMessageAreaSize;

inline constexpr uint16_t kRoutingInfoType = 0x0200;
inline constexpr uint16_t kRoutingInfoLength = 32;
inline constexpr uint8_t kCommandFollows = 0x80;  // bit 7 of command_and_reserve
inline constexpr uint16_t kMediumInfoType = 0x0D00;
inline constexpr uint16_t kMediumInfoLength = 16;
inline constexpr uint16_t kSigningInformationType = 0x0400;
inline constexpr size_t kSignatureSize = 32;

// Payload types.
inline constexpr uint16_t kPayloadTestCommand = 0x2020;  // the connection test request
inline constexpr uint16_t kPayloadModeData = 0x2100;     // mode-data reply
inline constexpr uint16_t kPayloadStatus = 0x21FE;       // status reply
inline constexpr uint16_t kSenseDescriptorType = 0x2200; // the sense bytes of a status

// Mode page 0x25 in the subpage format, and its subpages.
inline constexpr uint8_t kKeyPage = 0x25;
inline constexpr uint8_t kSubpageFormatKeyPage = 0x65;  // SPF bit and page 0x25
inline constexpr uint8_t kStatusSubpage = 0xFE;
inline constexpr uint8_t kKeyManagerSubpage = 0xFF;

inline constexpr uint8_t kModeSense10 = 0x5A;
inline constexpr uint8_t kModeSelect10 = 0x55;

// MODE SENSE(10), block descriptors disabled, page 0x25 subpage 0xFF,
// allocation length 65535: reads the drive's message.
inline constexpr std::array<uint8_t, 10> kDriveMessageSenseCdb{0x5A, 0x08, 0x25, 0xFF, 0x00,
                                                               0x00, 0x00, 0xFF, 0xFF, 0x00};

// ---------------------------------------------------------------------------
// Layouts
// ---------------------------------------------------------------------------

// Message framing shared by every message and by the Encryption_Message
// nested in one.  The message occupies encryption_message_length + 4 bytes;
// the signed content runs from offset 8 for signed_message_length bytes and
// is followed by a SigningInformation (signed) or four zero bytes
// (unsigned: the proxy's own replies).
struct MessageFraming {
  Be32 encryption_message_length;
  Be32 signed_message_length;
};

// Leads the signed content of every message.
struct RoutingInfo {
  Be16 type;    // kRoutingInfoType
  Be16 length;  // kRoutingInfoLength: the bytes that follow
  uint8_t node_name[8];
  uint8_t serial_number[12];  // drive serial number
  Be32 sequence;
  uint8_t command_and_reserve;  // kCommandFollows: a drive command follows in this message
  uint8_t reserved1;
  uint8_t drive_id_from_lib;
  uint8_t drive_id_from_sense;
  uint8_t reserved2[4];
};

struct MediumInfo {
  Be16 type;    // kMediumInfoType
  Be16 length;  // kMediumInfoLength
  uint8_t medium_type;
  uint8_t density_code;
  uint8_t reserved[2];
  Be16 medium_identifier;
  uint8_t format_identifier;
  uint8_t volume_label_flags;
  Be16 volume_label_cartridge_type;
  uint8_t volume_label[6];
};

// Ends a signed message: a signature over the message's signed content.
struct SigningInformation {
  Be16 type;  // kSigningInformationType
  Be16 size;  // kSignatureSize
  uint8_t signature[kSignatureSize];
};

// The 8-byte mode parameter header of MODE SENSE(10) / MODE SELECT(10) data.
struct mode_header {
  Be16 mode_data_length;  // bytes that follow this field (MODE SENSE)
  uint8_t medium_type;
  uint8_t device_specific;
  uint8_t reserved[2];
  Be16 block_descriptor_length;
};

// The subpage form of mode page 0x25; the page follows.
struct Subpage_Wrapper {
  uint8_t ps_and_spf_and_pagecode;  // kSubpageFormatKeyPage (bit 7: parameters savable)
  uint8_t subpagecode;              // kStatusSubpage or kKeyManagerSubpage
  Be16 page_length;
};

// A message nested in a page or a reply, up to its payload (which follows).
struct Encryption_Message {
  Be32 encryption_message_length;
  Be32 signed_message_length;
  RoutingInfo routing_info;
  MediumInfo medium_info;
  Be16 payload_type;
  Be16 payload_length;
};

// A key-server reply that carries a drive command, up to the page, which
// follows; the parameter list of a MODE SELECT starts at mode_header and
// ends with the page.
struct CommandWrapper {
  Be32 encryption_message_length;
  Be32 signed_message_length;
  RoutingInfo routing_info;  // command_and_reserve has kCommandFollows
  Be16 payload_type;
  Be16 payload_length;
  uint8_t reserved[2];
  Be16 cdb_length;
  uint8_t cdb[16];  // the proxy sends the first 10 bytes
  kovzul::mode_header mode_header;
  kovzul::Subpage_Wrapper subpage_wrapper;
};

// Every reply of the proxy to a key server, up to its payload.
struct ResponseWrapper {
  Be32 encryption_message_length;
  Be32 signed_message_length;
  RoutingInfo routing_info;  // the server's, with kCommandFollows cleared
  Be16 payload_type;
  Be16 payload_length;
};

// The payload of a status message: the sense bytes of a drive command.
struct StatusPayload {
  uint8_t reserved[2];
  Be16 descriptor_type;    // kSenseDescriptorType
  Be16 descriptor_length;  // 18
  uint8_t sense[18];       // sense byte 7 (additional length) is 10
};

// The status reply to a MODE SELECT or to a failed drive command.
struct StatusReply {
  ResponseWrapper wrapper;     // 148, 140, routing, kPayloadStatus, 100
  Encryption_Message message;  // 96, 88, routing again, the session's medium, kPayloadStatus, 24
  StatusPayload status;
  uint8_t zero[12];
};

// The connection test request: a Command Wrapper asking for a MODE SELECT
// of a status page.
struct ZULTestMessage {
  CommandWrapper wrapper;
  Encryption_Message message;
  StatusPayload status;
  SigningInformation inner_signing;  // over bytes 88 to 171
  SigningInformation outer_signing;  // over bytes 8 to 207
};

// The layouts, fixed (alignment 1, so the same in ILP32 and LP64).
static_assert(sizeof(MessageFraming) == 8);
static_assert(sizeof(RoutingInfo) == 36);
static_assert(offsetof(RoutingInfo, node_name) == 4 && offsetof(RoutingInfo, serial_number) == 12);
static_assert(offsetof(RoutingInfo, sequence) == 24 && offsetof(RoutingInfo, command_and_reserve) == 28);
static_assert(offsetof(RoutingInfo, drive_id_from_lib) == 30 && offsetof(RoutingInfo, drive_id_from_sense) == 31);
static_assert(offsetof(RoutingInfo, reserved2) == 32);
static_assert(sizeof(MediumInfo) == 20);
static_assert(offsetof(MediumInfo, medium_type) == 4 && offsetof(MediumInfo, density_code) == 5);
static_assert(offsetof(MediumInfo, medium_identifier) == 8 && offsetof(MediumInfo, format_identifier) == 10);
static_assert(offsetof(MediumInfo, volume_label_flags) == 11);
static_assert(offsetof(MediumInfo, volume_label_cartridge_type) == 12 && offsetof(MediumInfo, volume_label) == 14);
static_assert(sizeof(SigningInformation) == 36 && offsetof(SigningInformation, signature) == 4);
static_assert(sizeof(mode_header) == 8 && offsetof(mode_header, block_descriptor_length) == 6);
static_assert(sizeof(Subpage_Wrapper) == 4 && offsetof(Subpage_Wrapper, page_length) == 2);
static_assert(sizeof(Encryption_Message) == 68);
static_assert(offsetof(Encryption_Message, routing_info) == 8 && offsetof(Encryption_Message, medium_info) == 44);
static_assert(offsetof(Encryption_Message, payload_type) == 64 && offsetof(Encryption_Message, payload_length) == 66);
static_assert(sizeof(CommandWrapper) == 80);
static_assert(offsetof(CommandWrapper, routing_info) == 8 && offsetof(CommandWrapper, payload_type) == 44);
static_assert(offsetof(CommandWrapper, payload_length) == 46 && offsetof(CommandWrapper, cdb_length) == 50);
static_assert(offsetof(CommandWrapper, cdb) == 52 && offsetof(CommandWrapper, mode_header) == 68);
static_assert(offsetof(CommandWrapper, subpage_wrapper) == 76);
static_assert(offsetof(CommandWrapper, subpage_wrapper.page_length) == 78);
static_assert(sizeof(ResponseWrapper) == 48 && offsetof(ResponseWrapper, payload_type) == 44);
static_assert(sizeof(StatusPayload) == 24 && offsetof(StatusPayload, sense) == 6);
static_assert(sizeof(StatusReply) == 152);
static_assert(offsetof(StatusReply, message) == 48 && offsetof(StatusReply, message.routing_info) == 56);
static_assert(offsetof(StatusReply, message.medium_info) == 92 && offsetof(StatusReply, message.payload_type) == 112);
static_assert(offsetof(StatusReply, status) == 116 && offsetof(StatusReply, status.sense) == 122);
static_assert(offsetof(StatusReply, zero) == 140);
static_assert(sizeof(ZULTestMessage) == 244);
static_assert(offsetof(ZULTestMessage, message) == 80 && offsetof(ZULTestMessage, message.routing_info) == 88);
static_assert(offsetof(ZULTestMessage, message.medium_info) == 124);
static_assert(offsetof(ZULTestMessage, message.payload_type) == 144 && offsetof(ZULTestMessage, status) == 148);
static_assert(offsetof(ZULTestMessage, status.sense) == 154);
static_assert(offsetof(ZULTestMessage, inner_signing) == 172 && offsetof(ZULTestMessage, outer_signing) == 208);

// Where a drive message (the page of MODE SENSE page 0x25 subpage 0xFF)
// holds the drive's Medium Info, and the data bytes before the message.
inline constexpr size_t kDriveMessageMediumInfo = 124;
inline constexpr size_t kDriveMessageMinimum = kDriveMessageMediumInfo + sizeof(MediumInfo);
inline constexpr size_t kModeDataPageOffset = sizeof(mode_header) + sizeof(Subpage_Wrapper);

// A server connection test message counts its server as answering when the
// reply frame is longer than this.
inline constexpr size_t kTestAnswerMinimum = 52;

// ---------------------------------------------------------------------------
// Parsers
// ---------------------------------------------------------------------------

// The drive's key-manager message, from the data of MODE SENSE(10) of page
// 0x25 subpage 0xFF (mode_header, Subpage_Wrapper, then the message).
struct DriveMessage {
  std::span<const uint8_t> message;  // encryption_message_length + 4 bytes, inside the data
  MediumInfo medium_info;            // message bytes 124 to 143
};
// Refuses (nullopt) data that is not page 0x25 subpage 0xFF in the subpage
// format, whose page length reaches past the data, or whose message is
// longer than its page or too short to hold its Medium Info.
std::optional<DriveMessage> parse_drive_message(std::span<const uint8_t> mode_data);

// Why a key server's reply cannot be carried out.
enum class ReplyError : uint8_t {
  none,
  short_message,        // too short for its lengths and Routing Info
  length_past_message,  // encryption_message_length + 4 beyond the bytes received
  short_command,        // a command reply too short for its CDB and page header
  forbidden_command,    // not MODE SENSE(10) / MODE SELECT(10) of page 0x25
  page_past_message,    // a MODE SELECT page that reaches past the message
  transfer_past_page,   // a MODE SELECT whose CDB asks for more than the parameter list sent
};
const char* reply_error_text(ReplyError e);

// A key server's reply message (after the transport header).
struct ServerReply {
  ReplyError error = ReplyError::none;
  RoutingInfo routing_info{};     // as received
  bool command = false;           // kCommandFollows set: a drive command follows
  std::array<uint8_t, 10> cdb{};  // the command sent to the drive
  // MODE SELECT: the parameter list for the drive, Command Wrapper bytes 68
  // up to the end of the page (inside the message).
  std::span<const uint8_t> parameter_list;
};
// `message` holds at least the bytes received; the message is its first
// encryption_message_length + 4 bytes.
ServerReply parse_server_reply(std::span<const uint8_t> message);

// ---------------------------------------------------------------------------
// Builders.  Each fills the front of `out`, clears the rest of it, and
// returns the message length, or 0 when it refuses.
// ---------------------------------------------------------------------------

// The mode-data reply to a server's MODE SENSE, from the drive's MODE SENSE
// data (the bytes received: mode_header, Subpage_Wrapper and page) and the
// Routing Info of the server message being answered.  L + 64 bytes for a
// page length L; refused when the data is shorter than its page length says
// or the reply would not fit `out`.
size_t Package_For_Mode_Sense_Struct(std::span<uint8_t> out, std::span<const uint8_t> mode_data,
                                     const RoutingInfo& server_routing);

// The nested Encryption_Message of a status reply (unsigned: it ends with
// zero bytes), from the drive command's sense bytes (the first 18 are
// taken, with byte 7 set to 10) and the session's Medium Info.
void Fill_Out_Mode_Select_Encyp_Wrapper_Plus_Sign(StatusReply& reply, const RoutingInfo& routing,
                                                  const MediumInfo& medium,
                                                  std::span<const uint8_t> sense);

// The 152-byte status reply to a MODE SELECT or to a failed drive command.
size_t Package_For_Mode_Select_Struct(std::span<uint8_t> out, std::span<const uint8_t> sense,
                                      const MediumInfo& medium, const RoutingInfo& server_routing);

// The two signature values the connection test message carries.  The
// built-in values are the SHA-256 digests of the content each one signs; a
// site whose servers expect others configures them.
struct TestSignatures {
  std::array<uint8_t, kSignatureSize> inner;
  std::array<uint8_t, kSignatureSize> outer;
};
extern const TestSignatures kBuiltinTestSignatures;

// The two values as 128 hex digits (the inner, then the outer): false when
// `hex` is not that, `out` then unchanged.
bool parse_TestSignatures(std::string_view hex, TestSignatures& out);

// The 244-byte connection test message.
size_t build_ZULTestMessage(std::span<uint8_t> out, const TestSignatures& signatures);

// An unsigned Command Wrapper asking for `cdb` (at most 16 bytes) with
// `parameter_list` (mode_header, Subpage_Wrapper and page, or nothing) at
// byte 68; `routing` gets kCommandFollows.  What a key server sends.
size_t build_Command_Wrapper(std::span<uint8_t> out, const RoutingInfo& routing,
                             std::span<const uint8_t> cdb, std::span<const uint8_t> parameter_list);

// MODE SENSE(10) data of page 0x25 in the subpage format, as a drive
// returns it: mode_header (its mode data length set, no block
// descriptors), Subpage_Wrapper, `page`.  With the mode data length
// cleared (reserved there) it is a MODE SELECT(10) parameter list.
size_t build_mode_subpage(std::span<uint8_t> out, uint8_t subpage, std::span<const uint8_t> page);

// A Routing Info of type 0x0200 and length 32 with the given command byte.
RoutingInfo make_RoutingInfo(uint8_t command_and_reserve);

}  // namespace kovzul
