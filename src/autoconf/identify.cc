// Attach-time identification of drives and changers, and the LUN map of a
// SAN data gateway.
#include "src/autoconf/identify.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "src/access/builders.h"
#include "src/access/changer.h"
#include "src/core/log.h"
#include "src/access/mode_pages.h"
#include "src/core/models.h"
#include "src/core/registry.h"
#include "src/core/trace.h"

// ---------------------------------------------------------------------------
// Parsers.
// ---------------------------------------------------------------------------

namespace {

// The page length sits in byte 3, the last header byte, and the payload starts at byte 4.
constexpr size_t VPD_HEADER = 4;
constexpr uint32_t SERIAL_MAX = 32;  // characters serial and serial_cmp hold

// Models whose page 0x80 length counts four bytes beyond the serial number.
constexpr model_set serial_plus4 = set_cpf | model_codes({35});

// Designation descriptor fields.
constexpr uint8_t DESIG_T10 = 1;
constexpr uint8_t DESIG_NAA = 3;
// Protocol values are compared with the top four bits of descriptor byte 0, association values
// with bits 4 and 5 of byte 1.
constexpr uint8_t PROTO_FC = 0;
constexpr uint8_t PROTO_SAS = 6;
constexpr uint8_t ASSOC_LU = 0;
constexpr uint8_t ASSOC_PORT = 1;

// Where the form of an LTO drive lies in page 0xC0.
constexpr size_t C0_FORM_AT = 35;

}  // namespace

// The row index is what kov_vpd_c0_form returns, and read_lto_form uses it for both the form and
// the notice. Each notice is passed as a format string with one argument, the tag, so a new row
// needs exactly one %s. The form is two bare characters without a terminator: compare and copy it
// by length.
const lto_form_row kov_lto_forms[3] = {
    {{'h', 'l'}, "%s: LTO Version 2 drive\n"},
    {{'f', 'h'}, "%s: LTO Full height drive\n"},
    {{'h', 'h'}, "%s: LTO Half height drive\n"},
};

// Both lengths start from page byte 3 and are cut to the bytes received and to 32. With 20 bytes
// received and page[3] = 16, most models get {16, 16}, while a serial_plus4 model gets {12, 16}:
// serial loses the four extra bytes and serial_cmp keeps them.
vpd80_lengths kov_vpd80_lengths(uint8_t model_code, std::span<const uint8_t> page) {
  if (page.size() < VPD_HEADER) return {0, 0};
  const uint32_t avail = std::min<uint32_t>(uint32_t(page.size() - VPD_HEADER), SERIAL_MAX);
  // A length of 4 or less on a serial_plus4 model gives an empty serial; the test before the
  // subtraction keeps the unsigned value from wrapping.
  const uint32_t l = page[3];
  if (in_set(serial_plus4, model_code))
    return {std::min(l > 4 ? l - 4 : 0, avail), std::min(l, avail)};
  return {std::min(l, avail), std::min(l, avail)};
}

// ids comes in holding the defaults and is overwritten as descriptors match, so when two
// descriptors set the same field the later one decides.
vpd83_ids kov_vpd83_parse(std::span<const uint8_t> page, vpd83_ids ids) {
  if (page.size() < VPD_HEADER) return ids;
  // The walk ends at the length the page states or at the bytes received, whichever is smaller.
  const size_t end = std::min<size_t>(VPD_HEADER + page[3], page.size());
  // The condition guarantees that the four header bytes of a descriptor can be read before its
  // length is used.
  for (size_t at = VPD_HEADER; at + 4 <= end;) {
    const std::span<const uint8_t> d = page.subspan(at);
    const size_t n = d[3];
    if (at + 4 + n > end) break;  // a descriptor running past the page ends the walk
    // For example, d[0] = 0x61 and d[1] = 0x93 give protocol 6, association 1 and type 3: a SAS
    // port name, which sets iface_type to 3 and fills wwpn.
    const uint8_t proto = d[0] >> 4;
    const uint8_t assoc = (d[1] >> 4) & 0x03;
    const uint8_t type = d[1] & 0x0F;
    if (type == DESIG_T10) ids.iface_type = 1;
    if (type == DESIG_NAA && (proto == PROTO_FC || proto == PROTO_SAS)) {
      ids.iface_type = proto == PROTO_FC ? 2 : 3;
      // At most eight bytes go into the 64-bit name; a 16-byte designator contributes only its
      // first eight.
      const uint64_t name = get_be(d, 4, std::min<size_t>(n, 8));
      if (assoc == ASSOC_LU) ids.wwnn = name;
      if (assoc == ASSOC_PORT) ids.wwpn = name;
    }
    // The step is at least 4, so a descriptor of length zero still moves the walk forward.
    at += n + 4;
  }
  return ids;
}

