// Path failover: a command that failed because of its path is carried to
// another path of the unit.
//
// The switch runs inside the failing command's transport loop, in its
// thread, with the unit's busy flags held.  It keeps the command (sense,
// descriptor, CDB area and a copy of its data-out), frees its packet, and
// tries the other paths one by one: the tape function chooses the path on
// the least used adapter among those not yet tried (the failed path last),
// the changer function the next enabled path.  On each candidate the unit's
// addressing is switched over, the drive must answer TEST UNIT READY, a
// persistent reservation is carried over to the new initiator and the mode
// settings are sent again; a WRITE whose data already reached the tape is
// settled by its position, any other motion command goes back to where it
// started and the command is sent again.  Every command of the switch runs
// with doing_failover set, so it starts no other switch and moves no
// position counter.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "src/access/builders.h"
#include "src/access/open.h"
#include "src/access/recovery.h"
#include "src/access/reservations.h"
#include "src/access/runtime_attr.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/core/models.h"
#include "src/core/registry.h"
#include "src/engine/command.h"
#include "src/engine/engine.h"
#include "src/engine/opcodes.h"
#include "src/engine/saved_command.h"
#include "src/engine/secondary.h"
#include "src/engine/sense.h"

namespace {

constexpr const char* TAG = "change_path";

constexpr int TUR_TRIES = 5;
constexpr int TRIES = 3;
constexpr int VERIFY_SENSE_TRIES = 10;
constexpr uint8_t VERIFY_IMMED = 0x04;  // VERIFY(6) CDB byte 1
constexpr uint16_t VERIFY_IN_PROGRESS = 0x001C;

// The models whose IMMED VERIFY may still run on the drive after the switch.
constexpr model_set kVerifyInProgress = fam_lto | model_codes({42, 43});

bool failover_or_base(unit* un, int base) { return kov_on(un, CL_FAILOVER, 3) || kov_on(un, CL_BASE, base); }

// Bytes of the CDB area that a new command clears.
size_t cdb_clear_len() {
  return std::min<size_t>(std::max<size_t>(MAX_CDB_SIZE, KOV_MIN_CDB_SCRATCH), KOV_CDB_AREA);
}

// Frees the packet of a READ or WRITE in the descriptor, unless a key
// request of that command already did (destroy_pkt_invalid2, consumed).
void drop_transfer_packet(unit* un) {
  scsi_data& sd = un->scsi_data;
  if (un->destroy_pkt_invalid2 != 0) {
    un->destroy_pkt_invalid2 = 0;
    sd.cmd_pktp = nullptr;
    return;
  }
  kov_destroy_pkt(un, &sd.cmd_pktp);
}

// One call of change_path.
class path_switch {
 public:
  explicit path_switch(unit* un) : un_(un) {}
  int run();

 private:
  uint32_t paths() const { return std::min<uint32_t>(un_->number_paths, KOV_MAX_PATHS); }
  path_rec& rec(uint32_t i) { return un_->scsi_path[i]; }
  bool tape() const { return un_->is_tape != 0; }
  bool opening() const { return un_->tape_state == NODE_OPENING; }

  bool start();
  void free_failed_command();
  bool choose();
  bool choose_changer_path();
  void choose_tape_path();
  void switch_to(uint32_t i);
  void runtime_attributes();
  void test_new_path();
  void verify_in_progress();
  int carry_reservation();
  void check_position();
  int relocate();
  void reissue();
  void failed_reissue(int rc);
  void settle(const char* msg);
  void next_candidate();
  void end();

