// The per-device state record `unit` and the records it is built from.
//
// One unit exists for every attached device (tape drive, medium changer,
// SAN data gateway) and for the two pseudo instances of the control and
// daemon nodes.  The soft-state facility zero-fills it, so every field is 0
// before its first writer runs; the record is plain data (locks included,
// kmutex_t and kcondvar_t are valid when zero-filled).
//
// The records that cross to programs (HbaEntry, ElementDevidRecord, the
// device-path entry the path record's prefix fills) are in the shared ioctl
// headers; the path record prefix and the gateway LUN map row have fixed
// byte layouts, checked below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ddi/ddi.h"
#include "platform/scsa/scsa.h"
#include "src/abi/control_ioctl.h"
#include "src/abi/scsi_ioctl.h"

// ---------------------------------------------------------------------------
// Sense modes, handed with every command to the transport loop.
// ---------------------------------------------------------------------------
constexpr int NOCHK_SNS = 0;      // CHECK CONDITION counts as success
constexpr int NEVERPOST_SNS = 1;  // analysed, never posted, CDB not traced
constexpr int NOPOST_SNS = 2;     // analysed; a failure is posted
constexpr int POST_SNS = 3;       // analysed and posted

// ---------------------------------------------------------------------------
// Timeout classes: index into unit::timeouts.
// ---------------------------------------------------------------------------
enum timeout_class : int {
  TO_READ = 0,
  TO_WRITE = 1,
  TO_WRBUF = 2,
  TO_ERASE = 3,
  TO_FORMAT = 4,
  TO_MSPG23 = 5,
  TO_INFO = 6,
  TO_IESTAT = 7,
  TO_RESTAT = 8,
  TO_REWIND = 9,
  TO_LOAD = 10,
  TO_LONG = 11,
  TO_SNDDIAG = 12,
  TO_SETCAP = 13,
  TO_MISC = 14,
};
constexpr int NUM_TIMEOUT_CLASSES = 15;

// ---------------------------------------------------------------------------
// Node states (tape_state, smc_state, sdg_state).
// ---------------------------------------------------------------------------
constexpr uint8_t NODE_TRANSITIONAL = 1;  // closing, or an open undoing its work
constexpr uint8_t NODE_CLOSED = 2;
constexpr uint8_t NODE_OPENING = 4;
constexpr uint8_t NODE_OPEN = 8;

// What `reserve_kind` says the driver holds.
constexpr uint8_t RESERVE_NONE = 0;
constexpr uint8_t RESERVE_SCSI2 = 1;
constexpr uint8_t RESERVE_PERSISTENT = 3;

// Model code of the control and daemon pseudo units.
constexpr uint8_t MODEL_PSEUDO = 100;

// The auto request sense status block that packets carry (140 bytes).
typedef scsi_arq_status KOV_arq_status_t;
static_assert(sizeof(KOV_arq_status_t) == 140);

// ---------------------------------------------------------------------------
// Settings from the configuration file: a configured value and, where the
// setting has one, the working copy that open resets and the ioctls change.
// The member order of the pair follows the record layout of each setting:
// setting_wc holds the working copy first, setting_cw the configured value.
// ---------------------------------------------------------------------------
template <typename T>
struct setting_wc {  // {working, configured}
  T working;
  T configured;
};
template <typename T>
struct setting_cw {  // {configured, working}
  T configured;
  T working;
};

// ---------------------------------------------------------------------------
// Path record.  The leading bytes are copied as they are into the entries
// of the device-paths ioctl (device_path_entry_t); the rest lives in memory
// only.
// ---------------------------------------------------------------------------
constexpr size_t PATH_REC_PREFIX_SIZE = DEVICE_PATH_PREFIX_SIZE;

