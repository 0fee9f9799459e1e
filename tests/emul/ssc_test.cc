// The tape drive's behaviour, through scsi_transport: one table of command
// sequences, each step with the status, sense, residual, data and position
// it must give.
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "emul/sense.h"
#include "tests/emul/harness.h"

namespace emul_test {
namespace {

using emul::asc::BEGINNING_OF_MEDIUM;
using emul::asc::END_OF_DATA;
using emul::asc::END_OF_MEDIUM;
using emul::asc::FILEMARK_DETECTED;
using emul::asc::INVALID_FIELD_IN_CDB;
using emul::asc::INVALID_FIELD_IN_PARAMETERS;
using emul::asc::MEDIUM_CHANGED;
using emul::asc::MEDIUM_NOT_PRESENT;
using emul::asc::NO_ADDITIONAL;
using emul::asc::POWER_ON_RESET;
using emul::asc::SAVING_NOT_SUPPORTED;
using emul::asc::WRITE_PROTECTED;
using emul::asc::DIAGNOSTIC_FAILURE;
using emul::asc::INVALID_OPCODE;
using emul::asc::MEDIUM_REMOVAL_PREVENTED;
using emul::asc::OPERATING_DEFINITION_CHANGED;
using emul::asc::PARAMETER_LIST_LENGTH;
using emul::asc::SEQUENCE_ERROR;
using emul::asc::DEVICE_RESET_OCCURRED;
using emul::asc::MODE_PARAMETERS_CHANGED;
using emul::asc::POWER_ON_OCCURRED;
namespace key = emul::key;

// The rows are data: helpers build a Step for each command, action or position check, setters
// chained to it state what must come back, and the test body runs a row's steps in order on a
// drive of its own. Each step starts from the tape position and settings the last one left. Sizes
// near the end of the medium are in units of K: sixteen blocks of 64 * K fill the default
// cartridge, and a write that ends in its last 64 * K gives the early warning.
constexpr uint32_t K = 1024;

// One of three kinds: a position check if position is set, else an action if act is set, else the
// command in send. The expectations from status to sense_bits are looked at for commands alone.
// What is left at its default is either checked as such (status, flags) or skipped (resid, data).
struct Step {
  std::string what;
  // Which of the rig's two initiators sends the command. Unit attentions, preventions and pending
  // sense are kept for each, so the path decides what a step sees.
  int path = 0;
  Send send;
  // What the step must give.
  uint8_t status = STATUS_GOOD;
  bool arq = true;                  // with CHECK: the sense came by auto request sense
  uint8_t key = 0;
  uint16_t code = 0;
  // Counts what was not done, in the unit of the command: bytes, blocks or filemarks. For a block
  // of another length it is the requested length minus the real one, and so negative for a longer
  // block.
  std::optional<int64_t> info;      // none: the information field is not valid
  // Checked both ways: a flag not named by the row must be clear in the sense.
  bool fm = false, eom = false, ili = false;
  // 0x70 is fixed format, 0x72 descriptor format; the valid bit is compared on its own and is not
  // part of this value.
  uint8_t format = 0x70;
  // Bytes of the data window that were not moved. When unset the residual is not checked.
  std::optional<ssize_t> resid;
  std::optional<Bytes> data;        // bytes of the data-in window from data_at on
  size_t data_at = 0;
  // For bytes that have no field of their own here. The value is compared after masking, so it
  // must not have bits outside the mask.
  std::vector<std::tuple<size_t, uint8_t, uint8_t>> sense_bits;  // sense byte, mask, value
  // A step that acts on the drive (or checks its state) instead of a command.
  std::function<void(emul::TapeDrive&)> act;
  // A position step: READ POSITION short, long and extended.
  bool position = false;
  // The block number counts filemarks as well as blocks; the file number counts the filemarks
  // before the position. After two_files() they are 7 and 2.
  uint64_t block = 0, file = 0;
  bool eop = false;
  uint8_t more_flags = 0;           // further bits of byte 0 (LOLU, PERR)

