// Model codes, device classes, model sets, the mode command form and the
// largest block of every model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "src/core/models.h"

namespace {

constexpr int TAPE = 0x01;     // sequential-access device type
constexpr int CHANGER = 0x08;  // medium changer device type
constexpr int ARRAY = 0x0C;    // storage array controller (gateway)

// The product identification as INQUIRY bytes 16 to 31: blank padded.
std::string inquiry_product(const char* text) {
  std::string p(text);
  p.resize(16, ' ');
  return p;
}

struct ProductCase {
  const char* product;  // as the device reports it
  int dtype;
  uint8_t code;
  class_flags flags;  // {is_tape, is_smc, is_sdg, lib_type}
  uint8_t md_sns_10;  // with KOV_use_md_sns_10 at its default 1
};

constexpr class_flags kTape{1, 0, 0, 0};
constexpr class_flags kSdg{0, 0, 1, 0};
constexpr class_flags changer(uint32_t lib) { return {0, 1, 0, lib}; }

// One case per product row, in table order.
const ProductCase kProducts[] = {
    {"06251C1A", TAPE, 1, kTape, 0},
    {"06251E2B", TAPE, 2, kTape, 0},
    {"06251F3C", TAPE, 8, kTape, 0},
    {"06318B01", TAPE, 3, kTape, 1},
    {"06318C01", TAPE, 3, kTape, 1},
    {"06324L33", CHANGER, 4, changer(4), 0},
    {"06407B1A", TAPE, 5, kTape, 1},
    {"06407E1A", TAPE, 9, kTape, 1},
    {"06407H1A", TAPE, 10, kTape, 1},
    {"06419J1A", TAPE, 20, kTape, 1},
    {"06419E05", TAPE, 25, kTape, 1},
    {"06419E06", TAPE, 34, kTape, 1},
    {"06419E07", TAPE, 42, kTape, 1},
    {"06419E08", TAPE, 43, kTape, 1},
    {"5128-205", CHANGER, 6, changer(6), 0},
    {"5128-305", CHANGER, 6, changer(6), 0},
    {"5164-205", CHANGER, 7, changer(7), 0},
    {"SAN Gateway", ARRAY, 11, kSdg, 1},
    {"KVX7720-TD1", TAPE, 12, kTape, 1},
    {"ZEPHRAN-TD1", TAPE, 16, kTape, 1},
    {"KVX7720-TD2", TAPE, 17, kTape, 1},
    {"ZEPHRAN-TD2", TAPE, 18, kTape, 1},
    {"KVX7720-HH2", TAPE, 36, kTape, 1},
    {"ZEPHRAN-HH2", TAPE, 37, kTape, 1},
    {"KVX7720-TD3", TAPE, 22, kTape, 1},
    {"ZEPHRAN-TD3", TAPE, 23, kTape, 1},
    {"KVX7720-HH3", TAPE, 27, kTape, 1},
    {"ZEPHRAN-HH3", TAPE, 28, kTape, 1},
    {"KVX7720-TD4", TAPE, 29, kTape, 1},
    {"ZEPHRAN-TD4", TAPE, 30, kTape, 1},
    {"KVX7720-HH4", TAPE, 31, kTape, 1},
    {"ZEPHRAN-HH4", TAPE, 32, kTape, 1},
    {"KVX7720-TD5", TAPE, 38, kTape, 1},
    {"ZEPHRAN-TD5", TAPE, 39, kTape, 1},
    {"KVX7720-HH5", TAPE, 40, kTape, 1},
    {"ZEPHRAN-HH5", TAPE, 41, kTape, 1},
    {"KVX7720-TD6", TAPE, 50, kTape, 1},
    {"ZEPHRAN-TD6", TAPE, 51, kTape, 1},
    {"KVX7720-HH6", TAPE, 52, kTape, 1},
    {"ZEPHRAN-HH6", TAPE, 53, kTape, 1},
    {"KVX7721-TA", CHANGER, 13, changer(13), 0},
    {"KVX7722-TL", CHANGER, 19, changer(19), 0},
    {"KVX7723-TL", CHANGER, 14, changer(14), 0},
    {"06533L20", CHANGER, 15, changer(15), 1},
    {"KVX7721-TA2", CHANGER, 21, changer(21), 1},
    {"4862-MTL", CHANGER, 24, changer(24), 0},
    {"4857-TL", CHANGER, 26, changer(26), 1},
    {"4869-TL", CHANGER, 33, changer(33), 1},
    {"4855-L1U", CHANGER, 35, changer(35), 1},
    {"4855-TL", CHANGER, 35, changer(35), 1},
};
static_assert(std::size(kProducts) == KOV_PRODUCT_ROWS);

TEST(ModelTable, EveryProductRowGivesItsCodeClassAndModeForm) {
  for (const ProductCase& c : kProducts) {
    SCOPED_TRACE(c.product);
    const std::string product = inquiry_product(c.product);
    const uint8_t code = kov_model_code(product);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(kov_class_flags(code, c.dtype, false), c.flags);
    EXPECT_EQ(kov_md_sns_10_default(code, 1), c.md_sns_10);
    EXPECT_EQ(kov_md_sns_10_default(code, 0), 0);
    EXPECT_TRUE(kov_probe_product(product, c.dtype));
  }
}

TEST(ModelTable, EveryRowIsTestedAndTheLastMatchWins) {
  struct Case {
    const char* product;
    uint8_t code;
  };
  const Case cases[] = {
      {"KVX7721-TA2", 21},   // row 41 matches first, row 45 wins
      {"KVX7721-TA", 13},
      {"KVX7721-TAX", 13},   // row 45 compares 11 characters
      {"4855-TL", 35},
      {"4855-L1U", 35},
      {"06419E09", 0},       // no attach row of 8 characters matches
      {"06419E05XYZ", 25},
      {"06419J99", 20},      // row 10 compares only "06419J"
      {"5128-2ZZ", 6},       // attach compares 6 characters
      {"5128-3AB", 6},
      {"06251C77", 1},
      {"ABCDEFGH", 0},
      {"", 0},
      {"KVX772", 0},         // shorter than every row that could match
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    EXPECT_EQ(kov_model_code(inquiry_product(c.product)), c.code);
  }
}

TEST(ModelTable, AttachLooksAtFifteenCharactersOnly) {
  // Byte 16 of the identification (the 16th character) is never compared.
  std::string product = inquiry_product("KVX7720-TD1");
  EXPECT_EQ(kov_model_code(product), 12);
  // Without padding (a short text) the rows still compare their own length.
  EXPECT_EQ(kov_model_code("KVX7720-TD1"), 12);
  EXPECT_EQ(kov_model_code("KVX7720-TD"), 0);
}

TEST(ModelTable, ProbeUsesProbeLengthsAndTheGatewayRuleOfItsDeviceType) {
  struct Case {
    const char* product;
    int dtype;
    bool accepted;
  };
  const Case cases[] = {
      {"06419E09", TAPE, true},         // probe compares 6 characters
      {"06419EZZ", TAPE, true},
      {"5128-2ZZ", CHANGER, false},     // probe compares 8 characters
      {"5128-205", CHANGER, true},
      {"5128-305", CHANGER, true},
      {"5128-306", CHANGER, false},
      {"SAN Gateway", ARRAY, true},
      {"SAN Gateway2", ARRAY, false},   // the terminator is compared
      {"SAN Gatewa", ARRAY, false},
      {"SAN Gateway", TAPE, false},     // the gateway row is for type 0x0C only
      {"KVX7720-TD1", ARRAY, false},    // a type 0x0C device must be a gateway
      {"KVX7720-TD1", TAPE, true},
      {"KVX7720-TD", TAPE, false},
      {"ABCDEFGH", TAPE, false},
      {"", CHANGER, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.product) + " type " + std::to_string(c.dtype));
    EXPECT_EQ(kov_probe_product(inquiry_product(c.product), c.dtype), c.accepted);
  }
  // A gateway identification padded with NULs instead of blanks.
  const char nul_padded[16] = "SAN Gateway";
  EXPECT_TRUE(kov_probe_product(std::string_view(nul_padded, 16), ARRAY));
}

