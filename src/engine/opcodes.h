// SCSI operation codes the driver's own logic tests for (the builders carry
// theirs in the builder table).
#pragma once

#include <cstdint>

constexpr uint8_t OP_TUR = 0x00;
constexpr uint8_t OP_REWIND = 0x01;
constexpr uint8_t OP_REQUEST_SENSE = 0x03;
constexpr uint8_t OP_READ = 0x08;
constexpr uint8_t OP_WRITE = 0x0A;
constexpr uint8_t OP_WRITE_FILEMARKS = 0x10;
constexpr uint8_t OP_SPACE = 0x11;
constexpr uint8_t OP_VERIFY = 0x13;
constexpr uint8_t OP_MODE_SELECT6 = 0x15;
constexpr uint8_t OP_ERASE = 0x19;
constexpr uint8_t OP_MODE_SENSE6 = 0x1A;
constexpr uint8_t OP_PREVENT = 0x1E;
constexpr uint8_t OP_LOCATE = 0x2B;
constexpr uint8_t OP_WRITE_BUFFER = 0x3B;
constexpr uint8_t OP_LOG_SENSE = 0x4D;
constexpr uint8_t OP_MODE_SELECT10 = 0x55;
constexpr uint8_t OP_MODE_SENSE10 = 0x5A;
constexpr uint8_t OP_SPACE_16 = 0x91;
constexpr uint8_t OP_LOCATE_16 = 0x92;
constexpr uint8_t OP_MAINTENANCE_IN = 0xA3;
