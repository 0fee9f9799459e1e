// Dynamic runtime attributes (vendor command 0xD2) and the recommended
// access order commands (MAINTENANCE IN/OUT, service action 0x1D), with
// the records the access-order ioctls pass to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "src/abi/tape_ioctl.h"
#include "src/core/unit.h"

// ---------------------------------------------------------------------------
// Runtime attributes.
// ---------------------------------------------------------------------------

// The attribute lists: an 8-byte head, then seven attributes, each a 9-byte
// header and its value.
constexpr size_t ATTR_LIST_HEAD = 8;
constexpr size_t ATTR_HEADER_LEN = 9;
constexpr size_t ATTR_COUNT = 7;
constexpr size_t ATTR_VALUES_LEN = 32 + 4 + 32 + 16 + 32 + 16 + 16;
constexpr size_t ATTR_SET_LIST_LEN = ATTR_LIST_HEAD + ATTR_COUNT * ATTR_HEADER_LEN + ATTR_VALUES_LEN;
constexpr size_t ATTR_CLEAR_LIST_LEN = ATTR_LIST_HEAD + ATTR_COUNT * ATTR_HEADER_LEN;
constexpr size_t ATTR_BUFFER_LEN = 2048;  // the kernel buffer the lists are built in
static_assert(ATTR_SET_LIST_LEN == 219);
static_assert(ATTR_CLEAR_LIST_LEN == 71);

// Sends the seven host attributes for the path record `path` (an index of
// scsi_path; EINVAL beyond the table, nothing sent).
int set_initiator_attributes(unit* un, uint32_t path);
// Sends the seven attributes with no values (clears them).
int clear_initiator_attributes(unit* un);

// ---------------------------------------------------------------------------
// Recommended access order.  The records of the QUERY_RAO_INFO, GENERATE_RAO
// and RECEIVE_RAO ioctls (query_rao_info_t, generate_rao_t, receive_rao_t
// and their 32-bit forms) are in src/abi/tape_ioctl.h.
// ---------------------------------------------------------------------------

// The UDS list of GENERATE_RAO: an 8-byte header, then 32-byte descriptors.
constexpr uint32_t RAO_LIST_HEADER_LEN = 8;
constexpr uint32_t RAO_UDS_DESC_LEN = 32;
// The longest list the driver handles: as many descriptors as a drive can
// report (a 16-bit count).  Also the cap of the host-memory trial of
// query_rao_info and of the RECEIVE_RAO length.
constexpr uint32_t RAO_MAX_UDS = 0xFFFF;
constexpr uint32_t RAO_LIST_MAX = RAO_LIST_HEADER_LEN + RAO_MAX_UDS * RAO_UDS_DESC_LEN;
// The response of the RAO information request.
constexpr uint32_t RAO_INFO_LEN = sizeof(query_rao_info_t);

// The drive's access-order limits into `rec` (max_uds_num, max_uds_size,
// max_host_uds_num; only when the command succeeds).  ENOMEM when the host
// cannot hold a list of that size.
int query_rao_info(unit* un, query_rao_info_t* rec);
// Sends the UDS list `list` (rec->length bytes of it; the caller's copy in
// a kernel buffer) after converting its header word and every descriptor
// to big-endian in place.  EINVAL, with nothing sent or converted, for a
// length below the header, not a whole number of descriptors, above
// RAO_LIST_MAX or above list.size().
int generate_rao(unit* un, const generate_rao_t* rec, std::span<uint8_t> list);
// Reads rec->length bytes of the recommended order, from list offset
// rec->rrao_list_offset, into `dest` (on success only).  EINVAL, nothing
// sent, for a length above RAO_LIST_MAX or above dest.size().
int receive_rao_list(unit* un, const receive_rao_t* rec, std::span<uint8_t> dest);
