// Sense analysis: the decision table against the emulated drive and on
// filled status blocks, the bounds of captured sense, the tape bookkeeping
// of filemarks and end of medium, posting, and the key request with a
// thread playing the daemon.
#include "src/engine/sense.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emul/faults.h"
#include "emul/library.h"
#include "emul/sense.h"
#include "platform/bytes/bytes.h"
#include "platform/ddi/ddi_host.h"
#include "src/engine/command.h"
#include "src/core/globals.h"
#include "src/engine/key_request.h"
#include "src/core/log.h"
#include "tests/drv/daemon_stub.h"
#include "tests/drv/emul_fixture.h"
#include "tests/drv/fixtures.h"

namespace {

// Retry budget handed to check_sense. Afterwards 0 means the command is not tried again and 301
// means one try was taken off.
constexpr int BUDGET = 302;
constexpr uint32_t BLK = 512;

constexpr uint8_t OP_TUR = 0x00;
constexpr uint8_t OP_READ = 0x08;
constexpr uint8_t OP_WRITE = 0x0A;
constexpr uint8_t OP_WFM = 0x10;
constexpr uint8_t OP_SPACE = 0x11;
constexpr uint8_t OP_MODE_SELECT6 = 0x15;
constexpr uint8_t OP_LOAD = 0x1B;
constexpr uint8_t OP_PREVENT = 0x1E;
constexpr uint8_t OP_READ_POSITION = 0x34;

int64_t outstanding() { return plat::kmem_stats().outstanding_count; }

// The cartridge holds 16 blocks of 512 bytes, 8192 in all, and warns when 2048 are left. The first
// 12 blocks are written without a warning, and a write that goes past them gets one.
emul::TapeOptions small_cartridge() {
  emul::TapeOptions o;
  o.power_on_attention = false;
  o.media.capacity = 16 * BLK;
  o.media.early_warning = 4 * BLK;
  return o;
}

// What one command and its analysis left.
struct Outcome {
  // rc stays -1 and budget stays at its start value unless an analysis or a final status sets
  // them, so a command that was never carried out cannot pass for a success.
  uint8_t status = 0;
  int rc = -1;
  int budget = BUDGET;
};

class SenseTest : public drvtest::DriveUnitTest {
 protected:
  explicit SenseTest(const emul::TapeOptions& opts = small_cartridge()) : DriveUnitTest(opts) {}

  // The base class brings up the drive and the unit first, then _init() loads the driver's
  // globals, then the fields of the unit that the analysis reads are filled by hand.
  void SetUp() override {
    DriveUnitTest::SetUp();
    ASSERT_EQ(_init(), 0);
    un_->tape_state = NODE_OPEN;
    std::strcpy(un_->serial, "1013000123");
    std::strcpy(un_->sn_labels[0], "KVX7720-TD4 S/N 1013000123");
    std::strcpy(un_->sn_labels[2], "KVX7720-TD4 S/N 1013000123 SENSE DATA:");
    std::strcpy(un_->sn_labels[5], "KVX7720-TD4 S/N 1013000123 needs cleaning.");
    std::strcpy(un_->sn_labels[6], "KVX7720-TD4 S/N 1013000123 has been cleaned.");
    // Each class gets a timeout, because the analysis may send commands of its own, such as SPACE
    // or READ POSITION, besides the one under test.
    for (int c = 0; c < NUM_TIMEOUT_CLASSES; ++c) un_->timeouts[c] = 60;
    // Two named counters that soft() and hard() read back by position: entry 0 is soft and entry 1
    // is hard. The driver counts in them through err_kstat.
    ks_ = kstat_create("Mirvane", 0, "Mirvane0,err", "device_error", KSTAT_TYPE_NAMED, 2, 0);
    ASSERT_NE(ks_, nullptr);
    kstat_named_init(&KSTAT_NAMED_PTR(ks_)[0], "Soft Errors", KSTAT_DATA_UINT32);
    kstat_named_init(&KSTAT_NAMED_PTR(ks_)[1], "Hard Errors", KSTAT_DATA_UINT32);
    un_->err_kstat = ks_;
    // Taken as the last step, so whatever the set-up allocated is part of the base and only what a
    // test leaves behind shows as a difference.
    base_ = outstanding();
  }
  // The leak check comes before anything is torn down, since later steps free memory of their own.
  // The unit's pointer is cleared before the kstat is deleted, so the unit never refers to a
  // deleted one.
  void TearDown() override {
    EXPECT_EQ(outstanding(), base_) << "kmem left allocated";
    un_->err_kstat = nullptr;
    kstat_delete(ks_);
    EXPECT_EQ(_fini(), 0);
    DriveUnitTest::TearDown();
  }

  uint32_t soft() { return KSTAT_NAMED_PTR(ks_)[0].value.ui32; }
  uint32_t hard() { return KSTAT_NAMED_PTR(ks_)[1].value.ui32; }

  // Adds one rule that ends the next command with this opcode in CHECK CONDITION with the given
  // sense. The rule is spent by that command, so a second attempt gets the drive's real answer.
  void inject(uint8_t op, const emul::Sense& s) {
    emul::FaultRule r;
    r.opcode = op;
    r.kind = emul::FaultKind::Check;
    r.sense = s;
    drive_.drive().faults().add(r);
  }

  // Sends one command to the drive as the descriptor describes it and,
  // when it ends in CHECK CONDITION, analyses its sense.
  Outcome send(uint8_t op, std::vector<uint8_t> tail, uint64_t bflags = B_READ,
               uint32_t datalen = 0, const void* out = nullptr, int snsmode = POST_SNS) {
    Outcome o;
    scsi_data& sd = un_->scsi_data;
    sd.cmd = op;
    // The tail leaves out the opcode, hence the one added: five tail bytes make a six-byte CDB.
    sd.cdblen = static_cast<uint8_t>(tail.size() + 1);
    sd.bflags = bflags;
    sd.datalen = datalen;
    sd.snsmode = snsmode;
    // The area is shared by all commands of a test. Without the clearing, a short CDB would keep
    // the last bytes of a longer one sent before it.
    std::memset(cdb_area_, 0, sizeof cdb_area_);
    std::memcpy(cdb_area_ + 1, tail.data(), tail.size());
    if (create_cmd(un_.get(), 0, &sd.cmd_bufp, &sd.cmd_pktp, op, sd.cdblen, bflags, datalen) != 0) {
      ADD_FAILURE() << "create_cmd";
      return o;
    }
    scsi_pkt* pkt = sd.cmd_pktp;
    // The packet exists only after create_cmd, so its CDB gets the tail here, in a second copy
    // besides the one in cdb_area_.
    std::memcpy(pkt->pkt_cdbp + 1, tail.data(), tail.size());
    if (out != nullptr) std::memcpy(sd.cmd_bufp->b_un.b_addr, out, datalen);
    un_->cur_cmd = op;
    // If the transport refuses the packet nothing is waited for and rc stays -1. biowait must come
    // before the status byte is read, which is filled in when the command completes.
    if (scsi_transport(pkt) == TRAN_ACCEPT) {
      biowait(sd.cmd_bufp);
      o.status = pkt->pkt_scbp[0];
      // Only CHECK CONDITION brings sense to analyse. Any other status apart from GOOD counts as
      // EIO here, with the budget untouched.
      if (o.status == STATUS_CHECK)
        check_sense(un_.get(), pkt, &o.rc, &o.budget, snsmode);
      else
        o.rc = o.status == STATUS_GOOD ? 0 : EIO;
    }
    // A key request frees only the packet of a READ or WRITE: the buffer
    // is its caller's, here the test's.
    buf* bp = sd.cmd_bufp;
    // Read before destroy_cmd, which resets the flag. The buffer pointer is kept in bp for the
    // same reason: destroy_cmd is given the address of the descriptor's own pointer.
    const bool packet_gone = un_->destroy_pkt_invalid2 && (op == OP_READ || op == OP_WRITE);
    destroy_cmd(un_.get(), &sd.cmd_bufp, &sd.cmd_pktp);
    if (packet_gone) kov_destroy_buf(un_.get(), &bp);
    return o;
  }

  // Six-byte transfer CDB tail: fixed bit and 24-bit count.
  static std::vector<uint8_t> xfer(bool fixed, uint32_t count) {
    std::vector<uint8_t> tail = {uint8_t(fixed ? 1 : 0), 0, 0, 0};
    // The count goes into the three bytes after the flag byte, most significant first: 10 becomes
    // 0, 0, 0x0A.
    put_be(tail, 1, count, 3);
    return tail;
  }

