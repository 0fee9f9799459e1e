// Busy flags.
//
// Per unit, every open, close, read, write and ioctl owns the device through
// two flags: `KOV_busy` (under unit_mutex) and then `control_busy` (under
// control_mutex).  Releasing clears control_busy first and KOV_busy last,
// each with a broadcast.  Read, write and ioctl wait for the flags
// interruptibly (a signal gives EINTR), close whatever signal comes; open
// never waits (EBUSY).
//
// Driver-wide, attach and detach serialise on `KOV_gbusy`.
//
// Every routine returns 0 or an errno; `tag` names the caller in messages.
#pragma once

#include <cstdint>

#include "src/core/unit.h"

// How a wait for a busy flag ends: by the flag only, or by a signal too.
enum class busy_wait : uint8_t { interruptible, uninterruptible };

// Waits for and takes both flags.  A signal during an interruptible wait
// gives EINTR with nothing left taken; an uninterruptible one always
// returns 0.
int kov_busy_enter(unit* un, const char* tag, busy_wait wait = busy_wait::interruptible);
// Releases both flags: control_busy first, KOV_busy last.
void kov_busy_exit(unit* un);

// The two halves, for entry points that act between them.
int kov_device_take(unit* un, const char* tag,  // KOV_busy
                    busy_wait wait = busy_wait::interruptible);
int kov_control_take(unit* un, const char* tag,  // control_busy
                     busy_wait wait = busy_wait::interruptible);
void kov_control_release(unit* un);
// Clears KOV_busy; with `state` given, that node state becomes closed in
// the same hold of unit_mutex.
void kov_device_release(unit* un, uint8_t* state = nullptr);

// Open's attempt at the device: never waits.  EBUSY when unit_mutex is held
// elsewhere, KOV_busy is set or the node state `state` is not closed; on
// success KOV_busy is set and the node state is opening.  `state` is NULL
// for the pseudo nodes, which are opened without the busy test.
int kov_open_try(unit* un, uint8_t* state, const char* tag);

// The configuration busy flag of attach and detach (no signal ends it).
void kov_gbusy_enter(const char* tag);
void kov_gbusy_exit(const char* tag);
