// A small scripted adapter for the transport tests: it takes packets,
// records what it was handed at each transport, and completes them from its
// own worker thread with scripted replies.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ddi/ddi_host.h"
#include "platform/scsa/scsa.h"

namespace scsa_test {

// What one completion reports.
struct Reply {
  // An untouched Reply is a successful completion. For a read it moves no data, so the residual is
  // the whole window; for a write the whole window is taken and the residual is 0.
  uint8_t reason = CMD_CMPLT;
  uint8_t status = STATUS_GOOD;
  std::vector<uint8_t> data;     // data-in: put at the start of the window
  std::optional<ssize_t> resid;  // default: the window less the bytes moved
};

// What the adapter saw at one transport.
struct Seen {
  std::vector<uint8_t> cdb;
  // The address is kept as a pointer and the data behind it is not copied, so it may have changed
  // by the time a test looks.
  caddr_t addr = nullptr;
  size_t bcount = 0;
  int bflags = 0;
  uint32_t pkt_flags = 0;
  int pkt_time = 0;
};

// tran_start records the packet on the caller's thread, then refuses it, queues it for the worker
// or completes it at once. Replies and refusals are used up in the order they were scripted.
// complete_inline(), set_cap() and set_reset_result() do not take lock_, so call them before
// packets are under way.
class FakeAdapter : public scsi_hba_tran {
 public:
  enum class Completion { Worker, Inline };

  FakeAdapter() : worker_([this] { run(); }) {}
  ~FakeAdapter() override {
    {
      // Clearing held_ along with setting stop_ lets the worker finish packets that are still
      // queued before it exits. Their memory must therefore stay valid until the destructor
      // returns.
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
      held_ = false;
    }
    cv_.notify_all();
    worker_.join();
  }

  // ----- script -----
  void reply(Reply r) {
    std::lock_guard<std::mutex> g(lock_);
    replies_.push_back(std::move(r));
  }
  // The transport is still recorded in seen(), but the packet is never completed and uses up no
  // scripted reply.
  void refuse_next(int rc) {
    std::lock_guard<std::mutex> g(lock_);
    refusals_.push_back(rc);
  }
  // Packets taken while held wait until release().
  void hold() {
    // This stops only the worker; packets completed inline ignore it.
    std::lock_guard<std::mutex> g(lock_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> g(lock_);
      held_ = false;
    }
    cv_.notify_all();
  }
  void complete_inline(bool on) { mode_ = on ? Completion::Inline : Completion::Worker; }
  void set_cap(const std::string& name, int value) { caps_[name] = value; }
  void set_reset_result(int rc) { reset_rc_ = rc; }

  // ----- observations -----
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
  }
  std::vector<uint8_t> written() {  // data-out of the last write
    std::lock_guard<std::mutex> g(lock_);
    return written_;
  }
  std::thread::id worker_id() const { return worker_.get_id(); }
  std::vector<int> resets;
  std::vector<std::string> cap_calls;  // "get NAME whom TARGET" / "set NAME=VALUE whom TARGET"

  // ----- scsi_hba_tran -----
  int tran_start(scsi_pkt* pkt) override {
    Seen s;
    s.cdb.assign(pkt->pkt_cdbp, pkt->pkt_cdbp + pkt->pkt_cdblen);
    if (pkt->pkt_bp != nullptr) {
      s.addr = pkt->pkt_bp->b_un.b_addr;
      s.bcount = pkt->pkt_bp->b_bcount;
      s.bflags = pkt->pkt_bp->b_flags;
    }
    s.pkt_flags = pkt->pkt_flags;
    s.pkt_time = pkt->pkt_time;
    Job job{pkt, s};
    {
      std::lock_guard<std::mutex> g(lock_);
      seen_.push_back(s);
      if (!refusals_.empty()) {
        const int rc = refusals_.front();
        refusals_.pop_front();
        return rc;
      }
      if (mode_ == Completion::Worker) {
        jobs_.push_back(job);
        cv_.notify_all();
        return TRAN_ACCEPT;
      }
    }
    // lock_ must be free here: next_reply() takes it again, and the completion routine may start
    // another packet from within this call.
    complete(job, next_reply());
    return TRAN_ACCEPT;
  }
  int tran_getcap(const scsi_address* ap, const std::string& cap, int whom) override {
    cap_calls.push_back("get " + cap + " whom " + std::to_string(whom) + " target " +
                        std::to_string(ap->a_target));
    auto it = caps_.find(cap);
    return it == caps_.end() ? -1 : it->second;
  }
  int tran_setcap(const scsi_address* ap, const std::string& cap, int value, int whom) override {
    cap_calls.push_back("set " + cap + "=" + std::to_string(value) + " whom " +
                        std::to_string(whom) + " target " + std::to_string(ap->a_target));
    auto it = caps_.find(cap);
    // Only capabilities a test has introduced with set_cap() can be changed; others give -1 and
    // are not added.
    if (it == caps_.end()) return -1;
    it->second = value;
    return 1;
  }
  int tran_reset(const scsi_address*, int level) override {
    resets.push_back(level);
    return reset_rc_;
  }
  const char* tran_driver_name() const override { return "fake"; }
  int tran_instance() const override { return 0; }

