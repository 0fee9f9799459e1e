// Arbitrary codes, records and data models into the ioctl entry of the
// driver, against an emulated tape drive attached and opened as a program
// would have it.  The first byte picks the code: a row of the command table
// (most inputs, so the handlers are reached) or the next four bytes as a
// code of their own.  The second byte picks the data model and the node
// (tape node or, rarely, the changer node of the drive, which it has
// not).  The rest is the record, in caller memory of exactly its length, so
// a copy past it is a fault the entry must answer with EFAULT; pointers in
// a record lead nowhere the caller owns.
//
// After every call: both busy flags free and no kernel memory kept.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/checks.h"
#include "emul/library.h"
#include "platform/ddi/ddi_host.h"
#include "platform/scsa/scsa.h"
#include "src/abi/ioc_table.h"
#include "src/autoconf/attach.h"
#include "src/autoconf/detach.h"
#include "src/access/entry.h"
#include "src/core/globals.h"
#include "src/ioctl/ioctl.h"
#include "src/core/registry.h"

namespace {

// Messages go nowhere: the run is about what the entry does.
class Quiet : public plat::MessageSink {
 public:
  void message(const plat::Message&) override {}
};

struct Rig {
  plat::VirtualClock clock;
  Quiet quiet;
  emul::Library lib;
  emul::Adapter* adapter = nullptr;
  emul::TapeDrive* drive = nullptr;
  dev_info_t* hba_node = nullptr;
  dev_info_t* node = nullptr;
  scsi_device sd{};
  dev_t dev = 0;
  unit* un = nullptr;
  plat::CallerContext caller;
  plat::InProcessUserMemory mem;
};
Rig* rig = nullptr;

constexpr int kInstance = 1;
constexpr int kTarget = 3;
constexpr size_t kMaxRecord = sizeof(unit::ioctl_buf);

void set_up() {
  rig = new Rig;
  plat::set_clock(&rig->clock);
  plat::set_message_sink(&rig->quiet);
  require(_init() == 0);
  rig->adapter = &rig->lib.add_adapter("emhba", 0);
  emul::Identity id;
  id.vendor = "KOV";
  id.product = "KVX7720-TD5";
  id.revision = "B7Q1";
  id.serial = "1013000777";
  emul::TapeOptions o;
  o.power_on_attention = false;
  o.media.storage = emul::Cartridge::Storage::Memory;
  o.media.capacity = 64 << 20;
  o.media.early_warning = 1 << 20;
  o.max_objects = 1 << 16;
  std::string error;
  rig->drive = rig->lib.add_tape_drive(id, "", "fuzz", o, &error);
  require(rig->drive != nullptr);
  require(rig->lib.connect(*rig->drive, *rig->adapter, kTarget, 0) == 0);
  rig->hba_node = plat::node_create(plat::node_root(), "emhba", 0, "emhba");
  rig->node = plat::node_create(rig->hba_node, "tape", kInstance, KOV_MODULE_NAME);
  plat::node_set_prop_int(rig->node, "target", kTarget);
  plat::node_set_prop_int(rig->node, "lun", 0);
  rig->sd.sd_address.a_hba_tran = rig->adapter;
  rig->sd.sd_address.a_target = kTarget;
  rig->sd.sd_dev = rig->node;
  ddi_set_driver_private(rig->node, &rig->sd);
  require(KOV_attach(rig->node, DDI_ATTACH) == DDI_SUCCESS);
  rig->un = static_cast<unit*>(ddi_get_soft_state(KOV_state, kInstance));
  require(rig->un != nullptr);
  rig->caller.mem = &rig->mem;
  plat::CallerScope scope(&rig->caller);
  rig->dev = makedevice(rig->un->major, kov_base_minor(kInstance) | MINOR_NOREWIND);
  require(KOV_open(&rig->dev, FREAD | FWRITE, OTYP_CHR, &rig->caller.cred) == 0);
}

int call(uint32_t code, void* arg, int mode, dev_t dev) {
  plat::CallerScope scope(&rig->caller);
  int rval = 0;
  return KOV_ioctl(dev, code, reinterpret_cast<intptr_t>(arg), mode, &rig->caller.cred, &rval);
}

// A drive that some input unloaded is loaded again, so later inputs reach
// the medium.
void keep_loaded() {
  if (rig->drive->loaded()) return;
  mtop m{STLOAD, {}, 0};
  rig->mem.add(&m, sizeof m);
  call(STIOC_TAPE_OP, &m, FREAD | FWRITE | DATAMODEL_LP64, rig->dev);
  rig->mem.remove(&m);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_up();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint32_t code;
  size_t at = 2;
  if (data[0] < 0xF0) {
    code = KOV_ioc_list[data[0] % KOV_IOC_COMMANDS].code;
  } else {
    if (size < 6) return 0;
    std::memcpy(&code, data + 2, sizeof code);
    at = 6;
  }
  const int model = (data[1] & 0x01) != 0 ? DATAMODEL_ILP32 : DATAMODEL_LP64;
  const minor_t node = (data[1] & 0x1E) == 0x1E ? MINOR_CHANGER : MINOR_NOREWIND;
  const dev_t dev = makedevice(rig->un->major, kov_base_minor(kInstance) | node);

  // The record in a buffer of exactly its length.
  const size_t len = std::min(size - at, kMaxRecord);
  std::unique_ptr<uint8_t[]> record(new uint8_t[len == 0 ? 1 : len]);
  std::memcpy(record.get(), data + at, len);
  if (len != 0) rig->mem.add(record.get(), len);
  const plat::KmemStats before = plat::kmem_stats();
  const int rc = call(code, len != 0 ? record.get() : nullptr, FREAD | FWRITE | model, dev);
  if (len != 0) rig->mem.remove(record.get());

  require(rc >= 0);
  require(rig->un->KOV_busy == 0 && rig->un->control_busy == 0);
  require(plat::kmem_stats().outstanding_count == before.outstanding_count);
  require(rig->un->subpage_bufp == nullptr);
  keep_loaded();
  return 0;
}