int kov_vpd_c0_form(std::span<const uint8_t> page) {
  // Bytes 35 and 36 must both have been received, so the shortest usable page is 37 bytes.
  if (page.size() < C0_FORM_AT + 2) return -1;
  for (size_t i = 0; i < std::size(kov_lto_forms); ++i)
    if (std::memcmp(page.data() + C0_FORM_AT, kov_lto_forms[i].form, 2) == 0) return int(i);
  return -1;
}

namespace {
constexpr size_t LUN_LIST_HEADER = 8;
constexpr size_t LUN_ENTRY = 8;
}  // namespace

uint32_t kov_report_luns_count(std::span<const uint8_t> list) {
  if (list.size() < LUN_LIST_HEADER) return 0;
  // The first four bytes give the list length in bytes, not in entries. A stated length of 4096
  // means 512 entries, but a full buffer of 2072 bytes holds (2072 - 8) / 8 = 258, and 258 is
  // returned. A partial last entry is dropped by the division.
  const uint64_t listed = get_be(list, 0, 4) / LUN_ENTRY;
  return uint32_t(std::min<uint64_t>(listed, (list.size() - LUN_LIST_HEADER) / LUN_ENTRY));
}

// ---------------------------------------------------------------------------
// Identification.
// ---------------------------------------------------------------------------

