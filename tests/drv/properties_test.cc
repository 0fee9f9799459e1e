// Configuration properties read into a unit from a device node: the table
// of defaults and widths, and the rules that follow the reads.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ddi/ddi_host.h"
#include "src/core/log.h"
#include "src/core/models.h"
#include "src/autoconf/properties.h"
#include "src/core/trace.h"
#include "src/core/unit.h"

namespace {

constexpr uint8_t LTO4_ENC = 29;   // KVX7720-TD4: LTO, encryption capable
constexpr uint8_t LTO3_PLAIN = 22; // KVX7720-TD3: LTO, not encryption capable
constexpr uint8_t ENTERPRISE = 42; // 06419E07

// A device node under an adapter node, removed with everything on it.
class PropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void TearDown() override {
    plat::node_destroy(hba_);
    kov_trace_reset();
  }
  // A new node pair and unit (for cases that run one after another).
  void fresh() {
    // Null on the first call, which comes from SetUp. On later calls the old adapter node goes
    // away first, and the tape node below it goes with it.
    if (hba_ != nullptr) plat::node_destroy(hba_);
    kov_trace_reset();
    hba_ = plat::node_create(plat::node_root(), "emhba", 7, "emhba");
    dip_ = plat::node_create(hba_, "tape", 3, "Mirvane");
    // The two address properties are the only ones given here. The defaults test expects 5 and 1
    // for them and table defaults for the rest.
    plat::node_set_prop_int(dip_, "target", 5);
    plat::node_set_prop_int(dip_, "lun", 1);
    un_ = std::make_unique<unit>();
    // An encryption capable LTO model, so that the encryption settings keep what was read and
    // lto_max_xfer applies. On another model the table tests would find zeros for the two
    // sys_encryption settings.
    un_->model_code = LTO4_ENC;
    un_->dma_max = uint32_t(-1);
    un_->max_block_size = KOV_2MIB;
    // Comes last because it works on the unit created just above.
    kov_unit_trace_init(un_.get());
  }
  // Can be called more than once on the same unit. Several tests change a property or the model
  // and read again without calling fresh().
  void read() { kov_read_properties(un_.get(), dip_); }

  dev_info_t* hba_ = nullptr;
  dev_info_t* dip_ = nullptr;
  std::unique_ptr<unit> un_;
};

// One integer property: its default, a value given in the file and what the
// unit keeps of it, and whether the working copy is filled at attach.
struct IntCase {
  const char* name;
  int dflt;
  int given;
  int kept;  // `given` cut to the stored width
  std::function<int64_t(const unit&)> configured;
  // An empty function converts to false, which is how the tests skip the working copy of settings
  // that do not fill it here.
  std::function<int64_t(const unit&)> working;  // empty: not filled at attach
};

// Each use makes a small function that widens the field to int64_t. Signed and unsigned fields of
// different widths can then be compared with the plain int values of the table without a sign
// mismatch.
#define CFG(m) [](const unit& u) -> int64_t { return u.m; }

