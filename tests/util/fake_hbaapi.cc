/*
 * Answers the HBA API calls from the global model, which a test fills beforehand and reads
 * afterwards. Adapters are opened by name, and the handle given out leads later calls back to the
 * same model entry. Statuses scripted in the model take the place of real failures, while loads,
 * frees, opens, closes and the room offered by adapter-wide mapping queries are recorded. Both
 * mapping queries share one helper for the entry count. The model has no lock and keeps its state
 * until a test replaces it.
 */
#include "tests/util/fake_hbaapi.h"

#include <cstdio>
#include <cstring>

namespace fakehba {

Model model;

// Most significant byte first: wwn(1) sets only wwn[7].
HBA_WWN wwn(uint64_t v) {
  HBA_WWN w{};
  for (int i = 7; i >= 0; --i, v >>= 8) w.wwn[i] = uint8_t(v);
  return w;
}

namespace {

// A handle is the index plus one, so 0 is never valid, and the pointer holds only until
// model.adapters changes.
Adapter* by_handle(HBA_HANDLE h) {
  return h >= 1 && h <= model.adapters.size() ? &model.adapters[h - 1] : nullptr;
}

template <class Mapping, class Entry>
HBA_STATUS fill(Mapping* m, const std::vector<Entry>& entries) {
  const HBA_UINT32 room = m->NumberOfEntries;
  // Set before the size check so that the caller learns how much room to bring: 70 entries against
  // room for 64 give 70 back and copy nothing.
  m->NumberOfEntries = HBA_UINT32(entries.size());
  if (entries.size() > room) return HBA_STATUS_ERROR_MORE_DATA;
  for (size_t i = 0; i < entries.size(); ++i) m->entry[i] = entries[i];
  return HBA_STATUS_OK;
}

}  // namespace

}  // namespace fakehba

using fakehba::model;

extern "C" {

HBA_STATUS HBA_LoadLibrary() {
  ++model.loads;
  return model.load_status;
}

HBA_STATUS HBA_FreeLibrary() {
  ++model.frees;
  return HBA_STATUS_OK;
}

HBA_UINT32 HBA_GetNumberOfAdapters() { return HBA_UINT32(model.adapters.size()); }

HBA_STATUS HBA_GetAdapterName(HBA_UINT32 index, char* name) {
  if (index >= model.adapters.size()) return HBA_STATUS_ERROR_ILLEGAL_INDEX;
  const fakehba::Adapter& a = model.adapters[index];
  if (a.name_status != HBA_STATUS_OK) return a.name_status;
  std::snprintf(name, 256, "%s", a.name.c_str());
  return HBA_STATUS_OK;
}

HBA_HANDLE HBA_OpenAdapter(char* name) {
  for (size_t i = 0; i < model.adapters.size(); ++i) {
    if (model.adapters[i].name != name || model.adapters[i].open_fails) continue;
    // Only successful opens count, so a test can compare opens with closes.
    ++model.opens;
    return HBA_HANDLE(i + 1);
  }
  return 0;
}

void HBA_CloseAdapter(HBA_HANDLE) { ++model.closes; }

HBA_STATUS HBA_GetAdapterAttributes(HBA_HANDLE h, HBA_ADAPTERATTRIBUTES* out) {
  const fakehba::Adapter* a = fakehba::by_handle(h);
  if (a == nullptr) return HBA_STATUS_ERROR_INVALID_HANDLE;
  if (a->attributes_status != HBA_STATUS_OK) return a->attributes_status;
  *out = a->attributes;
  return HBA_STATUS_OK;
}

HBA_STATUS HBA_GetAdapterPortAttributes(HBA_HANDLE h, HBA_UINT32 port, HBA_PORTATTRIBUTES* out) {
  const fakehba::Adapter* a = fakehba::by_handle(h);
  if (a == nullptr || port >= a->ports.size()) return HBA_STATUS_ERROR_ILLEGAL_INDEX;
  if (a->ports[port].status != HBA_STATUS_OK) return a->ports[port].status;
  *out = a->ports[port].attributes;
  return HBA_STATUS_OK;
}

HBA_STATUS HBA_GetDiscoveredPortAttributes(HBA_HANDLE h, HBA_UINT32 port, HBA_UINT32 index,
                                           HBA_PORTATTRIBUTES* out) {
  const fakehba::Adapter* a = fakehba::by_handle(h);
  if (a == nullptr || port >= a->ports.size() || index >= a->ports[port].discovered.size())
    return HBA_STATUS_ERROR_ILLEGAL_INDEX;
  *out = a->ports[port].discovered[index];
  return HBA_STATUS_OK;
}

HBA_UINT32 HBA_GetVendorLibraryAttributes(HBA_UINT32 index, HBA_LIBRARYATTRIBUTES* out) {
  *out = {};
  std::snprintf(out->VName, sizeof out->VName, "Fake vendor %u", unsigned(index));
  std::snprintf(out->VVersion, sizeof out->VVersion, "9.9");
  std::snprintf(out->LibPath, sizeof out->LibPath, "/usr/lib/libfake.so");
  return 2;
}

HBA_STATUS HBA_GetFcpTargetMapping(HBA_HANDLE h, HBA_FCPTARGETMAPPING* m) {
  fakehba::Adapter* a = fakehba::by_handle(h);
  if (a == nullptr) return HBA_STATUS_ERROR_INVALID_HANDLE;
  // Noted before fill, which overwrites the count.
  model.mapping_rooms.push_back(m->NumberOfEntries);
  const HBA_STATUS s = fakehba::fill(m, a->mappings);
  // The second query still runs fill first, so a scripted failure can come back with the entries
  // already copied. Queries with a bad handle are not counted.
  return ++a->mapping_queries == 2 && a->second_mapping_status != HBA_STATUS_OK ? a->second_mapping_status : s;
}

HBA_STATUS HBA_GetFcpTargetMappingV2(HBA_HANDLE h, HBA_WWN port, HBA_FCPTARGETMAPPINGV2* m) {
  fakehba::Adapter* a = fakehba::by_handle(h);
  if (a == nullptr) return HBA_STATUS_ERROR_INVALID_HANDLE;
  for (fakehba::Port& p : a->ports) {
    if (std::memcmp(p.attributes.PortWWN.wwn, port.wwn, 8) != 0) continue;
    if (p.v2_status != HBA_STATUS_OK) return p.v2_status;
    return fakehba::fill(m, p.mappings_v2);
  }
  return HBA_STATUS_ERROR_ILLEGAL_WWN;
}

}  // extern "C"
