// The strategy path of the data transfers: the physio clamp, the physio
// strategy routine and the READ(6)/WRITE(6) packet of one piece.
//
// The piece's data stay where physio put them: the packet is bound to the
// physio buffer itself, so nothing is copied here, and a piece allocates
// nothing but its packet.  The CDB is written straight into the packet's
// own CDB area: there is no scratch CDB to allocate, so a piece cannot fail
// for the lack of one.
//
// The per-piece diagnostic records (the I, F and G lines of CL_IOSTRATEGY
// and CL_WRTTRC_I/F/G) are not written; the count, residual and position
// lines are.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "src/engine/command.h"
#include "src/autoconf/detach.h"
#include "src/engine/engine.h"
#include "src/access/entry.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/engine/opcodes.h"
#include "src/core/registry.h"
#include "src/engine/sense.h"

namespace {

constexpr uint8_t CDB_FIXED = 0x01;  // byte 1: the count is in blocks
constexpr uint8_t CDB_SILI = 0x02;   // byte 1: suppress incorrect length
constexpr uint32_t CDB_COUNT_MAX = 0xFFFFFF;
constexpr int CDB6 = 6;

// io_strategy calls since load (trace lines only).
uint64_t strategy_seq = 0;

void fail_buffer(buf* bp, int error) {
  bp->b_resid = static_cast<ssize_t>(bp->b_bcount);
  bioerror(bp, error);
}

// Fails the piece before anything reached the device.
void fail_piece(unit* un, buf* bp, int error) {
  fail_buffer(bp, error);
  un->last_errno = static_cast<uint32_t>(error);
}

trace_class rw_class(bool read) { return read ? CL_READ : CL_WRITE; }

// The CDB of one piece: byte 1 carries the LUN (replacing whatever the
// set-up left there), SILI or the fixed bit; bytes 2-4 the count.
void build_cdb(unit* un, scsi_pkt* pkt, uint8_t op, uint32_t count, bool fixed) {
  std::fill_n(pkt->pkt_cdbp, CDB6, uint8_t{0});
  if (scsi_setup_cdb(pkt->pkt_cdbp, op, 0, count, 0) == 0)
    makecom_g0_s(pkt, un->devp, 0, op, static_cast<int>(count), fixed ? 1 : 0);
  uint8_t* cdb = pkt->pkt_cdbp;
  cdb[1] = static_cast<uint8_t>((un->lun << 5) & 0xE0);
  if (fixed)
    cdb[1] |= CDB_FIXED;
  else if (op == OP_READ && un->sili.working)
    cdb[1] |= CDB_SILI;
}

// Moves the position counter past what the piece really did, so that a
// relocation to it (path switch, key request) finds the drive's own block
// address.  In fixed mode that is the blocks really transferred, not the
// blocks asked for, and the filemark a successful read stopped behind (the
// drive stands after it and counts it as an object); in variable mode one
// object (a block, or the filemark a read met), also for an overlength
// block (ENOMEM under sense key 0).  A position the sense analysis read
// back from the drive stands as it is.  A failed fixed-mode piece counts
// the blocks the drive reports as moved (its residual came from the sense
// information field); without that field the blocks it moved are not
// known and the counter stays.
void count_position(unit* un, bool read, int rc, size_t bytes, bool reread) {
  if (un->doing_failover || un->kstat_hold || reread) return;
  const uint32_t blksz = un->blksz.working;
  const sense_view s = unit_sense(un);
  if (blksz != 0) {
    if (rc != 0 && !s.valid) return;
    const size_t left = static_cast<size_t>(std::clamp<int64_t>(un->resid, 0, int64_t(bytes)));
    const bool past_filemark = rc == 0 && read && s.length != 0 && s.key == 0 && s.filemark;
    if (rc == 0) un->poscnt_valid = 1;
    un->poscnt += static_cast<uint32_t>((bytes - left) / blksz + (past_filemark ? 1 : 0));
    KOV_LOG(un, CL_FAILOVER, 3, LOG_CONT, "%s: fb poscnt_valid %d poscnt %d \n", "KOV_strategy",
            un->poscnt_valid, static_cast<int>(un->poscnt));
    return;
  }
  if (rc == 0 || (read && rc == ENOMEM && s.key == 0)) {
    un->poscnt_valid = 1;
    un->poscnt += 1;
    KOV_LOG(un, CL_FAILOVER, 3, LOG_CONT, "%s: vb poscnt_valid %d poscnt %d \n", "KOV_strategy",
            un->poscnt_valid, static_cast<int>(un->poscnt));
  }
}

// One call, one record, no file boundary lost: after each piece of a read
// or write, what the pieces moved (the sense analysis looks at it when a
// later piece meets a filemark) and whether the call ends here whatever is
// left of it: a read in variable-block mode is one block, and a write ends
// with the piece that met the early warning, so that the write entry's
// end-of-tape rules take the next call.
void end_of_call(unit* un, const buf* bp, bool read, bool warned_before) {
  const ssize_t resid = std::clamp<ssize_t>(bp->b_resid, 0, static_cast<ssize_t>(bp->b_bcount));
  un->xfer_moved += bp->b_bcount - static_cast<size_t>(resid);
  if (read ? un->blksz.working == 0 : !warned_before && un->eot != 0) un->xfer_end = 1;
}

}  // namespace

