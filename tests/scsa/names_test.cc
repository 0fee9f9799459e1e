// Names for trace lines: packet reasons, status bytes, device types and
// opcodes through the caller's table.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/scsa/scsa.h"

namespace scsa_test {
namespace {

// Checks four lookups that turn a numeric code into text, comparing the strings by content.
// Reasons, status bytes and device types are looked up by the code alone, while the opcode lookup
// also reads a table that its caller passes in. Every test walks a local array of codes and
// expected strings, and a code without a name must still give a printable placeholder, not a null
// pointer. The tests share no state, so their order does not matter.
TEST(ScsaNames, EveryPacketReasonHasItsName) {
  struct Case {
    uint8_t reason;
    const char* name;
  };
  const Case cases[] = {
      {CMD_CMPLT, "cmplt"},       {CMD_INCOMPLETE, "incomplete"}, {CMD_DMA_DERR, "dma_derr"},
      {CMD_TRAN_ERR, "tran_err"}, {CMD_RESET, "reset"},           {CMD_ABORTED, "aborted"},
      {CMD_TIMEOUT, "timeout"},   {CMD_DATA_OVR, "data_ovr"},     {CMD_CMD_OVR, "cmd_ovr"},
      {CMD_STS_OVR, "sts_ovr"},   {CMD_DEV_GONE, "dev_gone"},     {10, "<unknown reason>"},
      {23, "<unknown reason>"},   {255, "<unknown reason>"},
  };
  // The cast makes a failure print the code as a number; a uint8_t would be streamed as a
  // character.
  for (const Case& c : cases) EXPECT_STREQ(scsi_rname(c.reason), c.name) << int(c.reason);
}

TEST(ScsaNames, StatusBytesByTheirWholeValue) {
  struct Case {
    uint8_t status;
    const char* name;
  };
  const Case cases[] = {
      {STATUS_GOOD, "good"},
      {STATUS_CHECK, "check condition"},
      {STATUS_MET, "condition met"},
      {STATUS_BUSY, "busy"},
      {STATUS_INTERMEDIATE, "intermediate"},
      {STATUS_RESERVATION_CONFLICT, "reservation conflict"},
      {STATUS_TERMINATED, "command terminated"},
      {STATUS_QFULL, "queue full"},
      {STATUS_ACA_ACTIVE, "aca active"},
      {STATUS_TASK_ABORTED, "task aborted"},
      {0x03, "<unknown status>"},  // a vendor bit on CHECK CONDITION
      {0xFF, "<unknown status>"},
  };
  for (const Case& c : cases) EXPECT_STREQ(scsi_sname(c.status), c.name) << int(c.status);
}

TEST(ScsaNames, DeviceTypesZeroToThirtyOne) {
  struct Case {
    int dtype;
    const char* name;
  };
  const Case cases[] = {
      {0x00, "Direct Access"},    {0x01, "Sequential Access"},   {0x08, "Medium Changer"},
      {0x0C, "Array Controller"}, {0x1E, "Well-Known LUN"},      {0x1F, "Unknown Type"},
      {0x20, "<unknown type>"},   {0x7F, "<unknown type>"},      {-1, "<unknown type>"},
  };
  for (const Case& c : cases) EXPECT_STREQ(scsi_dname(c.dtype), c.name) << c.dtype;
  // Covers the whole range 0x00 to 0x1F, where the table above only samples it. 0x1F passes
  // because "Unknown Type" is a different string from the placeholder "<unknown type>".
  for (int t = 0; t < 0x20; ++t) {
    EXPECT_NE(std::string(scsi_dname(t)), "<unknown type>") << t;
  }
}

TEST(ScsaNames, OpcodeNamesComeFromTheCallersTable) {
  // The braces set all 256 entries to null, so 0x13 below is an opcode the caller left unnamed.
  std::array<const char*, 256> table{};
  table[0x00] = "test unit ready";
  table[0x12] = "inquiry";
  // An empty name must be treated like a null entry.
  table[0x7F] = "";
  table[0xFF] = "last";
  struct Case {
    uint8_t cmd;
    const char* name;
  };
  const Case cases[] = {{0x00, "test unit ready"}, {0x12, "inquiry"},  {0x13, "<unknown>"},
                        {0x7F, "<unknown>"},       {0xFF, "last"}};
  for (const Case& c : cases) EXPECT_STREQ(scsi_cname(c.cmd, table.data()), c.name);
  EXPECT_STREQ(scsi_cname(0x12, nullptr), "<unknown>");
}

}  // namespace
}  // namespace scsa_test
