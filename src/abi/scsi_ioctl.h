// Group 'S': the generic SCSI commands of every node (inquiry, sense, test
// unit ready, reservation, log and mode sense, paths, buffers, drive dumps,
// driver information, trace levels, gateway address, LUN report,
// maintenance in) and the pass-through command with its PassThruRecord.
#pragma once

#include "src/abi/ioc.h"

// Trace classes in a unit's level table (IOC_KOV_TRC levels).
constexpr int KOV_NUM_CLASSES = 64;
// Paths a unit can hold (entries of IOC_CHECK_PATHS and IOC_DEVICE_PATHS).
constexpr int KOV_MAX_PATHS = 16;

// ---------------------------------------------------------------------------
// Inquiry and sense.
// ---------------------------------------------------------------------------
struct inquiry_t {  // IOC_INQUIRY: standard INQUIRY data
  uint8_t data[128];
};
KOV_ABI_SIZE(inquiry_t, 128);

struct inquiry_page_t {  // IOC_INQUIRY_PAGE
  uint8_t page_code;     // in: the vital product data page
  uint8_t data[253];     // out: the page, at most 253 bytes of it
};
KOV_ABI_SIZE(inquiry_page_t, 254);
KOV_ABI_FIELD(inquiry_page_t, page_code, 0, 1);
KOV_ABI_FIELD(inquiry_page_t, data, 1, 253);

struct request_sense_t {  // IOC_REQUEST_SENSE
  uint8_t sense[128];
};
KOV_ABI_SIZE(request_sense_t, 128);

// ---------------------------------------------------------------------------
// Log sense.  The page data fields hold at most 1024 bytes of the page,
// header included.
// ---------------------------------------------------------------------------
constexpr size_t LOG_PAGE_MAX = 1024;

struct log_sense_page_t {  // IOC_LOG_SENSE_PAGE, 1029 bytes both ways
  uint8_t page_code;
  uint8_t subpage_code;
  uint8_t reserved[3];
  uint8_t data[LOG_PAGE_MAX];
};
KOV_ABI_SIZE(log_sense_page_t, 1029);
KOV_ABI_FIELD(log_sense_page_t, page_code, 0, 1);
KOV_ABI_FIELD(log_sense_page_t, subpage_code, 1, 1);
KOV_ABI_FIELD(log_sense_page_t, data, 5, 1024);

struct log_sense10_page_t {  // SIOC_LOG_SENSE10_PAGE, 1032 bytes both ways
  uint8_t page_code;
  uint8_t subpage_code;
  uint8_t reserved[2];
  uint16_t length;        // in: allocation length (0: 1024); out: the page's length, at most 1024
  uint16_t parm_pointer;  // parameter pointer
  uint8_t data[LOG_PAGE_MAX];
};
KOV_ABI_SIZE(log_sense10_page_t, 1032);
KOV_ABI_FIELD(log_sense10_page_t, page_code, 0, 1);
KOV_ABI_FIELD(log_sense10_page_t, subpage_code, 1, 1);
KOV_ABI_FIELD(log_sense10_page_t, length, 4, 2);
KOV_ABI_FIELD(log_sense10_page_t, parm_pointer, 6, 2);
KOV_ABI_FIELD(log_sense10_page_t, data, 8, 1024);

struct old_log_sense_page_t {  // IOC_OLD_LOG_SENSE_PAGE
  uint8_t page_code;
  uint8_t reserved[4];
  uint8_t data[250];
};
KOV_ABI_SIZE(old_log_sense_page_t, 255);
KOV_ABI_FIELD(old_log_sense_page_t, page_code, 0, 1);
KOV_ABI_FIELD(old_log_sense_page_t, data, 5, 250);

struct enh_log_sense_page_t {  // IOC_ENH_LOG_SENSE_PAGE: the page goes to the caller's buffer
  uint8_t page_code;
  uint8_t subpage_code;
  uint8_t reserved[6];
  uint16_t length;        // in: allocation length and size of the buffer; out: bytes returned
  uint16_t parm_pointer;  // parameter pointer
  uint8_t reserved2[4];
  uint64_t buffer;        // the caller's buffer
};
KOV_ABI_SIZE(enh_log_sense_page_t, 24);
KOV_ABI_FIELD(enh_log_sense_page_t, page_code, 0, 1);
KOV_ABI_FIELD(enh_log_sense_page_t, subpage_code, 1, 1);
KOV_ABI_FIELD(enh_log_sense_page_t, length, 8, 2);
KOV_ABI_FIELD(enh_log_sense_page_t, parm_pointer, 10, 2);
KOV_ABI_FIELD(enh_log_sense_page_t, buffer, 16, 8);

