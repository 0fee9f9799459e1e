// Reservations: SCSI-2 RESERVE/RELEASE and persistent reservations
// (PERSISTENT RESERVE IN/OUT) under an 8-byte reservation key, the key
// generator, and the post-command hook that logs the holder of a
// conflicting reservation (log_reservation_conflict, declared with the
// other hooks in src/builders.h).
//
// Every routine runs with the unit's busy flags held and returns 0 or an
// errno.  No reservation key, ours or another host's, reaches a message
// in full: dumps and messages show its last two bytes only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/unit.h"

// PR OUT service actions and the reservation type used.
constexpr int PR_REGISTER = 0;
constexpr int PR_RESERVE = 1;
constexpr int PR_RELEASE = 2;
constexpr int PR_CLEAR = 3;
constexpr int PR_PREEMPT = 4;
constexpr int PR_PREEMPT_ABORT = 5;
constexpr int PR_REGISTER_IGNORE = 6;
constexpr int PR_TYPE_EXCLUSIVE = 3;
// PR IN service actions.
constexpr int PR_READ_KEYS = 0;
constexpr int PR_READ_RESERVATION = 1;
constexpr int PR_REPORT_CAPABILITIES = 2;
constexpr int PR_READ_FULL_STATUS = 3;

constexpr size_t PR_KEY_LEN = 8;

// ---------------------------------------------------------------------------
// The PR OUT request (also the record of the PR OUT pass-through ioctl):
// the same 27 bytes in both data models.
// ---------------------------------------------------------------------------
constexpr size_t PR_OUT_LIST_LEN = 24;  // the parameter list sent

struct pr_out_request {
  uint8_t service_action;
  uint8_t reserved;
  uint8_t type;                // low 4 bits; the scope is always 0
  uint8_t key[PR_KEY_LEN];     // the parameter list: reservation key,
  uint8_t sa_key[PR_KEY_LEN];  // service action reservation key,
  uint8_t zero[8];             // and 8 bytes of zeros
};
constexpr size_t PR_OUT_REQ_SIZE = 27;
constexpr size_t PR_OUT_LIST_OFFSET = 3;
static_assert(sizeof(pr_out_request) == PR_OUT_REQ_SIZE);
static_assert(offsetof(pr_out_request, type) == 2);
static_assert(offsetof(pr_out_request, key) == PR_OUT_LIST_OFFSET);
static_assert(offsetof(pr_out_request, sa_key) == 11);
static_assert(offsetof(pr_out_request, zero) + sizeof(pr_out_request::zero) ==
              PR_OUT_LIST_OFFSET + PR_OUT_LIST_LEN);

// ---------------------------------------------------------------------------
// The PR IN image (also the record of the PR IN pass-through ioctl): the
// service action, the 8-byte parameter data header as the device sent it
// (PR generation and additional length, big-endian) and at most 960 bytes
// of parameter data.  Bytes the routine does not fill stay as the caller
// left them.
// ---------------------------------------------------------------------------
constexpr size_t PR_IN_HEADER_LEN = 8;
constexpr size_t PR_IN_DATA_MAX = 960;
constexpr uint32_t PR_IN_ALLOC = PR_IN_HEADER_LEN + PR_IN_DATA_MAX;  // 968

// The 64-bit layout: the driver's own images and 64-bit callers.
struct pr_in_image {
  uint8_t service_action;
  uint8_t header[PR_IN_HEADER_LEN];
  uint8_t pad[7];
  uint8_t data[PR_IN_DATA_MAX];
  uint8_t tail[160];  // not used here; copied whole by the ioctl entry
};
constexpr size_t PR_IN_IMAGE_SIZE = 1136;
constexpr size_t PR_IN_HEADER_OFFSET = 1;
constexpr size_t PR_IN_DATA_OFFSET = 16;
static_assert(sizeof(pr_in_image) == PR_IN_IMAGE_SIZE);
static_assert(offsetof(pr_in_image, header) == PR_IN_HEADER_OFFSET);
static_assert(offsetof(pr_in_image, data) == PR_IN_DATA_OFFSET);

// The 32-bit layout (callers of the 32-bit data model).
struct pr_in_image32 {
  uint8_t service_action;
  uint8_t header[PR_IN_HEADER_LEN];
  uint8_t pad[3];
  uint8_t data[PR_IN_DATA_MAX];
};
constexpr size_t PR_IN_IMAGE32_SIZE = 972;
constexpr size_t PR_IN_DATA32_OFFSET = 12;
static_assert(sizeof(pr_in_image32) == PR_IN_IMAGE32_SIZE);
static_assert(offsetof(pr_in_image32, header) == PR_IN_HEADER_OFFSET);
static_assert(offsetof(pr_in_image32, data) == PR_IN_DATA32_OFFSET);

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
// One step of the 48-bit linear congruential generator held in x (high,
// middle, low 16-bit words); the high 32 bits, modulo n when n >= 1.
uint32_t gen_rand(uint32_t x[3], uint32_t n);
