// The decision table of sense analysis by sense key, as data.
#include <cerrno>
#include <iterator>

#include "src/core/models.h"
#include "src/engine/sense.h"

namespace {

using M = sense_match;
using B = sense_budget;
using C = sense_count;
using P = sense_proc;

// ABORTED COMMAND rows share their side effects.
constexpr uint8_t FX_ABORTED = FX_CHGDEF | FX_FAILOVER;

// Rows in matching order: within a key the first row that takes the sense
// wins; the last row of every key takes whatever is left.
constexpr sense_rule kRules[] = {
    {KEY_NO_SENSE, M::changer_node, 0, EIO, B::zero, C::none, 0, P::none},
    {KEY_NO_SENSE, M::any, 0, 0, B::keep, C::none, FX_EOT_FROM_EOM, P::no_sense},
    {KEY_RECOVERED_ERROR, M::deferred, 0, EIO, B::retry, C::soft, 0, P::recovered},
    {KEY_RECOVERED_ERROR, M::any, 0, 0, B::zero, C::soft, 0, P::recovered},
    {KEY_NOT_READY, M::code, 0x0401, EIO, B::retry, C::none, FX_NOT_READY, P::none},
    {KEY_NOT_READY, M::any, 0, EIO, B::zero, C::none, FX_NOT_READY | FX_FAILOVER_CODE, P::none},
    {KEY_MEDIUM_ERROR, M::any, 0, EIO, B::zero, C::hard, FX_EOT_FROM_EOM, P::none},
    {KEY_HARDWARE_ERROR, M::deferred, 0, EIO, B::retry, C::hard, 0, P::none},
    {KEY_HARDWARE_ERROR, M::any, 0, EIO, B::zero, C::hard, FX_FAILOVER, P::none},
    {KEY_ILLEGAL_REQUEST, M::any, 0, EINVAL, B::zero, C::soft, FX_FAILOVER_CODE, P::none},
    {KEY_UNIT_ATTENTION, M::any, 0, EIO, B::keep, C::none, 0, P::unit_attention},
    {KEY_DATA_PROTECT, M::code, 0x2700, EACCES, B::zero, C::hard, 0, P::none},
    {KEY_DATA_PROTECT, M::any, 0, EIO, B::zero, C::hard, 0, P::none},
    {KEY_BLANK_CHECK, M::any, 0, EIO, B::zero, C::soft, FX_EOT_FROM_EOM, P::none},
    {KEY_VENDOR_UNIQUE, M::any, 0, EIO, B::zero, C::hard, 0, P::none},
    {KEY_COPY_ABORTED, M::any, 0, EIO, B::zero, C::hard, 0, P::none},
    {KEY_ABORTED_COMMAND, M::code, 0x4400, EIO, B::zero, C::hard, FX_ABORTED, P::none},
    {KEY_ABORTED_COMMAND, M::code, 0x0002, ENOSPC, B::zero, C::hard, FX_ABORTED, P::none},
    {KEY_ABORTED_COMMAND, M::any, 0, EIO, B::zero, C::hard, FX_ABORTED, P::none},
    {KEY_EQUAL, M::any, 0, EIO, B::zero, C::hard, 0, P::none},
    {KEY_VOLUME_OVERFLOW, M::any, 0, ENOSPC, B::zero, C::soft, 0, P::none},
    {KEY_MISCOMPARE, M::code, 0x0115, EINVAL, B::zero, C::none, 0, P::none},
    {KEY_MISCOMPARE, M::any, 0, 0, B::zero, C::none, 0, P::none},
    {KEY_RESERVED, M::any, 0, EIO, B::zero, C::hard, 0, P::none},
};

// Checked at compile time: find_sense_rule takes the first fitting row, so a key's catch-all must
// close its group, or rows after it would never be reached.
static_assert(sense_rules_complete(kRules), "a sense key without its rows together or its catch-all");

// Changer-node senses that ask for a path switch, by model.
struct failover_code {
  uint8_t key;
  uint16_t code;
  model_set models;
};
constexpr model_set kAllModels = model_range(0, 127);
// All three columns must agree. Key KEY_ILLEGAL_REQUEST with code 0x2000 counts for model 15
// alone, while 0x2500 counts for the whole of kAllModels. The two keys listed are those whose
// catch-all rows in kRules carry FX_FAILOVER_CODE.
constexpr failover_code kFailoverCodes[] = {
    {KEY_NOT_READY, 0x0400, kAllModels},
    {KEY_ILLEGAL_REQUEST, 0x2500, kAllModels},
    {KEY_ILLEGAL_REQUEST, 0x2000, model_codes({15})},
};

constexpr model_set kChgdefModels = model_codes({5, 9, 10, 20, 25, 34, 42, 43});

// Tests a row's condition only; the caller has already compared the key. The row's code column is
// read under M::code alone, so the 0 in other rows is a filler and matches nothing.
bool takes(const sense_rule& r, const sense_view& s, bool changer) {
  switch (r.match) {
    case M::any: return true;
    case M::code: return s.code() == r.code;
    case M::deferred: return s.deferred;
    case M::not_deferred: return !s.deferred;
    // Depends on the node the caller names, not on the sense data, so the same sense can take
    // different rows on different nodes.
    case M::changer_node: return changer;
  }
  // Reached only by a match value outside the enumerators; such a row takes nothing.
  return false;
}

}  // namespace

// Walks the table from the top. KEY_ABORTED_COMMAND with code 0x0002 is refused by the 0x4400 row
// and taken by the next one, giving ENOSPC; with code 0x1234 it falls to the catch-all, giving
// EIO. The pointer refers to the constant table, so the caller never frees it.
const sense_rule* find_sense_rule(const sense_view& s, bool changer) {
  for (const sense_rule& r : kRules) {
    if (r.key == s.key && takes(r, s, changer)) return &r;
  }
  // A key that no row names ends here, so callers must be ready for null.
  return nullptr;
}

bool sense_failover_code(uint8_t key, uint16_t code, uint8_t model_code) {
  for (const failover_code& f : kFailoverCodes) {
    if (f.key == key && f.code == code && in_set(f.models, model_code)) return true;
  }
  return false;
}

bool sense_chgdef_model(uint8_t model_code) { return in_set(kChgdefModels, model_code); }
