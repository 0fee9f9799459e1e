// A thread playing the monitor daemon for the key requests of the driver
// under test.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/ddi/ddi_host.h"
#include "src/core/globals.h"
#include "src/engine/key_request.h"

namespace drvtest {

// A thread playing the monitor daemon: waits for the request's POLLIN and
// answers it through the slot's answer routine.  The requester's
// one-second waits hold at `answer_at` until the answer is in, so the
// answer lands at that virtual instant.
class Daemon {
 public:
  Daemon(plat::VirtualClock& clock, int64_t answer_at_ns, uint32_t action, int32_t inst_offset = 0)
      : thread_([this, action, inst_offset] { run(action, inst_offset); }) {
    clock.on_sleep([this, answer_at_ns](int64_t now) {
      if (now < answer_at_ns) return;
      std::unique_lock<std::mutex> l(m_);
      go_ = true;
      cv_.notify_all();
      cv_.wait(l, [this] { return done_; });
    });
    clock_ = &clock;
  }
  ~Daemon() {
    thread_.join();
    clock_->on_sleep({});
  }
  int answer_rc() const { return answer_rc_; }

 private:
  void run(uint32_t action, int32_t inst_offset) {
    const short ev = plat::pollhead_wait(&KOV_pollhead, POLLIN_K, -1);
    {
      std::unique_lock<std::mutex> l(m_);
      cv_.wait(l, [this] { return go_; });
    }
    int32_t inst;
    mutex_enter(&KOV_control->key_mutex);
    inst = KOV_control->key_inst;
    mutex_exit(&KOV_control->key_mutex);
    answer_rc_ = (ev & POLLIN_K) ? key_slot_answer(inst + inst_offset, action, 0) : -1;
    std::lock_guard<std::mutex> l(m_);
    done_ = true;
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool go_ = false;  // the requester reached the answer's instant
  bool done_ = false;
  int answer_rc_ = -1;
  plat::VirtualClock* clock_ = nullptr;
  std::thread thread_;
};

}  // namespace drvtest
