// encryption_handling against the emulated drive holding an encryption
// settings subpage (page 0x25, subpage 0xC0) whose every parameter bit may
// be changed: what the drive took from the MODE SELECT is read back from
// it and compared byte for byte with the subpage it held, so each edit of
// an action, and nothing else, shows.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <utility>
#include <vector>

#include "emul/library.h"
#include "emul/tape_tables.h"
#include "platform/bytes/bytes.h"
#include "platform/ddi/ddi_host.h"
#include "src/access/builders.h"
#include "src/access/mode_pages.h"
#include "src/engine/opcodes.h"
#include "tests/drv/emul_fixture.h"
#include "tests/drv/bench_unit.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Edits = std::vector<std::pair<size_t, uint8_t>>;  // subpage buffer offset, value

constexpr int INSTANCE = 23;
constexpr size_t HDR = 8;          // mode parameter header before the subpage
constexpr size_t SUBPAGE_LEN = 88; // 4-byte subpage header + 84 parameter bytes

constexpr uint8_t MODEL_ENTERPRISE = 43;  // fam_6419e
constexpr uint8_t MODEL_LTO = 40;         // LTO with encryption, fam_lto2p

// The subpage as the drive holds it, in buffer offsets (HDR + page byte).
// The bytes the common edits touch start with values those edits change.
Bytes subpage_image(const Edits& edits, bool savable) {
  Bytes b(HDR + SUBPAGE_LEN);
  for (size_t i = HDR; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x31 + 3 * i);
  b[8] = static_cast<uint8_t>(0x65 | (savable ? 0x80 : 0));  // page 0x25, SPF
  b[9] = 0xC0;
  b[10] = 0x00;
  b[11] = SUBPAGE_LEN - 4;
  for (const auto& [at, v] : Edits{{15, 0x0F}, {82, 0x40}, {92, 0x11}, {93, 0x22}, {94, 0x33},
                                   {95, 0x44}}) {
    b[at] = v;
  }
  for (const auto& [at, v] : edits) b[at] = v;
  return b;
}

// What every MODE SELECT of encryption_handling carries, whatever the action.
Bytes with_common_edits(Bytes b) {
  b[11] = 0x54;
  b[15] = 0x50;
  b[82] = 0x41;
  b[92] = 0x04;
  b[93] = b[94] = b[95] = 0x00;
  return b;
}

class EncryptionTest : public drvtest::BenchUnitTest {
 protected:
  EncryptionTest() : BenchUnitTest(INSTANCE) {}

  void SetUp() override {
    BenchUnitTest::SetUp();
    if (HasFatalFailure()) return;
    un_->is_tape = 1;
    un_->use_md_sns_10 = 1;
    un_->model_code = MODEL_ENTERPRISE;
    kmem_.start();
  }
  void TearDown() override {
    plat::kmem_fail_clear();
    kmem_.expect_balanced();
    EXPECT_EQ(pg_save, 0);
    BenchUnitTest::TearDown();
  }

  // Gives the drive the subpage `image` (buffer offsets), all changeable.
  void hold_subpage(const Bytes& image) {
    emul::ModePage p;
    p.code = 0x25;
    p.subpage = 0xC0;
    p.current.assign(image.begin() + HDR, image.end());
    p.changeable.assign(SUBPAGE_LEN, 0xFF);
    p.defaults = p.current;
    emu_.drive().add_mode_page(p);
    emu_.drive().log().clear();
  }

  // The subpage the drive holds now, in buffer offsets (header zeroed).
  Bytes drive_subpage() {
    const Bytes page = emu_.drive().encryption_settings();
    Bytes b(HDR, 0);
    b.insert(b.end(), page.begin(), page.end());
    return b;
  }

  std::vector<emul::CdbLogEntry> commands(uint8_t opcode) {
    return emu_.drive().log().entries_for(opcode);
  }

  void fail_next(uint8_t opcode) { drvtest::fail_next(emu_.drive(), opcode); }

  drvtest::KmemBalance kmem_;
};

// --- the actions, on the list the drive received ---

struct ActionCase {
  const char* name;
  uint8_t model;
  int action;
  uint8_t key_manager_type;
  uint8_t discard_before;
  Edits held;      // subpage bytes the drive holds beyond the base image
  int rc;
  Edits expected;  // bytes the drive takes beyond the common edits; unused without a select
  uint8_t discard_after;
};

void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