namespace {

constexpr const char* SETUP_TAG = "_setup";
constexpr int TRIES = 3;
constexpr uint32_t INQ_ALLOC = 254;  // what every INQUIRY asks for
constexpr const char* MODEL14_REVISION = "2.10.0007";

// Runs `cmd` up to `tries` times, stopping at the first success; the
// result of the last attempt.  `failed` runs after each failed attempt.
template <typename Cmd, typename Failed>
int up_to(int tries, Cmd cmd, Failed failed) {
  // With tries at zero nothing runs and the result is 0.
  int rc = 0;
  for (int i = 0; i < tries; ++i) {
    rc = cmd();
    if (rc == 0) break;
    failed();
  }
  return rc;
}
template <typename Cmd>
int up_to(int tries, Cmd cmd) {
  return up_to(tries, cmd, [] {});
}

// The page bytes the last INQUIRY of a page stored.
std::span<const uint8_t> vpd_received(const unit* un) {
  // The bound is the smaller of the received count and the buffer, and the parsers rely on it for
  // their own limits. Call it directly after the INQUIRY it describes, as the readers below do.
  return std::span(un->vpd_data).first(
      std::min<size_t>(builder_received(un, INQ_ALLOC), sizeof un->vpd_data));
}

// Must run before read_serial, which takes some serial numbers from inq_data. The data and
// iface_type are cleared first, so after three failures they read as zero and unknown, while
// revision keeps its earlier content.
void read_standard_inquiry(unit* un) {
  std::memset(un->inq_data, 0, sizeof un->inq_data);
  un->iface_type = 0;
  if (up_to(TRIES, [un] { return inquiry(un, -1, NOCHK_SNS); }) != 0) return;
  std::memset(un->revision, 0, sizeof un->revision);
  const uint8_t* inq = un->inq_data;
  // Model 14 takes a 19-byte revision from offset 36 instead of the usual four bytes at 32, and
  // returns before the interface test, which leaves iface_type at 0 for page 0x83 to settle.
  if (un->model_code == 14) {
    std::memcpy(un->revision, inq + 36, 19);
    const auto* text = reinterpret_cast<const char*>(inq + 36);
    // The text may lack a terminator, so the scan stops at the end of inq_data.
    const std::string_view version(text, strnlen(text, sizeof un->inq_data - 36));
    // The top three flag bits are cleared first so that a repeated setup does not keep an old
    // result. The revision is compared as text: 2.10.0008 sets 0x20, 2.09.0001 does not.
    un->setup_flags = uint8_t(un->setup_flags & ~0xE0);
    if (version >= MODEL14_REVISION) un->setup_flags |= 0x20;
    return;
  }
  std::memcpy(un->revision, inq + 32, 4);
  // A provisional answer: a successful read of page 0x83 replaces it.
  if ((inq[7] & 0x20) != 0) un->iface_type = 1;
}

// Models whose serial number is also in the standard INQUIRY data.
constexpr model_set serial_in_inquiry = fam_ent | model_codes({1});
constexpr size_t INQ_SERIAL_AT = 38;
constexpr uint32_t INQ_SERIAL_LEN = 12;

// For the serial_in_inquiry models the INQUIRY copy is stored first and serves as the fallback; a
// page 0x80 that can be read then overwrites it.
void read_serial(unit* un) {
  if (in_set(serial_in_inquiry, un->model_code)) {
    un->serial_len = INQ_SERIAL_LEN;
    std::memcpy(un->serial, un->inq_data + INQ_SERIAL_AT, INQ_SERIAL_LEN);
    std::memcpy(un->serial_cmp, un->inq_data + INQ_SERIAL_AT, INQ_SERIAL_LEN);
  }
  if (up_to(TRIES, [un] { return inquiry(un, 0x80, NOCHK_SNS); }) != 0) return;
  const std::span<const uint8_t> page = vpd_received(un);
  const vpd80_lengths len = kov_vpd80_lengths(un->model_code, page);
  // Only the copied bytes change: what lies beyond keeps its content.
  un->serial_len = len.serial_len;
  un->serial_cmp_len = len.serial_cmp_len;
  // Both lengths were already cut to the received payload and to 32, and a page shorter than its
  // header yields two zero lengths, so nothing is copied then.
  std::memcpy(un->serial, page.data() + VPD_HEADER, len.serial_len);
  std::memcpy(un->serial_cmp, page.data() + VPD_HEADER, len.serial_cmp_len);
}

void read_device_identification(unit* un) {
  un->vpd_page = 0;
  std::memset(un->vpd_data, 0, sizeof un->vpd_data);
  // The hook logs every failed attempt, so a drive without this page can produce three log lines.
  const int rc = up_to(
      TRIES, [un] { return inquiry(un, 0x83, NOCHK_SNS); },
      [un] { KOV_LOG(un, CL_BASE, 4, LOG_CONT, "%s: Inq 0x83 isn't supported\n", SETUP_TAG); });
  if (rc != 0) return;
  // The parser starts from interface 1 and the names already in the unit. A page with no matching
  // descriptor therefore ends as parallel SCSI with both names kept.
  const vpd83_ids ids = kov_vpd83_parse(vpd_received(un), {1, un->wwnn, un->wwpn});
  un->iface_type = ids.iface_type;
  un->wwnn = ids.wwnn;
  un->wwpn = ids.wwpn;
}

void read_lto_form(unit* un) {
  // Cleared before any test, so two zero bytes mean that no form is known, be it another model, a
  // failed command or unknown text.
  std::memset(un->lto_form, 0, sizeof un->lto_form);
  if (!in_set(fam_lto3p, un->model_code)) return;
  if (inquiry(un, 0xC0, NEVERPOST_SNS) != 0) return;
  const int form = kov_vpd_c0_form(vpd_received(un));
  if (form < 0) return;
  std::memcpy(un->lto_form, kov_lto_forms[form].form, sizeof un->lto_form);
  KOV_LOG(un, CL_BASE, 0, LOG_NOTE, kov_lto_forms[form].notice, SETUP_TAG);
}

// MODE SENSE of `page`; when the ten-byte form fails, once more in the
// six-byte form of `fallback_page`.
int mode_sense_with_fallback(unit* un, int page, int fallback_page, int sns) {
  const int rc = mode_sense(un, 0, page, sns);
  // The fallback applies only while the ten-byte form is selected; otherwise the first failure is
  // final.
  if (rc == 0 || un->use_md_sns_10 != 1) return rc;
  // Cleared before the second call because the flag selects the command form. It stays cleared, so
  // later mode senses on this unit use the six-byte form as well.
  un->use_md_sns_10 = 0;
  KOV_LOG(un, CL_BASE, 9, LOG_NOTE, "%s: mode_sns_10 failure; trying mode_sns_6...\n", SETUP_TAG);
  return mode_sense(un, 0, fallback_page, sns);
}

// The MODE SENSE result is dropped, and ske follows from the model and the configured proxy value
// alone. With a configured value of 2, a fam_6419e model gets 2, any other set_enc model gets 1,
// and the rest get 0. The properties must have been read first.
void read_encryption(unit* un) {
  if (in_set(set_enc, un->model_code)) {
    un->use_md_sns_10 = 1;
    (void)mode_sense_with_fallback(un, 0x24, 0x3F, POST_SNS);
  }
  un->ske = 0;
  if (in_set(fam_6419e, un->model_code))
    un->ske = un->dflt_sys_enc_proxy;
  else if (in_set(set_enc, un->model_code))
    un->ske = un->dflt_sys_enc_proxy != 0 ? 1 : 0;
}

constexpr uint32_t PATH_NO_SINGLE = 255;

// Copies what the earlier steps found, so it must follow the serial, revision and world wide name
// reads. It also clears inq_data, so a step that needs the standard INQUIRY data has to run before
// this one.
void fill_primary_path(unit* un) {
  path_rec& p = un->scsi_path[0];
  p.enabled = 1;
  p.minor = un->base_minor;
  p.instance = un->instance;
  p.path_no = PATH_NO_SINGLE;
  p.target = un->target;
  p.lun = un->lun;
  p.wwnn = un->wwnn;
  p.wwpn = un->wwpn;
  p.devp = un->devp;
  std::memset(p.dsf, 0, sizeof p.dsf);
  // The record takes serial_cmp, not serial, and at the full field width whatever serial_cmp_len
  // says.
  std::memcpy(p.serial, un->serial_cmp, sizeof p.serial);
  std::memcpy(p.revision, un->revision, sizeof p.revision);
  un->number_paths = 1;
  un->attached_paths = 1;
  std::memset(un->inq_data, 0, sizeof un->inq_data);
}

// Runs after fill_primary_path, which would otherwise put 255 back into path_no. A set_dpf model
// follows the dpf_support property, a set_cpf model is always enabled, and models in neither set
// keep their failover_enabled and path number 255.
void settle_failover(unit* un) {
  const bool dpf = in_set(set_dpf, un->model_code) && un->dpf_support != 0;
  if (in_set(set_dpf, un->model_code)) un->failover_enabled = dpf ? 1 : 0;
  if (dpf || in_set(set_cpf, un->model_code)) {
    un->failover_enabled = 1;
    un->scsi_path[0].path_no = 0;
  }
}

void read_element_info(unit* un) {
  if (un->is_smc == 0) return;
  // The same page serves as its own fallback, so only the command form changes on the retry. Both
  // failures here are logged and do not stop the attach.
  if (mode_sense_with_fallback(un, 0x1D, 0x1D, NOPOST_SNS) != 0) {
    KOV_LOG(un, CL_BASE, 9, LOG_NOTE, "%s: Get Element Info failure...\n", SETUP_TAG);
    return;
  }
  // The drive table (libinfo): the data transfer elements with their
  // device identifiers.
  const uint16_t first_drive = un->elem_map[6], drives = un->elem_map[7];
  if (drives != 0 && read_elem_devids(un, first_drive, drives, 0, 0) != 0)
    KOV_LOG(un, CL_BASE, 9, LOG_NOTE, "%s: Get DevId Info failure\n", SETUP_TAG);
}

}  // namespace