  // The drive and the unit must agree on the block size, since the drive moves the tape by it and
  // the analysis turns blocks into bytes with it. The list is a four-byte header, whose last byte
  // gives the 8 descriptor bytes that follow, and a descriptor ending in the block length: 512 is
  // 0, 2, 0.
  void set_fixed_blocks() {
    const uint8_t list[12] = {0, 0, 0, 8, 0, 0, 0, 0, 0, BLK >> 16, (BLK >> 8) & 0xFF, BLK & 0xFF};
    ASSERT_EQ(send(OP_MODE_SELECT6, {0x10, 0, 0, sizeof list, 0}, B_WRITE, sizeof list, list).rc, 0);
    un_->blksz.working = BLK;
  }

  kstat_t* ks_ = nullptr;
  int64_t base_ = 0;
};

// ---------------------------------------------------------------------------
// A packet with an auto request sense block filled by the test.
// ---------------------------------------------------------------------------

struct FilledPacket {
  // The packet in this struct points at the struct's own status block, CDB and buffer header, so
  // an object must stay where it was built and not be copied.
  scsi_arq_status arq{};
  uint8_t cdb[16] = {};
  buf bp{};
  scsi_pkt pkt{};

  // Takes the place of the drive and the transport: the packet looks as if its command had ended
  // in CHECK CONDITION with sense already fetched. `count` goes into CDB bytes 2-4, so 8192 is
  // stored as 0x00, 0x20, 0x00.
  FilledPacket(uint8_t op, uint32_t count, std::span<const uint8_t> sense, uint8_t rq_resid) {
    // Longer input is cut to the status block's sense area, and shorter input leaves zeros after
    // it.
    std::memcpy(arq.sts_sensedata, sense.data(), std::min(sense.size(), sizeof arq.sts_sensedata));
    arq.sts_status = STATUS_CHECK;
    // The residual is the number of sense bytes that did not arrive. The analysis has to subtract
    // it from the size of the area to learn how many bytes are real.
    arq.sts_rqpkt_resid = rq_resid;
    cdb[0] = op;
    cdb[2] = static_cast<uint8_t>(count >> 16);
    cdb[3] = static_cast<uint8_t>(count >> 8);
    cdb[4] = static_cast<uint8_t>(count);
    pkt.pkt_scbp = reinterpret_cast<uint8_t*>(&arq);
    pkt.pkt_scblen = sizeof arq;
    pkt.pkt_cdbp = cdb;
    pkt.pkt_cdblen = 6;
    pkt.pkt_state = STATE_ARQ_DONE | STATE_GOT_STATUS;
    pkt.pkt_private = &bp;
  }
};

// Fixed-format bytes of a sense record, optionally deferred.
std::vector<uint8_t> fixed_bytes(const emul::Sense& s, bool deferred = false) {
  std::vector<uint8_t> b(emul::FIXED_SENSE_LEN);
  b.resize(emul::build_sense(s, emul::SenseFormat::Fixed, b));
  // Response code 0x70 means a current error and 0x71 a deferred one. The top bit tells whether
  // the information field is valid and is kept, so 0xF0 becomes 0xF1.
  if (deferred) b[0] = static_cast<uint8_t>((b[0] & 0x80) | 0x71);
  return b;
}

// ---------------------------------------------------------------------------
// The decision table
// ---------------------------------------------------------------------------

enum class Setup : uint8_t { open, no_recovery, opening, changer, gateway, no_tape };

// One row gives the sense, the state of the unit it meets, and all that the analysis must leave
// behind. rc and budget are those of a single analysis; what the transport loop returns for a
// retryable row is worked out in the test.
struct TableCase {
  const char* name;
  uint8_t key;
  // ASC in the high byte and ASCQ in the low one: 0x3A00 is 3A/00. The unit must keep the same
  // value in last_ascq.
  uint16_t code;
  bool eom;
  bool deferred;  // only on a filled block: the drive reports current errors
  Setup setup;
  uint8_t model;
  uint8_t op;
  // expected
  int rc;
  // Either 0, no further try, or RETRY, one try taken from the budget.
  int budget;
  uint8_t ua_pending, chgdef_pending, do_failover;
  // Increments caused by this row, not totals, because the counters run on through the whole
  // table.
  uint32_t soft, hard;
  int eot;  // -1: not looked at
};

// 302 - 1 = 301. Rows that expect it are the ones the transport loop sends a second time.
constexpr int RETRY = BUDGET - 1;

const TableCase kTable[] = {
    {"no sense on the changer node", 0x0, 0x0000, false, false, Setup::changer, 14, OP_TUR, EIO, 0, 0, 0, 0, 0, 0, -1},
    {"no sense without a flag", 0x0, 0x0000, false, false, Setup::open, 31, OP_TUR, EIO, 0, 0, 0, 0, 1, 0, 0},
    {"early warning on write filemarks", 0x0, 0x0007, false, false, Setup::open, 31, OP_WFM, ENOSPC, 0, 0, 0, 0, 0, 0, 0},
    {"recovered error", 0x1, 0x0000, false, false, Setup::open, 31, OP_TUR, 0, 0, 0, 0, 0, 1, 0, -1},
    {"deferred recovered error", 0x1, 0x0000, false, true, Setup::open, 31, OP_TUR, EIO, RETRY, 0, 0, 0, 1, 0, -1},
    {"becoming ready", 0x2, 0x0401, false, false, Setup::open, 31, OP_TUR, EIO, RETRY, 0, 0, 0, 0, 0, 0},
    {"no medium", 0x2, 0x3A00, false, false, Setup::open, 31, OP_TUR, EIO, 0, 0, 0, 0, 0, 0, 0},
    {"not ready 04/00 on the changer node", 0x2, 0x0400, false, false, Setup::changer, 14, OP_TUR, EIO, 0, 0, 0, 1, 0, 0, -1},
    {"not ready 04/00 on a drive", 0x2, 0x0400, false, false, Setup::open, 31, OP_TUR, EIO, 0, 0, 0, 0, 0, 0, -1},
    {"medium error at end of medium", 0x3, 0x1100, true, false, Setup::open, 31, OP_TUR, EIO, 0, 0, 0, 0, 0, 1, 1},
    {"medium error on a unit without the tape function", 0x3, 0x1100, false, false, Setup::no_tape, 31, OP_TUR, EIO, 0, 0, 0, 0, 0, 0, 0},
    {"deferred hardware error", 0x4, 0x4400, false, true, Setup::open, 31, OP_TUR, EIO, RETRY, 0, 0, 0, 0, 1, -1},
    {"hardware error on the changer node", 0x4, 0x4400, false, false, Setup::changer, 14, OP_TUR, EIO, 0, 0, 0, 1, 0, 1, -1},
    {"illegal request", 0x5, 0x2400, false, false, Setup::open, 31, OP_TUR, EINVAL, 0, 0, 0, 0, 1, 0, -1},
    {"LUN not supported on the changer node", 0x5, 0x2500, false, false, Setup::changer, 14, OP_TUR, EINVAL, 0, 0, 0, 1, 1, 0, -1},
    {"invalid opcode on changer model 15", 0x5, 0x2000, false, false, Setup::changer, 15, OP_TUR, EINVAL, 0, 0, 0, 1, 1, 0, -1},
    {"invalid opcode on changer model 14", 0x5, 0x2000, false, false, Setup::changer, 14, OP_TUR, EINVAL, 0, 0, 0, 0, 1, 0, -1},
    {"power on while open", 0x6, 0x2900, false, false, Setup::open, 31, OP_TUR, EIO, 0, 1, 0, 0, 0, 1, -1},
    {"power on without recovery", 0x6, 0x2900, false, false, Setup::no_recovery, 31, OP_TUR, EIO, 0, 0, 0, 0, 0, 0, -1},
    {"power on at a gateway", 0x6, 0x2900, false, false, Setup::gateway, 11, OP_TUR, EIO, RETRY, 0, 0, 0, 0, 0, -1},
    // Every reset the drive names (power on, bus reset, device reset) is a
    // reset as 29/00 is: not tried again on a tape that may have moved.
    {"power on occurred", 0x6, 0x2901, false, false, Setup::open, 31, OP_TUR, EIO, 0, 1, 0, 0, 0, 1, -1},
    {"bus reset", 0x6, 0x2902, false, false, Setup::open, 31, OP_TUR, EIO, 0, 1, 0, 0, 0, 1, -1},
    {"device reset", 0x6, 0x2903, false, false, Setup::open, 31, OP_TUR, EIO, 0, 1, 0, 0, 0, 1, -1},
    {"device reset without recovery", 0x6, 0x2903, false, false, Setup::no_recovery, 31, OP_TUR, EIO, 0, 0, 0, 0, 0, 0, -1},
    {"medium changed while opening, TUR", 0x6, 0x2800, false, false, Setup::opening, 31, OP_TUR, EIO, RETRY, 0, 0, 0, 0, 0, 0},
    {"medium changed while opening, LOAD", 0x6, 0x2800, false, false, Setup::opening, 31, OP_LOAD, EIO, 0, 0, 0, 0, 0, 1, 0},
    {"medium changed while open", 0x6, 0x2800, false, false, Setup::open, 31, OP_TUR, EIO, 0, 1, 0, 0, 0, 1, 0},
    {"mode parameters changed", 0x6, 0x2A01, false, false, Setup::open, 31, OP_TUR, EIO, 0, 1, 0, 0, 0, 1, -1},
    {"microcode changed", 0x6, 0x3F01, false, false, Setup::open, 31, OP_TUR, EIO, 0, 1, 0, 0, 0, 1, -1},
    {"incompatible medium", 0x6, 0x3000, false, false, Setup::open, 31, OP_TUR, EIO, 0, 0, 0, 0, 0, 0, -1},
    {"end of medium attention without EOM", 0x6, 0x0002, false, false, Setup::open, 31, OP_TUR, 0, 0, 0, 0, 0, 0, 0, -1},
    {"other unit attention", 0x6, 0x5B01, false, false, Setup::open, 31, OP_TUR, EIO, RETRY, 0, 0, 0, 0, 0, -1},
    {"write protected", 0x7, 0x2700, false, false, Setup::open, 31, OP_TUR, EACCES, 0, 0, 0, 0, 0, 1, -1},
    {"other data protect", 0x7, 0x2600, false, false, Setup::open, 31, OP_TUR, EIO, 0, 0, 0, 0, 0, 1, -1},
    {"blank check at end of data", 0x8, 0x0005, true, false, Setup::open, 31, OP_TUR, EIO, 0, 0, 0, 0, 1, 0, 1},
    {"vendor unique", 0x9, 0x0000, false, false, Setup::open, 31, OP_TUR, EIO, 0, 0, 0, 0, 0, 1, -1},
    // Keys 0xA and 0xC: a hard error, nothing else, whatever the bits, the
    // model or the node (an enterprise drive would take a change of
    // definition, a changer node a path switch, the EOM bit the end of
    // medium, were any of them theirs).
    {"copy aborted", 0xA, 0x0000, true, false, Setup::open, 43, OP_TUR, EIO, 0, 0, 0, 0, 0, 1, 0},
    {"copy aborted on the changer node", 0xA, 0x0000, true, false, Setup::changer, 14, OP_TUR, EIO, 0, 0, 0, 0, 0, 1, 0},
    {"equal", 0xC, 0x0000, true, false, Setup::open, 43, OP_TUR, EIO, 0, 0, 0, 0, 0, 1, 0},
    {"equal on the changer node", 0xC, 0x0000, true, false, Setup::changer, 14, OP_TUR, EIO, 0, 0, 0, 0, 0, 1, 0},
    {"aborted 44/00 on an enterprise drive", 0xB, 0x4400, false, false, Setup::open, 43, OP_TUR, EIO, 0, 0, 1, 0, 0, 1, -1},
    {"aborted 44/00 on an LTO drive", 0xB, 0x4400, false, false, Setup::open, 31, OP_TUR, EIO, 0, 0, 0, 0, 0, 1, -1},
    {"aborted 44/00 without recovery", 0xB, 0x4400, false, false, Setup::no_recovery, 43, OP_TUR, EIO, 0, 0, 0, 0, 0, 1, -1},
    {"aborted at end of medium", 0xB, 0x0002, false, false, Setup::open, 31, OP_TUR, ENOSPC, 0, 0, 0, 0, 0, 1, -1},
    {"volume overflow", 0xD, 0x0002, true, false, Setup::open, 31, OP_TUR, ENOSPC, 0, 0, 0, 0, 1, 0, -1},
    {"miscompare 01/15", 0xE, 0x0115, false, false, Setup::open, 31, OP_TUR, EINVAL, 0, 0, 0, 0, 0, 0, -1},
    {"other miscompare", 0xE, 0x1D00, false, false, Setup::open, 31, OP_TUR, 0, 0, 0, 0, 0, 0, 0, -1},
    {"reserved key", 0xF, 0x0000, false, false, Setup::open, 31, OP_TUR, EIO, 0, 0, 0, 0, 0, 1, -1},
    {"access denied by the drive", 0x5, 0xEE00, false, false, Setup::open, 31, OP_TUR, EACCES, 0, 0, 0, 0, 0, 0, -1},
    {"key request without a daemon", 0x6, 0xEF10, false, false, Setup::open, 31, OP_TUR, EACCES, 0, 0, 0, 0, 0, 0, -1},
};

// Sets every unit field the rows depend on and clears the flags they check, so no row inherits
// anything from the one before or from another way of running the same row.
void apply(unit* un, const TableCase& c) {
  un->model_code = c.model;
  un->no_recovery = c.setup == Setup::no_recovery;
  un->tape_state = c.setup == Setup::opening ? NODE_OPENING : NODE_OPEN;
  // The changer node is told from the tape node by bit 0x08 of the minor number.
  un->devno = makedevice(0, c.setup == Setup::changer ? 0x08 : 0x00);
  un->is_tape = c.setup != Setup::no_tape;
  un->ua_pending = un->chgdef_pending = un->do_failover = 0;
  un->eot = 0;
}

// Each row three ways: the sense as the drive reports it, analysed after
// one transport; the same bytes in a filled status block (the only way to
// a deferred error, which the drive never reports); and the whole command
// through the transport loop, where a retryable sense gives a second
// attempt that the drive (its fault spent) answers with GOOD.
enum class Way : uint8_t { drive, filled, engine };

TEST_F(SenseTest, DecisionTable) {
  for (const TableCase& c : kTable) {
    SCOPED_TRACE(c.name);
    emul::Sense s = emul::make_sense(c.key, c.code);
    s.eom = c.eom;
    for (Way way : {Way::drive, Way::filled, Way::engine}) {
      if (way != Way::filled && c.deferred) continue;
      SCOPED_TRACE(way == Way::drive ? "emulated drive" : way == Way::filled ? "filled status block"
                                                                              : "transport loop");
      apply(un_.get(), c);
      // The counters are never reset between rows, so each check compares the difference from
      // these values.
      const uint32_t soft0 = soft(), hard0 = hard();
      Outcome o;
      if (way == Way::filled) {
        std::vector<uint8_t> bytes = fixed_bytes(s, c.deferred);
        // The fixed sense is shorter than the sense area, and the rest is declared as not
        // received.
        FilledPacket p(c.op, 0, bytes, static_cast<uint8_t>(KOV_SENSE_MAX - bytes.size()));
        un_->scsi_data.cmd = c.op;
        check_sense(un_.get(), &p.pkt, &o.rc, &o.budget, POST_SNS);
      } else if (way == Way::drive) {
        inject(c.op, s);
        o = send(c.op, {0, 0, 0, 0, 0});
        // Makes sure the injected fault was met. Without sense to analyse, the checks below would
        // compare values that check_sense never set.
        ASSERT_EQ(o.status, STATUS_CHECK);
      } else {
        inject(c.op, s);
        drive_.drive().log().clear();
        const drvtest::CommandResult r = drvtest::run_command(un_.get(), {labkit::cdb::make(c.op, 6)});
        // "becoming ready" shows the difference: one analysis gives EIO and a budget of 301, but
        // the loop sends the command again, gets GOOD and returns 0 with two entries in the log. A
        // row with budget 0 returns its own rc after one entry.
        const bool retried = c.budget == RETRY;
        EXPECT_EQ(r.rc, retried ? 0 : c.rc);
        EXPECT_EQ(drive_.drive().log().entries_for(c.op).size(), retried ? 2u : 1u);
        EXPECT_EQ(un_->ua_pending, c.ua_pending);
        EXPECT_EQ(soft() - soft0, c.soft);
        EXPECT_EQ(hard() - hard0, c.hard);
        // run_command reports through its own result, so `o` is still at its defaults here and the
        // checks below would fail on it.
        continue;
      }
      EXPECT_EQ(o.rc, c.rc);
      EXPECT_EQ(o.budget, c.budget);
      EXPECT_EQ(un_->ua_pending, c.ua_pending);
      EXPECT_EQ(un_->chgdef_pending, c.chgdef_pending);
      EXPECT_EQ(un_->do_failover, c.do_failover);
      EXPECT_EQ(soft() - soft0, c.soft);
      EXPECT_EQ(hard() - hard0, c.hard);
      // eot is checked only where the row states it; -1 marks the rows that say nothing about it.
      if (c.eot >= 0) {
        EXPECT_EQ(un_->eot, c.eot);
      }
      EXPECT_EQ(un_->last_ascq, c.code);
      EXPECT_EQ(KOV_control->key_pending, 0u) << "nothing posted without a daemon";
    }
  }
}

// ---------------------------------------------------------------------------
// Capture and parsing
// ---------------------------------------------------------------------------

struct CaptureCase {
  const char* name;
  uint8_t rq_resid;       // request-sense residual of the status block
  uint8_t add_len;        // additional length byte of the sense
  uint32_t sense_bytes;   // expected curr_sns_bytes
  uint32_t view_length;   // expected valid bytes
  uint8_t key;            // expected key as read
};

// The length of usable sense comes from the residual, not from the additional length byte inside
// the sense, which may claim more. A residual equal to or larger than the area leaves no sense at
// all, and the key then reads 0.
TEST_F(SenseTest, CaptureIsBoundedByTheBytesReceived) {
  const CaptureCase cases[] = {
      {"full fixed sense", KOV_SENSE_MAX - 18, 10, 18, 18, 0x3},
      {"additional length beyond the bytes received", KOV_SENSE_MAX - 18, 250, 18, 18, 0x3},
      {"short sense cuts the ASC", KOV_SENSE_MAX - 8, 10, 8, 8, 0x3},
      {"residual larger than the sense area", 200, 10, 0, 0, 0x0},
      {"residual of all of it", KOV_SENSE_MAX, 10, 0, 0, 0x0},
  };
  for (const CaptureCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes(KOV_SENSE_MAX, 0xA5);  // bytes past the sense are noise
    std::vector<uint8_t> sense = fixed_bytes(emul::make_sense(0x3, 0x1100));
    std::copy(sense.begin(), sense.end(), bytes.begin());
    bytes[7] = c.add_len;
    FilledPacket p(OP_TUR, 0, bytes, c.rq_resid);
    // Filled with a non-zero byte, so the loop below can tell that the capture cleared the rest of
    // the area instead of leaving old sense there.
    std::memset(un_->sense_data, 0x5A, sizeof un_->sense_data);
    int rc = -1, budget = BUDGET;
    check_sense(un_.get(), &p.pkt, &rc, &budget, NOPOST_SNS);
    EXPECT_EQ(un_->curr_sns_bytes, c.sense_bytes);
    const sense_view v = unit_sense(un_.get());
    EXPECT_EQ(v.length, c.view_length);
    EXPECT_EQ(v.key, c.key);
    // ASC and ASCQ are bytes 12 and 13 of fixed sense, so at least 14 bytes must have arrived.
    // With 8 bytes the key from byte 2 is still there, but the code reads 0.
    EXPECT_EQ(v.code(), c.sense_bytes >= 14 ? 0x1100 : 0);
    for (size_t i = c.sense_bytes; i < sizeof un_->sense_data; ++i) {
      ASSERT_EQ(un_->sense_data[i], 0) << "sense byte " << i << " beyond the bytes received";
    }
    // arq_snsp points into the packet's status block, where the sense begins after 12 bytes of
    // status fields. It is therefore good only as long as the packet lives.
    EXPECT_EQ(un_->arq_snsp, p.pkt.pkt_scbp + 12);
  }
}

struct ParseCase {
  const char* name;
  emul::Sense s;
  emul::SenseFormat format;
};

// The check on the decision table refuses a key without rows, a key whose
// rows are split, and a key whose catch-all is not its last row.
TEST(SenseRulesCheck, RefusesTablesWithoutTheirCatchAll) {
  using M = sense_match;
  // One catch-all rule per key in ascending order makes the index of a rule equal to its key. The
  // insertions and the removal below rely on that.
  std::vector<sense_rule> rules;
  for (int key = KEY_NO_SENSE; key <= KEY_RESERVED; ++key)
    rules.push_back({uint8_t(key), M::any, 0, EIO, sense_budget::zero, sense_count::none, 0,
                     sense_proc::none});
  EXPECT_TRUE(sense_rules_complete(rules));

  std::vector<sense_rule> no_key = rules;
  no_key.erase(no_key.begin() + KEY_BLANK_CHECK);
  EXPECT_FALSE(sense_rules_complete(no_key));

  std::vector<sense_rule> no_catch_all = rules;
  // The key still has a row, but one that matches only a certain code, so other codes under this
  // key would find no rule.
  no_catch_all[KEY_DATA_PROTECT].match = M::code;
  EXPECT_FALSE(sense_rules_complete(no_catch_all));

  std::vector<sense_rule> catch_all_first = rules;
  sense_rule specific = rules[KEY_NOT_READY];
  specific.match = M::code;
  // Puts the specific rule behind its key's catch-all. Rules are meant to be tried in order, and
  // the catch-all would hide it.
  catch_all_first.insert(catch_all_first.begin() + KEY_NOT_READY + 1, specific);
  EXPECT_FALSE(sense_rules_complete(catch_all_first));

  std::vector<sense_rule> split = rules;
  sense_rule again = rules[KEY_NO_SENSE];
  again.match = M::deferred;
  // The keys now begin 0, 1, 2, 0, 3, so the rows of key 0 no longer stand together.
  split.insert(split.begin() + KEY_MEDIUM_ERROR, again);
  EXPECT_FALSE(sense_rules_complete(split));
}

TEST(SenseParse, FixedAndDescriptorFormatsReadAlike) {
  emul::Sense fm = emul::make_sense(0x0, 0x0001);
  fm.filemark = true;
  fm.valid = true;
  fm.info = 6;
  emul::Sense ili = emul::make_sense(0x0, 0x0000);
  ili.ili = true;
  ili.valid = true;
  // A block longer than was asked for is reported as a negative difference. The information field
  // carries it in two's complement, and signed_info() must give -6144 back from either format.
  ili.info = -6144;
  emul::Sense eom = emul::make_sense(0xD, 0x0002);
  eom.eom = true;
  eom.valid = true;
  eom.info = 3;
  const ParseCase cases[] = {
      {"filemark, fixed", fm, emul::SenseFormat::Fixed},
      {"filemark, descriptor", fm, emul::SenseFormat::Descriptor},
      {"overlength block, fixed", ili, emul::SenseFormat::Fixed},
      {"overlength block, descriptor", ili, emul::SenseFormat::Descriptor},
      {"volume overflow, fixed", eom, emul::SenseFormat::Fixed},
      {"volume overflow, descriptor", eom, emul::SenseFormat::Descriptor},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b(emul::MAX_SENSE_LEN);
    b.resize(emul::build_sense(c.s, c.format, b));
    const sense_view v = parse_sense(b);
    EXPECT_EQ(v.key, c.s.key);
    EXPECT_EQ(v.code(), c.s.code);
    EXPECT_EQ(v.filemark, c.s.filemark);
    EXPECT_EQ(v.eom, c.s.eom);
    EXPECT_EQ(v.ili, c.s.ili);
    EXPECT_EQ(v.valid, c.s.valid);
    EXPECT_EQ(v.signed_info(), static_cast<int32_t>(c.s.info));
    EXPECT_EQ(v.length, b.size());
    // Cut short anywhere: nothing is read past the cut.
    for (size_t n = 0; n < b.size(); ++n) {
      // Each shorter length is tried from 0 up to one byte less than the full record, so every
      // field boundary of both formats is crossed once.
      const sense_view cut = parse_sense(std::span<const uint8_t>(b.data(), n));
      ASSERT_LE(cut.length, n);
    }
  }
}

// ---------------------------------------------------------------------------
// Residuals and the tape position
// ---------------------------------------------------------------------------

struct ResidCase {
  const char* name;
  uint32_t blksz;
  uint32_t count;    // CDB count
  int64_t info;      // information field
  bool ili;
  int rc;
  int64_t resid;
};

// The information field comes from the device and can be any number, so the residual must not
// exceed what was asked for: 100000 of 2048 bytes becomes 2048, and 0x7FFFFFFF of 4 blocks becomes
// 4 * 512. A negative residue stays negative and tells how much longer the block was, here 8192 -
// 2048.
TEST_F(SenseTest, ReadResidualsAreBoundedByTheRequest) {
  const ResidCase cases[] = {
      {"short variable block", 0, 8192, 6144, true, 0, 6144},
      {"overlength variable block", 0, 2048, -6144, true, ENOMEM, -6144},
      {"fixed block of the wrong length", BLK, 10, 6, true, EIO, 6 * BLK},
      {"device residue beyond the request", 0, 2048, 100000, true, 0, 2048},
      {"fixed residue beyond the request", BLK, 4, 0x7FFFFFFF, true, EIO, 4 * BLK},
  };
  for (const ResidCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Block size 0 stands for variable blocks: count and residue are then bytes. With 512 both are
    // blocks, and the residual is expected in bytes, so 6 blocks give 3072.
    un_->blksz.working = c.blksz;
    emul::Sense s = emul::make_sense(0x0, 0x0000);
    s.ili = c.ili;
    s.valid = true;
    s.info = c.info;
    FilledPacket p(OP_READ, c.count, fixed_bytes(s), KOV_SENSE_MAX - emul::FIXED_SENSE_LEN);
    int rc = -1, budget = BUDGET;
    check_sense(un_.get(), &p.pkt, &rc, &budget, POST_SNS);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(budget, 0);
    EXPECT_EQ(un_->resid, c.resid);
  }
}

// A write of five blocks that ended with the end-of-medium flag, and what the analysis makes of
// it, depending on whether the writer has been told of the end and on the two tunables.
struct LeomCase {
  const char* name;
  uint8_t notified;
  int64_t info;  // blocks not written
  int16_t no_reset_resid, no_retry_on_resid;
  int rc;
  int budget;
  uint32_t left;  // blocks the packet sends again (0: window unchanged)
};

TEST_F(SenseTest, WriteAtEndOfMedium) {
  const LeomCase cases[] = {
      {"writer not yet told", 0, 3, 1, 0, 0, 0, 0},
      {"told, everything written", 1, 0, 1, 0, 0, 0, 0},
      {"told, residue kept", 1, 3, 1, 0, 0, 0, 0},
      {"told, residue sent again", 1, 3, 0, 0, ENXIO, BUDGET - 1, 3},
      {"told, residue sent again without retry", 1, 3, 0, 1, 0, 0, 3},
  };
  un_->blksz.working = BLK;
  for (const LeomCase& c : cases) {
    SCOPED_TRACE(c.name);
    KOV_no_reset_resid = c.no_reset_resid;
    KOV_no_retry_on_resid = c.no_retry_on_resid;
    un_->notified = c.notified;
    // Both flags start opposite to what is expected, so the checks prove that the analysis set eot
    // and cleared bom.
    un_->eot = 0;
    un_->bom = 1;
    emul::Sense s = emul::make_sense(0x0, 0x0002);
    s.eom = true;
    s.valid = true;
    s.info = c.info;
    FilledPacket p(OP_WRITE, 5, fixed_bytes(s), KOV_SENSE_MAX - emul::FIXED_SENSE_LEN);
    std::vector<char> data(5 * BLK);
    // The constructor leaves the buffer header empty. The analysis moves the data window, so
    // address and length must describe the five blocks, 2560 bytes.
    p.bp.b_un.b_addr = data.data();
    p.bp.b_bcount = data.size();
    int rc = -1, budget = BUDGET;
    check_sense(un_.get(), &p.pkt, &rc, &budget, POST_SNS);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(budget, c.budget);
    EXPECT_EQ(un_->eot, 1);
    EXPECT_EQ(un_->bom, 0);
    EXPECT_EQ(un_->resid, c.info * BLK);
    // With three of five blocks unwritten, the first two are done: the address moves on by 2 * 512
    // = 1024 bytes, the length falls to 1536 and the CDB asks for 3. With `left` 0 the packet
    // still describes all five.
    const uint32_t sent = c.left != 0 ? c.left : 5;
    EXPECT_EQ(p.bp.b_un.b_addr, data.data() + (5 - sent) * BLK) << "the window starts at the unwritten part";
    EXPECT_EQ(p.bp.b_bcount, sent * BLK);
    EXPECT_EQ(p.cdb[4], sent) << "the CDB asks for the unwritten blocks";
  }
}

TEST_F(SenseTest, BeginningOfMedium) {
  struct {
    const char* name;
    // 0xFFFFFF is -1 and 0xFFFFFB is -5 in 24 bits. The size of the count has to be compared with
    // the residue: 1 of 1 left means nothing moved and gives EIO, 2 of 5 left means three blocks
    // were passed and is no error.
    uint32_t count;  // SPACE count, 24 bits (backwards: two's complement)
    int64_t info;
    int rc;
  } const cases[] = {
      {"nothing moved", 5, 5, EIO},
      {"some blocks moved", 5, 2, 0},
      {"backwards, nothing moved", 0xFFFFFF, 1, EIO},
      {"backwards, some blocks moved", 0xFFFFFB, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    un_->eot = 0;
    un_->bom = 0;
    // Starts above zero, because at the beginning of the tape no filemark lies behind and the
    // count must go back to 0.
    un_->fm_count = 3;
    // The drive flags beginning of medium with the EOM bit, as at the end.
    emul::Sense s = emul::make_sense(0x0, 0x0004);
    // Sense key and EOM bit alone do not tell the two ends of the tape apart. The code 00/04 does,
    // which is why bom must be set here and eot must not.
    s.eom = true;
    s.valid = true;
    s.info = c.info;
    FilledPacket p(OP_SPACE, c.count, fixed_bytes(s), KOV_SENSE_MAX - emul::FIXED_SENSE_LEN);
    int rc = -1, budget = BUDGET;
    check_sense(un_.get(), &p.pkt, &rc, &budget, NOPOST_SNS);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(budget, 0);
    EXPECT_EQ(un_->bom, 1);
    EXPECT_EQ(un_->eot, 0);
    EXPECT_EQ(un_->fm_count, 0u);
  }
}

TEST_F(SenseTest, FixedReadStopsBeforeTheFilemark) {
  // The tape then holds blocks 0-3, a filemark at 4 and blocks 5 and 6. A read of ten blocks from
  // the start gets four and runs over the filemark to position 5.
  set_fixed_blocks();
  std::vector<uint8_t> data(4 * BLK, 0x11);
  ASSERT_EQ(send(OP_WRITE, xfer(true, 4), B_WRITE, 4 * BLK, data.data()).rc, 0);
  ASSERT_EQ(send(OP_WFM, {0, 0, 0, 1, 0}).rc, 0);
  ASSERT_EQ(send(OP_WRITE, xfer(true, 2), B_WRITE, 2 * BLK, data.data()).rc, 0);
  ASSERT_EQ(send(0x01, {0, 0, 0, 0, 0}).rc, 0);  // rewind
  // Cleared after the tape is prepared, so the list of opcodes compared below begins with the
  // read.
  drive_.drive().log().clear();
  un_->fm_count = 0;

  const Outcome o = send(OP_READ, xfer(true, 10), B_READ, 10 * BLK);
  EXPECT_EQ(o.status, STATUS_CHECK);
  EXPECT_EQ(o.rc, 0) << "the read returns the blocks before the filemark";
  EXPECT_EQ(o.budget, 0);
  EXPECT_EQ(un_->resid, 6 * BLK) << "six blocks not read";
  // The filemark was met and spaced back over: none lies behind the tape.
  EXPECT_EQ(un_->fm_count, 0u);
  EXPECT_EQ(un_->prev_read_fm, 0);
  // The drive stands before the filemark again, and the unit agrees.
  EXPECT_EQ(drive_.drive().position(), 4u);
  EXPECT_EQ(un_->poscnt_valid, 1u);
  EXPECT_EQ(un_->poscnt, 4u);
  EXPECT_EQ(un_->last_motion_cmd, OP_READ) << "the recovery SPACE is no motion of the program's";
  std::vector<uint8_t> ops;
  for (const emul::CdbLogEntry& e : drive_.drive().log().entries()) ops.push_back(e.opcode());
  // The order is part of the check: the tape is moved back first, and only then is the position
  // asked for, so the unit stores where the drive stands after the recovery.
  EXPECT_EQ(ops, (std::vector<uint8_t>{OP_READ, OP_SPACE, OP_READ_POSITION}));
  const std::vector<emul::CdbLogEntry> sp = drive_.drive().log().entries_for(OP_SPACE);
  ASSERT_EQ(sp.size(), 1u);
  // The low three bits of byte 1 choose what SPACE counts, and the count itself is 24 bits in
  // two's complement, so three bytes of 0xFF are -1.
  EXPECT_EQ(sp[0].cdb[1] & 0x07, 1) << "space over filemarks";
  EXPECT_EQ((std::vector<uint8_t>{sp[0].cdb[2], sp[0].cdb[3], sp[0].cdb[4]}),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}))
      << "back one";