 private:
  struct Job {
    scsi_pkt* pkt;
    Seen window;
  };

  Reply next_reply() {
    std::lock_guard<std::mutex> g(lock_);
    if (replies_.empty()) return Reply{};
    Reply r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> g(lock_);
        cv_.wait(g, [this] { return stop_ || (!held_ && !jobs_.empty()); });
        // The wait ends with an empty queue only when stopping, so this is the one way out of the
        // loop.
        if (jobs_.empty()) return;
        job = jobs_.front();
        jobs_.pop_front();
      }
      complete(job, next_reply());
    }
  }

  // Moves data through the window the packet had when it was sent.
  void complete(const Job& job, const Reply& r) {
    scsi_pkt* pkt = job.pkt;
    const Seen& w = job.window;
    size_t moved = 0;
    if (w.bcount != 0 && (w.bflags & B_READ) != 0) {
      // A read moves no more than the window holds. With a window of 512, 36 bytes of data leave a
      // residual of 476, while 600 bytes are cut to 512 and leave 0.
      moved = std::min(r.data.size(), w.bcount);
      if (moved != 0) std::memcpy(w.addr, r.data.data(), moved);
    } else if (w.bcount != 0) {
      std::lock_guard<std::mutex> g(lock_);
      written_.assign(w.addr, w.addr + w.bcount);
      moved = w.bcount;
    }
    pkt->pkt_reason = r.reason;
    if (pkt->pkt_scblen > 0) pkt->pkt_scbp[0] = r.status;
    pkt->pkt_resid = r.resid.value_or(static_cast<ssize_t>(w.bcount - moved));
    pkt->pkt_state = STATE_GOT_BUS | STATE_GOT_TARGET | STATE_SENT_CMD | STATE_GOT_STATUS |
                     (moved != 0 ? STATE_XFERRED_DATA : 0);
    // This comes last because the completion routine may free or resend the packet, so every
    // result has to be in place and pkt must not be touched afterwards.
    pkt->pkt_comp(pkt);
  }

  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::deque<Reply> replies_;
  std::deque<int> refusals_;
  std::vector<Seen> seen_;
  std::vector<uint8_t> written_;
  std::map<std::string, int> caps_;
  int reset_rc_ = 1;
  bool held_ = false;
  bool stop_ = false;
  Completion mode_ = Completion::Worker;
  std::thread worker_;  // last: starts once the members above exist
};

// kmem accounting of a test: everything allocated since construction must
// have been freed, with the right sizes.
class KmemBalance {
 public:
  // The counters are process-wide, so the starting values are subtracted or compared. Construct
  // this before the first allocation under test, or a later free would upset the balance.
  KmemBalance() : start_(plat::kmem_stats()) {}
  void expect_balanced(const char* where = "") const {
    const plat::KmemStats now = plat::kmem_stats();
    EXPECT_EQ(now.outstanding_count, start_.outstanding_count) << where;
    EXPECT_EQ(now.outstanding_bytes, start_.outstanding_bytes) << where;
    EXPECT_EQ(now.size_mismatches, start_.size_mismatches) << where;
    EXPECT_EQ(now.bad_frees, start_.bad_frees) << where;
  }
  // Unlike the outstanding figures, this count does not go down when memory is freed.
  uint64_t allocs_since() const { return plat::kmem_stats().allocs - start_.allocs; }

 private:
  plat::KmemStats start_;
};

}  // namespace scsa_test