int kov_setup(unit* un) {
  kov_sync_base(un);
  KOV_ENTER(un, SETUP_TAG);
  (void)up_to(TRIES, [un] { return test_unit_ready(un, NOCHK_SNS); });
  // From here each step reads fields that earlier ones filled: serial from INQUIRY data, path
  // record from serial and names, failover from the path record. Errors are handled inside the
  // steps, so only the fields show what failed.
  read_standard_inquiry(un);
  read_serial(un);
  read_device_identification(un);
  read_lto_form(un);
  read_encryption(un);
  fill_primary_path(un);
  settle_failover(un);
  read_element_info(un);
  if (kov_exit_on(un)) log_msg(un, LOG_CONT, "%s: exit\n", SETUP_TAG);
  return 0;
}

// ---------------------------------------------------------------------------
// Gateway LUN map.
// ---------------------------------------------------------------------------

namespace {

constexpr const char* GATE_TAG = "new_cr_sdgtab";
// Room for the 8-byte header and 258 entries. The lun_list destructor frees with this same size,
// so request and release must agree.
constexpr uint32_t LUN_LIST_LEN = 2072;
constexpr uint32_t ROUTE_LEN = 70;

gate_head_rec* own_gate_row(unit* un) {
  for (uint32_t i = 0; i < KOV_MAX_GATES; ++i) {
    gate_head_rec& row = kov_gate_head[i];
    KOV_LOG(un, CL_GATE, 1, LOG_CONT,
            "%s: gate_idx %d, head[%d].p_dinfp 0x%llx, u->p_dinfp 0x%llx \n", GATE_TAG, int(i),
            int(i), (unsigned long long)(uintptr_t)row.p_dinfp,
            (unsigned long long)(uintptr_t)un->p_dinfp);
    // Unused rows have a null node; without the null test a unit whose own node is null would
    // match one of them.
    if (row.dip != nullptr && row.dip == un->dip) return &row;
  }
  return nullptr;
}

// Leaves the row itself in place and resets only its map, so calling it again on an empty row does
// nothing.
void free_map(gate_head_rec& row) {
  // kmem_free needs the size of the allocation, which is why tabsize has to be kept exact.
  if (row.gate_tabp != nullptr) kmem_free(row.gate_tabp, row.tabsize);
  row.gate_tabp = nullptr;
  row.count = 0;
  row.tabsize = 0;
}

// The LUN list buffer of REPORT LUNS, freed on scope exit.
struct lun_list {
  uint8_t* bytes = nullptr;
  ~lun_list() {
    if (bytes != nullptr) kmem_free(bytes, LUN_LIST_LEN);
  }
};

// MAINTENANCE IN for each listed LUN, rows in list order; a failed LUN
// fills no row.  The result of the last command.
int fill_map(unit* un, std::span<const uint8_t> entries, std::span<gate_map_row> map) {
  int rc = 0;
  size_t k = 0;
  // k advances only on success, so filled rows stay contiguous. If the second of three LUNs fails,
  // rows 0 and 1 hold the first and third, and row 2 stays zeroed although the row's count is
  // still 3.
  for (size_t at = 0; at + LUN_ENTRY <= entries.size() && k < map.size(); at += LUN_ENTRY) {
    // The LUN is the first two bytes of the 8-byte entry, high byte first.
    const auto lun = static_cast<uint16_t>(get_be(entries, at, 2));
    uint8_t route[ROUTE_LEN] = {};
    rc = maint_in(un, 0x19, 0, lun, 0, ROUTE_LEN, route);
    if (rc != 0) continue;
    map[k++] = {lun, route[6], route[7], static_cast<uint16_t>(get_be(route, 8, 2))};
  }
  return rc;
}

}  // namespace

