// Copies between the driver and its caller's memory.
#include <algorithm>
#include <cerrno>

#include "platform/ddi/ddi_impl.h"

namespace {

// Both ddi_copyin and ddi_copyout end in one helper, which uses memcpy for kernel addresses and
// otherwise the UserMemory of the current caller's context. uiomove splits a transfer over an
// iovec list, sends each piece through them and advances the uio. InProcessUserMemory is a
// UserMemory that admits a copy by its list of ranges, which shares one lock with the
// injected-failure counter.
plat::UserMemory* caller_memory() {
  plat::CallerContext* ctx = plat::current_caller();
  return ctx != nullptr ? ctx->mem : nullptr;
}

enum class Direction { In, Out };

// Kernel addresses (FKIOCTL) are copied directly, the caller's through its
// memory; 0 or -1.
int copy(Direction dir, const void* from, void* to, size_t n, int flags) {
  // A zero length succeeds before the caller is looked up, so it needs no context and uses up no
  // injected failure.
  if (n == 0) return 0;
  if ((flags & FKIOCTL) != 0) {
    std::memcpy(to, from, n);
    return 0;
  }
  plat::UserMemory* mem = caller_memory();
  if (mem == nullptr) return -1;
  const bool ok = dir == Direction::In ? mem->copy_from(reinterpret_cast<uintptr_t>(from), to, n)
                                       : mem->copy_to(reinterpret_cast<uintptr_t>(to), from, n);
  return ok ? 0 : -1;
}

}  // namespace

int ddi_copyin(const void* buf, void* driverbuf, size_t cn, int flags) {
  return copy(Direction::In, buf, driverbuf, cn, flags);
}

int ddi_copyout(const void* driverbuf, void* buf, size_t cn, int flags) {
  return copy(Direction::Out, driverbuf, buf, cn, flags);
}

uint_t ddi_model_convert_from(uint_t model) {
  // Other mode bits are masked off first; LP64 or no model bits give DDI_MODEL_NONE.
  return (model & DATAMODEL_MASK) == static_cast<uint_t>(DATAMODEL_ILP32) ? DDI_MODEL_ILP32
                                                                           : DDI_MODEL_NONE;
}

int uiomove(void* kaddr, size_t n, uio_rw_t rw, uio* uiop) {
  if (uiop == nullptr || (n > 0 && kaddr == nullptr)) return EFAULT;
  auto* k = static_cast<char*>(kaddr);
  const int flags = uiop->uio_segflg == UIO_SYSSPACE ? FKIOCTL : 0;
  while (n > 0 && uiop->uio_resid > 0 && uiop->uio_iovcnt > 0) {
    iovec_k* iov = uiop->uio_iov;
    // With n 100, iovecs of 60 and 50 and uio_resid 80, the pieces are 60 and 20; 0 is returned
    // with 20 of n unmoved.
    const size_t cnt = std::min({n, iov->iov_len, static_cast<size_t>(uiop->uio_resid)});
    // n and uio_resid are positive here, so zero means a used-up or empty iovec; without the step
    // the loop would never end.
    if (cnt == 0) {
      ++uiop->uio_iov;
      --uiop->uio_iovcnt;
      continue;
    }
    const int rc = rw == UIO_READ ? ddi_copyout(k, iov->iov_base, cnt, flags)
                                  : ddi_copyin(iov->iov_base, k, cnt, flags);
    if (rc != 0) return EFAULT;
    // The caller's iovec is changed in place, so a later call resumes here, and pieces moved
    // before an EFAULT stay counted.
    iov->iov_base += cnt;
    iov->iov_len -= cnt;
    uiop->uio_resid -= static_cast<ssize_t>(cnt);
    uiop->uio_loffset += static_cast<off_t>(cnt);
    k += cnt;
    n -= cnt;
  }
  return 0;
}

namespace plat {

void InProcessUserMemory::add(const void* base, size_t len) {
  detail::PthreadLock g(&lock_);
  ranges_.push_back(Range{reinterpret_cast<uintptr_t>(base), len});
}

void InProcessUserMemory::remove(const void* base) {
  detail::PthreadLock g(&lock_);
  std::erase_if(ranges_, [&](const Range& r) { return r.base == reinterpret_cast<uintptr_t>(base); });
}

bool InProcessUserMemory::admit(uintptr_t uaddr, size_t n) {
  detail::PthreadLock g(&lock_);
  // An injected failure is consumed before the ranges are checked, even for a bad address.
  if (fail_next_ > 0) {
    --fail_next_;
    return false;
  }
  return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& r) {
    // Subtracting avoids overflow in uaddr + n: for base 0x1000 and len 0x100, uaddr 0x10F0 leaves
    // 0x10 bytes, so n of 0x11 is refused.
    return uaddr >= r.base && uaddr - r.base <= r.len && n <= r.len - (uaddr - r.base);
  });
}

bool InProcessUserMemory::copy_from(uintptr_t uaddr, void* kbuf, size_t n) {
  if (!admit(uaddr, n)) return false;
  std::memcpy(kbuf, reinterpret_cast<const void*>(uaddr), n);
  return true;
}

bool InProcessUserMemory::copy_to(uintptr_t uaddr, const void* kbuf, size_t n) {
  if (!admit(uaddr, n)) return false;
  std::memcpy(reinterpret_cast<void*>(uaddr), kbuf, n);
  return true;
}

}  // namespace plat