// Names must match the property exactly, including the mix of hyphens, underscores and capitals.
// Some given values are too wide on purpose: 0x100 in a one-byte field leaves 0, 0x1FE leaves
// 0xFE, 0x180 in a signed byte leaves 0x80, which is -128, and 0x18000 in a signed 16-bit field
// leaves 0x8000, which is -32768.
const IntCase kIntCases[] = {
    {"target", -1, 9, 9, CFG(target), {}},
    {"lun", -1, 2, 2, CFG(lun), {}},
    {"max-busy-retry", 3002, 7, 7, CFG(max_busy_retry.configured), CFG(max_busy_retry.working)},
    {"max-drv-retry", 302, 8, 8, CFG(max_drv_retry.configured), CFG(max_drv_retry.working)},
    {"max-smc-retry", 152, 9, 9, CFG(max_smc_retry.configured), CFG(max_smc_retry.working)},
    {"auto-rqsense", 1, 0x100, 0, CFG(auto_rqsense), {}},
    {"altvb-dummy-blksz", 2, 512, 512, CFG(altvb_blksz.configured), {}},
    {"block_size", 0, 1024, 1024, CFG(blksz.configured), {}},
    {"buffering", 1, 0x1FE, 0xFE, CFG(buffering.configured), {}},
    {"immediate", 0, 1, 1, CFG(immediate.configured), {}},
    {"rew_immediate", 0, 1, 1, CFG(rew_immediate.configured), {}},
    {"wfm_immediate", 0, 1, 1, CFG(wfm_immediate.configured), {}},
    {"trailer", 0, 1, 1, CFG(trailer.configured), {}},
    {"sili", 0, 1, 1, CFG(sili.configured), {}},
    {"vol-post-sim", 0, 1, 1, CFG(vol_post_sim.configured), {}},
    {"post_sim", 0, 3, 3, CFG(post_sim.configured), {}},
    {"close_fm", 0, 2, 2, CFG(close_fm.configured), {}},
    {"alt_read_fm", 0, 1, 1, CFG(alt_read_fm.configured), {}},
    {"alt_vb_sili", 1, 0, 0, CFG(alt_vb_sili.configured), {}},
    {"wide_xfer", 1, 0, 0, CFG(wide_xfer.configured), {}},
    {"read_odd_fixblk", 0, 1, 1, CFG(read_odd_fixblk.configured), {}},
    {"read_mult_odd_fixblk", 0, 1, 1, CFG(read_mult_odd_fixblk.configured), {}},
    {"write_odd_fixblk", 0, 1, 1, CFG(write_odd_fixblk.configured), {}},
    {"write_mult_odd_fixblk", 0, 1, 1, CFG(write_mult_odd_fixblk.configured), {}},
    {"limit_read_recov", 0, 0x180, -128, CFG(limit_read_recov.configured), {}},
    {"limit_write_recov", 0, -1, -1, CFG(limit_write_recov.configured), {}},
    {"failover", 1, 0, 0, CFG(failover), {}},
    {"dpf_support", 1, 0, 0, CFG(dpf_support), {}},
    {"sscbsz", 1, 40, 40, CFG(sscbsz.configured), CFG(sscbsz.working)},
    {"zero-bufsz", 0, 4096, 4096, CFG(zero_bufsz.configured), CFG(zero_bufsz.working)},
    {"force-barcode", 0, 1, 1, CFG(force_barcode.configured), {}},
    {"QEB_barcode_length", 6, 8, 8, CFG(QEB_barcode_length.configured), {}},
    {"allow-rel", 0, 1, 1, CFG(allow_rel.configured), {}},
    {"auto-reserve", 1, 2, 2, CFG(auto_reserve.configured), {}},
    {"log_reserve", 1, 0, 0, CFG(log_reserve), {}},
    {"reserve_type", 1, 3, 3, CFG(reserve_type), {}},
    {"QEB_6419_barcode_length", 1, 0, 0, CFG(QEB_6419_barcode_length), {}},
    {"Dynamic_Runtime_Attribute", 1, 0, 0, CFG(Dynamic_Runtime_Attribute), {}},
    {"mt_bf", 0, 0x18000, -32768, CFG(mt_bf.configured), {}},
    {"cdb16_support", 0, 1, 1, CFG(cdb16_support), {}},
    {"sys_encryption_proxy", 1, 0, 0, CFG(dflt_sys_enc_proxy), {}},
    {"sys_encryption_write", 2, 1, 1, CFG(sys_encryption_write), {}},
    {"hot_unplug_support", 0, 1, 1, CFG(hot_unplug_support), {}},
    {"res_cmd_type", 0x100, 0x40, 0x40, CFG(res_cmd_type), {}},
};

#undef CFG

TEST_F(PropertiesTest, EveryIntegerPropertyHasItsDefaultWhenOnlyTheAddressIsGiven) {
  // A node with only "target" and "lun": every other default applies.
  read();
  for (const IntCase& c : kIntCases) {
    SCOPED_TRACE(c.name);
    const std::string n = c.name;
    // The fixture gives these two, so their own default of -1 does not show up here.
    const int64_t want = n == "target" ? 5 : n == "lun" ? 1 : c.dflt;
    EXPECT_EQ(c.configured(*un_), want);
    // Settings with a working copy must have it equal to the configured value right after the
    // read.
    if (c.working) {
      EXPECT_EQ(c.working(*un_), want);
    }
  }
  // Reservations on, buffered mode on.
  EXPECT_EQ(un_->auto_reserve.configured, 1u);
  EXPECT_EQ(un_->allow_rel.configured, 0u);
  // The configured value is 1 while the working copy is still 0, so code that uses buffering
  // before the working copy is filled would see it off.
  EXPECT_EQ(un_->buffering.configured, 1);
  // Only the settings whose working copies attach owns get them.
  EXPECT_EQ(un_->buffering.working, 0);
  EXPECT_EQ(un_->auto_reserve.working, 0u);
}

