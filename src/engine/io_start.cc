// The transport and completion loop.
//
// io_start sends one packet until its outcome is settled: each attempt is
// transported, waited for and decoded by packet reason and status byte
// through the decode tables below; a CHECK CONDITION goes to the sense
// analysis; BUSY answers, overruns and retryable senses are tried again
// within the unit's budgets, each pause on the platform clock.  After the
// decode come the SIM/MIM log page of the enterprise drives, the retry
// preparation and the path-switch decision.
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "src/access/builders.h"
#include "src/engine/engine.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/core/models.h"
#include "src/engine/opcodes.h"
#include "src/core/registry.h"
#include "src/engine/secondary.h"
#include "src/engine/sense.h"

uint64_t cmd_seq;

namespace {

// The SIM/MIM log page of the enterprise drives and the posting level from
// which it is read.
constexpr int SIM_LOG_PAGE = 0x31;
constexpr uint32_t SIM_PAGE_CONTROL = 0x40;
constexpr uint8_t SIM_POST_LEVEL = 3;

// Message levels of the issued-packet and returned-packet markers.
constexpr int LOG_ISSUED = 13;
constexpr int LOG_RETURNED = 14;

// Every hundredth attempt, the first and the last are traced.
constexpr int LOG_EVERY = 100;
// Below this many attempts left every attempt is traced.
constexpr int LOG_ALL_BELOW = 26;

// ---------------------------------------------------------------------------
// The decode tables: one row per packet reason, and for a completed command
// one row per status byte.
// ---------------------------------------------------------------------------

// What follows an attempt.
enum class next_step : uint8_t {
  stop,        // no further attempt
  busy_retry,  // again while the BUSY budget lasts (count := busy, busy -= 1)
  retry,       // again while the normal budget lasts (count := budget, budget -= 1)
  by_sense,    // the sense analysis decides
};

// The work of a row beyond its columns.
enum class row_work : uint8_t {
  none,
  good,      // residual, statistics, wfm_count, do_failover := 0
  check,     // sense analysis
  busy,      // the pause is ONE_TENTH_SEC
  conflict,  // reservation conflict bookkeeping
};

struct decode_row {
  int rc;
  next_step next;
  bool transport_error;  // "Transport Errors" += 1 on a tape unit with an err_kstat
  bool settle;           // a data transfer leaves the wait queue
  bool failover;         // do_failover := 1
  bool warn;             // the completion-error warning
  row_work work;
};

constexpr decode_row path_fault(int rc) {
  return {rc, next_step::stop, true, true, true, false, row_work::none};
}
constexpr decode_row OVERRUN = {EPROTO, next_step::retry, false, false, false, false, row_work::none};
constexpr decode_row OTHER_REASON = {EPROTO, next_step::stop, true, true, true, true, row_work::none};

struct reason_row {
  uint8_t reason;
  decode_row row;
};
// CMD_CMPLT has no row here: the status byte decides.
constexpr reason_row reason_rows[] = {
    {CMD_INCOMPLETE, path_fault(EIO)}, {CMD_DMA_DERR, path_fault(EIO)},
    {CMD_TRAN_ERR, path_fault(EIO)},   {CMD_RESET, path_fault(ECONNRESET)},
    {CMD_ABORTED, path_fault(EIO)},    {CMD_TIMEOUT, path_fault(ETIMEDOUT)},
    {CMD_DATA_OVR, OVERRUN},           {CMD_CMD_OVR, OVERRUN},
    {CMD_STS_OVR, OVERRUN},            {CMD_DEV_GONE, path_fault(EIO)},
};

struct status_row {
  uint8_t status;
  decode_row row;
};
constexpr status_row status_rows[] = {
    {STATUS_GOOD, {0, next_step::stop, false, true, false, false, row_work::good}},
    {STATUS_CHECK, {0, next_step::by_sense, false, false, false, false, row_work::check}},
    {STATUS_BUSY, {EBUSY, next_step::busy_retry, false, false, false, false, row_work::busy}},
    {STATUS_RESERVATION_CONFLICT,
     {EBUSY, next_step::stop, true, true, false, false, row_work::conflict}},
};
// Any other status, and a completed command without a status byte.
constexpr decode_row OTHER_STATUS = {EIO, next_step::stop, false, true, false, false, row_work::none};

template <class Row, size_t N>
constexpr std::array<decode_row, 256> build_table(const Row (&rows)[N], decode_row other,
                                                  uint8_t Row::*key) {
  std::array<decode_row, 256> t{};
  t.fill(other);
  for (const Row& r : rows) t[r.*key] = r.row;
  return t;
}

constexpr std::array<decode_row, 256> reason_table =
    build_table(reason_rows, OTHER_REASON, &reason_row::reason);
constexpr std::array<decode_row, 256> status_table =
    build_table(status_rows, OTHER_STATUS, &status_row::status);

// ---------------------------------------------------------------------------
// Helpers.
// ---------------------------------------------------------------------------

// A named counter of the unit's error kstat, NULL when there is none.
kstat_named_t* error_counter(unit* un, const char* name) {
  kstat_t* ks = un->err_kstat;
  if (ks == nullptr || ks->ks_type != KSTAT_TYPE_NAMED || ks->ks_data == nullptr) return nullptr;
  kstat_named_t* kn = KSTAT_NAMED_PTR(ks);
  for (uint_t i = 0; i < ks->ks_ndata; i++) {
    if (std::strncmp(kn[i].name, name, sizeof kn[i].name) == 0) return &kn[i];
  }
  return nullptr;
}

void count_transport_error(unit* un) {
  if (!un->is_tape) return;
  if (kstat_named_t* kn = error_counter(un, "Transport Errors")) kn->value.ui32++;
}

// A working budget setting, or the property's default when it is 0.
int working_budget(uint32_t working, uint32_t dflt) {
  return static_cast<int>(std::min<uint32_t>(working != 0 ? working : dflt, INT_MAX));
}

// A residual reported by the adapter, bounded by the request.
int64_t bounded_resid(ssize_t resid, size_t bcount) {
  return std::clamp<int64_t>(resid, 0, static_cast<int64_t>(std::min<size_t>(bcount, INT64_MAX)));
}

// ---------------------------------------------------------------------------
// One call of io_start.
// ---------------------------------------------------------------------------
class transport_loop {
 public:
  transport_loop(unit* un, scsi_pkt* pkt, int snsmode)
      : un_(un),
        pkt_(pkt),
        bp_(static_cast<buf*>(pkt->pkt_private)),
        snsmode_(snsmode),
        op_(pkt->pkt_cdblen > 0 ? pkt->pkt_cdbp[0] : 0),
        xfer_(is_transfer(op_)) {}

