// The drive's side of the key exchange with the host's key manager, on the
// subpages of mode page 0x25 (the wire records of kovzul/inc/records.h).
//
// A drive whose keys come through the host's key manager asks for a data
// key when it must write encrypted without one: the WRITE ends in CHECK
// CONDITION, UNIT ATTENTION with ASC 0xEF (KEY_REQUEST), and the drive holds
// a key request.  Then:
//
// - MODE SENSE(10) of page 0x25 subpage 0xFF returns the drive's message
//   (message()): an unsigned message of 160 bytes whose Routing Info (at 8)
//   names the drive's serial number (12 characters, blank padded) and the
//   request's sequence number, with payload kPayloadKeyRequest (at 44), and
//   a nested message at 80 carrying the cartridge's Medium Info at 124 to
//   143.  Without a request the message says so (payload byte 48 is 0).
// - MODE SELECT(10) of page 0x25 subpage 0xFF delivers the key (the page is
//   key_delivery_page()): a message whose Routing Info names this drive and
//   the pending request's sequence, with payload kPayloadDataKey of 36
//   bytes (a 4-byte key index, then the 32-byte key).  It is taken, and the
//   request ends; a page that is not such a message is an invalid field in
//   the parameter list (5/26/00); one for no pending request, another
//   drive or another sequence is refused as a command sequence error
//   (5/2C/00).
// - MODE SENSE(10) of subpage 0xFE returns the drive's status message, and
//   MODE SELECT(10) of subpage 0xFE takes any well-framed message (the
//   server's status), changing nothing.
//
// The key is dropped by a key discard (the encryption settings subpage),
// an unload, a reset and a power cycle.  It is never shown.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emul/sense.h"
#include "kovzul/inc/records.h"

namespace emul {

inline constexpr uint16_t kPayloadKeyRequest = 0x2010;  // the drive's message
inline constexpr uint16_t kPayloadDataKey = 0x2040;     // the key delivered to the drive
inline constexpr size_t kDataKeySize = 32;
inline constexpr size_t kDriveMessageSize = 160;

// The page of a MODE SELECT(10) of page 0x25 subpage 0xFF that delivers
// `key` for the request `routing` names (the Routing Info of the drive's
// message), with the drive's Medium Info.
std::vector<uint8_t> key_delivery_page(const kovzul::RoutingInfo& routing,
                                       const kovzul::MediumInfo& medium,
                                       std::span<const uint8_t, kDataKeySize> key, uint32_t index = 0);

// The key exchange's page in the parameter list of a MODE SELECT(10): a
// header of 8 bytes with the block descriptor length at 6-7, then page
// 0x25 in the subpage format, subpage 0xFF or 0xFE.
struct ExchangePage {
  uint8_t subpage;
  std::span<const uint8_t> page;  // the bytes after the subpage header, within the list
  bool complete;                  // false: the page length runs past the list (page is empty)
};
// Nothing when the list holds no key exchange's page.
std::optional<ExchangePage> exchange_page(std::span<const uint8_t> list);

// What the drive knows of its cartridge for the Medium Info.
struct MediumFacts {
  uint8_t density = 0;
  std::string volume;  // the cartridge's name
};

class KeyExchange {
 public:
  explicit KeyExchange(std::string serial) : serial_(std::move(serial)) {}

  bool has_key() const { return key_.has_value(); }
  bool pending() const { return pending_; }
  // A key is needed: a request with a new sequence number, unless one is
  // pending.
  void request();
  void discard();
  // The key and a pending request go (an unload, a reset).
  void forget() {
    discard();
    pending_ = false;
  }

  // The pages of MODE SENSE(10) of subpages 0xFF and 0xFE.
  std::vector<uint8_t> message(const MediumFacts& medium) const;
  std::vector<uint8_t> status_page(const MediumFacts& medium) const;
  // MODE SELECT(10) of subpage 0xFE or 0xFF with `page` (the bytes after
  // the subpage header): nothing, or the sense of the refusal.
  std::optional<Sense> select(uint8_t subpage, std::span<const uint8_t> page);

 private:
  kovzul::RoutingInfo routing() const;

  std::string serial_;
  bool pending_ = false;
  uint32_t sequence_ = 0;
  std::optional<std::array<uint8_t, kDataKeySize>> key_;
};

}  // namespace emul