struct path_rec {
  // --- fixed prefix ---
  char name[128];      // physical path of the device node, "/devices..."
  char serial[32];     // serial number seen on this path (may fill all 32)
  char revision[32];   // firmware revision seen on this path (may fill all 32)
  uint64_t wwnn;       // world wide node name (0 = none)
  uint64_t wwpn;       // world wide port name
  uint32_t instance;   // driver instance of the path
  uint32_t target;     // SCSI target
  uint32_t lun;        // SCSI LUN
  uint32_t path_no;    // index of this path; 255 for a single path without failover
  uint32_t enabled;    // the path may be used
  // --- in memory only ---
  uint32_t minor;          // the path's minor number
  scsi_device* devp;       // platform SCSI device record of the path
  uint8_t reserve_key[8];  // reservation key registered through this path
  uint32_t hba_index;      // hbas row of the path
  uint32_t check;          // path already tried in the running failover
  kstat_t* io_kstat;       // the path's I/O kstat
  kstat_t* err_kstat;      // the path's named error kstat
  char dsf[32];            // special-file name given by the utility
};
static_assert(offsetof(path_rec, name) == 0);
static_assert(offsetof(path_rec, serial) == 128);
static_assert(offsetof(path_rec, revision) == 160);
static_assert(offsetof(path_rec, wwnn) == 192);
static_assert(offsetof(path_rec, wwpn) == 200);
static_assert(offsetof(path_rec, instance) == 208);
static_assert(offsetof(path_rec, target) == 212);
static_assert(offsetof(path_rec, lun) == 216);
static_assert(offsetof(path_rec, path_no) == 220);
static_assert(offsetof(path_rec, enabled) == 224);
static_assert(offsetof(path_rec, minor) == PATH_REC_PREFIX_SIZE);

// ---------------------------------------------------------------------------
// Gateway table: one row per SAN data gateway, with its LUN map.
// ---------------------------------------------------------------------------
struct gate_map_row {  // 6 bytes, fields back to back
  uint16_t lun;        // gateway LUN (host order)
  uint8_t bus;         // bus behind the gateway
  uint8_t target;      // target behind the gateway
  uint16_t dev_lun;    // device LUN behind the gateway (host order)
};
static_assert(sizeof(gate_map_row) == 6);
static_assert(offsetof(gate_map_row, lun) == 0);
static_assert(offsetof(gate_map_row, bus) == 2);
static_assert(offsetof(gate_map_row, target) == 3);
static_assert(offsetof(gate_map_row, dev_lun) == 4);

struct gate_head_rec {
  dev_info_t* dip;          // the gateway unit's node; NULL marks a free row
  dev_info_t* p_dinfp;      // its parent adapter node
  uint64_t count;           // rows in the LUN map
  uint64_t tabsize;         // size of the map in bytes (count * 6)
  gate_map_row* gate_tabp;  // the map
};

// ---------------------------------------------------------------------------
// The command descriptor: the one command in flight of a unit.  A plain
// record; recovery steps save and restore it whole.
// ---------------------------------------------------------------------------
struct scsi_data {
  buf* cmd_bufp;           // the command's data buffer
  void* bufferp;           // data-out source (a user address for WRITE BUFFER)
  int copyin_mode;         // mode of the user copy-in for WRITE BUFFER
  uint8_t outdata;         // copy datalen bytes from bufferp before sending
  scsi_pkt* cmd_pktp;      // the command's packet
  uint8_t* pkt_cdbp;       // the unit's 128-byte CDB build area
  int copy_cdb;            // copy CDB bytes 1..cdblen-1 into the packet
  int pkt_time_ovr;        // timeout in seconds when set_time is non-zero
  int set_time;
  uint32_t pkt_flags_ovr;  // packet flags when set_flags is non-zero
  int set_flags;
  int cmd_type;            // the builder's flag word (bit 0: secondary)
  uint8_t cmd;             // opcode
  uint8_t cdblen;          // CDB length in bytes
  uint64_t bflags;         // B_READ (data-in or none) or B_WRITE (data-out)
  uint32_t datalen;        // data length; 0 for no data
  int snsmode;             // sense mode
};

