// Reservations: SCSI-2 RESERVE/RELEASE and persistent reservations
// (PERSISTENT RESERVE IN/OUT) under an 8-byte reservation key, the key
// generator, and the post-command hook that logs the holder of a
// conflicting reservation (log_reservation_conflict, declared with the
// other hooks in src/access/builders.h).
//
// Every routine runs with the unit's busy flags held and returns 0 or an
// errno.  No reservation key, ours or another host's, reaches a message
// in full: dumps and messages show its last two bytes only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "src/abi/tape_ioctl.h"
#include "src/core/unit.h"

// The service actions, the PR OUT request (pr_out_request) and the PR IN
// image (pr_in_image) are in src/abi/tape_ioctl.h.

// ---------------------------------------------------------------------------
// Routines.
// ---------------------------------------------------------------------------

// RESERVE(6) / RELEASE(6).  release sends nothing while the reservation is
// retained (res_retained) and still runs its hooks.
int reserve(unit* un, int sns);
int release(unit* un);
// PERSISTENT RESERVE IN with the service action of `img` byte 0; `img`
// is a pr_in_image (PR_IN_IMAGE_SIZE bytes).
int persist_reserve_in(unit* un, uint8_t* img, int sns);
// PERSISTENT RESERVE OUT of a request laid out as pr_out_request.
int persist_reserve_out(unit* un, const uint8_t* req, int sns);
// One PR OUT service action with its keys: the unit's key, the caller's
// (`key`, `skey`, each may be NULL), or for a registration a new key.
int handle_reservation(unit* un, int sa, int type, const uint8_t* key, const uint8_t* skey,
                       int sns);
// Register a new key and reserve (exclusive access); a failed reserve
// unregisters again.  persistent_release unregisters.
int persistent_reserve(unit* un, int sns);
int persistent_release(unit* un);
// READ KEYS (records pr_generation) or READ RESERVATION (the own-key
// check, power_reset, re-reserving an empty reservation while opening).
int read_reservation(unit* un, int sa, uint8_t* keyout, int sns);
// Registers a new key and clears every registration and reservation.
int clear_persist_reserve(unit* un);
// A dump laid out as dump_bytes lays it out, in which every reservation key
// at `keys` (offsets into `bytes`) shows only its last two bytes.
void dump_masked(unit* un, const char* label, std::span<const uint8_t> bytes,
                 std::span<const size_t> keys);
// A dump of a key under `label` that shows only its last two bytes.
void dump_key(unit* un, const char* label, const uint8_t key[PR_KEY_LEN]);
// One step of the 48-bit linear congruential generator held in x (high,
// middle, low 16-bit words); the high 32 bits, modulo n when n >= 1.
uint32_t gen_rand(uint32_t x[3], uint32_t n);
