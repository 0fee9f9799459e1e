#include "emul/adapter.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

#include "platform/scsa/spin.h"

namespace emul {
namespace {

constexpr int64_t kNsPerSec = 1'000'000'000;

// How long an idle worker watches its queue before it sleeps: about the
// time a caller takes to send the next command after a completion (its
// round trip to the program).
constexpr std::chrono::microseconds kWorkerSpin{50};

// The capabilities every adapter starts with, and the values a
// description may give them.
struct CapDefault {
  const char* name;
  int value;
  bool settable;
  int least, most;
};
constexpr int kIntMax = 0x7FFFFFFF;
constexpr CapDefault kCapDefaults[] = {
    {"auto-rqsense", 1, true, 0, 1},
    {"reset-notification", 0, true, 0, 1},
    {"lun-reset", 0, true, 0, 1},
    {"dma-max", 16 * 1024 * 1024, false, 1, kIntMax},
    {"wide-xfer", 1, true, 0, 1},
    {"max-cdb-length", 16, false, 6, 260},
    {"synchronous", 1, false, 0, 1},
    {"tagged-qing", 1, true, 0, 1},
    {"untagged-qing", 1, false, 0, 1},
    {"default-timeout", 60, true, 1, 86400},
};

constexpr uint32_t kSelected = STATE_GOT_BUS | STATE_GOT_TARGET | STATE_SENT_CMD;

// pkt_state for a packet that ends with `reason` before any status.
uint32_t state_for(uint8_t reason) {
  if (reason == CMD_INCOMPLETE) return STATE_GOT_BUS;  // selection failed
  if (reason == CMD_DEV_GONE) return 0;
  return kSelected;
}

void set_status_area(scsi_pkt* pkt, const Command& cmd, SenseFormat format) {
  if (pkt->pkt_scbp == nullptr || pkt->pkt_scblen <= 0) return;
  std::memset(pkt->pkt_scbp, 0, std::min<size_t>(pkt->pkt_scblen, sizeof(scsi_arq_status)));
  pkt->pkt_scbp[0] = cmd.status;
  if (cmd.status != STATUS_CHECK || !cmd.arq) return;
  scsi_arq_status arq{};
  arq.sts_status = cmd.status;
  arq.sts_rqpkt_status = STATUS_GOOD;
  arq.sts_rqpkt_reason = CMD_CMPLT;
  size_t n = std::min(build_sense(cmd.sense, format, arq.sts_sensedata), SENSE_LENGTH);
  arq.sts_rqpkt_resid = static_cast<uint8_t>(SENSE_LENGTH - n);
  arq.sts_rqpkt_state = kSelected | STATE_XFERRED_DATA | STATE_GOT_STATUS;
  std::memcpy(pkt->pkt_scbp, &arq, sizeof arq);
  pkt->pkt_state |= STATE_ARQ_DONE;
}

}  // namespace

Adapter::Adapter(int id, std::string driver, int instance)
    : id_(id), driver_(std::move(driver)), instance_(instance) {
  for (const CapDefault& c : kCapDefaults) caps_[c.name] = Cap{c.value, c.settable};
  worker_ = std::thread([this] { run(); });
}

Adapter::~Adapter() {
  pthread_mutex_lock(&queue_lock_);
  stopping_ = true;
  pthread_cond_broadcast(&queue_cv_);
  pthread_mutex_unlock(&queue_lock_);
  worker_.join();
}

int Adapter::attach(int target, int lun, Device* dev) {
  std::lock_guard<std::mutex> g(map_lock_);
  return targets_.emplace(std::make_pair(target, lun), dev).second ? 0 : EEXIST;
}

Device* Adapter::device_at(int target, int lun) const {
  std::lock_guard<std::mutex> g(map_lock_);
  auto it = targets_.find({target, lun});
  return it == targets_.end() ? nullptr : it->second;
}

std::vector<Device*> Adapter::devices() const {
  std::lock_guard<std::mutex> g(map_lock_);
  std::vector<Device*> out;
  for (const auto& [addr, dev] : targets_) out.push_back(dev);
  return out;
}

std::optional<std::pair<int, int>> Adapter::cap_range(std::string_view name) {
  for (const CapDefault& c : kCapDefaults)
    if (name == c.name) return std::pair(c.least, c.most);
  return std::nullopt;
}

void Adapter::configure_cap(const std::string& name, int value, bool settable) {
  std::lock_guard<std::mutex> g(map_lock_);
  caps_[name] = Cap{value, settable};
}

// ----- capabilities and resets -----

int Adapter::tran_getcap(const scsi_address* ap, const std::string& cap, int whom) {
  std::lock_guard<std::mutex> g(map_lock_);
  auto it = caps_.find(cap);
  if (it == caps_.end()) return -1;
  if (whom != 0 && ap != nullptr) {
    auto t = target_caps_.find({ap->a_target, cap});
    if (t != target_caps_.end()) return t->second;
  }
  return it->second.value;
}

int Adapter::tran_setcap(const scsi_address* ap, const std::string& cap, int value, int whom) {
  std::lock_guard<std::mutex> g(map_lock_);
  auto it = caps_.find(cap);
  if (it == caps_.end()) return -1;
  if (!it->second.settable) return 0;
  if (whom != 0 && ap != nullptr)
    target_caps_[{ap->a_target, cap}] = value;
  else
    it->second.value = value;
  return 1;
}

int Adapter::target_cap(int target, const char* name) {
  scsi_address a{this, static_cast<uint16_t>(target), 0};
  return tran_getcap(&a, name, 1);
}

int Adapter::tran_reset(const scsi_address* ap, int level) {
  std::set<Device*> reached;
  {
    std::lock_guard<std::mutex> g(map_lock_);
    for (const auto& [addr, dev] : targets_) {
      bool hit = level == RESET_ALL ||
                 (ap != nullptr && addr.first == ap->a_target &&
                  (level == RESET_TARGET || (level == RESET_LUN && addr.second == ap->a_lun)));
      if (hit) reached.insert(dev);
    }
  }
  for (Device* d : reached) d->reset();
  return level == RESET_ALL || !reached.empty() ? 1 : 0;
}

// ----- packets -----

int Adapter::tran_start(scsi_pkt* pkt) {
  if (pkt == nullptr || pkt->pkt_cdbp == nullptr || pkt->pkt_cdblen <= 0) return TRAN_BADPKT;
  if (pkt->pkt_cdblen > target_cap(pkt->pkt_address.a_target, "max-cdb-length")) return TRAN_BADPKT;
  Job job{pkt, nullptr, 0, false};
  if (buf* bp = pkt->pkt_bp; bp != nullptr && bp->b_bcount > 0) {
    job.addr = reinterpret_cast<uint8_t*>(bp->b_un.b_addr);
    job.len = bp->b_bcount;
    job.read = (bp->b_flags & B_READ) != 0;
  }
  pthread_mutex_lock(&queue_lock_);
  if (stopping_) {
    pthread_mutex_unlock(&queue_lock_);
    return TRAN_FATAL_ERROR;
  }
  queue_.push_back(job);
  queued_.store(queue_.size(), std::memory_order_release);
  pthread_cond_broadcast(&queue_cv_);  // no system call while the worker spins
  pthread_mutex_unlock(&queue_lock_);
  return TRAN_ACCEPT;
}

void Adapter::run() {
  pthread_mutex_lock(&queue_lock_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      pthread_mutex_unlock(&queue_lock_);
      scsa::spin_until([this] { return queued_.load(std::memory_order_acquire) != 0; },
                       kWorkerSpin);
      pthread_mutex_lock(&queue_lock_);
    }
    while (queue_.empty() && !stopping_) pthread_cond_wait(&queue_cv_, &queue_lock_);
    if (queue_.empty()) break;
    Job job = queue_.front();
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    bool gone = stopping_;
    pthread_mutex_unlock(&queue_lock_);
    if (gone) {
      scsi_pkt* pkt = job.pkt;
      pkt->pkt_reason = CMD_DEV_GONE;
      pkt->pkt_state = 0;
      pkt->pkt_statistics = STAT_ABORTED;
      pkt->pkt_resid = static_cast<ssize_t>(job.len);
      if (pkt->pkt_comp) pkt->pkt_comp(pkt);
    } else {
      process(job);
    }
    pthread_mutex_lock(&queue_lock_);
  }
  pthread_mutex_unlock(&queue_lock_);
}