  // The next read meets the filemark at once: nothing read, no spacing.
  drive_.drive().log().clear();
  const Outcome next = send(OP_READ, xfer(true, 10), B_READ, 10 * BLK);
  EXPECT_EQ(next.rc, 0);
  EXPECT_EQ(un_->resid, 10 * BLK);
  EXPECT_EQ(un_->fm_count, 1u);
  EXPECT_EQ(drive_.drive().position(), 5u) << "past the filemark";
  EXPECT_TRUE(drive_.drive().log().entries_for(OP_SPACE).empty());
}

TEST_F(SenseTest, EarlyWarningOnWrite) {
  set_fixed_blocks();
  std::vector<uint8_t> data(4 * BLK, 0x22);
  // 12 blocks fill the tape up to early warning.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(send(OP_WRITE, xfer(true, 4), B_WRITE, 4 * BLK, data.data()).rc, 0);
  EXPECT_EQ(un_->eot, 0);

  // Past early warning the blocks are written and the writer hears of it
  // without an error: the end of the tape is near.
  Outcome o = send(OP_WRITE, xfer(true, 2), B_WRITE, 2 * BLK, data.data());
  EXPECT_EQ(o.status, STATUS_CHECK);
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.budget, 0);
  EXPECT_EQ(un_->eot, 1);
  EXPECT_EQ(un_->bom, 0);
  // The 12 blocks from before and these two: both reached the tape in spite of the CHECK
  // CONDITION.
  EXPECT_EQ(drive_.drive().cartridge()->objects(), 14u);

  // Once told, the writer writes on until the tape is full; a write that no
  // longer fits ends with ENOSPC and is not on the tape.
  un_->notified = 1;
  o = send(OP_WRITE, xfer(true, 2), B_WRITE, 2 * BLK, data.data());
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(drive_.drive().cartridge()->objects(), 16u);
  // The 16 blocks written so far fill the capacity, so neither of these two fits and the whole
  // request, 1024 bytes, is left over.
  o = send(OP_WRITE, xfer(true, 2), B_WRITE, 2 * BLK, data.data());
  EXPECT_EQ(o.rc, ENOSPC);
  EXPECT_EQ(o.budget, 0);
  EXPECT_EQ(un_->resid, 2 * BLK);
  EXPECT_EQ(drive_.drive().cartridge()->objects(), 16u);
}

