// The jukebox interface through KOV_ioctl on the emulated library: the
// answers at their byte offsets, every refusal with its error code, the
// error mapping of device failures row by row with the texts SJIGES gives,
// moves and exchanges, element and volume-tag reads.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "emul/faults.h"
#include "src/ioctl/sji.h"
#include "tests/drv/library_fixture.h"

namespace {

using namespace drvtest;

// Calls the jukebox ioctls on an emulated library and checks the return value, the answer's bytes
// and the error code the driver keeps for the last request. That code is not part of a failed
// call's result: it is fetched afterwards by a separate SJIGES, so a test reads it before it
// issues another request. Types and 1-based indexes go in, and the element addresses they turn
// into are seen in the CDBs the library logs. Tests clear the log or the fault rules between steps
// so that one step's commands and failures do not count for the next.
constexpr uint8_t DRIVE = SJI_TYPE_DRIVE, INLET = SJI_TYPE_INLET, SLOT = SJI_TYPE_SLOT,
                  ROBOT = SJI_TYPE_TRANSPORT;

// The helpers build one request record each and send it to dev_, so open_it has to run before any
// of them. They pass sizes and indexes on unchecked, which lets a test state too small a size or a
// bad index.
class SjiIoctl : public LibraryIoctl {
 protected:
  // The error code and text SJIGES reports now.
  std::pair<int, std::string> status() {
    // The 241 bytes are 1 code byte, 40 characters of text and 200 zeros. The 0xAA fill makes the
    // zeros count as written by the driver.
    std::vector<uint8_t> b(241, 0xAA);
    reach(b.data(), b.size());
    sji_buffer_t q{addr(b.data()), 241};
    EXPECT_EQ(ioctl(dev_, SJIGES, q), 0);
    // b ends with this function, so its memory is withdrawn before the return.
    unreach(b.data());
    // The text is padded with blanks to 40 characters, so it is taken by length and not up to a
    // zero.
    std::string text(reinterpret_cast<const char*>(b.data()) + 1, 40);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 41, b.end()), std::vector<uint8_t>(200, 0));
    return {b[0], text};
  }
  int code() { return status().first; }

  // The parameters pair each type with its index, while the record has both types first and both
  // indexes last. Mixing up the two orders would still compile.
  int move(uint8_t st, uint16_t si, uint8_t dt, uint16_t di, uint8_t flags = 0) {
    sji_move_t m{flags, st, dt, 0, si, di};
    return ioctl(dev_, SJIMM, m);
  }
  // d1 is where the source goes and d2 is where the volume found in d1 goes. A d2 index of 0 means
  // there is no second destination.
  int exchange(uint8_t st, uint16_t si, uint8_t d1t, uint16_t d1i, uint8_t d2t, uint16_t d2i,
               uint8_t flags = 0, uint16_t transport = 0) {
    sji_exchange_t e{flags, st, d1t, d2t, transport, si, d1i, d2i};
    return ioctl(dev_, SJIEM, e);
  }
  int request(uint32_t cmd, uint8_t arg, void* buffer, int64_t size) {
    sji_request_t r{0, arg, {}, addr(buffer), size};
    return ioctl(dev_, cmd, r);
  }
  // The meaning of second depends on the command: the last index for SJIRELEM, a number of
  // elements for SJIRTAG. So 3 and 6 are four slots in the former, while 2 and 2 are slots 2 and 3
  // in the latter.
  int range(uint32_t cmd, uint8_t type, uint16_t first, uint16_t second, void* buffer,
            int64_t size) {
    sji_range_request_t r{0, type, first, second, {}, addr(buffer), size};
    return ioctl(dev_, cmd, r);
  }

  void open_it(const LibraryNodes& spec = {}) { dev_ = open_library(spec); }
  dev_t dev_ = 0;
};

