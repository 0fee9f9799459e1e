// Command creation, issue and teardown, and the timeout class of every
// opcode (from the attribute table, src/engine/opcodes.h).
#include "src/engine/command.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "src/engine/engine.h"
#include "src/core/globals.h"
#include "src/core/kmem_buffer.h"
#include "src/core/log.h"
#include "src/core/models.h"
#include "src/engine/opcodes.h"

namespace {

// Opcodes from 0xC0 (groups 6 and 7) are written into the CDB directly.
constexpr uint8_t FIRST_VENDOR_GROUP_OPCODE = 0xC0;
constexpr int CREATE_RETRY_SECONDS = 90;

// Lays the opcode into the packet's CDB (already zeroed).  Groups 6 and 7
// take it directly; the others through the platform's CDB set-up.  Byte 0
// always carries the opcode, also when the set-up refuses the group: a CDB
// left all zero would run as TEST UNIT READY.
int put_opcode(unit* un, scsi_pkt* pkt, uint8_t cmd, uint8_t cdblen) {
  // The scratch CDB in which the platform lays out the opcode: at least
  // 16 bytes, zeroed.
  kmem_buffer scratch(std::max<size_t>(cdblen, KOV_MIN_CDB_SCRATCH));
  if (!scratch) {
    KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: Failed to allocate memory for scsi_cdbp\n",
            "create_cmd");
    return ENOMEM;
  }
  if (cmd >= FIRST_VENDOR_GROUP_OPCODE) {
    scratch.get()[0] = cmd;
  } else if (scsi_setup_cdb(scratch.get(), cmd, 0, 0, 0) == 0) {
    KOV_LOG(un, CL_BASE, 7, LOG_WARN,
            "%s: scsi_setup_cdb failed or unknown SCSI op code group CDB_GROUP%d cmd 0x%X\n",
            "create_cmd", cdblen, cmd);
    pkt->pkt_cdbp[0] = cmd;
    return 0;
  }
  std::memcpy(pkt->pkt_cdbp, scratch.get(), cdblen);
  return 0;
}

// Copies the data-out into the buffer: from the caller's memory for WRITE
// BUFFER, else from the kernel address.  0 or EFAULT.
int copy_outdata(unit* un, const scsi_data& sd, buf* bp, uint8_t cmd, uint32_t datalen) {
  if (datalen == 0) return 0;
  int failed;
  if (sd.bufferp == nullptr) {
    failed = 1;
  } else if (cmd == OP_WRITE_BUFFER) {
    failed = ddi_copyin(sd.bufferp, bp->b_un.b_addr, datalen, sd.copyin_mode);
  } else {
    std::memcpy(bp->b_un.b_addr, sd.bufferp, datalen);
    failed = 0;
  }
  if (failed != 0) {
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: ddi_copyin failure\n", "create_cmd");
    return EFAULT;
  }
  return 0;
}

int packet_timeout(const unit* un, uint8_t cmd) {
  if (!un->is_tape) return KOV_NOTAPE_TIMEOUT;
  const int64_t t = un->timeouts[kov_timeout_class(cmd, un->model_code)];
  return static_cast<int>(std::clamp<int64_t>(t, 0, INT_MAX));
}

// Frees *pp with `release` and sets it NULL; a NULL pp or *pp is traced
// with the matching line and otherwise ignored.
template <class T, class Release>
void destroy_one(unit* un, T** pp, const char* tag, const char* zero_pp, const char* zero_p,
                 Release release) {
  KOV_ENTER(un, tag);
  if (pp == nullptr) {
    KOV_LOG(un, CL_BASE, 3, LOG_CONT, zero_pp, tag);
  } else if (*pp == nullptr) {
    KOV_LOG(un, CL_BASE, 3, LOG_CONT, zero_p, tag);
  } else {
    release(*pp);
    *pp = nullptr;
  }
  KOV_EXIT(un, tag, 0);
}

}  // namespace

timeout_class kov_timeout_class(uint8_t opcode, uint8_t model_code) {
  const opcode_row& row = opcode_info(opcode);
  if (row.write_timeout_6419 && in_set(fam_6419, model_code)) return TO_WRITE;
  return row.timeout;
}

bool kov_motion_cmd(uint8_t opcode) { return opcode_info(opcode).motion; }

