// The ioctl command code, and what every header of the shared ABI builds
// its records and codes with.
//
// A command code is an unsigned 32-bit value:
//   bit 31      "in": the caller passes a record to the driver
//   bit 30      "out": the driver returns a record to the caller
//   bit 29      no data
//   bits 23-16  the size byte: the record size modulo 256
//   bits 15-8   the group letter
//   bits 7-0    the number within the group
// The platform codes (MTIOCTOP, MTIOCGET, MTIOCGETDRIVETYPE, USCSICMD) carry
// neither direction nor size; their handlers copy their records themselves.
//
// Every code with a record is written as the value it has and checked at
// compile time against its record: ioc_code<record>(value) fails the build
// when the size byte is not the record's size modulo 256, and ioc_none(value)
// when a no-data code has direction or size bits.
//
// Records are plain structs of fixed-width fields with explicit padding, so
// that each has the same size and offsets whichever data model compiles it
// (checked below every record, and by a 32-bit build of these headers).  A
// record that holds a long or a user address has two structs: the LP64
// layout under the record's name and the ILP32 layout of a 32-bit caller
// with the suffix 32.  A user address is a uint64_t (LP64) or uint32_t
// (ILP32), never a pointer of the compiling program.  Integers are in host
// byte order unless a field says big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t KOV_IOC_IN = 0x80000000u;
constexpr uint32_t KOV_IOC_OUT = 0x40000000u;
constexpr uint32_t KOV_IOC_NONE = 0x20000000u;
constexpr uint32_t KOV_IOC_DIRS = KOV_IOC_IN | KOV_IOC_OUT;

constexpr bool ioc_dir_in(uint32_t code) { return (code & KOV_IOC_IN) != 0; }
constexpr bool ioc_dir_out(uint32_t code) { return (code & KOV_IOC_OUT) != 0; }
constexpr bool ioc_no_data(uint32_t code) { return (code & KOV_IOC_NONE) != 0; }
// A record crosses (either direction bit): the entry copies it in.
constexpr bool ioc_has_record(uint32_t code) { return (code & KOV_IOC_DIRS) != 0; }
constexpr uint8_t ioc_size_byte(uint32_t code) { return static_cast<uint8_t>(code >> 16); }
constexpr uint8_t ioc_group(uint32_t code) { return static_cast<uint8_t>(code >> 8); }
constexpr uint8_t ioc_number(uint32_t code) { return static_cast<uint8_t>(code); }

// The code of a command whose record is `Rec`; a compile-time error when the
// size byte of `code` does not match the record or no direction bit is set.
template <typename Rec>
consteval uint32_t ioc_code(uint32_t code) {
  if (!ioc_has_record(code) || ioc_no_data(code)) throw "a code with a record has a direction bit";
  if (ioc_size_byte(code) != sizeof(Rec) % 256) throw "the size byte does not match the record";
  return code;
}

// The code of a command without a record.
consteval uint32_t ioc_none(uint32_t code) {
  if (ioc_has_record(code) || !ioc_no_data(code) || ioc_size_byte(code) != 0) {
    throw "a no-data code has only bit 29";
  }
  return code;
}

// A 64-bit field as a 32-bit caller lays it out: 4-byte aligned, so that an
// ILP32 record holds it where the 32-bit compiler puts it.
typedef uint64_t uint64_a4_t __attribute__((aligned(4)));
static_assert(alignof(uint64_a4_t) == 4 && sizeof(uint64_a4_t) == 8);

// A 32-bit field of a record of odd size (no tail padding).
typedef uint32_t uint32_a1_t __attribute__((aligned(1)));
static_assert(alignof(uint32_a1_t) == 1 && sizeof(uint32_a1_t) == 4);

// Layout checks: a field at its offset with its width, a record at its size.
#define KOV_ABI_FIELD(T, f, off, width)                                                    \
  static_assert(offsetof(T, f) == (off) && sizeof(T::f) == (width), #T "::" #f " layout")
#define KOV_ABI_SIZE(T, n) static_assert(sizeof(T) == (n), #T " size")
