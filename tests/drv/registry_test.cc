// Minor numbers of the special files and the registries' shape.
#include <gtest/gtest.h>

#include <set>

#include "src/core/registry.h"

namespace {

// Neighbouring values sit on both sides of each split of the instance number: 3 fills the two low
// bits and 4 is the first to use bit 4 of the minor, 7 is the last below bit 7 and 8 the first to
// reach it.
constexpr uint32_t kInstances[] = {0, 3, 4, 5, 7, 8, 1023, 16382, 16383};
// The four node bits one at a time, then mixed, up to 0x6C with all four set.
constexpr minor_t kNodeBits[] = {0x00, 0x04, 0x08, 0x20, 0x40, 0x24, 0x44, 0x60, 0x64, 0x6C};

TEST(MinorNumbers, EveryInstanceAndNodeBitsRoundTrip) {
  std::set<minor_t> seen;
  for (uint32_t inst : kInstances) {
    const minor_t base = kov_base_minor(inst);
    EXPECT_EQ(base & MINOR_NODE_BITS, 0u) << "instance " << inst << " leaks into node bits";
    for (minor_t bits : kNodeBits) {
      const minor_t m = base | bits;
      EXPECT_EQ(kov_minor_to_instance(m), inst) << std::hex << "minor 0x" << m;
      EXPECT_EQ(m & MINOR_NODE_BITS, bits);
      EXPECT_TRUE(seen.insert(m).second) << std::hex << "minor 0x" << m << " used twice";
    }
  }
}

TEST(MinorNumbers, KnownValues) {
  struct Case {
    uint32_t instance;
    minor_t bits;
    minor_t minor;
  };
  // Instance 1023 shows the split: its two low bits stay in place (0x03), the next bit moves to
  // bit 4 (0x10) and the other seven start at bit 7 (0x3F80), which gives 0x3F93.
  const Case cases[] = {
      {5, 0x00, 0x11},           // base minor of instance 5
      {5, 0x64, 0x75},           // its "stcbn" node
      {5, MINOR_CHANGER, 0x19},  // its changer node
      {8, 0x00, 0x80},
      {4, 0x00, 0x10},
      {3, 0x00, 0x03},
      {7, 0x00, 0x13},
      {1023, 0x00, 0x3F93},
      {KOV_DAEMON_INSTANCE, 0x00, 0x3FF92},
      {KOV_CONTROL_INSTANCE, 0x00, 0x3FF93},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kov_base_minor(c.instance) | c.bits, c.minor) << "instance " << c.instance;
    EXPECT_EQ(kov_minor_to_instance(c.minor), c.instance) << std::hex << "minor 0x" << c.minor;
  }
}

TEST(MinorNumbers, NodeNamesAndBits) {
  struct Node {
    const char* name;
    minor_t bits;
  };
  const Node tape[] = {{"st", 0x00},  {"stb", 0x40},  {"stn", 0x04},  {"stbn", 0x44},
                       {"stc", 0x20}, {"stcb", 0x60}, {"stcn", 0x24}, {"stcbn", 0x64}};
  // Rows are compared by position, so a reordered table fails here even if its names and bits
  // still pair up.
  for (int i = 0; i < KOV_NUM_TAPE_NODES; i++) {
    EXPECT_STREQ(tape_minor_node[i].name, tape[i].name) << "row " << i;
    EXPECT_EQ(tape_minor_node[i].bits, tape[i].bits) << tape[i].name;
    EXPECT_EQ(tape_minor_node[i].bits & MINOR_CHANGER, 0u) << tape[i].name;
  }
  EXPECT_STREQ(smc_minor_node.name, "smc");
  EXPECT_EQ(smc_minor_node.bits, 0x08u);
  EXPECT_STREQ(sdg_minor_node.name, "kovsdg");
  EXPECT_EQ(sdg_minor_node.bits, 0x00u);
  EXPECT_STREQ(KOV_CONTROL_NODE, "kovcontrol");
  EXPECT_STREQ(KOV_DAEMON_NODE, "kovdaemon");
  EXPECT_TRUE(kov_is_pseudo_instance(16383));
  EXPECT_TRUE(kov_is_pseudo_instance(16382));
  // The instance just below the two pseudo instances is an ordinary one.
  EXPECT_FALSE(kov_is_pseudo_instance(16381));
}

}  // namespace
