// Group 'l': the backup product's inventories.  The library's element
// descriptors are read in commands of at most 1000 elements into per-type
// kernel buffers (each no larger than the type's count on page 0x1D, and
// never written past it), converted into the product's records and copied
// to the caller's arrays one by one.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "src/access/builders.h"
#include "src/access/changer.h"
#include "src/core/log.h"
#include "src/core/models.h"
#include "src/ioctl/handlers.h"
#include "src/ioctl/prav.h"

namespace {

// --- the label and media rules, as data ---

constexpr size_t LABEL_LEN = PRAV_LABEL_LEN;
constexpr uint32_t MEDIA_NONE = 998;
constexpr uint32_t MEDIA_LTO = 21;
constexpr uint32_t MEDIA_J = 25;
constexpr uint32_t FORMAT_NONE = 0xFFFFFFFF;  // -1
constexpr uint32_t DRIVE_FULL = 1000;

// The media identifier of an eight-character barcode: label bytes 6 and 7.
struct media_row {
  char id[2];
  uint32_t format;
  bool worm;
};
constexpr media_row kLtoTable[] = {
    {{'L', '1'}, 387, false}, {{'L', '2'}, 394, false}, {{'L', '3'}, 417, false},
    {{'L', 'T'}, 417, true},  {{'L', '4'}, 427, false}, {{'L', 'U'}, 427, true},
    {{'L', '5'}, 430, false}, {{'L', 'V'}, 430, true},  {{'L', '6'}, 436, false},
    {{'L', 'W'}, 436, true},
};
// Applied row after row: a later match overrides an earlier one.  Each row
// has two identifiers; the storage records of model 15 read the second
// identifier of the JB row as JK.
struct j_row {
  char id[2][2];
  uint32_t format;
  bool worm;
};
constexpr j_row kJTable[] = {
    {{{'J', 'A'}, {'J', 'J'}}, 411, false}, {{{'J', 'B'}, {'J', 'k'}}, 419, false},
    {{{'J', 'R'}, {'J', 'W'}}, 412, true},  {{{'J', 'S'}, {'J', 'X'}}, 420, true},
    {{{'J', 'C'}, {'J', 'K'}}, 431, false}, {{{'J', 'Y'}, {'J', 'Y'}}, 432, true},
    {{{'J', 'D'}, {'J', 'L'}}, 437, false}, {{{'J', 'Z'}, {'J', 'Z'}}, 438, true},
};
constexpr size_t J_ROW_JB = 1;
constexpr uint8_t MODEL_JB_JK = 15;

// Which media tables a model's enhanced records use.
struct media_rule {
  model_set models;
  bool lto;  // media type 21 and the LTO table
  bool j;    // the J table, media type 25 where it matches
};
constexpr media_rule kMediaRules[] = {
    {model_codes({13, 14, 19, 21, 24, 26, 35}), true, false},
    {model_codes({15}), true, true},
    {model_codes({33}), false, true},
};

// Label lengths: the plain rule by label identifier, the format rule by
// format code; 6 for anything else.
constexpr char kPlainEight[][2] = {{'L', '3'}, {'L', 'T'}, {'L', '4'},
                                   {'L', 'U'}, {'L', '5'}, {'L', 'V'}};
constexpr char kPlainByLength[][2] = {{'L', '1'}, {'L', '2'}};
constexpr uint32_t kFormatEight[] = {417, 427, 430, 436};
constexpr uint32_t kFormatByLength[] = {387, 394};

// Models whose volume label starts one byte further into the descriptor.
constexpr model_set kLabelAt13 = model_codes({3, 4});

bool same_id(const char (&a)[2], const char* b) { return a[0] == b[0] && a[1] == b[1]; }

template <class T, size_t N, class V>
bool listed(const T (&table)[N], const V& v) {
  return std::any_of(std::begin(table), std::end(table), [&](const T& t) {
    if constexpr (std::is_array_v<T>) {
      return same_id(t, v);
    } else {
      return t == v;
    }
  });
}

struct media_desc {
  uint32_t type = MEDIA_NONE;
  uint32_t format = FORMAT_NONE;
  bool worm = false;
};

media_desc media_of(const char* label, prav_kind kind, uint8_t model) {
  media_desc m;
  const char* id = label + 6;
  for (const media_rule& r : kMediaRules) {
    if (!in_set(r.models, model)) continue;
    if (r.lto) {
      m.type = MEDIA_LTO;
      for (const media_row& row : kLtoTable)
        if (same_id(row.id, id)) m.format = row.format, m.worm = row.worm;
    }
    if (r.j) {
      const bool jk = model == MODEL_JB_JK && kind == prav_kind::slot;
      for (size_t i = 0; i < std::size(kJTable); ++i) {
        const j_row& row = kJTable[i];
        const char* second = i == J_ROW_JB && jk ? "JK" : row.id[1];
        if (same_id(row.id[0], id) || (second[0] == id[0] && second[1] == id[1]))
          m.type = MEDIA_J, m.format = row.format, m.worm = row.worm;
      }
    }
  }
  return m;
}

// The label length of a full element's label, its bytes from there on
// made blanks.
uint32_t cut_label(char (&label)[LABEL_LEN], prav_kind kind, prav_form form, uint32_t format,
                   const prav_context& ctx) {
  const char* id = label + 6;
  const bool by_format = form == prav_form::enhanced && kind != prav_kind::robot;
  size_t l = 6;
  if (by_format) {
    if (listed(kFormatEight, format)) l = 8;
    if (listed(kFormatByLength, format) && ctx.barcode_length == 8) l = 8;
  } else {
    if (listed(kPlainEight, id)) l = 8;
    if (listed(kPlainByLength, id) && ctx.barcode_length == 8) l = 8;
  }
  if (form == prav_form::enhanced && ctx.barcode_length_6419 == 8 && l == 6) l = 8;
  std::fill(label + l, label + LABEL_LEN, ' ');
  return static_cast<uint32_t>(std::find(label, label + LABEL_LEN, ' ') - label);
}

// The fields every kind shares, at their kind's offsets.
template <class R>
void common_fields(R& r, std::span<const uint8_t, 128> e, const prav_context& ctx) {
  std::memcpy(&r.address, e.data(), 2);
  r.abnormal_state = get_prav_abnormal_state(uint32_t(e[4]) << 8 | e[5]);
  r.access = (e[2] >> 3) & 1;
  r.full = e[2] & 1;
  r.source_valid = (e[9] >> 7) & 1;
  std::memcpy(&r.source_address, e.data() + 10, 2);
  r.invert = (e[9] >> 6) & 1;
  r.record_valid = 1;
  if (in_set(kLabelAt13, ctx.model_code)) {
    std::memcpy(r.label, e.data() + 13, LABEL_LEN - 1);
  } else {
    std::memcpy(r.label, e.data() + 12, LABEL_LEN);
  }
}

}  // namespace

