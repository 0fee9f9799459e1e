// The per-model default timeouts and the tunables that replace them.
#include <gtest/gtest.h>

#include <memory>

#include "src/core/globals.h"
#include "src/access/timeouts.h"

namespace {

// Sets one timeout tunable for the life of the guard.
class TunableGuard {
 public:
  TunableGuard(int cls, int32_t value) : slot_(KOV_timeout_tunable[cls]), saved_(*slot_) {
    *slot_ = value;
  }
  ~TunableGuard() { *slot_ = saved_; }

 private:
  int32_t* slot_;
  int32_t saved_;
};

std::unique_ptr<unit> opened_unit(uint8_t model_code) {
  auto un = std::make_unique<unit>();
  for (auto& t : un->timeouts) t = 0;
  un->model_code = model_code;
  kov_set_timeouts(un.get());
  return un;
}

struct Case {
  uint8_t model;
  int cls;
  int64_t seconds;
};

// Representative entries of every row, the odd values the table singles
// out, the classes a row leaves at 0, and models without a row of their own.
const Case kCases[] = {
    {3, TO_READ, 660},      {3, TO_SETCAP, 0},      {3, TO_IESTAT, 420},
    {5, TO_FORMAT, 1560},   {5, TO_INFO, 30},       {9, TO_WRITE, 480},
    {10, TO_ERASE, 5520},   {20, TO_REWIND, 480},   {20, TO_RESTAT, 0},
    {25, TO_REWIND, 650},   {34, TO_REWIND, 650},   {42, TO_ERASE, 23400},
    {43, TO_ERASE, 46020},  {43, TO_IESTAT, 0},     {43, TO_RESTAT, 0},
    {43, TO_SETCAP, 0},     {4, TO_LOAD, 960},      {12, TO_FORMAT, 18000},
    {16, TO_LONG, 10380},   {16, TO_SETCAP, 0},     {17, TO_SETCAP, 720},
    {18, TO_REWIND, 540},   {22, TO_MISC, 640},     {23, TO_WRITE, 1140},
    {27, TO_SNDDIAG, 2400}, {37, TO_SETCAP, 960},   {29, TO_LONG, 10980},
    {31, TO_SETCAP, 9600},  {32, TO_READ, 1680},    {38, TO_FORMAT, 1560},
    {39, TO_ERASE, 16380},  {40, TO_LOAD, 1020},    {41, TO_FORMAT, 1980},
    {50, TO_LONG, 25200},   {51, TO_ERASE, 24600},  {52, TO_FORMAT, 3840},
    {53, TO_LONG, 30000},   {1, TO_READ, 2000},     {1, TO_INFO, 200},
    {1, TO_SETCAP, 0},      {11, TO_IESTAT, 660},   {14, TO_REWIND, 2000},
    {14, TO_WRBUF, 660},    {255, TO_MISC, 200},
};

TEST(Timeouts, DefaultsByModelAndClass) {
  for (const Case& c : kCases) {
    auto un = opened_unit(c.model);
    EXPECT_EQ(un->timeouts[c.cls], c.seconds) << "model " << int(c.model) << " class " << c.cls;
  }
}

// A row lists each model once: a second row for the same model would never
// be reached.
TEST(Timeouts, EveryModelHasAtMostOneRow) {
  auto table = kov_timeout_table();
  for (unsigned code = 0; code < 256; ++code) {
    int rows = 0;
    for (const auto& row : table) rows += row.models.has(code) ? 1 : 0;
    EXPECT_LE(rows, 1) << "model " << code;
  }
}

// A nonzero tunable replaces its class on every model whose row sets it,
// and leaves a "not written" class at 0.
TEST(Timeouts, TunableReplacesItsClass) {
  const Case kOverrides[] = {
      {3, TO_REWIND, 100},  {43, TO_REWIND, 100}, {31, TO_REWIND, 100}, {14, TO_REWIND, 100},
      {3, TO_SETCAP, 0},    {20, TO_SETCAP, 0},   {17, TO_SETCAP, 100}, {31, TO_SETCAP, 100},
      {43, TO_IESTAT, 0},   {3, TO_IESTAT, 100},  {1, TO_SETCAP, 0},
  };
  for (const Case& c : kOverrides) {
    TunableGuard set(c.cls, 100);
    auto un = opened_unit(c.model);
    EXPECT_EQ(un->timeouts[c.cls], c.seconds) << "model " << int(c.model) << " class " << c.cls;
    // Only the tuned class moves.
    const int other = c.cls == TO_READ ? TO_WRITE : TO_READ;
    EXPECT_EQ(un->timeouts[other], kov_timeout_row(c.model).seconds[other]);
  }
}

// A reopen rewrites the table: a tunable cleared between opens no longer
// applies, and a class the row leaves alone keeps its earlier value.
TEST(Timeouts, ReopenRewritesTheTable) {
  auto un = opened_unit(17);
  {
    TunableGuard set(TO_ERASE, 7);
    kov_set_timeouts(un.get());
    EXPECT_EQ(un->timeouts[TO_ERASE], 7);
  }
  kov_set_timeouts(un.get());
  EXPECT_EQ(un->timeouts[TO_ERASE], 9660);
  un->timeouts[TO_IESTAT] = 5;
  kov_set_timeouts(un.get());
  EXPECT_EQ(un->timeouts[TO_IESTAT], 5);
}

}  // namespace
