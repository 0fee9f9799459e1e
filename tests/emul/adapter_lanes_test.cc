// The emulated adapter's lanes: commands to different devices run at once,
// each device's commands in the order they were taken; a command held on
// one device holds up no other; resets, fault rules and the CDB log while
// several devices are busy.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emul/cdb_log.h"
#include "emul/faults.h"
#include "tests/emul/harness.h"

namespace emul_test {
namespace {

// One adapter with `drives` tape drives at targets 0 up, each with a
// cartridge of its own in memory.
struct Shelf {
  explicit Shelf(int drives, bool virtual_clock = true) {
    if (virtual_clock) vclock = std::make_unique<plat::ScopedVirtualClock>();
    emul::TapeOptions t;
    t.power_on_attention = false;
    t.media.capacity = 8 << 20;
    t.media.early_warning = 1 << 20;
    t.media.storage = emul::Cartridge::Storage::Memory;
    lib = std::make_unique<emul::Library>();
    for (int i = 0; i < drives; ++i) {
      emul::Identity id = Rig::identity();
      id.serial += std::to_string(i);
      std::string error;
      emul::TapeDrive* d = lib->add_tape_drive(id, "", "CART" + std::to_string(i), t, &error);
      EXPECT_NE(d, nullptr) << error;
      this->drives.push_back(d);
    }
    adapter = &lib->add_adapter("isp", 0);
    for (int i = 0; i < drives; ++i) EXPECT_EQ(lib->connect(*this->drives[i], *adapter, i, 0), 0);
  }
  ~Shelf() {
    lib.reset();
    vclock.reset();
  }
  std::unique_ptr<Exchange> start(int drive, const Send& s) {
    return std::make_unique<Exchange>(*adapter, drive, 0, s);
  }
  Reply on(int drive, const Send& s) { return send(*adapter, drive, 0, s); }

