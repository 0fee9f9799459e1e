// The inventory of the host's Fibre Channel adapters through the HBA API:
// adapters, their ports and the HBA instance of each port in the device
// tree, the vendor libraries, the FCP target mappings and the discovered
// ports.
#include "util/hba_inventory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "host/spawn.h"
#include "platform/devinfo/devinfo.h"
#include "util/dalvorin.h"
#include "util/scratch.h"

AllHbaInfo all_hba_info;

namespace {

constexpr const char* kCfgOut = ".cfg.out";
constexpr uint32_t kFirstMappings = 64;  // room of the first adapter-wide query
// Counts a vendor library reports are bounded before anything is sized by
// them.
constexpr uint32_t kMaxPorts = 256;
constexpr uint32_t kMaxEntries = 65536;

// The attachment-point listing of the releases that have one, for the
// walk: what it printed, in the scratch file.
std::optional<ScratchFile> g_cfg_out;

bool release_has_attachment_points() {
  return std::strcmp(hostinfo.release, "5.10") == 0 || std::strcmp(hostinfo.release, "5.11") == 0;
}

void list_attachment_points() {
  g_cfg_out.emplace(kCfgOut);
  if (!g_cfg_out->ok()) return;
  host::SpawnOptions o;
  o.out_fd = g_cfg_out->fd();
  host::run({devinfo::rooted("/usr/sbin/cfgadm"), "-v", "-s",
             "match=partial,select=type(fc),noheadings,cols=ap_id,cols2=physid"},
            o);
}

// The text before the last '/' of `path`; nullopt when it has none.
std::optional<std::string> up(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return path.substr(0, slash);
}

// The HBA instance of an adapter port from its OS device name: the
// adapter's node by that name, else (where the release has attachment
// points) the node the attachment point of the port's controller names.
int32_t port_instance(const char* driver, const HBA_PORTATTRIBUTES& port) {
  const std::string os_name = field_text(port.OSDeviceName);
  const std::string cut = os_name.substr(0, os_name.find(':'));
  int32_t instance = get_phys_path(-1, driver, cut.c_str());
  if (instance != -1 || !release_has_attachment_points() || !g_cfg_out || !g_cfg_out->ok())
    return instance;
  const size_t slash = cut.rfind('/');
  const size_t c = cut.find('c', slash == std::string::npos ? 0 : slash + 1);
  if (c == std::string::npos) return instance;
  const std::string controller = cut.substr(c);
  const std::vector<std::string> lines = g_cfg_out->lines();
  for (size_t k = 0; k < lines.size(); ++k) {
    // The line of that controller's attachment point: its name, then a
    // blank or the line's end (c5 is not c50).
    const std::string& line = lines[k];
    if (line.compare(0, controller.size(), controller) != 0 ||
        (line.size() > controller.size() && std::strchr(" \t\n", line[controller.size()]) == nullptr))
      continue;
    if (k + 1 < lines.size()) {
      if (const std::optional<std::string> adapter = up(lines[k + 1]))
        instance = get_phys_path(-1, driver, adapter->c_str());
    }
    break;
  }
  return instance;
}

// A target mapping with room for `n` entries, its entry count set.
template <class Mapping>
std::unique_ptr<Mapping, void (*)(void*)> mapping_for(uint32_t n) {
  const size_t bytes = sizeof(Mapping) + (n > 1 ? n - 1 : 0) * sizeof(Mapping::entry[0]);
  auto* m = static_cast<Mapping*>(calloc(1, bytes));
  if (m != nullptr) m->NumberOfEntries = n;
  return {m, free};
}

bool same_wwn(const HBA_WWN& a, const HBA_WWN& b) { return std::memcmp(a.wwn, b.wwn, sizeof a.wwn) == 0; }

void add_mapping(AdapterRecord& a, const HBA_SCSIID& scsi, const HBA_FCPID& fcp) {
  a.mappings.push_back({scsi, fcp});
  a.mapping_paths.emplace_back();
}

// The adapter-wide mappings: sized by a first query, read by a second.
void read_mappings(HBA_HANDLE handle, AdapterRecord& a) {
  auto first = mapping_for<HBA_FCPTARGETMAPPING>(kFirstMappings);
  if (first == nullptr) return;
  HBA_GetFcpTargetMapping(handle, first.get());
  const uint32_t n = std::min(first->NumberOfEntries, kMaxEntries);
  if (n == 0) return;
  auto all = mapping_for<HBA_FCPTARGETMAPPING>(n);
  if (all == nullptr) return;
  const HBA_STATUS status = HBA_GetFcpTargetMapping(handle, all.get());
  if (status != HBA_STATUS_OK) {
    if (verbose) std::fprintf(stderr, "failure of HBA_GetFcpTargetMapping, status=%d\n", int(status));
    return;
  }
  for (uint32_t e = 0; e < std::min(all->NumberOfEntries, n); ++e)
    add_mapping(a, all->entry[e].ScsiId, all->entry[e].FcpId);
}

// The mappings seen through adapter port `port` that lead to `remote`,
// appended to the adapter's list.
void read_port_mappings(HBA_HANDLE handle, AdapterRecord& a, const HBA_WWN& port,
                        const HBA_WWN& remote) {
  auto probe = mapping_for<HBA_FCPTARGETMAPPINGV2>(1);
  if (probe == nullptr) return;
  HBA_STATUS status = HBA_GetFcpTargetMappingV2(handle, port, probe.get());
  if (status != HBA_STATUS_OK && status != HBA_STATUS_ERROR_MORE_DATA) {
    if (verbose) std::fprintf(stderr, "failure of HBA_GetFcpTargetMappingV2, status=%d\n", int(status));
    return;
  }
  const uint32_t n = std::min(probe->NumberOfEntries, kMaxEntries);
  if (n == 0) return;
  auto all = mapping_for<HBA_FCPTARGETMAPPINGV2>(n);
  if (all == nullptr) return;
  status = HBA_GetFcpTargetMappingV2(handle, port, all.get());
  if (status != HBA_STATUS_OK) {
    if (verbose) std::fprintf(stderr, "failure of HBA_GetFcpTargetMappingV2, status=%d\n", int(status));
    return;
  }
  for (uint32_t e = 0; e < std::min(all->NumberOfEntries, n); ++e)
    if (same_wwn(all->entry[e].FcpId.PortWWN, remote)) add_mapping(a, all->entry[e].ScsiId, all->entry[e].FcpId);
}

void read_discovered(HBA_HANDLE handle, AdapterRecord& a, uint32_t j) {
  PortRecord& p = a.ports[j];
  p.discovered.assign(std::min(p.attributes.NumberofDiscoveredPorts, kMaxEntries), HBA_PORTATTRIBUTES{});
  uint32_t k = 0;
  while (k < p.discovered.size() &&
         HBA_GetDiscoveredPortAttributes(handle, j, k, &p.discovered[k]) == HBA_STATUS_OK)
    ++k;
  for (uint32_t d = 0; d < k; ++d) {
    const HBA_WWN& remote = p.discovered[d].PortWWN;
    bool mapped = false;
    for (const MappingEntry& m : a.mappings) mapped = mapped || same_wwn(m.FcpId.PortWWN, remote);
    if (!mapped) read_port_mappings(handle, a, p.attributes.PortWWN, remote);
  }
  p.discovered_count = k;
}

// A port still without its HBA instance takes the adapter's node two
// levels above the first mapping name that leads to one.
void instance_from_mappings(AdapterRecord& a, PortRecord& p) {
  for (const MappingEntry& m : a.mappings) {
    const std::string name = field_text(m.ScsiId.OSDeviceName);
    if (name.empty()) continue;
    const std::optional<std::string> target = up(name);
    const std::optional<std::string> adapter = target ? up(*target) : std::nullopt;
    if (!adapter) continue;
    const int instance = get_phys_path(-1, a.attributes.DriverName, adapter->c_str());
    if (instance != -1) {
      p.hba_instance = instance;
      return;
    }
  }
}

void no_adapter() {
  if (verbose) std::fprintf(stderr, "Not have adapter!\n");
}

}  // namespace

