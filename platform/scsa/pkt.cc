// Consistent buffers and packets.  Everything is allocated through kmem,
// so that the platform's accounting shows what is left behind; a failed
// allocation returns NULL and leaves nothing allocated.
#include <cstddef>

#include "platform/scsa/internal.h"

namespace {

// A packet and its CDB, status and private areas are one allocation; the
// header in front of the packet keeps the size for scsi_destroy_pkt.
struct PktBlock {
  size_t size;
  scsi_pkt pkt;
};

constexpr size_t kAreaAlign = alignof(std::max_align_t);

constexpr size_t area_size(int len) {
  return (static_cast<size_t>(len) + kAreaAlign - 1) & ~(kAreaAlign - 1);
}

constexpr size_t kPktHeader = area_size(sizeof(PktBlock));

PktBlock* block_of(scsi_pkt* pkt) {
  return reinterpret_cast<PktBlock*>(reinterpret_cast<char*>(pkt) - offsetof(PktBlock, pkt));
}

}  // namespace

buf* scsi_alloc_consistent_buf(scsi_address* ap, buf* bp, size_t datalen, uint_t bflags,
                               scsi_callback_t callback, caddr_t /*arg*/) {
  if (ap == nullptr) return nullptr;
  if (bp != nullptr && bp->b_bufbase != nullptr) return nullptr;  // it has an area already
  const int km = scsa_kmflag(callback);

  caddr_t data = nullptr;
  if (datalen != 0) {
    data = static_cast<caddr_t>(kmem_zalloc(datalen, km));
    if (data == nullptr) return nullptr;
  }
  const bool own_header = bp == nullptr;
  if (own_header) {
    bp = getrbuf(km);
    if (bp == nullptr) {
      if (data != nullptr) kmem_free(data, datalen);
      return nullptr;
    }
  }
  bp->b_flags = static_cast<int>(bflags);
  bp->b_bcount = datalen;
  bp->b_resid = 0;
  bp->b_error = 0;
  bp->b_un.b_addr = data;
  bp->b_bufbase = data;
  bp->b_bufsize = datalen;
  bp->b_bufowner = own_header ? 1 : 0;
  return bp;
}

void scsi_free_consistent_buf(buf* bp) {
  if (bp == nullptr) return;
  if (bp->b_bufbase != nullptr) kmem_free(bp->b_bufbase, bp->b_bufsize);
  bp->b_bufbase = nullptr;
  bp->b_un.b_addr = nullptr;
  bp->b_bufsize = 0;
  bp->b_bcount = 0;
  if (bp->b_bufowner != 0) freerbuf(bp);
}

scsi_pkt* scsi_init_pkt(scsi_address* ap, scsi_pkt* pkt, buf* bp, int cmdlen, int statuslen,
                        int privatelen, int /*flags*/, scsi_callback_t callback, caddr_t /*arg*/) {
  if (ap == nullptr || pkt != nullptr) return nullptr;
  if (cmdlen < 0 || statuslen < 0 || privatelen < 0) return nullptr;

  const size_t size = kPktHeader + area_size(cmdlen) + area_size(statuslen) + area_size(privatelen);
  auto* base = static_cast<char*>(kmem_zalloc(size, scsa_kmflag(callback)));
  if (base == nullptr) return nullptr;

  auto* block = reinterpret_cast<PktBlock*>(base);
  block->size = size;
  scsi_pkt* p = &block->pkt;
  char* area = base + kPktHeader;
  auto take = [&area](int len) -> uint8_t* {
    if (len == 0) return nullptr;
    auto* a = reinterpret_cast<uint8_t*>(area);
    area += area_size(len);
    return a;
  };
  p->pkt_address = *ap;
  p->pkt_cdbp = take(cmdlen);
  p->pkt_scbp = take(statuslen);
  p->pkt_private = take(privatelen);
  p->pkt_cdblen = cmdlen;
  p->pkt_scblen = statuslen;
  p->pkt_bp = bp;
  return p;
}

void scsi_destroy_pkt(scsi_pkt* pkt) {
  if (pkt == nullptr) return;
  PktBlock* block = block_of(pkt);
  kmem_free(block, block->size);
}
