// Capabilities, resets, and the probe of a SCSI device (INQUIRY).
#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/scsa/internal.h"

namespace {

scsi_hba_tran* tran_of(const scsi_address* ap) { return ap == nullptr ? nullptr : ap->a_hba_tran; }

constexpr uint8_t kInquiry = 0x12;
constexpr size_t kInquiryAlloc = SCSI_INQ_LEN - 1;  // the most a 6-byte INQUIRY asks for
constexpr int kProbeTimeout = 10;                   // seconds

struct BufFree {
  void operator()(buf* bp) const { scsi_free_consistent_buf(bp); }
};
struct PktFree {
  void operator()(scsi_pkt* pkt) const { scsi_destroy_pkt(pkt); }
};

// Runs when the INQUIRY completes and wakes the biowait in scsi_probe.
void probe_done(scsi_pkt* pkt) { biodone(pkt->pkt_bp); }

// The outcome of an INQUIRY that ran to completion.
int probe_result(const scsi_pkt* pkt) {
  // The status byte is looked at only when the command completed.
  if (pkt->pkt_reason != CMD_CMPLT) return SCSIPROBE_NORESP;
  switch (pkt->pkt_scbp[0]) {
    case STATUS_GOOD:
      return SCSIPROBE_EXISTS;
    case STATUS_BUSY:
      return SCSIPROBE_BUSY;
    default:
      return SCSIPROBE_FAILURE;
  }
}

// Clearing the pointer makes a second release harmless and lets a later probe allocate afresh.
void release_inq(scsi_device* devp) {
  if (devp->sd_inq != nullptr) kmem_free(devp->sd_inq, SCSI_INQ_LEN);
  devp->sd_inq = nullptr;
}

}  // namespace

int scsi_ifgetcap(scsi_address* ap, const char* cap, int whom) {
  scsi_hba_tran* tran = tran_of(ap);
  if (tran == nullptr || cap == nullptr) return -1;
  return tran->tran_getcap(ap, cap, whom);
}

int scsi_ifsetcap(scsi_address* ap, const char* cap, int value, int whom) {
  scsi_hba_tran* tran = tran_of(ap);
  if (tran == nullptr || cap == nullptr) return -1;
  return tran->tran_setcap(ap, cap, value, whom);
}

int scsi_reset(scsi_address* ap, int level) {
  scsi_hba_tran* tran = tran_of(ap);
  if (tran == nullptr) return 0;
  // Only a return of exactly 1 from the adapter counts as success.
  return tran->tran_reset(ap, level) == 1 ? 1 : 0;
}

// Sends one INQUIRY and sleeps until it ends. Running out of memory leaves sd_inq as it was; any
// later failure frees it, even a record kept from an earlier probe.
int scsi_probe(scsi_device* devp, scsi_callback_t callback) {
  if (devp == nullptr) return SCSIPROBE_FAILURE;
  scsi_address* ap = &devp->sd_address;

  std::unique_ptr<buf, BufFree> bp(
      scsi_alloc_consistent_buf(ap, nullptr, kInquiryAlloc, B_READ, callback, nullptr));
  if (!bp) return SCSIPROBE_NOMEM;
  // Declared after the buffer, so the packet that refers to it is destroyed first.
  std::unique_ptr<scsi_pkt, PktFree> pkt(scsi_init_pkt(
      ap, nullptr, bp.get(), 6, sizeof(scsi_arq_status), 0, PKT_CONSISTENT, callback, nullptr));
  if (!pkt) return SCSIPROBE_NOMEM;
  uint8_t* inq = devp->sd_inq;
  if (inq == nullptr) {
    inq = static_cast<uint8_t*>(kmem_zalloc(SCSI_INQ_LEN, scsa_kmflag(callback)));
    if (inq == nullptr) return SCSIPROBE_NOMEM;
  }
  devp->sd_inq = inq;

  scsi_setup_cdb(pkt->pkt_cdbp, kInquiry, 0, kInquiryAlloc, 0);
  // Must be set before transport, since the command may complete before scsi_transport returns.
  pkt->pkt_comp = probe_done;
  pkt->pkt_time = kProbeTimeout;
  const int tran_rc = scsi_transport(pkt.get());
  int result;
  // Wait only for an accepted packet: a refused one gets no completion call, and biowait would
  // never return.
  if (tran_rc == TRAN_ACCEPT) {
    biowait(bp.get());
    result = probe_result(pkt.get());
  } else {
    result = tran_rc == TRAN_BUSY ? SCSIPROBE_BUSY : SCSIPROBE_FAILURE;
  }
  if (result != SCSIPROBE_EXISTS) {
    release_inq(devp);
    return result;
  }
  // Only the bytes the device sent; the rest of the record stays zero.
  const ssize_t resid = std::clamp<ssize_t>(pkt->pkt_resid, 0, kInquiryAlloc);
  // A reused record may hold a longer earlier answer, so it is cleared before the copy.
  std::memset(inq, 0, SCSI_INQ_LEN);
  // The clamp keeps this length from wrapping: a residual of -4 counts as 0 and copies everything,
  // and one above the request copies nothing.
  std::memcpy(inq, bp->b_un.b_addr, kInquiryAlloc - static_cast<size_t>(resid));
  return SCSIPROBE_EXISTS;
}

void scsi_unslave(scsi_device* devp) {
  if (devp != nullptr) release_inq(devp);
}
