// The emulated SAN data gateway (device type 0x0C): it answers INQUIRY,
// TEST UNIT READY, REQUEST SENSE, REPORT LUNS with the LUNs of its map and
// MAINTENANCE IN (service action 0x19) with the route of one of them.
#pragma once

#include <array>
#include <vector>

#include "emul/device.h"

namespace emul {

class Gateway : public Device {
 public:
  Gateway(const Identity& id, std::vector<LunRoute> map);

  static const char* opcode_name(uint8_t opcode);

 protected:
  void dispatch(Command& cmd) override;

 private:
  void test_unit_ready(Command&) {}

  static const OpcodeEntry<Gateway> kRows[];
  static const std::array<OpcodeEntry<Gateway>, 256> kOpcodes;
};

}  // namespace emul
