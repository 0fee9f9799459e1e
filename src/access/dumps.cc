// Drive dumps: READ BUFFER and WRITE BUFFER, the dump-available marks of
// the sense, the hand-off of a dump to the monitor daemon and its retrieval
// in 64 KiB pieces.
//
// The members of the dump slot are read and written under dump_mutex, the
// daemon's side (src/ioctl/daemon.cc) included; dump_ptr and dump_alloc
// belong to the one fetch that holds dump_fetching.
#include "src/access/dumps.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "src/access/builders.h"
#include "src/core/busy.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/core/models.h"

namespace {

// Where a model keeps its dump, by model group.
struct dump_group {
  model_set models;
  bool lto_marks;      // the LTO mark (byte 21) instead of the enterprise ones (15, 18, 70)
  bool readable;       // the dump can be read (else detection only)
  uint8_t buffer_id;   // of the descriptor and the data
  uint8_t data_mode;   // READ BUFFER mode of the data
};

constexpr dump_group kDumpGroups[] = {
    {fam_ent - model_codes({3}), false, true, 0, 1},
    {model_codes({3}), false, false, 0, 0},
    {fam_lto, true, true, 1, 2},
};

const dump_group* group_of(const unit* un) {
  for (const dump_group& g : kDumpGroups)
    if (in_set(g.models, un->model_code)) return &g;
  return nullptr;
}

constexpr uint8_t DESCRIPTOR_MODE = 3;

// Sense bytes and bits that announce a dump or SIM data.
constexpr size_t SIM_BYTE = 15;      // bit 0: SIM/MIM data in log page 0x31
constexpr size_t ATTENTION_BYTE = 18;  // enterprise: bit 5
constexpr size_t AUTOMATIC_BYTE = 70;  // enterprise: bit 5
constexpr uint8_t ENTERPRISE_DUMP_BIT = 0x20;
constexpr size_t LTO_DUMP_BYTE = 21;   // bit 1
constexpr uint8_t LTO_DUMP_BIT = 0x02;
constexpr uint8_t KEY_ILLEGAL_REQUEST = 5;

// The mode field of CDB byte 1: four bits on the LTO drives of the second
// generation and later, three on every other model.
uint8_t mode_field(const unit* un, int mode) {
  return static_cast<uint8_t>(mode & (in_set(fam_lto2p, un->model_code) ? 0x0F : 0x07));
}

// The buffer CDB: mode, buffer id, offset and length.
void buffer_cdb(const unit* un, uint8_t (&cdb)[10], int mode, int buffer_id, uint32_t offset,
                uint32_t length) {
  cdb[1] = mode_field(un, mode);
  cdb[2] = static_cast<uint8_t>(buffer_id);
  put_be(cdb, 3, offset, 3);
  put_be(cdb, 6, length, 3);
}

// The capacity of the group's dump buffer (its descriptor, READ BUFFER
// mode 3) into *size; `flags` is the builder's flag word.  0 or the READ
// BUFFER's errno.
int read_capacity(unit* un, const dump_group& g, int flags, uint32_t* size) {
  uint8_t desc[BUFFER_DESCRIPTOR_LEN] = {};
  const int rc = read_buffer(un, flags, DESCRIPTOR_MODE, g.buffer_id, 0, BUFFER_DESCRIPTOR_LEN,
                             desc, FKIOCTL);
  if (rc == 0) *size = static_cast<uint32_t>(get_be(desc, 1, 3));
  return rc;
}

kov_control_rec& slot() { return *KOV_control; }

// The dump buffer of the slot goes (with the size it was allocated with).
void free_dump_buffer() {
  kov_control_rec& c = slot();
  if (c.dump_ptr != nullptr) kmem_free(c.dump_ptr, c.dump_alloc);
  c.dump_ptr = nullptr;
  c.dump_alloc = 0;
}

// The slot as it is when nothing is posted (dump_unit keeps its value).
void empty_slot_locked() {
  kov_control_rec& c = slot();
  c.dump_ready = 0;
  c.dump_active = 0;
  c.dump_size = 0;
  std::memset(c.dump_serial, 0, sizeof c.dump_serial);
}

// A key request is posted (read without the lock: a fetch only gives way
// to it, the slot's owner reads it under key_mutex).
bool key_waits() { return std::atomic_ref<uint32_t>(slot().key_pending).load() != 0; }

// Takes the dump unit's control_busy for the fetch.  EINTR on a signal,
// EAGAIN when a key request is posted while the unit is busy.
int take_dump_unit(unit* du, const char* tag) {
  mutex_enter(&du->control_mutex);
  while (du->control_busy != 0) {
    if (key_waits()) {
      mutex_exit(&du->control_mutex);
      KOV_LOG(du, CL_WEX, 1, LOG_CONT, "%s: A key request waits; the dump is fetched later.\n",
              tag);
      return EAGAIN;
    }
    KOV_LOG(du, CL_WEX, 1, LOG_CONT, "%s: Waiting on control_cv", tag);
    if (cv_wait_sig(&du->control_cv, &du->control_mutex) == 0) {
      mutex_exit(&du->control_mutex);
      KOV_LOG(du, CL_BASE, 1, LOG_WARN, "%s: Signalled while waiting for control_busy condition",
              tag);
      return EINTR;
    }
  }
  du->control_busy = 1;
  mutex_exit(&du->control_mutex);
  return 0;
}

// dump_busy on `un` while the dump's own READ BUFFERs run (the hook that
// would hand off another dump stays off meanwhile).
class dump_busy_scope {
 public:
  explicit dump_busy_scope(unit* un) : un_(un) { un_->dump_busy = 1; }
  ~dump_busy_scope() { un_->dump_busy = 0; }
  dump_busy_scope(const dump_busy_scope&) = delete;
  dump_busy_scope& operator=(const dump_busy_scope&) = delete;

