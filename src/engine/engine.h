// The transport and completion loop: runs one command packet to its end.
#pragma once

#include <cstdint>

#include "platform/scsa/scsa.h"
#include "src/core/unit.h"

// Attempt budgets of a command when the unit's working setting is 0 (a
// unit made without attach): the defaults of the configuration properties
// "max-busy-retry", "max-drv-retry" and "max-smc-retry".
constexpr uint32_t KOV_DFLT_MAX_BUSY_RETRY = 3002;
constexpr uint32_t KOV_DFLT_MAX_DRV_RETRY = 302;
constexpr uint32_t KOV_DFLT_MAX_SMC_RETRY = 152;

// Commands run by io_start since load (the sequence number of trace lines).
extern uint64_t cmd_seq;

// Transports the packet (its buffer is the packet's private pointer), waits
// for its completion and decodes the outcome into 0 or an errno under the
// sense mode `snsmode` (NOCHK_SNS ... POST_SNS): BUSY and overrun answers
// and retryable senses are tried again within the unit's budgets, a CHECK
// CONDITION goes through the sense analysis (with a REQUEST SENSE of its
// own on an adapter without auto request sense), the enterprise drives'
// SIM/MIM log page is read when announced, and a path fault may switch the
// unit to another path.  Records last_pkt_reason, last_status, pkt_resid,
// resid and the statistics.
int io_start(unit* un, scsi_pkt* pkt, int snsmode);

// Completion routine of every packet: completes the packet's buffer and
// does nothing else.  Runs in the adapter's completion context.
void io_done(scsi_pkt* pkt);

// Switches the unit to another path and re-issues the failed command
// (cur_cmd, the descriptor).  0 when the command was settled on a new path;
// else an errno, the unit unchanged.  path_changed is 1 when the command is
// settled on a path.
int change_path(unit* un);

// The strategy path: runs one READ or WRITE buffer on the unit
// (src/engine/strategy.cc); the errno ends up in the buffer and in last_errno.
int KOV_strategy(unit* un, buf* bp);