  int run();

 private:
  enum class sent : uint8_t { done, refused_return, refused_failover };

  bool logged() const { return count_ == budget_ || count_ % LOG_EVERY == 0 || count_ == 1; }
  bool traced_attempt() const { return count_ < LOG_ALL_BELOW || logged(); }
  bool rw_trace() const { return kov_on(un_, CL_RDTRC, 4) || kov_on(un_, CL_WRTTRC, 4); }

  kstat_io_t* io_stats() const {
    return xfer_ && un_->io_kstat != nullptr ? KSTAT_IO_PTR(un_->io_kstat) : nullptr;
  }
  kstat_io_t* queue_stats() const {
    kstat_io_t* k = io_stats();
    return k != nullptr && bp_ != nullptr && bp_->b_bcount != 0 ? k : nullptr;
  }
  void settle_queue();

  void enter();
  sent transport();
  void decode();
  void completed_good();
  void check_condition();
  bool fetch_sense();
  void reservation_conflict();
  void sim_log_page();
  void prepare_retry();
  void failover_decision();
  void finish();

  unit* const un_;
  scsi_pkt* const pkt_;
  buf* const bp_;
  const int snsmode_;
  const uint8_t op_;
  const bool xfer_;
  const char* const tag_ = "io_start";

  int busy_ = 0;
  int budget_ = 0;
  int count_ = 0;
  int64_t attempts_left_ = 0;  // bound of the whole loop
  clock_t_k pause_ = 0;
  int rc_ = 0;
  uint8_t reason_ = 0;   // of the last attempt
  uint32_t status_ = 0;  // of the last attempt
  uint8_t saved_reason_ = 0;  // before the path-switch decision
  uint32_t saved_status_ = 0;
  bool left_queue_ = false;
  bool pkt_gone_ = false;  // a recovery step freed the packet
};

void transport_loop::settle_queue() {
  if (left_queue_ || un_->kstat_hold) return;
  if (kstat_io_t* k = io_stats()) kstat_waitq_exit(k);
  left_queue_ = true;
}

void transport_loop::enter() {
  cmd_seq++;
  un_->cur_cmd = op_;
  if (un_->re_reserving) un_->ua_pending = 0;
  un_->chgdef_pending = 0;
  un_->do_failover = 0;
  un_->last_pkt_reason = 0;
  un_->last_status = 0;
  un_->curr_sns_bytes = 0;
  rc_ = 0;

  busy_ = working_budget(un_->max_busy_retry.working, KOV_DFLT_MAX_BUSY_RETRY);
  const bool changer_node =
      (getminor(static_cast<dev_t>(un_->devno)) & MINOR_CHANGER) != 0;
  budget_ = changer_node ? working_budget(un_->max_smc_retry.working, KOV_DFLT_MAX_SMC_RETRY)
                         : working_budget(un_->max_drv_retry.working, KOV_DFLT_MAX_DRV_RETRY);
  count_ = budget_;
  // Every attempt uses up one of the two budgets; a sense analysis that
  // keeps asking for more is stopped here.
  attempts_left_ = int64_t{busy_} + budget_ + 2;
}

transport_loop::sent transport_loop::transport() {
  if (kstat_io_t* k = queue_stats()) kstat_waitq_to_runq(k);
  const int tr = scsi_transport(pkt_);
  if (tr != TRAN_ACCEPT) {
    KOV_LOG(un_, CL_BASE, 1, LOG_WARN, "%s: scsi_xport failure 0x%x for %s(0x%x) cmd\n", tag_, tr,
            kov_cmd_name(op_), op_);
    count_transport_error(un_);
    rc_ = EIO;
    count_ = 0;
    reason_ = 0;
    status_ = 0;
    if (kstat_io_t* k = queue_stats()) kstat_runq_back_to_waitq(k);
    settle_queue();
    if (!(un_->cpf || un_->dpf) || !un_->failover_enabled) return sent::refused_return;
    un_->do_failover = 1;
    return sent::refused_failover;
  }

  if (kov_on(un_, CL_BASE, 3))
    dump_cdb(un_, pkt_, op_, tag_, cmd_seq, kov_cmd_name(op_), LOG_ISSUED, snsmode_);
  if (kov_on(un_, CL_ARQSNS, 1) ||
      (traced_attempt() && (kov_on(un_, CL_IOSTART, xfer_ ? 5 : 8) || kov_on(un_, CL_2ND, 1)))) {
    log_msg(un_, LOG_ISSUED, "%s: %5llx . Pkt issued, cmd 0x%x(%s), to %d, rt %d\n", tag_,
            static_cast<unsigned long long>(cmd_seq), op_, kov_cmd_name(op_), pkt_->pkt_time,
            count_);
  }
  if (logged() && count_ != budget_) delay(static_cast<clock_t_k>(ONE_TWENTIETH_SEC));

  biowait(bp_);
  if (kstat_io_t* k = queue_stats()) kstat_runq_back_to_waitq(k);
  return sent::done;
}

void transport_loop::decode() {
  reason_ = pkt_->pkt_reason;
  const bool have_status = pkt_->pkt_scbp != nullptr && pkt_->pkt_scblen > 0;
  status_ = have_status ? pkt_->pkt_scbp[0] : 0;

  if (kov_on(un_, CL_BASE, 4) ||
      (traced_attempt() && kov_on(un_, CL_IOSTART, xfer_ ? 7 : 10))) {
    log_msg(un_, LOG_RETURNED, "%s: %5llx . Pkt return, cmd 0x%x(%s), rsn 0x%x, stat 0x%x\n", tag_,
            static_cast<unsigned long long>(cmd_seq), op_, kov_cmd_name(op_), reason_, status_);
  }

  const decode_row& row = reason_ != CMD_CMPLT ? reason_table[reason_]
                          : have_status        ? status_table[status_]
                                               : OTHER_STATUS;
  rc_ = row.rc;
  if (row.transport_error) count_transport_error(un_);
  if (row.failover) un_->do_failover = 1;
  if (row.warn) {
    KOV_LOG(un_, CL_BASE, 0, LOG_WARN,
            "%s: SCSI pkt completion err, reason %d (%s), status %d (%s)\n", tag_, reason_,
            scsi_rname(reason_), status_, scsi_sname(static_cast<uint8_t>(status_)));
  }

  switch (row.next) {
    case next_step::stop:
      count_ = 0;
      break;
    case next_step::busy_retry:
      count_ = busy_;
      busy_ = std::max(busy_ - 1, 0);
      break;
    case next_step::retry:
      count_ = budget_;
      budget_ = std::max(budget_ - 1, 0);
      break;
    case next_step::by_sense:
      break;
  }
  switch (row.work) {
    case row_work::good:
      completed_good();
      break;
    case row_work::check:
      check_condition();
      break;
    case row_work::busy:
      pause_ = static_cast<clock_t_k>(ONE_TENTH_SEC);
      break;
    case row_work::conflict:
      reservation_conflict();
      break;
    case row_work::none:
      break;
  }
  if (row.settle) settle_queue();
}

void transport_loop::completed_good() {
  const int64_t pkt_resid = bounded_resid(pkt_->pkt_resid, bp_->b_bcount);
  if (KOV_alt_resid) {
    un_->resid = bounded_resid(bp_->b_resid, bp_->b_bcount);
    un_->pkt_resid = pkt_resid;
  } else {
    un_->resid = pkt_resid;
  }
  if (op_ == OP_WRITE) un_->wfm_count = 0;
  if (kstat_io_t* k = queue_stats()) {
    // The bytes that really moved: the request less the bounded residual.
    const uint64_t moved = bp_->b_bcount - static_cast<uint64_t>(un_->resid);
    if ((bp_->b_flags & B_READ) != 0) {
      k->reads++;
      k->nread += moved;
    } else {
      k->writes++;
      k->nwritten += moved;
    }
  }
  un_->do_failover = 0;
}

// The adapter's auto request sense block, made safe to read: a residual
// above the sense area leaves no sense bytes.
void bound_arq_block(scsi_pkt* pkt) {
  auto* arq = reinterpret_cast<KOV_arq_status_t*>(pkt->pkt_scbp);
  if (arq->sts_rqpkt_resid > SENSE_LENGTH) arq->sts_rqpkt_resid = SENSE_LENGTH;
}

void transport_loop::check_condition() {
  const auto stop_eio = [this] {
    rc_ = EIO;
    count_ = 0;
    settle_queue();
  };
  if (snsmode_ == NOCHK_SNS) {
    rc_ = 0;
    count_ = 0;
    settle_queue();
    return;
  }
  if (op_ == OP_REQUEST_SENSE) {
    stop_eio();
    return;
  }
  if (un_->arq) {
    const bool complete_block =
        pkt_->pkt_scblen >= static_cast<int>(sizeof(KOV_arq_status_t));
    if ((pkt_->pkt_state & STATE_ARQ_DONE) == 0 || !complete_block) {
      KOV_LOG(un_, CL_BASE, 0, LOG_WARN, "%s: Auto-request sense failed.\n", tag_);
      stop_eio();
      return;
    }
    bound_arq_block(pkt_);
  } else if (!fetch_sense()) {
    stop_eio();
    return;
  }

  const bool freed_before = un_->destroy_pkt_invalid2 != 0;
  const scsi_pkt* const descriptor_pkt = un_->scsi_data.cmd_pktp;
  check_sense(un_, pkt_, &rc_, &budget_, snsmode_);
  count_ = budget_;
  // A key request frees the packet (and the buffer of a command other than
  // READ/WRITE): when it fails it marks that with the skip flag, when a
  // re-issue settles the command the descriptor holds the re-issued
  // command's packet instead.  Either way neither is touched again.
  pkt_gone_ = (!freed_before && un_->destroy_pkt_invalid2 != 0) ||
              un_->scsi_data.cmd_pktp != descriptor_pkt;
  if (pkt_gone_) count_ = 0;

  if (rc_ == EINVAL && !conf_flag && !pkt_gone_)
    dump_cdb(un_, pkt_, op_, tag_, cmd_seq, kov_cmd_name(op_), LOG_RETURNED, snsmode_);
  if (count_ == 0) settle_queue();
  if (kov_on(un_, CL_IOSTART, 4)) {
    const sense_view s = unit_sense(un_);
    log_msg(un_, LOG_CONT, "%s: In chk reason: key/asc/ascq 0x%x/%x/%x, rc %d\n", tag_, s.key,
            s.asc, s.ascq, rc_);
  }
}

// The secondary REQUEST SENSE of an adapter without auto request sense; it
// leaves the sense in the unit.  False when the command fails.
bool transport_loop::fetch_sense() {
  mutex_enter(&un_->aux_mutex);
  if (un_->rqsns_2nd_busy == 1) {
    mutex_exit(&un_->aux_mutex);
    KOV_LOG(un_, CL_BASE, 0, LOG_WARN, "%s: Persistent request sense error.\n", tag_);
    return false;
  }
  un_->rqsns_2nd_busy = 1;
  mutex_exit(&un_->aux_mutex);

  int rs = 0;
  if (!un_->no_recovery) {
    // Bounded by its busy word and by the rule that a REQUEST SENSE ending
    // in CHECK CONDITION is not analysed; it is the fetch of this command's
    // own sense, so it runs whatever the nesting.
    SecondaryScope scope(un_);
    scope.keep_sense();
    rs = request_sense(un_, 1);
  }
  mutex_enter(&un_->aux_mutex);
  un_->rqsns_2nd_busy = 0;
  mutex_exit(&un_->aux_mutex);
  if (rs != 0) {
    KOV_LOG(un_, CL_2ND, 1, LOG_WARN, "%s: 2nd request_sense failed!  Breaking...\n", tag_);
    return false;
  }
  return true;
}

void transport_loop::reservation_conflict() {
  const bool preempted_opening = un_->app_preempted && un_->tape_state == NODE_OPENING;
  if (un_->is_smc) {
    // A conflict is no fault of the path; only a reservation that the
    // application lost while the node opens is carried to another path,
    // where the switch registers the key again.
    un_->do_failover = preempted_opening ? 1 : 0;
    KOV_LOG(un_, CL_BASE, 6, LOG_CONT, "%s: RSRV_CONF do_failover %d\n", tag_, un_->do_failover);
    return;
  }
  if (un_->log_reserve == 1 && !conf_flag && !un_->doing_failover && !un_->app_reservation &&
      !un_->app_preempted) {
    un_->resconf_pending = 1;
  }
  if (preempted_opening) un_->do_failover = 1;
}

void transport_loop::sim_log_page() {
  if (!in_set(fam_ent, un_->model_code) || op_ == OP_LOG_SENSE || un_->no_recovery) return;
  const int64_t resid = un_->resid;
  if (un_->sim_avail && un_->post_sim.working >= SIM_POST_LEVEL) {
    mutex_enter(&un_->aux_mutex);
    if (un_->lgsns_2nd_busy == 1) {
      mutex_exit(&un_->aux_mutex);
      KOV_LOG(un_, CL_BASE, 0, LOG_WARN, "%s: Persistent log sense error.\n", tag_);
    } else {
      un_->lgsns_2nd_busy = 1;
      mutex_exit(&un_->aux_mutex);
      int ls = 0;
      {
        SecondaryScope scope(un_);
        if (scope.allowed()) {
          un_->lgsns_pc = SIM_PAGE_CONTROL;
          ls = log_sense(un_, 1, SIM_LOG_PAGE, 0, 0, 0, POST_SNS);
        } else {
          ls = EBUSY;  // no recovery command from inside a secondary one
        }
      }
      mutex_enter(&un_->aux_mutex);
      un_->lgsns_2nd_busy = 0;
      mutex_exit(&un_->aux_mutex);
      if (ls == 0) {
        un_->sim_avail = 0;
      } else {
        KOV_LOG(un_, CL_BASE, 0, LOG_WARN, "%s: Secondary log sense failure.\n", tag_);
      }
    }
  }
  un_->resid = resid;
}

void transport_loop::prepare_retry() {
  if (count_ == 0 || un_->no_recovery) return;
  if (!KOV_bufp_resid) bp_->b_resid = 0;
  bp_->b_error = 0;
  bp_->b_flags &= ~(B_ERROR | B_DONE);
  un_->last_errno = 0;
  if ((snsmode_ == POST_SNS || kov_on(un_, CL_BASE, 6)) && kov_on(un_, CL_CDB, 1))
    dump_cdb(un_, pkt_, op_, tag_, cmd_seq, kov_cmd_name(op_), LOG_RETURNED, snsmode_);
  delay(pause_);
}

void transport_loop::failover_decision() {
  if (un_->doing_failover || un_->no_recovery) return;
  saved_reason_ = reason_;
  saved_status_ = status_;
  if (!un_->cpf && !un_->dpf) {
    un_->do_failover = 0;
    KOV_LOG(un_, CL_FAILOVER, 3, LOG_CONT, "%s: failover feature is disabled.\n", tag_);
  }
  if (!un_->failover_enabled || un_->app_reservation) un_->do_failover = 0;
  KOV_LOG(un_, CL_FAILOVER, 3, LOG_CONT, "%s: failover = %d", tag_, un_->do_failover);
  if (un_->number_paths < 2) {
    un_->do_failover = 0;
    KOV_LOG(un_, CL_FAILOVER, 3, LOG_CONT, "%s: Can't do failover for only a path\n", tag_);
  }
  // A command that moves the position is carried to another path only from
  // a known position.
  if (!un_->poscnt_valid && opcode_info(op_).position != position_move::none) un_->do_failover = 0;
  if (un_->close_motion_cmd == OP_ERASE) un_->do_failover = 0;
  if (!un_->do_failover) return;

  if (change_path(un_) == 0) {
    rc_ = 0;
    reason_ = 0;
    status_ = 0;
    un_->last_status = 0;
    un_->last_pkt_reason = 0;
  }
  if (un_->is_tape) {
    if (un_->cur_path < KOV_MAX_PATHS) un_->cur_hba_index = un_->scsi_path[un_->cur_path].hba_index;
    const uint32_t paths = std::min<uint32_t>(un_->number_paths, KOV_MAX_PATHS);
    for (uint32_t i = 0; i < paths; i++) un_->scsi_path[i].check = 0;
  }
  // The switch freed or re-issued the command: this loop is done with it.
  count_ = 0;
  pkt_gone_ = true;
}

void transport_loop::finish() {
  if (un_->doing_failover || un_->no_recovery) {
    un_->last_pkt_reason = reason_;
    un_->last_status = status_;
  } else if (rc_ != 0 && !un_->path_changed) {
    un_->last_pkt_reason = saved_reason_;
    un_->last_status = saved_status_;
  }
  un_->path_changed = 0;

  if (rw_trace()) {
    log_msg(un_, LOG_CONT, "%s: %5llx E rc %d rsn/sts %x/%x (%s/%s)\n", tag_,
            static_cast<unsigned long long>(cmd_seq), rc_, reason_, status_, scsi_rname(reason_),
            scsi_sname(static_cast<uint8_t>(status_)));
  }
  KOV_LOG(un_, CL_BASE, 6, LOG_NOTE, "%s: cmd 0x%x(%s), rsn 0x%x(%s), stat 0x%x(%s), rc %d", tag_,
          op_, kov_cmd_name(op_), un_->last_pkt_reason,
          scsi_rname(static_cast<uint8_t>(un_->last_pkt_reason)), un_->last_status,
          scsi_sname(static_cast<uint8_t>(un_->last_status)), rc_);
}

int transport_loop::run() {
  enter();
  while (count_ != 0) {
    pause_ = static_cast<clock_t_k>(un_->retry_delay);
    const int start_count = count_;
    const sent s = transport();
    if (s == sent::refused_return) return EIO;
    if (s == sent::done) {
      decode();
      if (rw_trace() && !pkt_gone_) {
        log_msg(un_, LOG_CONT, "%s: %5llx D %5d %3u %3u %6x %6x %6x %6x %2xx %2xx (%s)\n", tag_,
                static_cast<unsigned long long>(cmd_seq), pkt_->pkt_time, start_count, count_,
                static_cast<unsigned>(pkt_->pkt_resid), static_cast<unsigned>(bp_->b_resid),
                static_cast<unsigned>(un_->resid), static_cast<unsigned>(un_->pkt_resid),
                pkt_->pkt_state, op_, kov_cmd_name(op_));
      }
    }
    if (--attempts_left_ <= 0) count_ = 0;

    sim_log_page();
    if (!pkt_gone_) prepare_retry();
    failover_decision();
    if (un_->no_recovery) count_ = 0;
    if (count_ == 0) settle_queue();
  }
  finish();
  return rc_;
}

}  // namespace

void io_done(scsi_pkt* pkt) { biodone(static_cast<buf*>(pkt->pkt_private)); }

int io_start(unit* un, scsi_pkt* pkt, int snsmode) {
  const char* tag = "io_start";
  KOV_ENTER(un, tag);
  transport_loop loop(un, pkt, snsmode);
  const int rc = loop.run();
  KOV_EXIT(un, tag, rc);
  return rc;
}
