// physio: pieces cut by the clamp, stops at the first residual or error or
// where the clamp allows nothing more, kernel and user-space uio, the
// staging buffer and the buffer header.
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <numeric>
#include <vector>

#include "platform/ddi/ddi_host.h"
#include "tests/scsa/fake_adapter.h"

namespace scsa_test {
namespace {

// Runs physio with a scripted strategy routine and clamp, then compares the pieces that reached
// the device and the final uio with expected values. A test fills a uio, sets g_clamp and perhaps
// a script of outcomes, and calls physio; the clamp cuts b_bcount, and device_strategy records the
// piece, moves its data and completes the buffer before it returns. Both are plain functions
// without a context argument, so they reach the test's state through g_device and g_clamp, which
// must be set before the call. The user-space tests add registered user memory, staging and copy
// faults.
constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;
constexpr dev_t kDev = makedevice(77, 0x11);

// Yields 1 to 251, never 0, so zeroed memory cannot pass for data. The period does not divide a
// power of two: offset 0 gives 1 and offset 256 KiB gives 262144 % 251 + 1 = 101, so a piece taken
// from the wrong place shows up.
uint8_t pattern(size_t k) { return static_cast<uint8_t>(k % 251 + 1); }

// What the strategy routine does with one piece.
struct Outcome {
  // Goes into b_resid as it is, so a script can also give a negative residual or one larger than
  // the piece.
  ssize_t resid = 0;
  int error = 0;
};

// A snapshot taken on entry to the strategy routine. The header is reused from piece to piece, so
// its fields cannot be read back after physio returns, and staged data has to be copied for the
// same reason.
struct Piece {
  buf* bp;
  caddr_t addr;
  size_t bcount;
  int flags;
  dev_t dev;
  std::vector<uint8_t> data;  // data-out as the strategy routine saw it
};

// A device behind the strategy routine: a stream of bytes read or written
// in order, with a scripted outcome per piece.
struct Device {
  std::vector<Piece> pieces;
  // One outcome is used up per piece; when the script is empty, a piece completes whole and
  // without error.
  std::deque<Outcome> script;
  // Advances by the full piece size whatever the residual, and picks the pattern that reads
  // deliver.
  size_t pos = 0;
};
Device* g_device = nullptr;
size_t g_clamp = 0;

// Completes the buffer synchronously, so it is already done when this returns to physio.
int device_strategy(buf* bp) {
  Device& d = *g_device;
  Piece p{bp, bp->b_un.b_addr, bp->b_bcount, bp->b_flags, bp->b_edev, {}};
  Outcome o;
  if (!d.script.empty()) {
    o = d.script.front();
    d.script.pop_front();
  }
  if ((bp->b_flags & B_WRITE) != 0) {
    p.data.assign(bp->b_un.b_addr, bp->b_un.b_addr + bp->b_bcount);
  } else {
    // Fills the whole piece even when a residual is scripted. That lets a test see whether bytes
    // beyond those moved are copied out to the user.
    for (size_t i = 0; i < bp->b_bcount; ++i) bp->b_un.b_addr[i] = pattern(d.pos + i);
  }
  d.pos += bp->b_bcount;
  d.pieces.push_back(std::move(p));
  // The residual and the error must be in place before biodone, since from then on the waiter may
  // read them.
  bp->b_resid = o.resid;
  bioerror(bp, o.error);
  biodone(bp);
  return 0;
}

// Only lowers the count. With g_clamp at 0 no piece can be formed at all, which physio reports as
// EINVAL when no error is marked.
void clamp_mincnt(buf* bp) { bp->b_bcount = std::min(bp->b_bcount, g_clamp); }

// A clamp that finds no device, as a driver's does.
void no_device_mincnt(buf* bp) {
  bp->b_resid = static_cast<ssize_t>(bp->b_bcount);
  bp->b_bcount = 0;
  // This error has to decide the result: a count of 0 alone, on the first piece, would give
  // EINVAL.
  bioerror(bp, ENXIO);
}

class ScsaPhysio : public ::testing::Test {
 protected:
  void SetUp() override { g_device = &device_; }
  void TearDown() override {
    g_device = nullptr;
    plat::kmem_fail_clear();
    // Runs after a derived fixture has freed its own header, so what is left over at this point
    // was leaked during the test.
    kmem_.expect_balanced("physio fixture");
  }