int KOV_strategy(unit* un, buf* bp) {
  const char* tag = "KOV_strategy";
  scsi_data& sd = un->scsi_data;
  const bool read = (bp->b_flags & B_READ) != 0;
  const uint8_t op = read ? OP_READ : OP_WRITE;
  const uint32_t blksz = un->blksz.working;
  const size_t bytes = bp->b_bcount;

  const int statuslen =
      un->arq ? KOV_ARQ_STATUS_LEN
              : static_cast<int>(std::clamp<uint32_t>(un->sscbsz.working, 1, INT_MAX));
  scsi_pkt* pkt = scsi_init_pkt(&un->devp->sd_address, nullptr, bp, CDB6, statuslen, 0, 0,
                                SLEEP_FUNC, nullptr);
  sd.cmd_pktp = pkt;
  if (pkt == nullptr) {
    sd.cmd_bufp = nullptr;
    fail_piece(un, bp, ENOMEM);
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: scsi_init_pkt failure\n", tag);
    return 0;
  }

  const uint64_t count = blksz != 0 ? bytes / blksz : bytes;
  if (count > CDB_COUNT_MAX) {  // a count the CDB cannot carry is refused, not cut
    fail_piece(un, bp, EINVAL);
    return 0;
  }
  un->xfersz = static_cast<uint32_t>(count);
  KOV_LOG(un, rw_class(read), 11, LOG_CONT, "%s: bufsz %6Xx, xfersz %6Xx, blksz %6Xx, xfer_mode %6Xx\n",
          tag, static_cast<unsigned>(bytes), un->xfersz, blksz, blksz != 0 ? 1u : 0u);
  build_cdb(un, pkt, op, un->xfersz, blksz != 0);

  pkt->pkt_time = static_cast<int>(
      std::clamp<int64_t>(un->timeouts[read ? TO_READ : TO_WRITE], 0, INT_MAX));
  pkt->pkt_comp = io_done;
  pkt->pkt_private = bp;

  un->resid = static_cast<int64_t>(bytes);
  un->pkt_resid = pkt->pkt_resid;
  un->last_motion_cmd = op;
  if (un->io_kstat != nullptr && count != 0) kstat_waitq_enter(KSTAT_IO_PTR(un->io_kstat));

  un->poscnt_reread = 0;
  const int rc = io_start(un, pkt, POST_SNS);
  bioerror(bp, rc);
  if (rc != 0) un->last_errno = static_cast<uint32_t>(rc);
  if (!read) un->prev_read_fm = 0;

  if (sd.cmd_bufp != bp) {
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: Unit bufp unexpectedly null. \n", tag);
    fail_piece(un, bp, ENOMEM);
    return 0;
  }
  // The residual of a short or failed piece, within the piece.
  bp->b_resid = static_cast<ssize_t>(std::clamp<int64_t>(un->resid, 0, int64_t(bp->b_bcount)));
  count_position(un, read, rc, bytes, un->poscnt_reread != 0);
  KOV_LOG(un, rw_class(read), 12, LOG_CONT, "%s:  u.rsdl %7d\n", tag, static_cast<int>(un->resid));
  return 0;
}

int io_strategy(buf* bp) {
  const char* tag = "io_strategy";
  unit* un = kov_unit_of(bp->b_edev);
  if (un == nullptr) {
    fail_buffer(bp, ENXIO);
    biodone(bp);
    KOV_LOG(nullptr, CL_BASE, 1, LOG_WARN, "%s: ddi_get_soft_state failure\n", tag);
    return 0;
  }
  ++strategy_seq;
  KOV_LOG(un, rw_class((bp->b_flags & B_READ) != 0), 11, LOG_CONT, "%s: seqno %6Xx\n", tag,
          static_cast<unsigned>(strategy_seq));
  if (un->vol_post_sim.working) un->post_sim.working = static_cast<uint8_t>(KOV_post_sim);

  scsi_data& sd = un->scsi_data;
  sd.cmd_bufp = bp;
  const bool read = (bp->b_flags & B_READ) != 0;
  const bool warned_before = un->eot != 0;
  KOV_strategy(un, bp);
  end_of_call(un, bp, read, warned_before);
  KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: call biodone \n", tag);
  biodone(bp);

  if (sd.cmd_pktp != nullptr) {
    if (un->destroy_pkt_invalid1)
      un->destroy_pkt_invalid1 = 0;
    else if (un->destroy_pkt_invalid2)
      un->destroy_pkt_invalid2 = 0;
    else
      scsi_destroy_pkt(sd.cmd_pktp);
  }
  sd.cmd_pktp = nullptr;
  sd.cmd_bufp = nullptr;
  return 0;
}

void KOV_minphys(buf* bp) {
  unit* un = kov_unit_of(bp->b_edev);
  if (un == nullptr) {
    fail_buffer(bp, ENXIO);
    bp->b_bcount = 0;
    KOV_LOG(nullptr, CL_BASE, 1, LOG_WARN, "%s: ddi_get_soft_state failure\n", "KOV_minphys");
    return;
  }
  if (un->xfer_end) {
    bp->b_bcount = 0;  // the call ends with the piece before: physio stops
    KOV_LOG(un, rw_class((bp->b_flags & B_READ) != 0), 13, LOG_CONT, "%s: count=0x%x\n",
            "KOV_minphys", 0u);
  } else if (bp->b_bcount > un->max_xfrsz) {
    bp->b_bcount = un->max_xfrsz;
    KOV_LOG(un, rw_class((bp->b_flags & B_READ) != 0), 13, LOG_CONT, "%s: count=0x%x\n",
            "KOV_minphys", static_cast<unsigned>(bp->b_bcount));
  }
}