  // The setters change the step and return it, so a row can chain them on the temporary that a
  // helper made, in whatever order reads best.
  Step& on(int p) { path = p; return *this; }
  // Sets the key and code but no information value, so the sense must then have its valid bit
  // clear unless with_info() is chained too.
  Step& check(uint8_t k, uint16_t c) { status = STATUS_CHECK; key = k; code = c; return *this; }
  // For a path without auto request sense. The drive keeps the sense, and the next step usually
  // fetches it with RS() or shows that another command has dropped it.
  Step& check_without_sense() { status = STATUS_CHECK; arq = false; return *this; }
  Step& conflict() { status = STATUS_RESERVATION_CONFLICT; return *this; }
  // For example, SPACE over 5 blocks that meets a filemark after 2 expects 3 here.
  Step& with_info(int64_t v) { info = v; return *this; }
  Step& filemark() { fm = true; return *this; }
  Step& end_of_medium() { eom = true; return *this; }
  Step& incorrect_length() { ili = true; return *this; }
  Step& descriptor() { format = 0x72; return *this; }
  Step& residual(ssize_t r) { resid = r; return *this; }
  Step& returns(Bytes b) { data = std::move(b); return *this; }
  Step& returns_at(size_t at, Bytes b) { data_at = at; data = std::move(b); return *this; }
  // May be chained several times; each call adds a check and none replaces an earlier one.
  Step& sense_byte(size_t at, uint8_t mask, uint8_t value) { sense_bits.emplace_back(at, mask, value); return *this; }
  // The field pointer of an invalid CDB field (fixed format).
  Step& field(uint16_t at) {
    check(key::ILLEGAL_REQUEST, INVALID_FIELD_IN_CDB);
    // Byte 15 must have its two top bits set, which say that the pointer is valid and points into
    // the CDB. Bytes 16 and 17 hold the offset: field(8) wants 0 and 8. A descriptor-format sense
    // has other contents there, so rows with that format use check() instead.
    return sense_byte(15, 0xC0, 0xC0).sense_byte(16, 0xFF, uint8_t(at >> 8)).sense_byte(17, 0xFF, uint8_t(at));
  }
  Step& past_early_warning() { eop = true; return *this; }
  // Needed when flags are injected: with 0x06 at block 0 the position byte must be 0x80 | 0x06 =
  // 0x86.
  Step& flagged(uint8_t f) { more_flags = f; return *this; }
};

// The base of the command helpers. in_len is the size of the host's buffer, which can be larger
// than the allocation length in the CDB; the residual is counted from in_len.
Step cmd(std::string what, Bytes c, size_t in_len = 0, Bytes out = {}) {
  Step s;
  s.what = std::move(what);
  s.send.cdb = std::move(c);
  s.send.in_len = in_len;
  s.send.out = std::move(out);
  return s;
}
// The content follows from seed and size alone, so a later R(size).returns(pattern(seed, size))
// proves which block was read without keeping the data.
Step W(uint32_t size, uint32_t seed) {
  return cmd("WRITE " + std::to_string(size), cdb::write6(size), 0, pattern(seed, size));
}
Step WF(uint32_t n, uint32_t bs, uint32_t seed) {
  // The blocks share one run of the pattern: with 512-byte blocks the second is
  // slice(pattern(seed, 1024), 512, 512). The count is widened before the product so that it
  // cannot wrap in 32 bits.
  return cmd("WRITE fixed " + std::to_string(n), cdb::write6(n, true), 0, pattern(seed, size_t{n} * bs));
}
Step FM(uint32_t n) { return cmd("WRITE FILEMARKS " + std::to_string(n), cdb::write_filemarks(n)); }
// The window equals the length asked for. Reading 2000 bytes of a 1000-byte block leaves a
// residual and an information value of 1000; reading 1000 of a 3000-byte block fills the window,
// so the residual is 0 and the information is -2000. With sili these rows accept a shorter block
// without a check condition.
Step R(uint32_t len, bool sili = false) {
  return cmd("READ " + std::to_string(len) + (sili ? " SILI" : ""), cdb::read6(len, false, sili), len);
}
Step RF(uint32_t n, uint32_t bs) {
  // Here the CDB counts blocks, as does the information field, while the residual counts bytes.
  // Ten blocks of 512 that meet a filemark after four give information 6 and residual 3072.
  return cmd("READ fixed " + std::to_string(n), cdb::read6(n, true), size_t{n} * bs);
}
// Code 0 spaces over blocks, 1 over filemarks, 2 to a run of filemarks and 3 to the end of data. A
// negative count goes backward and stops on the near side of the mark: in two_files(), SP(1, 1)
// from 0 lands at 3, past the mark at 2, and SP(1, -1) from 6 lands at 5, before the mark there.
Step SP(uint8_t code, int32_t count) {
  return cmd("SPACE " + std::to_string(code) + "/" + std::to_string(count), cdb::space(code, count));
}
Step REW() { return cmd("REWIND", cdb::rewind()); }
Step TUR() { return cmd("TEST UNIT READY", cdb::tur()); }
Step LOAD(bool load) { return cmd(load ? "LOAD" : "UNLOAD", cdb::load_unload(load)); }
// The 252-byte window takes either format whole: 18 bytes of fixed sense leave a residual of 234,
// and 20 bytes of descriptor sense leave 232. Reading the sense clears it, so a second request
// returns key 0.
Step RS(bool desc) { return cmd(desc ? "REQUEST SENSE desc" : "REQUEST SENSE", cdb::request_sense(desc), 252); }
// Twelve bytes are a 4-byte header and one 8-byte block descriptor. A length other than 0 is what
// fixed-block reads and writes need; 0 takes it away. A change leaves a unit attention on the
// other path, but repeating the same length does not.
Step SELECT(uint32_t bs) { return cmd("MODE SELECT " + std::to_string(bs), cdb::mode_select6(12), 0, mode_list(bs)); }
Step SENSE6(uint8_t page, uint8_t alloc = 255, bool dbd = false, uint8_t pc = 0) {
  // The window stays at 255 whatever alloc says, so with an allocation of 4 the residual is 251.
  // pc picks current, changeable, default or saved values as 0 to 3.
  return cmd("MODE SENSE " + std::to_string(page), cdb::mode_sense6(page, alloc, dbd, pc), 255);
}
// Sends READ POSITION in three forms and so changes nothing on the tape. All must succeed, so a
// unit attention waiting on the path has to be taken by an earlier step.
Step POS(uint64_t block, uint64_t file) {
  Step s;
  s.what = "POSITION " + std::to_string(block) + "/" + std::to_string(file);
  s.position = true;
  s.block = block;
  s.file = file;
  return s;
}


// The partition counts only when cp is set; the rows accept partition 0 and refuse 1. A block
// beyond the data, such as 99 after two_files(), ends in BLANK CHECK with the tape at the end of
// data, block 7.
Step LOC10(uint32_t block, bool cp = false, uint8_t part = 0) {
  return cmd("LOCATE(10) " + std::to_string(block), cdb::locate10(block, cp, part));
}
// Type 0 takes an object number, 1 a file number and 3 goes to the end of data; type 2 is refused.
// After two_files(), file 1 starts at block 3, just past the first filemark.
Step LOC16(uint8_t type, uint64_t id, bool cp = false, uint8_t part = 0) {
  return cmd("LOCATE(16) " + std::to_string(type) + "/" + std::to_string(id), cdb::locate16(type, id, cp, part));
}
// Counts here can exceed 32 bits. Going back 2^40 blocks from block 2 reaches the start with 2^40
// - 2 left over, which does not fit the 4-byte information field of fixed sense, so its row turns
// on descriptor sense.
Step SP16(uint8_t code, int64_t count) {
  return cmd("SPACE(16) " + std::to_string(code) + "/" + std::to_string(count), cdb::space16(code, count));
}
// Either form ends the data at the current position: erasing at block 4 leaves blocks 0 to 3
// readable and moves the end of data to 4.
Step ERASE(bool long_erase) { return cmd(long_erase ? "ERASE long" : "ERASE short", cdb::erase(long_erase)); }
// Acts for the sending path alone. UNLOAD is refused on both paths while either still prevents,
// and a reset drops the prevention.
Step PREVENT(uint8_t p) { return cmd("PREVENT " + std::to_string(p), cdb::prevent(p)); }
// Flag 0x01 makes len a block count, 0x08 a filemark count, and 0x20 runs to the end of data;
// without them len is the size of one block. Checking 5 bytes against a 10-byte block gives -5 and
// still moves past it. Flag 0x02 is refused, as is 0x01 with no block length set.
Step VERIFY(uint8_t flags, uint32_t len) {
  return cmd("VERIFY " + std::to_string(flags) + "/" + std::to_string(len), cdb::verify6(flags, len));
}
// Accepted only at the beginning of the tape and empties it; the rows use 0 and 1, and 3 is
// refused at byte 2.
Step FORMAT(uint8_t f) { return cmd("FORMAT MEDIUM " + std::to_string(f), cdb::make(0x04, 6, {{2, f}})); }
// Works at the beginning of the tape only; one block further on it gives a sequence error.
Step SETCAP(uint16_t v) { return cmd("SET CAPACITY " + std::to_string(v), cdb::make(0x0B, 6, {{3, v, 2}})); }
// For mode 1 the partition and block must be where the tape is. At block 2, id 2 is accepted and
// id 1 is refused with the field pointer at byte 4.
Step ALLOW(uint8_t what, uint8_t part, uint64_t id) {
  return cmd("ALLOW OVERWRITE " + std::to_string(what), cdb::make(0x82, 16, {{2, what}, {3, part}, {4, id, 8}}));
}
Step LS(uint8_t page, uint16_t alloc = 1024, uint16_t pointer = 0) {
  // A fixed window of 1024 bytes, so the residual shows how much the drive returned: a 4-byte
  // allocation gives 1020. pointer is the first parameter wanted; page 0x31 from parameter 3
  // returns two of its four, and 5, past the last, is refused.
  return cmd("LOG SENSE " + std::to_string(page), cdb::log_sense(page, alloc, pointer), 1024);
}
// Mode 3 returns the buffer's size in its last three bytes: 0x01, 0x86, 0xA0 is 100000. A dump of
// that size needs two reads of 65536. The second gets the remaining 34464 bytes and, having
// reached the end, clears the announcement in the sense.
Step RB(uint8_t mode, uint8_t id, uint32_t offset, uint32_t len) {
  return cmd("READ BUFFER " + std::to_string(mode) + "/" + std::to_string(id) + "@" + std::to_string(offset),
             cdb::read_buffer(mode, id, offset, len), len);
}
Step WB(uint8_t mode, uint8_t id, uint32_t offset, Bytes data) {
  // Taken before the move in the call below, after which data may be empty. The length goes into
  // the CDB, and offset plus length may not pass the buffer's 65536 bytes: 65530 + 10 is refused
  // at byte 6.
  auto n = static_cast<uint32_t>(data.size());
  return cmd("WRITE BUFFER " + std::to_string(mode) + "/" + std::to_string(id) + "@" + std::to_string(offset),
             cdb::write_buffer(mode, id, offset, n), 0, std::move(data));
}
Step DIAG(Bytes list) {
  // As in WB(), the length must be read before the list is moved away. It is the true size of the
  // list, so a row can give a page length that disagrees with it: a page that claims 8 bytes where
  // 4 follow is refused for its list length.
  auto n = static_cast<uint16_t>(list.size());
  return cmd("SEND DIAGNOSTIC list", cdb::send_diagnostic(false, n), 0, std::move(list));
}
Step SELF_TEST() { return cmd("SEND DIAGNOSTIC self test", cdb::send_diagnostic(true, 0)); }
Step SENSE10(uint8_t page, uint8_t subpage = 0, uint8_t pc = 0) {
  // The reply begins with an 8-byte header, and the rows look for a page at byte 8, which assumes
  // no block descriptor in between.
  return cmd("MODE SENSE(10) " + std::to_string(page) + "/" + std::to_string(subpage) + " pc " + std::to_string(pc),
             cdb::mode_sense10_sub(page, subpage, 1024, pc), 1024);
}
// MODE SELECT of one page: 6-byte form without a block descriptor, or
// 10-byte form (with SP when asked).
Step SELECT_PAGE(std::string what, Bytes page, bool ten = false, bool sp = false) {
  // The header is 8 bytes in the 10-byte form and 4 in the other. Its 0x10 repeats the buffered
  // mode the drive starts with, so that sending a page does not switch buffering off as a side
  // effect. The block descriptor length stays 0, which leaves the block length alone.
  Bytes list = ten ? Bytes{0, 0, 0, 0x10, 0, 0, 0, 0} : Bytes{0, 0, 0x10, 0};
  list.insert(list.end(), page.begin(), page.end());
  auto n = static_cast<uint16_t>(list.size());
  // sp goes into the 10-byte form only, so a row that saves a page must set both ten and sp.
  return cmd("MODE SELECT " + what, ten ? cdb::mode_select10_sp(n, sp) : cdb::mode_select6(static_cast<uint8_t>(n)), 0,
             std::move(list));
}
// For what no SCSI command can do, such as a reset, a failing self test or an announced dump, and
// for looking at the drive's state. Expectations inside f are reported under this step's trace.
Step ACT(std::string what, std::function<void(emul::TapeDrive&)> f) {
  Step s;
  s.what = std::move(what);
  s.act = std::move(f);
  return s;
}
// Writes over bytes of a copy and does not lengthen it, so at plus the number of values must stay
// within b. Clearing byte 2 of kCompressionOff also drops a bit the drive does not let change,
// which a row uses to get a refusal.
Bytes with(Bytes b, size_t at, std::initializer_list<uint8_t> v) {
  std::copy(v.begin(), v.end(), b.begin() + long(at));
  return b;
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes text(const std::string& t) { return Bytes(t.begin(), t.end()); }

// Data compression page with DCE off (DCC and DDE as the drive has them).
const Bytes kCompressionOff = {0x0F, 0x0E, 0x40, 0x80, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};

// Both ends must lie inside b; nothing is clamped.
Bytes slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + long(from), b.begin() + long(from + n)); }

// Fifteen writes of 64 * K, for example, bring the tape to just before the early warning.
std::vector<Step> repeat(int n, const Step& s) { return std::vector<Step>(size_t(n), s); }
// Needed where a row mixes a prepared sequence such as two_files() with steps of its own.
std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Blocks and filemarks: 0 B, 1 B, 2 FM, 3 B, 4 B, 5 FM, 6 B; end of data at 7.
std::vector<Step> two_files() { return {W(10, 1), W(10, 2), FM(1), W(10, 3), W(10, 4), FM(1), W(10, 5), POS(7, 2)}; }

struct Row {
  // Also becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  RigOptions options;
  std::vector<Step> steps;
};

// Takes a plain function pointer, so a lambda given to it cannot capture. It starts from the
// default options, and a row states just what differs.
RigOptions opts(void (*f)(RigOptions&)) {
  RigOptions o;
  f(o);
  return o;
}

// Steps in a row depend on each other; rows do not, since each gets a new drive. A position check
// after a failing command matters as much as the sense, because errors move the tape too: a read
// that meets a filemark ends past it, one that meets the end of data stays there, and a
// variable-length read of the wrong size still passes the block. When a row changes a setting,
// loads or resets, the other path gets a unit attention, which must be taken before that path can
// show anything else.
std::vector<Row> rows() {
  // A traced example, the early-warning row: fifteen blocks of 64 * K leave 64 * K free. A block
  // of 32 * K is written, with END OF MEDIUM in the sense but nothing left over. Another 64 * K
  // does not fit, so it is refused whole and the position stays at 16. The next 32 * K fills the
  // tape exactly, after which even one byte overflows, yet a filemark is still taken. In fixed
  // mode a write is split instead: of three 64 * K blocks one is written and two are reported as
  // left.
  return {
      {"WrittenObjectsReadBackInOrder", {},
       {W(1000, 1), W(2000, 2), FM(1), W(500, 3), FM(2), POS(6, 3), REW(), POS(0, 0),
        R(1000).returns(pattern(1, 1000)).residual(0),
        R(2000).returns(pattern(2, 2000)).residual(0),
        R(4096).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(4096).residual(4096),
        POS(3, 1),
        R(500).returns(pattern(3, 500)),
        R(500).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(500),
        R(500).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(500),
        POS(6, 3),
        R(100).check(key::BLANK_CHECK, END_OF_DATA).with_info(100).residual(100),
        POS(6, 3)}},

      {"SpaceFilemarksLandsPastForwardAndBeforeBackward", {},
       join({two_files(),
             {REW(), SP(1, 1), POS(3, 1), SP(1, 1), POS(6, 2), SP(1, -1), POS(5, 1),
              R(10).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(10), POS(6, 2),
              SP(1, -2), POS(2, 0),
              R(10).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(10), POS(3, 1),
              SP(1, -3).check(key::NO_SENSE, BEGINNING_OF_MEDIUM).end_of_medium().with_info(2),
              POS(0, 0)}})},

      {"SpaceSequentialFilemarksFindsTheFirstRunOfTheCount", {},
       {W(10, 1), FM(1), W(10, 2), FM(2), W(10, 3), FM(2), REW(), SP(2, 2), POS(5, 3),
        R(10).returns(pattern(3, 10)), SP(2, -2), POS(3, 1), SP(2, 1), POS(4, 2), SP(2, 0),
        POS(4, 2), SP(2, 3).check(key::BLANK_CHECK, END_OF_DATA).with_info(3), POS(8, 5),
        SP(2, -3).check(key::NO_SENSE, BEGINNING_OF_MEDIUM).end_of_medium().with_info(3),
        POS(0, 0)}},

      {"SpaceBlocksStopsAtFilemarkMediumStartAndEndOfData", {},
       join({two_files(),
             {REW(), SP(0, 5).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(3), POS(3, 1),
              SP(0, -1).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(1), POS(2, 0),
              SP(0, -5).check(key::NO_SENSE, BEGINNING_OF_MEDIUM).end_of_medium().with_info(3),
              POS(0, 0), SP(0, 2), POS(2, 0),
              SP(0, 1).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(1), POS(3, 1),
              SP(0, 10).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(8), POS(6, 2),
              SP(0, 5).check(key::BLANK_CHECK, END_OF_DATA).with_info(4), POS(7, 2),
              SP(0, -1), POS(6, 2), R(10).returns(pattern(5, 10))}})},

      {"SpaceToEndOfDataThenFilemarksPastIt", {},
       join({two_files(),
             {REW(), SP(3, 0), POS(7, 2), W(10, 6), POS(8, 2), REW(),
              SP(1, 5).check(key::BLANK_CHECK, END_OF_DATA).with_info(3), POS(8, 2)}})},

      {"WriteInTheMiddleCutsOffWhatFollows", {},
       {W(100, 1), W(100, 2), FM(1), W(100, 3), REW(), SP(0, 1), W(50, 9), POS(2, 0), SP(3, 0),
        POS(2, 0), REW(), SP(0, 1), R(50).returns(pattern(9, 50)),
        R(50).check(key::BLANK_CHECK, END_OF_DATA).with_info(50), POS(2, 0)}},

      {"EarlyWarningThenVolumeOverflowSmallerBlockStillFits", {},
       join({repeat(15, W(64 * K, 7)),
             {POS(15, 0),
              W(32 * K, 8).check(key::NO_SENSE, END_OF_MEDIUM).end_of_medium().with_info(0).residual(0),
              POS(16, 0).past_early_warning(),
              W(64 * K, 9).check(key::VOLUME_OVERFLOW, END_OF_MEDIUM).end_of_medium()
                  .with_info(64 * K).residual(64 * K),
              POS(16, 0).past_early_warning(),
              W(32 * K, 10).check(key::NO_SENSE, END_OF_MEDIUM).end_of_medium().with_info(0),
              W(1, 11).check(key::VOLUME_OVERFLOW, END_OF_MEDIUM).end_of_medium().with_info(1)
                  .residual(1),
              FM(1).check(key::NO_SENSE, END_OF_MEDIUM).end_of_medium().with_info(0),
              POS(18, 1).past_early_warning(), REW(), SP(0, 16), R(32 * K).returns(pattern(10, 32 * K)),
              R(1).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(1)}})},

      {"FixedWriteAtEndOfMediumWritesWhatFits", {},
       {SELECT(64 * K), WF(15, 64 * K, 1),
        WF(3, 64 * K, 2).check(key::VOLUME_OVERFLOW, END_OF_MEDIUM).end_of_medium().with_info(2)
            .residual(2 * 64 * K),
        POS(16, 0).past_early_warning()}},

      {"VariableReadShorterAndLongerThanTheBlock", {},
       {W(1000, 1), W(3000, 2), W(50, 3), W(50, 4), REW(),
        R(2000).check(key::NO_SENSE, NO_ADDITIONAL).incorrect_length().with_info(1000).residual(1000)
            .returns(pattern(1, 1000)),
        POS(1, 0),
        R(1000).check(key::NO_SENSE, NO_ADDITIONAL).incorrect_length().with_info(-2000).residual(0)
            .returns(pattern(2, 1000)),
        POS(2, 0), R(100, true).residual(50).returns(pattern(3, 50)),
        R(10, true).residual(0).returns(pattern(4, 10)), POS(4, 0)}},

      {"SiliWithBlockLengthInDescriptorStillReportsLongerBlock", {},
       {SELECT(2), W(1000, 1), W(50, 2), REW(),
        R(10, true).check(key::NO_SENSE, NO_ADDITIONAL).incorrect_length().with_info(-990).residual(0)
            .returns(pattern(1, 10)),
        R(100, true).residual(50).returns(pattern(2, 50)), POS(2, 0)}},

      {"FixedReadAcrossFilemark", {},
       {SELECT(512), WF(4, 512, 1), FM(1), WF(3, 512, 2), REW(),
        RF(10, 512).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(6).residual(6 * 512)
            .returns(pattern(1, 4 * 512)),
        POS(5, 1), RF(3, 512).residual(0).returns(pattern(2, 3 * 512)), POS(8, 1),
        RF(2, 512).check(key::BLANK_CHECK, END_OF_DATA).with_info(2).residual(1024)}},

      {"FixedReadMeetsBlockOfAnotherLength", {},
       {SELECT(512), WF(2, 512, 1), SELECT(1024), REW(),
        RF(2, 1024).check(key::NO_SENSE, NO_ADDITIONAL).incorrect_length().with_info(2).residual(2048),
        POS(1, 0), SELECT(512),
        RF(3, 512).check(key::BLANK_CHECK, END_OF_DATA).with_info(2).residual(1024)
            .returns(slice(pattern(1, 1024), 512, 512)),
        POS(2, 0)}},

      {"FixedModeNeedsBlockLengthAndRefusesSili", {},
       {RF(1, 512).field(1),
        WF(1, 512, 1).field(1), SELECT(512),
        cmd("READ fixed SILI", cdb::read6(1, true, true), 512).field(1),
        POS(0, 0)}},

      {"NotReadyWithoutCartridge", opts([](RigOptions& o) { o.cartridge.clear(); }),
       {TUR().check(key::NOT_READY, MEDIUM_NOT_PRESENT),
        R(10).check(key::NOT_READY, MEDIUM_NOT_PRESENT),
        W(10, 1).check(key::NOT_READY, MEDIUM_NOT_PRESENT),
        FM(1).check(key::NOT_READY, MEDIUM_NOT_PRESENT),
        SP(0, 1).check(key::NOT_READY, MEDIUM_NOT_PRESENT),
        REW().check(key::NOT_READY, MEDIUM_NOT_PRESENT),
        LOAD(true).check(key::NOT_READY, MEDIUM_NOT_PRESENT),
        cmd("READ POSITION", cdb::read_position(0), 20).check(key::NOT_READY, MEDIUM_NOT_PRESENT),
        cmd("INQUIRY", cdb::inquiry(false, 0, 36), 36).residual(0),
        cmd("READ BLOCK LIMITS", cdb::read_block_limits(), 6).returns({0, 0xFF, 0xFF, 0xFF, 0, 1})}},

      {"WriteProtectedCartridgeRefusesWrites", opts([](RigOptions& o) { o.write_protected = true; }),
       {W(10, 1).check(key::DATA_PROTECT, WRITE_PROTECTED),
        FM(1).check(key::DATA_PROTECT, WRITE_PROTECTED), FM(0),
        SENSE6(0).returns({11, 0, 0x90, 8}),
        R(10).check(key::BLANK_CHECK, END_OF_DATA).with_info(10), POS(0, 0)}},

      {"IllegalRequests", opts([](RigOptions& o) {
         // Without the standard pages, MODE SENSE of page 0x10 is refused with the field pointer
         // at byte 2; other rows read that page with success.
         o.tape.standard_pages = false;
         // One byte more than 1 MiB must be refused, by MODE SELECT as a bad parameter and by
         // WRITE at byte 2 of the CDB, while exactly 1 MiB is written. READ BLOCK LIMITS then
         // shows the limit as 0x10, 0, 0.
         o.tape.max_block = 1 << 20;
         // Leaves room for the largest block to be written without reaching the early warning.
         o.capacity = 4 << 20;
       }),
       {cmd("opcode 0xE7", {0xE7, 0, 0, 0, 0, 0}).check(key::ILLEGAL_REQUEST, INVALID_OPCODE),
        SP(4, 1).field(1),
        cmd("READ POSITION 3", cdb::read_position(3), 32).field(1),
        cmd("WRITE SETMARKS", {0x10, 0x02, 0, 0, 1, 0}).field(1),
        cmd("INQUIRY 0x99", cdb::inquiry(true, 0x99), 255).field(2),
        cmd("INQUIRY page without EVPD", cdb::inquiry(false, 0x80), 255).field(2),
        SENSE6(0x10).field(2),
        SENSE6(0, 255, false, 3).check(key::ILLEGAL_REQUEST, SAVING_NOT_SUPPORTED),
        SELECT((1 << 20) + 1).check(key::ILLEGAL_REQUEST, INVALID_FIELD_IN_PARAMETERS),
        W((1 << 20) + 1, 1).field(2),
        W(1 << 20, 1), POS(1, 0),
        cmd("READ BLOCK LIMITS", cdb::read_block_limits(), 6).returns({0, 0x10, 0, 0, 0, 1})}},

      {"RequestSenseReturnsPendingSenseOnceInTheFormatAsked",
       opts([](RigOptions& o) { o.arq = {false}; }),
       {R(10).check_without_sense(),
        RS(false).returns({0xF0, 0, 0x08, 0, 0, 0, 10, 10, 0, 0, 0, 0, 0x00, 0x05}).residual(252 - 18),
        RS(false).returns({0x70, 0, 0x00, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x00, 0x00}),
        R(10).check_without_sense(),
        RS(true).returns({0x72, 0x08, 0x00, 0x05, 0, 0, 0, 12, 0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 10})
            .residual(252 - 20),
        R(10).check_without_sense(), TUR(),
        RS(false).returns({0x70, 0, 0x00}),
        R(10).check(key::BLANK_CHECK, END_OF_DATA).with_info(10).on(1)}},

      {"DescriptorSenseOption", opts([](RigOptions& o) { o.tape.descriptor_sense = true; }),
       {R(10).check(key::BLANK_CHECK, END_OF_DATA).with_info(10).descriptor(), W(100, 1), FM(1), REW(),
        R(10).check(key::NO_SENSE, NO_ADDITIONAL).incorrect_length().with_info(-90).descriptor(),
        R(10).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(10).descriptor(),
        RS(false).returns({0x70})}},

      {"PowerOnUnitAttentionOncePerPath", opts([](RigOptions& o) { o.power_on = true; }),
       {cmd("INQUIRY", cdb::inquiry(false, 0, 36), 36),
        TUR().check(key::UNIT_ATTENTION, POWER_ON_RESET), TUR(),
        TUR().on(1).check(key::UNIT_ATTENTION, POWER_ON_RESET), TUR().on(1), TUR()}},

      {"RequestSenseReportsAndClearsAPendingUnitAttention", opts([](RigOptions& o) { o.power_on = true; }),
       {RS(false).on(1).returns({0x70, 0, 0x06}), TUR().on(1), RS(false).on(1).returns({0x70, 0, 0x00}),
        TUR().check(key::UNIT_ATTENTION, POWER_ON_RESET)}},

      {"LoadTellsTheOtherPathsTheMediumChanged", {},
       {W(10, 1), LOAD(false), TUR().check(key::NOT_READY, MEDIUM_NOT_PRESENT),
        TUR().on(1).check(key::NOT_READY, MEDIUM_NOT_PRESENT), LOAD(true), TUR(),
        TUR().on(1).check(key::UNIT_ATTENTION, MEDIUM_CHANGED), TUR().on(1), POS(0, 0),
        R(10).returns(pattern(1, 10))}},

      {"LocateByObjectFileAndEndOfData", {},
       join({two_files(),
             {LOC10(3), POS(3, 1), R(10).returns(pattern(3, 10)), LOC10(0), POS(0, 0), LOC10(7), POS(7, 2),
              LOC10(99).check(key::BLANK_CHECK, END_OF_DATA), POS(7, 2), LOC16(0, 4), POS(4, 1), LOC16(1, 1),
              POS(3, 1), LOC16(1, 2), POS(6, 2), R(10).returns(pattern(5, 10)), LOC16(1, 0), POS(0, 0),
              LOC16(1, 3).check(key::BLANK_CHECK, END_OF_DATA), POS(7, 2), REW(), LOC16(3, 0), POS(7, 2),
              LOC16(2, 0).field(1), LOC10(1, true, 1).field(8), POS(7, 2), LOC16(0, 1, true, 1).field(3),
              LOC16(0, 1, true, 0), POS(1, 0)}})},

      {"SpaceSixteenCountsInSixtyFourBits", opts([](RigOptions& o) { o.tape.descriptor_sense = true; }),
       join({two_files(),
             {REW(), SP16(0, 2), POS(2, 0),
              SP16(0, 1).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(1).descriptor(), POS(3, 1),
              SP16(1, -1), POS(2, 0),
              SP16(0, -(int64_t{1} << 40)).check(key::NO_SENSE, BEGINNING_OF_MEDIUM).end_of_medium()
                  .with_info((int64_t{1} << 40) - 2).descriptor(),
              POS(0, 0),
              SP16(1, int64_t{1} << 33).check(key::BLANK_CHECK, END_OF_DATA).with_info((int64_t{1} << 33) - 2)
                  .descriptor(),
              POS(7, 2), REW(), SP16(3, 0), POS(7, 2),
              SP16(4, 1).check(key::ILLEGAL_REQUEST, INVALID_FIELD_IN_CDB).descriptor(),
              cmd("SPACE(16) with a parameter length", cdb::make(0x91, 16, {{4, 1, 8}, {12, 1, 2}}))
                  .check(key::ILLEGAL_REQUEST, INVALID_FIELD_IN_CDB).descriptor(),
              POS(7, 2)}})},

      {"EraseEndsTheDataWhereTheTapeIs", {},
       join({two_files(),
             {LOC10(4), ERASE(true), POS(4, 1), REW(), SP(3, 0), POS(4, 1), LOC10(3), R(10).returns(pattern(3, 10)),
              R(10).check(key::BLANK_CHECK, END_OF_DATA).with_info(10), LOC10(1), ERASE(false), REW(), SP(3, 0),
              POS(1, 0)}})},

      {"WriteProtectedRefusesEraseFormatAndCapacity", opts([](RigOptions& o) { o.write_protected = true; }),
       {ERASE(true).check(key::DATA_PROTECT, WRITE_PROTECTED), FORMAT(0).check(key::DATA_PROTECT, WRITE_PROTECTED),
        SETCAP(100).check(key::DATA_PROTECT, WRITE_PROTECTED), POS(0, 0)}},

      {"NoCartridgeStillAnswersInformationCommands", opts([](RigOptions& o) { o.cartridge.clear(); }),
       {cmd("REPORT DENSITY media", cdb::report_density(true), 255).check(key::NOT_READY, MEDIUM_NOT_PRESENT),
        cmd("REPORT DENSITY", cdb::report_density(false), 255).returns({0, 158}),
        LS(0x00).returns({0x00, 0, 0, 5}), LS(0x31).returns({0x31, 0, 0, 32, 0, 1, 2, 4, 0, 0, 0, 0}),
        ERASE(true).check(key::NOT_READY, MEDIUM_NOT_PRESENT), LOC10(0).check(key::NOT_READY, MEDIUM_NOT_PRESENT),
        SP16(0, 1).check(key::NOT_READY, MEDIUM_NOT_PRESENT), VERIFY(0x20, 0).check(key::NOT_READY, MEDIUM_NOT_PRESENT),
        PREVENT(1), PREVENT(0)}},

      {"PreventedRemovalRefusesUnloadUntilEveryPathAllowsOrAReset", {},
       {PREVENT(1), ACT("prevented", [](emul::TapeDrive& d) { EXPECT_TRUE(d.removal_prevented()); }),
        LOAD(false).check(key::ILLEGAL_REQUEST, MEDIUM_REMOVAL_PREVENTED), TUR(), PREVENT(1).on(1), PREVENT(0),
        LOAD(false).check(key::ILLEGAL_REQUEST, MEDIUM_REMOVAL_PREVENTED),
        LOAD(false).on(1).check(key::ILLEGAL_REQUEST, MEDIUM_REMOVAL_PREVENTED), PREVENT(0).on(1), LOAD(false),
        TUR().check(key::NOT_READY, MEDIUM_NOT_PRESENT), LOAD(true), TUR(),
        TUR().on(1).check(key::UNIT_ATTENTION, MEDIUM_CHANGED), PREVENT(1),
        ACT("reset", [](emul::TapeDrive& d) { d.reset(); }), TUR().check(key::UNIT_ATTENTION, POWER_ON_RESET),
        ACT("no longer prevented", [](emul::TapeDrive& d) { EXPECT_FALSE(d.removal_prevented()); }), LOAD(false),
        PREVENT(2).field(4)}},

      {"VerifyPassesBlocksFilemarksAndToEndOfData", {},
       join({two_files(),
             {REW(), VERIFY(0, 10), POS(1, 0),
              VERIFY(0, 5).check(key::NO_SENSE, NO_ADDITIONAL).incorrect_length().with_info(-5), POS(2, 0),
              VERIFY(0, 10).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(10), POS(3, 1),
              VERIFY(0x08, 1), POS(6, 2), REW(), VERIFY(0x20, 0), POS(7, 2), VERIFY(0x02, 1).field(1),
              VERIFY(0x01, 2).field(1), SELECT(10), REW(),
              VERIFY(0x01, 3).check(key::NO_SENSE, FILEMARK_DETECTED).filemark().with_info(1), POS(3, 1)}})},

      {"SetCapacityAndFormatOnlyAtTheBeginning", {},
       {W(10, 1), SETCAP(0x8000).check(key::ILLEGAL_REQUEST, SEQUENCE_ERROR), REW(), SETCAP(0x8000),
        ACT("proportion", [](emul::TapeDrive& d) { EXPECT_EQ(d.capacity_proportion(), 0x8000); }), FORMAT(0),
        R(10).check(key::BLANK_CHECK, END_OF_DATA).with_info(10), W(10, 2),
        FORMAT(0).check(key::ILLEGAL_REQUEST, SEQUENCE_ERROR), REW(), FORMAT(3).field(2),
        cmd("FORMAT MEDIUM with parameters", cdb::make(0x04, 6, {{3, 1, 2}})).field(3), FORMAT(1), POS(0, 0),
        SP(3, 0), POS(0, 0)}},

      {"AllowOverwriteAtTheCurrentPositionOnly", {},
       {W(10, 1), W(10, 2), ALLOW(1, 0, 2), ALLOW(1, 0, 1).field(4), ALLOW(1, 1, 2).field(3), ALLOW(0, 0, 0),
        ALLOW(2, 0, 0), ALLOW(3, 0, 0).field(2), POS(2, 0)}},

      {"ReportDensityDescribesTheTableAndTheLoadedMedium", {},
       {cmd("REPORT DENSITY", cdb::report_density(false), 255)
            .returns({0x00, 158, 0, 0, 0x5E, 0x5E, 0xA1, 0x00, 47, 0x00, 0x50, 0xBD, 0x00, 127, 0x1A, 0x00})
            .residual(255 - 160),
        cmd("REPORT DENSITY, descriptor texts", cdb::report_density(false), 255)
            .returns_at(4 + 16, text("KOVARRO KX-8    KX cartridge, gen 8 ")),
        cmd("REPORT DENSITY, read-only density", cdb::report_density(false), 255)
            .returns_at(4 + 104, {0x5A, 0x5A, 0x01}),
        cmd("REPORT DENSITY media", cdb::report_density(true), 255).returns({0, 54, 0, 0, 0x5E}).residual(255 - 56),
        cmd("REPORT DENSITY medium types", cdb::make(0x44, 10, {{1, 2}, {7, 255, 2}}), 255).field(1)}},

      {"ReportDensityOfADriveWithSixDensities", opts([](RigOptions& o) {
         // Keeps the densities already in the table and fills up to six. At 52 bytes each behind a
         // 4-byte header the report takes 316 bytes; its length field leaves out its own two and
         // says 314, or 0x013A. The sixth descriptor starts at 4 + 5 * 52 = 264.
         o.tape.densities.resize(6, emul::DensityDescriptor{0x40, 0x40});
       }),
       {cmd("REPORT DENSITY", cdb::report_density(false), 512).returns({0x01, 0x3A}).residual(512 - 316),
        cmd("REPORT DENSITY, the sixth", cdb::report_density(false), 512).returns_at(4 + 5 * 52, {0x40, 0x40, 0x81})}},

      {"DescriptorSenseOptionShowsInTheControlPage", opts([](RigOptions& o) { o.tape.descriptor_sense = true; }),
       {SENSE6(0x0A).returns_at(12, {0x0A, 0x0A, 0x04}),
        SELECT_PAGE("D_SENSE off", {0x0A, 0x0A, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0}),
        R(10).check(key::BLANK_CHECK, END_OF_DATA).with_info(10)}},

      {"LogSensePagesParameterPointerAndAllocation", opts([](RigOptions& o) { o.capacity = 4 << 20; }),
       join({{LS(0x00).returns({0x00, 0, 0, 5, 0x00, 0x0C, 0x11, 0x2E, 0x31}).residual(1024 - 9),
              LS(0x31).returns({0x31, 0, 0, 32, 0, 1, 2, 4, 0, 0, 0, 4, 0, 2, 2, 4, 0, 0, 0, 0,
                                0, 3, 2, 4, 0, 0, 0, 4, 0, 4, 2, 4, 0, 0, 0, 0}).residual(1024 - 36)},
             repeat(16, W(64 * K, 1)),
             {LS(0x31).returns_at(8, {0, 0, 0, 3}), LS(0x31, 1024, 3).returns({0x31, 0, 0, 16, 0, 3, 2, 4, 0, 0, 0, 4, 0, 4}),
              LS(0x31, 1024, 5).field(5), LS(0x00, 1024, 1).field(5),
              LS(0x0C).returns_at(4, {0, 0, 2, 8, 0, 0, 0, 0, 0, 0x10, 0, 0}),
              LS(0x2E).returns({0x2E, 0, 0x01, 0x40, 0, 1, 3, 1, 0}).residual(1024 - 324),
              LS(0x2E, 4).returns({0x2E, 0, 0x01, 0x40}).residual(1024 - 4), LS(0x05).field(2),
              cmd("LOG SENSE subpage", cdb::log_sense(0x31, 1024, 0, 1, 1), 1024).field(3),
              cmd("LOG SENSE save", cdb::make(0x4D, 10, {{1, 1}, {2, 0x71}, {7, 1024, 2}}), 1024).field(1),
              LS(0x11).returns_at(8, {0x11, 0x17}), SELECT_PAGE("compression off", kCompressionOff),
              LS(0x11).returns_at(8, {0x01, 0x17})}})},

      {"SimDataAnnouncedInTheSenseUntilPage31IsRead", opts([](RigOptions& o) { o.tape.page31 = emul::Page31::SimMim; }),
       {R(10).check(key::BLANK_CHECK, END_OF_DATA).with_info(10).sense_byte(15, 0x01, 0x00),
        ACT("announce SIM", [](emul::TapeDrive& d) { d.announce_sim(pattern(4, 300)); }),
        R(10).check(key::BLANK_CHECK, END_OF_DATA).with_info(10).sense_byte(15, 0x01, 0x01),
        cmd("opcode 0xE7", {0xE7, 0, 0, 0, 0, 0}).check(key::ILLEGAL_REQUEST, INVALID_OPCODE).sense_byte(15, 0x01, 0x00),
        R(10).check(key::BLANK_CHECK, END_OF_DATA).with_info(10).sense_byte(15, 0x01, 0x01),
        LS(0x31).returns({0x31, 0, 0x01, 0x34, 0, 0, 3, 252}).residual(1024 - 312),
        R(10).check(key::BLANK_CHECK, END_OF_DATA).with_info(10).sense_byte(15, 0x01, 0x00),
        LS(0x31).returns_at(8, slice(pattern(4, 300), 0, 252)),
        LS(0x31).returns_at(260, cat({0, 1, 3, 48}, slice(pattern(4, 300), 252, 48)))}},

      {"DumpAnnouncedThenReadInPiecesThroughReadBuffer", {},
       {ACT("announce dump", [](emul::TapeDrive& d) { d.announce_dump(pattern(9, 100000)); }),
        R(10).check(key::BLANK_CHECK, END_OF_DATA).with_info(10).sense_byte(21, 0x02, 0x02).sense_byte(7, 0xFF, 14),
        RB(3, 1, 0, 4).returns({0, 0x01, 0x86, 0xA0}).residual(0),
        RB(2, 1, 0, 65536).returns(slice(pattern(9, 100000), 0, 65536)).residual(0),
        R(10).check(key::BLANK_CHECK, END_OF_DATA).with_info(10).sense_byte(21, 0x02, 0x02),
        RB(2, 1, 65536, 65536).returns(slice(pattern(9, 100000), 65536, 34464)).residual(65536 - 34464),
        R(10).check(key::BLANK_CHECK, END_OF_DATA).with_info(10).sense_byte(21, 0x02, 0x00).sense_byte(7, 0xFF, 10),
        RB(2, 1, 100001, 10).field(3), RB(3, 7, 0, 4).field(2), RB(0x0A, 1, 0, 4).field(1),
        DIAG({0x80, 0, 0, 4, 0x01, 0x60, 0, 0}), RB(3, 1, 0, 4).returns({0, 0x03, 0x0D, 0x40}),
        R(10).check(key::BLANK_CHECK, END_OF_DATA).with_info(10).sense_byte(21, 0x02, 0x02)}},

      {"DumpOfADriveThatMarksByte70AndReadsMode1OfBuffer0", opts([](RigOptions& o) {
         // A byte offset in the sense and the bit to set there. The sense has to grow to reach it:
         // an additional length of 63 makes 8 + 63 = 71 bytes, and byte 70 is the last. In the row
         // without this option the mark is in byte 21 and the length is 14.
         o.tape.dump_mark = {70, 0x20};
         // The dump is then read through buffer 0, and buffer 1 is refused at byte 2 of the CDB.
         o.tape.dump_buffer = 0;
       }),
       {ACT("announce dump", [](emul::TapeDrive& d) { d.announce_dump(pattern(2, 10)); }),
        R(10).check(key::BLANK_CHECK, END_OF_DATA).with_info(10).sense_byte(70, 0x20, 0x20).sense_byte(7, 0xFF, 63),
        RB(3, 0, 0, 4).returns({0, 0, 0, 10}), RB(1, 0, 0, 10).returns(pattern(2, 10)),
        R(10).check(key::BLANK_CHECK, END_OF_DATA).with_info(10).sense_byte(70, 0x20, 0x00),
        RB(3, 1, 0, 4).field(2)}},

      {"WriteBufferFillsADataBufferThatReadBufferReturns", {},
       {WB(2, 0, 0, pattern(5, 100)), RB(2, 0, 0, 100).returns(pattern(5, 100)), WB(2, 0, 50, pattern(6, 20)),
        RB(2, 0, 40, 30).returns(cat(slice(pattern(5, 100), 40, 10), pattern(6, 20))),
        RB(3, 0, 0, 4).returns({0, 0x01, 0x00, 0x00}), WB(2, 1, 0, pattern(1, 4)).field(2),
        WB(2, 0, 65530, pattern(1, 10)).field(6), WB(5, 0, 0, pattern(7, 16)),
        ACT("microcode kept", [](emul::TapeDrive& d) { EXPECT_EQ(d.received(0x3B), pattern(7, 16)); }),
        WB(3, 0, 0, pattern(1, 4)).field(1), RB(2, 0, 200, 4).field(3)}},

      {"SendDiagnosticSelfTestAndVendorPage", {},
       {SELF_TEST(),
        ACT("failing self test",
            [](emul::TapeDrive& d) { d.set_self_test_failure(emul::make_sense(key::HARDWARE_ERROR, DIAGNOSTIC_FAILURE)); }),
        SELF_TEST().check(key::HARDWARE_ERROR, DIAGNOSTIC_FAILURE),
        ACT("passing self test", [](emul::TapeDrive& d) { d.set_self_test_failure(std::nullopt); }), SELF_TEST(),
        DIAG({0x80, 0, 0, 6, 0xE0, 0, 1, 0, 0x20, 0x0F}),
        ACT("list kept",
            [](emul::TapeDrive& d) { EXPECT_EQ(d.received(0x1D), (Bytes{0x80, 0, 0, 6, 0xE0, 0, 1, 0, 0x20, 0x0F})); }),
        DIAG({0x81, 0, 0, 4, 0x01, 0x60, 0, 0}).check(key::ILLEGAL_REQUEST, INVALID_FIELD_IN_PARAMETERS),
        DIAG({0x80, 0, 0, 8, 0x01, 0x60, 0, 0}).check(key::ILLEGAL_REQUEST, PARAMETER_LIST_LENGTH),
        cmd("self test with a list", cdb::make(0x1D, 6, {{1, 4}, {3, 8, 2}}), 0, Bytes(8, 0)).field(3),
        cmd("list without PF", cdb::make(0x1D, 6, {{3, 8, 2}}), 0, Bytes(8, 0)).field(1),
        ACT("no dump", [](emul::TapeDrive& d) { EXPECT_FALSE(d.dump_announced()); })}},

      {"ChangeDefinitionTellsTheOtherPaths", {},
       {cmd("CHANGE DEFINITION 0x60", cdb::make(0x40, 10, {{3, 0xE0}})),
        ACT("definition", [](emul::TapeDrive& d) { EXPECT_EQ(d.definition(), 0x60); }), TUR(),
        TUR().on(1).check(key::UNIT_ATTENTION, OPERATING_DEFINITION_CHANGED), TUR().on(1),
        cmd("CHANGE DEFINITION with parameters", cdb::make(0x40, 10, {{3, 0x60}, {8, 4}})).field(8)}},

      {"DisplayMessageKeepsItsList", {},
       {cmd("DISPLAY MESSAGE", cdb::make(0xC0, 6, {{4, 24}}), 0, pattern(8, 24)),
        ACT("message kept", [](emul::TapeDrive& d) { EXPECT_EQ(d.received(0xC0), pattern(8, 24)); })}},

      {"InjectedPositionFlagsInEveryForm", {},
       {W(10, 1), ACT("LOLU and PERR", [](emul::TapeDrive& d) { d.set_position_flags(0x06); }), POS(1, 0).flagged(0x06),
        REW(), POS(0, 0).flagged(0x06), ACT("exact again", [](emul::TapeDrive& d) { d.set_position_flags(0); }),
        POS(0, 0)}},

      {"ModePagesMasksDefaultsSubpagesAndSaving", {},
       {SENSE10(0x0F, 0, 1).returns_at(8, {0x0F, 0x0E, 0x80, 0x80, 0, 0, 0, 0}),
        SENSE10(0x0F, 0, 2).returns_at(8, {0x0F, 0x0E, 0xC0, 0x80, 0, 0, 0, 1}),
        SELECT_PAGE("compression off", kCompressionOff), SENSE10(0x0F).returns_at(8, {0x0F, 0x0E, 0x40, 0x80}),
        SENSE10(0x0F, 0, 2).returns_at(8, {0x0F, 0x0E, 0xC0}),
        SELECT_PAGE("DCC cleared", with(kCompressionOff, 2, {0x00})).check(key::ILLEGAL_REQUEST, INVALID_FIELD_IN_PARAMETERS),
        SENSE10(0x10, 0x01).returns_at(8, {0xD0, 0x01, 0x00, 0x1C, 0, 0, 0, 0}),
        SELECT_PAGE("early warning size", with(Bytes(32, 0), 0, {0x50, 0x01, 0x00, 0x1C, 0, 0, 0x01, 0x00}), true),
        SENSE10(0x10, 0x01).returns_at(8 + 4, {0, 0, 0x01, 0x00}),
        SELECT_PAGE("extension byte 4", with(Bytes(32, 0), 0, {0x50, 0x01, 0x00, 0x1C, 0x01}), true)
            .check(key::ILLEGAL_REQUEST, INVALID_FIELD_IN_PARAMETERS),
        SELECT_PAGE("recovery saved", {0x01, 0x0A, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0}, true, true),
        SENSE6(0x01, 255, true, 3).returns_at(4, {0x81, 0x0A, 0, 0x05}),
        SELECT_PAGE("compression saved", kCompressionOff, true, true).check(key::ILLEGAL_REQUEST, SAVING_NOT_SUPPORTED),
        SENSE6(0x0F, 255, true, 3).check(key::ILLEGAL_REQUEST, SAVING_NOT_SUPPORTED),
        cmd("MODE SENSE(10) all pages", cdb::mode_sense10_sub(0x3F, 0x00), 1024).returns({0, 210}),
        cmd("MODE SENSE(10) all pages and subpages", cdb::mode_sense10_sub(0x3F, 0xFF), 1024).returns({0x01, 0x12}),
        SENSE6(0x3F).returns({215}), cmd("MODE SENSE(10) no such subpage", cdb::mode_sense10_sub(0x0F, 0x05), 1024).field(3),
        SELECT_PAGE("D_SENSE on", {0x0A, 0x0A, 0x04, 0x10, 0, 0, 0, 0, 0, 0, 0, 0}),
        R(10).check(key::BLANK_CHECK, END_OF_DATA).with_info(10).descriptor(), SENSE6(0x0A).returns_at(12 + 2, {0x04}),
        SELECT_PAGE("D_SENSE off", {0x0A, 0x0A, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0}),
        R(10).check(key::BLANK_CHECK, END_OF_DATA).with_info(10)}},

      {"ModeSelectThatChangesASettingTellsTheOtherPaths", {},
       {SELECT(4096), TUR().on(1).check(key::UNIT_ATTENTION, MODE_PARAMETERS_CHANGED), TUR().on(1),
        SELECT(4096), TUR().on(1), TUR(), SELECT_PAGE("compression off", kCompressionOff),
        TUR().on(1).check(key::UNIT_ATTENTION, MODE_PARAMETERS_CHANGED), SELECT(0).on(1),
        TUR().check(key::UNIT_ATTENTION, MODE_PARAMETERS_CHANGED), TUR()}},

      // A unit attention is reported before a reservation conflict and
      // before an error in the CDB, as SPC orders them.
      {"UnitAttentionComesBeforeAConflictAndAnInvalidField", {},
       {cmd("RESERVE(6)", cdb::make(0x16, 6)), SELECT(4096),
        SP(7, 1).on(1).check(key::UNIT_ATTENTION, MODE_PARAMETERS_CHANGED), SP(7, 1).on(1).conflict(),
        cmd("RELEASE(6)", cdb::make(0x17, 6)), SELECT(0),
        SP(7, 1).on(1).check(key::UNIT_ATTENTION, MODE_PARAMETERS_CHANGED), SP(7, 1).on(1).field(1)}},

      {"ResetBringsBackThePowerOnSettingsAndKeepsThePosition", {},
       {W(10, 1), SELECT(4096), SELECT_PAGE("compression off", kCompressionOff),
        cmd("MODE SELECT unbuffered", cdb::mode_select6(12), 0, mode_list(4096, 0, 0x00)),
        TUR().on(1).check(key::UNIT_ATTENTION, MODE_PARAMETERS_CHANGED),
        ACT("device reset", [](emul::TapeDrive& d) { d.reset(DEVICE_RESET_OCCURRED); }),
        TUR().check(key::UNIT_ATTENTION, DEVICE_RESET_OCCURRED), TUR().on(1).check(key::UNIT_ATTENTION, DEVICE_RESET_OCCURRED),
        SENSE6(0).returns({11, 0, 0x10, 8, 0x5E, 0, 0, 0, 0, 0, 0, 0}),
        SENSE10(0x0F).returns_at(8, {0x0F, 0x0E, 0xC0, 0x80}), POS(1, 0)}},

      {"PowerCycleRewindsAndKeepsOnlyTheSavedValues", {},
       {W(10, 1), SELECT_PAGE("recovery saved", {0x01, 0x0A, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0}, true, true),
        SELECT_PAGE("recovery current", {0x01, 0x0A, 0, 0x07, 0, 0, 0, 0, 0x0A, 0, 0, 0}, true),
        SENSE6(0x01, 255, true).returns_at(4, {0x81, 0x0A, 0, 0x07}),
        SENSE6(0x01, 255, true, 3).returns_at(4, {0x81, 0x0A, 0, 0x05}),
        ACT("power cycle", [](emul::TapeDrive& d) { d.power_cycle(); }),
        TUR().check(key::UNIT_ATTENTION, POWER_ON_OCCURRED), POS(0, 0),
        SENSE6(0x01, 255, true).returns_at(4, {0x81, 0x0A, 0, 0x05})}},

      {"PowerCycleUnloadsWhenTheDriveIsMadeSo", opts([](RigOptions& o) { o.tape.power_on = emul::PowerOn::Unloaded; }),
       {W(10, 1), ACT("power cycle", [](emul::TapeDrive& d) { d.power_cycle(); }),
        TUR().check(key::UNIT_ATTENTION, POWER_ON_OCCURRED), TUR().check(key::NOT_READY, MEDIUM_NOT_PRESENT),
        LOAD(true), TUR(), POS(0, 0)}},

      {"ModeSenseBlockDescriptorFollowsModeSelect", opts([](RigOptions& o) { o.tape.standard_pages = false; }),
       {SENSE6(0).returns({11, 0, 0x10, 8, 0x5E, 0, 0, 0, 0, 0, 0, 0}).residual(255 - 12),
        SELECT(4096), SENSE6(0).returns({11, 0, 0x10, 8, 0x5E, 0, 0, 0, 0, 0x00, 0x10, 0x00}),
        SENSE6(0x3F).returns({11, 0, 0x10, 8, 0x5E, 0, 0, 0, 0, 0x00, 0x10, 0x00}),
        SENSE6(0, 255, true).returns({3, 0, 0x10, 0}).residual(255 - 4),
        SENSE6(0, 4).returns({11, 0, 0x10, 8}).residual(255 - 4),
        cmd("MODE SELECT density 0x5C unbuffered", cdb::mode_select6(12), 0, mode_list(0, 0x5C, 0x00)),
        SENSE6(0).returns({11, 0, 0x00, 8, 0x5C, 0, 0, 0, 0, 0, 0, 0}),
        cmd("MODE SELECT(10) 1024", cdb::mode_select10(16), 0,
            {0, 0, 0, 0x10, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0x04, 0x00}),
        cmd("MODE SENSE(10)", cdb::mode_sense10(0x3F), 255)
            .returns({0, 14, 0, 0x10, 0, 0, 0, 8, 0x5C, 0, 0, 0, 0, 0, 0x04, 0x00})
            .residual(255 - 16)}},
  };
}

// Has no state of its own: the rig is made inside the test body because its options come from the
// row.
class EmulTape : public ::testing::TestWithParam<Row> {};

// GoogleTest finds this by the type of the parameter and prints the name; otherwise it would fall
// back to the raw bytes of the row.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// Asks for the position in three forms that must agree. A fatal failure leaves this function only,
// and the test body then goes on with the next step.
void check_position(Rig& rig, const Step& s) {
  Reply sh = rig.on(s.path, {cdb::read_position(0), 20});
  ASSERT_EQ(sh.status, STATUS_GOOD);
  ASSERT_EQ(sh.resid, 0);
  // Bit 0x80 marks the beginning of the tape and is derived from block 0, so rows do not state it;
  // 0x40 marks the zone past the early warning. The byte is compared whole, so an unexpected flag
  // fails too.
  uint8_t flags = static_cast<uint8_t>((s.block == 0 ? 0x80 : 0) | (s.eop ? 0x40 : 0) | s.more_flags);
  EXPECT_EQ(sh.data[0], flags) << "short form flags";
  EXPECT_EQ(get_be(sh.data, 4, 4), s.block) << "short form first block";
  // First and last block being equal means that no written block is still waiting in the drive's
  // buffer.
  EXPECT_EQ(get_be(sh.data, 8, 4), s.block) << "short form last block";

  Reply lg = rig.on(s.path, {cdb::read_position(6), 72});
  ASSERT_EQ(lg.status, STATUS_GOOD);
  // The long form has 32 bytes, so 40 of the 72 offered stay unused.
  EXPECT_EQ(lg.resid, 72 - 32);
  EXPECT_EQ(lg.data[0], flags) << "long form flags";
  EXPECT_EQ(get_be(lg.data, 8, 8), s.block) << "long form object number";
  // The file number is compared in this form alone; the checks on the other two cover just the
  // block.
  EXPECT_EQ(get_be(lg.data, 16, 8), s.file) << "long form file number";

  Reply ex = rig.on(s.path, {cdb::read_position(8, 32), 32});
  ASSERT_EQ(ex.status, STATUS_GOOD);
  EXPECT_EQ(ex.data[0], flags) << "extended form flags";
  // The additional length, 28, leaves out the first 4 of the form's 32 bytes.
  EXPECT_EQ(get_be(ex.data, 2, 2), 0x1Cu);
  EXPECT_EQ(get_be(ex.data, 8, 8), s.block) << "extended form first object";
}

TEST_P(EmulTape, Behaves) {
  const Row& row = GetParam();
  // A new rig for each row, so no tape content, mode setting or unit attention carries over.
  Rig rig(row.options);
  ASSERT_NE(rig.drive, nullptr);
  for (size_t i = 0; i < row.steps.size(); ++i) {
    const Step& s = row.steps[i];
    // Every failure inside this step, those from check_position() and from actions included, is
    // printed with the step's number, name and path.
    SCOPED_TRACE(::testing::Message() << "step " << i << " (" << s.what << ", path " << s.path << ")");
    if (s.position) {
      check_position(rig, s);
      continue;
    }
    if (s.act) {
      s.act(*rig.drive);
      continue;
    }
    Reply r = rig.on(s.path, s.send);
    // Transport, completion and status are fatal checks: after a wrong outcome the tape is not
    // where the following steps expect it, and their failures would only mislead.
    ASSERT_EQ(r.tran, TRAN_ACCEPT);
    ASSERT_EQ(r.reason, CMD_CMPLT);
    ASSERT_EQ(r.status, s.status);
    bool arq_done = r.state & STATE_ARQ_DONE;
    // Compared in both directions: sense that arrives with a good status is as wrong as sense that
    // is missing after a check condition.
    EXPECT_EQ(arq_done, s.status == STATUS_CHECK && s.arq);
    // Without auto request sense there is nothing to compare here, so such a row looks at the
    // sense through a later REQUEST SENSE step.
    if (s.status == STATUS_CHECK && s.arq) {
      EXPECT_EQ(r.sense.response, s.format);
      EXPECT_EQ(r.sense.key, s.key);
      EXPECT_EQ(r.sense.code, s.code) << std::hex << "got " << r.sense.code;
      // A row that leaves info unset thereby demands that the drive marks the field as not valid.
      EXPECT_EQ(r.sense.valid, s.info.has_value());
      if (s.info) {
        EXPECT_EQ(r.sense.info, *s.info);
      }
      EXPECT_EQ(r.sense.filemark, s.fm);
      EXPECT_EQ(r.sense.eom, s.eom);
      EXPECT_EQ(r.sense.ili, s.ili);
      // The sense buffer may be larger than what the drive filled. Byte 7 says how many bytes
      // follow the first 8, so a 10 there makes 18 valid bytes; the size received is the upper
      // limit, and fewer than 8 bytes count as none.
      size_t valid = r.arq_sense.size() >= 8 ? std::min<size_t>(r.arq_sense.size(), 8u + r.arq_sense[7]) : 0;
      for (auto [at, mask, value] : s.sense_bits) {
        // A byte beyond the valid part counts as 0. This lets a row ask for a clear bit in byte 21
        // when the sense is back to 18 bytes and that byte is no longer sent.
        uint8_t b = at < valid ? r.arq_sense[at] : 0;
        EXPECT_EQ(b & mask, value) << "sense byte " << at;
      }
    }
    if (s.resid) {
      EXPECT_EQ(r.resid, *s.resid);
    }
    if (s.data) {
      // Must be fatal, because the next line makes iterators up to this offset.
      ASSERT_GE(r.data.size(), s.data_at + s.data->size());
      EXPECT_EQ(Bytes(r.data.begin() + long(s.data_at), r.data.begin() + long(s.data_at + s.data->size())), *s.data)
          << "data from byte " << s.data_at;
    }
  }
}

// Makes one test per row, named after it, so that a single row can be picked with a filter such as
// *EraseEndsTheDataWhereTheTapeIs.
INSTANTIATE_TEST_SUITE_P(Ssc, EmulTape, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace emul_test
