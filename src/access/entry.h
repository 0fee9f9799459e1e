// The entry points of the special files: open, close, read, write and
// poll, and the strategy path of the data transfers.
//
// Each runs in the caller's thread.  Open never waits for the unit (EBUSY
// at once); close, read and write wait interruptibly for the unit's two
// busy flags (src/core/busy.h) and hold them to their end.
#pragma once

#include "platform/ddi/ddi.h"
#include "platform/scsa/scsa.h"
#include "src/core/unit.h"

// --- open (src/access/open.cc, src/access/open_prepare.cc) ---
// May rewrite *devp to the device number of the path the open chose.
int KOV_open(dev_t* devp, int flag, int otyp, cred_t* credp);

// --- close (src/access/close.cc) ---
int KOV_close(dev_t dev, int flag, int otyp, cred_t* credp);

// --- read, write and poll (src/access/read_write.cc) ---
int KOV_read(dev_t dev, struct uio* uiop, cred_t* credp);
int KOV_write(dev_t dev, struct uio* uiop, cred_t* credp);
int KOV_chpoll(dev_t dev, short events, int anyyet, short* reventsp, pollhead** phpp);

// --- strategy path (src/engine/strategy.cc) ---
// The physio strategy routine: runs one piece on the buffer's unit and
// completes the buffer.  Always 0; the outcome is in the buffer.
int io_strategy(buf* bp);
// The physio clamp: lowers b_bcount to the unit's max_xfrsz.
void KOV_minphys(buf* bp);
// KOV_strategy(unit, buf) is declared in src/engine/engine.h.