  // A uio over `lens` consecutive slices of `mem`, 16 bytes apart.
  void make_uio(const std::vector<size_t>& lens, uint8_t* mem, uio_seg_t seg, int fmode = 0) {
    iovs_.clear();
    starts_.clear();
    size_t at = 0;
    for (size_t len : lens) {
      iovs_.push_back({reinterpret_cast<caddr_t>(mem + at), len});
      starts_.push_back(mem + at);
      // The gap keeps neighbouring iovecs from touching, so a piece that ran from one into the
      // next would hold wrong bytes. Lengths {100, 0, 300} start at 0, 116 and 132.
      at += len + 16;
    }
    uio_ = {};
    // Taken only after the last push_back, which may move the array. The uio stays valid until the
    // next make_uio call.
    uio_.uio_iov = iovs_.data();
    uio_.uio_iovcnt = static_cast<int>(iovs_.size());
    // A start other than 0 shows that physio adds to the offset instead of setting it to the bytes
    // moved.
    uio_.uio_loffset = 4096;
    uio_.uio_segflg = seg;
    uio_.uio_fmode = fmode;
    uio_.uio_resid = static_cast<ssize_t>(std::accumulate(lens.begin(), lens.end(), size_t{0}));
  }
  // Matches the layout of make_uio, so {100, 0, 300} needs 400 + 48 + 1 = 449 bytes. The extra
  // byte keeps the memory from being empty when there are no iovecs.
  static size_t span_of(const std::vector<size_t>& lens) {
    return std::accumulate(lens.begin(), lens.end(), size_t{0}) + 16 * lens.size() + 1;
  }