// One read of ten blocks that meets a filemark, under a certain mix of unit modes. prev_read_fm is
// both input and result: it remembers that the read before this one also ended at a filemark.
struct FilemarkCase {
  const char* name;
  uint32_t start;      // blocks spaced over before the read
  uint8_t alt_read_fm, bsd_mode, no_recovery, prev_read_fm;
  int rc;
  bool spaced_back;    // SPACE and READ POSITION were sent
  size_t position;     // where the drive stands afterwards
  uint8_t prev_after;
};

// The tape is four blocks and a filemark at 4. A start of 4 puts the read right at the filemark
// and a start of 0 lets it read four blocks first; either way the drive ends at 5 unless the
// analysis spaces back to 4.
TEST_F(SenseTest, FilemarkRules) {
  const FilemarkCase cases[] = {
      {"filemark first: the read returns nothing", 4, 0, 0, 0, 0, 0, false, 5, 0},
      {"alternate: back before the filemark", 4, 1, 0, 0, 0, 0, true, 4, 1},
      {"alternate: second filemark in a row", 4, 1, 0, 0, 1, EIO, true, 4, 1},
      {"BSD mode keeps the position past the filemark", 0, 0, 1, 0, 0, 0, false, 5, 0},
      {"without recovery", 0, 0, 0, 1, 0, EIO, false, 5, 0},
  };
  set_fixed_blocks();
  std::vector<uint8_t> data(4 * BLK, 0x33);
  ASSERT_EQ(send(OP_WRITE, xfer(true, 4), B_WRITE, 4 * BLK, data.data()).rc, 0);
  ASSERT_EQ(send(OP_WFM, {0, 0, 0, 1, 0}).rc, 0);
  for (const FilemarkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewinds before each row, because the row before left the tape at 4 or 5 and the start is
    // counted from the beginning.
    ASSERT_EQ(send(0x01, {0, 0, 0, 0, 0}).rc, 0);
    if (c.start != 0) {
      // The flag byte of 0 makes SPACE count blocks, not filemarks.
      ASSERT_EQ(send(OP_SPACE, xfer(false, c.start)).rc, 0);
    }
    un_->alt_read_fm.working = c.alt_read_fm;
    un_->bsd_mode = c.bsd_mode;
    un_->no_recovery = c.no_recovery;
    un_->prev_read_fm = c.prev_read_fm;
    drive_.drive().log().clear();
    const Outcome o = send(OP_READ, xfer(true, 10), B_READ, 10 * BLK);
    EXPECT_EQ(o.rc, c.rc);
    EXPECT_EQ(o.budget, 0);
    EXPECT_EQ(drive_.drive().log().entries_for(OP_SPACE).size(), c.spaced_back ? 1u : 0u);
    EXPECT_EQ(drive_.drive().log().entries_for(OP_READ_POSITION).size(), c.spaced_back ? 1u : 0u);
    EXPECT_EQ(drive_.drive().position(), c.position);
    EXPECT_EQ(un_->prev_read_fm, c.prev_after);
    // The SPACE and READ POSITION sent during the analysis are commands on the same unit, and they
    // must not replace the sense the caller goes on to read.
    EXPECT_EQ(unit_sense(un_.get()).filemark, true) << "the read's own sense stays";
  }
}