struct enh_log_sense_page32_t {
  uint8_t page_code;
  uint8_t subpage_code;
  uint8_t reserved[6];
  uint16_t length;
  uint16_t parm_pointer;
  uint32_t buffer;
};
KOV_ABI_SIZE(enh_log_sense_page32_t, 16);
KOV_ABI_FIELD(enh_log_sense_page32_t, page_code, 0, 1);
KOV_ABI_FIELD(enh_log_sense_page32_t, subpage_code, 1, 1);
KOV_ABI_FIELD(enh_log_sense_page32_t, length, 8, 2);
KOV_ABI_FIELD(enh_log_sense_page32_t, parm_pointer, 10, 2);
KOV_ABI_FIELD(enh_log_sense_page32_t, buffer, 12, 4);

// ---------------------------------------------------------------------------
// Mode sense.
// ---------------------------------------------------------------------------
struct mode_sense_t {  // IOC_MODE_SENSE
  uint8_t page_code;
  uint8_t command;     // out: the command used, 0x1A or 0x5A
  uint8_t data[253];   // out: mode data
};
KOV_ABI_SIZE(mode_sense_t, 255);
KOV_ABI_FIELD(mode_sense_t, page_code, 0, 1);
KOV_ABI_FIELD(mode_sense_t, command, 1, 1);
KOV_ABI_FIELD(mode_sense_t, data, 2, 253);

struct sioc_mode_sense_t {  // SIOC_MODE_SENSE, 264 bytes out by its handler
  uint8_t page_code;
  uint8_t subpage_code;
  uint8_t reserved[6];
  uint8_t command;    // out: the command used
  uint8_t data[255];  // out: mode data, zero behind the bytes returned
};
KOV_ABI_SIZE(sioc_mode_sense_t, 264);
KOV_ABI_FIELD(sioc_mode_sense_t, page_code, 0, 1);
KOV_ABI_FIELD(sioc_mode_sense_t, subpage_code, 1, 1);
KOV_ABI_FIELD(sioc_mode_sense_t, command, 8, 1);
KOV_ABI_FIELD(sioc_mode_sense_t, data, 9, 255);

// IOC_MODE_SENSE_SUBPAGE: this header, then the answer of M bytes (M at most
// MODE_SUBPAGE_MAX): the caller's buffer holds 16 + M bytes.
constexpr size_t MODE_SUBPAGE_MAX = 10240;

struct mode_sense_subpage_t {
  uint8_t page_code;
  uint8_t subpage_code;
  uint8_t command;  // out: always 0x5A
  uint8_t reserved[13];
};
KOV_ABI_SIZE(mode_sense_subpage_t, 16);
KOV_ABI_FIELD(mode_sense_subpage_t, page_code, 0, 1);
KOV_ABI_FIELD(mode_sense_subpage_t, subpage_code, 1, 1);
KOV_ABI_FIELD(mode_sense_subpage_t, command, 2, 1);

// ---------------------------------------------------------------------------
// Paths.
// ---------------------------------------------------------------------------
struct path_enable_t {  // IOC_ENABLE_PATH, IOC_DISABLE_PATH
  int32_t path_index;
  uint32_t enable;  // non-zero: enable (whichever of the two codes)
};
KOV_ABI_SIZE(path_enable_t, 8);
KOV_ABI_FIELD(path_enable_t, path_index, 0, 4);
KOV_ABI_FIELD(path_enable_t, enable, 4, 4);

struct check_path_entry_t {
  uint32_t path_no;
  uint32_t enabled;
};
struct check_paths_t {  // IOC_CHECK_PATHS
  uint32_t number_paths;
  check_path_entry_t paths[KOV_MAX_PATHS];
};
KOV_ABI_SIZE(check_path_entry_t, 8);
KOV_ABI_FIELD(check_path_entry_t, path_no, 0, 4);
KOV_ABI_FIELD(check_path_entry_t, enabled, 4, 4);
KOV_ABI_SIZE(check_paths_t, 132);
KOV_ABI_FIELD(check_paths_t, number_paths, 0, 4);
KOV_ABI_FIELD(check_paths_t, paths, 4, 128);

