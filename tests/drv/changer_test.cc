// The changer builders against the emulated library: the CDBs they send,
// the cartridges really moved, the element records they build (one element,
// the inventory in 1000-element commands, the drive identifiers with the
// drive table, the slots with volume tags), and what they make of replies
// that would take them past the arrays or the bytes received.
#include "src/access/changer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/drv/changer_fixture.h"

namespace {

using drvtest::CallerArrays;
using drvtest::LIB_DRIVE;
using drvtest::LIB_PORT;
using drvtest::LIB_ROBOT;
using drvtest::LIB_SLOT;
using drvtest::LibraryDesc;

// Element addresses in the record buffers are compared in the host's byte order, while CDB fields
// are read with get_be. The memcpy keeps the load legal at any alignment.
uint16_t host16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// Strips the padding after a fixed-width field, blanks and NULs alike; blanks inside the field
// stay, so a product name keeps its padding when a serial follows it.
std::string text(const uint8_t* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}
// Takes ints so that rows can mix constants and expressions; each is narrowed to a byte.
std::vector<uint8_t> hex(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

// A READ ELEMENT STATUS reply laid out by hand: pages of `count`
// descriptors of `len` bytes, addresses from `first`, the full bit set.
struct Page {
  uint8_t type;
  uint16_t len;
  uint16_t first;
  uint16_t count;
  // Overrides the header field alone. The descriptors laid out are still count x len bytes, which
  // lets a page claim more than it holds.
  int byte_count = -1;  // the page header's byte count; -1: count x len
};
// Builds an 8-byte reply header, then for each page an 8-byte page header and its descriptors.
// `elements` replaces the total in the reply header when it is not negative. For example, {4, 0,
// LIB_DRIVE, 0, 52} with elements 1 gives 16 bytes: one element announced, a page claiming 52
// bytes, and no descriptor.
std::vector<uint8_t> reply(std::initializer_list<Page> pages, int elements = -1) {
  std::vector<uint8_t> out(8, 0);
  uint32_t total = 0;
  for (const Page& p : pages) {
    // An offset rather than a pointer, because the resize may move the vector's storage.
    const size_t at = out.size();
    out.resize(at + 8 + size_t(p.len) * p.count, 0);
    out[at] = p.type;
    out[at + 2] = uint8_t(p.len >> 8);
    out[at + 3] = uint8_t(p.len);
    const uint32_t bytes = p.byte_count >= 0 ? uint32_t(p.byte_count) : uint32_t(p.len) * p.count;
    put_be(out, at + 5, bytes, 3);
    // With a count above 0, `len` has to be at least 2, since each descriptor gets its address
    // written without a length check.
    for (uint16_t i = 0; i < p.count; ++i) {
      const size_t d = at + 8 + size_t(i) * p.len;
      put_be(out, d, uint16_t(p.first + i), 2);
      if (p.len > 2) out[d + 2] = 0x01;
    }
    total += p.count;
  }
  put_be(out, 2, elements >= 0 ? uint32_t(elements) : total, 2);
  // Counts what follows the reply header and comes from the real size, so a false page byte count
  // does not change it.
  put_be(out, 5, out.size() - 8, 3);
  return out;
}

// Holds the record arrays that a test passes to the inventory and reads back afterwards. The
// methods need start() to have run, because they take the element counts from un_->elem_map.
class ChangerBuilders : public drvtest::ChangerUnitTest {
 protected:
  // Arrays of each type sized by the element address page, as a caller of
  // the inventory sizes them.
  inv_arrays arrays(bool with_robot = true, bool with_cells = true, bool with_ports = true,
                    bool with_drives = true) {
    inv_arrays a{};
    const bool want[4] = {with_robot, with_cells, with_ports, with_drives};
    // The type order is transport, cells, ports, drives, the same as in inv_cursor.count. The
    // count of type t is at the odd index 2t + 1 of the address page: the drives, t = 3, use entry
    // 7.
    for (size_t t = 0; t < 4; ++t) {
      // The capacity is set even for a type without an array, so the missing array itself is what
      // keeps records from being stored.
      a.capacity[t] = un_->elem_map[2 * t + 1];
      records_[t] = want[t] ? arrays_.make<element_status_t>(a.capacity[t]) : nullptr;
      a.at[t] = CallerArrays::addr(records_[t]);
    }
    return a;
  }
  // The inventory as the changer ioctl runs it: every type, in commands
  // of 1000 elements from a reset cursor.
  int inventory(const inv_arrays& a, int type = ELEM_ALL, uint32_t count = 0) {
    un_->inv_cursor = {};
    // A count of 0 stands for the elements of all four types together.
    if (count == 0)
      for (size_t t = 0; t < 4; ++t) count += un_->elem_map[2 * t + 1];
    // Each call gets the full count, not the remainder, and finds its place through inv_cursor. A
    // count of 2500 gives calls at done = 0, 1000 and 2000. The first failure ends the loop and
    // leaves the cursor as that call left it.
    for (uint32_t done = 0; done < count; done += ELEM_CHUNK) {
      if (const int rc = ext_read_elem_status(un_, a, type, count, 0, 0); rc != 0) return rc;
    }
    return 0;
  }
  // Indexed by type and replaced by each arrays() call; null for a type the test leaves out.
  element_status_t* records_[4] = {};
};

TEST_F(ChangerBuilders, CommandsWithoutDataGoOutAsTheLibraryTakesThemAndMoveCartridges) {
  start();
  // LUN 1 shifted left by 5 gives the 0x20 seen in byte 1 of the CDBs below; the range form adds
  // its own low bit and shows 0x21.
  un_->lun = 1;  // LUN bits in byte 1
  struct Case {
    const char* what;
    std::function<int()> call;
    std::vector<uint8_t> cdb;
  };
  const smc_audit_range range{LIB_SLOT + 1, 5};
  // The order matters: the exchange needs the cartridge that the move before it put into the
  // drive.
  const Case cases[] = {
      {"INITIALIZE ELEMENT STATUS", [&] { return init_elem_status(un_); },
       hex({0x07, 0x20, 0, 0, 0, 0})},
      {"WITH RANGE, vendor form", [&] { return init_elem_status_range(un_, &range); },
       hex({0xE7, 0x21, 0x04, 0x01, 0, 0, 0, 5, 0, 0})},
      {"POSITION TO ELEMENT", [&] { return pos_to_elem(un_, 0, LIB_SLOT + 3, 0); },
       hex({0x2B, 0x20, 0, 0, 0x04, 0x03, 0, 0, 0, 0})},
      {"MOVE MEDIUM", [&] { return move_medium(un_, 0, LIB_SLOT, LIB_DRIVE, 0); },
       hex({0xA5, 0x20, 0, 0, 0x04, 0x00, 0x01, 0x00, 0, 0, 0, 0})},
      {"EXCHANGE MEDIUM",
       [&] { return exchange_medium(un_, 0, LIB_SLOT + 1, LIB_DRIVE, LIB_SLOT + 9, 0, 0); },
       hex({0xA6, 0x20, 0, 0, 0x04, 0x01, 0x01, 0x00, 0x04, 0x09, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lib_->changer().log().clear();
    EXPECT_EQ(c.call(), 0);
    const auto sent = lib_->changer().log().entries();
    // Fatal on purpose, as sent[0] is read next.
    ASSERT_EQ(sent.size(), 1u);
    // Compares just the cdb_len bytes that were sent, so a missing or an extra byte fails too.
    EXPECT_EQ(
        std::vector<uint8_t>(sent[0].cdb.begin(), sent[0].cdb.begin() + long(sent[0].cdb_len)),
        c.cdb);
  }
  // The move loaded VOL010L6; the exchange put VOL011L4 in its place and
  // VOL010L6 into slot 9.
  EXPECT_EQ(lib_->drive(0).volume(), "VOL011L4");
  // The exchange takes slot 1 to the drive and the drive's former cartridge to slot 9, so both
  // ends are checked.
  EXPECT_EQ(lib_->changer().element(LIB_SLOT + 9)->volume, "VOL010L6");

  // Model code 26 takes the standard opcode of the range form.
  un_->model_code = 26;
  // Without this the count below would include the commands of the earlier cases.
  lib_->changer().log().clear();
  EXPECT_EQ(init_elem_status_range(un_, &range), 0);
  EXPECT_EQ(lib_->cdbs(0x37).size(), 1u);
}

TEST_F(ChangerBuilders, ExchangeCarriesBothInvertBitsInByteTen) {
  start();
  // Just the lowest bit of each argument counts: invert1 goes to bit 0 and invert2 to bit 1. The
  // row {3, 2} therefore gives 0x01, since 3 is odd and 2 is even.
  const struct {
    int invert1, invert2;
    uint8_t byte10;
  } cases[] = {{1, 1, 0x03}, {0, 1, 0x02}, {1, 0, 0x01}, {3, 2, 0x01}};
  for (const auto& c : cases) {
    lib_->changer().log().clear();
    // The emulated transport does not turn media: the library refuses.
    EXPECT_EQ(exchange_medium(un_, 0, LIB_SLOT, LIB_SLOT + 1, LIB_SLOT + 5, c.invert1, c.invert2),
              c.byte10 != 0 ? EINVAL : 0);
    // The refusal comes from the library after the command was sent, so the CDB is in the log even
    // when the call returns EINVAL.
    ASSERT_EQ(lib_->cdbs(0xA6).size(), 1u);
    EXPECT_EQ(lib_->cdbs(0xA6)[0][10], c.byte10);
  }
}

TEST_F(ChangerBuilders, TheVolumeTagBitFollowsTheModelTable) {
  start();
  // Models 14, 24 and 33 ask for tags with nothing set. Model 13 needs inquiry byte 55 or the
  // force setting and ignores 0x20 in byte 6, while model 19 follows byte 6 and ignores byte 55.
  // Model 5 stays without tags even with all three set.
  const struct {
    uint8_t model;
    uint8_t inq6, inq55;
    uint32_t force;
    bool voltag;
  } cases[] = {
      {14, 0, 0, 0, true}, {24, 0, 0, 0, true},     {13, 0, 0, 0, false},   {13, 0, 1, 0, true},
      {13, 0, 0, 1, true}, {13, 0x20, 0, 0, false}, {19, 0x20, 0, 0, true}, {19, 0, 1, 0, false},
      {3, 0, 0, 7, true},  {5, 0x20, 1, 1, false},  {26, 0, 1, 0, true},    {33, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.model));
    un_->model_code = c.model;
    un_->inq_data[6] = c.inq6;
    un_->inq_data[55] = c.inq55;
    un_->force_barcode.working = c.force;
    EXPECT_EQ(voltag_bit(un_) != 0, c.voltag);
    lib_->changer().log().clear();
    // Volume tag mode has to be on for the model's bit to reach the CDB; identifier mode is off so
    // that it plays no part.
    un_->es_voltag = ES_VOLTAG;
    un_->es_dvcid = 0;
    ASSERT_EQ(read_elem_status(un_, LIB_SLOT, ELEM_STORAGE), 0);
    EXPECT_EQ(lib_->cdbs(0xB8).at(0)[1], (c.voltag ? 0x10 : 0) | ELEM_STORAGE);
  }
  // The identifier read never asks for volume tags, the slot read always.
  un_->model_code = 14;
  // The models are picked to work against each read: 14 would set the tag bit, yet the identifier
  // read sends 0x04; 5 would clear it, yet the slot read sends 0x12.
  lib_->changer().log().clear();
  ASSERT_EQ(read_elem_devids(un_, LIB_DRIVE, 2, 0, 0), 0);
  un_->model_code = 5;
  uint8_t* slots = arrays_.make(2 * SLOT_RECORD_LEN);
  ASSERT_EQ(read_cartridge_location(un_, LIB_SLOT, 2, CallerArrays::addr(slots), 0), 0);
  EXPECT_EQ(lib_->cdbs(0xB8).at(0)[1], 0x04);
  EXPECT_EQ(lib_->cdbs(0xB8).at(1)[1], 0x12);
}

TEST_F(ChangerBuilders, OneElementInVolumeTagAndInIdentifierMode) {
  start();
  un_->model_code = 14;  // volume tags always
  un_->es_voltag = ES_VOLTAG;
  un_->es_dvcid = 0;
  // A non-zero fill, so that the zeros expected behind the reply prove the buffer was cleared and
  // not just left alone.
  std::memset(un_->elem_buf, 0xAA, sizeof un_->elem_buf);
  ASSERT_EQ(read_elem_status(un_, LIB_SLOT + 1, ELEM_STORAGE), 0);
  const auto cdb = lib_->cdbs(0xB8).at(0);
  // Address 0x0401, one element, and room for 0x80 = 128 bytes.
  EXPECT_EQ(cdb, hex({0xB8, 0x12, 0x04, 0x01, 0, 1, 0, 0, 0, 0x80, 0, 0}));
  EXPECT_EQ(host16(un_->elem_buf), LIB_SLOT + 1);
  EXPECT_EQ(un_->elem_buf[2] & 0x01, 1) << "full";
  EXPECT_EQ(text(un_->elem_buf + 12, 36), "VOL011L4");
  EXPECT_EQ(std::vector<uint8_t>(un_->elem_buf + 112, un_->elem_buf + 128),
            std::vector<uint8_t>(16, 0))
      << "past the 112 bytes the reply holds";

  // The two modes use separate buffers: volume tags arrive in elem_buf, identifiers in devid_buf.
  un_->es_voltag = 0;
  un_->es_dvcid = ES_DVCID;
  ASSERT_EQ(read_elem_status(un_, LIB_DRIVE + 1, ELEM_DATA_TRANSFER), 0);
  // Byte 6 asks for identifiers, and the length 0x0110 is 272 = 256 for the one element + 16.
  EXPECT_EQ(lib_->cdbs(0xB8).at(1), hex({0xB8, 0x04, 0x01, 0x01, 0, 1, 1, 0, 0x01, 0x10, 0, 0}));
  EXPECT_EQ(host16(un_->devid_buf), LIB_DRIVE + 1);
  // 34 = 8 bytes of vendor + 16 of product + 10 of serial.
  EXPECT_EQ(un_->devid_buf[15], 34);
  EXPECT_EQ(text(un_->devid_buf + 16, 36), "KOV     KVX7720-TD5     1013000502");

  // Neither mode: no data is asked for.
  un_->es_voltag = un_->es_dvcid = 0;
  // The command still goes out and succeeds; its allocation length is just 0.
  ASSERT_EQ(read_elem_status(un_, LIB_DRIVE, ELEM_DATA_TRANSFER), 0);
  EXPECT_EQ(lib_->cdbs(0xB8).at(2)[9], 0);
}

TEST_F(ChangerBuilders, AnInventoryOf2500ElementsTakesThreeCommandsThatContinueFromTheCursor) {
  LibraryDesc desc;
  desc.slots = 2496;  // with a transport, a port and two drives: 2500 elements
  desc.cartridges.clear();
  // A cartridge is named for the slot it ends in: number k is called V(100000 + 7k) and is moved
  // from slot k to slot 7k. The check of the records relies on this.
  for (int i = 0; i < 2496; i += 7) desc.cartridges.push_back("V" + std::to_string(100000 + i));
  start(desc);
  // Spread the cartridges: every seventh slot holds one (the last moves first).
  for (size_t k = desc.cartridges.size() - 1; k >= 1; --k)
    ASSERT_EQ(move_medium(un_, 0, uint16_t(LIB_SLOT + k), uint16_t(LIB_SLOT + 7 * k), 0), 0);
  lib_->changer().log().clear();
  un_->force_barcode.working = 1;  // volume tags from this model only when forced

  const inv_arrays a = arrays();
  ASSERT_EQ(inventory(a), 0);
  const auto cdbs = lib_->cdbs(0xB8);
  ASSERT_EQ(cdbs.size(), 3u);
  // The transport, the port and the two drives come ahead of the slots, so the first 1000 elements
  // include 996 slots. The second command starts at slot 996 and the third at slot 1996.
  const uint16_t starts[] = {0, uint16_t(LIB_SLOT + 996), uint16_t(LIB_SLOT + 1996)};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(get_be(cdbs[i], 2, 2), starts[i]) << "after the last element reported";
    // The last command asks for 1000 as well, though just 500 elements are left.
    EXPECT_EQ(get_be(cdbs[i], 4, 2), 1000);
    EXPECT_EQ(get_be(cdbs[i], 7, 3), 1000 * 128 + 40);
    EXPECT_EQ(cdbs[i][1], 0x10 | ELEM_ALL);
  }
  EXPECT_EQ(un_->inv_cursor.count[0], 1u);
  EXPECT_EQ(un_->inv_cursor.count[1], 2496u);
  EXPECT_EQ(un_->inv_cursor.count[2], 1u);
  EXPECT_EQ(un_->inv_cursor.count[3], 2u);
  // One past the highest address reported, not a count of elements.
  EXPECT_EQ(un_->inv_cursor.next, uint32_t(LIB_SLOT + 2496));
  for (uint32_t k = 0; k < 2496; ++k) {
    const element_status_t& r = records_[1][k];
    ASSERT_EQ(r.element_address, LIB_SLOT + k) << k;
    const bool full = k % 7 == 0;
    ASSERT_EQ(r.flags & 0x01, full ? 1 : 0) << k;
    if (full) {
      ASSERT_EQ(text(r.rest, 36), "V" + std::to_string(100000 + k)) << k;
      if (k == 0) continue;  // never moved: no source
      ASSERT_EQ(r.data[3] & 0x80, 0x80) << "source valid";
      // The source is the slot the cartridge was moved from: slot 14 holds cartridge 2, which came
      // from slot 2.
      ASSERT_EQ(r.source_address, LIB_SLOT + k / 7) << k;
    }
  }
  EXPECT_EQ(records_[3][1].element_address, LIB_DRIVE + 1);
  EXPECT_EQ(records_[2][0].element_address, LIB_PORT);
  EXPECT_EQ(records_[0][0].element_address, LIB_ROBOT);
}

TEST_F(ChangerBuilders, AnInventoryOfOneTypeAndOneWithoutItsArray) {
  start();
  // The second flag leaves out the cell array; the other three types are stored as usual.
  inv_arrays a = arrays(true, false, true, true);
  ASSERT_EQ(inventory(a), 0);
  EXPECT_EQ(un_->inv_cursor.count[1], 0u) << "no array: nothing stored or counted";
  EXPECT_EQ(un_->inv_cursor.next, uint32_t(LIB_SLOT + 20)) << "the cursor still moves past them";
  EXPECT_EQ(un_->inv_cursor.count[3], 2u);

  lib_->changer().log().clear();
  a = arrays(false, false, false, true);
  // The count is given here because the default would add up all four types.
  ASSERT_EQ(inventory(a, ELEM_DATA_TRANSFER, 2), 0);
  EXPECT_EQ(lib_->cdbs(0xB8).at(0)[1] & 0x0F, ELEM_DATA_TRANSFER);
  EXPECT_EQ(records_[3][0].element_address, LIB_DRIVE);
}

TEST_F(ChangerBuilders, InventoryRepliesThatWouldLeadPastTheArraysOrTheBytesReceived) {
  start();
  // `stored` is in type order and `next` is the cursor after the call. The two can differ: with 30
  // storage descriptors and room for 20 records, 20 are counted while the cursor moves on to
  // LIB_SLOT + 30. On EINVAL, what was stored before the bad page stays counted.
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
    int rc;
    uint32_t stored[4];
    uint32_t next;
  } cases[] = {
      {"a page of type 7 after the storage page",
       reply({{2, 48, LIB_SLOT, 2}, {7, 48, 0x0900, 1}}),
       EINVAL,
       {0, 2, 0, 0},
       LIB_SLOT + 2},
      {"a descriptor length of 0", reply({{4, 0, LIB_DRIVE, 0, 52}}, 1), EINVAL, {0, 0, 0, 0}, 0},
      {"more storage elements than the page said",
       reply({{2, 48, LIB_SLOT, 30}}),
       0,
       {0, 20, 0, 0},
       LIB_SLOT + 30},
      {"descriptors longer than a record",
       reply({{2, 200, LIB_SLOT, 3}}),
       0,
       {0, 3, 0, 0},
       LIB_SLOT + 3},
      {"a page that claims more bytes than came",
       reply({{4, 52, LIB_DRIVE, 2, 52 * 40}}),
       0,
       {0, 0, 0, 2},
       LIB_DRIVE + 2},
      {"elements left but no page",
       reply({{4, 52, LIB_DRIVE, 1}}, 9),
       0,
       {0, 0, 0, 1},
       LIB_DRIVE + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lib_->changer().set_element_status_reply(c.reply);
    const inv_arrays a = arrays();
    un_->inv_cursor = {};
    // 24 is the whole default library: 20 slots, a transport, a port and two drives.
    EXPECT_EQ(ext_read_elem_status(un_, a, ELEM_ALL, 24, 0, 0), c.rc);
    for (size_t t = 0; t < 4; ++t) EXPECT_EQ(un_->inv_cursor.count[t], c.stored[t]) << t;
    EXPECT_EQ(un_->inv_cursor.next, c.next);
  }
  // Records that are stored carry the descriptor's own length and zeros after it.
  lib_->changer().set_element_status_reply(reply({{2, 200, LIB_SLOT, 1}}));
  const inv_arrays a = arrays();
  un_->inv_cursor = {};
  ASSERT_EQ(ext_read_elem_status(un_, a, ELEM_ALL, 24, 0, 0), 0);
  EXPECT_EQ(records_[1][0].flags, 0x01);
  lib_->changer().set_element_status_reply(reply({{2, 20, LIB_SLOT, 1}}));
  un_->inv_cursor = {};
  ASSERT_EQ(ext_read_elem_status(un_, a, ELEM_ALL, 24, 0, 0), 0);
  // `rest` starts at byte 12 of the record, so a 20-byte descriptor ends at rest + 8. The 108
  // bytes from there to byte 128 must be zero.
  EXPECT_EQ(std::vector<uint8_t>(records_[1][0].rest + 8, records_[1][0].rest + 116),
            std::vector<uint8_t>(108, 0));
}

TEST_F(ChangerBuilders, AFailedCopyToTheCallersArrayEndsTheInventoryWithItsRecordCounted) {
  start();
  inv_arrays a = arrays();
  arrays_.memory().remove(records_[1]);  // the cell array is not the caller's memory
  // Registers just the first five records again, so the copy of the sixth, index 5, is the one
  // that fails.
  arrays_.memory().add(records_[1], 5 * sizeof(element_status_t));
  un_->inv_cursor = {};
  EXPECT_EQ(ext_read_elem_status(un_, a, ELEM_ALL, 24, 0, 0), EFAULT);
  // The count is raised before the copy is known to have worked: five records arrived, six are
  // counted.
  EXPECT_EQ(un_->inv_cursor.count[1], 6u) << "the failed record is counted";
  EXPECT_EQ(records_[1][4].element_address, LIB_SLOT + 4);
  EXPECT_EQ(un_->inv_cursor.count[3], 2u) << "the drives came before";
}

TEST_F(ChangerBuilders, DriveIdentifiersFillTheDriveTableAndTheCallersRecords) {
  LibraryDesc desc;
  desc.extra_bays = 298;  // 300 data transfer elements
  start(desc);
  // Cleared so that rows left from an earlier fill cannot satisfy the checks below.
  std::memset(un_->libinfo, 0, sizeof un_->libinfo);
  auto* recs = arrays_.make<element_devids>(300);
  ASSERT_EQ(read_elem_devids(un_, LIB_DRIVE, 300, CallerArrays::addr(recs), 0), 0);
  const auto cdb = lib_->cdbs(0xB8).at(0);
  // 300 elements are 0x012C, and the length 0x012C10 is 76816 = 300 x 256 + 16.
  EXPECT_EQ(cdb, hex({0xB8, 0x04, 0x01, 0x00, 0x01, 0x2C, 0x01, 0x01, 0x2C, 0x10, 0, 0}));
  // The first element, the last one with a row in the drive table, and the last one of the
  // command.
  for (size_t i : {size_t(0), size_t(255), size_t(299)}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recs[i].element_address, LIB_DRIVE + i);
    EXPECT_EQ(recs[i].identifier_length, 34);
    EXPECT_EQ(text(reinterpret_cast<const uint8_t*>(recs[i].identifier), 36),
              "KOV     KVX7720-TD5     " + drvtest::library_drive_serial(i).substr(0, 12));
  }
  // The table has 256 rows, so element 299 reaches the caller's records but has no row to check.
  for (size_t i : {size_t(0), size_t(255)}) {
    const ElementDevidRecord& row = un_->libinfo[i];
    EXPECT_EQ(row.instance, uint32_t(INSTANCE));
    EXPECT_EQ(row.element, LIB_DRIVE + i);
    EXPECT_EQ(std::string(row.product, 16), "KVX7720-TD5     ");
    EXPECT_EQ(std::string(row.serial, 10), drvtest::library_drive_serial(i));
  }
  // Ties index 255 above to the last row; a table of another size has to change the indexes too.
  static_assert(KOV_MAX_LIBINFO == 256);

  EXPECT_EQ(read_elem_devids(un_, LIB_DRIVE, 1001, 0, 0), EINVAL)
      << "more than one command's worth";
}

TEST_F(ChangerBuilders, ShortDescriptorsZeroIdentifiersAndLongSerials) {
  LibraryDesc desc;
  // The identifier starts at byte 16 of the descriptor, so 24 bytes of room end it at byte 40.
  desc.identifier_room = 24;  // descriptors of 40 bytes
  start(desc);
  auto* recs = arrays_.make<element_devids>(2);
  std::memset(un_->libinfo, 0, sizeof un_->libinfo);
  ASSERT_EQ(read_elem_devids(un_, LIB_DRIVE, 2, CallerArrays::addr(recs), 0), 0);
  // The caller's record keeps 36 identifier bytes whatever the descriptor's size; the 12 that did
  // not come must be zero.
  EXPECT_EQ(std::vector<uint8_t>(recs[1].identifier + 24, recs[1].identifier + 36),
            std::vector<uint8_t>(12, 0))
      << "bytes 40-51";
  EXPECT_EQ(un_->libinfo[1].element, LIB_DRIVE + 1)
      << "an identifier of 24 bytes names the product";
  // 24 bytes hold the vendor and the product and nothing more, so the serial stays empty.
  EXPECT_EQ(std::string(un_->libinfo[1].serial, 12), std::string(12, '\0'));

  // A descriptor with no identifier leaves its row; a 14-character serial
  // reaches the row's last two bytes, read from the descriptor.
  std::vector<uint8_t> r = reply({{4, 56, LIB_DRIVE, 2}});
  // The second descriptor starts after the reply header, the page header and one descriptor: 8 + 8
  // + 56 = 72.
  const size_t d2 = 16 + 56;
  // 8 + 16 + 14 = 38 bytes, two more than the 36 a caller's record holds, so the serial's end can
  // come just from the descriptor.
  const std::string id = "KOV     KVX7720-TD5     10130005010214";
  r[d2 + 12] = 2;
  r[d2 + 13] = 1;
  r[d2 + 15] = uint8_t(id.size());
  std::memcpy(r.data() + d2 + 16, id.data(), id.size());
  lib_->changer().set_element_status_reply(r);
  // A marker value: the first descriptor has an identifier length of 0, and its row must still
  // hold this afterwards.
  un_->libinfo[0].element = 0x7777;
  ASSERT_EQ(read_elem_devids(un_, LIB_DRIVE, 2, 0, 0), 0);
  EXPECT_EQ(un_->libinfo[0].element, 0x7777);
  EXPECT_EQ(std::string(un_->libinfo[1].serial, 12), "101300050102");
  EXPECT_EQ(std::string(un_->libinfo[1].serial_ext, 2), "14");
}

TEST_F(ChangerBuilders, AVendorSpecificIdentifierMovesToByte40OnTheModelsThatUseIt) {
  for (uint8_t model : {13, 19, 21, 14}) {
    SCOPED_TRACE(int(model));
    uint8_t rec[DEVID_RECORD_LEN] = {};
    rec[13] = 0x00;  // vendor specific
    rec[15] = 16;
    for (int i = 0; i < 16; ++i) rec[16 + i] = uint8_t('A' + i);
    devid_vendor_move(model, std::span<uint8_t, DEVID_RECORD_LEN>(rec));
    if (model == 14) {
      EXPECT_EQ(rec[16], 'A');
      continue;
    }
    // The whole area from byte 16 to byte 39 is cleared, including where the identifier stood.
    EXPECT_EQ(std::vector<uint8_t>(rec + 16, rec + 40), std::vector<uint8_t>(24, 0));
    // 16 letters went in, but bytes 40 to 51 take 12, so M to P are dropped.
    EXPECT_EQ(text(rec + 40, 12), "ABCDEFGHIJKL") << "at most 12 bytes";
  }
  uint8_t t10[DEVID_RECORD_LEN] = {};
  t10[13] = 0x01;
  t10[16] = 'K';
  // Model 13 moves a vendor specific identifier, so here it is the type in byte 13 that keeps this
  // one in place.
  devid_vendor_move(13, std::span<uint8_t, DEVID_RECORD_LEN>(t10));
  EXPECT_EQ(t10[16], 'K') << "a T10 identifier stays";
}

TEST_F(ChangerBuilders, CartridgeLocationsOf2500SlotsInThreeBatches) {
  LibraryDesc desc;
  desc.slots = 2500;
  desc.cartridges = {"A00001L5", "A00002L5"};
  start(desc);
  auto* recs = arrays_.make<cartridge_location_data>(2500);
  ASSERT_EQ(read_cartridge_location(un_, LIB_SLOT, 2500, CallerArrays::addr(recs), 0), 0);
  const auto cdbs = lib_->cdbs(0xB8);
  ASSERT_EQ(cdbs.size(), 3u);
  const uint32_t counts[] = {1000, 1000, 500};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cdbs[i][1], 0x12);
    EXPECT_EQ(get_be(cdbs[i], 2, 2), LIB_SLOT + 1000 * i);
    EXPECT_EQ(get_be(cdbs[i], 4, 2), counts[i]);
    EXPECT_EQ(cdbs[i][6], 0x01);
    // 256016 = 1000 x 256 + 16. The length is that of a full batch even for the last one, which
    // asks for 500 slots.
    EXPECT_EQ(get_be(cdbs[i], 7, 3), 256016u);
  }
  EXPECT_EQ(recs[0].element_address, LIB_SLOT);
  EXPECT_EQ(text(recs[1].volume_tag, 36), "A00002L5");
  EXPECT_EQ(recs[2499].element_address, LIB_SLOT + 2499);
  EXPECT_EQ(recs[2499].data[0] & 0x01, 0);
  EXPECT_EQ(read_cartridge_location(un_, LIB_SLOT, 0, 0, 0), 0) << "nothing asked, nothing sent";
  // The log was not cleared, so the count still stands at the three batches.
  EXPECT_EQ(lib_->cdbs(0xB8).size(), 3u);

  // A short array: the record that does not fit fails the copy.
  auto* few = arrays_.make<cartridge_location_data>(1);
  // Two slots are asked for with room for one record. The first is delivered and stays in the
  // array although the call fails.
  EXPECT_EQ(read_cartridge_location(un_, LIB_SLOT, 2, CallerArrays::addr(few), 0), EFAULT);
  EXPECT_EQ(few[0].element_address, LIB_SLOT);
}

}  // namespace