  KmemBalance kmem_;
  Device device_;
  std::vector<iovec_k> iovs_;
  std::vector<uint8_t*> starts_;
  uio uio_{};
};

// Where a piece must lie: the index of its iovec, the byte offset inside that iovec, and its size.
struct ExpectedPiece {
  size_t iov, offset, count;
};

struct PhysioCase {
  const char* what;
  int rw;
  std::vector<size_t> iovs;
  size_t clamp;
  std::vector<Outcome> script;
  int rc;
  std::vector<ExpectedPiece> pieces;
  // Bytes by which uio_resid must fall and uio_loffset must rise.
  size_t moved;
};

// The bytes moved are the piece size less the residual, with the residual held between 0 and the
// piece size. In "stops at the first residual" the second piece leaves 1000 bytes, so 262144 +
// 261144 = 523288 bytes count, no third piece is sent and the result is still 0. An error stops
// the transfer too, but the bytes its piece moved are counted.
const PhysioCase kKernelCases[] = {
    {"1 MiB write in 256 KiB pieces", B_WRITE, {MiB}, 256 * KiB, {}, 0,
     {{0, 0, 256 * KiB}, {0, 256 * KiB, 256 * KiB}, {0, 512 * KiB, 256 * KiB},
      {0, 768 * KiB, 256 * KiB}},
     MiB},
    {"1 MiB read in 256 KiB pieces", B_READ, {MiB}, 256 * KiB, {}, 0,
     {{0, 0, 256 * KiB}, {0, 256 * KiB, 256 * KiB}, {0, 512 * KiB, 256 * KiB},
      {0, 768 * KiB, 256 * KiB}},
     MiB},
    {"a short last piece", B_WRITE, {1000}, 300, {}, 0,
     {{0, 0, 300}, {0, 300, 300}, {0, 600, 300}, {0, 900, 100}}, 1000},
    {"stops at the first residual", B_READ, {MiB}, 256 * KiB, {{0, 0}, {1000, 0}}, 0,
     {{0, 0, 256 * KiB}, {0, 256 * KiB, 256 * KiB}}, 512 * KiB - 1000},
    {"stops at the first error", B_WRITE, {MiB}, 256 * KiB,
     {{0, 0}, {0, 0}, {256 * KiB, EIO}}, EIO,
     {{0, 0, 256 * KiB}, {0, 256 * KiB, 256 * KiB}, {0, 512 * KiB, 256 * KiB}}, 512 * KiB},
    {"an error after part of a piece moved", B_READ, {1000}, 4096, {{400, ENOSPC}}, ENOSPC,
     {{0, 0, 1000}}, 600},
    {"an error without a residual", B_WRITE, {3000}, 1000, {{0, EIO}}, EIO, {{0, 0, 1000}}, 1000},
    {"a residual beyond the piece moves nothing", B_READ, {1000}, 4096, {{5000, 0}}, 0,
     {{0, 0, 1000}}, 0},
    {"a negative residual counts as none", B_WRITE, {200}, 100, {{-5, 0}}, 0,
     {{0, 0, 100}, {0, 100, 100}}, 200},
    {"a clamp to 0", B_WRITE, {100}, 0, {}, EINVAL, {}, 0},
    {"iovecs in turn, empty ones skipped", B_WRITE, {100, 0, 300}, 256, {}, 0,
     {{0, 0, 100}, {2, 0, 256}, {2, 256, 44}}, 400},
    {"nothing to move", B_READ, {}, 256, {}, 0, {}, 0},
    {"an empty iovec only", B_READ, {0}, 256, {}, 0, {}, 0},
};

TEST_F(ScsaPhysio, KernelTransfersAreCutByTheClamp) {
  for (const PhysioCase& c : kKernelCases) {
    SCOPED_TRACE(c.what);
    // Clears the pieces, the script and the stream position of the case before; g_device keeps
    // pointing at the same object.
    device_ = {};
    device_.script.assign(c.script.begin(), c.script.end());
    std::vector<uint8_t> mem(span_of(c.iovs));
    for (size_t i = 0; i < mem.size(); ++i) mem[i] = pattern(i * 3);
    make_uio(c.iovs, mem.data(), UIO_SYSSPACE);
    // Kept from before the call, because physio lowers uio_resid as it goes.
    const ssize_t total = uio_.uio_resid;
    g_clamp = c.clamp;

    EXPECT_EQ(physio(device_strategy, nullptr, kDev, c.rw, clamp_mincnt, &uio_), c.rc);

    ASSERT_EQ(device_.pieces.size(), c.pieces.size());
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "piece " << i);
      const Piece& got = device_.pieces[i];
      const ExpectedPiece& want = c.pieces[i];
      // A kernel uio is used in place: no staging.
      EXPECT_EQ(got.addr, reinterpret_cast<caddr_t>(starts_[want.iov] + want.offset));
      EXPECT_EQ(got.bcount, want.count);
      // An exact match, so B_DONE from the piece before must be gone when the header is used
      // again.
      EXPECT_EQ(got.flags, B_BUSY | B_PHYS | c.rw);
      EXPECT_EQ(got.dev, kDev);
      EXPECT_EQ(got.bp, device_.pieces[0].bp);
    }
    EXPECT_EQ(uio_.uio_resid, total - static_cast<ssize_t>(c.moved));
    EXPECT_EQ(uio_.uio_loffset, 4096 + static_cast<off_t>(c.moved));
  }
}

