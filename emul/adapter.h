// The emulated adapter (HBA): a backend of the SCSI transport.
//
// Targets and LUNs map to devices that several adapters may share; each
// adapter is an initiator of its own to them, known by its id in the
// library.  As a real adapter queues per target and LUN, each address with
// a device has a lane of its own: a queue and a worker thread that runs the
// address's packets in the order they were taken and calls each packet's
// completion exactly once, from that thread.  Lanes run at once, so
// commands to different devices overlap and a command held on one device
// (a timeout) holds up no other.  Packets to addresses without a device
// share one more lane.  An idle worker watches its queue for a short,
// bounded moment before it sleeps (about as long as its last wait for a
// packet, platform/scsa/spin.h), so a packet that follows the last one
// closely starts without a wake-up.  The data window and the capabilities
// the packet depends on are read when the packet is taken.
//
// Completion: pkt_resid is the window less the bytes moved.  A CHECK
// CONDITION with "auto-rqsense" on and a status area of at least
// sizeof(scsi_arq_status) comes with the sense in a scsi_arq_status and
// STATE_ARQ_DONE; otherwise only the status byte is set and the sense stays
// with the device for a REQUEST SENSE.  No device at the address: the packet
// completes with CMD_INCOMPLETE (selection timeout).  The device's fault
// script is consulted for every packet (see faults.h).
//
// Resets run in the caller's thread and reach the devices between two of
// their commands; packets queued or held stay where they are.
//
// Shutdown: the destructor stops the workers; packets waiting out a
// timeout and the packets still queued then complete with CMD_DEV_GONE,
// and scsi_transport refuses new ones (TRAN_FATAL_ERROR).
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

#include "emul/device.h"
#include "platform/scsa/scsa.h"
#include "platform/scsa/spin.h"

namespace emul {

class Adapter : public scsi_hba_tran {
 public:
  Adapter(int id, std::string driver, int instance);
  ~Adapter() override;
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  int id() const { return id_; }

  // Puts `dev` at (target, lun), with the address's lane.  0, or EEXIST
  // when the address is taken.
  int attach(int target, int lun, Device* dev);
  Device* device_at(int target, int lun) const;
  std::vector<Device*> devices() const;

  // Defines or changes a capability for the whole adapter; `settable` says
  // whether scsi_ifsetcap may change it.
  void configure_cap(const std::string& name, int value, bool settable);
  // The values a description may give a capability every adapter has
  // (least, most); nothing for a capability no adapter has.
  static std::optional<std::pair<int, int>> cap_range(std::string_view name);

  // Ends the wait of every packet held for its timeout, now and from now
  // on: such a packet completes as on an adapter that stopped.  A host that
  // stops does not wait out a fault's timeout.
  void end_timeouts();

  int tran_start(scsi_pkt* pkt) override;
  int tran_getcap(const scsi_address* ap, const std::string& cap, int whom) override;
  int tran_setcap(const scsi_address* ap, const std::string& cap, int value, int whom) override;
  int tran_reset(const scsi_address* ap, int level) override;
  const char* tran_driver_name() const override { return driver_.c_str(); }
  int tran_instance() const override { return instance_; }

 private:
  struct Job {
    scsi_pkt* pkt;
    uint8_t* addr;
    size_t len;
    bool read;
    bool arq;  // the "auto-rqsense" capability of the target when the packet was taken
  };
  struct Cap {
    int value;
    bool settable;
  };
  // The packets of one address (or of every address without a device) and
  // the worker that runs them.
  struct Lane {
    explicit Lane(Device* d) : dev(d) {}
    Device* const dev;  // null: the lane of the addresses without a device
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    std::deque<Job> queue;
    // queue.size(), readable without the lock: the worker watches it for a
    // moment before it sleeps.
    std::atomic<size_t> queued{0};
    scsa::AdaptiveSpin spin;  // the worker's, before it sleeps
    bool stopping = false;
    std::thread worker;
  };

  void start_lane(Lane& lane);
  void run(Lane& lane);
  void process(Lane& lane, const Job& job);
  // Holds the packet for its timeout; false when the adapter stopped or
  // its timeouts were ended first.
  bool wait_out(Lane& lane, int seconds);
  int target_cap(int target, const char* name);
  int target_cap_locked(int target, const std::string& name) const;

  const int id_;
  const std::string driver_;
  const int instance_;

  mutable std::mutex map_lock_;  // the lanes of the addresses and the capabilities
  std::map<std::pair<int, int>, std::unique_ptr<Lane>> lanes_;
  std::map<std::string, Cap> caps_;
  std::map<std::pair<int, std::string>, int> target_caps_;
  bool stopping_ = false;  // under map_lock_: no lane is started any more
  std::atomic<bool> timeouts_ended_{false};
  Lane unattached_{nullptr};
};

}  // namespace emul
