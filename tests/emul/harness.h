// Test harness for the emulated devices: commands sent through
// scsi_transport as the driver sends them, replies decoded, CDB builders,
// data patterns and temporary state directories.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "emul/library.h"
#include "platform/bytes/bytes.h"
#include "platform/ddi/ddi_host.h"
#include "platform/scsa/scsa.h"
#include "tools/labkit/cdb.h"
#include "tools/labkit/temp_dir.h"

namespace emul_test {

using Bytes = std::vector<uint8_t>;

using labkit::TempDir;

// Sense bytes, fixed or descriptor format, decoded.
struct SenseView {
  bool present = false;
  uint8_t response = 0;  // 0x70 .. 0x73
  uint8_t key = 0;
  uint16_t code = 0;     // ASC << 8 | ASCQ
  bool valid = false;
  int64_t info = 0;      // fixed format: the 32 bits read as signed
  bool filemark = false, eom = false, ili = false;
};
SenseView decode_sense(std::span<const uint8_t> s);

struct Reply {
  int tran = 0;          // scsi_transport's answer
  uint8_t reason = 0;
  uint8_t status = 0;
  uint32_t state = 0;
  uint32_t statistics = 0;
  ssize_t resid = 0;
  Bytes data;            // the data-in window after the command
  Bytes arq_sense;       // sense from the auto request sense block
  SenseView sense;       // decoded arq_sense
};

struct Send {
  Bytes cdb;
  size_t in_len = 0;     // data-in window
  Bytes out;             // data-out bytes
  int pkt_time = 0;
  int scblen = static_cast<int>(sizeof(scsi_arq_status));
};

// One command in flight: allocated and sent by the constructor, collected by
// wait() (the destructor waits when nobody did).
class Exchange {
 public:
  Exchange(scsi_hba_tran& tran, int target, int lun, const Send& s);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  Reply wait();
  scsi_pkt* pkt() { return pkt_; }
  buf* bp() { return bp_; }
  // Completions so far (the adapter owes exactly one per transport), and
  // the thread of the last one.
  int completions() const { return completions_.load(); }
  std::thread::id completer() const { return completer_.load(); }

 private:
  static void complete(scsi_pkt* pkt);

  Send send_;
  scsi_address ap_;
  buf* bp_ = nullptr;
  buf* waiter_ = nullptr;
  scsi_pkt* pkt_ = nullptr;
  int tran_ = 0;
  bool waited_ = false;
  std::atomic<int> completions_{0};
  std::atomic<std::thread::id> completer_{};
};

Reply send(scsi_hba_tran& tran, int target, int lun, const Send& s);

// Data that names its block: byte i of block `seed` is a function of both.
Bytes pattern(uint32_t seed, size_t len);

// The big-endian number of `width` bytes at b[at]; a field past the end of
// b throws, so a short reply fails the test that reads it.
inline uint64_t be(const Bytes& b, size_t at, size_t width) {
  if (at > b.size() || width > b.size() - at) throw std::out_of_range("be: field past the data");
  return get_be(b, at, width);
}

// CDBs, written from the command set (labkit::cdb).
namespace cdb = labkit::cdb;

// A MODE SELECT(6) parameter list with a block descriptor.
Bytes mode_list(uint32_t block_size, uint8_t density = 0, uint8_t device_specific = 0x10);

// A library with `paths` adapters that all see one tape drive at
// (target 2, lun 0), on the virtual clock.
struct RigOptions {
  int paths = 2;
  std::string state_dir;        // empty: a temporary directory of the rig's own
  std::string cartridge = "VOL001";
  std::vector<bool> arq = {};   // per path; default on
  bool write_protected = false;
  uint64_t capacity = 1 << 20;
  uint64_t early_warning = 64 << 10;
  bool power_on = false;        // the power-on unit attention
  emul::TapeOptions tape = {};
};
constexpr int TARGET = 2;

class Rig {
 public:
  explicit Rig(const RigOptions& o = {});
  ~Rig();
  Reply on(int path, const Send& s) { return send(*lib->adapter(path), TARGET, 0, s); }

  static emul::Identity identity();

  std::unique_ptr<plat::ScopedVirtualClock> vclock;
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<emul::Library> lib;
  emul::TapeDrive* drive = nullptr;
};

// One adapter with a tape drive (target 2), a changer of two drives
// (target 3) and a gateway of three LUNs (target 4), on the virtual clock.
class Site {
 public:
  static constexpr int DRIVE = 2, CHANGER = 3, GATEWAY = 4;
  Site();
  ~Site();
  Reply on(int target, const Send& s) { return send(*adapter, target, 0, s); }

  static emul::Identity changer_identity();
  static emul::Identity gateway_identity();
  static emul::ChangerConfig changer_config();
  static std::vector<emul::LunRoute> gateway_map();

  std::unique_ptr<plat::ScopedVirtualClock> vclock;
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<emul::Library> lib;
  emul::Adapter* adapter = nullptr;
  emul::TapeDrive* drive = nullptr;
  emul::Changer* changer = nullptr;
  emul::Gateway* gateway = nullptr;
};

}  // namespace emul_test
