// Group 'X': the control node's commands (instances, adapters,
// administrative actions, driver-wide settings) and the daemon hand-off
// (control information, drive dumps, key-manager answers), with the records
// the driver, the monitor daemon and the utility share.
//
// The records behind the pointers of the requests (InstanceInfo,
// LegacyInstanceInfo, ElementDevidRecord, HbaEntry) have one layout for
// callers of both data models; only the requests have an ILP32 form.
#pragma once

#include "src/abi/ioc.h"

// Rows of a changer's drive table (at most this many ElementDevidRecords per
// changer).
constexpr int KOV_MAX_LIBINFO = 256;

// ---------------------------------------------------------------------------
// Daemon hand-off.
// ---------------------------------------------------------------------------
// Answers of the daemon (key_action).
constexpr uint32_t KEY_ACTION_NONE = 0;
constexpr uint32_t KEY_ACTION_DONE = 1;
constexpr uint32_t KEY_ACTION_FAIL = 2;   // FAIL_COMMAND
constexpr uint32_t KEY_ACTION_RETRY = 3;  // RETRY_COMMAND

// Kinds of request (key_test).
constexpr uint32_t KEY_TEST_DRIVE = 0;   // a drive's own key request
constexpr uint32_t KEY_TEST_SERVER = 1;  // server connection test
constexpr uint32_t KEY_TEST_BASIC = 2;   // basic encryption test
constexpr uint32_t KEY_TEST_FULL = 3;    // full encryption test

// The pending key request (in ControlInfo) and the daemon's answer
// (IOC_GET_ZUL).
struct KeyManagerRequest {
  uint8_t key_sense[128];  // not used in either direction
  int32_t key_inst;        // instance of the drive that waits for a key
  uint32_t key_action;     // answer: KEY_ACTION_*
  uint32_t key_test;       // kind of request: KEY_TEST_*
  uint32_t key_result;     // an errno, or the number of servers that answered
  char key_serial[40];     // serial number of the drive (at most 32 characters and a NUL)
};
KOV_ABI_SIZE(KeyManagerRequest, 184);
KOV_ABI_FIELD(KeyManagerRequest, key_sense, 0, 128);
KOV_ABI_FIELD(KeyManagerRequest, key_inst, 128, 4);
KOV_ABI_FIELD(KeyManagerRequest, key_action, 132, 4);
KOV_ABI_FIELD(KeyManagerRequest, key_test, 136, 4);
KOV_ABI_FIELD(KeyManagerRequest, key_result, 140, 4);
KOV_ABI_FIELD(KeyManagerRequest, key_serial, 144, 40);

// What is posted for the daemon (IOC_CONTROL_INFO).  Bytes the driver does
// not write return as the caller passed them.
struct ControlInfo {
  uint32_t dump_ready;   // a drive dump is posted and not yet fetched
  uint32_t key_pending;  // a key request waits for the daemon's answer
  uint8_t reserved[4];
  uint32_t dump_inst;    // instance of the drive whose dump is posted
  uint32_t dump_size;    // dump size in bytes
  char dump_serial[33];  // serial number of that drive, terminated
  uint8_t reserved2[7];
  KeyManagerRequest request;  // the pending key request
};
KOV_ABI_SIZE(ControlInfo, 244);
KOV_ABI_FIELD(ControlInfo, dump_ready, 0, 4);
KOV_ABI_FIELD(ControlInfo, key_pending, 4, 4);
KOV_ABI_FIELD(ControlInfo, dump_inst, 12, 4);
KOV_ABI_FIELD(ControlInfo, dump_size, 16, 4);
KOV_ABI_FIELD(ControlInfo, dump_serial, 20, 33);
KOV_ABI_FIELD(ControlInfo, request, 60, 184);
static_assert(offsetof(ControlInfo, request) + offsetof(KeyManagerRequest, key_inst) == 188);
static_assert(offsetof(ControlInfo, request) + offsetof(KeyManagerRequest, key_test) == 196);
static_assert(offsetof(ControlInfo, request) + offsetof(KeyManagerRequest, key_serial) == 204);

// ---------------------------------------------------------------------------
// Instances.
// ---------------------------------------------------------------------------
// InstanceInfo.device_kind
constexpr uint32_t INST_KIND_NONE = 0;
constexpr uint32_t INST_KIND_TAPE = 1;
constexpr uint32_t INST_KIND_CHANGER = 2;