const ActionCase kActionCases[] = {
    {"write encrypted, enterprise byte 86", MODEL_ENTERPRISE, 1, 0x10, 0, {{84, 0x02}, {86, 0xFF}},
     0, {{84, 0x01}, {86, 0xFE}}, 0},
    {"write encrypted, LTO byte 86", MODEL_LTO, 1, 0x10, 0, {{84, 0x02}, {86, 0xFF}},
     0, {{84, 0x01}, {86, 0xF4}}, 0},
    {"write clear", MODEL_LTO, 2, 0x00, 0, {{84, 0xFF}, {86, 0xFF}},
     0, {{84, 0xFC}}, 0},
    {"application key on, LTO", MODEL_LTO, 3, 0x50, 0, {{84, 0xFF}, {86, 0xFF}},
     0, {{84, 0x8D}, {86, 0xFD}}, 1},
    {"application key on, enterprise", MODEL_ENTERPRISE, 3, 0x50, 0, {{84, 0x00}, {86, 0x00}},
     0, {{84, 0x01}, {86, 0x02}}, 1},
    {"application key on with key manager 0x10", MODEL_ENTERPRISE, 3, 0x10, 1, {},
     EINVAL, {}, 0},
    {"application key off with key manager 0x10", MODEL_LTO, 4, 0x10, 1, {},
     EINVAL, {}, 0},
    {"application key off", MODEL_LTO, 4, 0x50, 1, {{84, 0x03}, {86, 0xFF}},
     0, {{84, 0x00}}, 0},
    {"discard a key in effect", MODEL_ENTERPRISE, 5, 0x50, 1, {{90, 0xFF}},
     0, {{90, 0xE0}}, 0},
    {"discard without a key", MODEL_LTO, 5, 0x10, 0, {{90, 0x1F}},
     0, {{90, 0x00}}, 0},
    {"another action: common edits only", MODEL_ENTERPRISE, 7, 0x50, 1,
     {{84, 0x03}, {86, 0xFF}, {90, 0xFF}}, 0, {}, 1},
};

class EncryptionActionTest : public EncryptionTest,
                             public ::testing::WithParamInterface<ActionCase> {};

TEST_P(EncryptionActionTest, DriveTakesTheEditedSubpage) {
  const ActionCase& c = GetParam();
  un_->model_code = c.model;
  un_->key_manager_type = c.key_manager_type;
  un_->enc_key_discard = c.discard_before;
  const Bytes held = subpage_image(c.held, false);
  hold_subpage(held);

  EXPECT_EQ(encryption_handling(un_, c.action), c.rc);
  EXPECT_EQ(un_->enc_key_discard, c.discard_after);
  EXPECT_EQ(un_->subpage_bufp, nullptr);

  const auto senses = commands(OP_MODE_SENSE10);
  ASSERT_EQ(senses.size(), 1u);
  EXPECT_EQ(senses[0].cdb[1], 0x08);  // DBD
  EXPECT_EQ(senses[0].cdb[2], 0x25);
  EXPECT_EQ(senses[0].cdb[3], 0xC0);
  const auto selects = commands(OP_MODE_SELECT10);
  if (c.rc != 0) {
    EXPECT_TRUE(selects.empty()) << "a refused action selects nothing";
    EXPECT_EQ(drive_subpage(), held);
    return;
  }
  ASSERT_EQ(selects.size(), 1u);
  EXPECT_EQ(selects[0].cdb[1], 0x10);  // PF; the subpage is not savable
  EXPECT_EQ(get_be(selects[0].cdb, 7, 2), HDR + SUBPAGE_LEN);
  Bytes expected = with_common_edits(held);
  for (const auto& [at, v] : c.expected) expected[at] = v;
  EXPECT_EQ(drive_subpage(), expected);
}

INSTANTIATE_TEST_SUITE_P(Actions, EncryptionActionTest, ::testing::ValuesIn(kActionCases));

TEST_F(EncryptionTest, DiscardAfterApplicationKeyOnClearsTheMark) {
  un_->key_manager_type = 0x50;
  hold_subpage(subpage_image({}, false));
  ASSERT_EQ(encryption_handling(un_, 3), 0);
  EXPECT_EQ(un_->enc_key_discard, 1);
  EXPECT_EQ(encryption_handling(un_, 5), 0);
  EXPECT_EQ(un_->enc_key_discard, 0);
  EXPECT_EQ(commands(OP_MODE_SELECT10).size(), 2u);
}

// The PS bit of the subpage goes to MODE SELECT as SP on the LTO drives of
// the second generation on, and pg_save is 0 again afterwards.
TEST_F(EncryptionTest, SavableSubpageSetsSaveParametersOnLto) {
  struct Case {
    uint8_t model;
    bool savable;
    uint8_t byte1;
  };
  for (const Case& c : {Case{MODEL_LTO, true, 0x11}, Case{MODEL_LTO, false, 0x10},
                        Case{MODEL_ENTERPRISE, true, 0x10}}) {
    SCOPED_TRACE(testing::Message() << "model " << int(c.model) << " savable " << c.savable);
    un_->model_code = c.model;
    hold_subpage(subpage_image({}, c.savable));
    EXPECT_EQ(encryption_handling(un_, 2), 0);
    const auto selects = commands(OP_MODE_SELECT10);
    ASSERT_EQ(selects.size(), 1u);
    EXPECT_EQ(selects[0].cdb[1], c.byte1);
    EXPECT_EQ(pg_save, 0);
  }
}