uint64_t convertWWName(const HBA_WWN& name) {
  uint64_t v = 0;
  for (uint8_t b : name.wwn) v = v << 8 | b;
  return v;
}

int load_lib() {
  if (HBA_LoadLibrary() == HBA_STATUS_OK) return 0;
  if (verbose) std::perror("HBA_LoadLibrary error!\n");
  return -1;
}

int free_lib() {
  if (HBA_FreeLibrary() != HBA_STATUS_OK) {
    if (verbose) std::perror("HBA_FreeLibrary error\n");
    return -1;
  }
  if (verbose) std::printf("HBA_FreeLibrary\n");
  return 0;
}

int get_hba_wwname() {
  const HBA_UINT32 n = HBA_GetNumberOfAdapters();
  all_hba_info.count = int(n);
  if (n == 0) {
    no_adapter();
    return -1;
  }
  if (release_has_attachment_points()) list_attachment_points();
  all_hba_info.adapters.assign(n, AdapterRecord{});
  for (HBA_UINT32 i = 0; i < n; ++i) {
    AdapterRecord& a = all_hba_info.adapters[i];
    char name[1024] = {};  // the library's names hold up to 256 characters
    const HBA_STATUS status = HBA_GetAdapterName(i, name);
    if (status != HBA_STATUS_OK) {
      if (verbose) std::fprintf(stderr, "Failure of HBA_GetAdapterName: %d\n", int(status));
      continue;
    }
    name[sizeof name - 1] = '\0';
    a.name = name;
    const HBA_HANDLE handle = HBA_OpenAdapter(name);
    if (handle == 0) {
      if (verbose) {
        std::fprintf(stderr, "Failure of HBA_OpenAdapter\n");
        std::perror("HBA_OpenAdapter");
      }
      continue;
    }
    const HBA_STATUS got = HBA_GetAdapterAttributes(handle, &a.attributes);
    a.attributes.DriverName[sizeof a.attributes.DriverName - 1] = '\0';
    if (got != HBA_STATUS_OK) {
      if (verbose) std::fprintf(stderr, "Failure of HBA_GetAdapterAttributes:%d\n", int(got));
      a.attributes = {};
      HBA_CloseAdapter(handle);
      continue;
    }
    a.port_count = std::min(a.attributes.NumberOfPorts, kMaxPorts);
    a.ports.assign(a.port_count, PortRecord{});
    for (uint32_t j = 0; j < a.port_count; ++j) {
      const HBA_STATUS ps = HBA_GetAdapterPortAttributes(handle, j, &a.ports[j].attributes);
      if (ps != HBA_STATUS_OK) {
        if (verbose)
          std::fprintf(stderr, "Failure of HBA_GetAdapterPortAttributes for j=%d,status=%d\n", int(j), int(ps));
        a.ports[j].attributes = {};
        break;
      }
      a.ports[j].hba_instance = port_instance(a.attributes.DriverName, a.ports[j].attributes);
    }
    HBA_CloseAdapter(handle);
  }
  g_cfg_out.reset();
  ScratchFile::remove(kCfgOut);
  return 0;
}

int get_more_hba_info() {
  if (all_hba_info.count == 0) {
    no_adapter();
    return -1;
  }
  for (size_t i = 0; i < all_hba_info.adapters.size(); ++i) {
    AdapterRecord& a = all_hba_info.adapters[i];
    const HBA_HANDLE handle = HBA_OpenAdapter(a.name.data());
    if (handle == 0) {
      if (verbose) {
        std::fprintf(stderr, "Failure of HBA_OpenAdapter\n");
        std::perror("HBA_OpenAdapter");
      }
      continue;
    }
    HBA_GetVendorLibraryAttributes(HBA_UINT32(i), &a.library);
    read_mappings(handle, a);
    for (uint32_t j = 0; j < a.ports.size(); ++j) read_discovered(handle, a, j);
    HBA_CloseAdapter(handle);
  }
  for (AdapterRecord& a : all_hba_info.adapters)
    for (PortRecord& p : a.ports)
      if (p.hba_instance == -1) instance_from_mappings(a, p);
  return 0;
}