// One registry slot (IOC_NEW_GET_INST_INFO, IOC_SET_INST_INFO).  Strings are
// terminated unless they fill their field.
struct InstanceInfo {
  uint32_t instance;      // instance of the slot's path
  uint32_t target;        // SCSI target of the path
  uint32_t lun;           // SCSI LUN of the path
  uint8_t reserved[4];
  uint64_t wwnn;          // world wide node name of the path (0 = none)
  uint64_t wwpn;          // world wide port name of the path
  char serial[32];
  char product[16];       // at most 15 characters
  char revision[64];      // 32 bytes used
  char phys_path[256];    // "/devices...", at most 127 characters
  uint32_t path_type;     // 0 primary, n alternate path n, 255 single path
  uint32_t cur_path;      // index of the path in use
  uint32_t minor;         // the path's minor number
  char dsf[32];           // special-file name given by IOC_SET_INST_INFO
  uint8_t enc_capable;
  uint8_t enc_enabled;
  uint8_t iface_type;     // 0 unknown, 1 parallel SCSI, 2 Fibre Channel, 3 SAS
  uint8_t reserved2;
  uint32_t device_kind;   // INST_KIND_*
  uint32_t library_type;
  uint16_t devid_count;   // changer: drive rows, at most KOV_MAX_LIBINFO
  char drive_form[2];     // tape: "hl", "fh" or "hh" (not terminated)
  uint8_t reserved3[4];
};
KOV_ABI_SIZE(InstanceInfo, 464);
KOV_ABI_FIELD(InstanceInfo, instance, 0, 4);
KOV_ABI_FIELD(InstanceInfo, target, 4, 4);
KOV_ABI_FIELD(InstanceInfo, lun, 8, 4);
KOV_ABI_FIELD(InstanceInfo, wwnn, 16, 8);
KOV_ABI_FIELD(InstanceInfo, wwpn, 24, 8);
KOV_ABI_FIELD(InstanceInfo, serial, 32, 32);
KOV_ABI_FIELD(InstanceInfo, product, 64, 16);
KOV_ABI_FIELD(InstanceInfo, revision, 80, 64);
KOV_ABI_FIELD(InstanceInfo, phys_path, 144, 256);
KOV_ABI_FIELD(InstanceInfo, path_type, 400, 4);
KOV_ABI_FIELD(InstanceInfo, cur_path, 404, 4);
KOV_ABI_FIELD(InstanceInfo, minor, 408, 4);
KOV_ABI_FIELD(InstanceInfo, dsf, 412, 32);
KOV_ABI_FIELD(InstanceInfo, enc_capable, 444, 1);
KOV_ABI_FIELD(InstanceInfo, enc_enabled, 445, 1);
KOV_ABI_FIELD(InstanceInfo, iface_type, 446, 1);
KOV_ABI_FIELD(InstanceInfo, device_kind, 448, 4);
KOV_ABI_FIELD(InstanceInfo, library_type, 452, 4);
KOV_ABI_FIELD(InstanceInfo, devid_count, 456, 2);
KOV_ABI_FIELD(InstanceInfo, drive_form, 458, 2);
KOV_ABI_FIELD(InstanceInfo, reserved3, 460, 4);

// The record of IOC_GET_INST_INFO: InstanceInfo up to path_type, then zeros.
struct LegacyInstanceInfo {
  uint32_t instance;
  uint32_t target;
  uint32_t lun;
  uint8_t reserved[4];
  uint64_t wwnn;
  uint64_t wwpn;
  char serial[32];
  char product[16];
  char revision[64];
  char phys_path[256];
  uint32_t path_type;
  uint8_t reserved2[4];
};
KOV_ABI_SIZE(LegacyInstanceInfo, 408);
KOV_ABI_FIELD(LegacyInstanceInfo, instance, 0, 4);
KOV_ABI_FIELD(LegacyInstanceInfo, target, 4, 4);
KOV_ABI_FIELD(LegacyInstanceInfo, lun, 8, 4);
KOV_ABI_FIELD(LegacyInstanceInfo, wwnn, 16, 8);
KOV_ABI_FIELD(LegacyInstanceInfo, wwpn, 24, 8);
KOV_ABI_FIELD(LegacyInstanceInfo, serial, 32, 32);
KOV_ABI_FIELD(LegacyInstanceInfo, product, 64, 16);
KOV_ABI_FIELD(LegacyInstanceInfo, revision, 80, 64);
KOV_ABI_FIELD(LegacyInstanceInfo, phys_path, 144, 256);
KOV_ABI_FIELD(LegacyInstanceInfo, path_type, 400, 4);
KOV_ABI_FIELD(LegacyInstanceInfo, reserved2, 404, 4);

