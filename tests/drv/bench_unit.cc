/*
 * Puts one driver unit on an emulated adapter and passes single commands through its descriptor.
 * The constructor creates a device node, probes the target, then allocates and fills the unit's
 * soft state; a failed step records a message in error_, and the probe and soft-state failures
 * return at once with un_ still null. run_command loads scsi_data, issues the command and copies
 * the outcome into a CommandResult before the packet and buffer are destroyed. The destructor
 * frees from the inside out: CDB area, soft state, tape node, then the adapter node once it has no
 * children.
 */
#include "tests/drv/bench_unit.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/ddi/ddi_host.h"
#include "src/engine/command.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/core/models.h"
#include "src/core/registry.h"

namespace drvtest {

CommandResult run_command(unit* un, const CommandDesc& c) {
  scsi_data& sd = un->scsi_data;
  sd.cmd_bufp = un->bufp;
  sd.cmd_pktp = un->pktp;
  sd.cmd = c.cdb.empty() ? 0 : c.cdb[0];
  sd.cdblen = static_cast<uint8_t>(c.cdb.size());
  sd.bflags = c.bflags;
  sd.datalen = c.datalen;
  sd.snsmode = c.snsmode;
  sd.outdata = c.outdata != nullptr ? 1 : 0;
  sd.bufferp = const_cast<void*>(c.outdata);
  // Zeroing the whole area first keeps the tail of a longer earlier CDB from following a shorter
  // one.
  std::memset(sd.pkt_cdbp, 0, KOV_CDB_AREA);
  std::memcpy(sd.pkt_cdbp, c.cdb.data(), std::min(c.cdb.size(), KOV_CDB_AREA));
  sd.copy_cdb = 1;

  CommandResult r;
  r.rc = issue_cmd(un);
  // A recovery that freed the command's packet marks it with a skip flag;
  // the descriptor then still names the freed packet.
  const bool packet_gone = un->destroy_pkt_invalid1 != 0 || un->destroy_pkt_invalid2 != 0;
  if (scsi_pkt* pkt = sd.cmd_pktp; pkt != nullptr && !packet_gone) {
    r.pkt_time = pkt->pkt_time;
    r.packet_cdb.assign(pkt->pkt_cdbp, pkt->pkt_cdbp + pkt->pkt_cdblen);
    if (pkt->pkt_scbp != nullptr && pkt->pkt_scblen > 0) r.status = pkt->pkt_scbp[0];
    // Sense is read only if the status area can hold a full scsi_arq_status. The offsets are those
    // of fixed-format sense; a byte 2 of 0x25 gives key 5, the mask dropping the flag bits.
    if ((pkt->pkt_state & STATE_ARQ_DONE) != 0 &&
        pkt->pkt_scblen >= int(sizeof(scsi_arq_status))) {
      const auto* arq = reinterpret_cast<const scsi_arq_status*>(pkt->pkt_scbp);
      r.sense_key = arq->sts_sensedata[2] & 0x0F;
      r.asc = arq->sts_sensedata[12];
      r.ascq = arq->sts_sensedata[13];
    }
  }
  // The copy must come before destroy_cmd, which takes the buffer. After a nonzero rc, r.data
  // stays empty.
  if (r.rc == 0 && sd.cmd_bufp != nullptr && c.datalen != 0) {
    const auto* p = reinterpret_cast<const uint8_t*>(sd.cmd_bufp->b_un.b_addr);
    r.data.assign(p, p + c.datalen);
  }
  destroy_cmd(un, &sd.cmd_bufp, &sd.cmd_pktp);
  sd.copy_cdb = 0;
  sd.outdata = 0;
  sd.bufferp = nullptr;
  return r;
}

namespace {

// The adapter's node under the root, made once per adapter.
dev_info_t* adapter_node(emul::Adapter& hba) {
  // Matching on driver name and instance lets several units on one adapter share a parent node.
  for (dev_info_t* n : plat::node_children(plat::node_root())) {
    if (std::strcmp(ddi_driver_name(n), hba.tran_driver_name()) == 0 &&
        ddi_get_instance(n) == hba.tran_instance())
      return n;
  }
  return plat::node_create(plat::node_root(), hba.tran_driver_name(), hba.tran_instance(),
                           hba.tran_driver_name());
}

// Until open sets the per-model timeouts, every class gets this many seconds.
constexpr int64_t BENCH_TIMEOUT = 900;

}  // namespace

BenchUnit::BenchUnit(emul::Adapter& hba, int target, int lun, int instance) : instance_(instance) {
  hba_node_ = adapter_node(hba);
  dev_info_t* dip = plat::node_create(hba_node_, "tape", instance, KOV_MODULE_NAME);
  plat::node_set_prop_int(dip, "target", target);
  plat::node_set_prop_int(dip, "lun", lun);
  sd_.sd_address.a_hba_tran = &hba;
  sd_.sd_address.a_target = uint16_t(target);
  sd_.sd_address.a_lun = uint16_t(lun);
  sd_.sd_dev = dip;
  ddi_set_driver_private(dip, &sd_);

  if (scsi_probe(&sd_, NULL_FUNC) != SCSIPROBE_EXISTS) {
    error_ = "no device answers at target " + std::to_string(target);
    return;
  }
  // Copied before scsi_unslave, which releases the probe's INQUIRY buffer.
  inq_.assign(sd_.sd_inq, sd_.sd_inq + 96);
  scsi_unslave(&sd_);

  if (ddi_soft_state_zalloc(KOV_state, instance) != DDI_SUCCESS) {
    error_ = "instance " + std::to_string(instance) + " already has a unit";
    return;
  }
  // un_ is set only after the allocation succeeded, so a duplicate instance number never makes the
  // destructor free another unit's state.
  un_ = static_cast<unit*>(ddi_get_soft_state(KOV_state, instance));
  un_->devp = &sd_;
  un_->dip = dip;
  un_->instance = uint32_t(instance);
  un_->cur_inst = uint32_t(instance);
  un_->target = uint32_t(target);
  un_->lun = uint32_t(lun);
  un_->devno = makedevice(ddi_name_to_major(KOV_MODULE_NAME), kov_base_minor(uint32_t(instance)));
  std::memcpy(un_->drv_name, KOV_MODULE_NAME, std::min(sizeof un_->drv_name, std::strlen(KOV_MODULE_NAME)));
  kov_unit_trace_init(un_);
  un_->arq = scsi_ifgetcap(&sd_.sd_address, "auto-rqsense", 1) == 1 ? 1 : 0;
  un_->sscbsz.working = 1;
  un_->model_code =
      kov_model_code(std::string_view(reinterpret_cast<const char*>(inq_.data()) + 16, 16));
  // Byte 0 holds the device type in its low five bits; bit 3 of byte 6 is the medium changer bit.
  kov_set_class(un_, un_->model_code, inq_[0] & 0x1F, (inq_[6] & 0x08) != 0);
  for (int64_t& t : un_->timeouts) t = BENCH_TIMEOUT;
  un_->last_motion_cmd = 0xFF;
  un_->scsi_data.pkt_cdbp = static_cast<uint8_t*>(kmem_zalloc(KOV_CDB_AREA, KM_SLEEP));
  if (un_->scsi_data.pkt_cdbp == nullptr) error_ = "no memory for the CDB area";
}

BenchUnit::~BenchUnit() {
  if (un_ != nullptr) {
    // The pointer lives inside the soft state, so the area goes first.
    if (un_->scsi_data.pkt_cdbp != nullptr) kmem_free(un_->scsi_data.pkt_cdbp, KOV_CDB_AREA);
    ddi_soft_state_free(KOV_state, instance_);
  }
  if (sd_.sd_dev != nullptr) plat::node_destroy(sd_.sd_dev);
  // The tape node must already be gone, or the adapter node would still count it as a child.
  if (hba_node_ != nullptr && plat::node_children(hba_node_).empty()) plat::node_destroy(hba_node_);
}

}  // namespace drvtest