TEST_F(PropertiesTest, GivenValuesAreCutToTheirStoredWidth) {
  // All properties are given at once, so the rules that follow the reads run too. The values are
  // picked to pass them: res_cmd_type is 0x40, block_size 1024 is below the model's limit, and
  // auto-reserve is not 0, so no rule changes a kept value.
  for (const IntCase& c : kIntCases) plat::node_set_prop_int(dip_, c.name, c.given);
  read();
  for (const IntCase& c : kIntCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.configured(*un_), c.kept);
    if (c.working) {
      EXPECT_EQ(c.working(*un_), c.kept);
    }
    // Reading a single property by name must cut it to the same width as the full read does.
    EXPECT_EQ(kov_read_property(dip_, c.name), c.kept);
  }
}

TEST_F(PropertiesTest, ParentValuesDoNotCountForIntegerProperties) {
  plat::node_set_prop_int(hba_, "buffering", 0);
  plat::node_set_prop_int(hba_, "max-busy-retry", 5);
  read();
  // The parent's 0 is ignored and the default 1 applies, and likewise 3002 is kept and not 5. The
  // trace list behaves differently: it is also found on a parent.
  EXPECT_EQ(un_->buffering.configured, 1);
  EXPECT_EQ(un_->max_busy_retry.configured, 3002u);
}

TEST_F(PropertiesTest, EncryptionSettingsOnlyForEncryptionModels) {
  // One model with the proxy and write settings expected after the read.
  struct Case {
    uint8_t model;
    uint8_t proxy, write;
  };
  // The encryption models come first, so the zeros of the last two rows mean that the read cleared
  // the 1s left in the unit and did not merely skip the fields.
  const Case cases[] = {{LTO4_ENC, 1, 1}, {ENTERPRISE, 1, 1}, {LTO3_PLAIN, 0, 0}, {19, 0, 0}};
  // Only the write setting is given. The proxy setting is 1 on encryption models because that is
  // its default.
  plat::node_set_prop_int(dip_, "sys_encryption_write", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.model));
    un_->model_code = c.model;
    read();
    EXPECT_EQ(un_->dflt_sys_enc_proxy, c.proxy);
    EXPECT_EQ(un_->sys_encryption_write, c.write);
  }
}