// Size of the unit's CDB build area (scsi_data::pkt_cdbp).
constexpr size_t KOV_CDB_AREA = 128;

// ---------------------------------------------------------------------------
// Parsed mode data, filled by the mode page parser: the header and block
// descriptor of the last MODE SENSE and one buffer per page code holding
// the page as the device returned it.
// ---------------------------------------------------------------------------
struct mode_data {
  uint8_t header[8];    // mode parameter header (6- or 10-byte form)
  uint8_t blk_desc[8];  // block descriptor
  uint8_t page_00[64];
  uint8_t page_01[32];
  uint8_t page_02[32];
  uint8_t page_0A[32];
  uint8_t page_0F[32];
  uint8_t page_10[32];
  uint8_t page_11[160];
  uint8_t page_18[32];
  uint8_t page_19[32];
  uint8_t page_1A[40];
  uint8_t page_1C[32];
  uint8_t page_1D[32];
  uint8_t page_1E[32];
  uint8_t page_1F[32];
  uint8_t page_20[32];
  uint8_t page_21[64];
  uint8_t page_22[32];
  uint8_t page_23[160];
  uint8_t page_24[32];
  uint8_t page_25[64];
  uint8_t page_2F[10];
  uint8_t page_30[32];
  uint8_t page_other[160];  // shared by every code not listed above
};

// Inventory cursor of the batched element status.
struct inv_cursor_t {
  uint32_t next;
  uint32_t count[4];
};

// ---------------------------------------------------------------------------
// The unit.  Field groups in record order.
// ---------------------------------------------------------------------------
struct unit {
  // --- byte counters and the ioctl area ---
  uint64_t wcnt;               // bytes written since the last open
  uint64_t rcnt;               // bytes read since attach
  uint8_t ioctl_buf[4224];     // the ioctl command record area

  // --- locks, busy flags and reserved secondary-command slots ---
  kmutex_t unit_mutex;         // guards KOV_busy and the node states
  kcondvar_t KOV_cv;           // signalled when KOV_busy is cleared
  int KOV_busy;                // an open, close, read, write or ioctl owns the device
  kmutex_t control_mutex;      // guards control_busy
  kcondvar_t control_cv;       // signalled when control_busy is cleared
  int control_busy;            // taken after KOV_busy, released before it
  kmutex_t aux_mutex;          // guards the busy words below
  int rqsns_2nd_busy;
  scsi_pkt* rqsns_2nd_pktp;
  buf* rqsns_2nd_bufp;
  int lgsns_2nd_busy;
  scsi_pkt* lgsns_2nd_pktp;
  buf* lgsns_2nd_bufp;
  int mdsns_2nd_busy;
  scsi_pkt* mdsns_2nd_pktp;
  buf* mdsns_2nd_bufp;
  int mdsel_2nd_busy;
  scsi_pkt* mdsel_2nd_pktp;
  buf* mdsel_2nd_bufp;
  int space_2nd_busy;
  scsi_pkt* space_2nd_pktp;
  buf* space_2nd_bufp;
  int rdpos_2nd_busy;
  scsi_pkt* rdpos_2nd_pktp;
  buf* rdpos_2nd_bufp;
  scsi_pkt* rdbuf_2nd_pktp;
  buf* rdbuf_2nd_bufp;

