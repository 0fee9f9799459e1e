// Tape drive models the emulator can stand in for: the identity a model
// reports (vendor and product identification) and what differs between
// models in the drive (the densities it reports and writes, the vendor
// page 0x23 density byte, the SAS transport).
//
// The product identifications are those the driver's model table knows;
// the emulator itself attaches no meaning to them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emul/device.h"
#include "emul/tape_drive.h"

namespace emul {

struct DriveModel {
  const char* product;         // INQUIRY product identification
  const char* vendor;
  uint8_t density;             // the density it writes
  std::vector<uint8_t> reads;  // the densities REPORT DENSITY SUPPORT lists, newest first
  bool sas = false;            // seen over SAS (NAA designators of protocol 6)
  bool enterprise = false;     // keeps its dump in buffer 0, announced at sense byte 18 bit 5
                               // (the others: buffer 1, byte 21 bit 1)
};

// Every model, in the order of the driver's model table.
std::span<const DriveModel> drive_models();
// The model of a product identification; none when it is not a tape model.
const DriveModel* find_drive_model(std::string_view product);

// The identity of a drive of `model` with `serial`; a SAS model gets
// world wide names of protocol 6.
Identity model_identity(const DriveModel& model, const std::string& serial);
// The drive options of `model`: its densities, where it keeps its dump
// and, on SAS, block lengths that are multiples of 4.
TapeOptions model_options(const DriveModel& model, TapeOptions base = {});

}  // namespace emul