TEST_F(SenseTest, EncryptionResetupAfterPowerOn) {
  plat::ScopedCapture cap;
  // Encryption is on but its key path is not set up. After a power on the analysis must notice
  // this and switch proxy_active off, not leave it as it was before the reset.
  un_->proxy_active = 1;
  un_->ske = 1;
  un_->keypath_conf = 0;
  un_->sew = 2;  // neither clear nor encrypted writing asked for
  drive_.drive().log().clear();
  inject(OP_TUR, emul::make_sense(0x6, 0x2900));
  const Outcome o = send(OP_TUR, {0, 0, 0, 0, 0});
  EXPECT_EQ(o.rc, EIO);
  EXPECT_EQ(o.budget, 0);
  EXPECT_EQ(un_->ua_pending, 1);
  EXPECT_EQ(un_->proxy_active, 0) << "the key path is not configured";
  EXPECT_TRUE(cap.sink().contains("Key Path configure invalid after UA!"));
  size_t page25 = 0;
  for (const emul::CdbLogEntry& e : drive_.drive().log().entries()) {
    // Both forms of MODE SENSE count, the six-byte 0x1A and the ten-byte 0x5A. The page code is
    // the low six bits of byte 2; the upper two select which kind of values is wanted and are
    // masked off.
    if ((e.opcode() == 0x1A || e.opcode() == 0x5A) && (e.cdb[2] & 0x3F) == 0x25) ++page25;
  }
  EXPECT_EQ(page25, 1u) << "page 0x25 read again";
  EXPECT_EQ(unit_sense(un_.get()).code(), 0x2900) << "the command's sense stays";
}

