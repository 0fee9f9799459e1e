// Names of opcodes, packet reasons, status bytes and device types, for
// trace lines.
#include <array>

#include "platform/scsa/internal.h"

namespace {

// The codes have gaps, so these tables are searched by value rather than indexed.
struct CodeName {
  uint8_t code;
  const char* name;
};

constexpr CodeName kReasons[] = {
    {CMD_CMPLT, "cmplt"},         {CMD_INCOMPLETE, "incomplete"}, {CMD_DMA_DERR, "dma_derr"},
    {CMD_TRAN_ERR, "tran_err"},   {CMD_RESET, "reset"},           {CMD_ABORTED, "aborted"},
    {CMD_TIMEOUT, "timeout"},     {CMD_DATA_OVR, "data_ovr"},     {CMD_CMD_OVR, "cmd_ovr"},
    {CMD_STS_OVR, "sts_ovr"},     {CMD_DEV_GONE, "dev_gone"},
};

// Matched on the whole byte: a status with extra bits set is not found.
constexpr CodeName kStatuses[] = {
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
};

// Peripheral device types 0x00-0x1F, counted by the compiler: a missing
// comma joins two names and fails the count below.
constexpr const char* kDeviceTypes[] = {
    "Direct Access",        "Sequential Access",     "Printer",
    "Processor",            "Write-Once",            "CD-ROM",
    "Scanner",              "Optical",               "Medium Changer",
    "Communications",       "Graphic Arts (A)",      "Graphic Arts (B)",
    "Array Controller",     "Enclosure Services",    "Simplified Direct Access",
    "Optical Card",         "Bridge",                "Object Storage",
    "Automation Interface", "Reserved (0x13)",       "Reserved (0x14)",
    "Reserved (0x15)",      "Reserved (0x16)",       "Reserved (0x17)",
    "Reserved (0x18)",      "Reserved (0x19)",       "Reserved (0x1A)",
    "Reserved (0x1B)",      "Reserved (0x1C)",       "Reserved (0x1D)",
    "Well-Known LUN",       "Unknown Type",
};
// The count also fixes the range of scsi_dname: the last valid index is 0x1F.
static_assert(std::size(kDeviceTypes) == 0x20);

// The array size is deduced, so a new entry needs no count changed. The first match wins, and a
// code not listed gives the caller's placeholder, so the trace lines get no null.
template <size_t N>
const char* lookup(const CodeName (&table)[N], uint8_t code, const char* none) {
  for (const CodeName& e : table) {
    if (e.code == code) return e.name;
  }
  return none;
}

}  // namespace

// The table is indexed directly by opcode and carries no length, so it must reach at least the
// opcode asked for, up to 255. A null table, a null entry and an empty name all give the
// placeholder.
const char* scsi_cname(uint8_t cmd, const char* const* cmdvec) {
  if (cmdvec == nullptr || cmdvec[cmd] == nullptr || cmdvec[cmd][0] == '\0') return "<unknown>";
  return cmdvec[cmd];
}

const char* scsi_rname(uint8_t reason) { return lookup(kReasons, reason, "<unknown reason>"); }

const char* scsi_sname(uint8_t status) { return lookup(kStatuses, status, "<unknown status>"); }

// Expects the bare device type: 1 gives "Sequential Access", while 0x61, the same type with higher
// bits set, is out of range and gives the placeholder. Negative values are refused before the
// cast, which would turn them into huge indexes.
const char* scsi_dname(int dtype) {
  if (dtype < 0 || static_cast<size_t>(dtype) >= std::size(kDeviceTypes)) return "<unknown type>";
  return kDeviceTypes[static_cast<size_t>(dtype)];
}
