// Fault injection for an emulated target: a script of rules, kept as data.
//
// A rule matches the commands that arrive on one path (the initiator, that is
// the adapter's id in the library) or on any, with one opcode or any.  It
// counts the commands it matches and fires on the nth of them and on each
// later one, `times` firings in all (nth 0 is the same as 1: from the first
// matching command on; times 0: without end).  When several rules are due
// for one command, the first in script order fires; every matching rule
// counts the command.
//
// What a firing does:
//  Reason         the packet completes with pkt_reason `reason` (and the
//                 given pkt_state/pkt_statistics), without status.
//  Status         the command ends with status byte `status` (BUSY,
//                 RESERVATION CONFLICT, ...) without running.
//  Check          CHECK CONDITION with `sense`, without running.  A MEDIUM
//                 ERROR with an information field on a READ(6), WRITE(6),
//                 WRITE FILEMARKS(6) or SPACE(6) first moves the medium as
//                 far as that field says: the count less the residue (in
//                 variable-block mode a READ or WRITE moves its block when
//                 the residue is 0, else nothing).  A `deferred` sense, on
//                 a device in buffered mode, lets the command complete
//                 GOOD without any effect (its data are lost) and reports
//                 the error, as a deferred one (0x71/0x73), on the next
//                 command of that path instead of running it; without
//                 buffered mode it is a current error of the command itself.
//  Timeout        the adapter holds the packet for its timeout (pkt_time, or
//                 the "default-timeout" capability when that is 0) on the
//                 platform clock, then completes it with CMD_TIMEOUT.  With
//                 `hold` it holds it that many seconds instead (0: not at
//                 all), as though that were the command's timeout: the
//                 completion is the same, only the wait differs.
//  Drop           the path goes dead: this command and every later one on
//                 that path complete with `reason` (CMD_INCOMPLETE unless
//                 given, or CMD_DEV_GONE) until restore_path().  The device
//                 loses the path's I_T nexus (Device::lose_nexus).
//  UnitAttention  a unit attention `ua` is queued for the initiator of the
//                 command; the command then reaches the device, which
//                 reports it unless the command is one that unit attentions
//                 pass (INQUIRY, REQUEST SENSE, REPORT LUNS).
//  Reset          the device is reset (`ua` the unit attention its
//                 initiators get: 29/00, 29/02 bus reset, 29/03 device
//                 reset) or power cycled (29/01) before the command, which
//                 then reaches it and meets its unit attention.
//  Replace        another drive takes the device's place behind its
//                 addresses before the command (Device::replace): the same
//                 model with serial number `serial`, come up as from a
//                 power cycle; the command then meets its 29/01.
//  Refuse         the adapter does not take the packet: scsi_transport
//                 answers TRAN_BUSY.  Refuse rules count only the packets
//                 offered to the adapter, the others only those it took.
// Reason, Drop and Timeout with `after` let the device execute the command
// first, so its effect (a block written) stands although the initiator
// sees a transport failure; `after=N` executes it with its count cut to N
// (blocks, filemarks or bytes as the CDB counts): part of its data reached
// the medium.
//
// A rule with an element address (`element`) matches only the commands of a
// medium changer that name that element (as source, destination, the
// element positioned to, or one reported or initialised); the changer asks
// for it itself (fire_element) once it knows the elements, so such a rule
// ends the command with its status or sense only.
//
// Text form, one rule a line, tokens separated by blanks, '#' starts a
// comment:
//   path=N|any  op=N|any  nth=N  times=N            (match; defaults any, any, 0, 1)
//   element=N                                       (match; with status or sense only)
//   reason=N [state=N] [stat=N] [after[=N]]         (Reason)
//   status=N                                        (Status)
//   sense=K/AA/QQ [info=N] [fm] [eom] [ili] [deferred]  (Check; hex K, AA, QQ)
//   timeout[=S] [after[=N]]                         (Timeout; S: seconds held)
//   drop [reason=N] [after[=N]]                     (Drop)
//   ua=AA/QQ                                        (UnitAttention; hex)
//   reset=other|bus|device|power                    (Reset)
//   replace=SERIAL                                  (Replace; 1-32 printable)
//   refuse                                          (Refuse)
// Numbers are decimal or 0x hexadecimal; info may be negative.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emul/sense.h"
#include "platform/scsa/scsa.h"

namespace emul {

constexpr int ANY = -1;

enum class FaultKind : uint8_t {
  Reason,
  Status,
  Check,
  Timeout,
  Drop,
  UnitAttention,
  Reset,
  Replace,
  Refuse
};

struct FaultRule {
  int path = ANY;
  int opcode = ANY;
  int element = ANY;  // an element address: the changer's commands that name it
  uint32_t nth = 0;
  uint32_t times = 1;
  FaultKind kind = FaultKind::Status;
  uint8_t reason = CMD_INCOMPLETE;
  std::optional<uint32_t> state;  // pkt_state; default by reason
  uint32_t statistics = 0;
  bool after = false;
  std::optional<uint32_t> part;  // with `after`: the count the command runs with
  uint8_t status = 0;
  Sense sense;
  uint16_t ua = 0;               // ASC << 8 | ASCQ (UnitAttention, Reset)
  std::optional<uint32_t> hold;  // Timeout: seconds held instead of the command's timeout
  std::string serial;            // Replace: the serial number of the drive put in

  bool operator==(const FaultRule&) const = default;
};

class FaultScript {
 public:
  void add(const FaultRule& rule);
  void clear();  // rules and dead paths

  // Counts the command against every rule without an element, but the
  // Refuse ones, and returns the rule that fires for it, if any.  A Drop
  // rule that fires also marks the path dead.
  std::optional<FaultRule> fire(int path, uint8_t opcode);
  // The same for the rules with an element, for a command that names the
  // elements `addresses`.
  std::optional<FaultRule> fire_element(int path, uint8_t opcode,
                                        const std::vector<uint16_t>& addresses);
  // Counts a packet offered to the adapter against the Refuse rules: true
  // when one fires.
  bool refuses(int path, uint8_t opcode);

  // The pkt_reason of a dead path, or nothing while the path lives.
  std::optional<uint8_t> dead_path(int path) const;
  void drop_path(int path, uint8_t reason);
  void restore_path(int path);

 private:
  struct Armed {
    FaultRule rule;
    uint32_t seen = 0;
    uint32_t fired = 0;
  };
  // The rule that fires among those `matches` takes.
  template <class Match>
  std::optional<FaultRule> fire_matching(Match matches);

  mutable std::mutex lock_;
  std::vector<Armed> rules_;
  std::map<int, uint8_t> dead_;
};

// Parses one line; an empty or comment line gives no rule.  On a bad line
// returns false with `error` set to the reason.
bool parse_fault_line(std::string_view line, std::optional<FaultRule>* rule, std::string* error);

// Parses lines; on the first bad one returns false with `error` set to
// "line N: reason" and `rules` unchanged.
bool parse_faults(std::string_view text, std::vector<FaultRule>* rules, std::string* error);

}  // namespace emul
