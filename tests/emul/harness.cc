#include "tests/emul/harness.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

namespace emul_test {

SenseView decode_sense(std::span<const uint8_t> s) {
  SenseView v;
  if (s.size() < 8) return v;
  v.present = true;
  v.response = s[0] & 0x7F;
  auto be = [&](size_t at, size_t n) {
    uint64_t x = 0;
    for (size_t i = 0; i < n && at + i < s.size(); ++i) x = x << 8 | s[at + i];
    return x;
  };
  if (v.response == 0x70 || v.response == 0x71) {
    v.valid = s[0] & 0x80;
    v.key = s[2] & 0x0F;
    v.filemark = s[2] & 0x80;
    v.eom = s[2] & 0x40;
    v.ili = s[2] & 0x20;
    v.info = static_cast<int32_t>(be(3, 4));
    v.code = static_cast<uint16_t>(be(12, 2));
    return v;
  }
  v.key = s[1] & 0x0F;
  v.code = static_cast<uint16_t>(be(2, 2));
  size_t end = std::min<size_t>(s.size(), 8u + s[7]);
  for (size_t d = 8; d + 2 <= end; d += 2u + s[d + 1]) {
    if (s[d] == 0x00 && d + 12 <= end) {
      v.valid = s[d + 2] & 0x80;
      v.info = static_cast<int64_t>(be(d + 4, 8));
    } else if (s[d] == 0x04 && d + 4 <= end) {
      v.filemark = s[d + 3] & 0x80;
      v.eom = s[d + 3] & 0x40;
      v.ili = s[d + 3] & 0x20;
    }
  }
  return v;
}

void Exchange::complete(scsi_pkt* pkt) {
  auto* waiter = static_cast<buf*>(pkt->pkt_private);
  auto* x = static_cast<Exchange*>(waiter->b_private);
  x->completer_.store(std::this_thread::get_id());
  x->completions_.fetch_add(1);
  biodone(waiter);
}

Exchange::Exchange(scsi_hba_tran& tran, int target, int lun, const Send& s)
    : send_(s), ap_{&tran, static_cast<uint16_t>(target), static_cast<uint16_t>(lun)} {
  if (s.in_len > 0) {
    bp_ = scsi_alloc_consistent_buf(&ap_, nullptr, s.in_len, B_READ, SLEEP_FUNC, nullptr);
  } else if (!s.out.empty()) {
    bp_ = scsi_alloc_consistent_buf(&ap_, nullptr, s.out.size(), B_WRITE, SLEEP_FUNC, nullptr);
    if (bp_) std::memcpy(bp_->b_un.b_addr, s.out.data(), s.out.size());
  }
  waiter_ = bp_ ? bp_ : getrbuf(KM_SLEEP);
  pkt_ = scsi_init_pkt(&ap_, nullptr, bp_, static_cast<int>(s.cdb.size()), s.scblen, 0,
                       PKT_CONSISTENT, SLEEP_FUNC, nullptr);
  if (pkt_ == nullptr || waiter_ == nullptr) {
    ADD_FAILURE() << "allocation failed";
    return;
  }
  std::memcpy(pkt_->pkt_cdbp, s.cdb.data(), s.cdb.size());
  waiter_->b_private = this;
  pkt_->pkt_private = waiter_;
  pkt_->pkt_comp = complete;
  pkt_->pkt_time = s.pkt_time;
  tran_ = scsi_transport(pkt_);
}

Reply Exchange::wait() {
  Reply r;
  r.tran = tran_;
  if (pkt_ == nullptr || tran_ != TRAN_ACCEPT || waited_) return r;
  waited_ = true;
  biowait(waiter_);
  r.reason = pkt_->pkt_reason;
  r.state = pkt_->pkt_state;
  r.statistics = pkt_->pkt_statistics;
  r.resid = pkt_->pkt_resid;
  if (send_.scblen > 0) r.status = pkt_->pkt_scbp[0];
  if ((pkt_->pkt_state & STATE_ARQ_DONE) && send_.scblen >= static_cast<int>(sizeof(scsi_arq_status))) {
    scsi_arq_status arq;
    std::memcpy(&arq, pkt_->pkt_scbp, sizeof arq);
    size_t n = SENSE_LENGTH - std::min<size_t>(arq.sts_rqpkt_resid, SENSE_LENGTH);
    r.arq_sense.assign(arq.sts_sensedata, arq.sts_sensedata + n);
    r.sense = decode_sense(r.arq_sense);
  }
  if (send_.in_len > 0) r.data.assign(bp_->b_un.b_addr, bp_->b_un.b_addr + send_.in_len);
  return r;
}

Exchange::~Exchange() {
  if (pkt_ != nullptr && tran_ == TRAN_ACCEPT && !waited_) biowait(waiter_);
  scsi_destroy_pkt(pkt_);
  if (bp_)
    scsi_free_consistent_buf(bp_);
  else
    freerbuf(waiter_);
}

Reply send(scsi_hba_tran& tran, int target, int lun, const Send& s) {
  Exchange x(tran, target, lun, s);
  return x.wait();
}

Bytes pattern(uint32_t seed, size_t len) {
  Bytes b(len);
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(seed * 131 + i * 7 + (i >> 8));
  return b;
}


Bytes mode_list(uint32_t block_size, uint8_t density, uint8_t device_specific) {
  return {0, 0, device_specific, 8, density, 0, 0, 0, 0, static_cast<uint8_t>(block_size >> 16),
          static_cast<uint8_t>(block_size >> 8), static_cast<uint8_t>(block_size)};
}

emul::Identity Rig::identity() {
  emul::Identity id;
  id.vendor = "KOVARRO";
  id.product = "KVX7720-TD4";
  id.revision = "B5Q1";
  id.serial = "1013000123";
  id.wwnn = 0x500507630F000123ull;
  id.wwpn = 0x500507630F400123ull;
  id.form = "fh";
  return id;
}

Rig::Rig(const RigOptions& o)
    : vclock(std::make_unique<plat::ScopedVirtualClock>()), lib(std::make_unique<emul::Library>()) {
  if (o.state_dir.empty()) dir = std::make_unique<TempDir>();
  const std::string& state = o.state_dir.empty() ? dir->path() : o.state_dir;
  emul::TapeOptions t = o.tape;
  t.power_on_attention = o.power_on;
  t.media = {o.capacity, o.early_warning, o.write_protected, o.tape.media.storage};
  std::string error;
  drive = lib->add_tape_drive(identity(), state, o.cartridge, t, &error);
  if (drive == nullptr) {
    ADD_FAILURE() << error;
    return;
  }
  for (int p = 0; p < o.paths; ++p) {
    emul::Adapter& a = lib->add_adapter(p == 0 ? "isp" : "qus", p);
    if (p < static_cast<int>(o.arq.size()) && !o.arq[p]) a.configure_cap("auto-rqsense", 0, true);
    EXPECT_EQ(lib->connect(*drive, a, TARGET, 0), 0);
  }
}

Rig::~Rig() {
  lib.reset();
  dir.reset();
  vclock.reset();
}

namespace {
emul::Identity kovarro(const char* product, const char* revision, const char* serial) {
  emul::Identity id;
  id.vendor = "KOVARRO";
  id.product = product;
  id.revision = revision;
  id.serial = serial;
  return id;
}
}  // namespace

emul::Identity Site::changer_identity() {
  emul::Identity id = kovarro("KVL3584-L22", "A460", "7800123");
  id.wwnn = 0x500507630F100123ull;
  return id;
}

emul::Identity Site::gateway_identity() {
  emul::Identity id = kovarro("KVG2108-G07", "0340", "G7000042");
  id.wwpn = 0x200000E08B000042ull;
  return id;
}

emul::ChangerConfig Site::changer_config() {
  emul::ChangerConfig c;
  emul::Identity second = Rig::identity();
  second.serial = "1013000456";
  c.drives = {{emul::t10_identifier(Rig::identity())}, {emul::t10_identifier(second)}};
  return c;
}

std::vector<emul::LunRoute> Site::gateway_map() {
  return {{1, 0, 3, 0}, {2, 0, 4, 0}, {5, 1, 2, 0x0102}};
}

Site::Site()
    : vclock(std::make_unique<plat::ScopedVirtualClock>()),
      dir(std::make_unique<TempDir>()),
      lib(std::make_unique<emul::Library>()) {
  adapter = &lib->add_adapter("isp", 0);
  emul::TapeOptions t;
  t.power_on_attention = false;
  std::string error;
  drive = lib->add_tape_drive(Rig::identity(), dir->path(), "VOL001", t, &error);
  changer = lib->add_changer(changer_identity(), changer_config());
  gateway = lib->add_gateway(gateway_identity(), gateway_map());
  if (drive == nullptr) {
    ADD_FAILURE() << error;
    return;
  }
  EXPECT_EQ(lib->connect(*drive, *adapter, DRIVE, 0), 0);
  EXPECT_EQ(lib->connect(*changer, *adapter, CHANGER, 0), 0);
  EXPECT_EQ(lib->connect(*gateway, *adapter, GATEWAY, 0), 0);
  for (int target : {CHANGER, GATEWAY}) on(target, {cdb::tur()});  // the power-on unit attention
}

Site::~Site() {
  lib.reset();
  dir.reset();
  vclock.reset();
}

}  // namespace emul_test
