// Recovery after a unit attention or a path switch: the mode page resend,
// and the bounded tries of the recovery commands of both.
#pragma once

#include <cstdint>

#include "src/core/unit.h"

// Sends the unit's mode settings to the drive again after a reset or a
// path switch, in the fixed order of the mode pages (encryption page 0x25,
// time of day and recovery limits, the device configuration page 0x10
// with block size, compression and buffered mode, data compression, the
// medium flags page 0x23, the data safe mode and logical block protection
// subpages).  0, or the errno of the first step that failed; the later
// steps are then not sent.
int resend_mode_sel(unit* un);

// The last command's packet reason says the path is gone (incomplete,
// transport error, aborted): a recovery command is not tried again on it.
bool kov_path_dead(const unit* un);

// How a series of tries of one recovery command ended.
struct recovery_try {
  int rc = 0;         // of the last try
  bool dead = false;  // ended by a dead path
};

// Sends a recovery command until it succeeds, at most `tries` times, and
// stops at once on a dead path.  `send` returns 0 or an errno.
template <class F>
recovery_try kov_try(const unit* un, int tries, F send) {
  recovery_try t;
  for (int i = 0; i < tries; ++i) {
    t.rc = send();
    if (t.rc == 0) return t;
    if (kov_path_dead(un)) {
      t.dead = true;
      return t;
    }
  }
  return t;
}