// The drive's own settings subpage, of which only the write mode, the
// encryption control and the key discard bytes may change, takes every
// action on either kind of drive.
TEST_F(EncryptionTest, DrivesOwnSubpageTakesEveryAction) {
  un_->key_manager_type = 0x50;
  struct Step {
    int action;
    uint8_t write_mode;  // subpage byte 76 bits 1-0 afterwards
  };
  for (const uint8_t model : {MODEL_LTO, MODEL_ENTERPRISE}) {
    un_->model_code = model;
    emu_.drive().add_mode_page(emul::encryption_settings_page());
    for (const Step& s : {Step{1, 1}, Step{2, 0}, Step{3, 1}, Step{5, 1}, Step{4, 0}, Step{7, 0}}) {
      SCOPED_TRACE(testing::Message() << "model " << int(model) << " action " << s.action);
      EXPECT_EQ(encryption_handling(un_, s.action), 0);
      EXPECT_EQ(emu_.drive().encryption_write_mode(), s.write_mode);
    }
  }
}

// --- failures ---

TEST_F(EncryptionTest, NoBufferSendsNothing) {
  hold_subpage(subpage_image({}, false));
  plat::kmem_fail(0);
  EXPECT_EQ(encryption_handling(un_, 1), ENOMEM);
  EXPECT_TRUE(emu_.drive().log().entries().empty());
}

TEST_F(EncryptionTest, WithoutTenByteModeCommandsNothingIsSent) {
  hold_subpage(subpage_image({}, false));
  un_->use_md_sns_10 = 0;
  EXPECT_EQ(encryption_handling(un_, 1), EINVAL);
  EXPECT_TRUE(emu_.drive().log().entries().empty());
  EXPECT_EQ(un_->subpage_bufp, nullptr);
}

TEST_F(EncryptionTest, FailedModeSenseSelectsNothing) {
  hold_subpage(subpage_image({}, false));
  un_->enc_key_discard = 1;
  fail_next(OP_MODE_SENSE10);
  EXPECT_NE(encryption_handling(un_, 5), 0);
  EXPECT_TRUE(commands(OP_MODE_SELECT10).empty());
  EXPECT_EQ(un_->enc_key_discard, 1);
  EXPECT_EQ(un_->subpage_bufp, nullptr);
}

TEST_F(EncryptionTest, FailedModeSelectKeepsTheDiscardMark) {
  un_->key_manager_type = 0x50;
  hold_subpage(subpage_image({}, false));
  for (const auto& [action, before] : {std::pair{5, uint8_t{1}}, std::pair{3, uint8_t{0}}}) {
    SCOPED_TRACE(testing::Message() << "action " << action);
    un_->enc_key_discard = before;
    fail_next(OP_MODE_SELECT10);
    EXPECT_NE(encryption_handling(un_, action), 0);
    EXPECT_EQ(un_->enc_key_discard, before);
    EXPECT_EQ(un_->subpage_bufp, nullptr);
  }
}

// A unit attention on either subpage command makes the sense analysis set
// the write mode again, which runs encryption handling inside the first
// one.  Each run works in its own buffer: the buffer of whoever held
// subpage_bufp before is neither written nor freed, the pointer is put
// back, and the nested run's MODE SELECT carries its own edits.
TEST_F(EncryptionTest, NestedRunInsideASubpageCommandUsesItsOwnBuffer) {
  for (const uint8_t op : {OP_MODE_SENSE10, OP_MODE_SELECT10}) {
    SCOPED_TRACE(testing::Message() << "unit attention on opcode 0x" << std::hex << int(op));
    un_->proxy_active = 1;
    un_->sew = 1;  // the recovery sets "write encrypted" (action 1)
    un_->ske = 0;
    const Bytes held = subpage_image({{84, 0x02}, {86, 0xFF}, {90, 0xFF}}, false);
    hold_subpage(held);
    Bytes outer(SUBPAGE_BUF_SIZE, 0x5A);
    un_->subpage_bufp = outer.data();

    emul::FaultRule ua;
    ua.opcode = op;
    ua.kind = emul::FaultKind::UnitAttention;
    ua.ua = 0x2900;
    emu_.drive().faults().add(ua);

    EXPECT_NE(encryption_handling(un_, 5), 0);  // the command the attention hit fails
    EXPECT_EQ(un_->subpage_bufp, outer.data());
    EXPECT_EQ(outer, Bytes(SUBPAGE_BUF_SIZE, 0x5A));
    un_->subpage_bufp = nullptr;

    // The nested run (action 1) reached the drive; the outer discard did not.
    Bytes expected = with_common_edits(held);
    expected[84] = 0x01;
    expected[86] = 0xFE;
    EXPECT_EQ(drive_subpage(), expected);
    emu_.drive().faults().clear();
  }
}

}  // namespace