TEST_F(SjiIoctl, ConfigurationIndexRangeAndInquiryAnswers) {
  open_it();
  auto* b = array<uint8_t>(64);
  ASSERT_EQ(request(SJIRJC, 17, b, 18), 0);
  sji_config_t cfg;
  std::memcpy(&cfg, b, sizeof cfg);
  EXPECT_EQ(cfg.flags, 0);
  EXPECT_EQ(cfg.drives, 2);
  EXPECT_EQ(cfg.first_drive, 1);
  EXPECT_EQ(cfg.inlets, 1);
  EXPECT_EQ(cfg.slots, 20);
  EXPECT_EQ(cfg.first_slot, 1);
  EXPECT_EQ(cfg.transports, 1);
  EXPECT_EQ(b[18], 0xEE) << "18 bytes only";
  // Only the model changes between the two calls and byte 0 goes from 0 to 0x9A, so the flags are
  // worked out from the unit at each request.
  lib_unit()->model_code = 6;
  ASSERT_EQ(request(SJIRJC, 17, b, 18), 0);
  EXPECT_EQ(b[0], 0x9A);

  // A single transport has the same first and last index, 1.
  ASSERT_EQ(request(SJIRDP, ROBOT, b, 4), 0);
  sji_index_range_t r;
  std::memcpy(&r, b, sizeof r);
  EXPECT_EQ(r.first, 1);
  EXPECT_EQ(r.last, 1);
  ASSERT_EQ(request(SJIRDP, SLOT, b, 4), 0);
  std::memcpy(&r, b, sizeof r);
  EXPECT_EQ(r.last, 20);

  ASSERT_EQ(request(SJIINQ, 0, b, 24), 0);
  // Vendor (8) and product (16) are both padded with blanks, with no terminating zero in the 24
  // bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 24), "KOV     KVX7722-TL      ");
  EXPECT_EQ(status(), (std::pair<int, std::string>{0, "No error to report                      "}));

  // A 32-bit caller: its layout, read from the LP64 code's bytes.
  LowMemory low(64);
  ASSERT_NE(low.get(), nullptr);
  reach(low.get(), 64);
  // The 32-bit record is shorter than the one the LP64 code stands for. rest lies behind it so
  // that the bytes the code covers are all inside area.
  struct {
    sji_request32_t r;
    uint8_t rest[12];
  } area{{0, 17, {}, low.addr(), 18}, {}};
  ASSERT_EQ(ioctl_at(dev_, SJIRJC, &area, sizeof area, DATAMODEL_ILP32), 0);
  std::memcpy(&cfg, low.get(), sizeof cfg);
  EXPECT_EQ(cfg.slots, 20);
  unreach(low.get());
}

