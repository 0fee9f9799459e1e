// A test key server: speaks the key-manager wire protocol on the loopback
// address only (127.0.0.1 or ::1) and does, request by request, what its
// script says.  Tests run it in their own process (KeyServer); scripts run
// the program mvn_keyserver.
//
// A script is a list of steps, one per request received (over all
// connections, in arrival order); when it runs out every request gets
// `answer`.  A step is an action with its arguments, optionally preceded by
// modifiers of the reply it sends:
//
//   answer              a drive's message that asks for a key: `key`.  The
//                       connection test message with the expected
//                       signatures: a final reply; with others: close.  Any
//                       other request: a final reply
//   final               a final reply (a status reply whose Routing Info has
//                       no command bit: it ends the exchange)
//   key                 ask the drive for MODE SELECT(10) of page 0x25
//                       subpage 0xFF delivering a new random key for the
//                       request the drive's message names (its Routing Info
//                       and Medium Info, emul/key_exchange.h)
//   sense SUBPAGE       ask the drive for MODE SENSE(10) of page 0x25 SUBPAGE
//   select SUBPAGE HEX  ask the drive for MODE SELECT(10) of page 0x25
//                       SUBPAGE carrying the page HEX
//   command CDB [LIST]  ask for any command: CDB and its parameter list
//                       (from the mode header on) in hex; a forbidden one,
//                       for example "command 1901000000"
//   silent              send nothing, now or later, on this connection
//   close               close the connection without a reply
//   refuse              close the connection and stop listening: later
//                       connections are refused
//   raw HEX             send HEX as the whole reply frame
//
//   split N ACTION      send the reply in pieces of N bytes, with a short
//                       pause between them
//   short N ACTION      send only the first N bytes of the reply frame, then
//                       close the connection
//   header HEX ACTION   send HEX (5 bytes) as the transport header
//
// SUBPAGE and N are numbers (decimal or 0x hex); HEX is hex digits.  Every
// reply carries the request's Routing Info, with the command bit set for a
// command and cleared otherwise.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kovzul/inc/records.h"

namespace keyserver {

struct Step {
  enum class Action { answer, final_reply, key, sense, select, command, silent, close, refuse, raw };
  Action action = Action::answer;
  uint8_t subpage = 0;
  std::vector<uint8_t> bytes;       // select: the page; command: the CDB; raw: the frame
  std::vector<uint8_t> parameters;  // command: the parameter list
  size_t split = 0;                 // pieces of this many bytes (0: one piece)
  std::optional<size_t> cut;        // bytes of the frame sent before closing
  std::optional<std::array<uint8_t, kovzul::kTransportHeaderSize>> header;
};

// Parses one step; false with `error` set when it is not one.
bool parse_step(std::string_view text, Step& step, std::string& error);

struct Options {
  bool ipv6 = false;   // listen on ::1 instead of 127.0.0.1
  uint16_t port = 0;   // 0: a free port
  bool refuse = false; // hold the port without listening: connections are refused
  std::vector<Step> script;
  kovzul::TestSignatures signatures = kovzul::kBuiltinTestSignatures;
  int split_pause_us = 5000;  // real pause between the pieces of a split reply
  // Called in the server's thread when a step leaves a request unanswered
  // for good (silent), so a virtual clock can let the wait for it time out.
  std::function<void()> on_silence;
};

// One request as received: the whole frame.
struct Request {
  size_t connection;  // 0 for the first connection accepted
  std::vector<uint8_t> frame;
};

class KeyServer {
 public:
  // Binds the loopback address and serves in a thread of its own; nullptr
  // (with `error` set) when it cannot, for example without IPv6.
  static std::unique_ptr<KeyServer> start(Options options, std::string* error = nullptr);
  ~KeyServer();  // stops serving and closes every socket
  KeyServer(const KeyServer&) = delete;
  KeyServer& operator=(const KeyServer&) = delete;

  uint16_t port() const { return port_; }
  std::vector<Request> requests() const;
  size_t connections() const { return connections_.load(); }
  // Calls `hook` with each request as it arrives (in the server's thread),
  // before the server acts on it.
  void on_request(std::function<void(const Request&)> hook);

 private:
  struct Connection;
  explicit KeyServer(Options options) : options_(std::move(options)) {}
  void serve();
  bool handle(Connection& c, const std::vector<uint8_t>& frame);
  Step next_step();

  Options options_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<Request> requests_;
  std::function<void(const Request&)> hook_;
  size_t next_step_ = 0;
  std::atomic<size_t> connections_{0};
};

}  // namespace keyserver