TEST(DeviceClass, ByDeviceTypeChangerBitAndNone) {
  struct Case {
    uint8_t code;
    int dtype;
    bool changer_bit;
    class_flags flags;
  };
  const Case cases[] = {
      {5, CHANGER, false, changer(5)},      // a type 8 06407B: library type 5
      {9, CHANGER, false, changer(9)},
      {10, CHANGER, false, changer(10)},
      {3, CHANGER, false, changer(0)},
      {8, CHANGER, false, changer(0)},
      {5, TAPE, true, {1, 1, 0, 0}},        // type 1 with the changer bit: both
      {3, TAPE, true, {1, 1, 0, 0}},
      {5, TAPE, false, kTape},
      {5, ARRAY, false, {0, 0, 0, 0}},      // another type: no function
      {42, CHANGER, true, kTape},           // the class of a tape model is fixed
      {0, TAPE, false, {0, 0, 0, 0}},
      {44, TAPE, false, {0, 0, 0, 0}},
      {49, CHANGER, false, {0, 0, 0, 0}},
      {54, TAPE, false, {0, 0, 0, 0}},
      {MODEL_PSEUDO, TAPE, false, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "model " << int(c.code) << " type " << c.dtype);
    EXPECT_EQ(kov_class_flags(c.code, c.dtype, c.changer_bit), c.flags);
  }
  EXPECT_EQ(kov_device_class(0), DC_NONE);
  EXPECT_EQ(kov_device_class(47), DC_NONE);
  EXPECT_EQ(kov_device_class(11), DC_GATEWAY);
}

