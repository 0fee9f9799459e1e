// The minor numbers of the driver's special files and their names, as the
// driver makes them and the programs that find the special files read them.
#pragma once

#include <cstdint>

// Instance bits spread over the minor: bits 3..13 of the instance go to
// bits 7..17, bit 2 to bit 4, bits 0..1 stay; the four remaining low bits
// are the node bits.
constexpr uint32_t MINOR_NOREWIND = 0x04;  // no rewind on close
constexpr uint32_t MINOR_CHANGER = 0x08;   // medium changer node
constexpr uint32_t MINOR_COMPRESS = 0x20;  // compression
constexpr uint32_t MINOR_BSD = 0x40;       // BSD behaviour
constexpr uint32_t MINOR_NODE_BITS = MINOR_NOREWIND | MINOR_CHANGER | MINOR_COMPRESS | MINOR_BSD;

constexpr uint32_t KOV_MAX_INSTANCE = 16383;

constexpr uint32_t kov_base_minor(uint32_t instance) {
  return ((instance & 0x3FF8u) << 4) | ((instance & 4u) << 2) | (instance & 3u);
}
constexpr uint32_t kov_minor_to_instance(uint32_t minor) {
  return ((minor & 0x3FF80u) >> 4) | ((minor & 0x10u) >> 2) | (minor & 3u);
}
static_assert((kov_base_minor(KOV_MAX_INSTANCE) & MINOR_NODE_BITS) == 0);
static_assert(kov_minor_to_instance(kov_base_minor(KOV_MAX_INSTANCE) | MINOR_NODE_BITS) ==
              KOV_MAX_INSTANCE);

// Special-file names and their node bits.
struct minor_node_def {
  const char* name;
  uint32_t bits;
};
constexpr int KOV_NUM_TAPE_NODES = 8;
inline constexpr minor_node_def tape_minor_node[KOV_NUM_TAPE_NODES] = {
    {"st", 0x00},  {"stb", 0x40},  {"stn", 0x04},  {"stbn", 0x44},
    {"stc", 0x20}, {"stcb", 0x60}, {"stcn", 0x24}, {"stcbn", 0x64},
};
inline constexpr minor_node_def smc_minor_node = {"smc", MINOR_CHANGER};
inline constexpr minor_node_def sdg_minor_node = {"kovsdg", 0x00};

// The pseudo instances: the control node and the daemon node.
constexpr uint32_t KOV_CONTROL_INSTANCE = 16383;
constexpr uint32_t KOV_DAEMON_INSTANCE = 16382;
inline constexpr const char* KOV_CONTROL_NODE = "kovcontrol";
inline constexpr const char* KOV_DAEMON_NODE = "kovdaemon";
