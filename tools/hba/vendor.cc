// The test vendor HBA library: the entry points the HBA API library calls
// (registered by HBA_RegisterLibraryV2, or HBA_RegisterLibrary by an older
// API library), reporting the Fibre Channel adapters of the emulated
// library (fabric.h).  Its adapters, ports and mappings are read at
// HBA_LoadLibrary; handles are the adapter's index + 1.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <hbaapi.h>
#include <vendorhbaapi.h>

#include "tools/hba/fabric.h"

namespace {

// Filled by load_library, emptied by free_library and read by all the queries between. Handles are
// positions in its adapter list, so they mean something only for the load they were opened under.
fabric::Fabric g_fabric;

constexpr HBA_PORTSPEED kSpeed8G = 16;  // the standard's 8 GBit/sec

// Most significant byte first, whatever the machine's byte order: 0x500507630F5A0001 puts 0x50 in
// wwn[0] and 0x01 in wwn[7].
void put_wwn(HBA_WWN* out, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) out->wwn[i] = uint8_t(v);
}

// N is deduced from the array, so the field's own size bounds the copy: longer text is cut and the
// result always ends in a null. Passing s as an argument, not as the format, keeps a percent sign
// in it literal.
template <size_t N>
void put_text(char (&out)[N], const std::string& s) {
  std::snprintf(out, N, "%s", s.c_str());
}

// Null for handle 0 and for handles past the list, which callers turn into the invalid-handle
// status. The pointer is good until g_fabric is next loaded or freed.
const fabric::Adapter* adapter_of(HBA_HANDLE handle) {
  return handle >= 1 && handle <= g_fabric.adapters.size() ? &g_fabric.adapters[handle - 1] : nullptr;
}

// The port attributes the adapter's port and its remote ports share.
void online_port(HBA_PORTATTRIBUTES* p, uint64_t wwnn, uint64_t wwpn, uint32_t fc_id) {
  *p = {};
  put_wwn(&p->NodeWWN, wwnn);
  put_wwn(&p->PortWWN, wwpn);
  p->PortFcId = fc_id;
  p->PortType = HBA_PORTTYPE_NPORT;
  p->PortState = HBA_PORTSTATE_ONLINE;
  p->PortSupportedClassofService = 3;
  p->PortSupportedSpeed = kSpeed8G;
  p->PortSpeed = kSpeed8G;
  p->PortMaxFrameSize = 2048;
}

HBA_UINT32 get_version() { return HBA_LIBVERSION; }

HBA_STATUS load_library() {
  std::string error;
  // fabric::load empties its output before reading, so a failed load leaves no adapters from an
  // earlier one. With no description named it succeeds and the library reports zero adapters.
  if (fabric::load(&g_fabric, &error)) return HBA_STATUS_OK;
  std::fprintf(stderr, "emulfc: %s\n", error.c_str());
  return HBA_STATUS_ERROR;
}

HBA_STATUS free_library() {
  g_fabric = {};
  return HBA_STATUS_OK;
}

HBA_UINT32 number_of_adapters() { return HBA_UINT32(g_fabric.adapters.size()); }

HBA_STATUS adapter_name(HBA_UINT32 index, char* name) {
  if (index >= g_fabric.adapters.size()) return HBA_STATUS_ERROR_ILLEGAL_INDEX;
  // The interface passes no buffer size; 256 is the room assumed at name, terminator included.
  std::snprintf(name, 256, "%s", g_fabric.adapters[index].name.c_str());
  return HBA_STATUS_OK;
}

HBA_HANDLE open_adapter(char* name) {
  // The name must match in full what adapter_name gave out; the first match wins. Adding 1 keeps
  // the first adapter's handle apart from HBA_HANDLE_INVALID, which is 0.
  for (size_t i = 0; i < g_fabric.adapters.size(); ++i)
    if (g_fabric.adapters[i].name == name) return HBA_HANDLE(i + 1);
  return HBA_HANDLE_INVALID;
}

// Opening allocates nothing, so there is nothing to release, and a handle still resolves after it
// is closed.
void close_adapter(HBA_HANDLE) {}

