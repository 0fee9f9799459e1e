// The host's memory for transfers the socket carries that are larger than
// what a connection keeps: blocks taken for one call and given back after
// it.  The pool bounds the bytes of all its blocks, in use and idle, so
// connections that send large transfers at once cannot take the host's
// memory; an idle block is kept (up to a smaller bound) for the next call,
// so a stream of equal large transfers allocates nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace host {

class BufferPool {
 public:
  // A block of the pool; given back when it is dropped.
  class Block {
   public:
    Block() = default;
    Block(Block&& o) noexcept { *this = std::move(o); }
    Block& operator=(Block&& o) noexcept;
    ~Block() { reset(); }
    void reset();
    explicit operator bool() const { return bytes_ != nullptr; }
    char* data() const { return bytes_.get(); }
    size_t size() const { return size_; }

   private:
    friend class BufferPool;
    BufferPool* pool_ = nullptr;
    std::unique_ptr<char[]> bytes_;
    size_t size_ = 0;
  };

  // `limit`: bytes of all blocks; `idle_limit`: bytes kept while unused.
  BufferPool(size_t limit, size_t idle_limit) : limit_(limit), idle_limit_(idle_limit) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A block of at least `n` bytes, or an empty one when the pool is at its
  // limit or the system has no memory.
  Block take(size_t n);

 private:
  void give(std::unique_ptr<char[]> bytes, size_t size);

  const size_t limit_, idle_limit_;
  std::mutex lock_;
  std::vector<Block> idle_;  // each with no pool: kept, not given
  size_t bytes_ = 0;         // of every block, in use and idle
  size_t idle_bytes_ = 0;
};

}  // namespace host
