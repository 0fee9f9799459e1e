// scsi_transport: acceptance and refusal, one completion per accepted
// packet from the adapter's thread, re-sending, the data window, polling.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/scsa/fake_adapter.h"

namespace scsa_test {
namespace {

constexpr size_t kArea = 4096;

// Counts the completions of a packet and completes its buffer, as a
// driver's completion routine does.  Lives in pkt_private.
struct Completions {
  // Atomic because the adapter's thread adds to it while the test's thread reads it.
  std::atomic<int> calls{0};
  // Not atomic, so it may be read only after a wait or a polled send has shown that the completion
  // ran.
  std::thread::id thread;
};

// Records the thread and the count before biodone, since biodone lets biowait return; in the other
// order a test could wake up and read a count that is still one short.
void count_and_done(scsi_pkt* pkt) {
  auto* c = static_cast<Completions*>(pkt->pkt_private);
  c->thread = std::this_thread::get_id();
  c->calls.fetch_add(1);
  biodone(pkt->pkt_bp);
}

class ScsaTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    ap_.a_hba_tran = &adapter_;
    ap_.a_target = 3;
    bp_ = scsi_alloc_consistent_buf(&ap_, nullptr, kArea, B_READ, SLEEP_FUNC, nullptr);
    ASSERT_NE(bp_, nullptr);
    pkt_ = scsi_init_pkt(&ap_, nullptr, bp_, 6, sizeof(scsi_arq_status), 0, PKT_CONSISTENT,
                         SLEEP_FUNC, nullptr);
    ASSERT_NE(pkt_, nullptr);
    pkt_->pkt_comp = count_and_done;
    pkt_->pkt_private = &done_;
    pkt_->pkt_cdbp[0] = 0x08;
  }
  // The packet goes before the buffer it was built on, and the balance is checked last so that
  // both releases are counted.
  void TearDown() override {
    scsi_destroy_pkt(pkt_);
    scsi_free_consistent_buf(bp_);
    kmem_.expect_balanced("transport fixture");
  }

  KmemBalance kmem_;
  FakeAdapter adapter_;
  scsi_address ap_{};
  buf* bp_ = nullptr;
  scsi_pkt* pkt_ = nullptr;
  Completions done_;
};

TEST_F(ScsaTransport, AcceptedPacketCompletesOnceFromTheAdapterThread) {
  adapter_.reply({CMD_CMPLT, STATUS_GOOD, {1, 2, 3}});
  ASSERT_EQ(scsi_transport(pkt_), TRAN_ACCEPT);
  EXPECT_EQ(biowait(bp_), 0);
  EXPECT_EQ(done_.calls.load(), 1);
  EXPECT_EQ(done_.thread, adapter_.worker_id());
  EXPECT_NE(done_.thread, std::this_thread::get_id());
  EXPECT_EQ(pkt_->pkt_reason, CMD_CMPLT);
  EXPECT_EQ(pkt_->pkt_resid, static_cast<ssize_t>(kArea - 3));
  EXPECT_EQ(bp_->b_un.b_addr[2], 3);
  // The completion fields are the adapter's; the buffer's residual stays
  // the driver's.
  EXPECT_EQ(bp_->b_resid, 0);
}

TEST_F(ScsaTransport, ReSentPacketWaitsForItsOwnCompletion) {
  const uint8_t reasons[] = {CMD_TIMEOUT, CMD_RESET, CMD_CMPLT};
  for (uint8_t reason : reasons) adapter_.reply({reason, STATUS_GOOD, {}});
  int sent = 0;
  for (uint8_t reason : reasons) {
    // Held before the send, so that the completion cannot run before the two checks below;
    // otherwise the adapter's thread could set B_DONE and raise the count first.
    adapter_.hold();
    ASSERT_EQ(scsi_transport(pkt_), TRAN_ACCEPT);
    ++sent;
    // The previous completion must not satisfy this transport's wait.
    EXPECT_EQ(bp_->b_flags & B_DONE, 0) << "send " << sent;
    EXPECT_EQ(done_.calls.load(), sent - 1);
    adapter_.release();
    biowait(bp_);
    EXPECT_EQ(done_.calls.load(), sent);
    EXPECT_EQ(pkt_->pkt_reason, reason);
  }
}

