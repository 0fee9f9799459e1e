// Save and restore of the command in flight around secondary commands.
#include "src/engine/secondary.h"

#include <array>
#include <cstring>

namespace {

// Open scopes per unit in this thread.  A thread runs the commands of few
// units at once (a changer and a drive it reaches, at most); a full table
// refuses further scopes rather than losing count.
struct depth_slot {
  const unit* un;
  int depth;
};
constexpr size_t DEPTH_SLOTS = 8;
thread_local std::array<depth_slot, DEPTH_SLOTS> depth_table{};

depth_slot* find_slot(const unit* un) {
  for (depth_slot& s : depth_table) {
    if (s.un == un && s.depth > 0) return &s;
  }
  return nullptr;
}

depth_slot* take_slot(const unit* un) {
  if (depth_slot* s = find_slot(un)) return s;
  for (depth_slot& s : depth_table) {
    if (s.depth == 0) {
      s.un = un;
      return &s;
    }
  }
  return nullptr;
}

}  // namespace

int SecondaryScope::depth(const unit* un) {
  const depth_slot* s = find_slot(un);
  return s != nullptr ? s->depth : 0;
}

SecondaryScope::SecondaryScope(unit* un) : un_(un) {
  depth_slot* slot = take_slot(un);
  counted_ = slot != nullptr;
  if (counted_) ++slot->depth;
  allowed_ = counted_ && slot->depth <= KOV_MAX_SECONDARY_DEPTH;

  sd_ = un->scsi_data;
  if (sd_.pkt_cdbp != nullptr) std::memcpy(cdb_, sd_.pkt_cdbp, KOV_CDB_AREA);
  cur_cmd_ = un->cur_cmd;
  last_motion_cmd_ = un->last_motion_cmd;
  resid_ = un->resid;
  pkt_resid_ = un->pkt_resid;
  std::memcpy(sense_data_, un->sense_data, sizeof sense_data_);
  curr_sns_bytes_ = un->curr_sns_bytes;
  last_ascq_ = un->last_ascq;
  ua_pending_ = un->ua_pending;
  chgdef_pending_ = un->chgdef_pending;
  resconf_pending_ = un->resconf_pending;
  dump_avail_ = un->dump_avail;
  do_failover_ = un->do_failover;

  scsi_data& sd = un->scsi_data;
  sd.outdata = 0;
  sd.bufferp = nullptr;
  sd.copy_cdb = 0;
  sd.set_time = 0;
  sd.pkt_time_ovr = 0;
  sd.set_flags = 0;
  sd.pkt_flags_ovr = 0;
}

SecondaryScope::~SecondaryScope() {
  unit* un = un_;
  un->scsi_data = sd_;
  if (sd_.pkt_cdbp != nullptr) std::memcpy(sd_.pkt_cdbp, cdb_, KOV_CDB_AREA);
  un->cur_cmd = cur_cmd_;
  un->last_motion_cmd = last_motion_cmd_;
  un->resid = resid_;
  un->pkt_resid = pkt_resid_;
  if (!keep_sense_) {
    std::memcpy(un->sense_data, sense_data_, sizeof sense_data_);
    un->curr_sns_bytes = curr_sns_bytes_;
    un->last_ascq = last_ascq_;
  }
  un->ua_pending |= ua_pending_;
  un->chgdef_pending |= chgdef_pending_;
  un->resconf_pending |= resconf_pending_;
  un->dump_avail |= dump_avail_;
  un->do_failover |= do_failover_;

  if (counted_) {
    if (depth_slot* slot = find_slot(un)) --slot->depth;
  }
}
