/*
 * Keeps a fixed table of tape drive models and turns an entry into the settings an emulated drive
 * starts from. A caller finds an entry by its product string or walks the whole table, then passes
 * it to model_identity for what the drive says it is and to model_options for how it behaves. The
 * table is constant, so the pointers and the span handed out all refer to the same entries.
 */
#include "emul/drive_models.h"

#include <functional>

namespace emul {
namespace {

// Densities by generation, newest first.
const std::vector<uint8_t> kLto1 = {0x40};
const std::vector<uint8_t> kLto2 = {0x42, 0x40};
const std::vector<uint8_t> kLto3 = {0x44, 0x42, 0x40};
const std::vector<uint8_t> kLto4 = {0x46, 0x44, 0x42, 0x40};
const std::vector<uint8_t> kLto5 = {0x58, 0x46, 0x44, 0x42, 0x40};
const std::vector<uint8_t> kLto6 = {0x5A, 0x58, 0x46, 0x44, 0x42, 0x40};

// The rows copy the lists above, which therefore have to be defined first: objects of one source
// file are initialised in the order they are written. Flags left out are false, so a row ending in
// kLto1 is neither SAS nor enterprise.
const DriveModel kModels[] = {
    {"06251C01", "KOV", 0x28, {0x28}, false, true},
    {"06407B01", "KOV", 0x2C, {0x2C, 0x2A, 0x29, 0x00}, false, true},
    {"06407E01", "KOV", 0x2C, {0x2C, 0x2A, 0x29, 0x00}, false, true},
    {"06407H01", "KOV", 0x2C, {0x2C, 0x2A, 0x29, 0x00}, false, true},
    {"06419J1A", "KOV", 0x51, {0x51}, false, true},
    {"06419E05", "KOV", 0x72, {0x72, 0x71, 0x52, 0x51}, false, true},
    {"06419E06", "KOV", 0x73, {0x73, 0x72, 0x71, 0x53, 0x52, 0x51}, false, true},
    {"06419E07", "KOV", 0x74, {0x74, 0x73, 0x72, 0x54, 0x53, 0x52}, false, true},
    {"06419E08", "KOV", 0x75, {0x75, 0x74, 0x55, 0x54}, false, true},
    {"KVX7720-TD1", "KOV", 0x40, kLto1},
    {"ZEPHRAN-TD1", "ZEPHRAN", 0x40, kLto1},
    {"KVX7720-TD2", "KOV", 0x42, kLto2},
    {"ZEPHRAN-TD2", "ZEPHRAN", 0x42, kLto2},
    {"KVX7720-HH2", "KOV", 0x42, kLto2},
    {"ZEPHRAN-HH2", "ZEPHRAN", 0x42, kLto2},
    {"KVX7720-TD3", "KOV", 0x44, kLto3},
    {"ZEPHRAN-TD3", "ZEPHRAN", 0x44, kLto3},
    {"KVX7720-HH3", "KOV", 0x44, kLto3},
    {"ZEPHRAN-HH3", "ZEPHRAN", 0x44, kLto3},
    {"KVX7720-TD4", "KOV", 0x46, kLto4},
    {"ZEPHRAN-TD4", "ZEPHRAN", 0x46, kLto4},
    {"KVX7720-HH4", "KOV", 0x46, kLto4},
    {"ZEPHRAN-HH4", "ZEPHRAN", 0x46, kLto4},
    {"KVX7720-TD5", "KOV", 0x58, kLto5},
    {"ZEPHRAN-TD5", "ZEPHRAN", 0x58, kLto5},
    {"KVX7720-HH5", "KOV", 0x58, kLto5, true},
    {"ZEPHRAN-HH5", "ZEPHRAN", 0x58, kLto5, true},
    {"KVX7720-TD6", "KOV", 0x5A, kLto6},
    {"ZEPHRAN-TD6", "ZEPHRAN", 0x5A, kLto6},
    {"KVX7720-HH6", "KOV", 0x5A, kLto6, true},
    {"ZEPHRAN-HH6", "ZEPHRAN", 0x5A, kLto6, true},
};

}  // namespace

std::span<const DriveModel> drive_models() { return kModels; }

// Compares the whole string, case included, so a product field still padded with blanks finds
// nothing.
const DriveModel* find_drive_model(std::string_view product) {
  for (const DriveModel& m : kModels)
    if (product == m.product) return &m;
  return nullptr;
}

Identity model_identity(const DriveModel& model, const std::string& serial) {
  Identity id;
  id.vendor = model.vendor;
  id.product = model.product;
  id.revision = "B7Q1";
  id.serial = serial;
  id.device_type = 0x01;
  if (model.sas) {
    id.protocol = 6;
    // Only the low 32 bits of the hash enter, which leaves the upper half of the constant intact:
    // low bits of 0x10 give the node name 0x5000C50000000010 and a port name one higher.
    id.wwnn = 0x5000C50000000000ull | (std::hash<std::string>{}(serial) & 0xFFFFFFFF);
    id.wwpn = id.wwnn + 1;
  }
  return id;
}

TapeOptions model_options(const DriveModel& model, TapeOptions base) {
  base.density = model.density;
  base.medium_density = model.density;
  // The model's list replaces the densities in base; settings not assigned in this function pass
  // through.
  base.densities.clear();
  for (uint8_t d : model.reads) {
    DensityDescriptor dd;
    dd.primary = dd.secondary = d;
    dd.writable = true;
    dd.default_density = d == model.density;
    dd.on_medium = d == model.density;
    // The figures follow from the code: 0x46 is 70, which gives 10070 bits per mm, 7000000 MB and
    // the name DENS-70.
    dd.bits_per_mm = 10000u + d;
    dd.media_width = 127;
    dd.tracks = 512;
    dd.capacity_mb = 100000u * d;
    dd.organization = "KOVARRO";
    dd.name = "DENS-" + std::to_string(d);
    dd.description = std::string("density code ") + std::to_string(d);
    base.densities.push_back(dd);
  }
  if (model.sas) base.block_length_multiple = 4;
  if (model.enterprise) {  // the attention dump's mark, the dump in buffer 0
    base.dump_mark = {18, 0x20};
    base.dump_buffer = 0;
  }
  return base;
}

}  // namespace emul