TEST_F(PropertiesTest, ReserveCommandTypeAcceptsOnlyTwoValues) {
  // One given value with the trace level of CL_ARQSNS, the value kept and whether the message is
  // printed.
  struct Case {
    int given;
    int8_t arqsns_level;
    uint32_t kept;
    bool warned;
  };
  // 0x80 is replaced by 0x100 at either trace level, but the message appears at level 1 and not at
  // level 0. The correction therefore does not depend on tracing.
  const Case cases[] = {
      {0x40, 1, 0x40, false}, {0x100, 1, 0x100, false}, {0x80, 1, 0x100, true},
      {0x80, 0, 0x100, false}, {0, 1, 0x100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    plat::ScopedCapture cap;
    plat::node_set_prop_int(dip_, "res_cmd_type", c.given);
    un_->trc[CL_ARQSNS] = c.arqsns_level;
    read();
    EXPECT_EQ(un_->res_cmd_type, c.kept);
    char line[160];
    // Builds the whole expected line, with the rejected value in hexadecimal, so that 0x80 and 0
    // are each matched by their own text.
    std::snprintf(line, sizeof line,
                  "res_cmd_type value 0x%x invalid; must be 0x40 or 0x100, setting to 0x100\n",
                  unsigned(c.given));
    // Compares in both directions, so a message printed for a valid value or at level 0 also fails
    // the test.
    EXPECT_EQ(cap.sink().contains(line), c.warned);
  }
}

TEST_F(PropertiesTest, AutoReserveOffAllowsRelease) {
  struct Case {
    int auto_reserve, allow_rel;
    uint32_t kept_allow_rel;
  };
  // With auto-reserve 0 the given allow-rel does not matter and 1 is stored: {0, 0} becomes 1.
  // With auto-reserve 1 the given value is kept, so {1, 0} stays 0 and {1, 1} stays 1.
  const Case cases[] = {{1, 0, 0}, {0, 0, 1}, {0, 1, 1}, {1, 1, 1}};
  for (const Case& c : cases) {
    plat::node_set_prop_int(dip_, "auto-reserve", c.auto_reserve);
    plat::node_set_prop_int(dip_, "allow-rel", c.allow_rel);
    read();
    EXPECT_EQ(un_->allow_rel.configured, c.kept_allow_rel) << c.auto_reserve << c.allow_rel;
  }
}

TEST_F(PropertiesTest, BlockSizeAboveTheModelsLargestBecomesVariable) {
  // Expected limit and block size for one model. A kept value of 0 means variable block size.
  struct Case {
    uint8_t model;
    int lto_max_xfer;  // 0: not given
    int block_size;
    uint32_t max_block, kept;
  };
  // The limit itself is still allowed: with lto_max_xfer 65536 a block size of 65536 is kept,
  // while 65537 becomes 0. The too large value is not cut down to the limit. For model 19 the
  // limit is 256 KiB, so 262145, one byte more, becomes 0.
  const Case cases[] = {
      {LTO4_ENC, 0, int(KOV_2MIB), KOV_2MIB, KOV_2MIB},
      {LTO4_ENC, 0, int(KOV_2MIB) + 1, KOV_2MIB, 0},
      {LTO4_ENC, 65536, 65537, 65536, 0},
      {LTO4_ENC, 65536, 65536, 65536, 65536},
      {LTO4_ENC, -5, int(KOV_2MIB), KOV_2MIB, KOV_2MIB},  // non-positive counts as 2 MiB
      {ENTERPRISE, 65536, 1048576, KOV_2MIB, 1048576},    // lto_max_xfer only for LTO
      {19, 0, 262145, KOV_256KIB, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block_size);
    un_->model_code = c.model;
    // The read can lower max_block_size from lto_max_xfer, so each row starts again from the
    // model's own limit and not from what the row before left.
    un_->max_block_size = kov_max_block_size(c.model, 0);
    // A 0 leaves the node as it is, including a value set by an earlier row. LTO rows that need
    // the property absent therefore have to stand before the rows that give it.
    if (c.lto_max_xfer != 0) plat::node_set_prop_int(dip_, "lto_max_xfer", c.lto_max_xfer);
    plat::node_set_prop_int(dip_, "block_size", c.block_size);
    read();
    EXPECT_EQ(un_->max_block_size, c.max_block);
    EXPECT_EQ(un_->blksz.configured, c.kept);
  }
}

TEST_F(PropertiesTest, ReserveKeyIsRawBytesAndNeverLogged) {
  // One key as given in the configuration, whether it is stored and the message expected for it,
  // if there is one.
  struct Case {
    const char* key;  // nullptr: not given
    bool kept;
    const char* message;
  };
  const Case cases[] = {
      {"AB", true, nullptr},
      {"12345678", true, nullptr},
      {"0x1F", true, nullptr},  // not converted from hexadecimal
      {"123456789", false, "reserve_key can't great than 8 bytes (9 bytes given) in Mirvane.conf"},
      {"", false, "No any reserve_key input in Mirvane.conf"},
      {nullptr, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key ? c.key : "(none)");
    // A new node and unit for each key, so neither a property nor key bytes from the row before
    // can affect the result.
    fresh();
    // Raises the level of every trace class, so that a key printed by any of them would be caught
    // by the search at the end.
    for (int8_t& l : un_->trc) l = 20;  // every trace on
    plat::ScopedCapture cap;
    if (c.key != nullptr) plat::node_set_prop_string(dip_, "reserve_key", c.key);
    read();
    // The expected key is padded with zero bytes: "AB" gives 0x41, 0x42 and six zeros. "12345678"
    // fills all eight bytes and leaves no room for a terminator, which is why memcmp is used and
    // not a string compare.
    uint8_t want[8] = {};
    // The copy depends on kept because the nine-character key would run past the end of the array.
    if (c.kept) std::memcpy(want, c.key, std::strlen(c.key));
    EXPECT_EQ(std::memcmp(un_->dflt_reserve_key, want, 8), 0);
    if (c.message != nullptr) {
      EXPECT_TRUE(cap.sink().contains(c.message));
    }
    if (c.key == nullptr) {
      EXPECT_TRUE(cap.sink().contains("Fail to get the reserve_key (rc 1)"));
    }
    // Absent and empty keys are left out of the search, since find with an empty string matches
    // every text.
    if (c.key != nullptr && c.key[0] != '\0') {
      for (const plat::Message& m : cap.sink().snapshot())
        EXPECT_EQ(m.text.find(c.key), std::string::npos) << m.text;
    }
  }
}

TEST_F(PropertiesTest, TraceListFromTheNodeOrAParentIsAppliedAndRemoved) {
  struct Case {
    bool on_parent;
  };
  // Runs once with the list on the device's own node and once with it on the adapter node above.
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.on_parent);
    fresh();
    dev_info_t* where = c.on_parent ? hba_ : dip_;
    // Each entry holds the trace class above the low byte and the level in the low byte, so
    // (CL_GATE << 8) | 4 sets class CL_GATE to level 4.
    plat::node_set_prop_ints(where, "trclist", {(CL_GATE << 8) | 4, (CL_TRCLST << 8) | 1});
    plat::ScopedCapture cap;
    read();
    EXPECT_EQ(un_->trc[CL_GATE], 4);
    EXPECT_EQ(un_->trc[CL_TRCLST], 1);
    // Only the device's own node loses it: a parent's list stays for the
    // other devices below it.
    EXPECT_FALSE(plat::node_has_prop(dip_, "trclist"));
    // The lookup reaches up to the parent but the removal acts on the device's own node. A list on
    // the parent is therefore applied, stays in place, and the removal reports rc 1.
    EXPECT_EQ(plat::node_has_prop(hba_, "trclist"), c.on_parent);
    EXPECT_EQ(cap.sink().contains("Removed trclist property \n"), !c.on_parent);
    EXPECT_EQ(cap.sink().contains("gp_rc 1 removing trclist\n"), c.on_parent);
  }
}

