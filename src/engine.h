// The transport and completion loop: runs one command packet to its end.
#pragma once

#include "platform/scsa/scsa.h"
#include "src/unit.h"

// Transports the packet (its buffer is the packet's private pointer), waits
// for its completion and decodes the outcome into 0 or an errno under the
// sense mode `snsmode` (NOCHK_SNS ... POST_SNS).  Records last_pkt_reason,
// last_status, pkt_resid and resid.
int io_start(unit* un, scsi_pkt* pkt, int snsmode);

// Completion routine of every packet: completes the packet's buffer and
// does nothing else.  Runs in the adapter's completion context.
void io_done(scsi_pkt* pkt);
