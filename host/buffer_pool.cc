/*
 * Lends out buffers and takes them back under one lock, counting bytes against two limits. take
 * reuses an idle block or reserves room for a new one; dropping the Block calls give, which keeps
 * the memory or frees it. A Block points back to its pool, so the pool must outlive it.
 */
#include "host/buffer_pool.h"

#include <new>

namespace host {

BufferPool::Block& BufferPool::Block::operator=(Block&& o) noexcept {
  if (this != &o) {
    reset();
    pool_ = o.pool_;
    bytes_ = std::move(o.bytes_);
    size_ = o.size_;
    o.pool_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

void BufferPool::Block::reset() {
  if (pool_ != nullptr && bytes_ != nullptr) pool_->give(std::move(bytes_), size_);
  pool_ = nullptr;
  bytes_.reset();
  size_ = 0;
}

BufferPool::Block BufferPool::take(size_t n) {
  Block b;
  std::unique_lock g(lock_);
  // The smallest idle block that holds n.
  auto best = idle_.end();
  for (auto it = idle_.begin(); it != idle_.end(); ++it)
    if (it->size_ >= n && (best == idle_.end() || it->size_ < best->size_)) best = it;
  if (best != idle_.end()) {
    b = std::move(*best);
    idle_.erase(best);
    idle_bytes_ -= b.size_;
  } else {
    // Idle blocks too small give way to a new one within the limit.
    while (bytes_ + n > limit_ && !idle_.empty()) {
      bytes_ -= idle_.back().size_;
      idle_bytes_ -= idle_.back().size_;
      idle_.pop_back();
    }
    if (bytes_ + n > limit_) return b;
    // Counted before the lock is released, so takers that run during the allocation cannot pass
    // the limit together; a failed allocation is subtracted again.
    bytes_ += n;
    g.unlock();
    b.bytes_.reset(new (std::nothrow) char[n]);
    if (b.bytes_ == nullptr) {
      std::lock_guard again(lock_);
      bytes_ -= n;
      return b;
    }
    b.size_ = n;
  }
  b.pool_ = this;
  return b;
}

void BufferPool::give(std::unique_ptr<char[]> bytes, size_t size) {
  std::lock_guard g(lock_);
  if (idle_bytes_ + size > idle_limit_) {
    bytes_ -= size;
    return;  // freed as `bytes` goes
  }
  // pool_ stays null, so erasing an idle block under lock_ frees it instead of calling give, which
  // would lock again.
  Block kept;
  kept.bytes_ = std::move(bytes);
  kept.size_ = size;
  idle_.push_back(std::move(kept));
  idle_bytes_ += size;
}

}  // namespace host