// One row of a changer's drive table, copied out unchanged.
struct ElementDevidRecord {
  uint32_t instance;  // instance of the changer unit that read the row
  uint16_t element;   // element address of the data transfer element
  char product[16];   // product identification of the drive (not terminated)
  char serial[12];    // serial number, first 12 characters
  char serial_ext[2]; // characters 13 and 14 of a longer serial number
};
KOV_ABI_SIZE(ElementDevidRecord, 36);
KOV_ABI_FIELD(ElementDevidRecord, instance, 0, 4);
KOV_ABI_FIELD(ElementDevidRecord, element, 4, 2);
KOV_ABI_FIELD(ElementDevidRecord, product, 6, 16);
KOV_ABI_FIELD(ElementDevidRecord, serial, 22, 12);
KOV_ABI_FIELD(ElementDevidRecord, serial_ext, 34, 2);

// Request of IOC_NEW_GET_INST_INFO and IOC_SET_INST_INFO.
struct InstInfoRequest {
  uint64_t info_ptr;     // the caller's InstanceInfo array, one per registry slot
  uint64_t devid_ptr;    // the caller's ElementDevidRecord array, or 0
  uint32_t devid_count;  // out: rows written to devid_ptr
  uint8_t pad0[4];
};
KOV_ABI_SIZE(InstInfoRequest, 24);
KOV_ABI_FIELD(InstInfoRequest, info_ptr, 0, 8);
KOV_ABI_FIELD(InstInfoRequest, devid_ptr, 8, 8);
KOV_ABI_FIELD(InstInfoRequest, devid_count, 16, 4);

struct InstInfoRequest32 {
  uint32_t info_ptr;
  uint32_t devid_ptr;
  uint32_t devid_count;
};
KOV_ABI_SIZE(InstInfoRequest32, 12);
KOV_ABI_FIELD(InstInfoRequest32, info_ptr, 0, 4);
KOV_ABI_FIELD(InstInfoRequest32, devid_ptr, 4, 4);
KOV_ABI_FIELD(InstInfoRequest32, devid_count, 8, 4);

// ---------------------------------------------------------------------------
// Host bus adapters.
// ---------------------------------------------------------------------------
// One row of the adapter table (184 bytes for callers of both models).
struct HbaEntry {
  char hba_driver[16];  // adapter driver name
  uint32_t instance;    // adapter instance
  uint32_t reg_cnt;     // attached paths registered on this adapter
  uint32_t usage;       // open tape units using this adapter
  uint8_t pad0[4];      // alignment, zero
  uint64_t wwnn;        // adapter world wide node name (0 until set)
  uint64_t wwpn;        // adapter world wide port name
  uint32_t port;        // port number (0 = none)
  uint8_t type;         // 1 parallel SCSI, 2 Fibre Channel, 3 SAS
  char path[127];       // "/devices" followed by the adapter's device path
  uint8_t pad1[4];      // alignment, zero
};
KOV_ABI_SIZE(HbaEntry, 184);
KOV_ABI_FIELD(HbaEntry, hba_driver, 0, 16);
KOV_ABI_FIELD(HbaEntry, instance, 16, 4);
KOV_ABI_FIELD(HbaEntry, reg_cnt, 20, 4);
KOV_ABI_FIELD(HbaEntry, usage, 24, 4);
KOV_ABI_FIELD(HbaEntry, pad0, 28, 4);
KOV_ABI_FIELD(HbaEntry, wwnn, 32, 8);
KOV_ABI_FIELD(HbaEntry, wwpn, 40, 8);
KOV_ABI_FIELD(HbaEntry, port, 48, 4);
KOV_ABI_FIELD(HbaEntry, type, 52, 1);
KOV_ABI_FIELD(HbaEntry, path, 53, 127);
KOV_ABI_FIELD(HbaEntry, pad1, 180, 4);

// Request of IOC_GET_HBA_INFO and IOC_SET_HBA_INFO.
struct HbaInfoRequest {
  uint32_t count;   // GET: out, rows in use; SET: in, rows at `rows`
  uint8_t pad0[4];
  uint64_t rows;    // the caller's HbaEntry array
  uint32_t update;  // GET: non-zero sets the usage of row `index`
  uint32_t index;
  uint32_t usage;
  uint8_t pad1[4];
};
KOV_ABI_SIZE(HbaInfoRequest, 32);
KOV_ABI_FIELD(HbaInfoRequest, count, 0, 4);
KOV_ABI_FIELD(HbaInfoRequest, rows, 8, 8);
KOV_ABI_FIELD(HbaInfoRequest, update, 16, 4);
KOV_ABI_FIELD(HbaInfoRequest, index, 20, 4);
KOV_ABI_FIELD(HbaInfoRequest, usage, 24, 4);