TEST_F(ScsaPhysio, IovecIsAdvancedByTheBytesMoved) {
  std::vector<uint8_t> mem(span_of({100, 300}));
  make_uio({100, 300}, mem.data(), UIO_SYSSPACE);
  // A piece does not cross an iovec, so the first is 100 bytes even though the clamp allows 200.
  // The second is 200 bytes with 56 left over, so 144 moved and 300 - 144 = 156 remain.
  device_.script = {{0, 0}, {56, 0}};
  g_clamp = 200;
  EXPECT_EQ(physio(device_strategy, nullptr, kDev, B_READ, clamp_mincnt, &uio_), 0);
  // The first iovec is used up; 144 bytes of the second moved.
  ASSERT_EQ(uio_.uio_iovcnt, 1);
  EXPECT_EQ(uio_.uio_iov, &iovs_[1]);
  EXPECT_EQ(uio_.uio_iov->iov_base, reinterpret_cast<caddr_t>(starts_[1] + 144));
  EXPECT_EQ(uio_.uio_iov->iov_len, 156u);
  EXPECT_EQ(uio_.uio_resid, 156);
}

TEST_F(ScsaPhysio, ClampThatMarksAnErrorGivesThatError) {
  std::vector<uint8_t> mem(span_of({512}));
  make_uio({512}, mem.data(), UIO_SYSSPACE);
  EXPECT_EQ(physio(device_strategy, nullptr, kDev, B_READ, no_device_mincnt, &uio_), ENXIO);
  EXPECT_TRUE(device_.pieces.empty());
  EXPECT_EQ(uio_.uio_resid, 512);
}

// A clamp that allows nothing more once a piece has moved data ends the
// transfer there, without an error: the driver's way to end one call at a
// record or at the early warning.
void one_piece_mincnt(buf* bp) {
  // Relies on device_strategy having recorded the first piece before the clamp is asked again.
  bp->b_bcount = g_device->pieces.empty() ? std::min(bp->b_bcount, g_clamp) : 0;
}

TEST_F(ScsaPhysio, ClampThatAllowsNothingMoreEndsTheTransfer) {
  std::vector<uint8_t> mem(span_of({3000}));
  make_uio({3000}, mem.data(), UIO_SYSSPACE);
  g_clamp = 1000;
  EXPECT_EQ(physio(device_strategy, nullptr, kDev, B_WRITE, one_piece_mincnt, &uio_), 0);
  ASSERT_EQ(device_.pieces.size(), 1u);
  EXPECT_EQ(uio_.uio_resid, 2000);
}

TEST_F(ScsaPhysio, CallersHeaderIsReusedAndKept) {
  buf* bp = getrbuf(KM_SLEEP);
  ASSERT_NE(bp, nullptr);
  std::vector<uint8_t> mem(span_of({3000}));
  make_uio({3000}, mem.data(), UIO_SYSSPACE);
  g_clamp = 1000;
  EXPECT_EQ(physio(device_strategy, bp, kDev, B_WRITE, clamp_mincnt, &uio_), 0);
  ASSERT_EQ(device_.pieces.size(), 3u);
  // One header serves the three pieces in turn, so its fields are set anew for each of them.
  for (const Piece& p : device_.pieces) EXPECT_EQ(p.bp, bp);
  EXPECT_NE(bp->b_flags & B_DONE, 0);  // still a live header after physio
  freerbuf(bp);
}

TEST_F(ScsaPhysio, InvalidRequestsFailWithEinval) {
  std::vector<uint8_t> mem(span_of({64}));
  make_uio({64}, mem.data(), UIO_SYSSPACE);
  g_clamp = 64;
  EXPECT_EQ(physio(nullptr, nullptr, kDev, B_READ, clamp_mincnt, &uio_), EINVAL);
  EXPECT_EQ(physio(device_strategy, nullptr, kDev, B_READ, nullptr, &uio_), EINVAL);
  EXPECT_EQ(physio(device_strategy, nullptr, kDev, B_READ, clamp_mincnt, nullptr), EINVAL);
  // Exactly one direction must be given: neither flag and both flags are refused alike.
  EXPECT_EQ(physio(device_strategy, nullptr, kDev, 0, clamp_mincnt, &uio_), EINVAL);
  EXPECT_EQ(physio(device_strategy, nullptr, kDev, B_READ | B_WRITE, clamp_mincnt, &uio_), EINVAL);
  // Changed last, so that the calls above have just one bad argument each.
  uio_.uio_resid = -1;
  EXPECT_EQ(physio(device_strategy, nullptr, kDev, B_READ, clamp_mincnt, &uio_), EINVAL);
  EXPECT_TRUE(device_.pieces.empty());
}