prav_context prav_context_of(const unit* un) {
  return {un->model_code, un->QEB_barcode_length.working, un->QEB_6419_barcode_length};
}

size_t prav_record_size(prav_kind kind, prav_form form) {
  const bool enh = form == prav_form::enhanced;
  switch (kind) {
    case prav_kind::robot: return sizeof(prav_robot_status);
    case prav_kind::slot: return enh ? sizeof(prav_enh_slot_status) : sizeof(prav_slot_status);
    case prav_kind::port: return enh ? sizeof(prav_enh_port_status) : sizeof(prav_port_status);
    case prav_kind::drive: return enh ? sizeof(prav_enh_drive_status) : sizeof(prav_drive_status);
  }
  return 0;
}

void prav_convert(std::span<const uint8_t, 128> e, prav_kind kind, prav_form form,
                  const prav_context& ctx, std::span<uint8_t> out) {
  // Every kind is one of three layouts with a media description after it.
  struct layout {
    prav_robot_status robot;
    prav_port_status port;
    prav_drive_status drive;
  } rec{};
  const bool full = (e[2] & 1) != 0;
  const bool enh = form == prav_form::enhanced && kind != prav_kind::robot;
  media_desc media;
  char label_probe[LABEL_LEN];
  std::memcpy(label_probe, e.data() + (in_set(kLabelAt13, ctx.model_code) ? 13 : 12),
              LABEL_LEN - 1);
  label_probe[LABEL_LEN - 1] = static_cast<char>(e[47]);
  if (enh && full) media = media_of(label_probe, kind, ctx.model_code);

  char* label = nullptr;
  uint32_t* label_length = nullptr;
  switch (kind) {
    case prav_kind::robot:
    case prav_kind::slot:
      common_fields(rec.robot, e, ctx);
      label = rec.robot.label, label_length = &rec.robot.label_length;
      break;
    case prav_kind::port:
      common_fields(rec.port, e, ctx);
      rec.port.import_enable = (e[2] >> 5) & 1;
      rec.port.export_enable = (e[2] >> 4) & 1;
      rec.port.import_export = (e[2] >> 1) & 1;
      label = rec.port.label, label_length = &rec.port.label_length;
      break;
    case prav_kind::drive:
      common_fields(rec.drive, e, ctx);
      rec.drive.not_bus = (e[6] >> 7) & 1;
      rec.drive.id_valid = (e[6] >> 5) & 1;
      rec.drive.scsi_bus_address = e[7];
      rec.drive.lu_valid = (e[6] >> 4) & 1;
      rec.drive.lun = e[6] & 0x07;
      label = rec.drive.label, label_length = &rec.drive.label_length;
      break;
  }
  if (full)
    *label_length =
        cut_label(*reinterpret_cast<char(*)[LABEL_LEN]>(label), kind, form, media.format, ctx);

  std::fill(out.begin(), out.end(), uint8_t{0});
  const void* base = kind == prav_kind::port    ? static_cast<const void*>(&rec.port)
                     : kind == prav_kind::drive ? static_cast<const void*>(&rec.drive)
                                                : static_cast<const void*>(&rec.robot);
  const size_t base_len = kind == prav_kind::port    ? sizeof rec.port
                          : kind == prav_kind::drive ? sizeof rec.drive
                                                     : sizeof rec.robot;
  std::memcpy(out.data(), base, std::min(base_len, out.size()));
  if (!enh) return;
  prav_media_t md{media.type, media.format, 998};
  std::memcpy(out.data() + base_len, &md, sizeof md);
  size_t worm_at = base_len + sizeof md;
  if (kind == prav_kind::drive) {
    const uint32_t loaded = full ? DRIVE_FULL : 0;
    std::memcpy(out.data() + worm_at, &loaded, sizeof loaded);
    worm_at += sizeof loaded;
  }
  out[worm_at] = media.worm ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The inventories
// ---------------------------------------------------------------------------

namespace {

constexpr const char* kTag = IOC_TAG;
constexpr prav_kind kKinds[ELEM_TYPES] = {prav_kind::robot, prav_kind::slot, prav_kind::port,
                                          prav_kind::drive};
// The per-record trace and the title of its dump, by type.
constexpr const char* kRecordLine[ELEM_TYPES] = {
    "%s: robot count %d i %d\n", "%s: slot count %d i %d\n", "%s: port count %d i %d\n",
    "%s: drive count %d i %d\n"};
constexpr const char* kRecordTitle[ELEM_TYPES] = {"robot_status", "elem_status", "port_status",
                                                  "drive_status"};
constexpr const char* kOutOfRange[ELEM_TYPES] = {"%s: out of range for robot\n",
                                                 "%s: out of range for slot\n",
                                                 "%s: out of range for port\n", nullptr};
constexpr const char* kNoMemory[ELEM_TYPES] = {
    "%s: enomem in prav range ioctl for robot\n", "%s: enomem in prav range ioctl for slot\n",
    "%s: enomem in prav range ioctl for port\n", "%s: enomem in prav range ioctl for drive\n"};

// The library's count of a type (index t of the four), from page 0x1D.
uint32_t library_count(const unit* un, size_t t) { return un->elem_map[2 * t + 1]; }

// The staging buffers of one command, hung off the unit and freed on every
// path out.
class Staging {
 public:
  explicit Staging(unit* un) : un_(un) {
    for (uint8_t*& p : un_->inv_stage) p = nullptr;
  }
  ~Staging() {
    for (size_t t = 0; t < ELEM_TYPES; ++t) {
      if (un_->inv_stage[t] != nullptr) kmem_free(un_->inv_stage[t], len_[t]);
      un_->inv_stage[t] = nullptr;
    }
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  // A zeroed buffer of `count` descriptors for type index t, without
  // sleeping; false when there is no memory.
  bool take(size_t t, uint32_t count) {
    len_[t] = size_t(count) * ELEM_RECORD_LEN;
    un_->inv_stage[t] = static_cast<uint8_t*>(kmem_zalloc(len_[t], KM_NOSLEEP));
    capacity_[t] = un_->inv_stage[t] != nullptr ? count : 0;
    return un_->inv_stage[t] != nullptr;
  }
  inv_arrays arrays() const {
    inv_arrays a{};
    for (size_t t = 0; t < ELEM_TYPES; ++t) {
      a.at[t] = reinterpret_cast<uintptr_t>(un_->inv_stage[t]);
      a.capacity[t] = capacity_[t];
    }
    return a;
  }
  std::span<const uint8_t, ELEM_RECORD_LEN> record(size_t t, size_t i) const {
    return std::span<const uint8_t, ELEM_RECORD_LEN>(un_->inv_stage[t] + i * ELEM_RECORD_LEN,
                                                     ELEM_RECORD_LEN);
  }

 private:
  unit* un_;
  size_t len_[ELEM_TYPES] = {};
  uint32_t capacity_[ELEM_TYPES] = {};
};

// The fetch: commands of at most 1000 elements from the cursor until the
// element count is reached or one fails (its errno).  A caller's count may
// exceed what the library has (`have`, what the staging buffers hold):
// the commands stop there, as no further element could be staged.
int fetch(unit* un, const Staging& stage, int type, uint32_t count, uint32_t have, int mode) {
  const inv_arrays a = stage.arrays();
  const uint32_t reach = std::min(count, have);
  for (uint64_t done = 0; done < reach; done += ELEM_CHUNK) {
    if (const int rc = ext_read_elem_status(un, a, type, count, mode, 1); rc != 0) return rc;
  }
  return 0;
}

// Records 0 .. n-1 of type index t to the caller's array: 0, or EFAULT
// when a copy failed (the others are still copied).
int deliver(ioc_call& c, const Staging& stage, size_t t, uint32_t n, uint64_t array,
            prav_form form) {
  unit* un = c.un;
  const prav_context ctx = prav_context_of(un);
  const size_t size = prav_record_size(kKinds[t], form);
  int rc = 0;
  for (uint32_t i = 0; i < n; ++i) {
    KOV_LOG(un, CL_BASE, 12, LOG_CONT, kRecordLine[t], kTag, int(n), int(i));
    if (kov_on(un, CL_BASE, 12))
      dump_bytes(un, kRecordTitle[t], stage.record(t, i).data(), ELEM_RECORD_LEN);
    uint8_t rec[sizeof(prav_enh_drive_status)];
    prav_convert(stage.record(t, i), kKinds[t], form, ctx, std::span(rec, size));
    if (ddi_copyout(rec,
                    reinterpret_cast<void*>(static_cast<uintptr_t>(array + uint64_t(i) * size)),
                    size, c.mode) != 0)
      rc = EFAULT;
  }
  return rc;
}

// The inventory request in either layout: counts wanted and arrays, by
// type index (transport, storage, import/export, data transfer).
struct inventory_request {
  uint32_t wanted[ELEM_TYPES];
  uint64_t array[ELEM_TYPES];
};
template <class R>
inventory_request request_of(const R& r) {
  return {{r.transport_count, r.slot_count, r.port_count, r.drive_count},
          {r.transport_status, r.slot_status, r.port_status, r.drive_status}};
}

// The record's completion code; the result unchanged.
template <class R>
int with_compcode(unit* un, int rc) {
  R r = ioc_load<R>(un);
  r.compcode = get_prav_compcode(un, rc);
  ioc_store(un, r);
  return rc;
}

int full_inventory(ioc_call& c, bool lp64_layout, prav_form form) {
  unit* un = c.un;
  KOV_LOG(un, CL_BASE, 9, LOG_CONT, "enter: PRAV inventory\n");
  const inventory_request req = lp64_layout ? request_of(ioc_load<prav_inventory>(un))
                                            : request_of(ioc_load<prav_inventory32>(un));
  auto done = [&](int rc) {
    return lp64_layout ? with_compcode<prav_inventory>(un, rc)
                       : with_compcode<prav_inventory32>(un, rc);
  };
  if (const int rc = mode_sense(un, 0, 0x1D, POST_SNS); rc != 0) return done(rc);

  un->inv_cursor = {};
  Staging stage(un);
  uint32_t count = 0;
  bool all_staged = true;
  for (size_t t = 0; t < ELEM_TYPES; ++t) {
    count += library_count(un, t);
    if (library_count(un, t) != 0 && !stage.take(t, library_count(un, t))) all_staged = false;
  }
  if (!all_staged || un->inv_stage[0] == nullptr || un->inv_stage[1] == nullptr ||
      un->inv_stage[2] == nullptr || un->inv_stage[3] == nullptr)
    KOV_LOG(un, CL_BASE, 6, LOG_CONT, "%s: robot %d slot %d port %d drive %d\n", kTag,
            int(library_count(un, 0)), int(library_count(un, 1)), int(library_count(un, 2)),
            int(library_count(un, 3)));
  // A type the library has but no memory could be found for: the records
  // asked for cannot be given.
  if (!all_staged) return done(ENOMEM);

  int type = ELEM_ALL;
  uint32_t have = count;
  size_t wanted_types = 0;
  for (size_t t = 0; t < ELEM_TYPES; ++t) wanted_types += req.wanted[t] != 0 ? 1 : 0;
  if (wanted_types == 1) {
    for (size_t t = 0; t < ELEM_TYPES; ++t) {
      if (req.wanted[t] == 0) continue;
      type = static_cast<int>(t) + 1;
      count = req.wanted[t];
      have = library_count(un, t);
    }
  }
  int rc = fetch(un, stage, type, count, have, c.mode);
  for (size_t t = 0; t < ELEM_TYPES; ++t) {
    if (un->inv_stage[t] == nullptr) continue;
    const uint32_t n = std::min(req.wanted[t], library_count(un, t));
    if (deliver(c, stage, t, n, req.array[t], form) != 0) rc = EFAULT;
  }
  return done(rc);
}

}  // namespace

int ioc_prav_library_inventory(ioc_call& c) {
  return full_inventory(c, !c.ilp32(), prav_form::plain);
}

int ioc_prav_enh_library_inventory(ioc_call& c) {
  // Laid out by its code, whatever the caller's data model; the 32-bit
  // code answers with the plain records.
  const bool lp64 = c.cmd == PRAV_LBIOC_ENH_LIBRARY_INVENTORY;
  return full_inventory(c, lp64, lp64 ? prav_form::enhanced : prav_form::plain);
}

int ioc_prav_xdrive_inventory(ioc_call& c) {
  unit* un = c.un;
  KOV_LOG(un, CL_BASE, 9, LOG_CONT, "enter: PRAV xdrive inventory\n");
  uint32_t first, drives;
  uint64_t array;
  if (c.ilp32()) {
    const auto r = ioc_load<prav_xdrive_inventory32>(un);
    first = r.first_drive, drives = r.num_drives, array = r.drives;
  } else {
    const auto r = ioc_load<prav_xdrive_inventory>(un);
    first = r.first_drive, drives = r.num_drives, array = r.drives;
  }
  auto done = [&](int rc) {
    KOV_LOG(un, CL_EXIT, 3, LOG_CONT, "exit: PRAV xdrive inventory (%d)\n", rc);
    return c.ilp32() ? with_compcode<prav_xdrive_inventory32>(un, rc)
                     : with_compcode<prav_xdrive_inventory>(un, rc);
  };
  if (drives == 0) return done(0);

  const prav_context ctx = prav_context_of(un);
  int rc = 0;
  // One address higher each time, until the drives are done, a command
  // fails, or the addresses run out.
  for (uint32_t i = 0; i < drives && rc == 0 && first + i <= 0xFFFF; ++i) {
    const auto address = static_cast<uint16_t>(first + i);
    Xdrive_state x{};
    un->es_voltag = ES_VOLTAG;
    un->es_dvcid = 0;
    rc = read_elem_status(un, address, ELEM_DATA_TRANSFER);
    if (rc == 0) {
      uint8_t drive[sizeof(prav_drive_status)];
      prav_convert(std::span<const uint8_t, 128>(un->elem_buf), prav_kind::drive, prav_form::plain,
                   ctx, std::span(drive));
      std::memcpy(&x.base, drive, sizeof drive);
    }
    un->es_voltag = 0;
    un->es_dvcid = ES_DVCID;
    rc = read_elem_status(un, address, ELEM_DATA_TRANSFER);
    if (rc == 0 && un->devid_buf[15] != 0) {
      const size_t n = std::min<size_t>(un->devid_buf[15], DEVID_RECORD_LEN - 40);
      x.serial_valid = 1;
      KOV_LOG(un, CL_DEVID, 1, LOG_CONT, "before PRAV Copying volume[%d]\n", int(i));
      if (kov_on(un, CL_DEVID, 1))
        dump_bytes(un, "PRAV Volume:", x.base.label, sizeof x.base.label);
      std::memcpy(x.drive_serial, un->devid_buf + 40, n);
      KOV_LOG(un, CL_DEVID, 1, LOG_CONT, "PRAV Copying %d bytes to Xdrive_state.drive_serial[%d]\n",
              int(n), int(i));
      if (kov_on(un, CL_DEVID, 1)) dump_bytes(un, "PRAV Series No:", x.drive_serial, n);
    }
    if (ddi_copyout(&x,
                    reinterpret_cast<void*>(static_cast<uintptr_t>(array + uint64_t(i) * sizeof x)),
                    sizeof x, c.mode) != 0)
      rc = EFAULT;
  }
  un->es_voltag = ES_VOLTAG;
  un->es_dvcid = 0;
  return done(rc);
}

int ioc_prav_inventory_range(ioc_call& c) {
  unit* un = c.un;
  KOV_LOG(un, CL_BASE, 9, LOG_CONT, "enter: PRAV inventory with range\n");
  uint32_t type, start, wanted;
  uint64_t array;
  if (c.ilp32()) {
    const auto r = ioc_load<prav_inventory_range32>(un);
    type = r.element_type, start = r.start, wanted = r.count, array = r.records;
  } else {
    const auto r = ioc_load<prav_inventory_range>(un);
    type = r.element_type, start = r.start, wanted = r.count, array = r.records;
  }
  auto done = [&](int rc) {
    KOV_LOG(un, CL_EXIT, 3, LOG_CONT, "exit: PRAV inventory with range (%d)\n", rc);
    return c.ilp32() ? with_compcode<prav_inventory_range32>(un, rc)
                     : with_compcode<prav_inventory_range>(un, rc);
  };
  if (wanted == 0) return done(EINVAL);
  if (const int rc = mode_sense(un, 0, 0x1D, POST_SNS); rc != 0) return done(rc);
  un->inv_cursor = {};
  un->inv_cursor.next = start;
  Staging stage(un);
  if (type < PRAV_TYPE_TRANSPORT || type > PRAV_TYPE_DRIVE) {
    KOV_LOG(un, CL_64BIT, 1, LOG_CONT, "Invalid Element Type %d\n", int(type));
    return done(EINVAL);
  }
  const size_t t = type - 1;
  const uint32_t first = un->elem_map[2 * t], count = library_count(un, t);
  if (count == 0) return done(EINVAL);
  if (start < first) start = first;
  if (start > first + count - 1) {
    if (kOutOfRange[t] != nullptr) KOV_LOG(un, CL_BASE, 3, LOG_CONT, kOutOfRange[t], kTag);
    return done(EINVAL);
  }
  if (!stage.take(t, count)) {
    KOV_LOG(un, CL_BASE, 3, LOG_CONT, kNoMemory[t], kTag);
    return done(ENOMEM);
  }
  un->inv_cursor.next = start;
  int rc = fetch(un, stage, static_cast<int>(type), wanted, count, c.mode);
  if (deliver(c, stage, t, std::min(wanted, count), array, prav_form::plain) != 0) rc = EFAULT;
  return done(rc);
}
