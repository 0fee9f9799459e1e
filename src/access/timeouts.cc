// The default timeout of every command class by device model.
#include "src/access/timeouts.h"

#include "src/core/globals.h"

namespace {

// Supplies the default command timeouts of a model and loads them into a unit. The lookup takes
// the first row whose model set has the code and falls back on the last row by position, not by
// match. The load then goes class by class: a TO_KEEP cell leaves the unit's entry alone, and any
// other cell is stored unless its tunable is nonzero.
constexpr int32_t X = TO_KEEP;

// Columns: read write wrbuf erase format mspg23 info iestat restat rewind
//          load long snddiag setcap misc.
constexpr model_timeouts kTable[] = {
    {model_codes({3}), {660, 420, 420, 3000, 600, 180, 180, 420, 420, 480, 480, 3000, 660, X, 180}},
    {model_codes({5}), {720, 780, 780, 4800, 1560, 780, 30, 120, 30, 780, 780, 2820, 720, X, 30}},
    {model_codes({9}), {780, 480, 480, 4020, 780, 780, 30, 120, 30, 780, 780, 4020, 780, X, 30}},
    {model_codes({10}), {780, 780, 780, 5520, 780, 780, 30, 120, 30, 780, 780, 5520, 780, X, 30}},
    {model_codes({20}), {1080, 1080, 480, 14100, 780, 900, 30, X, X, 480, 720, 1140, 2100, X, 30}},
    {model_codes({25}), {1080, 1080, 480, 14100, 780, 900, 30, X, X, 650, 720, 1140, 2100, X, 30}},
    {model_codes({34}), {1080, 1080, 480, 14100, 780, 900, 30, X, X, 650, 720, 1140, 2100, X, 30}},
    {model_codes({42}), {1080, 1080, 480, 23400, 1500, 900, 30, X, X, 480, 720, 1140, 2100, X, 30}},
    {model_codes({43}), {1440, 1440, 540, 46020, 3060, 900, 30, X, X, 600, 780, 1440, 2220, X, 30}},
    {model_codes({4}), {600, 600, 660, 3000, 600, 180, 180, 300, 300, 480, 960, 3000, 600, X, 180}},
    {model_codes({12, 16}), {1080, 1080, 660, 12240, 18000, 60, 60, X, X, 660, 960, 10380, 1740, X, 480}},
    {model_codes({17, 18}), {1080, 1080, 660, 9660, 18000, 60, 60, X, X, 540, 960, 9060, 2100, 720, 480}},
    {model_codes({22, 23}), {1080, 1140, 660, 8100, 18000, 60, 60, X, X, 600, 960, 9900, 2100, 780, 640}},
    {model_codes({27, 28, 36, 37}),
     {1380, 1440, 660, 15300, 18000, 60, 60, X, X, 960, 960, 15840, 2400, 960, 640}},
    {model_codes({29, 30}), {1320, 1380, 660, 10800, 18000, 60, 60, X, X, 780, 960, 10980, 2100, 720, 640}},
    {model_codes({31, 32}), {1680, 1740, 660, 13980, 18000, 60, 60, X, X, 780, 960, 15840, 2460, 9600, 640}},
    {model_codes({38, 39}), {1500, 1500, 660, 16380, 1560, 60, 60, X, X, 600, 960, 16920, 2100, 780, 480}},
    {model_codes({40, 41}), {1920, 1920, 720, 19200, 1980, 60, 60, X, X, 780, 1020, 19980, 3120, 960, 660}},
    {model_codes({50, 51}), {1500, 1500, 660, 24600, 3000, 60, 60, X, X, 600, 960, 25200, 2100, 780, 480}},
    {model_codes({52, 53}), {1920, 1920, 720, 29400, 3840, 60, 60, X, X, 780, 1020, 30000, 3120, 960, 660}},
    // Every other model.
    {model_codes({}), {2000, 2000, 660, 3000, 2000, 180, 200, 660, 660, 2000, 960, 2000, 2000, X, 200}},
};

}  // namespace

std::span<const model_timeouts> kov_timeout_table() { return kTable; }

const model_timeouts& kov_timeout_row(uint8_t model_code) {
  for (const model_timeouts& row : kTable) {
    if (row.models.has(model_code)) return row;
  }
  // No set matched, so the row for every other model has to stay last in kTable. A code that no
  // row lists, say 99, gets 2000 seconds for a read.
  return kTable[std::size(kTable) - 1];
}

void kov_set_timeouts(unit* un) {
  const model_timeouts& row = kov_timeout_row(un->model_code);
  for (int c = 0; c < NUM_TIMEOUT_CLASSES; ++c) {
    // Tested before the tunable is read, so a tunable cannot set a class the row leaves alone. For
    // model 20 the iestat entry keeps what the unit held, which is attach's 900 if nothing has
    // written it since.
    if (row.seconds[c] == TO_KEEP) continue;
    const int32_t tunable = *KOV_timeout_tunable[c];
    // Zero means no override: model 20 gets 14100 seconds for an erase unless that class's tunable
    // is nonzero.
    un->timeouts[c] = tunable != 0 ? tunable : row.seconds[c];
  }
}
