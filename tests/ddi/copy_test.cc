// Copies to and from the caller's memory, uio moves and data models.
#include <cstring>

#include "tests/ddi/ddi_test_util.h"

namespace {

// Runs ddi_copyin, ddi_copyout and uiomove against registered ranges of the test's own memory, and
// the choice of data model from mode bits. A CallerScope makes a context the current caller while
// it lives, and user copies are checked against the ranges that context points to. The fixture
// fills the user area with a known pattern, so both the result code and the bytes moved can be
// compared.
enum class Caller { None, NoMemory, WithMemory };

// A caller whose memory is one 64-byte area (and a second one right after
// it, so that a copy across both can be tried).
class CopyTest : public testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < sizeof(user_); ++i) user_[i] = static_cast<char>(i);
    // Two separate registrations, although the areas touch: a copy has to fit inside one of them.
    mem_.add(user_, 64);
    mem_.add(user_ + 64, 64);
  }

  char user_[128];
  char kernel_[128] = {};
  plat::InProcessUserMemory mem_;
};

struct CopyCase {
  const char* what;
  Caller caller;
  int flags;
  size_t offset;
  size_t len;
  int expected;
};

// Offsets count from the start of user_. With offset 60, 4 bytes end at 64 and pass, while 5 bytes
// reach into the second range and fail, although that byte is registered too.
const CopyCase kCopyCases[] = {
    {"kernel copy needs no caller", Caller::None, FKIOCTL, 0, 32, 0},
    {"inside the range", Caller::WithMemory, 0, 8, 32, 0},
    {"the whole range", Caller::WithMemory, DATAMODEL_ILP32, 0, 64, 0},
    {"ends exactly at the range end", Caller::WithMemory, 0, 60, 4, 0},
    {"straddles the range end", Caller::WithMemory, 0, 60, 5, -1},
    {"spans two adjacent ranges", Caller::WithMemory, 0, 32, 64, -1},
    {"no caller", Caller::None, 0, 0, 4, -1},
    {"caller without memory", Caller::NoMemory, 0, 0, 4, -1},
};

TEST_F(CopyTest, CopyinAndCopyoutByCase) {
  char outside[64] = {};
  for (const CopyCase& c : kCopyCases) {
    SCOPED_TRACE(c.what);
    plat::CallerContext ctx;
    // None leaves no current caller at all, while NoMemory has a context with a null memory
    // pointer; both must fail a user copy.
    ctx.mem = c.caller == Caller::WithMemory ? &mem_ : nullptr;
    plat::CallerScope scope(c.caller == Caller::None ? nullptr : &ctx);
    // The array outside is in no registered range, so the FKIOCTL case passes only if the range
    // check is skipped.
    char* uaddr = (c.flags & FKIOCTL) != 0 ? outside : user_ + c.offset;

    // Overwrites what the case before left here, so that a copy that did nothing cannot compare
    // equal.
    std::memset(kernel_, 0x55, sizeof(kernel_));
    ASSERT_EQ(ddi_copyin(uaddr, kernel_, c.len, c.flags), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(std::memcmp(kernel_, uaddr, c.len), 0);
    }

    char before[128];
    std::memcpy(before, user_, sizeof(user_));
    std::memset(kernel_, 0x7E, sizeof(kernel_));
    ASSERT_EQ(ddi_copyout(kernel_, uaddr, c.len, c.flags), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(std::memcmp(uaddr, kernel_, c.len), 0);
    } else {
      EXPECT_EQ(std::memcmp(before, user_, sizeof(user_)), 0) << "a failed copy writes nothing";
    }
    // Undoes the copyout, so each case starts from the same pattern.
    std::memcpy(user_, before, sizeof(user_));
  }
}

TEST_F(CopyTest, FailNextFailsThatManyCopies) {
  plat::CallerContext ctx;
  ctx.mem = &mem_;
  plat::CallerScope scope(&ctx);
  // The count is shared by both directions: one copyin and one copyout use it up, and the third
  // copy succeeds.
  mem_.fail_next(2);
  EXPECT_EQ(ddi_copyin(user_, kernel_, 4, 0), -1);
  EXPECT_EQ(ddi_copyout(kernel_, user_, 4, 0), -1);
  EXPECT_EQ(ddi_copyin(user_, kernel_, 4, 0), 0);
}