// Each case runs one request that must fail with EINVAL, then reads its code. Because no MOVE
// MEDIUM may appear, an exchange has to check both destinations before its first move: slot 30 as
// the second is refused although the first move alone would be possible.
TEST_F(SjiIoctl, EveryRefusalWithItsCodeAndNothingMoved) {
  open_it();
  auto* b = array<uint8_t>(256);
  struct Case {
    const char* what;
    std::function<int()> call;
    int code;
  };
  // The limits come from this library: slots 1 to 20, drives 1 and 2, inlet 1. Sizes are one byte
  // short: four element states need 2 + 4 * 4 = 18 bytes and two tags need 1 + 2 * 36 = 73. Tags
  // from slot 19 for 3 would end at slot 21.
  const Case cases[] = {
      {"revision 16", [&] { return request(SJIRJC, 16, b, 18); }, 1},
      {"config: no buffer", [&] { return request(SJIRJC, 17, nullptr, 18); }, 13},
      {"config: 17 bytes", [&] { return request(SJIRJC, 17, b, 17); }, 2},
      {"range: no buffer", [&] { return request(SJIRDP, SLOT, nullptr, 4); }, 13},
      {"range: 3 bytes", [&] { return request(SJIRDP, SLOT, b, 3); }, 2},
      {"range: type 5", [&] { return request(SJIRDP, 5, b, 4); }, 4},
      {"inquiry: no buffer", [&] { return request(SJIINQ, 0, nullptr, 24); }, 13},
      {"inquiry: 23 bytes", [&] { return request(SJIINQ, 0, b, 23); }, 2},
      {"move: invert", [&] { return move(SLOT, 1, DRIVE, 1, 0x80); }, 5},
      {"move: from the transport", [&] { return move(ROBOT, 1, DRIVE, 1); }, 46},
      {"move: to the transport", [&] { return move(SLOT, 1, ROBOT, 1); }, 46},
      {"move: onto itself", [&] { return move(SLOT, 3, SLOT, 3); }, 13},
      {"move: drive 3", [&] { return move(SLOT, 1, DRIVE, 3); }, 6},
      {"move: inlet 2", [&] { return move(INLET, 2, SLOT, 9); }, 9},
      {"move: slot 21", [&] { return move(SLOT, 21, DRIVE, 1); }, 7},
      {"move: slot 0", [&] { return move(SLOT, 0, DRIVE, 1); }, 7},
      {"move: type 7", [&] { return move(7, 1, DRIVE, 1); }, 4},
      {"exchange: invert of the second", [&] { return exchange(SLOT, 1, SLOT, 2, SLOT, 9, 0x40); },
       5},
      {"exchange: a transport index", [&] { return exchange(SLOT, 1, SLOT, 2, SLOT, 9, 0, 1); }, 8},
      {"exchange: transport as destination", [&] { return exchange(SLOT, 1, SLOT, 2, ROBOT, 1); },
       46},
      {"exchange: source is the destination", [&] { return exchange(SLOT, 1, SLOT, 1, SLOT, 9); },
       13},
      {"exchange: destinations the same", [&] { return exchange(SLOT, 1, SLOT, 2, SLOT, 2); }, 13},
      {"exchange: second destination slot 30", [&] { return exchange(SLOT, 1, SLOT, 2, SLOT, 30); },
       7},
      {"elements: last below first", [&] { return range(SJIRELEM, SLOT, 6, 3, b, 256); }, 13},
      {"elements: no buffer", [&] { return range(SJIRELEM, SLOT, 3, 6, nullptr, 256); }, 13},
      {"elements: 17 bytes for 4", [&] { return range(SJIRELEM, SLOT, 3, 6, b, 17); }, 2},
      {"elements: slot 21", [&] { return range(SJIRELEM, SLOT, 3, 21, b, 256); }, 7},
      {"tags: none", [&] { return range(SJIRTAG, SLOT, 3, 0, b, 256); }, 13},
      {"tags: 72 bytes for 2", [&] { return range(SJIRTAG, SLOT, 3, 2, b, 72); }, 2},
      {"tags: past the last slot", [&] { return range(SJIRTAG, SLOT, 19, 3, b, 256); }, 7},
      {"init inlet",
       [&] {
         sji_unused4_t r{};
         return ioctl(dev_, SJIIINLT, r);
       },
       11},
      {"debug",
       [&] {
         sji_unused2_t r{};
         return ioctl(dev_, SJISETDBG, r);
       },
       11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so the empty list of moves below speaks for this case alone.
    lib().log().clear();
    EXPECT_EQ(c.call(), EINVAL);
    EXPECT_EQ(code(), c.code);
    EXPECT_TRUE(sent(0xA5).empty());
  }
  // SJIGES itself: too small a buffer is refused and the code stays.
  move(SLOT, 21, DRIVE, 1);
  // One byte less than the 241 an answer takes.
  std::vector<uint8_t> small(240);
  reach(small.data(), small.size());
  sji_buffer_t q{addr(small.data()), 240};
  EXPECT_EQ(ioctl(dev_, SJIGES, q), EINVAL);
  unreach(small.data());
  EXPECT_EQ(code(), 7);
  // An answer the caller's memory does not hold: EFAULT, code 13.
  sji_request_t r{0, 17, {}, 0x10, 18};
  // Revision, size and a non-null pointer are all in order, so the request passes the checks and
  // fails only when the answer is copied out.
  EXPECT_EQ(ioctl(dev_, SJIRJC, r), EFAULT);
  EXPECT_EQ(status(),
            (std::pair<int, std::string>{13, "Invalid range address                   "}));
}

TEST_F(SjiIoctl, ALibraryWithoutTransportsHasNoSuchType) {
  LibraryNodes spec;
  spec.transports = 0;
  spec.ports = 0;
  open_it(spec);
  auto* b = array<uint8_t>(8);
  EXPECT_EQ(request(SJIRDP, ROBOT, b, 4), EINVAL);
  EXPECT_EQ(code(), 4);
  // The code is 4, for the type; a bad index of an inlet that exists gives 9.
  EXPECT_EQ(move(INLET, 1, SLOT, 9), EINVAL);
  EXPECT_EQ(code(), 4);
}

TEST_F(SjiIoctl, MovesGoToTheAddressesOfTheIndexesAndDeviceFailuresMapRowByRow) {
  open_it();
  ASSERT_EQ(move(SLOT, 1, DRIVE, 1), 0);
  EXPECT_EQ(drive(drives_[0]).volume(), "VOL010L6");
  lib().log().clear();
  ASSERT_EQ(move(DRIVE, 1, SLOT, 5), 0);
  ASSERT_EQ(sent(0xA5).size(), 1u);
  EXPECT_EQ(sent(0xA5)[0],
            (std::vector<uint8_t>{0xA5, 0, 0, 0, 0x01, 0x00, 0x04, 0x04, 0, 0, 0, 0}));
  EXPECT_EQ(volume_at(SLOT0 + 4), "VOL010L6");

  // The rows build on each other. The first needs slots 2 and 3 both full; the second empties slot
  // 2 into slot 11, and it stays empty. The later rows replace the library's answer with a fault,
  // so the slots no longer matter to them.
  struct Row {
    const char* what;
    std::function<void()> before;
    int rc;
    int code;
    const char* text;
  } rows[] = {
      {"destination full (5/3B/0D)", {}, EIO, 35, "Destination element is full"},
      {"source empty (5/3B/0E)", [&] { ASSERT_EQ(move(SLOT, 2, SLOT, 11), 0); }, EIO, 36,
       "Source element is empty"},
      {"another illegal request", [&] { fail_with(0xA5, 0x05, 0x2400); }, EINVAL, 11,
       "Command not supported"},
      {"a hardware error", [&] { fail_with(0xA5, 0x04, 0x5301); }, EIO, 34,
       "Unrecoverable jukebox error"},
      {"a unit attention that stays", [&] { fail_with(0xA5, 0x06, 0x2900, true); }, EIO, 34,
       "Unrecoverable jukebox error"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The old rules go before r.before() runs; the other way round, the row's own fault would be
    // removed.
    lib().faults().clear();
    if (r.before) r.before();
    EXPECT_EQ(move(SLOT, 2, SLOT, 3), r.rc);
    const auto [code, text] = status();
    EXPECT_EQ(code, r.code);
    // Only the start is compared, as the rest of the 40 characters is padding.
    EXPECT_EQ(text.substr(0, std::strlen(r.text)), r.text);
    EXPECT_EQ(text.size(), 40u);
  }
  lib().faults().clear();

  // A failure without sense is not judged by the sense of the one before.
  EXPECT_EQ(move(SLOT, 3, SLOT, 5), EIO);
  EXPECT_EQ(code(), 35);
  // The command fails in transport and brings no sense. The move before it left the sense for a
  // full destination, so taking that again would give 35 in place of 34.
  emul::FaultRule gone;
  gone.opcode = 0xA5;
  gone.kind = emul::FaultKind::Reason;
  gone.reason = CMD_TRAN_ERR;
  gone.times = 0;
  lib().faults().add(gone);
  EXPECT_NE(move(SLOT, 3, SLOT, 5), 0);
  EXPECT_EQ(code(), 34);
  lib().faults().clear();
}

TEST_F(SjiIoctl, AnExchangeIsOneOrTwoMoves) {
  open_it();
  // Index 0 stands for no second destination, and the type given beside it does not matter.
  ASSERT_EQ(exchange(SLOT, 1, SLOT, 12, SLOT, 0), 0) << "no second destination: one move";
  EXPECT_EQ(sent(0xA5).size(), 1u);
  EXPECT_EQ(volume_at(SLOT0 + 11), "VOL010L6");
  lib().log().clear();
  // Slot 12 holds VOL010L6 from the step above. It has to go to drive 2 first, because slot 2's
  // volume can enter slot 12 only once that is empty. Hence the first move starts at SLOT0 + 11
  // and the second at SLOT0 + 1.
  ASSERT_EQ(exchange(SLOT, 2, SLOT, 12, DRIVE, 2), 0);
  const auto moves = sent(0xA5);
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(get_be(moves[0], 4, 2), SLOT0 + 11u);
  EXPECT_EQ(get_be(moves[0], 6, 2), DRIVE0 + 1u);
  EXPECT_EQ(get_be(moves[1], 4, 2), SLOT0 + 1u);
  EXPECT_EQ(drive(drives_[1]).volume(), "VOL010L6");
  EXPECT_EQ(volume_at(SLOT0 + 11), "VOL011L4");
  lib().log().clear();
  EXPECT_EQ(exchange(SLOT, 3, SLOT, 5, SLOT, 6), EIO) << "the first destination is empty";
  EXPECT_EQ(code(), 36);
  EXPECT_EQ(sent(0xA5).size(), 1u) << "the second move is not sent";
}

TEST_F(SjiIoctl, ElementStatesAndVolumeTags) {
  open_it();
  auto* b = array<uint8_t>(80);
  std::memset(b, 0xAA, 80);
  // The states start at offset 2 and take four bytes each, so slots 3 to 6 end at byte 17. The two
  // bytes in front are not written.
  ASSERT_EQ(range(SJIRELEM, SLOT, 3, 6, b, 18), 0);
  EXPECT_EQ(b[0], 0xAA);
  EXPECT_EQ(b[1], 0xAA);
  const uint8_t states[] = {0x60, 0, 0, 0, 0x20, 0, 0, 0, 0x20, 0, 0, 0, 0x20, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(b + 2, b + 18),
            std::vector<uint8_t>(std::begin(states), std::end(states)));
  EXPECT_EQ(b[18], 0xAA);
  const auto reads = sent(0xB8);
  // One READ ELEMENT STATUS is sent per element. Bytes 2 and 3 of its CDB are the starting
  // address, which for slot 6 is SLOT0 + 5.
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[0][1] & 0x0F, ELEM_STORAGE);
  EXPECT_EQ(get_be(reads[3], 2, 2), SLOT0 + 5u);

  std::memset(b, 0xAA, 80);
  lib_unit()->force_barcode.working = 1;  // this model reads volume tags when forced
  // Each tag entry is one state byte and 35 characters, the first at offset 1 and the second at 1
  // + 36 = 37. Byte 0 is left alone and the answer ends at 72.
  ASSERT_EQ(range(SJIRTAG, SLOT, 2, 2, b, 73), 0);
  EXPECT_EQ(b[0], 0xAA);
  EXPECT_EQ(b[1], 0x70);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b) + 2, 35).substr(0, 9), "VOL011L4 ");
  EXPECT_EQ(b[37], 0x70);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b) + 38, 8), "VOL012L2");
  EXPECT_EQ(b[73], 0xAA);

  sji_unused1_t init{};
  ASSERT_EQ(ioctl(dev_, SJIIELEM, init), 0);
  EXPECT_EQ(sent(0x07).size(), 1u);
  sji_door_t door{0, 0x80};
  ASSERT_EQ(ioctl(dev_, SJIDOOROPEN, door), 0);
  EXPECT_TRUE(lib().removal_prevented());
  // 0x80 locks and 0x7F unlocks, so only the top bit of lock counts.
  door.lock = 0x7F;
  ASSERT_EQ(ioctl(dev_, SJIDOOROPEN, door), 0);
  EXPECT_FALSE(lib().removal_prevented());
}

}  // namespace