// One path of IOC_DEVICE_PATHS: the leading bytes of the driver's path
// record, then the unit's encryption facts.
struct device_path_entry_t {
  char name[128];     // physical path of the device node, "/devices..."
  char serial[32];    // serial number seen on this path (may fill all 32)
  char revision[32];  // firmware revision seen on this path (may fill all 32)
  uint64_t wwnn;      // world wide node name (0 = none)
  uint64_t wwpn;      // world wide port name
  uint32_t instance;  // driver instance of the path
  uint32_t target;    // SCSI target
  uint32_t lun;       // SCSI LUN
  uint32_t path_no;   // index of this path; 255 for a single path without failover
  uint32_t enabled;   // the path may be used
  uint8_t reserved[8];
  uint8_t enc_capable;
  uint8_t enc_enabled;
  uint8_t reserved2[2];
};
// The bytes of an entry taken from the path record.
constexpr size_t DEVICE_PATH_PREFIX_SIZE = 228;
KOV_ABI_SIZE(device_path_entry_t, 240);
KOV_ABI_FIELD(device_path_entry_t, name, 0, 128);
KOV_ABI_FIELD(device_path_entry_t, serial, 128, 32);
KOV_ABI_FIELD(device_path_entry_t, revision, 160, 32);
KOV_ABI_FIELD(device_path_entry_t, wwnn, 192, 8);
KOV_ABI_FIELD(device_path_entry_t, wwpn, 200, 8);
KOV_ABI_FIELD(device_path_entry_t, instance, 208, 4);
KOV_ABI_FIELD(device_path_entry_t, target, 212, 4);
KOV_ABI_FIELD(device_path_entry_t, lun, 216, 4);
KOV_ABI_FIELD(device_path_entry_t, path_no, 220, 4);
KOV_ABI_FIELD(device_path_entry_t, enabled, 224, 4);
KOV_ABI_FIELD(device_path_entry_t, reserved, DEVICE_PATH_PREFIX_SIZE, 8);
KOV_ABI_FIELD(device_path_entry_t, enc_capable, 236, 1);
KOV_ABI_FIELD(device_path_entry_t, enc_enabled, 237, 1);

struct device_paths_t {  // IOC_DEVICE_PATHS, 3848 bytes out by its handler
  uint32_t number_paths;
  uint32_t cur_path;  // index of the path in use
  device_path_entry_t paths[KOV_MAX_PATHS];
};
KOV_ABI_SIZE(device_paths_t, 3848);
KOV_ABI_FIELD(device_paths_t, number_paths, 0, 4);
KOV_ABI_FIELD(device_paths_t, cur_path, 4, 4);
KOV_ABI_FIELD(device_paths_t, paths, 8, 3840);

// ---------------------------------------------------------------------------
// READ BUFFER and WRITE BUFFER (also the group 'T' twins): the data move
// between the drive and the caller's buffer.
// ---------------------------------------------------------------------------
struct buffer_io_t {
  uint8_t mode;
  uint8_t buffer_id;
  uint8_t reserved[2];
  uint32_t offset;  // buffer offset
  uint32_t count;   // bytes
  uint8_t pad0[4];
  uint64_t data;    // the caller's data
};
KOV_ABI_SIZE(buffer_io_t, 24);
KOV_ABI_FIELD(buffer_io_t, mode, 0, 1);
KOV_ABI_FIELD(buffer_io_t, buffer_id, 1, 1);
KOV_ABI_FIELD(buffer_io_t, offset, 4, 4);
KOV_ABI_FIELD(buffer_io_t, count, 8, 4);
KOV_ABI_FIELD(buffer_io_t, data, 16, 8);

