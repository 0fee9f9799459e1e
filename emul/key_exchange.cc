/*
 * Builds and takes the framed messages that carry a data key from the key manager to the drive.
 * request() opens a request under a new sequence number, message() publishes that number, and
 * select() accepts a key that quotes it back with the drive's serial number, which closes the
 * request. The outgoing pages share one framing helper and one Routing Info builder, so the values
 * sent out are the ones later compared. The building functions leave the exchange's state
 * unchanged.
 */
#include "emul/key_exchange.h"

#include <algorithm>
#include <cstring>

#include "emul/bytes.h"

namespace emul {
namespace {

using kovzul::Be16;
using kovzul::Be32;
using kovzul::Encryption_Message;
using kovzul::MediumInfo;
using kovzul::MessageFraming;
using kovzul::RoutingInfo;
using kovzul::read_record;
using kovzul::write_record;

constexpr uint32_t kUnsignedTail = 4;  // an unsigned message ends with four zero bytes
constexpr uint8_t kRequestWrite = 1;   // payload byte: a key to write with
constexpr size_t kKeyPayload = 4 + kDataKeySize;

// The message framing of a message that occupies `size` bytes and ends
// unsigned.
template <class M>
void frame(M& m, size_t size) {
  // The first length leaves out its own 4 bytes; the second also leaves out its own field and the
  // tail. A message of 160 bytes gets 156 and 148.
  m.encryption_message_length.set(static_cast<uint32_t>(size - 4));
  m.signed_message_length.set(static_cast<uint32_t>(size - 8 - kUnsignedTail));
}

MediumInfo medium_info(const MediumFacts& f) {
  MediumInfo m{};
  m.type.set(kovzul::kMediumInfoType);
  m.length.set(kovzul::kMediumInfoLength);
  m.medium_type = 0x01;
  m.density_code = f.density;
  // Blanks go in first because the copy covers just the name's own length; a longer name is cut to
  // the field.
  std::memset(m.volume_label, ' ', sizeof m.volume_label);
  std::memcpy(m.volume_label, f.volume.data(), std::min(f.volume.size(), sizeof m.volume_label));
  return m;
}

// A message at the front of `out`: Routing Info, Medium Info, payload.
size_t put_message(std::span<uint8_t> out, const RoutingInfo& routing, const MediumInfo& medium,
                   uint16_t payload_type, std::span<const uint8_t> payload) {
  Encryption_Message m{};
  const size_t size = sizeof m + payload.size() + kUnsignedTail;
  frame(m, size);
  m.routing_info = routing;
  m.medium_info = medium;
  m.payload_type.set(payload_type);
  m.payload_length.set(static_cast<uint16_t>(payload.size()));
  write_record(out, 0, m);
  std::copy(payload.begin(), payload.end(), out.begin() + sizeof m);
  return size;
}

}  // namespace

// The payload is the index in 4 big-endian bytes, then the key. The local copy of the key is
// overwritten once the page holds it, so the returned page is the caller's to wipe.
std::vector<uint8_t> key_delivery_page(const RoutingInfo& routing, const MediumInfo& medium,
                                       std::span<const uint8_t, kDataKeySize> key, uint32_t index) {
  std::array<uint8_t, kKeyPayload> payload{};
  Be32 i{};
  i.set(index);
  std::copy(std::begin(i.bytes), std::end(i.bytes), payload.begin());
  std::copy(key.begin(), key.end(), payload.begin() + 4);
  std::vector<uint8_t> page(sizeof(Encryption_Message) + kKeyPayload + kUnsignedTail);
  RoutingInfo r = routing;
  r.command_and_reserve = 0;
  put_message(page, r, medium, kPayloadDataKey, payload);
  std::fill(payload.begin(), payload.end(), uint8_t{0});
  return page;
}

std::optional<ExchangePage> exchange_page(std::span<const uint8_t> list) {
  constexpr size_t kHeader = 8, kSubpageHeader = 4;
  if (list.size() < kHeader) return std::nullopt;
  // Pages start after the block descriptors: with a descriptor length of 8, at is 16. The test
  // below ensures that the 4-byte subpage header lies inside the list before it is read, and the
  // mask 0x7F ignores bit 7 of the page code.
  const size_t at = kHeader + get_be(list.subspan(6, 2));
  if (at + kSubpageHeader > list.size() || (list[at] & 0x7F) != kovzul::kSubpageFormatKeyPage)
    return std::nullopt;
  const uint8_t subpage = list[at + 1];
  if (subpage != kovzul::kKeyManagerSubpage && subpage != kovzul::kStatusSubpage)
    return std::nullopt;
  const size_t length = get_be(list.subspan(at + 2, 2));
  const std::span<const uint8_t> rest = list.subspan(at + kSubpageHeader);
  // A cut page still reports its subpage, so the caller can tell it from a list without an
  // exchange page.
  if (length > rest.size()) return ExchangePage{subpage, {}, false};
  return ExchangePage{subpage, rest.first(length), true};
}

RoutingInfo KeyExchange::routing() const {
  RoutingInfo r = kovzul::make_RoutingInfo(0);
  std::memset(r.serial_number, ' ', sizeof r.serial_number);
  std::memcpy(r.serial_number, serial_.data(), std::min(serial_.size(), sizeof r.serial_number));
  r.sequence.set(sequence_);
  return r;
}

void KeyExchange::request() {
  if (pending_) return;
  pending_ = true;
  // The number grows here and nowhere else, and forget() keeps it, so a key for a dropped request
  // doesn't match the next one. The first request has number 1.
  ++sequence_;
}

void KeyExchange::discard() {
  // reset() ends the array's lifetime without clearing its bytes, so they are zeroed first.
  if (key_) std::fill(key_->begin(), key_->end(), uint8_t{0});
  key_.reset();
}

// The outer message (routing, the request at 48) and the nested one at 80
// (routing again, the Medium Info at 124, the request at 148).
std::vector<uint8_t> KeyExchange::message(const MediumFacts& medium) const {
  std::vector<uint8_t> out(kDriveMessageSize, 0);
  const RoutingInfo r = routing();
  kovzul::ResponseWrapper w{};
  frame(w, out.size());
  w.routing_info = r;
  w.payload_type.set(kPayloadKeyRequest);
  // The outer payload is all that lies between the wrapper and the tail: 160 - 48 - 4 = 108 bytes,
  // which includes the nested message.
  w.payload_length.set(static_cast<uint16_t>(out.size() - sizeof w - kUnsignedTail));
  write_record(std::span(out), 0, w);
  const uint8_t kind = pending_ ? kRequestWrite : 0;
  out[sizeof w] = kind;
  const std::array<uint8_t, 4> request{kind, 0, 0, 0};
  // The nested message takes 68 bytes of records, 4 of request and 4 of tail, so it ends at 156,
  // just before the outer tail.
  put_message(std::span(out).subspan(80), r, medium_info(medium), kPayloadKeyRequest, request);
  return out;
}

std::vector<uint8_t> KeyExchange::status_page(const MediumFacts& medium) const {
  kovzul::StatusPayload p{};
  p.descriptor_type.set(kovzul::kSenseDescriptorType);
  p.descriptor_length.set(sizeof p.sense);
  // Fixed format sense with an additional length of 10, 18 bytes in all; the sense key and codes
  // stay zero, meaning no sense.
  p.sense[0] = 0x70;
  p.sense[7] = 10;
  std::vector<uint8_t> out(sizeof(Encryption_Message) + sizeof p + kUnsignedTail);
  std::array<uint8_t, sizeof p> bytes;
  std::memcpy(bytes.data(), &p, sizeof p);
  put_message(out, routing(), medium_info(medium), kovzul::kPayloadStatus, bytes);
  return out;
}

// The key and the pending flag change after the last check, so a refused page leaves an earlier
// key and the open request as they were.
std::optional<Sense> KeyExchange::select(uint8_t subpage, std::span<const uint8_t> page) {
  const Sense malformed = make_sense(key::ILLEGAL_REQUEST, asc::INVALID_FIELD_IN_PARAMETERS);
  if (page.size() < sizeof(MessageFraming)) return malformed;
  // The sum is made in 64 bits: a length of 0xFFFFFFFF would wrap to 3 in 32 bits and pass the
  // size test.
  const uint64_t size = uint64_t{read_record<MessageFraming>(page).encryption_message_length.get()} + 4;
  if (size > page.size()) return malformed;
  if (subpage == kovzul::kStatusSubpage) return std::nullopt;
  // Makes sure that the record and the whole key lie within the page before either is read. The
  // tail isn't counted, so 68 + 36 = 104 bytes are enough.
  if (size < sizeof(Encryption_Message) + kKeyPayload) return malformed;
  const Encryption_Message m = read_record<Encryption_Message>(page);
  if (m.routing_info.type.get() != kovzul::kRoutingInfoType ||
      m.payload_type.get() != kPayloadDataKey || m.payload_length.get() != kKeyPayload) {
    return malformed;
  }
  const RoutingInfo mine = routing();
  if (!pending_ || std::memcmp(m.routing_info.serial_number, mine.serial_number, sizeof mine.serial_number) != 0 ||
      m.routing_info.sequence.get() != sequence_) {
    return make_sense(key::ILLEGAL_REQUEST, asc::SEQUENCE_ERROR);
  }
  std::array<uint8_t, kDataKeySize> k;
  std::copy_n(page.begin() + sizeof m + 4, kDataKeySize, k.begin());
  key_ = k;
  std::fill(k.begin(), k.end(), uint8_t{0});
  pending_ = false;
  return std::nullopt;
}

}  // namespace emul