// ---------------------------------------------------------------------------
// Notices and posting
// ---------------------------------------------------------------------------

TEST_F(SenseTest, CleaningNoticeOncePerOpen) {
  plat::ScopedCapture cap;
  // The same sense is raised twice, yet the list below has the cleaning request once: the second
  // time nothing is printed.
  for (int i = 0; i < 2; ++i) {
    inject(OP_TUR, emul::make_sense(0x1, 0x0017));
    EXPECT_EQ(send(OP_TUR, {0, 0, 0, 0, 0}).rc, 0);
  }
  inject(OP_TUR, emul::make_sense(0x1, 0x8383));
  send(OP_TUR, {0, 0, 0, 0, 0});
  inject(OP_TUR, emul::make_sense(0x1, 0x3700));
  send(OP_TUR, {0, 0, 0, 0, 0});
  std::vector<std::string> notices;
  for (const plat::Message& m : cap.sink().take()) {
    // Only notices are compared. Other messages the commands may log have a different level and
    // would make the list depend on trace settings.
    if (m.level == CE_NOTE) notices.push_back(m.text);
  }
  EXPECT_EQ(notices, (std::vector<std::string>{
                         " Mirvane(  0) KVX7720-TD4 S/N 1013000123 needs cleaning.",
                         " Mirvane(  0) KVX7720-TD4 S/N 1013000123 has been cleaned.",
                         " Mirvane(  0) KVX7720-TD4 S/N 1013000123 parameter was rounded.",
                     }));
}