TEST_F(CopyTest, RemovedRangeIsNoLongerValid) {
  plat::CallerContext ctx;
  ctx.mem = &mem_;
  plat::CallerScope scope(&ctx);
  // The start address names the range to drop; the one beside it stays valid.
  mem_.remove(user_);
  EXPECT_EQ(ddi_copyin(user_, kernel_, 4, 0), -1);
  EXPECT_EQ(ddi_copyin(user_ + 64, kernel_, 4, 0), 0);
}

TEST_F(CopyTest, UiomoveWalksTheVectorAndKeepsCount) {
  plat::CallerContext ctx;
  ctx.mem = &mem_;
  plat::CallerScope scope(&ctx);
  iovec_k iov[2] = {{user_, 10}, {user_ + 64, 20}};
  uio u{iov, 2, 1000, UIO_USERSPACE, FREAD, 30};
  char data[25];
  for (size_t i = 0; i < sizeof(data); ++i) data[i] = static_cast<char>(100 + i);

  // UIO_READ moves data towards the user: 10 bytes fill the first entry and 15 go into the second.
  // That leaves 30 - 25 = 5 bytes, the offset at 1000 + 25, and the vector pointing at the unused
  // tail.
  ASSERT_EQ(uiomove(data, sizeof(data), UIO_READ, &u), 0);
  EXPECT_EQ(u.uio_resid, 5);
  EXPECT_EQ(u.uio_loffset, 1025);
  EXPECT_EQ(std::memcmp(user_, data, 10), 0);
  EXPECT_EQ(std::memcmp(user_ + 64, data + 10, 15), 0);
  EXPECT_EQ(u.uio_iov->iov_base, user_ + 64 + 15);
  EXPECT_EQ(u.uio_iov->iov_len, 5u);

  char more[10] = {};
  // Asks for 10 bytes with 5 left: the move is cut short without an error, and more[5] keeps its
  // zero.
  ASSERT_EQ(uiomove(more, sizeof(more), UIO_WRITE, &u), 0);
  EXPECT_EQ(u.uio_resid, 0) << "never more than the residual";
  EXPECT_EQ(std::memcmp(more, user_ + 64 + 15, 5), 0);
  EXPECT_EQ(more[5], 0);
}

TEST_F(CopyTest, UiomoveToABadAddressIsEfault) {
  plat::CallerContext ctx;
  ctx.mem = &mem_;
  plat::CallerScope scope(&ctx);
  char elsewhere[8];
  iovec_k iov{elsewhere, sizeof(elsewhere)};
  uio u{&iov, 1, 0, UIO_USERSPACE, FREAD, 8};
  char data[8] = {};
  EXPECT_EQ(uiomove(data, sizeof(data), UIO_READ, &u), EFAULT);
  uio k{&iov, 1, 0, UIO_SYSSPACE, FREAD, 8};
  EXPECT_EQ(uiomove(data, sizeof(data), UIO_READ, &k), 0) << "kernel space needs no caller memory";
}

TEST(DataModelTest, ConvertFromTheModeBits) {
  const struct {
    uint_t mode;
    uint_t expected;
  } cases[] = {
      {static_cast<uint_t>(DATAMODEL_ILP32), DDI_MODEL_ILP32},
      {static_cast<uint_t>(DATAMODEL_ILP32 | FREAD | FWRITE), DDI_MODEL_ILP32},
      {static_cast<uint_t>(DATAMODEL_ILP32 | FKIOCTL), DDI_MODEL_ILP32},
      {static_cast<uint_t>(DATAMODEL_LP64), DDI_MODEL_NONE},
      {static_cast<uint_t>(DATAMODEL_LP64 | FREAD), DDI_MODEL_NONE},
      {0, DDI_MODEL_NONE},
  };
  // Only the ILP32 bit asks for a conversion; LP64 or no model bit gives DDI_MODEL_NONE, and the
  // other mode bits do not affect the answer.
  for (const auto& c : cases) EXPECT_EQ(ddi_model_convert_from(c.mode), c.expected) << std::hex << c.mode;
}

}  // namespace
