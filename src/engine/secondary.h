// The scope of a command sent on behalf of another one (a secondary REQUEST
// SENSE or LOG SENSE, a recovery command of the sense analysis, a hook).
//
// Every such command goes through the unit's one command descriptor and
// the transport loop, which overwrite the state of the command in flight.
// The scope saves that state when it opens and puts it back when it
// closes:
//   - the descriptor `scsi_data` and the contents of its CDB area
//     (KOV_CDB_AREA bytes at scsi_data.pkt_cdbp);
//   - `cur_cmd`, `resid`, `pkt_resid` and `last_motion_cmd` (a recovery
//     SPACE or LOCATE is no motion of the program's);
//   - the sense bytes `sense_data`, `curr_sns_bytes` and `last_ascq`
//     (unless keep_sense() was called: the secondary REQUEST SENSE fetches
//     the sense of the command in flight and must leave it in the unit).
// The requests raised meanwhile (the post-command requests `ua_pending`,
// `chgdef_pending`, `resconf_pending`, `dump_avail`, and the path switch
// `do_failover`, which every command clears as it starts) are merged back
// with a bitwise OR, so a request raised by either command survives.
// `last_pkt_reason` and `last_status` are not restored: they report the
// last command that ran.
// While the scope is open the descriptor carries none of the overrides of
// the command in flight (data-out source, timeout, packet flags, CDB
// copy): a command sent on its behalf is built from its own call alone, so
// a LOG SENSE or REQUEST SENSE after a MODE SELECT or WRITE BUFFER copies
// no data-out from a buffer that is not its own.
//
// Scopes nest.  A command sent from inside a scope never launches
// recovery commands of its own: allowed() is false once the scope would
// lie deeper than KOV_MAX_SECONDARY_DEPTH, and the caller must then not
// send the command.  The depth is counted per unit and per thread (a
// unit's commands all run in the thread that holds its busy flags).
#pragma once

#include <cstdint>

#include "src/core/unit.h"

// Scopes that may be open at once for one unit.
constexpr int KOV_MAX_SECONDARY_DEPTH = 1;

class SecondaryScope {
 public:
  explicit SecondaryScope(unit* un);
  ~SecondaryScope();
  SecondaryScope(const SecondaryScope&) = delete;
  SecondaryScope& operator=(const SecondaryScope&) = delete;

  // The command may be sent: the depth limit is not exceeded.
  bool allowed() const { return allowed_; }

  // The closing scope leaves the unit's sense bytes as the secondary
  // command left them.
  void keep_sense() { keep_sense_ = true; }

  // Scopes open for the unit in this thread.
  static int depth(const unit* un);

 private:
  unit* un_;
  bool allowed_;
  bool counted_;
  bool keep_sense_ = false;
  struct scsi_data sd_;
  uint8_t cdb_[KOV_CDB_AREA];
  uint8_t cur_cmd_;
  uint8_t last_motion_cmd_;
  int64_t resid_;
  int64_t pkt_resid_;
  uint8_t sense_data_[sizeof(unit::sense_data)];
  uint32_t curr_sns_bytes_;
  uint32_t last_ascq_;
  uint8_t ua_pending_;
  uint8_t chgdef_pending_;
  uint8_t resconf_pending_;
  uint32_t dump_avail_;
  uint8_t do_failover_;
};