struct buffer_io32_t {
  uint8_t mode;
  uint8_t buffer_id;
  uint8_t reserved[2];
  uint32_t offset;
  uint32_t count;
  uint32_t data;
};
KOV_ABI_SIZE(buffer_io32_t, 16);
KOV_ABI_FIELD(buffer_io32_t, mode, 0, 1);
KOV_ABI_FIELD(buffer_io32_t, buffer_id, 1, 1);
KOV_ABI_FIELD(buffer_io32_t, offset, 4, 4);
KOV_ABI_FIELD(buffer_io32_t, count, 8, 4);
KOV_ABI_FIELD(buffer_io32_t, data, 12, 4);

// ---------------------------------------------------------------------------
// Driver information, trace levels, gateway address.
// ---------------------------------------------------------------------------
struct driver_info_t {  // IOC_DRIVER_INFO
  uint8_t reserved[4];
  uint32_a1_t ticks;     // clock ticks per second
  uint8_t reserved2[8];
  char name[16];         // "Mirvane"
  char version[16];      // version string, terminated
  char sversion[16];     // 8 bytes of the short version, not terminated
  char sccs_ver[16];     // source revision, terminated (empty when longer than 15)
  char os_release[16];   // "Solaris 10"
  char arch[159];        // "x64"
};
KOV_ABI_SIZE(driver_info_t, 255);
KOV_ABI_FIELD(driver_info_t, ticks, 4, 4);
KOV_ABI_FIELD(driver_info_t, name, 16, 16);
KOV_ABI_FIELD(driver_info_t, version, 32, 16);
KOV_ABI_FIELD(driver_info_t, sversion, 48, 16);
KOV_ABI_FIELD(driver_info_t, sccs_ver, 64, 16);
KOV_ABI_FIELD(driver_info_t, os_release, 80, 16);
KOV_ABI_FIELD(driver_info_t, arch, 96, 159);

// The per-unit trace request: operation 0 or 3 returns the levels, 1 the
// level of one class, 2 sets it.
struct kov_trc_request {
  uint8_t op;
  int8_t trc_class;
  uint8_t value;
  uint8_t levels[KOV_NUM_CLASSES];
};
KOV_ABI_SIZE(kov_trc_request, 67);
KOV_ABI_FIELD(kov_trc_request, op, 0, 1);
KOV_ABI_FIELD(kov_trc_request, trc_class, 1, 1);
KOV_ABI_FIELD(kov_trc_request, value, 2, 1);
KOV_ABI_FIELD(kov_trc_request, levels, 3, 64);

struct kov_trc_t {  // IOC_KOV_TRC: the request, the rest not used
  kov_trc_request request;
  uint8_t reserved[188];
};
KOV_ABI_SIZE(kov_trc_t, 255);

struct sdg_lun_t {  // IOC_KOV_SDG_LUN, all out
  uint32_t instance;
  uint32_t target;
  uint32_t lun;
  uint32_t gw_bus;
  uint32_t gw_target;
  uint32_t gw_lun;
};
KOV_ABI_SIZE(sdg_lun_t, 24);
KOV_ABI_FIELD(sdg_lun_t, instance, 0, 4);
KOV_ABI_FIELD(sdg_lun_t, target, 4, 4);
KOV_ABI_FIELD(sdg_lun_t, lun, 8, 4);
KOV_ABI_FIELD(sdg_lun_t, gw_bus, 12, 4);
KOV_ABI_FIELD(sdg_lun_t, gw_target, 16, 4);
KOV_ABI_FIELD(sdg_lun_t, gw_lun, 20, 4);

// ---------------------------------------------------------------------------
// REPORT LUNS and MAINTENANCE IN into the caller's buffer.
// ---------------------------------------------------------------------------
struct report_luns_t {
  uint32_t length;  // bytes of the caller's buffer
  uint8_t reserved[4];
  uint64_t buffer;
};
KOV_ABI_SIZE(report_luns_t, 16);
KOV_ABI_FIELD(report_luns_t, length, 0, 4);
KOV_ABI_FIELD(report_luns_t, buffer, 8, 8);

struct report_luns32_t {
  uint32_t length;
  uint8_t reserved[4];
  uint32_t buffer;
};
KOV_ABI_SIZE(report_luns32_t, 12);
KOV_ABI_FIELD(report_luns32_t, length, 0, 4);
KOV_ABI_FIELD(report_luns32_t, buffer, 8, 4);

