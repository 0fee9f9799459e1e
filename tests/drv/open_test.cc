// Open of the special files through KOV_open on attached units.
#include <gtest/gtest.h>

#include "tests/drv/node_fixture.h"

namespace {

class OpenTest : public drvtest::NodeFixture {};

TEST_F(OpenTest, FixtureAttachesADrive) {
  const int inst = add_drive();
  ASSERT_NE(inst, 0);
  ASSERT_NE(unit_of(inst), nullptr);
  EXPECT_EQ(unit_of(inst)->tape_state, NODE_CLOSED);
}

TEST_F(OpenTest, TapeNodeOpens) {
  const int inst = add_drive();
  auto [rc, dev] = open(inst, MINOR_NOREWIND, FREAD | FWRITE);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(getminor(dev), kov_base_minor(uint32_t(inst)) | MINOR_NOREWIND);
  EXPECT_EQ(unit_of(inst)->tape_state, NODE_OPEN);
  EXPECT_EQ(unit_of(inst)->KOV_busy, 0);
  EXPECT_EQ(unit_of(inst)->control_busy, 0);
}

}  // namespace
