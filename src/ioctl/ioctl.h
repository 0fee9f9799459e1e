// The ioctl entry and what its handlers share.
//
// KOV_ioctl (src/ioctl/entry.cc) maps the device number to the unit, takes
// the unit's two busy flags for the whole call, finds the code in
// KOV_ioc_list, applies the node gate and the caller's needs, copies the
// record into the unit's ioctl area (un->ioctl_buf), runs the row's handler
// and, on success, copies the record back.  Every exit after the busy flags
// are taken releases them in one place.
//
// A handler works on the record in the ioctl area (ioc_load / ioc_store)
// and returns 0 or an errno.  The layout of a record follows the caller's
// data model (ioc_call::ilp32), whichever code was sent.  A record the
// handler copies itself (the platform's tape requests, data at a record's
// pointer) goes through ioc_copyin / ioc_copyout, which give EFAULT with the
// copy's message and no failure line.
//
// The handlers are bound in one table indexed by the row's ioc_handler
// (src/ioctl/handlers.cc); a row whose handler is not bound is answered as a
// code without a handler (EINVAL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/ddi/ddi.h"
#include "src/abi/ioc_table.h"
#include "src/core/unit.h"

// The ioctl entry point of every node.  `cmd` is the unsigned 32-bit code;
// `rvalp` is never written.
int KOV_ioctl(dev_t dev, uint32_t cmd, intptr_t arg, int mode, cred_t* cred, int* rvalp);

// Calls of the entry since load (the exit trace prints it).
extern uint64_t ioctl_count;

// One call as its handler sees it.
struct ioc_call {
  unit* un;
  uint32_t cmd;
  const ioc_row* row;
  intptr_t arg;  // the caller's argument: the record's address
  int mode;      // open flags and data model, handed to every copy
  // The tape operation's name for the failure line (STIOC_TAPE_OP).
  const char* op_name = nullptr;
  // Cleared by a handler that has reported its own copy fault: the common
  // end then writes no failure line.
  bool failure_line = true;

  bool ilp32() const { return (mode & DATAMODEL_MASK) == DATAMODEL_ILP32; }
  // The node was opened for writing.
  bool writable() const { return (un->oflag & FWRITE) != 0; }
  bool privileged() const { return un->caller_priv == 0; }
};

using ioc_fn = int (*)(ioc_call& c);

// The handler bound to an ioc_handler; nullptr where none is bound.
ioc_fn ioc_bound(ioc_handler h);

// --- the record in the ioctl area ---
template <class T>
T ioc_load(const unit* un) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(unit::ioctl_buf));
  T rec;
  std::memcpy(&rec, un->ioctl_buf, sizeof rec);
  return rec;
}
template <class T>
void ioc_store(unit* un, const T& rec) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(unit::ioctl_buf));
  std::memcpy(un->ioctl_buf, &rec, sizeof rec);
}

// Copies between a caller's address and the driver for a handler that
// moves a record itself: 0, or EFAULT after the message ("%s:
// ddi_copyin failure, cmd %llx, rc %d\n", or `fmt` for the copy-out) with
// the failure line suppressed.
int ioc_copyin(ioc_call& c, uint64_t uaddr, void* dst, size_t n);
int ioc_copyout(ioc_call& c, const void* src, uint64_t uaddr, size_t n,
                const char* fmt = "%s: ddi_copyout failure, cmd %llx, rc %d\n");

// A copy to the caller's data (at a record's pointer) whose fault ends the
// command through the common end: EFAULT after "%s: ddi_copyout failure,
// cmd %llx, rc %d\n", the failure line kept.
int ioc_copyout_data(ioc_call& c, const void* src, uint64_t uaddr, size_t n);

// A caller's address as its record holds it: 32 bits zero-extended for an
// ILP32 caller, else 64.
inline uint64_t ioc_user_address(const ioc_call& c, uint32_t ilp32, uint64_t lp64) {
  return c.ilp32() ? uint64_t{ilp32} : lp64;
}
inline void* ioc_user_pointer(uint64_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }

// The privilege test of the commands and record forms that change
// driver-wide state or another host's access: EPERM with the command's
// refusal ("%s: cmd 0x%x (%s) needs a privileged caller.\n", or the
// command's own text).
int ioc_need_priv(ioc_call& c);

// The FWRITE test of the commands that write, erase, format or unprotect
// the medium: EACCES with "%s: Device not opened for writing.\n".
int ioc_need_write(ioc_call& c, const char* tag);

// Trace tag of the entry and its handlers.
inline constexpr const char IOC_TAG[] = "_ioctl";