TEST_F(PropertiesTest, NoTraceListLeavesTheLevels) {
  // Only this class is traced, and the lookup must still report its rc 1 when there is no list
  // anywhere.
  un_->trc[CL_BASE] = 12;
  plat::ScopedCapture cap;
  read();
  EXPECT_EQ(un_->trc[CL_GATE], 0);
  EXPECT_TRUE(cap.sink().contains("gp_rc 1 \n"));
}

TEST(SerialListTest, EntriesSplitAtCommasWithEmptyOnesSkipped) {
  // A comma separated list, a serial and whether the serial counts as listed.
  struct Case {
    const char* list;
    const char* serial;
    bool listed;
  };
  // An entry has to equal the serial in full: neither the shorter 101300012 nor the longer
  // 10130001234 matches 1013000123. Blanks are not trimmed, and a comma at the end adds nothing
  // that could match.
  const Case cases[] = {
      {"1013000123", "1013000123", true},
      {"AAA,1013000123,", "1013000123", true},
      {"1013000123,AAA,", "AAA", true},
      {"AAA, 1013000123", "1013000123", false},  // the blank belongs to the entry
      {"AAA, 1013000123", " 1013000123", true},
      {",,", "", false},                         // empty entries match nothing
      {"", "", false},
      {"101300012", "1013000123", false},
      {"10130001234", "1013000123", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kov_serial_listed(c.list, c.serial), c.listed) << c.list << " / " << c.serial;
}

TEST_F(PropertiesTest, ExclusionComparesTheStoredSerialOverItsLength) {
  // An exclusion list with the stored serial and its length, and the code expected: ENXIO for an
  // excluded device, 0 for one that may be used.
  struct Case {
    const char* list;  // nullptr: not given
    const char* serial_cmp;
    uint32_t cmp_len;
    int rc;
  };
  // In the "SER001xx" row the length is 6, so "SER001" is compared and the device is excluded.
  // With length 0 there is nothing to compare, and the empty entries in "SER001,," do not match it
  // either.
  const Case cases[] = {
      {"SER001,SER002,", "SER001", 6, ENXIO},
      {"SER001,SER002,", "SER002", 6, ENXIO},
      {"SER001,SER002,", "SER003", 6, 0},
      {"SER001,,", "SER001xx", 6, ENXIO},  // only serial_cmp_len characters count
      {"SER001,,", "", 0, 0},              // an unread serial is never excluded
      {nullptr, "SER001", 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list ? c.list : "(none)");
    fresh();
    // High enough for the line that shows the list, or the failed lookup, to be printed and
    // checked below.
    un_->trc[CL_BASE] = 9;
    plat::ScopedCapture cap;
    if (c.list != nullptr) plat::node_set_prop_string(dip_, "exclude_dev_list", c.list);
    std::snprintf(un_->serial_cmp, sizeof un_->serial_cmp, "%s", c.serial_cmp);
    // The length is stored apart from the text and is not derived from it, so it has to be set
    // along with the serial.
    un_->serial_cmp_len = c.cmp_len;
    EXPECT_EQ(kov_check_exclusion(un_.get(), dip_), c.rc);
    const std::string line = c.list == nullptr ? std::string("get the exclude_dev_list (rc 1)")
                                               : std::string("exclude_dev_list ") + c.list;
    EXPECT_TRUE(cap.sink().contains(line));
  }
}

TEST_F(PropertiesTest, AParentsExclusionListDoesNotCount) {
  // The same list and serial on the device's own node give ENXIO in the test above. On the adapter
  // node the list is not found, so the device stays usable, unlike a trace list, which a parent
  // does pass down.
  plat::node_set_prop_string(hba_, "exclude_dev_list", "SER001");
  std::snprintf(un_->serial_cmp, sizeof un_->serial_cmp, "SER001");
  un_->serial_cmp_len = 6;
  EXPECT_EQ(kov_check_exclusion(un_.get(), dip_), 0);
}

}  // namespace