struct maint_in_t {
  uint8_t service_action;
  uint8_t cdb_byte2;   // second CDB byte
  uint16_t value;      // CDB bytes 4-5
  uint8_t extra;       // passed to the builder, not used by it
  uint8_t reserved[3];
  uint32_t length;     // bytes of the caller's buffer
  uint8_t reserved2[4];
  uint64_t buffer;
};
KOV_ABI_SIZE(maint_in_t, 24);
KOV_ABI_FIELD(maint_in_t, service_action, 0, 1);
KOV_ABI_FIELD(maint_in_t, cdb_byte2, 1, 1);
KOV_ABI_FIELD(maint_in_t, value, 2, 2);
KOV_ABI_FIELD(maint_in_t, extra, 4, 1);
KOV_ABI_FIELD(maint_in_t, length, 8, 4);
KOV_ABI_FIELD(maint_in_t, buffer, 16, 8);

struct maint_in32_t {
  uint8_t service_action;
  uint8_t cdb_byte2;
  uint16_t value;
  uint8_t extra;
  uint8_t reserved[3];
  uint32_t length;
  uint32_t buffer;
};
KOV_ABI_SIZE(maint_in32_t, 16);
KOV_ABI_FIELD(maint_in32_t, service_action, 0, 1);
KOV_ABI_FIELD(maint_in32_t, cdb_byte2, 1, 1);
KOV_ABI_FIELD(maint_in32_t, value, 2, 2);
KOV_ABI_FIELD(maint_in32_t, extra, 4, 1);
KOV_ABI_FIELD(maint_in32_t, length, 8, 4);
KOV_ABI_FIELD(maint_in32_t, buffer, 12, 4);

// ---------------------------------------------------------------------------
// Pass-through: any CDB through the command engine (the monitor daemon's
// key exchange uses it on the daemon node).
// ---------------------------------------------------------------------------
struct PassThruRecord {
  uint8_t cdb_length;     // in: at most the driver's CDB length
  uint8_t cdb[16];        // in
  uint8_t pad0[3];
  uint32_t timeout;       // in: seconds
  uint32_t buf_len;       // in: data length; 0 means 10240
  uint8_t pad1[4];
  uint64_t data;          // in: the caller's data buffer, or 0
  uint32_t number_bytes;  // out: bytes transferred
  uint8_t sense_length;   // out: valid bytes in sense
  uint8_t sense[255];     // out
  uint32_t instance;      // in: the drive; must be the posted key request's
  uint8_t reserved[32];   // returned as passed
};
KOV_ABI_SIZE(PassThruRecord, 336);
KOV_ABI_FIELD(PassThruRecord, cdb_length, 0, 1);
KOV_ABI_FIELD(PassThruRecord, cdb, 1, 16);
KOV_ABI_FIELD(PassThruRecord, timeout, 20, 4);
KOV_ABI_FIELD(PassThruRecord, buf_len, 24, 4);
KOV_ABI_FIELD(PassThruRecord, data, 32, 8);
KOV_ABI_FIELD(PassThruRecord, number_bytes, 40, 4);
KOV_ABI_FIELD(PassThruRecord, sense_length, 44, 1);
KOV_ABI_FIELD(PassThruRecord, sense, 45, 255);
KOV_ABI_FIELD(PassThruRecord, instance, 300, 4);
KOV_ABI_FIELD(PassThruRecord, reserved, 304, 32);

struct PassThruRecord32 {
  uint8_t cdb_length;
  uint8_t cdb[16];
  uint8_t pad0[3];
  uint32_t timeout;
  uint32_t buf_len;
  uint32_t data;
  uint32_t number_bytes;
  uint8_t sense_length;
  uint8_t sense[255];
  uint32_t instance;
  uint8_t reserved[28];
};
KOV_ABI_SIZE(PassThruRecord32, 324);
KOV_ABI_FIELD(PassThruRecord32, cdb_length, 0, 1);
KOV_ABI_FIELD(PassThruRecord32, cdb, 1, 16);
KOV_ABI_FIELD(PassThruRecord32, timeout, 20, 4);
KOV_ABI_FIELD(PassThruRecord32, buf_len, 24, 4);
KOV_ABI_FIELD(PassThruRecord32, data, 28, 4);
KOV_ABI_FIELD(PassThruRecord32, number_bytes, 32, 4);
KOV_ABI_FIELD(PassThruRecord32, sense_length, 36, 1);
KOV_ABI_FIELD(PassThruRecord32, sense, 37, 255);
KOV_ABI_FIELD(PassThruRecord32, instance, 292, 4);
KOV_ABI_FIELD(PassThruRecord32, reserved, 296, 28);