  unit* const un_;
  SavedCommand saved_;
  uint8_t op_ = 0;
  uint8_t last_motion_ = 0;   // the failed command's, whatever the switch moved
  uint8_t cdb1_ = 0;          // CDB byte 1 of the failed command
  uint32_t start_pos_ = 0;    // where the failed command started
  bool start_pos_valid_ = false;
  int64_t resid_ = 0;
  int64_t pkt_resid_ = 0;
  uint32_t candidate_ = 0;
  uint32_t switched_ = 0;     // the path record the addressing is on
  uint32_t choices_ = 0;      // least-usage choices made
  bool bad_ = false;          // the candidate path does not work
  bool verifying_ = false;    // an IMMED VERIFY still runs on the drive
  bool reissued_ = false;     // the descriptor holds a re-issued command's packet
  int rc_ = 0;                // the step result
};

// --- start ---

bool path_switch::start() {
  if (!saved_.save(un_, TAG, true)) return false;
  const scsi_data& sd = un_->scsi_data;
  op_ = un_->cur_cmd;
  last_motion_ = un_->last_motion_cmd;
  cdb1_ = sd.pkt_cdbp != nullptr ? sd.pkt_cdbp[1] : 0;
  start_pos_ = un_->poscnt;
  start_pos_valid_ = un_->poscnt_valid != 0;
  resid_ = un_->resid;
  pkt_resid_ = un_->pkt_resid;
  free_failed_command();
  un_->last_path = un_->cur_path;
  un_->path_changed = 0;
  switched_ = un_->cur_path;
  candidate_ = (un_->cur_path + 1) % paths();
  if (tape()) rec(un_->cur_path).check = 1;
  return true;
}

// The failed command's packet goes (and its buffer, which for READ and
// WRITE belongs to the physical-I/O service and stays).
void path_switch::free_failed_command() {
  scsi_data& sd = un_->scsi_data;
  if (is_transfer(op_))
    drop_transfer_packet(un_);
  else
    destroy_cmd(un_, &sd.cmd_bufp, &sd.cmd_pktp);
}

// --- the candidate ---

// The changer function: from the candidate on, wrapping, the first enabled
// path.  False when none is enabled.
bool path_switch::choose_changer_path() {
  for (uint32_t k = 0; k < paths(); ++k) {
    const uint32_t i = (candidate_ + k) % paths();
    if (rec(i).enabled != 0) {
      candidate_ = i;
      return true;
    }
    if (failover_or_base(un_, 10)) log_msg(un_, LOG_CONT, "%s: Path %d is disabled by user.\n", TAG, int(i));
  }
  return false;
}

// The tape function: among the enabled paths not yet tried, the one whose
// adapter has the fewest open units (ties to the first examined from the
// candidate on); the failed path once every other has been tried, or when
// none is left.  The unit's counts move to the chosen path's adapter.
void path_switch::choose_tape_path() {
  const uint32_t last = un_->last_path;
  if (choices_ + 1 >= paths()) {
    candidate_ = last;
    return;
  }
  uint32_t min = 1024;
  int best = -1;
  for (uint32_t k = 0; k < paths(); ++k) {
    const uint32_t i = (candidate_ + k) % paths();
    path_rec& p = rec(i);
    if (p.enabled == 0) {
      p.check = 1;
      continue;
    }
    if (p.check != 0) continue;
    const uint32_t usage = kov_usage_of(p.hba_index);
    if (usage < min) {
      min = usage;
      best = int(i);
    }
  }
  if (best < 0) {
    candidate_ = last;
    return;
  }
  candidate_ = uint32_t(best);
  rec(candidate_).check = 1;
  ++choices_;
  if (!opening()) kov_usage_move(un_, rec(last).hba_index, rec(candidate_).hba_index);
}

bool path_switch::choose() {
  if (!tape()) return choose_changer_path();
  choose_tape_path();
  return true;
}

// The unit's addressing goes over to path record i.
void path_switch::switch_to(uint32_t i) {
  const path_rec& p = rec(i);
  un_->doing_failover = 1;
  if (p.devp == nullptr) {  // a record without a device: nothing reaches it
    bad_ = true;
    return;
  }
  un_->cur_inst = p.instance;
  un_->target = p.target;
  un_->lun = p.lun;
  un_->wwnn = p.wwnn;
  un_->wwpn = p.wwpn;
  un_->cur_minor = p.minor | (un_->cur_minor & MINOR_NODE_BITS);
  un_->devno = makedevice(un_->major, un_->cur_minor);
  un_->devp = p.devp;
  kov_apply_address_rule(un_);
  if (tape()) {
    un_->io_kstat = p.io_kstat;
    un_->err_kstat = p.err_kstat;
  }
  switched_ = i;
  if (un_->scsi_data.pkt_cdbp != nullptr) std::memset(un_->scsi_data.pkt_cdbp, 0, cdb_clear_len());
  if (failover_or_base(un_, 12)) {
    log_msg(un_, LOG_CONT, "%s: last_path %d last_cmd 0x%x\n", TAG, int(un_->last_path), op_);
    log_msg(un_, LOG_CONT, "%s: cur_path %d inst %d tgt %d lun %d devno %d minor %d\n", TAG, int(i),
            int(un_->cur_inst), int(un_->target), int(un_->lun), int(un_->devno), int(un_->cur_minor));
  }
}

// --- the steps on a candidate ---

void path_switch::runtime_attributes() {
  if (un_->Dynamic_Runtime_Attribute == 0 || !in_set(set_dra, un_->model_code)) return;
  if (const int rc = set_initiator_attributes(un_, candidate_); rc != 0)
    KOV_LOG(un_, CL_BASE, 6, LOG_NOTE, "%s: set attribute failure (rc %d)\n", TAG, rc);
}

// The drive must answer on the new path; a dead path, or a reservation of
// another host in front of a changer, makes the path bad.  Other failures
// (a unit attention of the new path among them) are tried again.
void path_switch::test_new_path() {
  for (int i = 0; i < TUR_TRIES && !bad_; ++i) {
    KOV_LOG(un_, CL_FAILOVER, 3, LOG_CONT, "%s: Issue TUR to new path %d! Retry %d\n", TAG, int(candidate_), i);
    const int rc = test_unit_ready(un_, NOPOST_SNS);
    KOV_LOG(un_, CL_FAILOVER, 3, LOG_CONT, "%s: rc %d rsn %d stat %d next_path %d\n", TAG, rc,
            int(un_->last_pkt_reason), int(un_->last_status), int(candidate_));
    if (rc == 0) return;
    if (kov_path_dead(un_) || (!tape() && un_->last_status == STATUS_RESERVATION_CONFLICT)) bad_ = true;
  }
}

// An IMMED VERIFY of the drives that run it on after the switch.
void path_switch::verify_in_progress() {
  if (!tape() || bad_ || op_ != OP_VERIFY || (cdb1_ & VERIFY_IMMED) == 0 ||
      !in_set(kVerifyInProgress, un_->model_code))
    return;
  int rc = 0;
  for (int i = 0; i < VERIFY_SENSE_TRIES; ++i) {
    if (i != 0) delay(static_cast<clock_t_k>(ONE_QUARTER_SEC));
    rc = request_sense(un_, 0);
    const sense_view s = unit_sense(un_);
    if (rc == 0 && s.key == KEY_NO_SENSE && s.code() == VERIFY_IN_PROGRESS) {
      verifying_ = true;
      return;
    }
  }
  if (rc != 0) bad_ = true;
}

// A persistent reservation goes over to the new initiator: its key is
// registered there, the old path's registration preempted (with the
// reservation), and READ KEYS records the generation.  A SCSI-2
// reservation needs nothing.  0, or the errno that makes the path fail.
int path_switch::carry_reservation() {
  if (!tape() || un_->reserved == 0 || un_->use_pr == 0) return 0;
  const uint32_t old = un_->last_path;
  recovery_try t = kov_try(un_, TRIES, [&] {
    return handle_reservation(un_, PR_REGISTER_IGNORE, PR_TYPE_EXCLUSIVE, un_->reserve_key, nullptr, NOPOST_SNS);
  });
  if (t.rc != 0) {
    bad_ = bad_ || t.dead;
    un_->path_changed = 0;
    KOV_LOG(un_, CL_FAILOVER, 3, LOG_CONT, "%s: Failed to register a key for the new path %d!\n", TAG,
            int(candidate_));
    return t.rc;
  }
  std::memcpy(rec(candidate_).reserve_key, un_->reserve_key, PR_KEY_LEN);
  KOV_LOG(un_, CL_FAILOVER, 3, LOG_CONT, "%s: Succeed to register a key for the new path %d!\n", TAG,
          int(candidate_));
  // The key to preempt is the one registered through the old path; with a
  // key of the backup product's it is passed as the service action key.
  t = kov_try(un_, TRIES, [&] {
    return handle_reservation(un_, PR_PREEMPT_ABORT, PR_TYPE_EXCLUSIVE, un_->reserve_key, rec(old).reserve_key,
                              NOPOST_SNS);
  });
  if (t.rc == 0) {
    std::memset(rec(old).reserve_key, 0, PR_KEY_LEN);
    t = kov_try(un_, TRIES, [&] { return read_reservation(un_, PR_READ_KEYS, nullptr, NOPOST_SNS); });
    bad_ = bad_ || t.dead;
  }
  if (t.rc != 0) {
    un_->path_changed = 0;
    KOV_LOG(un_, CL_FAILOVER, 3, LOG_CONT, "%s: Failed to persist reserve for new path %d!\n", TAG,
            int(candidate_));
    return t.rc;
  }
  KOV_LOG(un_, CL_FAILOVER, 3, LOG_CONT, "%s: Persist Reserve succeed!\n", TAG);
  return 0;
}

// A WRITE or WRITE FILEMARKS whose data reached the tape before the path
// failed is done: the tape stands as far past its start as the command
// moves it (a WRITE in variable-block mode writes one block).
void path_switch::check_position() {
  const bool writing = op_ == OP_WRITE || (op_ == OP_WRITE_FILEMARKS && un_->xfersz != 0);
  if (!tape() || rc_ != 0 || verifying_ || !writing) return;
  const recovery_try t = kov_try(un_, TRIES, [&] { return read_position(un_, 1, 0); });
  if (t.rc != 0) {
    KOV_LOG(un_, CL_FAILOVER, 3, LOG_CONT, "%s: Fail to read position for the tape!\n", TAG);
    return;
  }
  const uint32_t pos = static_cast<uint32_t>(get_be(un_->rdposdat_t, RDPOS_FIRSTB, 4));
  const uint32_t moves = op_ == OP_WRITE && un_->blksz.working == 0 ? 1 : un_->xfersz;
  KOV_LOG(un_, CL_FAILOVER, 3, LOG_CONT, "%s: pos %d poscnt %d xfer_count %d\n", TAG, int(pos),
          int(start_pos_), int(moves));
  if (!start_pos_valid_ || pos - start_pos_ != moves) return;
  settle("%s: Data is wrote in tape\n");
  un_->resid = un_->pkt_resid = 0;  // all of it was written
}

// The tape goes back to where the command started.  0 or the errno.
int path_switch::relocate() {
  if (!tape() || rc_ != 0 || verifying_ || un_->path_changed != 0 || !start_pos_valid_ ||
      !opcode_info(op_).relocate)
    return 0;
  const recovery_try t = kov_try(un_, TRIES, [&] { return locate(un_, start_pos_, 0, 0, NOPOST_SNS); });
  if (t.rc != 0) KOV_LOG(un_, CL_FAILOVER, 3, LOG_CONT, "%s: Fail to relocate!\n", TAG);
  return t.rc;
}

void path_switch::settle(const char* msg) {
  un_->cur_path = candidate_;
  un_->path_changed = 1;
  KOV_LOG(un_, CL_FAILOVER, 3, LOG_CONT, msg, TAG);
}

// A re-issue that failed: settled on this path with its failure when it
// was no fault of the path, else given up for the next path.
void path_switch::failed_reissue(int rc) {
  rc_ = rc;
  if (un_->do_failover == 0) {
    settle("%s: Succeed to change path, but fail to retry!\n");
    reissued_ = op_ != OP_ERASE;
    return;
  }
  un_->path_changed = 0;
  scsi_data& sd = un_->scsi_data;
  if (op_ == OP_ERASE) return;
  if (is_transfer(op_))
    drop_transfer_packet(un_);
  else
    destroy_cmd(un_, &sd.cmd_bufp, &sd.cmd_pktp);
}

void path_switch::reissue() {
  if (rc_ != 0 || un_->path_changed != 0 || verifying_) return;
  saved_.restore(un_, op_);
  scsi_data& sd = un_->scsi_data;
  if (op_ == OP_PR_OUT && un_->key_in_use != 0 && sd.bufferp != nullptr)
    std::memcpy(sd.bufferp, un_->reserve_key, PR_KEY_LEN);
  if (op_ == OP_ERASE) {  // never sent again
    un_->do_failover = 0;
    return failed_reissue(EIO);
  }
  if (is_transfer(op_)) {
    buf* bp = sd.cmd_bufp;
    sd.cmd_pktp = nullptr;
    un_->last_errno = 0;
    (void)KOV_strategy(un_, bp);
    const int err = static_cast<int>(un_->last_errno);
    const bool longer_block =
        op_ == OP_READ && un_->blksz.working == 0 && err == ENOMEM && unit_sense(un_).key == KEY_NO_SENSE;
    if (err != 0 && !longer_block) return failed_reissue(err);
    reissued_ = true;
    rc_ = 0;
    return settle("%s: Succeed to change path for R/W!\n");
  }
  sd.cmd_bufp = nullptr;
  sd.cmd_pktp = nullptr;
  const int rc = issue_cmd(un_);
  if (rc == 0) {
    reissued_ = true;
    return settle("%s: Succeed to change path!\n");
  }
  const sense_view s = unit_sense(un_);
  if (s.key == KEY_DATA_PROTECT && (s.code() == 0x5001 || s.code() == 0x300C))
    KOV_LOG(un_, CL_FAILOVER, 3, LOG_CONT, "%s: Sense key/ASC_ASCQ 0x%x/0x%x\n", TAG, s.key, s.code());
  failed_reissue(rc);
}

// Step 12: the candidate did not settle the command; the next one.
void path_switch::next_candidate() {
  if (tape() && !opening()) {
    const uint32_t last = un_->last_path;
    kov_usage_move(un_, rec(candidate_).hba_index, rec(last).hba_index);
    KOV_LOG(un_, CL_BASE, 12, LOG_CONT, "%s: DPF failed hba_index %d usage %u hba_index %d usage %u\n", TAG,
            int(rec(candidate_).hba_index), kov_usage_of(rec(candidate_).hba_index), int(rec(last).hba_index),
            kov_usage_of(rec(last).hba_index));
  }
  candidate_ = (candidate_ + 1) % paths();
  bad_ = false;
  if (un_->Dynamic_Runtime_Attribute != 0 && in_set(set_dra, un_->model_code)) {
    if (const int rc = clear_initiator_attributes(un_); rc != 0)
      KOV_LOG(un_, CL_BASE, 6, LOG_NOTE, "%s: clear attribute failure (rc %d)\n", TAG, rc);
  }
}

void path_switch::end() {
  scsi_data& sd = un_->scsi_data;
  if (un_->path_changed != 0) {
    if (tape() && un_->prevent_removal == 1 && op_ != OP_PREVENT) {
      SecondaryScope scope(un_);  // the settled command keeps its descriptor
      const int temp_rc = prevent_allow(un_, 1);
      KOV_LOG(un_, CL_BASE, 7, LOG_CONT, "    %s : prevent_allow sent, temp_rc = %d\n", TAG, temp_rc);
    }
    if (!reissued_) saved_.restore(un_, op_);
  } else {
    if (failover_or_base(un_, 9)) log_msg(un_, LOG_CONT, "%s: Failed to change path!\n", TAG);
    // Every path was tried: the unit works on the path that failed first.
    if (switched_ != un_->last_path) switch_to(un_->last_path);
    saved_.restore(un_, op_);  // the sense as the failed command left it, its length too
    un_->resid = resid_;
    un_->pkt_resid = pkt_resid_;
    if (rc_ == 0) rc_ = EIO;
  }
  un_->do_failover = 0;
  un_->doing_failover = 0;
  un_->last_motion_cmd = last_motion_;
  if (!reissued_) {
    // The descriptor names the failed command's packet, which is gone; the
    // caller's teardown skips it.  A builder's buffer went with it.
    un_->destroy_pkt_invalid1 = 1;
    if (!is_transfer(op_)) {
      sd.cmd_bufp = nullptr;
      sd.cmd_pktp = nullptr;
    }
  }
}

int path_switch::run() {
  if (paths() < 2 || un_->cur_path >= paths()) return EIO;
  if (!start()) return ENOMEM;
  // Each round tries one candidate, the failed path at the latest after
  // every other; the bound holds whatever a user disables meanwhile.
  for (uint32_t round = 0; round <= paths() && un_->path_changed == 0; ++round) {
    if (!choose()) break;
    switch_to(candidate_);
    if (!bad_) {
      runtime_attributes();
      test_new_path();
      verify_in_progress();
    }
    if (!bad_) {
      rc_ = carry_reservation();
      if (rc_ == 0 && tape() && un_->mode_pages_pending == 0) rc_ = resend_mode_sel(un_);
      if (rc_ == 0 && verifying_) settle("%s: Succeed to change path!\n");
      check_position();
      if (rc_ == 0) rc_ = relocate();
      reissue();
    }
    if (un_->path_changed != 0 || candidate_ == un_->last_path) break;
    next_candidate();
  }
  end();
  return rc_;
}

}  // namespace

int change_path(unit* un) {
  KOV_ENTER(un, TAG);
  path_switch s(un);
  const int rc = s.run();
  KOV_EXIT(un, TAG, rc);
  return rc;
}