struct HbaInfoRequest32 {
  uint32_t count;
  uint32_t rows;
  uint32_t update;
  uint32_t index;
  uint32_t usage;
};
KOV_ABI_SIZE(HbaInfoRequest32, 20);
KOV_ABI_FIELD(HbaInfoRequest32, count, 0, 4);
KOV_ABI_FIELD(HbaInfoRequest32, rows, 4, 4);
KOV_ABI_FIELD(HbaInfoRequest32, update, 8, 4);
KOV_ABI_FIELD(HbaInfoRequest32, index, 12, 4);
KOV_ABI_FIELD(HbaInfoRequest32, usage, 16, 4);

// ---------------------------------------------------------------------------
// Administrative actions and driver-wide settings.
// ---------------------------------------------------------------------------
struct scsi_reset_t {  // IOC_SCSI_RESET
  uint32_t instance;
  uint32_t level;  // 0 to 3
};
KOV_ABI_SIZE(scsi_reset_t, 8);
KOV_ABI_FIELD(scsi_reset_t, instance, 0, 4);
KOV_ABI_FIELD(scsi_reset_t, level, 4, 4);

struct dtrace_t {  // IOC_KOV_DTRACE: the staged global trace level
  int32_t value;
  uint32_t op;
  uint8_t reserved[24];
};
KOV_ABI_SIZE(dtrace_t, 32);
KOV_ABI_FIELD(dtrace_t, value, 0, 4);
KOV_ABI_FIELD(dtrace_t, op, 4, 4);

// ---------------------------------------------------------------------------
// Codes.  IOC_INST_COUNT, IOC_STATE_RESET, IOC_CLEAR_RESERVE (instance) and
// IOC_KOV_SETPARM (value) carry one u32; IOC_GET_DUMP and IOC_GET_INST_INFO
// one user address (the caller's dump buffer, its LegacyInstanceInfo array).
// ---------------------------------------------------------------------------
constexpr uint32_t IOC_CONTROL_INFO = ioc_code<ControlInfo>(0x40f45801);
constexpr uint32_t IOC_GET_DUMP = ioc_code<uint64_t>(0x80085802);
constexpr uint32_t IOC_GET_DUMP_32 = ioc_code<uint32_t>(0x80045802);
constexpr uint32_t IOC_DUMP_ENABLE = ioc_none(0x20005803);
constexpr uint32_t IOC_DUMP_DISABLE = ioc_none(0x20005804);
constexpr uint32_t IOC_GET_ZUL = ioc_code<KeyManagerRequest>(0x80b8580d);
constexpr uint32_t IOC_ZUL_ENABLE = ioc_none(0x2000580e);
constexpr uint32_t IOC_ZUL_DISABLE = ioc_none(0x2000580f);
constexpr uint32_t IOC_GET_INST_INFO = ioc_code<uint64_t>(0xc0085807);
constexpr uint32_t IOC_GET_INST_INFO_32 = ioc_code<uint32_t>(0xc0045807);
constexpr uint32_t IOC_NEW_GET_INST_INFO = ioc_code<InstInfoRequest>(0xc0185810);
constexpr uint32_t IOC_NEW_GET_INST_INFO_32 = ioc_code<InstInfoRequest32>(0xc00c5810);
constexpr uint32_t IOC_SET_INST_INFO = ioc_code<InstInfoRequest>(0xc0185811);
constexpr uint32_t IOC_SET_INST_INFO_32 = ioc_code<InstInfoRequest32>(0xc00c5811);
constexpr uint32_t IOC_INST_COUNT = ioc_code<uint32_t>(0x40045808);
constexpr uint32_t IOC_SCSI_RESET = ioc_code<scsi_reset_t>(0x40085809);
constexpr uint32_t IOC_STATE_RESET = ioc_code<uint32_t>(0x4004580a);
constexpr uint32_t IOC_CLEAR_RESERVE = ioc_code<uint32_t>(0x4004580b);
constexpr uint32_t IOC_GET_HBA_INFO = ioc_code<HbaInfoRequest>(0xc020580c);
constexpr uint32_t IOC_GET_HBA_INFO_32 = ioc_code<HbaInfoRequest32>(0xc014580c);
constexpr uint32_t IOC_SET_HBA_INFO = ioc_code<HbaInfoRequest>(0xc0205812);
constexpr uint32_t IOC_SET_HBA_INFO_32 = ioc_code<HbaInfoRequest32>(0xc0145812);
constexpr uint32_t IOC_KOV_DTRACE = ioc_code<dtrace_t>(0xc0205805);
constexpr uint32_t IOC_KOV_SETPARM = ioc_code<uint32_t>(0xc0045806);
