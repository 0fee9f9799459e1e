// Arbitrary parameter lists of a MODE SELECT(10) into the emulated drive's
// side of the key exchange: the page the list holds and what the drive
// takes from it.  The first byte's low bit says whether the drive waits for
// a key (its first request, sequence 1); the rest is the list, in a heap
// buffer of exactly its length, so a read past it is caught.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "emul/key_exchange.h"
#include "fuzz/checks.h"

namespace {

constexpr const char kSerial[] = "1013000501";

// Whether `page` is a key delivery for this drive's pending request, read
// from the bytes as the key manager lays them out.
bool delivery_for_us(std::span<const uint8_t> page) {
  using kovzul::Encryption_Message;
  if (page.size() < sizeof(Encryption_Message) + 4 + emul::kDataKeySize) return false;
  const auto m = kovzul::read_record<Encryption_Message>(page);
  char serial[sizeof m.routing_info.serial_number];
  std::memset(serial, ' ', sizeof serial);
  std::memcpy(serial, kSerial, sizeof kSerial - 1);
  return m.routing_info.type.get() == kovzul::kRoutingInfoType &&
         m.payload_type.get() == emul::kPayloadDataKey &&
         m.payload_length.get() == 4 + emul::kDataKeySize && m.routing_info.sequence.get() == 1 &&
         std::memcmp(m.routing_info.serial_number, serial, sizeof serial) == 0 &&
         m.encryption_message_length.get() + 4ull <= page.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool waiting = (data[0] & 1) != 0;
  const std::vector<uint8_t> list(data + 1, data + size);
  const std::span<const uint8_t> in(list);

  const std::optional<emul::ExchangePage> x = emul::exchange_page(in);
  if (!x) return 0;
  require(x->subpage == kovzul::kKeyManagerSubpage || x->subpage == kovzul::kStatusSubpage);
  require(inside(x->page, in));
  if (!x->complete) {
    require(x->page.empty());
    return 0;
  }

  emul::KeyExchange keys(kSerial);
  if (waiting) keys.request();
  const std::optional<emul::Sense> refusal = keys.select(x->subpage, x->page);
  if (refusal) {
    // Refused: ILLEGAL REQUEST, and the drive is as it was.
    require(refusal->key == emul::key::ILLEGAL_REQUEST);
    require(refusal->code == emul::asc::INVALID_FIELD_IN_PARAMETERS ||
            refusal->code == emul::asc::SEQUENCE_ERROR);
    require(keys.pending() == waiting && !keys.has_key());
    return 0;
  }
  if (x->subpage == kovzul::kStatusSubpage) {
    require(keys.pending() == waiting && !keys.has_key());  // the server's status changes nothing
    return 0;
  }
  // A key was taken: only one delivered for the request the drive holds.
  require(waiting && delivery_for_us(x->page));
  require(keys.has_key() && !keys.pending());
  return 0;
}
