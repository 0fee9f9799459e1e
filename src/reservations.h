// Reservations: SCSI-2 RESERVE/RELEASE and persistent reservations
// (PERSISTENT RESERVE IN/OUT) under an 8-byte reservation key, the key
// generator, and the post-command hook that logs the holder of a
// conflicting reservation (log_reservation_conflict, declared with the
// other hooks in src/builders.h).
//
// Every routine runs with the unit's busy flags held and returns 0 or an
// errno.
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
constexpr int PR_READ_FULL_STATUS = 3;

// The PR OUT request (27 bytes): byte 0 service action, byte 2 type,
// bytes 3-26 the parameter list (reservation key, service action key,
// zeros).
constexpr size_t PR_OUT_REQ_SIZE = 27;

int reserve(unit* un, int sns);
int release(unit* un);
// `img` is a PR IN image in the 64-bit layout (src/reservations.cc says
// how it is laid out); byte 0 holds the service action.
int persist_reserve_in(unit* un, uint8_t* img, int sns);
int persist_reserve_out(unit* un, const uint8_t* req, int sns);
int handle_reservation(unit* un, int sa, int type, const uint8_t* key, const uint8_t* skey,
                       int sns);
int persistent_reserve(unit* un, int sns);
int persistent_release(unit* un);
int read_reservation(unit* un, int sa, uint8_t* keyout, int sns);
int clear_persist_reserve(unit* un);
// One step of the 48-bit linear congruential generator held in x (high,
// middle, low 16-bit words); the high 32 bits, modulo n when n >= 1.
uint32_t gen_rand(uint32_t x[3], uint32_t n);