int new_create_gate_tab(unit* un) {
  kov_sync_base(un);
  KOV_LOG(un, CL_GATE, 1, LOG_CONT, "%s: unitp 0x%llx, \n", GATE_TAG,
          (unsigned long long)(uintptr_t)un);
  gate_head_rec* row = own_gate_row(un);
  if (row == nullptr) {
    KOV_LOG(un, CL_GATE, 1, LOG_NOTE,
            "No SAN Data Gateway table found; cannot determine LUN mapping.");
    return ENXIO;
  }
  free_map(*row);  // a map of an earlier attach
  lun_list list;
  int rc = report_luns(un, &list.bytes, LUN_LIST_LEN);
  if (rc != 0) {
    // Without this reset the lun_list destructor would free the buffer a second time.
    list.bytes = nullptr;  // the builder freed its own buffer
    return rc;
  }
  const std::span<const uint8_t> received(
      list.bytes, std::min<size_t>(builder_received(un, LUN_LIST_LEN), LUN_LIST_LEN));
  KOV_LOG(un, CL_GATE, 1, LOG_CONT, "%s: allocation_len %d \n", GATE_TAG, int(LUN_LIST_LEN));
  if (kov_on(un, CL_GATE, 1)) dump_bytes(un, "LUN LIST:", list.bytes, LUN_LIST_LEN);

  const uint32_t n = kov_report_luns_count(received);
  // An empty list is a success; the row already has no map because free_map ran above.
  if (n == 0) return 0;
  // KM_NOSLEEP may return null instead of waiting, and the row then stays empty. The zeroed memory
  // matters because fill_map can leave rows unfilled.
  auto* map = static_cast<gate_map_row*>(kmem_zalloc(n * sizeof(gate_map_row), KM_NOSLEEP));
  if (map == nullptr) return ENOMEM;
  // The row owns the map from here, even if fill_map reports an error; the next free_map releases
  // it.
  row->count = n;
  row->tabsize = n * sizeof(gate_map_row);
  row->gate_tabp = map;
  rc = fill_map(un, received.subspan(LUN_LIST_HEADER), std::span(map, n));
  return rc;
}
