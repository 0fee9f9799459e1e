// A zeroed block of kernel memory owned by a scope: taken without sleeping,
// freed on every path out of the scope.  A block that held keys is wiped
// before it is freed.
#pragma once

#include <string.h>  // explicit_bzero

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/ddi/ddi.h"

class kmem_buffer {
 public:
  enum class on_free : uint8_t { keep, wipe };

  explicit kmem_buffer(size_t size, on_free f = on_free::keep)
      : size_(size),
        p_(static_cast<uint8_t*>(kmem_zalloc(size, KM_NOSLEEP))),
        wipe_(f == on_free::wipe) {}
  ~kmem_buffer() {
    if (p_ == nullptr) return;
    if (wipe_) explicit_bzero(p_, size_);
    kmem_free(p_, size_);
  }
  kmem_buffer(const kmem_buffer&) = delete;
  kmem_buffer& operator=(const kmem_buffer&) = delete;

  // False when the allocation failed.
  explicit operator bool() const { return p_ != nullptr; }
  uint8_t* get() const { return p_; }
  uint8_t& operator[](size_t i) const { return p_[i]; }
  std::span<uint8_t> bytes() const { return {p_, p_ != nullptr ? size_ : 0}; }

 private:
  size_t size_;
  uint8_t* p_;
  bool wipe_;
};