// One way to have a packet refused: arrange spoils the packet or the buffer, or tells the adapter
// to refuse, and reaches_adapter says whether the adapter should see the packet at all.
struct Refusal {
  const char* what;
  int expected;
  bool reaches_adapter;
  void (*arrange)(scsi_pkt* pkt, buf* bp, FakeAdapter& adapter);
};

const Refusal kRefusals[] = {
    {"no adapter", TRAN_FATAL_ERROR, false,
     [](scsi_pkt* pkt, buf*, FakeAdapter&) { pkt->pkt_address.a_hba_tran = nullptr; }},
    {"no CDB area", TRAN_BADPKT, false,
     [](scsi_pkt* pkt, buf*, FakeAdapter&) { pkt->pkt_cdbp = nullptr; }},
    {"CDB length 0", TRAN_BADPKT, false,
     [](scsi_pkt* pkt, buf*, FakeAdapter&) { pkt->pkt_cdblen = 0; }},
    {"window past the area", TRAN_BADPKT, false,
     [](scsi_pkt*, buf* bp, FakeAdapter&) { bp->b_bcount = kArea + 1; }},
    {"moved window past the area", TRAN_BADPKT, false,
     [](scsi_pkt*, buf* bp, FakeAdapter&) {
       // The address moves up 4086 bytes, so 10 bytes of the area remain and a count of 11 ends
       // one byte past it.
       bp->b_un.b_addr += kArea - 10;
       bp->b_bcount = 11;
     }},
    {"bytes without an address", TRAN_BADPKT, false,
     [](scsi_pkt*, buf* bp, FakeAdapter&) { bp->b_un.b_addr = nullptr; }},
    {"adapter busy", TRAN_BUSY, true,
     [](scsi_pkt*, buf*, FakeAdapter& a) { a.refuse_next(TRAN_BUSY); }},
    {"adapter fatal error", TRAN_FATAL_ERROR, true,
     [](scsi_pkt*, buf*, FakeAdapter& a) { a.refuse_next(TRAN_FATAL_ERROR); }},
};

TEST_F(ScsaTransport, RefusedPacketHasNoCompletion) {
  // Kept because the cases overwrite them; a value left spoiled would make the next case fail for
  // the wrong reason.
  const caddr_t area = bp_->b_un.b_addr;
  uint8_t* cdb = pkt_->pkt_cdbp;
  const int cdblen = pkt_->pkt_cdblen;
  for (const Refusal& r : kRefusals) {
    for (uint32_t flags : {0u, FLAG_NOINTR}) {
      SCOPED_TRACE(std::string(r.what) + (flags != 0 ? " (polled)" : ""));
      const size_t before = adapter_.seen().size();
      // Not put back with the rest, so the last pass leaves FLAG_NOINTR set and the send after the
      // loop is a polled one.
      pkt_->pkt_flags = flags;
      r.arrange(pkt_, bp_, adapter_);
      EXPECT_EQ(scsi_transport(pkt_), r.expected);
      EXPECT_EQ(adapter_.seen().size() - before, r.reaches_adapter ? 1u : 0u);
      EXPECT_EQ(done_.calls.load(), 0);
      EXPECT_EQ(pkt_->pkt_comp, count_and_done);
      // Put the packet back together for the next case.
      pkt_->pkt_address.a_hba_tran = &adapter_;
      pkt_->pkt_cdbp = cdb;
      pkt_->pkt_cdblen = cdblen;
      bp_->b_un.b_addr = area;
      bp_->b_bcount = kArea;
    }
  }
  // The packet still works.
  ASSERT_EQ(scsi_transport(pkt_), TRAN_ACCEPT);
  biowait(bp_);
  EXPECT_EQ(done_.calls.load(), 1);
}

