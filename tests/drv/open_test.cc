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

}  // namespace