bool Adapter::wait_out(int seconds) {
  plat::Clock& clk = plat::clock();
  int64_t deadline = clk.now_ns() + int64_t{std::max(seconds, 0)} * kNsPerSec;
  pthread_mutex_lock(&queue_lock_);
  while (!stopping_ && clk.now_ns() < deadline) clk.timed_wait(&queue_cv_, &queue_lock_, deadline);
  bool stopped = stopping_;
  pthread_mutex_unlock(&queue_lock_);
  return !stopped;
}

void Adapter::process(const Job& job) {
  scsi_pkt* pkt = job.pkt;
  pkt->pkt_reason = CMD_CMPLT;
  pkt->pkt_state = 0;
  pkt->pkt_statistics = 0;
  pkt->pkt_resid = static_cast<ssize_t>(job.len);

  auto end_with_reason = [&](uint8_t reason, uint32_t state, uint32_t statistics) {
    pkt->pkt_reason = reason;
    pkt->pkt_state = state;
    pkt->pkt_statistics = statistics;
  };

  const int target = pkt->pkt_address.a_target;
  Device* dev = device_at(target, pkt->pkt_address.a_lun);
  if (dev == nullptr) {
    end_with_reason(CMD_INCOMPLETE, STATE_GOT_BUS, 0);
    if (pkt->pkt_comp) pkt->pkt_comp(pkt);
    return;
  }

  Command cmd({pkt->pkt_cdbp, static_cast<size_t>(pkt->pkt_cdblen)}, id_);
  cmd.arq = target_cap(target, "auto-rqsense") == 1 && pkt->pkt_scbp != nullptr &&
            static_cast<size_t>(pkt->pkt_scblen) >= sizeof(scsi_arq_status);
  if (job.read)
    cmd.data_in = {job.addr, job.len};
  else
    cmd.data_out = {job.addr, job.len};

  bool executed = false;
  if (std::optional<uint8_t> dead = dev->faults().dead_path(id_)) {
    end_with_reason(*dead, state_for(*dead), 0);
  } else if (std::optional<FaultRule> f = dev->faults().fire(id_, cmd.opcode())) {
    switch (f->kind) {
      case FaultKind::Reason:
        if (f->after) dev->execute(cmd);
        end_with_reason(f->reason, f->state.value_or(state_for(f->reason)), f->statistics);
        break;
      case FaultKind::Drop:
        end_with_reason(f->reason, f->state.value_or(state_for(f->reason)), f->statistics);
        break;
      case FaultKind::Timeout: {
        int secs = pkt->pkt_time > 0 ? pkt->pkt_time : target_cap(target, "default-timeout");
        if (wait_out(secs))
          end_with_reason(CMD_TIMEOUT, kSelected, STAT_TIMEOUT);
        else
          end_with_reason(CMD_DEV_GONE, 0, STAT_ABORTED);
        break;
      }
      case FaultKind::UnitAttention:
        dev->post_unit_attention(id_, f->ua);
        dev->execute(cmd);
        executed = true;
        break;
      case FaultKind::Status:
      case FaultKind::Check:
        dev->execute(cmd, &*f);
        executed = true;
        break;
    }
  } else {
    dev->execute(cmd);
    executed = true;
  }

  if (executed) {
    pkt->pkt_resid = static_cast<ssize_t>(job.len - std::min(cmd.transferred, job.len));
    pkt->pkt_state = kSelected | (cmd.transferred > 0 ? STATE_XFERRED_DATA : 0);
    if (cmd.reason != CMD_CMPLT) {
      pkt->pkt_reason = cmd.reason;
    } else {
      pkt->pkt_state |= STATE_GOT_STATUS;
      set_status_area(pkt, cmd, dev->sense_format());
    }
  }

  CdbLogEntry e;
  e.cdb = cmd.cdb;
  e.cdb_len = static_cast<uint8_t>(cmd.cdb_len);
  e.initiator = id_;
  e.data_len = job.len;
  e.transferred = executed ? cmd.transferred : 0;
  e.reason = pkt->pkt_reason;
  e.status = executed ? cmd.status : 0;
  if (executed && cmd.status == STATUS_CHECK) {
    e.key = cmd.sense.key;
    e.code = cmd.sense.code;
  }
  dev->log().record(e);
  if (pkt->pkt_comp) pkt->pkt_comp(pkt);
}

}  // namespace emul