  std::unique_ptr<plat::ScopedVirtualClock> vclock;
  std::unique_ptr<emul::Library> lib;
  emul::Adapter* adapter = nullptr;
  std::vector<emul::TapeDrive*> drives;
};

constexpr size_t kBlock = 512;
uint32_t seed_of(int drive, int n) { return static_cast<uint32_t>(drive * 1000 + n); }

// Reads `count` blocks from the beginning of the drive's tape: the seed of
// each (pattern() names its block), or ~0 for a block that is none of the
// expected ones.
std::vector<uint32_t> read_back(Shelf& s, int drive, int count, int max_seed) {
  std::vector<uint32_t> seeds;
  EXPECT_EQ(s.on(drive, {cdb::rewind()}).status, STATUS_GOOD);
  for (int i = 0; i < count; ++i) {
    Reply r = s.on(drive, {cdb::read6(kBlock), kBlock});
    uint32_t found = ~0u;
    for (int n = 0; n < max_seed && r.status == STATUS_GOOD; ++n)
      if (r.data == pattern(seed_of(drive, n), kBlock)) found = seed_of(drive, n);
    seeds.push_back(found);
  }
  return seeds;
}

TEST(EmulAdapterLanes, EachDeviceKeepsItsOrderWhileAllRun) {
  constexpr int kDrives = 4, kWrites = 40;
  Shelf s(kDrives);
  // Drive 1's tenth write fails by the script; the rule counts only the
  // commands that reach drive 1.
  emul::FaultRule bad;
  bad.opcode = 0x0A;
  bad.nth = 10;
  bad.kind = emul::FaultKind::Check;
  bad.sense.key = emul::key::MEDIUM_ERROR;
  bad.sense.code = 0x0C00;
  s.drives[1]->faults().add(bad);

  std::vector<std::unique_ptr<Exchange>> xs[kDrives];
  for (int n = 0; n < kWrites; ++n)
    for (int d = 0; d < kDrives; ++d)
      xs[d].push_back(s.start(d, {cdb::write6(kBlock), 0, pattern(seed_of(d, n), kBlock)}));
  for (int d = 0; d < kDrives; ++d) {
    SCOPED_TRACE(::testing::Message() << "drive " << d);
    std::vector<uint32_t> want;
    for (int n = 0; n < kWrites; ++n) {
      Reply r = xs[d][n]->wait();
      const bool fails = d == 1 && n == 9;
      EXPECT_EQ(r.status, fails ? STATUS_CHECK : STATUS_GOOD) << "write " << n;
      if (fails) {
        EXPECT_EQ(r.sense.code, 0x0C00);
      } else {
        want.push_back(seed_of(d, n));
      }
      EXPECT_NE(xs[d][n]->completer(), std::this_thread::get_id());
    }
    // The blocks are on the tape in the order they were sent ...
    EXPECT_EQ(read_back(s, d, static_cast<int>(want.size()), kWrites), want);
    // ... and the log holds this drive's commands only, in that order.
    std::vector<emul::CdbLogEntry> log = s.drives[d]->log().entries();
    ASSERT_GE(log.size(), size_t{kWrites});
    for (int n = 0; n < kWrites; ++n) {
      EXPECT_EQ(log[n].opcode(), 0x0A);
      EXPECT_EQ(log[n].status, d == 1 && n == 9 ? STATUS_CHECK : STATUS_GOOD) << "entry " << n;
    }
  }
  s.lib.reset();
  for (auto& per_drive : xs)
    for (auto& x : per_drive) EXPECT_EQ(x->completions(), 1);
}

// A device whose every command waits until `expected` commands, of any
// devices sharing the meeting, are in their devices at once.
class Meeting {
 public:
  explicit Meeting(int expected) : expected_(expected) {}
  // False when the others did not come within the bound (the bound, two
  // minutes, only keeps a broken adapter from hanging the test; a loaded
  // machine never takes that long to run a waiting thread).
  bool arrive() {
    std::unique_lock g(lock_);
    if (++arrived_ >= expected_) cv_.notify_all();
    return cv_.wait_for(g, std::chrono::minutes(2), [&] { return arrived_ >= expected_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  int expected_, arrived_ = 0;
};

class MeetingDevice : public emul::Device {
 public:
  MeetingDevice(const emul::Identity& id, Meeting& m) : Device(id), meeting_(m) {
    set_power_on_attention(false);
  }
  bool all_met() const { return met_; }

 protected:
  void dispatch(emul::Command&) override { met_ = meeting_.arrive(); }

 private:
  Meeting& meeting_;
  bool met_ = false;
};

TEST(EmulAdapterLanes, CommandsToDifferentDevicesRunAtOnce) {
  constexpr int kDevices = 5;
  Meeting meeting(kDevices);
  std::vector<std::unique_ptr<MeetingDevice>> devs;
  for (int i = 0; i < kDevices; ++i) devs.push_back(std::make_unique<MeetingDevice>(Rig::identity(), meeting));
  {
    emul::Adapter a(0, "isp", 0);
    for (int i = 0; i < kDevices; ++i) {
      ASSERT_EQ(a.attach(i, 0, devs[i].get()), 0);
      devs[i]->add_initiator(0);
    }
    std::vector<std::unique_ptr<Exchange>> xs;
    for (int i = 0; i < kDevices; ++i) xs.push_back(std::make_unique<Exchange>(a, i, 0, Send{cdb::tur()}));
    for (auto& x : xs) EXPECT_EQ(x->wait().status, STATUS_GOOD);
  }
  for (auto& d : devs) EXPECT_TRUE(d->all_met()) << "every device had its command at the same time";
}

TEST(EmulAdapterLanes, ACommandWaitingOutItsTimeoutHoldsUpNoOtherDevice) {
  Shelf s(3);
  // Virtual time moves only when the test says (the grace, two minutes of
  // real time, only bounds the test on a broken adapter: however loaded the
  // machine, the writes below end long before it).
  (*s.vclock)->set_idle_grace_ns(120'000'000'000);
  emul::FaultRule hold;
  hold.kind = emul::FaultKind::Timeout;
  hold.opcode = 0x01;
  s.drives[0]->faults().add(hold);
  auto held = s.start(0, {cdb::rewind(), 0, {}, 300});
  auto behind = s.start(0, {cdb::tur()});  // queued behind it on the same device
  for (int n = 0; n < 20; ++n) {
    for (int d : {1, 2}) {
      Reply w = s.on(d, {cdb::write6(kBlock), 0, pattern(seed_of(d, n), kBlock)});
      ASSERT_EQ(w.status, STATUS_GOOD) << "drive " << d << " write " << n;
    }
  }
  EXPECT_EQ(s.on(1, {cdb::read_position(0), 20}).data[7], 20);
  EXPECT_EQ(held->completions(), 0);
  EXPECT_EQ(behind->completions(), 0) << "the device's order is kept behind the held command";
  (*s.vclock)->advance_ns(300'000'000'000);
  Reply r = held->wait();
  EXPECT_EQ(r.reason, CMD_TIMEOUT);
  EXPECT_EQ(r.statistics, STAT_TIMEOUT);
  EXPECT_EQ(behind->wait().status, STATUS_GOOD) << "then the device takes the next one";
}

TEST(EmulAdapterLanes, AResetReachesBusyDevicesBetweenTheirCommands) {
  constexpr int kDrives = 3, kWrites = 30;
  struct Case {
    const char* what;
    int level;
    int target;
    uint16_t attention;  // the code the reached drives report
    bool reached[kDrives];
  } cases[] = {
      {"bus reset", RESET_ALL, 0, emul::asc::BUS_RESET_OCCURRED, {true, true, true}},
      {"reset of target 1", RESET_TARGET, 1, emul::asc::DEVICE_RESET_OCCURRED, {false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Shelf s(kDrives);
    std::vector<std::unique_ptr<Exchange>> xs[kDrives];
    auto send_writes = [&](int from, int to) {
      for (int n = from; n < to; ++n)
        for (int d = 0; d < kDrives; ++d)
          xs[d].push_back(s.start(d, {cdb::write6(kBlock), 0, pattern(seed_of(d, n), kBlock)}));
    };
    send_writes(0, kWrites / 2);
    scsi_address ap{s.adapter, static_cast<uint16_t>(c.target), 0};
    EXPECT_EQ(scsi_reset(&ap, c.level), 1);
    send_writes(kWrites / 2, kWrites);
    for (int d = 0; d < kDrives; ++d) {
      SCOPED_TRACE(::testing::Message() << "drive " << d);
      std::vector<uint32_t> want;
      int attentions = 0;
      for (int n = 0; n < kWrites; ++n) {
        Reply r = xs[d][n]->wait();
        if (r.status == STATUS_CHECK && r.sense.code == c.attention) {
          ++attentions;
          EXPECT_LT(n, kWrites / 2 + 1) << "the attention goes to the first command after the reset";
        } else {
          EXPECT_EQ(r.status, STATUS_GOOD) << "write " << n;
          want.push_back(seed_of(d, n));
        }
      }
      EXPECT_EQ(attentions, c.reached[d] ? 1 : 0);
      EXPECT_EQ(read_back(s, d, static_cast<int>(want.size()), kWrites), want);
    }
    s.lib.reset();
    for (auto& per_drive : xs)
      for (auto& x : per_drive) EXPECT_EQ(x->completions(), 1);
  }
}

}  // namespace
}  // namespace emul_test