// ---------------------------------------------------------------------------
// Codes.
// ---------------------------------------------------------------------------
constexpr uint32_t IOC_INQUIRY = ioc_code<inquiry_t>(0x40805301);
constexpr uint32_t IOC_INQUIRY_PAGE = ioc_code<inquiry_page_t>(0xc0fe530d);
constexpr uint32_t IOC_REQUEST_SENSE = ioc_code<request_sense_t>(0x40805302);
constexpr uint32_t IOC_TEST_UNIT_READY = ioc_none(0x20005303);
constexpr uint32_t IOC_RESERVE = ioc_none(0x20005304);
constexpr uint32_t IOC_RELEASE = ioc_none(0x20005305);
constexpr uint32_t IOC_LOG_SENSE_PAGE = ioc_code<log_sense_page_t>(0xc0055306);
constexpr uint32_t SIOC_LOG_SENSE10_PAGE = ioc_code<log_sense10_page_t>(0xc0085318);
constexpr uint32_t IOC_OLD_LOG_SENSE_PAGE = ioc_code<old_log_sense_page_t>(0xc0ff5306);
constexpr uint32_t IOC_ENH_LOG_SENSE_PAGE = ioc_code<enh_log_sense_page_t>(0xc018531a);
constexpr uint32_t IOC_MODE_SENSE = ioc_code<mode_sense_t>(0xc0ff5307);
constexpr uint32_t SIOC_MODE_SENSE = ioc_code<sioc_mode_sense_t>(0x40085319);
constexpr uint32_t IOC_MODE_SENSE_SUBPAGE = ioc_code<mode_sense_subpage_t>(0xc0105316);
constexpr uint32_t IOC_ENABLE_PATH = ioc_code<path_enable_t>(0x80085312);
constexpr uint32_t IOC_DISABLE_PATH = ioc_code<path_enable_t>(0x80085313);
constexpr uint32_t IOC_CHECK_PATHS = ioc_code<check_paths_t>(0x40845314);
constexpr uint32_t IOC_DEVICE_PATHS = ioc_code<device_paths_t>(0x40085315);
constexpr uint32_t IOC_READ_BUFFER = ioc_code<buffer_io_t>(0x8018530e);
constexpr uint32_t IOC_WRITE_BUFFER = ioc_code<buffer_io_t>(0x8018530f);
constexpr uint32_t IOC_READ_BUFFER_32 = ioc_code<buffer_io32_t>(0x8010530e);
constexpr uint32_t IOC_WRITE_BUFFER_32 = ioc_code<buffer_io32_t>(0x8010530f);
constexpr uint32_t IOC_FORCE_DUMP = ioc_none(0x20005310);
constexpr uint32_t IOC_STORE_DUMP = ioc_none(0x20005311);
constexpr uint32_t IOC_DRIVER_INFO = ioc_code<driver_info_t>(0xc0ff5308);
constexpr uint32_t IOC_KOV_TRC = ioc_code<kov_trc_t>(0xc0ff5309);
constexpr uint32_t IOC_KOV_SDG_LUN = ioc_code<sdg_lun_t>(0xc018530a);
constexpr uint32_t IOC_REPORT_LUNS = ioc_code<report_luns_t>(0xc010530b);
constexpr uint32_t IOC_REPORT_LUNS_32 = ioc_code<report_luns32_t>(0xc00c530b);
constexpr uint32_t IOC_MAINT_IN = ioc_code<maint_in_t>(0xc018530c);
constexpr uint32_t IOC_MAINT_IN_32 = ioc_code<maint_in32_t>(0xc010530c);
constexpr uint32_t SIOC_PASSTHRU_COMMAND = ioc_code<PassThruRecord>(0xc0505317);
constexpr uint32_t SIOC_PASSTHRU_COMMAND_32 = ioc_code<PassThruRecord32>(0xc0445317);