HBA_STATUS adapter_attributes(HBA_HANDLE handle, HBA_ADAPTERATTRIBUTES* at) {
  const fabric::Adapter* a = adapter_of(handle);
  if (a == nullptr) return HBA_STATUS_ERROR_INVALID_HANDLE;
  *at = {};
  put_text(at->Manufacturer, "Mirvane emulation");
  // Sixteen hexadecimal digits and the terminator. The serial number is the port name, so it
  // differs between adapters as far as their port names do.
  char serial[17];
  std::snprintf(serial, sizeof serial, "%016llX", static_cast<unsigned long long>(a->wwpn));
  put_text(at->SerialNumber, serial);
  put_text(at->Model, "EFC-8");
  put_text(at->ModelDescription, "Emulated 8 Gb Fibre Channel adapter");
  put_wwn(&at->NodeWWN, a->wwnn);
  put_text(at->NodeSymbolicName, "EFC-8 " + a->driver + std::to_string(a->instance));
  put_text(at->HardwareVersion, "1.0");
  put_text(at->DriverVersion, "1.0.0");
  put_text(at->OptionROMVersion, "1.00");
  put_text(at->FirmwareVersion, "2.1.0");
  at->VendorSpecificID = 0x4d56;
  at->NumberOfPorts = 1;
  put_text(at->DriverName, a->driver);
  return HBA_STATUS_OK;
}

HBA_STATUS port_attributes(HBA_HANDLE handle, HBA_UINT32 port, HBA_PORTATTRIBUTES* p) {
  const fabric::Adapter* a = adapter_of(handle);
  if (a == nullptr) return HBA_STATUS_ERROR_INVALID_HANDLE;
  // Each adapter has exactly one port, in step with NumberOfPorts above, so 0 is the only valid
  // index.
  if (port != 0) return HBA_STATUS_ERROR_ILLEGAL_INDEX;
  // This clears the whole structure first, so the names and the count have to be set after it.
  online_port(p, a->wwnn, a->wwpn, a->fc_id);
  put_text(p->PortSymbolicName, "EFC-8 port 0 " + a->driver + std::to_string(a->instance));
  put_text(p->OSDeviceName, a->os_device_name);
  // The upper bound for the index that discovered_port accepts.
  p->NumberofDiscoveredPorts = HBA_UINT32(a->discovered.size());
  return HBA_STATUS_OK;
}

HBA_STATUS discovered_port(HBA_HANDLE handle, HBA_UINT32 port, HBA_UINT32 index, HBA_PORTATTRIBUTES* p) {
  const fabric::Adapter* a = adapter_of(handle);
  if (a == nullptr) return HBA_STATUS_ERROR_INVALID_HANDLE;
  if (port != 0 || index >= a->discovered.size()) return HBA_STATUS_ERROR_ILLEGAL_INDEX;
  const fabric::RemotePort& r = a->discovered[index];
  // As in port_attributes, the shared part goes first because it clears the structure. The device
  // name and the discovered count stay empty and zero for a remote port.
  online_port(p, r.wwnn, r.wwpn, r.fc_id);
  put_text(p->PortSymbolicName, r.symbolic_name);
  return HBA_STATUS_OK;
}

// Fills the entries that fit; the count says how many there are, with the
// more-data status when they did not all fit.
template <class Mapping, class Fill>
HBA_STATUS fill_mapping(const fabric::Adapter& a, Mapping* m, Fill fill) {
  // NumberOfEntries is both input and output: the caller's room is saved here before the total
  // replaces it. With room for 2 and 3 mappings, the caller gets 3 back with the more-data status
  // and knows the size to ask for next.
  const HBA_UINT32 room = m->NumberOfEntries;
  const HBA_UINT32 n = HBA_UINT32(a.mappings.size());
  m->NumberOfEntries = n;
  if (n > room) return HBA_STATUS_ERROR_MORE_DATA;
  for (HBA_UINT32 e = 0; e < n; ++e) {
    const fabric::Mapping& f = a.mappings[e];
    auto& entry = m->entry[e];
    // Both entry types have the ScsiId and FcpId parts set below. Clearing comes first and fill
    // last, so what fill adds is kept.
    entry = {};
    put_text(entry.ScsiId.OSDeviceName, f.os_device_name);
    entry.ScsiId.ScsiBusNumber = f.bus;
    entry.ScsiId.ScsiTargetNumber = f.target;
    entry.ScsiId.ScsiOSLun = f.lun;
    entry.FcpId.FcId = f.fc_id;
    put_wwn(&entry.FcpId.NodeWWN, f.wwnn);
    put_wwn(&entry.FcpId.PortWWN, f.wwpn);
    entry.FcpId.FcpLun = HBA_UINT64(f.fcp_lun);
    fill(entry, f);
  }
  return HBA_STATUS_OK;
}