TEST_F(ScsaTransport, DataWindowIsTakenFromTheBufferAtEachTransport) {
  // Twice the size of the area, which shows that the area's limit does not apply to an address
  // outside it.
  static char own[8192];  // memory of the driver's own, outside the area
  const caddr_t area = bp_->b_un.b_addr;
  struct Window {
    caddr_t addr;
    size_t bcount;
    int bflags;
  };
  // The edges that must be accepted: 100 + 3996 ends exactly at 4096, and a window of 0 bytes may
  // start at the very end of the area.
  const Window windows[] = {
      {area, kArea, B_READ},        {area, 512, B_READ},           {area, 0, B_READ},
      {area + 100, 3996, B_WRITE},  {area + kArea, 0, B_WRITE},    {own, sizeof(own), B_READ},
      {area, 1, B_WRITE},
  };
  for (const Window& w : windows) {
    bp_->b_un.b_addr = w.addr;
    bp_->b_bcount = w.bcount;
    bp_->b_flags = w.bflags;
    ASSERT_EQ(scsi_transport(pkt_), TRAN_ACCEPT);
    biowait(bp_);
  }
  const std::vector<Seen> seen = adapter_.seen();
  ASSERT_EQ(seen.size(), std::size(windows));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].addr, windows[i].addr);
    EXPECT_EQ(seen[i].bcount, windows[i].bcount);
    // Only the direction bits are compared, since the word can hold other flags by the time the
    // adapter sees it.
    EXPECT_EQ(seen[i].bflags & (B_READ | B_WRITE), windows[i].bflags);
  }
  // The loop leaves another window in the buffer, so its own address is put back before TearDown
  // frees it.
  bp_->b_un.b_addr = area;
}

// FLAG_NOINTR: the completion has run, once, when scsi_transport returns,
// and the packet keeps its own completion routine.
TEST_F(ScsaTransport, PolledPacketHasCompletedWhenTransportReturns) {
  struct Case {
    const char* what;
    bool inline_completion;
  };
  const Case cases[] = {{"adapter thread", false}, {"inside tran_start", true}};
  int calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    adapter_.complete_inline(c.inline_completion);
    // The busy status comes back in the status area of a packet that was accepted; it does not
    // turn the result of scsi_transport into TRAN_BUSY.
    adapter_.reply({CMD_CMPLT, STATUS_BUSY, {}});
    pkt_->pkt_flags = FLAG_NOINTR;
    ASSERT_EQ(scsi_transport(pkt_), TRAN_ACCEPT);
    EXPECT_EQ(done_.calls.load(), ++calls);
    EXPECT_NE(bp_->b_flags & B_DONE, 0);
    EXPECT_EQ(pkt_->pkt_scbp[0], STATUS_BUSY);
    ASSERT_EQ(pkt_->pkt_comp, count_and_done);
    EXPECT_EQ(done_.thread,
              c.inline_completion ? std::this_thread::get_id() : adapter_.worker_id());
    EXPECT_EQ(biowait(bp_), 0);  // already done: returns at once
  }
  // Sent again without the flag, the packet is an ordinary one.
  adapter_.complete_inline(false);
  // Held, so the unchanged count below proves that this send returned without waiting for its
  // completion.
  adapter_.hold();
  pkt_->pkt_flags = 0;
  ASSERT_EQ(scsi_transport(pkt_), TRAN_ACCEPT);
  EXPECT_EQ(done_.calls.load(), calls);
  adapter_.release();
  biowait(bp_);
  EXPECT_EQ(done_.calls.load(), calls + 1);
}

TEST_F(ScsaTransport, PacketWithoutBufferMovesNoData) {
  scsi_pkt* bare = scsi_init_pkt(&ap_, nullptr, nullptr, 6, 1, 0, 0, SLEEP_FUNC, nullptr);
  ASSERT_NE(bare, nullptr);
  Completions done;
  bare->pkt_private = &done;
  // count_and_done would hand pkt_bp to biodone, and this packet has no buffer, so its routine
  // only counts.
  bare->pkt_comp = [](scsi_pkt* p) { static_cast<Completions*>(p->pkt_private)->calls++; };
  // Polled because there is no buffer to wait on, and because done lives in this stack frame and
  // must outlast the completion.
  bare->pkt_flags = FLAG_NOINTR;
  EXPECT_EQ(scsi_transport(bare), TRAN_ACCEPT);
  EXPECT_EQ(done.calls.load(), 1);
  EXPECT_EQ(adapter_.seen().back().bcount, 0u);
  scsi_destroy_pkt(bare);
}

}  // namespace
}  // namespace scsa_test
