// Drive diagnostic dumps: the READ BUFFER and WRITE BUFFER builders, the
// detection of a dump in the sense, its hand-off to the monitor daemon
// through the dump slot of KOV_control, and the retrieval of the whole dump
// in 64 KiB pieces for the daemon's fetch.
//
// The dump slot (the dump members of KOV_control, under dump_mutex) holds
// one posted dump at a time: dump_retrieval fills it, the fetch empties it.
// dump_available and dump_retrieval, the sense analysis's and the hook
// block's entries, are declared with the hooks in src/access/builders.h.
#pragma once

#include <cstdint>

#include "src/core/unit.h"

// Bytes of one READ BUFFER of the dump.
constexpr uint32_t DUMP_CHUNK = 65536;
// The buffer descriptor (READ BUFFER mode 3): offset boundary, then the
// 24-bit capacity.
constexpr uint32_t BUFFER_DESCRIPTOR_LEN = 4;
// Largest count of one READ BUFFER or WRITE BUFFER: its 24-bit CDB field.
constexpr uint32_t BUFFER_COUNT_MAX = 0xFFFFFF;

// WRITE BUFFER of `length` bytes from `data`, a caller's address copied in
// with `copy_mode` (FKIOCTL: a kernel address).  EINVAL for a length the
// CDB cannot carry, nothing sent.
int write_buffer(unit* un, int mode, int buffer_id, uint32_t offset, uint32_t length,
                 const void* data, int copy_mode);
// READ BUFFER of `length` bytes to `dest` (copied out with `copy_mode`; a
// fault is EFAULT).  `flags` is the builder's flag word.  EINVAL for a
// length the CDB cannot carry, nothing sent.
int read_buffer(unit* un, int flags, int mode, int buffer_id, uint32_t offset, uint32_t length,
                void* dest, int copy_mode);

// The size, serial number and instance of the drive's dump into the slot;
// the sense, the residual and cur_cmd of the command that triggered it are
// kept.  0, ENOMEM, ENOTSUP (no dump descriptor on this model) or the READ
// BUFFER's errno.
int get_dump_info(unit* un);
// Reads the dump of `un` into dump_ptr (dump_size bytes, sized again from
// the drive).  0, ENOTSUP, ENOMEM, the READ BUFFER's errno; EOVERFLOW when
// the dump has grown past the posted size (the new size is posted, nothing
// is read); ENOENT when the drive has no dump any more (the posting is
// withdrawn).
int read_dump(unit* un);

// The fetch of the posted dump into the caller's buffer at `uaddr` (copied
// with `copy_mode`), as IOC_GET_DUMP serves it: waits (interruptibly) for
// the dump unit's control_busy, reads the dump, copies dump_size bytes and
// empties the slot.  0, ENOENT (nothing posted), EBUSY (another fetch
// runs), EINTR, EAGAIN (a key request waits: the daemon serves it first
// and fetches again), EFAULT, or read_dump's errno; on every failure but
// ENOENT the dump stays posted.
// *copy_fault is set when the copy to the caller failed.
int fetch_dump(unit* node_un, uint64_t uaddr, int copy_mode, const char* tag, bool* copy_fault);

// A unit that goes away (detach) takes its posted dump with it.  False
// when its dump is being fetched: the unit must stay.
bool dump_slot_drop(unit* un);

// Wakes a fetch that waits for the dump unit's command to end, so that it
// gives way to the key request just posted.
void dump_fetch_yield();
