// Buffer completion: biowait/biodone across threads, the error rules,
// b_iodone, and headers that were only zero-filled.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "tests/scsa/fake_adapter.h"

namespace scsa_test {
namespace {

TEST(ScsaBuf, BiowaitReturnsOnceAnotherThreadCompletes) {
  KmemBalance kmem;
  buf* bp = getrbuf(KM_SLEEP);
  ASSERT_NE(bp, nullptr);
  EXPECT_EQ(bp->b_flags, 0);
  EXPECT_EQ(bp->b_bcount, 0u);
  std::thread completer([bp] {
    bioerror(bp, ENOSPC);
    biodone(bp);
  });
  EXPECT_EQ(biowait(bp), ENOSPC);
  completer.join();
  EXPECT_NE(bp->b_flags & B_DONE, 0);
  freerbuf(bp);
  kmem.expect_balanced();
}

TEST(ScsaBuf, ErrorRules) {
  struct Case {
    int flags;
    int error;
    int expected;
  };
  const Case cases[] = {
      {0, 0, 0},                 // no error
      {B_ERROR, 0, EIO},         // an error flag without an errno
      {B_ERROR, ENXIO, ENXIO},   // the errno of the error
      {0, EINVAL, 0},            // an errno without the flag is no error
  };
  for (const Case& c : cases) {
    buf b{};
    b.b_flags = c.flags;
    b.b_error = c.error;
    EXPECT_EQ(geterror(&b), c.expected);
    biodone(&b);  // a zero-filled header works without bioinit
    EXPECT_EQ(biowait(&b), c.expected);
  }
  buf b{};
  bioerror(&b, EIO);
  EXPECT_NE(b.b_flags & B_ERROR, 0);
  EXPECT_EQ(geterror(&b), EIO);
  bioerror(&b, 0);
  EXPECT_EQ(b.b_flags & B_ERROR, 0);
  EXPECT_EQ(b.b_error, 0);
  EXPECT_EQ(geterror(&b), 0);
}

std::atomic<int> g_iodone_calls{0};
int note_iodone(buf* bp) {
  g_iodone_calls++;
  bp->b_iodone = nullptr;
  biodone(bp);  // the routine owns the completion: it finishes it itself
  return 0;
}

TEST(ScsaBuf, IodoneRoutineTakesOverTheCompletion) {
  g_iodone_calls = 0;
  buf b{};
  bioinit(&b);
  b.b_iodone = [](buf*) { return 0; };
  biodone(&b);
  EXPECT_EQ(b.b_flags & B_DONE, 0);  // left to the routine

  b.b_iodone = note_iodone;
  biodone(&b);
  EXPECT_EQ(g_iodone_calls.load(), 1);
  EXPECT_EQ(biowait(&b), 0);
  biofini(&b);
}

}  // namespace
}  // namespace scsa_test