TEST_F(ScsaPhysio, PlatformClampIsMaxphys) {
  buf b{};
  // Takes counts below, at, just above and far above the limit: 4096 stays as it is, while 1048577
  // is cut to 1048576.
  for (size_t count : {size_t{0}, size_t{4096}, maxphys, maxphys + 1, 64 * MiB}) {
    b.b_bcount = count;
    minphys(&b);
    EXPECT_EQ(b.b_bcount, std::min(count, maxphys));
  }
  EXPECT_EQ(maxphys, MiB);
}

TEST_F(ScsaPhysio, NoMemoryForTheHeaderGivesEnomem) {
  std::vector<uint8_t> mem(span_of({64}));
  make_uio({64}, mem.data(), UIO_SYSSPACE);
  g_clamp = 64;
  // Fails the very next allocation. No header is passed in, so physio has to allocate one before
  // it can send a piece.
  plat::kmem_fail(0);
  EXPECT_EQ(physio(device_strategy, nullptr, kDev, B_READ, clamp_mincnt, &uio_), ENOMEM);
  EXPECT_TRUE(device_.pieces.empty());
  EXPECT_EQ(uio_.uio_resid, 64);
}

// ----- user-space transfers -----

class ScsaPhysioUser : public ScsaPhysio {
 protected:
  void SetUp() override {
    ScsaPhysio::SetUp();
    ctx_.mem = &user_mem_;
    // Allocated up front and passed to physio, so that a counted or failed allocation inside the
    // call is the staging buffer and not the header.
    header_ = getrbuf(KM_SLEEP);
    ASSERT_NE(header_, nullptr);
  }
  void TearDown() override {
    // Has to come before the base TearDown, which checks that nothing is still allocated.
    freerbuf(header_);
    ScsaPhysio::TearDown();
  }

  plat::CallerContext ctx_;
  plat::InProcessUserMemory user_mem_;
  // Members are destroyed in reverse order, so the scope ends before the context whose address it
  // was given.
  plat::CallerScope scope_{&ctx_};
  buf* header_ = nullptr;
};

TEST_F(ScsaPhysioUser, WriteIsStagedOnceAndCopiedInPerPiece) {
  // 614417 bytes make two pieces of 262144 and a last one of 90129, so the final piece is shorter
  // than the clamp.
  std::vector<uint8_t> user(600 * KiB + 17);
  for (size_t i = 0; i < user.size(); ++i) user[i] = pattern(i * 5);
  user_mem_.add(user.data(), user.size());
  make_uio({user.size()}, user.data(), UIO_USERSPACE, FWRITE | DATAMODEL_ILP32);
  g_clamp = 256 * KiB;
  // Counts from here on, which leaves out the header allocated in SetUp.
  KmemBalance kmem;

  EXPECT_EQ(physio(device_strategy, header_, kDev, B_WRITE, clamp_mincnt, &uio_), 0);

  EXPECT_EQ(kmem.allocs_since(), 1u);  // one staging buffer for the whole transfer
  ASSERT_EQ(device_.pieces.size(), 3u);
  size_t at = 0;
  for (const Piece& p : device_.pieces) {
    const auto addr = reinterpret_cast<uint8_t*>(p.addr);
    EXPECT_TRUE(addr < user.data() || addr >= user.data() + user.size()) << "not staged";
    ASSERT_EQ(p.data.size(), std::min(256 * KiB, user.size() - at));
    // Compares the copy made inside the strategy routine, as the staging buffer holds different
    // data for each piece and does not outlast the call.
    EXPECT_TRUE(std::equal(p.data.begin(), p.data.end(), user.begin() + at));
    at += p.data.size();
  }
  EXPECT_EQ(at, user.size());
  EXPECT_EQ(uio_.uio_resid, 0);
}