TEST(DeviceClass, FillsTheUnitAndItsIdentityRules) {
  static unit un;  // large: not on the stack
  std::memset(&un, 0, sizeof un);
  kov_set_class(&un, 5, CHANGER, false);
  EXPECT_EQ(un.is_tape, 0);
  EXPECT_EQ(un.is_smc, 1);
  EXPECT_EQ(un.is_sdg, 0);
  EXPECT_EQ(un.lib_type, 5u);

  std::strcpy(un.product_id, "06251C1A1234567");
  un.model_code = 1;
  kov_apply_model_identity(&un);
  EXPECT_STREQ(un.product_id, "06251C1A");

  std::strcpy(un.product_id, "SAN Gateway");
  std::strcpy(un.node_kind, "drv");
  un.model_code = 11;
  kov_apply_model_identity(&un);
  EXPECT_STREQ(un.product_id, "SAN_Gateway");
  EXPECT_STREQ(un.node_kind, "sdg");

  std::strcpy(un.product_id, "KVX7720-TD5");
  un.model_code = 38;
  kov_apply_model_identity(&un);
  EXPECT_STREQ(un.product_id, "KVX7720-TD5");
}

// Membership of every model code 0..127 in every named set.
TEST(ModelSets, MembersAsListed) {
  struct Case {
    const char* name;
    model_set set;
    std::vector<unsigned> members;
  };
  const Case cases[] = {
      {"fam_6251", fam_6251, {1, 2, 8}},
      {"fam_6407", fam_6407, {5, 9, 10}},
      {"fam_6419", fam_6419, {20, 25, 34, 42, 43}},
      {"fam_6419e", fam_6419e, {25, 34, 42, 43}},
      {"fam_ent", fam_ent, {3, 5, 9, 10, 20, 25, 34, 42, 43}},
      {"fam_lto", fam_lto, {12, 16, 17, 18, 22, 23, 27, 28, 29, 30, 31, 32, 36, 37, 38, 39, 40,
                            41, 50, 51, 52, 53}},
      {"fam_lto2p", fam_lto2p, {17, 18, 22, 23, 27, 28, 29, 30, 31, 32, 36, 37, 38, 39, 40, 41,
                                50, 51, 52, 53}},
      {"fam_lto3p", fam_lto3p, {22, 23, 27, 28, 29, 30, 31, 32, 38, 39, 40, 41, 50, 51, 52, 53}},
      {"set_enc", set_enc, {25, 29, 30, 31, 32, 34, 38, 39, 40, 41, 42, 43, 50, 51, 52, 53}},
      {"set_dpf", set_dpf, {17, 18, 20, 22, 23, 25, 27, 28, 29, 30, 31, 32, 34, 38, 39, 40, 41,
                            42, 43, 50, 51, 52, 53}},
      {"set_cpf", set_cpf, {14, 15, 19, 24, 26, 33}},
      {"set_dra", set_dra, {38, 39, 40, 41, 42, 43, 50, 51, 52, 53}},
  };
  for (const Case& c : cases) {
    for (unsigned code = 0; code < 128; ++code) {
      const bool listed = std::find(c.members.begin(), c.members.end(), code) != c.members.end();
      EXPECT_EQ(in_set(c.set, code), listed) << c.name << " model " << code;
    }
    EXPECT_FALSE(in_set(c.set, 200)) << c.name;
  }
}

TEST(ModelSets, LtoProductsOfBothIdentifiersAreLto) {
  // Both identifiers occur with odd and even codes: the family goes by the
  // product table, not by the parity of the code.
  for (const ProductCase& c : kProducts) {
    const bool lto = std::strncmp(c.product, "KVX7720-", 8) == 0 ||
                     std::strncmp(c.product, "ZEPHRAN-", 8) == 0;
    EXPECT_EQ(in_set(fam_lto, c.code), lto) << c.product;
  }
}

// The adapter's DMA limit takes no part: it limits how a command's data
// moves, not how large one command is.
TEST(MaxBlockSize, ByFamilyAndLtoProperty) {
  constexpr int32_t MiB = 1048576;
  struct Case {
    uint8_t model;
    int32_t lto_max_xfer;
    uint32_t expected;
  };
  const Case cases[] = {
      // Enterprise families: 2 MiB.
      {5, 4 * MiB, KOV_2MIB},
      {42, 0, KOV_2MIB},
      // LTO: the property, at most 2 MiB.
      {29, 4 * MiB, KOV_2MIB},
      {52, MiB, MiB},
      {12, MiB / 2, MiB / 2},
      // A non-positive property counts as 2 MiB, never as a huge size.
      {29, 0, KOV_2MIB},
      {29, -1, KOV_2MIB},
      // Every other model: 256 KiB; the property is not looked at.
      {1, MiB, KOV_256KIB},
      {3, 0, KOV_256KIB},
      {14, MiB, KOV_256KIB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kov_max_block_size(c.model, c.lto_max_xfer), c.expected)
        << "model " << int(c.model) << " lto_max_xfer " << c.lto_max_xfer;
  }
}

TEST(ModeForm, SixByteModelsAndTheTunable) {
  struct Case {
    uint8_t model;
    int tunable;
    uint8_t expected;
  };
  const Case cases[] = {
      {0, 1, 0},  {44, 1, 0}, {49, 1, 0},  {13, 1, 0}, {19, 1, 0}, {24, 1, 0},
      {50, 1, 1}, {11, 1, 1}, {3, 1, 1},   {42, 0, 0}, {MODEL_PSEUDO, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kov_md_sns_10_default(c.model, c.tunable), c.expected) << "model " << int(c.model);
  }
}

}  // namespace
