// Pieces shared by the files of the kernel-services library; not for
// callers of ddi.h.
#pragma once

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/ddi/ddi_host.h"

namespace plat::detail {

constexpr int64_t kNsPerSec = 1'000'000'000;
constexpr int64_t kNsPerTick = kNsPerSec / HZ_K;

// Tick and nanosecond conversions that saturate instead of overflowing.
int64_t ticks_to_ns(clock_t_k ticks);
clock_t_k ns_to_ticks(int64_t ns);

// Scoped lock of a raw pthread mutex.
class PthreadLock {
 public:
  explicit PthreadLock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~PthreadLock() { pthread_mutex_unlock(m_); }
  PthreadLock(const PthreadLock&) = delete;
  PthreadLock& operator=(const PthreadLock&) = delete;

 private:
  pthread_mutex_t* m_;
};

// Copies a C string into a fixed field, cut to fit and always terminated.
template <size_t N>
void copy_field(char (&dst)[N], const char* src) {
  std::memset(dst, 0, N);
  if (src != nullptr) std::strncpy(dst, src, N - 1);
}

// kmutex_t ownership marks, kept around every wait that releases the mutex.
void mark_owner(kmutex_t* mp);
void clear_owner(kmutex_t* mp);

// True when a node bound to `driver` is attached (device tree).
bool tree_driver_attached(const std::string& driver);

// One line on standard error about a misuse of memory (never a crash).
void report_memory_fault(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The sink installed by set_message_sink (nullptr: the default one).
MessageSink* installed_message_sink();

}  // namespace plat::detail

// Signal state of a caller and the interruptible wait it is in.  A signal
// takes the waiter's mutex before it broadcasts, so a waiter between its
// check and its wait cannot miss it; `pins` counts signals still using the
// waiter's records, and the waiter does not return before it drops to 0.
struct plat::CallerContext::Impl {
  std::mutex lock;
  std::condition_variable unpinned;
  bool signalled = false;
  kcondvar_t* wait_cv = nullptr;
  kmutex_t* wait_mutex = nullptr;
  int pins = 0;
};