  // --- identity of the device and of the current path ---
  scsi_device* devp;           // SCSI device record of the current path
  uint32_t major;              // driver major number
  uint32_t base_minor;         // minor of the primary instance without node bits
  uint32_t cur_minor;          // minor of the current path with the opened node bits
  uint32_t instance;           // instance of the primary path; message header number
  uint32_t cur_inst;           // instance of the current path
  uint32_t target;             // SCSI target of the current path
  uint32_t lun;                // SCSI LUN of the current path
  uint8_t gw_behind;           // the device sits behind a SAN data gateway
  uint8_t gw_mapped;           // a gateway LUN map row was found for it
  uint32_t gw_bus;
  uint32_t gw_target;
  uint32_t gw_lun;
  char drv_name[8];            // driver name of the device node (may fill all 8)
  uint64_t devno;              // device number of the last open or ioctl
  char node_kind[8];           // "drv", "smc" or "sdg"
  char product_id[17];
  char vendor_product[17];
  char machine_type[6];
  char model_number[4];
  char serial[33];             // "?" until identification reads it
  char serial_cmp[33];         // serial used for comparisons
  uint32_t serial_len;
  uint32_t serial_cmp_len;
  char revision[32];
  char sn_labels[7][64];       // message labels
  dev_info_t* dip;             // device-tree node of the primary path
  dev_info_t* p_dinfp;         // parent (adapter) node of the primary path
  uint32_t caller_priv;        // privilege test result of the current ioctl caller

  // --- command timing, the command block and sense ---
  int64_t timeouts[NUM_TIMEOUT_CLASSES];  // seconds, by timeout_class
  int64_t retry_delay;         // ticks between retries of one command
  uint32_t max_xfrsz;          // largest transfer of one read or write piece
  buf* bufp;                   // default buffer handed to builders (NULL)
  buf* save_bufp;
  scsi_pkt* pktp;              // default packet handed to builders (NULL)
  scsi_pkt* save_pktp;
  struct scsi_data scsi_data;  // the current command block
  uint32_t last_pkt_reason;
  uint32_t last_status;
  uint8_t sense_data[128];     // sense bytes of the last command
  uint32_t last_ascq;          // (ASC << 8) | ASCQ of the last sense
  uint32_t power_reset;
  KOV_arq_status_t arq_status; // copy of the auto request sense status block
  uint8_t* arq_snsp;           // sense bytes inside the packet's status block
  uint32_t lgsns_pc;           // page-control bits for LOG SENSE byte 2
  uint8_t sim_avail;
  uint8_t page31_valid;
  uint8_t inq_data[128];       // standard INQUIRY data
  uint8_t vpd_page;            // page code of the last VPD page read
  uint8_t vpd_data[264];       // data of the last VPD page

  // --- mode, log and position data ---
  uint8_t use_md_sns_10;       // 10-byte MODE SENSE/SELECT
  uint8_t mode_buf[2048];      // raw MODE SENSE data and MODE SELECT build area
  struct mode_data mode_data;  // parsed mode data
  uint8_t medium_flags;        // page 0x23 byte 10 copy
  uint8_t log_data[1024];
  uint8_t page31_copy[1024];
  uint8_t rdposdat_t[20];      // READ POSITION short-form data

  // --- medium changer data ---
  uint16_t elem_map[8];        // first address and count of the four element types
  inv_cursor_t inv_cursor;
  uint32_t es_voltag;
  uint32_t es_dvcid;
  uint8_t elem_buf[128];       // one element descriptor
  uint8_t* inv_stage[4];       // inventory staging buffers (one command's lifetime)
  uint8_t devid_buf[52];       // one element descriptor with device identifier
  uint8_t cartridge_buf[76];   // one cartridge location record

  // --- open state, residuals and position ---
  uint32_t oflag;              // open flags of the current open
  uint32_t curr_sns_bytes;     // valid bytes in sense_data
  int64_t resid;
  int64_t pkt_resid;
  uint32_t fm_count;
  uint32_t poscnt;
  uint32_t poscnt_valid;
  uint8_t blk_limits[6];       // READ BLOCK LIMITS data
  setting_wc<uint32_t> altvb_blksz;  // "altvb-dummy-blksz"
  setting_wc<uint32_t> blksz;        // "block_size"; 0 = variable
  uint32_t max_block_size;
  uint32_t res_cmd_type;       // RESERVE(6) direction flag: 0x100 or 0x40
  int8_t trc[KOV_NUM_CLASSES]; // per-unit trace levels
  uint8_t trc_override;        // a CL_BASE level is fixed for this unit
  uint8_t rd_trigger_fired;
  uint8_t wr_trigger_fired;
  uint32_t sji_code;
  int32_t prav_errno;
  int32_t prav_cc;