TEST_F(ScsaPhysioUser, ReadIsCopiedOutUpToTheBytesMoved) {
  std::vector<uint8_t> user(600 * KiB, 0xEE);
  user_mem_.add(user.data(), user.size());
  make_uio({user.size()}, user.data(), UIO_USERSPACE, FREAD);
  // The pieces are 256, 256 and 88 KiB, and the last leaves 100 bytes, so 614400 - 100 = 614300
  // bytes must arrive.
  device_.script = {{0, 0}, {0, 0}, {100, 0}};
  g_clamp = 256 * KiB;

  EXPECT_EQ(physio(device_strategy, header_, kDev, B_READ, clamp_mincnt, &uio_), 0);

  const size_t moved = user.size() - 100;
  for (size_t i = 0; i < moved; ++i) ASSERT_EQ(user[i], pattern(i)) << "byte " << i;
  // The device filled these last 100 bytes of the staging buffer too, with values 104 to 203. As
  // none of them is 0xEE, a copy of the full piece would be noticed.
  for (size_t i = moved; i < user.size(); ++i) ASSERT_EQ(user[i], 0xEE) << "byte " << i;
  EXPECT_EQ(uio_.uio_resid, 100);
}

struct FaultCase {
  const char* what;
  int rw;
  size_t valid;    // bytes of the user buffer the caller may reach
  int fmode;
  size_t pieces;   // pieces that reach the device
  size_t moved;
};

// A write is copied in before the device is called, so a fault keeps that piece from the device. A
// read is copied out afterwards, so the faulting piece has already been there. With 1500 valid
// bytes and 1000-byte pieces, a read sends two pieces, but the second cannot be copied out whole
// and only 1000 bytes count.
const FaultCase kFaultCases[] = {
    {"write from a bad address", B_WRITE, 0, FWRITE, 0, 0},
    {"read into a bad address", B_READ, 0, FREAD, 1, 0},
    {"write, second piece unreachable", B_WRITE, 1000, FWRITE, 1, 1000},
    {"read, second piece unreachable", B_READ, 1500, FREAD, 2, 1000},
    // A caller's mode never makes its address a kernel address.
    {"write claiming a kernel address", B_WRITE, 0, FWRITE | FKIOCTL, 0, 0},
    {"read claiming a kernel address", B_READ, 0, FREAD | FKIOCTL, 1, 0},
};

TEST_F(ScsaPhysioUser, BadUserAddressGivesEfault) {
  for (const FaultCase& c : kFaultCases) {
    SCOPED_TRACE(c.what);
    device_ = {};
    std::vector<uint8_t> user(3000, 0x42);
    if (c.valid != 0) user_mem_.add(user.data(), c.valid);
    make_uio({user.size()}, user.data(), UIO_USERSPACE, c.fmode);
    g_clamp = 1000;

    EXPECT_EQ(physio(device_strategy, header_, kDev, c.rw, clamp_mincnt, &uio_), EFAULT);
    EXPECT_EQ(device_.pieces.size(), c.pieces);
    EXPECT_EQ(uio_.uio_resid, static_cast<ssize_t>(user.size() - c.moved));
    // The vector is freed at the end of this pass and a later one may get the same address, so its
    // range must not stay registered.
    if (c.valid != 0) user_mem_.remove(user.data());
  }
}

TEST_F(ScsaPhysioUser, NoMemoryToStageGivesEnomem) {
  std::vector<uint8_t> user(4096);
  user_mem_.add(user.data(), user.size());
  make_uio({user.size()}, user.data(), UIO_USERSPACE, FWRITE);
  g_clamp = 1024;
  // The header already exists, so the allocation that fails is the staging buffer, before any
  // piece is sent.
  plat::kmem_fail(0);
  EXPECT_EQ(physio(device_strategy, header_, kDev, B_WRITE, clamp_mincnt, &uio_), ENOMEM);
  EXPECT_TRUE(device_.pieces.empty());
  EXPECT_EQ(uio_.uio_resid, 4096);
}

}  // namespace
}  // namespace scsa_test
