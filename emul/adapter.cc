/*
 * Carries a SCSI packet from tran_start to its completion. tran_start checks the packet, copies
 * what it needs into a Job and queues it on the lane of its address; the lane's worker takes it
 * off in run, and process plays it against the device and its fault script, fills in the packet's
 * result, logs it and calls the completion. map_lock_ guards the lane map and the capabilities,
 * while a lane's own lock guards its queue and stop flag; no thread here holds both. Lanes are not
 * removed before the adapter is destroyed, so a Lane pointer stays valid after map_lock_ is
 * released.
 */
#include "emul/adapter.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "platform/ddi/ddi_host.h"
#include "platform/scsa/spin.h"

namespace emul {
namespace {

constexpr int64_t kNsPerSec = 1'000'000'000;

// The capabilities every adapter starts with, and the values a
// description may give them.
struct CapDefault {
  const char* name;
  int value;
  bool settable;
  // Inclusive bounds, read only by cap_range.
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

// The state of a packet whose command reached the target. process adds the data and status bits to
// it as the command gets that far.
constexpr uint32_t kSelected = STATE_GOT_BUS | STATE_GOT_TARGET | STATE_SENT_CMD;

// pkt_state for a packet that ends with `reason` before any status.
uint32_t state_for(uint8_t reason) {
  if (reason == CMD_INCOMPLETE) return STATE_GOT_BUS;  // selection failed
  if (reason == CMD_DEV_GONE) return 0;
  // Any other reason, CMD_TIMEOUT for one, counts as ending after the command was sent.
  return kSelected;
}

// Needs pkt_state already set, since it only adds STATE_ARQ_DONE to it. It clears no more than the
// size of scsi_arq_status: a shorter area is not overrun and a longer one keeps its tail. The full
// copy at the end relies on process, which sets cmd.arq only when the area holds the whole
// structure.
void set_status_area(scsi_pkt* pkt, const Command& cmd, SenseFormat format) {
  if (pkt->pkt_scbp == nullptr || pkt->pkt_scblen <= 0) return;
  std::memset(pkt->pkt_scbp, 0, std::min<size_t>(pkt->pkt_scblen, sizeof(scsi_arq_status)));
  pkt->pkt_scbp[0] = cmd.status;
  if (cmd.status != STATUS_CHECK || !cmd.arq) return;
  scsi_arq_status arq{};
  arq.sts_status = cmd.status;
  arq.sts_rqpkt_status = STATUS_GOOD;
  arq.sts_rqpkt_reason = CMD_CMPLT;
  // The residual is the part of SENSE_LENGTH left unfilled: 18 bytes of sense give SENSE_LENGTH -
  // 18, and longer sense is capped and gives 0.
  size_t n = std::min(build_sense(cmd.sense, format, arq.sts_sensedata), SENSE_LENGTH);
  arq.sts_rqpkt_resid = static_cast<uint8_t>(SENSE_LENGTH - n);
  arq.sts_rqpkt_state = kSelected | STATE_XFERRED_DATA | STATE_GOT_STATUS;
  std::memcpy(pkt->pkt_scbp, &arq, sizeof arq);
  pkt->pkt_state |= STATE_ARQ_DONE;
}

}  // namespace

// The worker starts in the body, when every member is constructed and the capabilities are filled
// in.
Adapter::Adapter(int id, std::string driver, int instance)
    : id_(id), driver_(std::move(driver)), instance_(instance) {
  for (const CapDefault& c : kCapDefaults) caps_[c.name] = Cap{c.value, c.settable};
  start_lane(unattached_);
}

Adapter::~Adapter() {
  std::vector<Lane*> lanes{&unattached_};
  {
    std::lock_guard<std::mutex> g(map_lock_);
    // Set under the lock that also covers the collection of lanes, so attach cannot add a lane
    // that the loops below would miss.
    stopping_ = true;
    for (auto& [addr, lane] : lanes_) lanes.push_back(lane.get());
  }
  // All lanes are told to stop before any is joined, so that they wind down together and not one
  // after another.
  for (Lane* lane : lanes) {
    pthread_mutex_lock(&lane->lock);
    lane->stopping = true;
    pthread_cond_broadcast(&lane->cv);
    pthread_mutex_unlock(&lane->lock);
  }
  // Joined without map_lock_: a worker still in process may take it through target_cap, and
  // holding it here would deadlock.
  for (Lane* lane : lanes) lane->worker.join();
}

void Adapter::start_lane(Lane& lane) {
  lane.worker = std::thread([this, &lane] { run(lane); });
}

int Adapter::attach(int target, int lun, Device* dev) {
  std::lock_guard<std::mutex> g(map_lock_);
  if (stopping_) return ENXIO;
  // The address is claimed with a null lane first, so a duplicate returns EEXIST without creating
  // a lane or a thread.
  auto [it, added] = lanes_.emplace(std::make_pair(target, lun), nullptr);
  if (!added) return EEXIST;
  // The map owns the lane through a pointer, so its address, which the worker keeps by reference,
  // does not change as other lanes are added.
  it->second = std::make_unique<Lane>(dev);
  start_lane(*it->second);
  return 0;
}

Device* Adapter::device_at(int target, int lun) const {
  std::lock_guard<std::mutex> g(map_lock_);
  auto it = lanes_.find({target, lun});
  return it == lanes_.end() ? nullptr : it->second->dev;
}

// One entry per address, ordered by target and then LUN; a device attached at two addresses
// appears twice.
std::vector<Device*> Adapter::devices() const {
  std::lock_guard<std::mutex> g(map_lock_);
  std::vector<Device*> out;
  for (const auto& [addr, lane] : lanes_) out.push_back(lane->dev);
  return out;
}

// For example, "max-cdb-length" gives 6 and 260.
std::optional<std::pair<int, int>> Adapter::cap_range(std::string_view name) {
  for (const CapDefault& c : kCapDefaults)
    if (name == c.name) return std::pair(c.least, c.most);
  return std::nullopt;
}

// Replaces the adapter's entry, settable flag included. Values already set for single targets stay
// in target_caps_ and still win for those targets.
void Adapter::configure_cap(const std::string& name, int value, bool settable) {
  std::lock_guard<std::mutex> g(map_lock_);
  caps_[name] = Cap{value, settable};
}

// ----- capabilities and resets -----

int Adapter::tran_getcap(const scsi_address* ap, const std::string& cap, int whom) {
  std::lock_guard<std::mutex> g(map_lock_);
  // Target values are kept per target, so the LUN plays no part. With whom 0 or no address the
  // adapter's own value is answered, even where targets have theirs.
  if (whom != 0 && ap != nullptr) return target_cap_locked(ap->a_target, cap);
  auto it = caps_.find(cap);
  return it == caps_.end() ? -1 : it->second.value;
}

// A target's own value of a capability, else the adapter's; -1 when it is
// not defined.
int Adapter::target_cap_locked(int target, const std::string& name) const {
  auto it = caps_.find(name);
  if (it == caps_.end()) return -1;
  auto t = target_caps_.find({target, name});
  return t != target_caps_.end() ? t->second : it->second.value;
}

// Returns 1 when the value was stored, 0 for a capability that is fixed and -1 for one that is not
// defined. Setting "tagged-qing" to 0 for target 3 with whom 1 leaves target 4 reading the
// adapter's 1.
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

// Takes map_lock_, which is not recursive: a caller that already holds it must use
// target_cap_locked.
int Adapter::target_cap(int target, const char* name) {
  scsi_address a{this, static_cast<uint16_t>(target), 0};
  return tran_getcap(&a, name, 1);
}

int Adapter::tran_reset(const scsi_address* ap, int level) {
  // A set, so that a device found at several addresses is reset once. The resets run after
  // map_lock_ is released, which lets packets be taken meanwhile.
  std::set<Device*> reached;
  {
    std::lock_guard<std::mutex> g(map_lock_);
    for (const auto& [addr, lane] : lanes_) {
      bool hit = level == RESET_ALL ||
                 (ap != nullptr && addr.first == ap->a_target &&
                  (level == RESET_TARGET || (level == RESET_LUN && addr.second == ap->a_lun)));
      if (hit) reached.insert(lane->dev);
    }
  }
  // A bus reset reaches every device with 29/02; a target or LUN reset its
  // devices with 29/03.
  const uint16_t code = level == RESET_ALL ? asc::BUS_RESET_OCCURRED : asc::DEVICE_RESET_OCCURRED;
  for (Device* d : reached) d->reset(code);
  // A bus reset succeeds even with no device attached; a narrower one that reached nothing, or
  // came without an address, returns 0.
  return level == RESET_ALL || !reached.empty() ? 1 : 0;
}

// ----- packets -----

int Adapter::tran_start(scsi_pkt* pkt) {
  if (pkt == nullptr || pkt->pkt_cdbp == nullptr || pkt->pkt_cdblen <= 0) return TRAN_BADPKT;
  const scsi_address& ap = pkt->pkt_address;
  Lane* lane = &unattached_;
  Job job{pkt, nullptr, 0, false, false};
  {
    std::lock_guard<std::mutex> g(map_lock_);
    // With the starting value of 16, a 16-byte CDB passes and a 17-byte one is turned away.
    if (pkt->pkt_cdblen > target_cap_locked(ap.a_target, "max-cdb-length")) return TRAN_BADPKT;
    // An address without a device is not an error here: the packet stays on the unattached lane
    // and fails through its completion.
    if (auto it = lanes_.find({ap.a_target, ap.a_lun}); it != lanes_.end()) lane = it->second.get();
    job.arq = target_cap_locked(ap.a_target, "auto-rqsense") == 1;
  }
  // Asked before queueing, so a refused packet is left unchanged and its completion is not called.
  if (lane->dev != nullptr && lane->dev->faults().refuses(id_, pkt->pkt_cdbp[0])) return TRAN_BUSY;
  // Without a buffer or with a zero count the job keeps a null address and length 0, and moves no
  // data.
  if (buf* bp = pkt->pkt_bp; bp != nullptr && bp->b_bcount > 0) {
    job.addr = reinterpret_cast<uint8_t*>(bp->b_un.b_addr);
    job.len = bp->b_bcount;
    job.read = (bp->b_flags & B_READ) != 0;
  }
  pthread_mutex_lock(&lane->lock);
  // Checked under the lane's lock because the worker leaves once it sees an empty queue and this
  // flag; a packet queued after that would never complete.
  if (lane->stopping) {
    pthread_mutex_unlock(&lane->lock);
    return TRAN_FATAL_ERROR;
  }
  lane->queue.push_back(job);
  lane->queued.store(lane->queue.size(), std::memory_order_release);
  pthread_cond_broadcast(&lane->cv);  // no system call while the worker spins
  pthread_mutex_unlock(&lane->lock);
  return TRAN_ACCEPT;
}

// The lane's lock is held at the top of the loop and released around the spin and the packet's
// work, so tran_start can queue more while a command runs.
void Adapter::run(Lane& lane) {
  pthread_mutex_lock(&lane.lock);
  for (;;) {
    if (lane.queue.empty() && !lane.stopping) {
      // The time from a completion to the device's next command is the
      // caller's round trip, about the same from one command to the next.
      pthread_mutex_unlock(&lane.lock);
      // The counter is only a hint to stop spinning. The queue and the stop flag are checked again
      // under the lock, where a wake-up cannot be missed.
      lane.spin.begin([&lane] { return lane.queued.load(std::memory_order_acquire) != 0; });
      pthread_mutex_lock(&lane.lock);
      while (lane.queue.empty() && !lane.stopping) pthread_cond_wait(&lane.cv, &lane.lock);
      lane.spin.end();
    }
    // An empty queue at this point means the lane is stopping, so the worker leaves only after the
    // queued packets have been completed.
    if (lane.queue.empty()) break;
    Job job = lane.queue.front();
    lane.queue.pop_front();
    // Relaxed order is enough, as this worker is the counter's only reader.
    lane.queued.store(lane.queue.size(), std::memory_order_relaxed);
    // Read under the lock as the packet is taken: one taken before the stop still goes to process,
    // a later one completes without reaching the device or its log.
    bool gone = lane.stopping;
    pthread_mutex_unlock(&lane.lock);
    if (gone) {
      scsi_pkt* pkt = job.pkt;
      pkt->pkt_reason = CMD_DEV_GONE;
      pkt->pkt_state = 0;
      pkt->pkt_statistics = STAT_ABORTED;
      pkt->pkt_resid = static_cast<ssize_t>(job.len);
      if (pkt->pkt_comp) pkt->pkt_comp(pkt);
    } else {
      process(lane, job);
    }
    pthread_mutex_lock(&lane.lock);
  }
  pthread_mutex_unlock(&lane.lock);
}

namespace {

// The command of an `after` rule runs on the device: whole, or with its
// count cut to the rule's part (a command without a count runs whole).
void run_first(Device& dev, Command& cmd, const FaultRule& f) {
  if (!f.after) return;
  std::optional<Command> part = f.part ? with_count(cmd, *f.part) : std::nullopt;
  if (part) {
    dev.execute(*part);
    cmd.transferred = part->transferred;
  } else {
    dev.execute(cmd);
  }
}

}  // namespace

bool Adapter::wait_out(Lane& lane, int seconds) {
  plat::Clock& clk = plat::clock();
  // Widened before the multiplication, since 60 seconds is already 60,000,000,000 ns. A negative
  // time counts as 0 and the hold ends at once.
  int64_t deadline = clk.now_ns() + int64_t{std::max(seconds, 0)} * kNsPerSec;
  pthread_mutex_lock(&lane.lock);
  // tran_start signals the same condition when it queues a packet, so a wake-up alone proves
  // nothing and both the flags and the clock are checked again.
  const auto ended = [&] { return lane.stopping || timeouts_ended_.load(); };
  while (!ended() && clk.now_ns() < deadline) clk.timed_wait(&lane.cv, &lane.lock, deadline);
  // Asked once more after the loop, so a stop that coincides with the deadline counts as a stop.
  bool stopped = ended();
  pthread_mutex_unlock(&lane.lock);
  return !stopped;
}

void Adapter::end_timeouts() {
  // Set before the broadcasts: a woken worker that still found it false would go back to waiting.
  timeouts_ended_.store(true);
  std::vector<Lane*> lanes{&unattached_};
  {
    std::lock_guard<std::mutex> g(map_lock_);
    for (auto& [addr, lane] : lanes_) lanes.push_back(lane.get());
  }
  // Under each lane's lock, so that a wait that has not seen the flag yet
  // is already waiting and wakes.
  for (Lane* lane : lanes) {
    pthread_mutex_lock(&lane->lock);
    pthread_cond_broadcast(&lane->cv);
    pthread_mutex_unlock(&lane->lock);
  }
}

void Adapter::process(Lane& lane, const Job& job) {
  scsi_pkt* pkt = job.pkt;
  pkt->pkt_reason = CMD_CMPLT;
  pkt->pkt_state = 0;
  pkt->pkt_statistics = 0;
  // The whole window counts as not moved until an executed command says otherwise.
  pkt->pkt_resid = static_cast<ssize_t>(job.len);

  auto end_with_reason = [&](uint8_t reason, uint32_t state, uint32_t statistics) {
    pkt->pkt_reason = reason;
    pkt->pkt_state = state;
    pkt->pkt_statistics = statistics;
  };

  const int target = pkt->pkt_address.a_target;
  Device* dev = lane.dev;
  // The log and the fault script belong to a device, so this packet passes through neither.
  if (dev == nullptr) {
    end_with_reason(CMD_INCOMPLETE, STATE_GOT_BUS, 0);
    if (pkt->pkt_comp) pkt->pkt_comp(pkt);
    return;
  }

  Command cmd({pkt->pkt_cdbp, static_cast<size_t>(pkt->pkt_cdblen)}, id_);
  cmd.arq = job.arq && pkt->pkt_scbp != nullptr &&
            static_cast<size_t>(pkt->pkt_scblen) >= sizeof(scsi_arq_status);
  if (job.read)
    cmd.data_in = {job.addr, job.len};
  else
    cmd.data_out = {job.addr, job.len};

  // Stays false where the packet ends by a reason of the script. Even if run_first changed the
  // device, the packet then reports the full window as residual and the log entry shows no
  // transfer.
  bool executed = false;
  // A dead path comes first, so no rule of the script fires while it lasts.
  if (std::optional<uint8_t> dead = dev->faults().dead_path(id_)) {
    end_with_reason(*dead, state_for(*dead), 0);
  } else if (std::optional<FaultRule> f = dev->faults().fire(id_, cmd.opcode())) {
    switch (f->kind) {
      case FaultKind::Reason:
        run_first(*dev, cmd, *f);
        end_with_reason(f->reason, f->state.value_or(state_for(f->reason)), f->statistics);
        break;
      case FaultKind::Drop:
        run_first(*dev, cmd, *f);
        // The nexus is lost after the command has run, so the rule's command still acts on the
        // device beforehand.
        dev->lose_nexus(id_);
        end_with_reason(f->reason, f->state.value_or(state_for(f->reason)), f->statistics);
        break;
      case FaultKind::Timeout: {
        run_first(*dev, cmd, *f);
        // The rule's hold wins, then a positive pkt_time, then the target's capability: with no
        // hold and pkt_time 0, the starting value gives 60 seconds.
        int secs = f->hold             ? static_cast<int>(*f->hold)
                   : pkt->pkt_time > 0 ? pkt->pkt_time
                                       : target_cap(target, "default-timeout");
        if (wait_out(lane, secs))
          end_with_reason(CMD_TIMEOUT, kSelected, STAT_TIMEOUT);
        else
          end_with_reason(CMD_DEV_GONE, 0, STAT_ABORTED);
        break;
      }
      case FaultKind::UnitAttention:
        // Posted before the command runs, so that this command can already meet it.
        dev->post_unit_attention(id_, f->ua);
        dev->execute(cmd);
        executed = true;
        break;
      case FaultKind::Reset:
        if (f->ua == asc::POWER_ON_OCCURRED)
          dev->power_cycle();
        else
          dev->reset(f->ua);
        dev->execute(cmd);
        executed = true;
        break;
      case FaultKind::Replace:
        dev->replace(f->serial);
        dev->execute(cmd);
        executed = true;
        break;
      case FaultKind::Refuse:  // counted when the packet was offered
        dev->execute(cmd);
        executed = true;
        break;
      case FaultKind::Status:
      case FaultKind::Check:
        // The rule goes along with the command, and the outcome is read back from cmd as for an
        // ordinary one.
        dev->execute(cmd, &*f);
        executed = true;
        break;
    }
  } else {
    dev->execute(cmd);
    executed = true;
  }

  if (executed) {
    // The minimum keeps the unsigned subtraction from wrapping: 512 of 4096 bytes moved leaves
    // 3584, and a count above the window leaves 0.
    pkt->pkt_resid = static_cast<ssize_t>(job.len - std::min(cmd.transferred, job.len));
    pkt->pkt_state = kSelected | (cmd.transferred > 0 ? STATE_XFERRED_DATA : 0);
    // The device can end a command without a status; the status area is then left untouched.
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
  e.data_in = job.read;
  e.transferred = executed ? cmd.transferred : 0;
  e.reason = pkt->pkt_reason;
  e.status = executed ? cmd.status : 0;
  if (executed && cmd.status == STATUS_CHECK) {
    e.key = cmd.sense.key;
    e.code = cmd.sense.code;
  }
  if (!job.read && job.addr != nullptr) {
    // Only the head of the written data is kept, at most CDB_LOG_DATA_OUT bytes.
    e.data_out_len = static_cast<uint8_t>(std::min(job.len, CDB_LOG_DATA_OUT));
    std::copy_n(job.addr, e.data_out_len, e.data_out.begin());
  }
  // Logged before the completion, which may hand the packet back to its owner; nothing here may
  // touch the packet after that call.
  dev->log().record(e);
  if (pkt->pkt_comp) pkt->pkt_comp(pkt);
}

}  // namespace emul
