// The command descriptor's life: creation of a command's buffer and packet,
// issue through the transport loop, and teardown.
//
// A command builder fills the unit's scsi_data (opcode, CDB length,
// direction, data length, sense mode, the CDB in pkt_cdbp, copy_cdb and the
// overrides it wants), calls issue_cmd, reads the data on success, calls
// destroy_cmd and clears copy_cdb and any override it set.  The caller holds
// the unit's busy flags; nothing here takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/scsa/scsa.h"
#include "src/core/unit.h"

// ---------------------------------------------------------------------------
// Timeout classes and motion commands.
// ---------------------------------------------------------------------------

// Timeout of every command of a unit without the tape function (seconds).
constexpr int KOV_NOTAPE_TIMEOUT = 900;

// The timeout class of an opcode on a model: its row's class
// (src/engine/opcodes.h), the write class for RESERVE (0x16) and
// PERSISTENT RESERVE OUT (0x5F) on the current enterprise family.
timeout_class kov_timeout_class(uint8_t opcode, uint8_t model_code);

// Opcodes that become the unit's last_motion_cmd.
bool kov_motion_cmd(uint8_t opcode);

// ---------------------------------------------------------------------------
// CDB areas.
// ---------------------------------------------------------------------------

// The scratch CDB is never smaller than this, whatever the command's length.
constexpr size_t KOV_MIN_CDB_SCRATCH = 16;
// Longest CDB a command may have: the unit's CDB build area.
constexpr size_t KOV_MAX_CMD_CDB = KOV_CDB_AREA;
// Status area of packets on an adapter with auto request sense.
constexpr int KOV_ARQ_STATUS_LEN = sizeof(KOV_arq_status_t);

// ---------------------------------------------------------------------------
// Creation, issue and teardown.
// ---------------------------------------------------------------------------

// Runs the command the unit's scsi_data describes: creates it (once more 90
// seconds later if that fails), applies the CDB, timeout and flag overrides
// and returns the transport loop's errno.  A failed creation returns its
// errno (EINVAL for MAINTENANCE IN, 0xA3).
int issue_cmd(unit* un);

// Creates a command's buffer and packet: 0, EINVAL (CDB length 0 or longer
// than the build area), ENOMEM or EFAULT.  On success *bufpp and *pktpp are
// set; on failure both are NULL and nothing stays allocated.
int create_cmd(unit* un, int cmd_type, buf** bufpp, scsi_pkt** pktpp, uint8_t cmd, uint8_t cdblen,
               uint64_t bflags, uint32_t datalen);

// Frees the buffer, then the packet, unless a recovery step already did
// (destroy_pkt_invalid1, then destroy_pkt_invalid2: the first teardown that
// sees a flag clears it and frees nothing).
void destroy_cmd(unit* un, buf** bufpp, scsi_pkt** pktpp);

// Free one buffer or one packet and set the caller's pointer to NULL; a
// NULL pointer or a pointer to NULL is traced and otherwise ignored.
void kov_destroy_buf(unit* un, buf** bufpp);
void kov_destroy_pkt(unit* un, scsi_pkt** pktpp);