TEST_F(SenseTest, PostedFailureAndPreventAgain) {
  conf_flag = 0;
  un_->trc[CL_BASE] = 3;
  // With removal prevented, the analysis of a failed command sends PREVENT again.
  un_->prevent_removal = 1;
  plat::ScopedCapture cap;
  drive_.drive().log().clear();
  inject(OP_TUR, emul::make_sense(0x5, 0x2400));
  // The PREVENT sent from inside the analysis fails as well and is analysed in turn. If that
  // analysis sent another one, each failure could cause the next, so exactly one may be in the
  // log.
  inject(OP_PREVENT, emul::make_sense(0x5, 0x2400));  // the PREVENT fails too
  const Outcome o = send(OP_TUR, {0, 0, 0, 0, 0});
  EXPECT_EQ(o.rc, EINVAL);
  EXPECT_EQ(drive_.drive().log().entries_for(OP_PREVENT).size(), 1u)
      << "one PREVENT, none for the failing PREVENT itself";
  EXPECT_TRUE(cap.sink().contains(
      " Mirvane(  0) chk_sns: cmd 0x0(test unit ready), key/asc/ascq 0x5/24/0, defer 0, retry 0, "
      "rc 22\n"));
  EXPECT_TRUE(cap.sink().contains("KVX7720-TD4 S/N 1013000123 SENSE DATA:"));
  // The nested PREVENT uses the same unit, so the descriptor and the sense of the TEST UNIT READY
  // have to be in place again when the analysis returns.
  EXPECT_EQ(un_->scsi_data.cmd, OP_TUR) << "the command in flight keeps its descriptor";
  EXPECT_EQ(unit_sense(un_.get()).code(), 0x2400) << "and its sense";

  // Never posted: no summary line; the dump of CL_BASE 3 all the same.
  cap.sink().take();
  inject(OP_TUR, emul::make_sense(0x5, 0x2400));
  send(OP_TUR, {0, 0, 0, 0, 0}, B_READ, 0, nullptr, NEVERPOST_SNS);
  EXPECT_FALSE(cap.sink().contains("key/asc/ascq"));
  EXPECT_TRUE(cap.sink().contains("SENSE DATA:"));
  // The dump of the sense bytes depends on the trace level and the summary line on the posting
  // mode. The two are checked apart, first with posting off and then with the level lowered.
  un_->trc[CL_BASE] = 2;
  cap.sink().take();
  inject(OP_TUR, emul::make_sense(0x5, 0x2400));
  send(OP_TUR, {0, 0, 0, 0, 0});
  EXPECT_FALSE(cap.sink().contains("SENSE DATA:")) << "below CL_BASE 3";
}

// ---------------------------------------------------------------------------
// The key request
// ---------------------------------------------------------------------------

using drvtest::Daemon;

// One second in the nanoseconds of the virtual clock.
constexpr int64_t SEC = 1'000'000'000;

class KeyRequestTest : public SenseTest {
 protected:
  // A request is posted only with encryption handled by the daemon, a daemon that is polling and a
  // drive that is open. The first two are set here, and the base class has already set the open
  // state.
  void SetUp() override {
    SenseTest::SetUp();
    un_->proxy_active = 1;
    un_->instance = 7;
    KOV_daemon_state = DAEMON_POLLING;
    // A poll with timeout 0 takes a wake-up that may still be pending, so a wake-up seen later
    // belongs to the test itself.
    plat::pollhead_wait(&KOV_pollhead, POLLIN_K, 0);  // no wake-up left from before
  }
  void TearDown() override {
    // The state is a global of the driver, so it is put back before the base class unloads the
    // driver.
    KOV_daemon_state = DAEMON_NONE;
    SenseTest::TearDown();
  }
  // A TEST UNIT READY that asks for a key once.
  Outcome request() {
    inject(OP_TUR, emul::make_sense(0x6, 0xEF10));
    return send(OP_TUR, {0, 0, 0, 0, 0});
  }
  // The slot as a request leaves it (key_inst -1), or as the load left it
  // when nothing was posted (key_inst 0).
  void expect_slot_empty(int32_t inst = -1) {
    // Every way out of a request must leave the slot free and no waiter counted, in the globals
    // and in the unit. Otherwise the next drive to ask for a key would find the slot taken.
    EXPECT_EQ(KOV_control->key_busy, 0u);
    EXPECT_EQ(KOV_control->key_pending, 0u);
    EXPECT_EQ(KOV_control->key_inst, inst);
    EXPECT_EQ(KOV_control->key_unit, nullptr);
    EXPECT_EQ(KOV_control->key_serial[0], '\0');
    EXPECT_EQ(KOV_zul_wait, 0);
    EXPECT_EQ(un_->zul_waiting, 0);
  }
};

struct AnswerCase {
  const char* name;
  uint32_t action;
  // Added to the instance in the daemon's answer. With 1 the answer names another drive: the
  // daemon gets EINVAL, and the waiting command ends with EINVAL too.
  int32_t inst_offset;  // answer for another instance
  int answer_rc;
  int rc;
  // A retry sends the command again from within the analysis, so the drive sees two. The fault was
  // spent on the first, and the second succeeds.
  size_t tur_sent;      // TEST UNIT READY commands the drive saw
};

TEST_F(KeyRequestTest, AnsweredByTheDaemon) {
  const AnswerCase cases[] = {
      {"fail the command", KEY_ACTION_FAIL, 0, 0, EACCES, 1},
      {"retry the command", KEY_ACTION_RETRY, 0, 0, 0, 2},
      {"answer for another drive", KEY_ACTION_FAIL, 1, EINVAL, EINVAL, 1},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    drive_.drive().log().clear();
    const int64_t start = clock_->now_ns();
    Outcome o;
    int answer_rc;
    {
      // The daemon answers 30 virtual seconds after the start, so no real time is spent waiting.
      // It lives in a scope of its own and is gone before the slot and the log are checked.
      Daemon d(*clock_, start + 30 * SEC, c.action, c.inst_offset);
      o = request();
      answer_rc = d.answer_rc();
    }
    EXPECT_EQ(answer_rc, c.answer_rc);
    EXPECT_EQ(o.rc, c.rc);
    EXPECT_EQ(o.budget, 0);
    EXPECT_EQ(clock_->now_ns() - start, 30 * SEC) << "answered at the 30th one-second look";
    EXPECT_EQ(drive_.drive().log().entries_for(OP_TUR).size(), c.tur_sent);
    expect_slot_empty();
    EXPECT_EQ(un_->destroy_pkt_invalid2, 0) << "the teardown consumed the skip flag";
  }
}

