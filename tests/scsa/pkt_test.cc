// Consistent buffers and packets: layout, zeroing, ownership, and that a
// failed allocation leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/ddi/ddi_host.h"
#include "tests/scsa/fake_adapter.h"

namespace scsa_test {
namespace {

// Checks how consistent buffers and packets are laid out, zeroed, owned and freed, using an
// address that points at the fake adapter. SetUp gives that address target 5 and LUN 2, which a
// new packet must carry. A KmemBalance opened around an allocation and its free shows whether
// something was left behind, and plat::kmem_fail makes a chosen allocation fail. TearDown disarms
// that failure, so a test that stops early cannot disturb the next one.
class ScsaPkt : public ::testing::Test {
 protected:
  void SetUp() override {
    ap_.a_hba_tran = &adapter_;
    ap_.a_target = 5;
    ap_.a_lun = 2;
  }
  void TearDown() override { plat::kmem_fail_clear(); }

  // An empty range counts as zeroed, so a null area of length 0 passes.
  bool all_zero(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    return std::all_of(b, b + n, [](uint8_t v) { return v == 0; });
  }

  FakeAdapter adapter_;
  scsi_address ap_{};
};

TEST_F(ScsaPkt, ConsistentBufferIsZeroFilledWithTheAskedDirection) {
  struct Case {
    size_t datalen;
    uint_t bflags;
  };
  const Case cases[] = {{1000, B_READ}, {0, B_READ}, {65536, B_WRITE}, {1, B_WRITE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.datalen);
    KmemBalance kmem;
    buf* bp = scsi_alloc_consistent_buf(&ap_, nullptr, c.datalen, c.bflags, SLEEP_FUNC, nullptr);
    ASSERT_NE(bp, nullptr);
    EXPECT_EQ(bp->b_bcount, c.datalen);
    // An exact match: a new buffer carries the direction it was asked for and no other flag.
    EXPECT_EQ(bp->b_flags, static_cast<int>(c.bflags));
    EXPECT_EQ(bp->b_resid, 0);
    EXPECT_EQ(bp->b_error, 0);
    // A length of 0 still gives a header, but one without a data address; any other length must
    // have an address.
    EXPECT_EQ(bp->b_un.b_addr == nullptr, c.datalen == 0);
    if (c.datalen != 0) {
      EXPECT_TRUE(all_zero(bp->b_un.b_addr, c.datalen));
      std::fill_n(bp->b_un.b_addr, c.datalen, 0x5A);  // the whole area is ours to write
    }
    scsi_free_consistent_buf(bp);
    kmem.expect_balanced();
  }
}

TEST_F(ScsaPkt, PacketAreasAreZeroedSeparateAndBoundToTheBuffer) {
  struct Case {
    int cmdlen, statuslen, privatelen;
  };
  // Between them the cases leave out each of the three areas at least once, and the last asks for
  // a packet with none.
  const Case cases[] = {{6, 140, 0}, {16, 1, 0}, {10, 0, 24}, {12, 140, 1}, {0, 0, 0}};
  // Allocated outside the per-case balance and shared by the cases, so destroying a packet must
  // leave its buffer alone.
  buf* bp = scsi_alloc_consistent_buf(&ap_, nullptr, 16, B_READ, SLEEP_FUNC, nullptr);
  ASSERT_NE(bp, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cmdlen << "/" << c.statuslen << "/" << c.privatelen);
    KmemBalance kmem;
    scsi_pkt* pkt = scsi_init_pkt(&ap_, nullptr, bp, c.cmdlen, c.statuslen, c.privatelen,
                                  PKT_CONSISTENT, SLEEP_FUNC, nullptr);
    ASSERT_NE(pkt, nullptr);
    EXPECT_EQ(pkt->pkt_address.a_hba_tran, &adapter_);
    EXPECT_EQ(pkt->pkt_address.a_target, 5);
    EXPECT_EQ(pkt->pkt_address.a_lun, 2);
    EXPECT_EQ(pkt->pkt_bp, bp);
    EXPECT_EQ(pkt->pkt_cdblen, c.cmdlen);
    EXPECT_EQ(pkt->pkt_scblen, c.statuslen);
    EXPECT_EQ(pkt->pkt_comp, nullptr);
    EXPECT_EQ(pkt->pkt_flags, 0u);
    EXPECT_EQ(pkt->pkt_time, 0);
    EXPECT_EQ(pkt->pkt_cdbp == nullptr, c.cmdlen == 0);
    EXPECT_EQ(pkt->pkt_scbp == nullptr, c.statuslen == 0);
    EXPECT_EQ(pkt->pkt_private == nullptr, c.privatelen == 0);
    // Zeroed, and filling each area whole leaves the others alone.
    struct Area {
      uint8_t* p;
      int len;
      uint8_t fill;
    };
    // Three different fill values, so that bytes of one area turning up in another can be told
    // apart.
    const Area areas[] = {{pkt->pkt_cdbp, c.cmdlen, 0xC1},
                          {pkt->pkt_scbp, c.statuslen, 0x5C},
                          {static_cast<uint8_t*>(pkt->pkt_private), c.privatelen, 0x9E}};
    for (const Area& a : areas) {
      EXPECT_TRUE(all_zero(a.p, a.len));
      std::fill_n(a.p, a.len, a.fill);
    }
    // A second loop, because an area filled later could overwrite one that was checked right after
    // its own fill.
    for (const Area& a : areas) {
      EXPECT_TRUE(std::all_of(a.p, a.p + a.len, [&a](uint8_t v) { return v == a.fill; }));
    }
    scsi_destroy_pkt(pkt);
    kmem.expect_balanced();
  }
  scsi_free_consistent_buf(bp);
}

// Every allocation of a call fails in turn: each failure returns NULL and
// leaves nothing allocated; once none is left to fail the call succeeds.
void expect_clean_failures(const char* what, const std::function<bool()>& make_and_free) {
  // A call that makes two allocations fails at skip 0 and at skip 1, and succeeds at skip 2.
  for (uint64_t skip = 0;; ++skip) {
    SCOPED_TRACE(testing::Message() << what << ", allocation " << skip << " fails");
    // Ends the loop should the call go on failing whatever the number.
    ASSERT_LT(skip, 10u);
    KmemBalance kmem;
    plat::kmem_fail(skip);
    const bool made = make_and_free();
    // On the pass that succeeds the failure is still armed and would hit some later allocation.
    plat::kmem_fail_clear();
    kmem.expect_balanced();
    if (made) {
      // Success at skip 0 would mean that the failing allocation was never made or that its
      // failure was ignored.
      EXPECT_GT(skip, 0u);
      return;
    }
  }
}

TEST_F(ScsaPkt, FailedAllocationLeavesNothingAllocated) {
  // Permission to sleep does not rule out failure, so both callbacks must clean up in the same
  // way.
  for (scsi_callback_t callback : {SLEEP_FUNC, NULL_FUNC}) {
    expect_clean_failures("consistent buffer", [&] {
      buf* bp = scsi_alloc_consistent_buf(&ap_, nullptr, 512, B_READ, callback, nullptr);
      // Also runs with a null pointer on the failing passes, which the free routine has to accept.
      scsi_free_consistent_buf(bp);
      return bp != nullptr;
    });
    expect_clean_failures("packet", [&] {
      scsi_pkt* pkt = scsi_init_pkt(&ap_, nullptr, nullptr, 16, 140, 8, 0, callback, nullptr);
      scsi_destroy_pkt(pkt);
      return pkt != nullptr;
    });
  }
}

TEST_F(ScsaPkt, CallersHeaderStaysTheCallers) {
  KmemBalance kmem;
  buf* header = getrbuf(KM_SLEEP);
  ASSERT_NE(header, nullptr);
  // A recognizable value in a field of the caller's, to show that attaching an area does not reset
  // the header.
  header->b_private = header;

  // A failed area leaves the header as it was.
  plat::kmem_fail(0);
  EXPECT_EQ(scsi_alloc_consistent_buf(&ap_, header, 64, B_WRITE, SLEEP_FUNC, nullptr), nullptr);
  plat::kmem_fail_clear();
  EXPECT_EQ(header->b_un.b_addr, nullptr);
  EXPECT_EQ(header->b_bcount, 0u);

  ASSERT_EQ(scsi_alloc_consistent_buf(&ap_, header, 64, B_WRITE, SLEEP_FUNC, nullptr), header);
  EXPECT_EQ(header->b_bcount, 64u);
  EXPECT_EQ(header->b_private, header);
  // One area per header.
  EXPECT_EQ(scsi_alloc_consistent_buf(&ap_, header, 64, B_WRITE, SLEEP_FUNC, nullptr), nullptr);
  // The driver may move the window; the area is still freed whole.
  header->b_un.b_addr += 10;
  // The header now describes 20 bytes at offset 10 of a 64-byte area. A free that went by these
  // fields would use the wrong address and size.
  header->b_bcount = 20;
  scsi_free_consistent_buf(header);
  EXPECT_EQ(header->b_un.b_addr, nullptr);

  // The header is still usable, and still the caller's to free.
  biodone(header);
  EXPECT_EQ(biowait(header), 0);
  freerbuf(header);
  kmem.expect_balanced();
}

TEST_F(ScsaPkt, InvalidRequestsAllocateNothing) {
  KmemBalance kmem;
  scsi_pkt other{};
  EXPECT_EQ(scsi_alloc_consistent_buf(nullptr, nullptr, 16, B_READ, SLEEP_FUNC, nullptr), nullptr);
  EXPECT_EQ(scsi_init_pkt(nullptr, nullptr, nullptr, 6, 1, 0, 0, SLEEP_FUNC, nullptr), nullptr);
  // A packet handed in by the caller is refused, not extended.
  EXPECT_EQ(scsi_init_pkt(&ap_, &other, nullptr, 6, 1, 0, 0, SLEEP_FUNC, nullptr), nullptr);
  EXPECT_EQ(scsi_init_pkt(&ap_, nullptr, nullptr, -1, 1, 0, 0, SLEEP_FUNC, nullptr), nullptr);
  EXPECT_EQ(scsi_init_pkt(&ap_, nullptr, nullptr, 6, -1, 0, 0, SLEEP_FUNC, nullptr), nullptr);
  EXPECT_EQ(scsi_init_pkt(&ap_, nullptr, nullptr, 6, 1, -8, 0, SLEEP_FUNC, nullptr), nullptr);
  scsi_destroy_pkt(nullptr);
  scsi_free_consistent_buf(nullptr);
  // The balance alone would also hold if something had been allocated and freed again, so the
  // count is checked as well.
  EXPECT_EQ(kmem.allocs_since(), 0u);
  kmem.expect_balanced();
}

}  // namespace
}  // namespace scsa_test
