/*
 * Maps the opcode byte of a command to a member function through a table of 256 entries built from
 * five rows, so dispatch() indexes it without a range check.
 */
#include "emul/gateway.h"

namespace emul {

const OpcodeEntry<Gateway> Gateway::kRows[] = {
    {0x00, "TEST UNIT READY", &Gateway::test_unit_ready, DataDir::None},
    {0x03, "REQUEST SENSE", &Gateway::request_sense, DataDir::In},
    {0x12, "INQUIRY", &Gateway::inquiry, DataDir::In},
    {0xA0, "REPORT LUNS", &Gateway::report_luns, DataDir::In},
    {0xA3, "MAINTENANCE IN", &Gateway::maintenance_in, DataDir::In},
};

// The filler entry has a null name, so a caller of opcode_name() must handle nullptr.
const std::array<OpcodeEntry<Gateway>, 256> Gateway::kOpcodes = make_opcode_table(
    Gateway::kRows, OpcodeEntry<Gateway>{0, nullptr, &Gateway::illegal_opcode, DataDir::None});

const char* Gateway::opcode_name(uint8_t opcode) { return kOpcodes[opcode].name; }

Gateway::Gateway(const Identity& id, std::vector<LunRoute> map) : Device(id) { routes_ = std::move(map); }

void Gateway::dispatch(Command& cmd) { run_entry(*this, kOpcodes[cmd.opcode()], cmd); }

}  // namespace emul