HBA_STATUS target_mapping(HBA_HANDLE handle, HBA_FCPTARGETMAPPING* m) {
  const fabric::Adapter* a = adapter_of(handle);
  if (a == nullptr) return HBA_STATUS_ERROR_INVALID_HANDLE;
  // The older entry has no field beyond the shared ones, so the fill does nothing.
  return fill_mapping(*a, m, [](HBA_FCPSCSIENTRY&, const fabric::Mapping&) {});
}

HBA_STATUS target_mapping_v2(HBA_HANDLE handle, HBA_WWN port, HBA_FCPTARGETMAPPINGV2* m) {
  const fabric::Adapter* a = adapter_of(handle);
  if (a == nullptr) return HBA_STATUS_ERROR_INVALID_HANDLE;
  HBA_WWN own;
  put_wwn(&own, a->wwpn);
  // The caller names the port by its port name, compared byte by byte in the same order put_wwn
  // writes; the adapter's node name is not accepted.
  if (std::memcmp(own.wwn, port.wwn, sizeof own.wwn) != 0) return HBA_STATUS_ERROR_ILLEGAL_WWN;
  return fill_mapping(*a, m, [](HBA_FCPSCSIENTRYV2& e, const fabric::Mapping& f) {
    // The identifier is text, "naa." and sixteen lower-case digits of the device's node name, such
    // as naa.500507630f5a0001.
    std::snprintf(e.LUID.buffer, sizeof e.LUID.buffer, "naa.%016llx", static_cast<unsigned long long>(f.wwnn));
  });
}

HBA_UINT32 library_attributes(HBA_LIBRARYATTRIBUTES* attr) {
  *attr = {};
  attr->final = 1;
  put_text(attr->VName, "Mirvane emulation");
  put_text(attr->VVersion, "1.0");
  // The same version number as get_version returns, so the two ways of asking agree.
  return HBA_LIBVERSION;
}

// A template because the two tables are distinct types that share these member names; entries
// found only in the newer table are set by its own registration function.
template <class Table>
void fill_common(Table* t) {
  t->GetVersionHandler = get_version;
  t->LoadLibraryHandler = load_library;
  t->FreeLibraryHandler = free_library;
  t->GetNumberOfAdaptersHandler = number_of_adapters;
  t->GetAdapterNameHandler = adapter_name;
  t->OpenAdapterHandler = open_adapter;
  t->CloseAdapterHandler = close_adapter;
  t->GetAdapterAttributesHandler = adapter_attributes;
  t->GetAdapterPortAttributesHandler = port_attributes;
  t->GetDiscoveredPortAttributesHandler = discovered_port;
  t->GetFcpTargetMappingHandler = target_mapping;
}

}  // namespace

// Exported by name even when the library is built with hidden symbols, since the API library looks
// it up after loading. Clearing the table first leaves null each handler not provided here.
extern "C" __attribute__((visibility("default"))) HBA_STATUS HBA_RegisterLibraryV2(HBA_ENTRYPOINTSV2* t) {
  *t = {};
  fill_common(t);
  t->GetFcpTargetMappingV2Handler = target_mapping_v2;
  t->GetVendorLibraryAttributesHandler = library_attributes;
  return HBA_STATUS_OK;
}

// The older table gets the common handlers alone, so mappings are reached through target_mapping,
// without the port name check or the identifier.
extern "C" __attribute__((visibility("default"))) HBA_STATUS HBA_RegisterLibrary(HBA_ENTRYPOINTS* t) {
  *t = {};
  fill_common(t);
  return HBA_STATUS_OK;
}
