// The emulated adapter: capabilities, addressing, auto request sense,
// resets, the data window, completion context, the CDB log and shutdown.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "emul/cdb_log.h"
#include "tests/emul/harness.h"

namespace emul_test {
namespace {

// The tests send SCSI commands through emulated adapters and check how each packet completes:
// reason, state, status, sense and residue. Two adapters lead to the same drive, so a reset or a
// log entry made through one path can be checked against the other. rig.on() and send() return the
// finished reply, while an Exchange leaves its packet queued until wait(), which the tests of
// order, packet reuse and shutdown need. Pending sense, tape position and capability values carry
// over from one command to the next, so the order of calls within a test matters.
TEST(EmulAdapterCaps, DefaultsFixedAndSettable) {
  Rig rig;
  emul::Adapter& a = *rig.lib->adapter(0);
  // Two addresses on one adapter, to tell a target's own value from the adapter's. No device is
  // needed at target 3 to ask for capabilities.
  scsi_address t2{&a, TARGET, 0}, t3{&a, 3, 0};
  struct Case {
    const char* cap;
    int value;
    // 1 means the value was set, 0 that the capability is known but cannot be changed, and -1 that
    // the name is unknown.
    int set_result;  // scsi_ifsetcap(cap, 7, this target)
  } cases[] = {
      {"auto-rqsense", 1, 1},  {"reset-notification", 0, 1}, {"lun-reset", 0, 1},
      {"dma-max", 16 << 20, 0}, {"wide-xfer", 1, 1},          {"max-cdb-length", 16, 0},
      {"synchronous", 1, 0},   {"tagged-qing", 1, 1},         {"untagged-qing", 1, 0},
      {"default-timeout", 60, 1}, {"no-such-cap", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    EXPECT_EQ(scsi_ifgetcap(&t2, c.cap, 1), c.value);
    EXPECT_EQ(scsi_ifsetcap(&t2, c.cap, 7, 1), c.set_result);
    // Only an accepted set shows: "wide-xfer" goes from 1 to 7, while "synchronous" stays at 1.
    EXPECT_EQ(scsi_ifgetcap(&t2, c.cap, 1), c.set_result == 1 ? 7 : c.value);
    EXPECT_EQ(scsi_ifgetcap(&t3, c.cap, 1), c.value) << "another target keeps its value";
  }
  // Target 3 has no value of its own and follows the adapter's; the other target got its 7 in the
  // loop above.
  EXPECT_EQ(scsi_ifsetcap(&t3, "lun-reset", 1, 0), 1);  // the whole adapter
  EXPECT_EQ(scsi_ifgetcap(&t3, "lun-reset", 1), 1);
  EXPECT_EQ(scsi_ifgetcap(&t2, "lun-reset", 1), 7) << "a target's own value stays";
  // The emulator's own interface can change what scsi_ifsetcap() refuses: "dma-max" drops from 16
  // << 20 to 1 << 20.
  a.configure_cap("dma-max", 1 << 20, false);
  EXPECT_EQ(scsi_ifgetcap(&t3, "dma-max", 0), 1 << 20);
  EXPECT_STREQ(a.tran_driver_name(), "isp");
  EXPECT_EQ(rig.lib->adapter(1)->tran_instance(), 1);
}

TEST(EmulAdapterAddressing, NoDeviceIsASelectionTimeout) {
  Rig rig;
  struct Case {
    // An unused LUN on the drive's target, then two targets without a device.
    int target, lun;
  } cases[] = {{TARGET, 1}, {TARGET + 1, 0}, {0, 0}};
  for (const Case& c : cases) {
    Reply r = send(*rig.lib->adapter(0), c.target, c.lun, {cdb::tur()});
    // The packet is accepted all the same; the failure shows only when it completes, with the bus
    // won but no target selected.
    EXPECT_EQ(r.tran, TRAN_ACCEPT);
    EXPECT_EQ(r.reason, CMD_INCOMPLETE);
    EXPECT_EQ(r.state, STATE_GOT_BUS);
  }
  // An address holds one device, so connecting again at the drive's own address is refused.
  EXPECT_EQ(rig.lib->connect(*rig.drive, *rig.lib->adapter(0), TARGET, 0), EEXIST);
  EXPECT_EQ(rig.lib->lookup(*rig.lib->adapter(1), TARGET, 0), rig.drive);
}

TEST(EmulAdapterSense, AutoRequestSenseNeedsCapabilityAndRoom) {
  struct Case {
    const char* what;
    int arq_cap;
    int scblen;
    bool arq_done;
  } cases[] = {
      {"on with a full status block", 1, sizeof(scsi_arq_status), true},
      {"on with a one-byte status area", 1, 1, false},
      {"on with a status area one byte short", 1, sizeof(scsi_arq_status) - 1, false},
      {"off", 0, sizeof(scsi_arq_status), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new rig for each case, because sense left pending by one case would show up in the next.
    Rig rig;
    scsi_address ap{rig.lib->adapter(0), TARGET, 0};
    ASSERT_EQ(scsi_ifsetcap(&ap, "auto-rqsense", c.arq_cap, 1), 1);
    // Nothing has been written to the tape, so the read ends in BLANK CHECK and gives the drive
    // sense to report.
    Send s{cdb::read6(10), 10};
    s.scblen = c.scblen;
    Reply r = rig.on(0, s);
    EXPECT_EQ(r.status, STATUS_CHECK);
    // Masked, since the state word carries other bits as well.
    EXPECT_EQ((r.state & STATE_ARQ_DONE) != 0, c.arq_done);
    if (c.arq_done) {
      EXPECT_EQ(r.arq_sense.size(), 18u);
      EXPECT_EQ(r.sense.key, emul::key::BLANK_CHECK);
    }
    // Without auto request sense the sense waits for REQUEST SENSE.
    Reply rs = rig.on(0, {cdb::request_sense(false), 18});
    // The low four bits of byte 2 hold the sense key. Sense is handed over once: after auto
    // request sense has fetched it, only NO SENSE is left.
    EXPECT_EQ(rs.data[2] & 0x0F, c.arq_done ? emul::key::NO_SENSE : emul::key::BLANK_CHECK);
  }
}

// A bus reset reaches every device with 29/02, a target or LUN reset the
// devices at its address with 29/03; every initiator of a device reached
// gets it once.
TEST(EmulAdapterReset, PostsTheResetsAttentionToEveryInitiatorReached) {
  struct Case {
    int level;
    int lun;
    int result;
    uint16_t attention;  // 0: none
  } cases[] = {{RESET_TARGET, 0, 1, emul::asc::DEVICE_RESET_OCCURRED},
               {RESET_ALL, 0, 1, emul::asc::BUS_RESET_OCCURRED},
               {RESET_LUN, 0, 1, emul::asc::DEVICE_RESET_OCCURRED},
               {RESET_LUN, 5, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << c.level << " lun " << c.lun);
    Rig rig;
    // The reset goes out through adapter 1 only, yet both paths are checked below.
    scsi_address ap{rig.lib->adapter(1), TARGET, static_cast<uint16_t>(c.lun)};
    EXPECT_EQ(scsi_reset(&ap, c.level), c.result);
    for (int path : {0, 1}) {
      Reply r = rig.on(path, {cdb::tur()});
      // For LUN 5 the reset reaches no device and returns 0, so a code of 0 is expected here.
      EXPECT_EQ(r.sense.code, c.attention) << "path " << path;
      // The second command succeeds because reporting the attention has cleared it for this path.
      EXPECT_EQ(rig.on(path, {cdb::tur()}).status, STATUS_GOOD);
    }
  }
}

TEST(EmulAdapterWindow, TakenFromTheBufferAtEachTransport) {
  Rig rig;
  // Two blocks with different patterns, so the data read later shows which block was under the
  // head.
  ASSERT_EQ(rig.on(0, {cdb::write6(500), 0, pattern(1, 500)}).status, STATUS_GOOD);
  ASSERT_EQ(rig.on(0, {cdb::write6(500), 0, pattern(2, 500)}).status, STATUS_GOOD);
  ASSERT_EQ(rig.on(0, {cdb::rewind()}).status, STATUS_GOOD);

  Exchange x(*rig.lib->adapter(0), TARGET, 0, {cdb::read6(500), 1000});
  Reply first = x.wait();
  // The 1000-byte window less the 500-byte block leaves 500.
  EXPECT_EQ(first.resid, 500);
  EXPECT_EQ(first.state & STATE_XFERRED_DATA, STATE_XFERRED_DATA);
  // The same packet again with a window cut to the transfer.
  x.bp()->b_bcount = 500;
  // The transport takes the size from the buffer again: with 500 bytes asked for and 500 moved,
  // the residue becomes 0.
  ASSERT_EQ(scsi_transport(x.pkt()), TRAN_ACCEPT);
  biowait(x.bp());
  EXPECT_EQ(x.pkt()->pkt_resid, 0);
  const auto* got = reinterpret_cast<const uint8_t*>(x.bp()->b_un.b_addr);
  // The first transport moved the tape past block one, so the reused packet reads block two.
  EXPECT_EQ(Bytes(got, got + 500), pattern(2, 500));

  // A window that cannot hold the transfer is an overrun, and nothing moves.
  Reply small = rig.on(0, {cdb::read6(500), 100});
  EXPECT_EQ(small.reason, CMD_DATA_OVR);
  Reply pos = rig.on(0, {cdb::read_position(0), 20});
  // Byte 7 is the low byte of the block number. It is still 2, so the overrun did not move the
  // tape.
  EXPECT_EQ(pos.data[7], 2);
  Reply short_out = rig.on(0, {cdb::write6(500), 0, pattern(3, 100)});
  EXPECT_EQ(short_out.reason, CMD_DATA_OVR);
}

// Not atomic: it is written before biodone() and read after biowait(), and that pair orders the
// two accesses.
std::thread::id g_completer;
// The thread id must be stored before biodone(), which lets the waiting test go on and read it.
void note_completer(scsi_pkt* pkt) {
  g_completer = std::this_thread::get_id();
  biodone(static_cast<buf*>(pkt->pkt_private));
}

TEST(EmulAdapterWorker, CompletesOnItsOwnThreadInOrder) {
  Rig rig;
  std::vector<std::unique_ptr<Exchange>> xs;
  for (uint32_t i = 0; i < 5; ++i)
    xs.push_back(std::make_unique<Exchange>(*rig.lib->adapter(0), TARGET, 0,
                                            Send{cdb::write6(10), 0, pattern(i, 10)}));
  Exchange pos(*rig.lib->adapter(0), TARGET, 0, Send{cdb::read_position(0), 20});
  // One block per write from the start of the tape gives position 5; a smaller number would mean
  // that READ POSITION overtook a write.
  EXPECT_EQ(pos.wait().data[7], 5) << "all five writes ran before READ POSITION";

  // The completion runs on the adapter's thread, not the caller's.
  scsi_address ap{rig.lib->adapter(1), TARGET, 0};
  // The buffer only carries the completion. The packet is built without one, so no data moves.
  buf* bp = getrbuf(KM_SLEEP);
  scsi_pkt* pkt = scsi_init_pkt(&ap, nullptr, nullptr, 6, sizeof(scsi_arq_status), 0, 0, SLEEP_FUNC, nullptr);
  pkt->pkt_private = bp;
  pkt->pkt_comp = note_completer;
  // Preset to the caller's own id, so the check below fails if the callback never stores another.
  g_completer = std::this_thread::get_id();
  ASSERT_EQ(scsi_transport(pkt), TRAN_ACCEPT);
  biowait(bp);
  EXPECT_NE(g_completer, std::this_thread::get_id());
  // Only after biowait(), since until then the adapter may still be using the packet.
  scsi_destroy_pkt(pkt);
  freerbuf(bp);
}

TEST(EmulAdapterShutdown, PendingPacketsCompleteWithDeviceGone) {
  // On the real clock: the held packet waits until the adapter stops.
  TempDir dir;
  auto lib = std::make_unique<emul::Library>();
  std::string error;
  emul::TapeOptions t;
  t.power_on_attention = false;
  emul::TapeDrive* drive = lib->add_tape_drive(Rig::identity(), dir.path(), "V", t, &error);
  ASSERT_NE(drive, nullptr) << error;
  emul::Adapter& a = lib->add_adapter("mpt", 0);
  lib->connect(*drive, a, 0, 0);
  emul::FaultRule hold;
  hold.kind = emul::FaultKind::Timeout;
  hold.opcode = 0x01;
  drive->faults().add(hold);
  std::vector<std::unique_ptr<Exchange>> xs;
  // The rule holds this rewind for its timeout of 100000 seconds, so only the shutdown can end it
  // within the test.
  xs.push_back(std::make_unique<Exchange>(a, 0, 0, Send{cdb::rewind(), 0, {}, 100000}));
  // These queue behind the rewind on the same device and have not started when the library goes.
  for (int i = 0; i < 3; ++i) xs.push_back(std::make_unique<Exchange>(a, 0, 0, Send{cdb::tur()}));
  // Destroys the adapter and the drive, so `a` and `drive` must not be used from here on.
  lib.reset();
  for (auto& x : xs) {
    Reply r = x->wait();
    // The held command and the queued ones get the same result; none is lost or left waiting.
    EXPECT_EQ(r.reason, CMD_DEV_GONE);
    EXPECT_EQ(r.statistics, STAT_ABORTED);
  }
}

TEST(EmulCdbLog, RecordsWhatEachPathSent) {
  Rig rig;
  rig.on(0, {cdb::write6(10), 0, pattern(1, 10)});
  // The tape stands behind the block just written, so this read finds the end of data.
  rig.on(1, {cdb::read6(20), 20});
  rig.on(1, {cdb::rewind()});
  // An opcode the drive rejects is logged as well, with the sense it caused.
  rig.on(0, {{0xE7, 0, 0, 0, 0, 0}});
  std::vector<emul::CdbLogEntry> log = rig.drive->log().entries();
  // ASSERT, because the loop below uses the log's size to index `want`.
  ASSERT_EQ(log.size(), 4u);
  struct Want {
    uint8_t op;
    int initiator;
    // `data_len` is the size of the window and `transferred` what was moved: the failed read has
    // 20 and 0.
    size_t data_len, transferred;
    uint8_t status, key;
    uint16_t code;
  } want[] = {
      {0x0A, 0, 10, 10, STATUS_GOOD, 0, 0},
      {0x08, 1, 20, 0, STATUS_CHECK, emul::key::BLANK_CHECK, emul::asc::END_OF_DATA},
      {0x01, 1, 0, 0, STATUS_GOOD, 0, 0},
      {0xE7, 0, 0, 0, STATUS_CHECK, emul::key::ILLEGAL_REQUEST, emul::asc::INVALID_OPCODE},
  };
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].opcode(), want[i].op);
    EXPECT_EQ(log[i].cdb_len, 6);
    EXPECT_EQ(log[i].initiator, want[i].initiator);
    EXPECT_EQ(log[i].data_len, want[i].data_len);
    EXPECT_EQ(log[i].transferred, want[i].transferred);
    EXPECT_EQ(log[i].status, want[i].status);
    EXPECT_EQ(log[i].key, want[i].key);
    EXPECT_EQ(log[i].code, want[i].code);
  }
  // Byte 4 of READ(6) is the low byte of the transfer length.
  EXPECT_EQ(log[1].cdb[4], 20);
  EXPECT_EQ(rig.drive->log().entries_for(0x01).size(), 1u);
  rig.drive->log().clear();
  EXPECT_TRUE(rig.drive->log().entries().empty());
}

TEST(EmulCdbLog, KeepsTheLatestEntries) {
  // Room for three entries: after opcodes 0 to 4, the entries 0 and 1 have been dropped.
  emul::CdbLog log(3);
  for (uint8_t op = 0; op < 5; ++op) {
    emul::CdbLogEntry e;
    e.cdb[0] = op;
    log.record(e);
  }
  std::vector<emul::CdbLogEntry> got = log.entries();
  ASSERT_EQ(got.size(), 3u);
  // The oldest entry kept comes first, so the list runs 2, 3, 4.
  EXPECT_EQ(got.front().opcode(), 2);
  EXPECT_EQ(got.back().opcode(), 4);
}

}  // namespace
}  // namespace emul_test