int create_cmd(unit* un, int cmd_type, buf** bufpp, scsi_pkt** pktpp, uint8_t cmd, uint8_t cdblen,
               uint64_t bflags, uint32_t datalen) {
  const char* tag = "create_cmd";
  KOV_ENTER(un, tag);
  *bufpp = nullptr;
  *pktpp = nullptr;
  KOV_LOG(un, CL_CRCMD, 3, LOG_CONT, "%s: cmd_type 0x%x cmd 0x%x cdblen %d datalen %u\n", tag,
          cmd_type, cmd, cdblen, datalen);
  if (cdblen == 0 || cdblen > KOV_MAX_CMD_CDB) {
    KOV_EXIT(un, tag, EINVAL);
    return EINVAL;
  }
  scsi_address* ap = &un->devp->sd_address;

  const size_t bufsz = datalen != 0 ? datalen : un->zero_bufsz.working;
  buf* bp = scsi_alloc_consistent_buf(ap, nullptr, bufsz, static_cast<uint_t>(bflags & 0xFFFFFFFFu),
                                      SLEEP_FUNC, nullptr);
  if (bp == nullptr) {
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: scsi_alloc_consistent_buf failure\n", tag);
    KOV_EXIT(un, tag, ENOMEM);
    return ENOMEM;
  }
  if (bufsz != 0) std::memset(bp->b_un.b_addr, 0, bufsz);

  int rc = un->scsi_data.outdata ? copy_outdata(un, un->scsi_data, bp, cmd, datalen) : 0;
  if (rc != 0) {
    scsi_free_consistent_buf(bp);
    KOV_EXIT(un, tag, rc);
    return rc;
  }

  // A status area of at least one byte: the status byte is always read.
  const int statuslen =
      un->arq ? KOV_ARQ_STATUS_LEN
              : static_cast<int>(std::clamp<uint32_t>(un->sscbsz.working, 1, INT_MAX));
  scsi_pkt* pkt =
      scsi_init_pkt(ap, nullptr, bp, cdblen, statuslen, 0, PKT_CONSISTENT, SLEEP_FUNC, nullptr);
  if (pkt == nullptr) {
    scsi_free_consistent_buf(bp);
    KOV_LOG(un, CL_BASE, 0, LOG_WARN, "%s: scsi_init_pkt failure\n", tag);
    KOV_EXIT(un, tag, ENOMEM);
    return ENOMEM;
  }
  std::memset(pkt->pkt_cdbp, 0, cdblen);
  rc = put_opcode(un, pkt, cmd, cdblen);
  if (rc != 0) {
    scsi_destroy_pkt(pkt);
    scsi_free_consistent_buf(bp);
    KOV_EXIT(un, tag, rc);
    return rc;
  }

  bp->b_private = pkt;
  bp->b_edev = static_cast<dev_t>(un->devno);
  bp->b_bcount = datalen;
  pkt->pkt_comp = io_done;
  pkt->pkt_private = bp;

  un->resid = 0;
  un->pkt_resid = 0;
  KOV_LOG(un, CL_LEOM, 1, LOG_CONT, "%s: cmd %2x (%s), u.resid %llu, u.pkt_resid %llu \n", tag, cmd,
          kov_cmd_name(cmd), static_cast<unsigned long long>(un->resid),
          static_cast<unsigned long long>(un->pkt_resid));

  if (kov_motion_cmd(cmd)) un->last_motion_cmd = cmd;
  pkt->pkt_time = packet_timeout(un, cmd);

  *bufpp = bp;
  *pktpp = pkt;
  KOV_EXIT(un, tag, 0);
  return 0;
}

int issue_cmd(unit* un) {
  const char* tag = "issue_cmd";
  KOV_ENTER(un, tag);
  scsi_data& sd = un->scsi_data;
  const auto create = [&] {
    return create_cmd(un, sd.cmd_type, &sd.cmd_bufp, &sd.cmd_pktp, sd.cmd, sd.cdblen, sd.bflags,
                      sd.datalen);
  };
  int rc = create();
  if (rc != 0) {
    delay(static_cast<clock_t_k>(CREATE_RETRY_SECONDS * ONE_SEC));
    rc = create();
    if (rc != 0) {
      KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: create_cmd failure\n", tag);
      if (sd.cmd == OP_MAINTENANCE_IN) rc = EINVAL;
      KOV_EXIT(un, tag, rc);
      return rc;
    }
  }
  scsi_pkt* pkt = sd.cmd_pktp;
  if (sd.copy_cdb && sd.pkt_cdbp != nullptr && sd.cdblen > 1) {
    std::memcpy(pkt->pkt_cdbp + 1, sd.pkt_cdbp + 1, sd.cdblen - 1u);
  }
  if (sd.set_time) pkt->pkt_time = sd.pkt_time_ovr;
  if (sd.set_flags) pkt->pkt_flags = sd.pkt_flags_ovr;
  rc = io_start(un, pkt, sd.snsmode);
  KOV_EXIT(un, tag, rc);
  return rc;
}

void kov_destroy_buf(unit* un, buf** bufpp) {
  destroy_one(un, bufpp, "destroy_buf", "%s: Zero bufpp \n", "%s: Zero *bufpp \n",
              scsi_free_consistent_buf);
}

void kov_destroy_pkt(unit* un, scsi_pkt** pktpp) {
  const char* tag = "kov_destroy_pkt";
  destroy_one(un, pktpp, tag, "%s: Zero pktpp \n", "%s: Zero *pktpp \n", [un, tag](scsi_pkt* pkt) {
    const uint8_t op = pkt->pkt_cdblen > 0 ? pkt->pkt_cdbp[0] : 0;
    KOV_LOG(un, CL_CRCMD, 3, LOG_CONT, "%s: cmd 0x%x (%s)\n", tag, op, kov_cmd_name(op));
    scsi_destroy_pkt(pkt);
  });
}

void destroy_cmd(unit* un, buf** bufpp, scsi_pkt** pktpp) {
  const char* tag = "destroy_cmd";
  KOV_ENTER(un, tag);
  if (un->destroy_pkt_invalid1) {
    KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: destroy_pkt_invalid1 %d\n", tag,
            un->destroy_pkt_invalid1);
    un->destroy_pkt_invalid1 = 0;
  } else if (un->destroy_pkt_invalid2) {
    KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: destroy_pkt_invalid2 %d\n", tag,
            un->destroy_pkt_invalid2);
    un->destroy_pkt_invalid2 = 0;
  } else {
    kov_destroy_buf(un, bufpp);
    kov_destroy_pkt(un, pktpp);
  }
  KOV_EXIT(un, tag, 0);
}