  // --- class and node states ---
  uint8_t model_code;          // MODEL_PSEUDO for the pseudo units
  uint8_t iface_type;          // 0 unknown, 1 parallel SCSI, 2 FC, 3 SAS
  uint8_t tape_state;          // NODE_* of the tape nodes
  uint8_t is_tape;
  uint8_t smc_state;           // NODE_* of the changer node
  uint8_t is_smc;
  uint8_t sdg_state;           // NODE_* of the gateway node
  uint8_t is_sdg;
  uint8_t arq;                 // the adapter delivers auto request sense

  // --- reservation ---
  uint8_t res_retained;
  uint8_t reserved;
  uint8_t reserve_kind;        // 0 none, 1 SCSI-2, 3 persistent
  uint8_t reserve_key[8];
  uint32_t pr_generation;
  uint8_t my_key;
  uint8_t use_pr;
  uint8_t key_in_use;
  uint8_t medium_ready;

  // --- command bookkeeping and post-command requests ---
  uint32_t xfersz;
  uint8_t destroy_pkt_invalid1;
  uint8_t notified;
  uint8_t cleaning_noted;
  uint8_t bom;
  uint8_t eot;
  uint8_t last_motion_cmd;     // 0xFF: none since open
  uint8_t cur_cmd;
  uint8_t close_motion_cmd;
  uint8_t ua_pending;
  uint8_t chgdef_pending;
  uint8_t re_reserving;
  uint8_t wfm_count;
  uint8_t prev_read_fm;

  // --- adapter capabilities and node options ---
  uint32_t wide_cap;
  uint32_t dma_max;
  uint32_t getcap_bus_reset;
  uint32_t getcap_lun_reset;
  uint8_t compression;
  uint8_t bsd_mode;
  uint8_t rewind_on_close;

  // --- settings from the configuration file ---
  uint32_t hot_unplug_support;
  setting_wc<uint8_t> buffering;
  setting_wc<uint8_t> immediate;
  setting_wc<uint8_t> rew_immediate;
  setting_wc<uint8_t> wfm_immediate;
  setting_wc<uint8_t> trailer;
  setting_wc<uint8_t> sili;
  setting_wc<uint8_t> post_sim;   // working copy: the SIM posting level
  setting_wc<uint8_t> vol_post_sim;
  setting_wc<uint8_t> close_fm;
  uint8_t auto_rqsense;
  setting_wc<uint8_t> alt_read_fm;
  setting_wc<uint8_t> alt_vb_sili;
  setting_wc<uint32_t> zero_bufsz;
  setting_wc<uint32_t> sscbsz;
  setting_wc<uint8_t> wide_xfer;
  setting_wc<uint8_t> read_odd_fixblk;
  setting_wc<uint8_t> read_mult_odd_fixblk;
  setting_wc<uint8_t> write_odd_fixblk;
  setting_wc<uint8_t> write_mult_odd_fixblk;
  setting_wc<int8_t> limit_read_recov;
  setting_wc<int8_t> limit_write_recov;
  uint8_t failover;
  uint8_t dpf_support;
  uint8_t setup_flags;         // identification flags
  setting_cw<uint32_t> max_busy_retry;
  setting_cw<uint32_t> max_drv_retry;
  setting_cw<uint32_t> max_smc_retry;
  setting_cw<uint32_t> force_barcode;
  setting_cw<uint32_t> QEB_barcode_length;
  setting_cw<uint32_t> auto_reserve;
  uint32_t log_reserve;
  uint32_t reserve_type;
  uint8_t dflt_reserve_key[8]; // key from "reserve_key", zero padded
  setting_cw<int16_t> mt_bf;
  uint32_t cdb16_support;
  setting_cw<uint32_t> allow_rel;
  uint32_t audit_all;
  uint32_t audit_ie;
  uint32_t dump_avail;         // a drive dump is available

