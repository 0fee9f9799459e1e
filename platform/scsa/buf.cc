// Buffer headers and their completion: getrbuf/freerbuf, biowait/biodone.
//
// A buffer carries its own lock and condition variable.  Both are valid
// when the header is zero-filled (the static initialisers of this C library
// are all zero) and after bioinit.
//
// B_DONE is set and cleared with atomic operations (under the lock as
// well), so that biowait may watch for it for a moment before it sleeps:
// an adapter that completes within that moment costs no wake-up.
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/scsa/internal.h"
#include "platform/scsa/spin.h"

namespace {

std::atomic_ref<int> flags_of(buf* bp) { return std::atomic_ref<int>(bp->b_flags); }

class BufLock {
 public:
  explicit BufLock(buf* bp) : bp_(bp) { pthread_mutex_lock(&bp_->b_lock); }
  ~BufLock() { pthread_mutex_unlock(&bp_->b_lock); }
  BufLock(const BufLock&) = delete;
  BufLock& operator=(const BufLock&) = delete;

 private:
  buf* bp_;
};

}  // namespace

void bioinit(buf* bp) {
  pthread_mutex_init(&bp->b_lock, nullptr);
  pthread_cond_init(&bp->b_cv, nullptr);
}

void biofini(buf* bp) {
  pthread_cond_destroy(&bp->b_cv);
  pthread_mutex_destroy(&bp->b_lock);
}

buf* getrbuf(int kmflag) {
  auto* bp = static_cast<buf*>(kmem_zalloc(sizeof(buf), kmflag));
  if (bp != nullptr) bioinit(bp);
  return bp;
}

void freerbuf(buf* bp) {
  if (bp == nullptr) return;
  biofini(bp);
  kmem_free(bp, sizeof(buf));
}

int geterror(buf* bp) {
  if ((bp->b_flags & B_ERROR) == 0) return 0;
  return bp->b_error != 0 ? bp->b_error : EIO;
}

// Under the buffer's lock: a completing thread may mark the error while
// another waits in biowait.
void bioerror(buf* bp, int error) {
  BufLock lock(bp);
  if (error != 0) {
    flags_of(bp).fetch_or(B_ERROR, std::memory_order_relaxed);
  } else {
    flags_of(bp).fetch_and(~B_ERROR, std::memory_order_relaxed);
  }
  bp->b_error = error;
}

int biowait(buf* bp) {
  // A thread waits for the commands of one device after another, which
  // take about as long as the last.
  thread_local scsa::AdaptiveSpin spin;
  spin.begin([bp] { return (flags_of(bp).load(std::memory_order_acquire) & B_DONE) != 0; });
  // Taken even when the spin saw B_DONE: biodone may still hold it, and the
  // caller may free the buffer once we return.
  BufLock lock(bp);
  while ((bp->b_flags & B_DONE) == 0) pthread_cond_wait(&bp->b_cv, &bp->b_lock);
  spin.end();
  return geterror(bp);
}

void biodone(buf* bp) {
  if (bp->b_iodone != nullptr) {
    bp->b_iodone(bp);
    return;
  }
  BufLock lock(bp);
  flags_of(bp).fetch_or(B_DONE, std::memory_order_release);
  pthread_cond_broadcast(&bp->b_cv);
}

// Used by scsi_transport before an adapter gets the buffer's packet.
void bio_clear_done(buf* bp) {
  BufLock lock(bp);
  flags_of(bp).fetch_and(~B_DONE, std::memory_order_relaxed);
}
