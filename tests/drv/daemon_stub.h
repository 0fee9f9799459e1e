// A thread playing the monitor daemon for the key requests of the driver
// under test.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/ddi/ddi_host.h"
#include "src/core/globals.h"
#include "src/engine/key_request.h"

namespace drvtest {

// A thread playing the monitor daemon: waits for the request's POLLIN and
// answers it at the virtual instant `answer_at_ns`: the requester's
// one-second waits hold there until the answer is in.  The answer is the
// slot's answer routine with `action` for the posted instance plus
// `inst_offset`, or `answer`, called with the posted instance, which
// returns its result (an errno, 0 when taken).
class Daemon {
 public:
  using Answer = std::function<int(int32_t posted_inst)>;

  Daemon(plat::VirtualClock& clock, int64_t answer_at_ns, uint32_t action, int32_t inst_offset = 0)
      : Daemon(clock, answer_at_ns, [action, inst_offset](int32_t inst) {
          return key_slot_answer(inst + inst_offset, action, 0);
        }) {}
  Daemon(plat::VirtualClock& clock, int64_t answer_at_ns, Answer answer)
      : clock_(&clock), thread_([this, answer = std::move(answer)] { run(answer); }) {
    clock.on_sleep([this, answer_at_ns](int64_t now) {
      if (now < answer_at_ns) return;
      std::unique_lock<std::mutex> l(m_);
      go_ = true;
      cv_.notify_all();
      cv_.wait(l, [this] { return done_; });
    });
  }
  ~Daemon() {
    {
      // A requester that ended before the instant lets the answer go now,
      // so that nothing hangs (the test sees the late answer).
      std::lock_guard<std::mutex> l(m_);
      go_ = true;
      cv_.notify_all();
    }
    thread_.join();
    clock_->on_sleep({});
  }
  int answer_rc() const { return answer_rc_; }

 private:
  void run(const Answer& answer) {
    const short ev = plat::pollhead_wait(&KOV_pollhead, POLLIN_K, -1);
    {
      std::unique_lock<std::mutex> l(m_);
      cv_.wait(l, [this] { return go_; });
    }
    int32_t inst;
    mutex_enter(&KOV_control->key_mutex);
    inst = KOV_control->key_inst;
    mutex_exit(&KOV_control->key_mutex);
    answer_rc_ = (ev & POLLIN_K) ? answer(inst) : -1;
    std::lock_guard<std::mutex> l(m_);
    done_ = true;
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool go_ = false;  // the requester reached the answer's instant
  bool done_ = false;
  int answer_rc_ = -1;
  plat::VirtualClock* clock_;
  std::thread thread_;
};

}  // namespace drvtest