// A READ asked to be tried again first goes back to where it started; it
// cannot without a known position.
TEST_F(KeyRequestTest, RetryOfAReadGoesBackFirst) {
  struct {
    const char* name;
    // Says whether poscnt can be relied on. When it is 0 the analysis must not guess a position:
    // it sends no LOCATE and fails the command.
    uint32_t poscnt_valid;
    uint32_t poscnt;
    // The unit's position is sent as the target. Four blocks are recorded, so 3 is found at the
    // first LOCATE, while 9 lies past the data and is tried three times before the request fails.
    size_t locates;  // LOCATE commands sent
    bool fails;      // the request ends with EACCES
  } const cases[] = {
      {"position unknown", 0, 3, 0, true},
      {"position beyond the recorded data", 1, 9, 3, true},
      {"position known", 1, 3, 1, false},
  };
  std::vector<uint8_t> block(BLK, 0x44);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(send(OP_WRITE, xfer(false, BLK), B_WRITE, BLK, block.data()).rc, 0);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set by hand after the writes, so the position in the unit need not agree with where the
    // drive stands. What matters is the block the LOCATE asks for.
    un_->poscnt_valid = c.poscnt_valid;
    un_->poscnt = c.poscnt;
    drive_.drive().log().clear();
    const int64_t start = clock_->now_ns();
    Outcome o;
    {
      Daemon d(*clock_, start + 5 * SEC, KEY_ACTION_RETRY);
      inject(OP_READ, emul::make_sense(0x6, 0xEF10));
      o = send(OP_READ, xfer(false, BLK), B_READ, BLK);
    }
    const std::vector<emul::CdbLogEntry> loc = drive_.drive().log().entries_for(0x2B);
    ASSERT_EQ(loc.size(), c.locates);
    if (!loc.empty()) {
      // LOCATE carries the block number in bytes 3-6, most significant first; the positions used
      // here fit in the last byte.
      EXPECT_EQ((std::vector<uint8_t>{loc[0].cdb[3], loc[0].cdb[4], loc[0].cdb[5], loc[0].cdb[6]}),
                (std::vector<uint8_t>{0, 0, 0, static_cast<uint8_t>(c.poscnt)}))
          << "to the block the read started at";
    }
    if (c.fails) {
      EXPECT_EQ(o.rc, EACCES);
      EXPECT_EQ(drive_.drive().log().entries_for(OP_READ).size(), 1u) << "not sent again";
    }
    expect_slot_empty();
  }
}

// The same requests through the transport loop, with the read and write
// trace records of every attempt raised: the command the request freed is
// never read again, whether a re-issue settled it or the request failed
// (run under the sanitizers, a use after free shows).
TEST_F(KeyRequestTest, TransportLoopWithTheTraceRecordsRaised) {
  const AnswerCase cases[] = {
      {"fail the command", KEY_ACTION_FAIL, 0, 0, EACCES, 1},
      {"retry the command", KEY_ACTION_RETRY, 0, 0, 0, 2},
  };
  // At this level the loop writes trace records for each attempt, and those records read the
  // command. That is what would touch the freed packet.
  un_->trc[CL_RDTRC] = un_->trc[CL_WRTTRC] = 4;
  plat::ScopedCapture capture;
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    drive_.drive().log().clear();
    drvtest::CommandResult r;
    {
      Daemon d(*clock_, clock_->now_ns() + 3 * SEC, c.action);
      inject(OP_TUR, emul::make_sense(0x6, 0xEF10));
      // Goes through the transport loop instead of send(), so what follows a key request here is
      // the driver's own handling of the packet and not the fixture's.
      r = drvtest::run_command(un_.get(), {labkit::cdb::tur()});
      EXPECT_EQ(d.answer_rc(), c.answer_rc);
    }
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(drive_.drive().log().entries_for(OP_TUR).size(), c.tur_sent);
    expect_slot_empty();
    EXPECT_EQ(un_->destroy_pkt_invalid2, 0) << "the teardown consumed the skip flag";
  }
  EXPECT_TRUE(capture.sink().contains(" E rc ")) << "the loop's end record was written";
}

TEST_F(KeyRequestTest, NoAnswerEndsAfterTenMinutes) {
  const int64_t start = clock_->now_ns();
  const Outcome o = request();
  EXPECT_EQ(o.rc, EACCES);
  EXPECT_EQ(o.budget, 0);
  // Exactly KEY_WAIT_SECONDS on the virtual clock, neither a second less nor one more: nobody
  // answers, so only the limit can end the wait.
  EXPECT_EQ(clock_->now_ns() - start, KEY_WAIT_SECONDS * SEC);
  expect_slot_empty();
}

TEST_F(KeyRequestTest, DaemonLeavingEndsTheWait) {
  const int64_t start = clock_->now_ns();
  // The hook runs as virtual time passes in the waiting thread, so the daemon disappears in the
  // middle of the wait without a second thread. The wait has to look at the daemon's state each
  // time it wakes, not just at the answer.
  clock_->on_sleep([start](int64_t now) {
    if (now - start >= 45 * SEC) KOV_daemon_state = DAEMON_NONE;
  });
  const Outcome o = request();
  // Taken off at once. Left in place, it would go on setting the daemon state at any later sleep.
  clock_->on_sleep({});
  EXPECT_EQ(o.rc, EACCES);
  EXPECT_EQ(clock_->now_ns() - start, 45 * SEC);
  expect_slot_empty();
}

// One condition of a key request is missing in each row, the others being met. So each row shows
// that its condition alone is enough to refuse.
struct RefusalCase {
  const char* name;
  int daemon_state;
  uint8_t proxy_active;
  uint8_t tape_state;
  uint32_t key_enabled;
  int rc;
  const char* message;  // nullptr: none
};

TEST_F(KeyRequestTest, RefusedWithoutPosting) {
  const RefusalCase cases[] = {
      {"no daemon", DAEMON_NONE, 1, NODE_OPEN, 1, EACCES, "chk_sns: WEX isn't running!\n"},
      {"daemon asked to leave", DAEMON_UNLOADING, 1, NODE_OPEN, 1, EACCES,
       "chk_sns: WEX isn't running!\n"},
      {"no system-managed encryption", DAEMON_POLLING, 0, NODE_OPEN, 1, EACCES, nullptr},
      {"drive opening", DAEMON_POLLING, 1, NODE_OPENING, 1, EACCES, nullptr},
      {"requests disabled", DAEMON_POLLING, 1, NODE_OPEN, 0, EACCES,
       "chk_sns: An ZUL is requested, but zul request is not enabled.\n"},
  };
  un_->trc[CL_BASE] = 3;
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    plat::ScopedCapture cap;
    KOV_daemon_state = c.daemon_state;
    un_->proxy_active = c.proxy_active;
    un_->tape_state = c.tape_state;
    KOV_control->key_enabled = c.key_enabled;
    const int64_t start = clock_->now_ns();
    const Outcome o = request();
    EXPECT_EQ(o.rc, c.rc);
    EXPECT_EQ(o.budget, 0);
    EXPECT_EQ(clock_->now_ns(), start) << "no wait";
    // Timeout 0 asks without waiting, and a result of 0 means that no wake-up was pending.
    EXPECT_EQ(plat::pollhead_wait(&KOV_pollhead, POLLIN_K, 0), 0) << "the daemon was not woken";
    // key_inst is still 0, as the load of the driver left it, because nothing was posted; a
    // request that was posted and ended leaves -1.
    expect_slot_empty(0);
    if (c.message != nullptr) {
      EXPECT_TRUE(cap.sink().contains(c.message));
    }
    EXPECT_FALSE(cap.sink().contains("Request ZUL"));
    // Restored because it is part of the shared control block, and a request needs it set.
    KOV_control->key_enabled = 1;
  }
}

TEST_F(KeyRequestTest, BusySlotRetriesTheCommand) {
  drvtest::TestUnit other("Mirvane", 9);
  std::strcpy(other->serial, "OTHER");
  // The slot serves one drive at a time. Here unit 9 holds it, so the request of unit 7 must
  // neither wait for an answer nor overwrite the holder's entry.
  ASSERT_EQ(key_slot_take(other.get(), KEY_TEST_DRIVE), 0);
  Outcome o = request();
  EXPECT_EQ(o.rc, EBUSY);
  EXPECT_EQ(o.budget, -1) << "tried again while the slot stays busy";
  EXPECT_EQ(KOV_control->key_inst, 9) << "the holder keeps the slot";
  EXPECT_STREQ(KOV_control->key_serial, "OTHER");

  // Each further try lowers the budget, and the tries end.
  scsi_data& sd = un_->scsi_data;
  sd.cmd = OP_TUR;
  int rc = 0;
  int budget = -1;
  std::vector<uint8_t> bytes = fixed_bytes(emul::make_sense(0x6, 0xEF10));
  int tries = 0;
  // Each pass hands the budget left by the last one back to check_sense. The bound of 100000
  // belongs to the test: it ends the loop if the budget never reaches 0, and the check after the
  // loop then fails.
  while (budget != 0 && tries < 100000) {
    FilledPacket p(OP_TUR, 0, bytes, KOV_SENSE_MAX - emul::FIXED_SENSE_LEN);
    check_sense(un_.get(), &p.pkt, &rc, &budget, NOPOST_SNS);
    ++tries;
  }
  EXPECT_EQ(rc, EBUSY);
  EXPECT_EQ(budget, 0) << "the retries are bounded";
  // Released while the other unit still exists, since the slot refers to its holder.
  key_slot_release();
  drive_.drive().faults().clear();
}

}  // namespace