 private:
  unit* un_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Buffer builders.
// ---------------------------------------------------------------------------

int write_buffer(unit* un, int mode, int buffer_id, uint32_t offset, uint32_t length,
                 const void* data, int copy_mode) {
  uint8_t cdb[10] = {};
  buffer_cdb(un, cdb, mode, buffer_id, offset, length);
  int refuse = 0;
  if (length > BUFFER_COUNT_MAX || offset > BUFFER_COUNT_MAX) refuse = EINVAL;
  else if (length != 0 && data == nullptr) refuse = EFAULT;
  const BuilderCall call{.cdb = cdb, .datalen = length, .data_out = data, .refuse = refuse};
  return run_builder(un, BLD_WRITE_BUFFER, call, {},
                     [&] { un->scsi_data.copyin_mode = copy_mode; });
}

int read_buffer(unit* un, int flags, int mode, int buffer_id, uint32_t offset, uint32_t length,
                void* dest, int copy_mode) {
  const char* tag = builder_row_of(BLD_READ_BUFFER).tag;
  uint8_t cdb[10] = {};
  buffer_cdb(un, cdb, mode, buffer_id, offset, length);
  const bool refused = length > BUFFER_COUNT_MAX || offset > BUFFER_COUNT_MAX;
  const BuilderCall call{
      .flags = flags, .cdb = cdb, .datalen = length, .refuse = refused ? EINVAL : 0};
  return run_builder(un, BLD_READ_BUFFER, call, [&](int& rc, std::span<const uint8_t> data) {
    if (rc != 0 || length == 0) return;
    if (data.size() < length || ddi_copyout(data.data(), dest, length, copy_mode) != 0) {
      log_msg(un, LOG_WARN, "%s: ddi_copyout failure\n", tag);
      rc = EFAULT;
    }
  });
}

// ---------------------------------------------------------------------------
// Detection and hand-off.
// ---------------------------------------------------------------------------

int dump_available(unit* un) {
  static const char* const tag = "dump_available";
  KOV_ENTER(un, tag);
  const uint8_t* s = un->sense_data;
  if (const dump_group* g = group_of(un)) {
    if (g->lto_marks) {
      if ((s[LTO_DUMP_BYTE] & LTO_DUMP_BIT) != 0) {
        un->dump_avail = 1;
        KOV_LOG(un, CL_WEX, 4, LOG_CONT, "%s: Drive dump is available. (Attention dump)\n", tag);
      }
    } else {
      if ((s[2] & 0x0F) != KEY_ILLEGAL_REQUEST) {
        un->sim_avail = s[SIM_BYTE] & 0x01;
        KOV_LOG(un, CL_TEST, 1, LOG_CONT, "%s: SIM/MIM bit is %d...\n", tag, un->sim_avail);
      }
      if ((s[ATTENTION_BYTE] & ENTERPRISE_DUMP_BIT) != 0) {
        un->dump_avail = 1;
        KOV_LOG(un, CL_WEX, 4, LOG_CONT, "%s: Drive dump is available. (Attention dump)\n", tag);
      }
      if ((s[AUTOMATIC_BYTE] & ENTERPRISE_DUMP_BIT) != 0) {
        un->dump_avail = 1;
        KOV_LOG(un, CL_WEX, 4, LOG_CONT, "%s: Drive dump is available. (Automatic dump)\n", tag);
      }
    }
  }
  if (kov_exit_on(un)) log_msg(un, LOG_CONT, "%s: exit\n", tag);
  return 0;
}

int dump_retrieval(unit* un) {
  static const char* const tag = "dump_retrieval";
  KOV_ENTER(un, tag);
  kov_control_rec& c = slot();
  mutex_enter(&c.dump_mutex);
  if (c.dump_enabled == 0) {
    mutex_exit(&c.dump_mutex);
    KOV_LOG(un, CL_WEX, 6, LOG_CONT,
            "%s: A dump is available, but dump retrieval is not enabled.\n", tag);
  } else if (c.dump_active != 0) {
    mutex_exit(&c.dump_mutex);
    KOV_LOG(un, CL_WEX, 6, LOG_CONT,
            "%s: A dump is available, and the dump retrieval system is already active.\n", tag);
  } else {
    c.dump_active = 1;
    mutex_exit(&c.dump_mutex);
    KOV_LOG(un, CL_WEX, 1, LOG_CONT, "%s: A drive diagnostic dump is available.\n", tag);
    const int rc = get_dump_info(un);
    mutex_enter(&c.dump_mutex);
    if (rc != 0) {
      c.dump_active = 0;
      mutex_exit(&c.dump_mutex);
      KOV_LOG(un, CL_WEX, 1, LOG_WARN, "%s: Could not retrieve dump info.\n", tag);
      KOV_LOG(un, CL_BASE, 3, LOG_WARN,
              "%s: Error retrieving drive diagnostic dump,manual retrieval may be necessary.\n",
              tag);
    } else if (c.dump_size == 0) {
      // The drive holds no dump after all: nothing to post.
      c.dump_active = 0;
      mutex_exit(&c.dump_mutex);
      un->dump_avail = 0;
      KOV_LOG(un, CL_WEX, 3, LOG_CONT, "%s: The drive reports an empty dump.\n", tag);
    } else {
      c.dump_ready = 1;
      mutex_exit(&c.dump_mutex);
      un->dump_avail = 0;
      pollwakeup(&KOV_pollhead, POLLIN_K);
    }
  }
  if (kov_exit_on(un)) log_msg(un, LOG_CONT, "%s: exit\n", tag);
  return 0;
}

int get_dump_info(unit* un) {
  static const char* const tag = "get_dump_info";
  constexpr size_t SAVE_LEN = sizeof(un->sense_data);
  auto* save = static_cast<uint8_t*>(kmem_alloc(SAVE_LEN, KM_NOSLEEP));
  if (save == nullptr) {
    KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: Error allocating save_sense.\n", tag);
    return ENOMEM;
  }
  std::memcpy(save, un->sense_data, SAVE_LEN);
  const uint8_t saved_cmd = un->cur_cmd;
  const dump_group* g = group_of(un);
  if (g == nullptr || !g->readable) {
    KOV_LOG(un, CL_WEX, 3, LOG_CONT, "%s: get_dump_info called for unsupported device.\n", tag);
    kmem_free(save, SAVE_LEN);
    return ENOTSUP;
  }
  const int64_t saved_resid = un->resid;
  uint32_t capacity = 0;
  un->dump_busy = 1;
  const int rc = read_capacity(un, *g, 1, &capacity);
  un->dump_busy = 0;
  un->resid = saved_resid;
  std::memcpy(un->sense_data, save, SAVE_LEN);
  un->cur_cmd = saved_cmd;
  un->curr_sns_bytes = SAVE_LEN;
  kmem_free(save, SAVE_LEN);
  if (rc != 0) return rc;

  kov_control_rec& c = slot();
  mutex_enter(&c.dump_mutex);
  c.dump_size = capacity;
  std::memset(c.dump_serial, 0, sizeof c.dump_serial);
  std::memcpy(c.dump_serial, un->serial, strnlen(un->serial, sizeof c.dump_serial - 1));
  c.dump_unit = un;
  c.dump_inst = un->instance;
  const uint32_t size = c.dump_size;
  mutex_exit(&c.dump_mutex);
  KOV_LOG(un, CL_WEX, 3, LOG_CONT, "%s: Dump size: %d\n", tag, int(size));
  KOV_LOG(un, CL_WEX, 3, LOG_CONT, "%s: Serial #:  %s\n", tag, un->serial);
  KOV_LOG(un, CL_WEX, 3, LOG_CONT, "%s: Instance:  %d\n", tag, int(un->instance));
  return 0;
}

// ---------------------------------------------------------------------------
// Retrieval and the daemon's fetch.
// ---------------------------------------------------------------------------

int read_dump(unit* un) {
  static const char* const tag = "read_dump";
  const dump_group* g = group_of(un);
  if (g == nullptr || !g->readable) return ENOTSUP;
  kov_control_rec& c = slot();

  const dump_busy_scope busy(un);
  uint32_t size = 0;
  int rc = read_capacity(un, *g, 0, &size);
  if (rc != 0) return rc;
  mutex_enter(&c.dump_mutex);
  const uint32_t posted = c.dump_size;
  if (size == 0) {
    empty_slot_locked();  // the drive no longer holds the dump
  } else {
    c.dump_size = size;  // a larger dump is posted again with its size
  }
  mutex_exit(&c.dump_mutex);
  if (size == 0 || size > posted) {
    KOV_LOG(un, CL_WEX, 1, LOG_WARN, "%s: The drive's dump is now %d bytes, was %d.\n", tag,
            int(size), int(posted));
    return size == 0 ? ENOENT : EOVERFLOW;
  }

  free_dump_buffer();
  c.dump_ptr = static_cast<uint8_t*>(kmem_zalloc(size, KM_NOSLEEP));
  if (c.dump_ptr == nullptr) {
    KOV_LOG(un, CL_BASE, 1, LOG_CONT, "%s: Error allocating dump space.\n", tag);
    return ENOMEM;
  }
  c.dump_alloc = size;
  KOV_LOG(un, CL_BASE, 10, LOG_CONT, "%s: Dump space allocated, size is %d\n", tag, int(size));
  for (uint32_t offset = 0; offset < size;) {
    const uint32_t chunk = std::min(DUMP_CHUNK, size - offset);
    KOV_LOG(un, CL_BASE, 10, LOG_CONT, "%s: Reading Buffer 0x%x, Offset %d, Bytes %d\n", tag,
            g->buffer_id, int(offset), int(chunk));
    rc = read_buffer(un, 0, g->data_mode, g->buffer_id, offset, chunk, c.dump_ptr + offset,
                     FKIOCTL);
    if (rc != 0) {
      free_dump_buffer();
      return rc;
    }
    offset += chunk;
  }
  KOV_LOG(un, CL_WEX, 3, LOG_CONT, "%s: Dump size: %d\n", tag, int(size));
  KOV_LOG(un, CL_WEX, 3, LOG_CONT, "%s: Instance:  %d\n", tag, int(un->instance));
  return 0;
}

int fetch_dump(unit* node_un, uint64_t uaddr, int copy_mode, const char* tag, bool* copy_fault) {
  kov_control_rec& c = slot();
  *copy_fault = false;
  mutex_enter(&c.dump_mutex);
  unit* du = c.dump_ready != 0 ? c.dump_unit : nullptr;
  const bool fetching = c.dump_fetching != 0;
  if (du != nullptr && !fetching) c.dump_fetching = 1;
  mutex_exit(&c.dump_mutex);
  if (du == nullptr) {
    KOV_LOG(node_un, CL_WEX, 1, LOG_CONT, "%s: No drive dump is posted.\n", tag);
    return ENOENT;
  }
  if (fetching) return EBUSY;  // one fetch at a time owns dump_ptr

  int rc = take_dump_unit(du, tag);
  if (rc == 0) {
    rc = read_dump(du);
    KOV_LOG(node_un, CL_WEX, 1, LOG_CONT,
            rc != 0 ? "%s: Failed reading drive dump." : "%s: Drive dump read successful.", tag);
    kov_control_release(du);
  }
  if (rc == 0) {
    if (ddi_copyout(c.dump_ptr, reinterpret_cast<void*>(static_cast<uintptr_t>(uaddr)),
                    c.dump_alloc, copy_mode) != 0) {
      *copy_fault = true;
      rc = EFAULT;
    } else {
      free_dump_buffer();
    }
  }
  mutex_enter(&c.dump_mutex);
  if (rc == 0) empty_slot_locked();
  c.dump_fetching = 0;
  mutex_exit(&c.dump_mutex);
  return rc;
}

bool dump_slot_drop(unit* un) {
  kov_control_rec& c = slot();
  mutex_enter(&c.dump_mutex);
  if (c.dump_unit != un) {
    mutex_exit(&c.dump_mutex);
    return true;
  }
  if (c.dump_fetching != 0) {
    mutex_exit(&c.dump_mutex);
    return false;
  }
  empty_slot_locked();
  c.dump_unit = nullptr;
  free_dump_buffer();
  mutex_exit(&c.dump_mutex);
  return true;
}

void dump_fetch_yield() {
  kov_control_rec& c = slot();
  mutex_enter(&c.dump_mutex);
  unit* du = c.dump_fetching != 0 ? c.dump_unit : nullptr;
  if (du != nullptr) {
    mutex_enter(&du->control_mutex);
    cv_broadcast(&du->control_cv);
    mutex_exit(&du->control_mutex);
  }
  mutex_exit(&c.dump_mutex);
}
