// scsi_transport: hands a packet to its adapter.
//
// A packet with FLAG_NOINTR is completed through a wrapper: the packet's
// own completion routine is put back and called (once, in the adapter's
// context), then the waiting caller is released.  The wrapper finds its
// waiter through a table keyed by the packet.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/scsa/internal.h"

namespace {

struct PolledWait {
  void (*comp)(scsi_pkt*) = nullptr;
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
};

class PolledTable {
 public:
  bool add(scsi_pkt* pkt, PolledWait* w) {
    std::lock_guard<std::mutex> g(lock_);
    return waits_.emplace(pkt, w).second;
  }
  PolledWait* take(scsi_pkt* pkt) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = waits_.find(pkt);
    if (it == waits_.end()) return nullptr;
    PolledWait* w = it->second;
    waits_.erase(it);
    return w;
  }

 private:
  std::mutex lock_;
  std::unordered_map<scsi_pkt*, PolledWait*> waits_;
};

PolledTable& polled_table() {
  static PolledTable table;
  return table;
}

void polled_completion(scsi_pkt* pkt) {
  PolledWait* w = polled_table().take(pkt);
  if (w == nullptr) return;
  pkt->pkt_comp = w->comp;
  if (w->comp != nullptr) w->comp(pkt);
  // Notify under the lock: the waiter owns `w` and may free it as soon as
  // it sees `done`.
  std::lock_guard<std::mutex> g(w->lock);
  w->done = true;
  w->cv.notify_all();
}

int transport_polled(scsi_hba_tran* tran, scsi_pkt* pkt) {
  PolledWait w;
  w.comp = pkt->pkt_comp;
  if (!polled_table().add(pkt, &w)) return TRAN_BADPKT;  // already in flight
  pkt->pkt_comp = polled_completion;

  const int rc = tran->tran_start(pkt);
  if (rc != TRAN_ACCEPT && polled_table().take(pkt) == &w) {
    pkt->pkt_comp = w.comp;
    return rc;
  }
  // Accepted (or refused after completing it anyway): wait for the
  // completion, which is the last use of `w`.
  std::unique_lock<std::mutex> g(w.lock);
  w.cv.wait(g, [&w] { return w.done; });
  return rc;
}

// The data window must lie inside the consistent area when it points into
// one; a window elsewhere is memory of the driver's own.
bool window_fits(const buf* bp) {
  if (bp == nullptr || bp->b_bcount == 0) return true;
  if (bp->b_un.b_addr == nullptr) return false;
  if (bp->b_bufbase == nullptr) return true;
  const auto base = reinterpret_cast<uintptr_t>(bp->b_bufbase);
  const auto end = base + bp->b_bufsize;
  const auto addr = reinterpret_cast<uintptr_t>(bp->b_un.b_addr);
  if (addr < base || addr > end) return true;
  return bp->b_bcount <= end - addr;
}

}  // namespace

int scsi_transport(scsi_pkt* pkt) {
  if (pkt == nullptr || pkt->pkt_cdbp == nullptr || pkt->pkt_cdblen <= 0) return TRAN_BADPKT;
  if (!window_fits(pkt->pkt_bp)) return TRAN_BADPKT;
  scsi_hba_tran* tran = pkt->pkt_address.a_hba_tran;
  if (tran == nullptr) return TRAN_FATAL_ERROR;

  if (pkt->pkt_bp != nullptr) bio_clear_done(pkt->pkt_bp);
  if ((pkt->pkt_flags & FLAG_NOINTR) != 0) return transport_polled(tran, pkt);
  return tran->tran_start(pkt);
}
