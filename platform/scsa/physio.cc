// physio: raw transfers between a caller's uio and a strategy routine, in
// pieces no larger than the clamp allows.
#include <algorithm>
#include <cerrno>

#include "platform/scsa/internal.h"

size_t maxphys = 1024 * 1024;

void minphys(buf* bp) { bp->b_bcount = std::min(bp->b_bcount, maxphys); }

namespace {

// The buffer header of the transfer: the caller's, or one of our own.
class Header {
 public:
  explicit Header(buf* bp) : bp_(bp != nullptr ? bp : getrbuf(KM_SLEEP)), own_(bp == nullptr) {}
  ~Header() {
    if (own_) freerbuf(bp_);
  }
  Header(const Header&) = delete;
  Header& operator=(const Header&) = delete;
  buf* get() const { return bp_; }

 private:
  buf* bp_;
  bool own_;
};

// Kernel staging area for user-space data, grown only when a piece needs
// more than it has (the first piece is normally the largest).
class Stage {
 public:
  Stage() = default;
  ~Stage() { release(); }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  caddr_t reserve(size_t n) {
    if (n > size_) {
      release();
      data_ = static_cast<caddr_t>(kmem_zalloc(n, KM_SLEEP));
      if (data_ != nullptr) size_ = n;
    }
    return data_;
  }

 private:
  void release() {
    if (data_ != nullptr) kmem_free(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
  caddr_t data_ = nullptr;
  size_t size_ = 0;
};

// Skips exhausted iovecs; false when none is left.
bool current_iov(uio* uiop) {
  while (uiop->uio_iovcnt > 0 && uiop->uio_iov->iov_len == 0) {
    ++uiop->uio_iov;
    --uiop->uio_iovcnt;
  }
  return uiop->uio_iovcnt > 0;
}

void advance(uio* uiop, size_t n) {
  iovec_k* iov = uiop->uio_iov;
  iov->iov_base += n;
  iov->iov_len -= n;
  uiop->uio_resid -= static_cast<ssize_t>(n);
  uiop->uio_loffset += static_cast<off_t>(n);
}

bool valid_request(int (*strategy)(buf*), int rw, void (*mincnt)(buf*), const uio* uiop) {
  if (strategy == nullptr || mincnt == nullptr || uiop == nullptr) return false;
  if (rw != B_READ && rw != B_WRITE) return false;
  if (uiop->uio_resid < 0 || uiop->uio_iovcnt < 0) return false;
  return uiop->uio_iovcnt == 0 || uiop->uio_iov != nullptr;
}

}  // namespace

int physio(int (*strategy)(buf*), buf* bp, dev_t dev, int rw, void (*mincnt)(buf*), uio* uiop) {
  if (!valid_request(strategy, rw, mincnt, uiop)) return EINVAL;
  if (uiop->uio_resid == 0) return 0;
  Header header(bp);
  bp = header.get();
  if (bp == nullptr) return ENOMEM;

  const bool user = uiop->uio_segflg == UIO_USERSPACE;
  const int copy_mode = uiop->uio_fmode & ~FKIOCTL;  // a user address stays a user address
  Stage stage;
  int error = 0;
  bool moved_any = false;
  while (error == 0 && uiop->uio_resid > 0 && current_iov(uiop)) {
    iovec_k* iov = uiop->uio_iov;
    const size_t left = std::min(iov->iov_len, static_cast<size_t>(uiop->uio_resid));
    bp->b_flags = B_BUSY | B_PHYS | rw;
    bp->b_error = 0;
    bp->b_edev = dev;
    bp->b_bcount = left;
    mincnt(bp);
    const size_t piece = std::min(bp->b_bcount, left);
    if (piece == 0) {
      // A clamp that allows nothing: the error it marked; else, once data
      // moved, the end of the transfer the driver asks for; a clamp of zero
      // from the start is refused rather than looped on.
      if ((bp->b_flags & B_ERROR) != 0)
        error = geterror(bp);
      else if (!moved_any)
        error = EINVAL;
      break;
    }
    caddr_t kaddr = user ? stage.reserve(piece) : iov->iov_base;
    if (kaddr == nullptr) {
      error = user ? ENOMEM : EFAULT;
      break;
    }
    if (user && rw == B_WRITE && ddi_copyin(iov->iov_base, kaddr, piece, copy_mode) != 0) {
      error = EFAULT;
      break;
    }
    bp->b_un.b_addr = kaddr;
    bp->b_bcount = piece;
    bp->b_resid = 0;
    bp->b_flags &= ~(B_DONE | B_ERROR);
    strategy(bp);
    error = biowait(bp);

    const size_t resid = static_cast<size_t>(std::clamp<ssize_t>(bp->b_resid, 0, piece));
    const size_t moved = piece - resid;
    if (user && rw == B_READ && moved != 0 &&
        ddi_copyout(kaddr, iov->iov_base, moved, copy_mode) != 0) {
      if (error == 0) error = EFAULT;
      break;
    }
    advance(uiop, moved);
    moved_any = moved_any || moved != 0;
    if (resid != 0) break;
  }
  return error;
}