  // --- paths ---
  uint64_t wwnn;               // world wide names of the current path
  uint64_t wwpn;
  uint32_t last_errno;         // errno of the last READ or WRITE
  uint32_t dump_busy;
  uint8_t enc_saved_25[2];
  uint8_t cpf;
  uint8_t dpf;
  uint8_t path_changed;
  uint8_t failover_enabled;
  uint8_t doing_failover;
  uint8_t mode_pages_pending;
  uint8_t primary_removed;
  uint8_t do_failover;
  uint32_t cur_path;           // index of the current path record
  uint32_t last_path;
  uint32_t number_paths;       // path records in use
  uint32_t attached_paths;
  uint32_t cur_hba_index;      // hbas row of the current path
  uint32_t hba_inst;           // instance of the parent adapter
  char hba_drv[16];            // driver name of the parent adapter (may fill all 16)
  path_rec scsi_path[KOV_MAX_PATHS];
  kstat_t* io_kstat;           // I/O kstat of the current path
  kstat_t* err_kstat;          // named error kstat of the current path

  // --- encryption, recovery and library data ---
  uint8_t* subpage_bufp;       // 10240-byte mode subpage buffer of the running request
  uint8_t dflt_sys_enc_proxy;  // "sys_encryption_proxy"
  uint8_t sys_encryption_write;  // configured "sys_encryption_write"
  uint8_t proxy_active;
  uint8_t sew;                 // working copy of "sys_encryption_write"
  uint8_t ske;
  uint8_t sme_state;           // 0 clear, 1 encrypted, 31 not yet known
  uint8_t enc_capable;
  uint8_t enc_enabled;
  uint8_t enc_method;
  uint8_t enc_state;
  uint8_t key_manager_type;
  uint8_t keypath_conf;
  uint8_t enc_key_discard;
  uint8_t no_recovery;
  uint8_t destroy_pkt_invalid2;
  uint8_t zul_waiting;
  uint8_t enc_test;            // the encryption test running on the drive (KEY_TEST_*); a key
                               // request the drive raises meanwhile reports it
  uint8_t kstat_hold;
  uint32_t lib_type;
  uint8_t resconf_logged;
  uint8_t resconf_pending;
  uint8_t resconf_busy;
  uint64_t resconf_last_addr;
  uint64_t resconf_last_key;
  uint16_t num_drives;
  ElementDevidRecord libinfo[KOV_MAX_LIBINFO];
  uint8_t user_key[8];
  int8_t app_preempted;
  int8_t user_key_set;
  int8_t app_reservation;
  uint8_t cur_partition;
  char lto_form[2];            // "hl", "fh" or "hh" (not terminated)
  uint8_t xfer_limit;
  uint8_t datasafe_mode;
  uint8_t host_uts[1285];      // copy of the kernel's system names
  uint8_t lbp_info[32];
  uint32_t pew_size;
  uint8_t prevent_removal;
  uint8_t QEB_6419_barcode_length;
  uint8_t Dynamic_Runtime_Attribute;

  // --- open bookkeeping ---
  uint8_t poscnt_reread;       // the sense analysis set the position of the command in flight (read
                               // back, or the beginning of the medium met); cleared by the transfer
                               // or SPACE that books its motion
  uint64_t xfer_moved;         // bytes the finished pieces of the running read or write moved
  uint8_t xfer_end;            // the piece just run ends the running read or write
  uint8_t usage_counted[3];    // by kov_node: that node's open is counted in its adapter's usage
  uint32_t counted_hba[3];     // the hbas row each count went to (a path change moving a count updates it)
};

static_assert(sizeof(unit::host_uts) == sizeof(ddi_utsname_t));
