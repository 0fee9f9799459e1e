// The command table KOV_ioc_list, the node gate table and the tape-operation
// name table KOV_mt_op_list, as data.
//
// KOV_ioc_list has one row per command code in search order (a row's index
// is its "cmdidx"), ended by the row {0, "? Command not found."}.  A row
// holds:
// - the code and the command's name;
// - the node gate group (the group letter of the code; USCSICMD has its own);
// - the handler that serves the row (ioc_handler): rows that share a handler
//   (the _32 twins, the older twins, the four log sense forms) name the same
//   one, so the driver binds every handler in one table indexed by it;
// - what the caller must have (NEED_*);
// - how the record crosses (COPY_*), the record's size as an LP64 and as an
//   ILP32 caller lays it out, and the bytes the entry copies in and back.
//   The entry copies by the code that was sent, whatever the caller's data
//   model (the size byte, or the row's larger record size where the record
//   does not fit it); a handler lays the record out by the caller's model.
//
// The checks at the end fail the build when a row's size byte does not
// match its record, a _32 row does not carry the ILP32 size of its record
// or has no LP64 twin with the same handler, or a code appears twice.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <initializer_list>

#include "src/abi/mirvane_ioctl.h"

// ---------------------------------------------------------------------------
// Node gate groups.
// ---------------------------------------------------------------------------
enum class gate_group : uint8_t { S, T, O, m, C, j, d, l, X, uscsi, none };

// The group letters in gate_group order.
inline constexpr char GATE_GROUP_LETTERS[] = "STOmCjdlX";

constexpr uint16_t group_bit(gate_group g) { return static_cast<uint16_t>(1u << static_cast<int>(g)); }

constexpr gate_group gate_group_of(uint32_t code) {
  if (code == USCSICMD) return gate_group::uscsi;
  for (int i = 0; GATE_GROUP_LETTERS[i] != '\0'; i++) {
    if (ioc_group(code) == static_cast<uint8_t>(GATE_GROUP_LETTERS[i])) {
      return static_cast<gate_group>(i);
    }
  }
  return gate_group::none;
}

// ---------------------------------------------------------------------------
// Handlers.  One per routine that serves rows; the driver binds them.
// ---------------------------------------------------------------------------
enum class ioc_handler : uint8_t {
  none,  // the end row
  // group 'S'
  inquiry, inquiry_page, request_sense, test_unit_ready, reserve, release, log_sense,
  mode_sense, sioc_mode_sense, mode_sense_subpage, set_path, check_paths, device_paths,
  read_buffer, write_buffer, force_dump, store_dump, driver_info, kov_trc, sdg_lun, report_luns,
  maint_in, passthru,
  // groups 'T', 'm', 'O'
  tape_op, device_status, drive_type, media_info, get_density, set_density, get_position,
  set_position, get_parm, set_parm, display_msg, sync_buffer, report_density_support, pr_in,
  pr_out, get_encryption_state, set_encryption_state, set_data_key, encryption_diagnostics,
  query_partition, create_partition, set_active_partition, allow_data_overwrite,
  read_tape_position, set_tape_position, query_lbp, set_lbp, verify_tape_data, query_rao_info,
  generate_rao, receive_rao, device_sn, format_tape, read_blklim, qryp, setp, qryinquiry,
  qrysense, qrypos, setpos,
  // group 'C' and USCSICMD
  element_info, move_medium, exchange_medium, pos_to_elem, audit, audit_range, inventory,
  read_element_devids, lock_door, read_cartridge_location, uscsi,
  // group 'X'
  control_info, dump_enable, dump_disable, get_dump, zul_enable, zul_disable, get_zul,
  get_inst_info, new_get_inst_info, set_inst_info, inst_count, scsi_reset, state_reset,
  clear_reserve, get_hba_info, set_hba_info, kov_dtrace, kov_setparm,
  // groups 'd', 'l'
  prav_inquiry, prav_xinquiry, prav_return_err, prav_log_sense, prav_query_prkey,
  prav_set_reserve_key, prav_clear_reserve_key, prav_preempt_abort, prav_element_count,
  prav_library_inventory, prav_enh_library_inventory, prav_xdrive_inventory,
  prav_inventory_range, prav_move_medium, prav_library_audit, prav_extend_retract,
  prav_library_info, prav_position,
  // group 'j'
  sjirjc, sjirdp, sjimm, sjiges, sjiem, sjiinq, sjiinlt, sjiielem, sjirelem, sjirtag,
  sjidooropen, sjisetdbg,
  count  // number of handlers: the size of the driver's binding table
};
constexpr size_t IOC_HANDLER_COUNT = static_cast<size_t>(ioc_handler::count);

// ---------------------------------------------------------------------------
// What the caller must have (ioc_row::needs).
// ---------------------------------------------------------------------------
constexpr uint8_t NEED_PRIV = 0x01;          // a privileged caller (EPERM)
constexpr uint8_t NEED_PRIV_PSEUDO = 0x02;   // a privileged caller when sent through a pseudo node
constexpr uint8_t NEED_PRIV_RECORD = 0x04;   // a privileged caller for the record's mutating forms,
                                             // which the handler tells apart (download modes,
                                             // preempt and clear, trace and usage set operations)
constexpr uint8_t NEED_WRITE = 0x08;         // the node open for writing (EACCES)
constexpr uint8_t NEED_WRITE_RECORD = 0x10;  // the node open for writing for the record's forms
                                             // that write, erase or unprotect the medium (the
                                             // writing tape operations of KOV_mt_op_list, the
                                             // write protect and capacity parameters)
constexpr uint8_t NEED_DAEMON_NODE = 0x20;   // accepted on the daemon node only

// How the record crosses (ioc_row::copy).
constexpr uint8_t COPY_BY_CASE = 0x01;     // the handler copies the record itself, by the caller's model
constexpr uint8_t COPY_AT_POINTER = 0x02;  // the record carries the address of caller data
                                           // that the handler reads or fills

struct ioc_row {
  uint32_t code;
  const char* name;
  gate_group group;
  ioc_handler handler;
  uint8_t needs;
  uint8_t copy;
  uint16_t rec_lp64;   // bytes of the record as an LP64 caller lays it out
  uint16_t rec_ilp32;  // as an ILP32 caller lays it out
  uint16_t copy_in;    // bytes the entry copies in (0: none)
  uint16_t copy_out;   // bytes the entry copies back on success (0: none)
};

// A row built for the ILP32 caller: its name ends in "32".
constexpr bool ioc_name_is_ilp32(const char* name) {
  size_t n = 0;
  while (name[n] != '\0') n++;
  return n >= 2 && name[n - 2] == '3' && name[n - 1] == '2';
}
constexpr bool ioc_row_is_ilp32(const ioc_row& r) { return ioc_name_is_ilp32(r.name); }

// ---------------------------------------------------------------------------
// Row builder: sizes from the record types, copy sizes from the code unless
// the row gives its record's size for a record larger than the size byte.
// ---------------------------------------------------------------------------
struct no_record {};
template <typename T>
inline constexpr uint16_t ioc_record_size = sizeof(T);
template <>
inline constexpr uint16_t ioc_record_size<no_record> = 0;

constexpr uint16_t COPY_SIZE_BYTE = 0xFFFF;  // the entry copies the size byte's bytes

template <typename Lp64 = no_record, typename Ilp32 = Lp64>
consteval ioc_row ioc_entry(uint32_t code, const char* name, ioc_handler handler, uint8_t needs = 0,
                            uint8_t copy = 0, uint16_t copy_in = COPY_SIZE_BYTE,
                            uint16_t copy_out = COPY_SIZE_BYTE) {
  const uint16_t lp64 = ioc_record_size<Lp64>;
  const uint16_t ilp32 = ioc_record_size<Ilp32>;
  const uint8_t size_byte = ioc_size_byte(code);
  if (ioc_no_data(code)) {
    if (lp64 != 0 || ilp32 != 0) throw "a no-data code has no record";
  } else if (!ioc_has_record(code)) {
    // A platform code: the handler copies the record.
    if (size_byte != 0 || lp64 == 0 || (copy & COPY_BY_CASE) == 0) {
      throw "a platform code has no size byte and its handler copies its record";
    }
  } else if (size_byte != (ioc_name_is_ilp32(name) ? ilp32 : lp64) % 256) {
    throw "the size byte does not match the record (an ILP32 row carries the ILP32 size)";
  }
  const uint16_t in = !ioc_has_record(code) ? 0 : copy_in == COPY_SIZE_BYTE ? size_byte : copy_in;
  const uint16_t out = !ioc_dir_out(code) ? 0 : copy_out == COPY_SIZE_BYTE ? size_byte : copy_out;
  for (uint16_t n : {in, out}) {
    if (n != 0 && n != size_byte && !(n % 256 == size_byte && n == lp64 && n > 255)) {
      throw "a copy size is the size byte or the size of a record larger than 255 bytes";
    }
  }
  if (copy_out != COPY_SIZE_BYTE && copy_out != 0 && !ioc_dir_out(code)) {
    throw "only a code with the out bit is copied back";
  }
  return {code, name, gate_group_of(code), handler, needs, copy, lp64, ilp32, in, out};
}

#define KOV_IOC(code) code, #code

// ---------------------------------------------------------------------------
// The command table.
// ---------------------------------------------------------------------------
inline constexpr ioc_row KOV_ioc_list[] = {
    /*   0 */ ioc_entry<inquiry_t>(KOV_IOC(IOC_INQUIRY), ioc_handler::inquiry),
    /*   1 */ ioc_entry<inquiry_page_t>(KOV_IOC(IOC_INQUIRY_PAGE), ioc_handler::inquiry_page),
    /*   2 */ ioc_entry<request_sense_t>(KOV_IOC(IOC_REQUEST_SENSE), ioc_handler::request_sense),
    /*   3 */ ioc_entry(KOV_IOC(IOC_TEST_UNIT_READY), ioc_handler::test_unit_ready),
    /*   4 */ ioc_entry(KOV_IOC(IOC_RESERVE), ioc_handler::reserve),
    /*   5 */ ioc_entry(KOV_IOC(IOC_RELEASE), ioc_handler::release),
    /*   6 */ ioc_entry<log_sense_page_t>(KOV_IOC(IOC_LOG_SENSE_PAGE), ioc_handler::log_sense, 0, 0,
                                          1029, 1029),
    /*   7 */ ioc_entry<log_sense10_page_t>(KOV_IOC(SIOC_LOG_SENSE10_PAGE), ioc_handler::log_sense,
                                            0, 0, 1032, 1032),
    /*   8 */ ioc_entry<old_log_sense_page_t>(KOV_IOC(IOC_OLD_LOG_SENSE_PAGE), ioc_handler::log_sense),
    /*   9 */ ioc_entry<mode_sense_t>(KOV_IOC(IOC_MODE_SENSE), ioc_handler::mode_sense),
    /*  10 */ ioc_entry<mode_sense_subpage_t>(KOV_IOC(IOC_MODE_SENSE_SUBPAGE),
                                              ioc_handler::mode_sense_subpage, 0, COPY_BY_CASE),
    /*  11 */ ioc_entry<path_enable_t>(KOV_IOC(IOC_ENABLE_PATH), ioc_handler::set_path, NEED_PRIV),
    /*  12 */ ioc_entry<path_enable_t>(KOV_IOC(IOC_DISABLE_PATH), ioc_handler::set_path, NEED_PRIV),
    /*  13 */ ioc_entry<check_paths_t>(KOV_IOC(IOC_CHECK_PATHS), ioc_handler::check_paths),
    /*  14 */ ioc_entry<device_paths_t>(KOV_IOC(IOC_DEVICE_PATHS), ioc_handler::device_paths, 0,
                                        COPY_BY_CASE),
    /*  15 */ ioc_entry<mtop, mtop32>(KOV_IOC(MTIOCTOP), ioc_handler::tape_op, NEED_WRITE_RECORD,
                                      COPY_BY_CASE),
    /*  16 */ ioc_entry<mtop, mtop32>(KOV_IOC(STIOC_TAPE_OP), ioc_handler::tape_op, NEED_WRITE_RECORD),
    /*  17 */ ioc_entry<mtget, mtget32>(KOV_IOC(MTIOCGET), ioc_handler::device_status, 0, COPY_BY_CASE),
    /*  18 */ ioc_entry<mtget, mtget32>(KOV_IOC(STIOC_GET_DEVICE_STATUS), ioc_handler::device_status),
    /*  19 */ ioc_entry<mtdrivetype_request, mtdrivetype_request32>(
        KOV_IOC(MTIOCGETDRIVETYPE), ioc_handler::drive_type, 0, COPY_BY_CASE | COPY_AT_POINTER),
    /*  20 */ ioc_entry<mt_drtype>(KOV_IOC(STIOC_GET_DEVICE_INFO), ioc_handler::drive_type),
    /*  21 */ ioc_entry<media_info_t>(KOV_IOC(STIOC_GET_MEDIA_INFO), ioc_handler::media_info),
    /*  22 */ ioc_entry<density_t>(KOV_IOC(STIOC_GET_DENSITY), ioc_handler::get_density),
    /*  23 */ ioc_entry<density_t>(KOV_IOC(STIOC_SET_DENSITY), ioc_handler::set_density),
    /*  24 */ ioc_entry<stioc_position_t>(KOV_IOC(STIOC_GET_POSITION), ioc_handler::get_position),
    /*  25 */ ioc_entry<stioc_position_t>(KOV_IOC(STIOC_SET_POSITION), ioc_handler::set_position),
    /*  26 */ ioc_entry<stioc_parm_t>(KOV_IOC(STIOC_GET_PARM), ioc_handler::get_parm),
    /*  27 */ ioc_entry<stioc_parm_t>(KOV_IOC(STIOC_SET_PARM), ioc_handler::set_parm, NEED_WRITE_RECORD),
    /*  28 */ ioc_entry<display_msg_t>(KOV_IOC(STIOC_DISPLAY_MSG), ioc_handler::display_msg),
    /*  29 */ ioc_entry(KOV_IOC(STIOC_SYNC_BUFFER), ioc_handler::sync_buffer, NEED_WRITE),
    /*  30 */ ioc_entry<report_density_support_t>(KOV_IOC(STIOC_REPORT_DENSITY_SUPPORT),
                                                  ioc_handler::report_density_support),
    /*  31 */ ioc_entry<smc_element_info>(KOV_IOC(SMCIOC_ELEMENT_INFO), ioc_handler::element_info),
    /*  32 */ ioc_entry<smc_move_medium>(KOV_IOC(SMCIOC_MOVE_MEDIUM), ioc_handler::move_medium),
    /*  33 */ ioc_entry<smc_exchange_medium>(KOV_IOC(SMCIOC_EXCHANGE_MEDIUM),
                                             ioc_handler::exchange_medium),
    /*  34 */ ioc_entry<smc_pos_to_elem>(KOV_IOC(SMCIOC_POS_TO_ELEM), ioc_handler::pos_to_elem),
    /*  35 */ ioc_entry(KOV_IOC(SMCIOC_AUDIT), ioc_handler::audit),
    /*  36 */ ioc_entry<smc_audit_range>(KOV_IOC(SMCIOC_AUDIT_RANGE), ioc_handler::audit_range),
    /*  37 */ ioc_entry<smc_inventory, smc_inventory32>(KOV_IOC(SMCIOC_INVENTORY),
                                                        ioc_handler::inventory, 0, COPY_AT_POINTER),
    /*  38 */ ioc_entry<smc_read_element_devids, smc_read_element_devids32>(
        KOV_IOC(SMCIOC_READ_ELEMENT_DEVIDS), ioc_handler::read_element_devids, 0, COPY_AT_POINTER),
    /*  39 */ ioc_entry<smc_lock_door>(KOV_IOC(SMCIOC_LOCK_DOOR), ioc_handler::lock_door),
    /*  40 */ ioc_entry<smc_read_cartridge_location, smc_read_cartridge_location32>(
        KOV_IOC(SMCIOC_READ_CARTRIDGE_LOCATION), ioc_handler::read_cartridge_location, 0,
        COPY_AT_POINTER),
    /*  41 */ ioc_entry<uscsi_cmd, uscsi_cmd32>(KOV_IOC(USCSICMD), ioc_handler::uscsi, NEED_PRIV,
                                                COPY_BY_CASE | COPY_AT_POINTER),
    // The pass-through copies its whole record back itself, on success and
    // on failure alike.
    /*  42 */ ioc_entry<PassThruRecord, PassThruRecord32>(KOV_IOC(SIOC_PASSTHRU_COMMAND),
                                                          ioc_handler::passthru, NEED_PRIV,
                                                          COPY_BY_CASE | COPY_AT_POINTER,
                                                          COPY_SIZE_BYTE, 0),
    /*  43 */ ioc_entry<ControlInfo>(KOV_IOC(IOC_CONTROL_INFO), ioc_handler::control_info),
    /*  44 */ ioc_entry(KOV_IOC(IOC_DUMP_ENABLE), ioc_handler::dump_enable,
                        NEED_PRIV | NEED_DAEMON_NODE),
    /*  45 */ ioc_entry(KOV_IOC(IOC_DUMP_DISABLE), ioc_handler::dump_disable,
                        NEED_PRIV | NEED_DAEMON_NODE),
    /*  46 */ ioc_entry<uint64_t, uint32_t>(KOV_IOC(IOC_GET_DUMP), ioc_handler::get_dump,
                                            NEED_PRIV | NEED_DAEMON_NODE, COPY_AT_POINTER),
    /*  47 */ ioc_entry(KOV_IOC(IOC_ZUL_ENABLE), ioc_handler::zul_enable, NEED_PRIV | NEED_DAEMON_NODE),
    /*  48 */ ioc_entry(KOV_IOC(IOC_ZUL_DISABLE), ioc_handler::zul_disable,
                        NEED_PRIV | NEED_DAEMON_NODE),
    /*  49 */ ioc_entry<KeyManagerRequest>(KOV_IOC(IOC_GET_ZUL), ioc_handler::get_zul,
                                           NEED_PRIV | NEED_DAEMON_NODE),
    /*  50 */ ioc_entry<uint64_t, uint32_t>(KOV_IOC(IOC_GET_INST_INFO), ioc_handler::get_inst_info,
                                            0, COPY_AT_POINTER),
    /*  51 */ ioc_entry<InstInfoRequest, InstInfoRequest32>(
        KOV_IOC(IOC_NEW_GET_INST_INFO), ioc_handler::new_get_inst_info, 0, COPY_AT_POINTER),
    /*  52 */ ioc_entry<InstInfoRequest, InstInfoRequest32>(
        KOV_IOC(IOC_SET_INST_INFO), ioc_handler::set_inst_info, NEED_PRIV, COPY_AT_POINTER),
    /*  53 */ ioc_entry<uint32_t>(KOV_IOC(IOC_INST_COUNT), ioc_handler::inst_count),
    /*  54 */ ioc_entry<scsi_reset_t>(KOV_IOC(IOC_SCSI_RESET), ioc_handler::scsi_reset, NEED_PRIV),
    /*  55 */ ioc_entry<uint32_t>(KOV_IOC(IOC_STATE_RESET), ioc_handler::state_reset, NEED_PRIV),
    /*  56 */ ioc_entry<uint32_t>(KOV_IOC(IOC_CLEAR_RESERVE), ioc_handler::clear_reserve, NEED_PRIV),
    /*  57 */ ioc_entry<HbaInfoRequest, HbaInfoRequest32>(
        KOV_IOC(IOC_GET_HBA_INFO), ioc_handler::get_hba_info, NEED_PRIV_RECORD, COPY_AT_POINTER),
    /*  58 */ ioc_entry<HbaInfoRequest, HbaInfoRequest32>(
        KOV_IOC(IOC_SET_HBA_INFO), ioc_handler::set_hba_info, NEED_PRIV, COPY_AT_POINTER),
    /*  59 */ ioc_entry<dtrace_t>(KOV_IOC(IOC_KOV_DTRACE), ioc_handler::kov_dtrace, NEED_PRIV_RECORD),
    /*  60 */ ioc_entry<uint32_t>(KOV_IOC(IOC_KOV_SETPARM), ioc_handler::kov_setparm, NEED_PRIV),
    /*  61 */ ioc_entry<pr_in_image, pr_in_image32>(KOV_IOC(STIOC_PERSISTENT_RESERVE_IN),
                                                    ioc_handler::pr_in, 0, 0, PR_IN_IMAGE_SIZE,
                                                    PR_IN_IMAGE_SIZE),
    /*  62 */ ioc_entry<pr_out_request>(KOV_IOC(STIOC_PERSISTENT_RESERVE_OUT), ioc_handler::pr_out,
                                        NEED_PRIV_RECORD),
    /*  63 */ ioc_entry<encryption_state_t>(KOV_IOC(GET_ENCRYPTION_STATE),
                                            ioc_handler::get_encryption_state),
    /*  64 */ ioc_entry<encryption_state_t>(KOV_IOC(SET_ENCRYPTION_STATE),
                                            ioc_handler::set_encryption_state),
    /*  65 */ ioc_entry<data_key_t>(KOV_IOC(SET_DATA_KEY), ioc_handler::set_data_key),
    /*  66 */ ioc_entry<encryption_diagnostics_t>(KOV_IOC(DATA_ENCRYPTION_DIAGNOSTICS),
                                                  ioc_handler::encryption_diagnostics),
    /*  67 */ ioc_entry<query_partition_t>(KOV_IOC(QUERY_PARTITION), ioc_handler::query_partition, 0,
                                           0, sizeof(query_partition_t), sizeof(query_partition_t)),
    /*  68 */ ioc_entry<create_partition_t>(KOV_IOC(CREATE_PARTITION), ioc_handler::create_partition,
                                            NEED_WRITE, 0, sizeof(create_partition_t)),
    /*  69 */ ioc_entry<set_active_partition_t, set_active_partition32_t>(
        KOV_IOC(SET_ACTIVE_PARTITION), ioc_handler::set_active_partition),
    /*  70 */ ioc_entry<allow_data_overwrite_t, allow_data_overwrite32_t>(
        KOV_IOC(ALLOW_DATA_OVERWRITE), ioc_handler::allow_data_overwrite),
    /*  71 */ ioc_entry<read_tape_position_t, read_tape_position32_t>(
        KOV_IOC(READ_TAPE_POSITION), ioc_handler::read_tape_position),
    /*  72 */ ioc_entry<set_tape_position_t, set_tape_position32_t>(KOV_IOC(SET_TAPE_POSITION),
                                                                    ioc_handler::set_tape_position),
    /*  73 */ ioc_entry<logical_block_protection_t>(KOV_IOC(QUERY_LOGICAL_BLOCK_PROTECTION),
                                                    ioc_handler::query_lbp),
    /*  74 */ ioc_entry<logical_block_protection_t>(KOV_IOC(SET_LOGICAL_BLOCK_PROTECTION),
                                                    ioc_handler::set_lbp),
    /*  75 */ ioc_entry<verify_tape_data_t>(KOV_IOC(VERIFY_TAPE_DATA), ioc_handler::verify_tape_data),
    /*  76 */ ioc_entry<sioc_mode_sense_t>(KOV_IOC(SIOC_MODE_SENSE), ioc_handler::sioc_mode_sense, 0,
                                           COPY_BY_CASE),
    /*  77 */ ioc_entry<query_rao_info_t>(KOV_IOC(QUERY_RAO_INFO), ioc_handler::query_rao_info, 0,
                                          COPY_BY_CASE),
    /*  78 */ ioc_entry<generate_rao_t, generate_rao32_t>(KOV_IOC(GENERATE_RAO),
                                                          ioc_handler::generate_rao, 0,
                                                          COPY_AT_POINTER),
    /*  79 */ ioc_entry<receive_rao_t, receive_rao32_t>(KOV_IOC(RECEIVE_RAO), ioc_handler::receive_rao,
                                                        0, COPY_AT_POINTER),
    /*  80 */ ioc_entry<enh_log_sense_page_t, enh_log_sense_page32_t>(
        KOV_IOC(IOC_ENH_LOG_SENSE_PAGE), ioc_handler::log_sense, 0, COPY_AT_POINTER),
    /*  81 */ ioc_entry<mtop, mtop32>(KOV_IOC(STIOC_TAPE_OP_32), ioc_handler::tape_op,
                                      NEED_WRITE_RECORD),
    /*  82 */ ioc_entry<mtget, mtget32>(KOV_IOC(STIOC_GET_DEV_STAT_32), ioc_handler::device_status),
    /*  83 */ ioc_entry<parm_block_t, parm_block32_t>(KOV_IOC(STIOCQRYP_32), ioc_handler::qryp),
    /*  84 */ ioc_entry<parm_block_t, parm_block32_t>(KOV_IOC(STIOCSETP_32), ioc_handler::setp),
    /*  85 */ ioc_entry<buffer_io_t, buffer_io32_t>(KOV_IOC(IOC_READ_BUFFER_32),
                                                    ioc_handler::read_buffer, 0, COPY_AT_POINTER),
    /*  86 */ ioc_entry<buffer_io_t, buffer_io32_t>(KOV_IOC(IOC_WRITE_BUFFER_32),
                                                    ioc_handler::write_buffer, NEED_PRIV_RECORD,
                                                    COPY_AT_POINTER),
    /*  87 */ ioc_entry<buffer_io_t, buffer_io32_t>(KOV_IOC(STIOC_OLD_READ_BUFFER_32),
                                                    ioc_handler::read_buffer, 0, COPY_AT_POINTER),
    /*  88 */ ioc_entry<buffer_io_t, buffer_io32_t>(KOV_IOC(STIOC_OLD_WRITE_BUFFER_32),
                                                    ioc_handler::write_buffer, NEED_PRIV_RECORD,
                                                    COPY_AT_POINTER),
    /*  89 */ ioc_entry<report_luns_t, report_luns32_t>(KOV_IOC(IOC_REPORT_LUNS_32),
                                                        ioc_handler::report_luns, 0, COPY_AT_POINTER),
    /*  90 */ ioc_entry<maint_in_t, maint_in32_t>(KOV_IOC(IOC_MAINT_IN_32), ioc_handler::maint_in, 0,
                                                  COPY_AT_POINTER),
    /*  91 */ ioc_entry<smc_inventory, smc_inventory32>(KOV_IOC(SMCIOC_INVENTORY_32),
                                                        ioc_handler::inventory, 0, COPY_AT_POINTER),
    /*  92 */ ioc_entry<smc_read_element_devids, smc_read_element_devids32>(
        KOV_IOC(SMCIOC_READ_ELEMENT_DEVIDS_32), ioc_handler::read_element_devids, 0,
        COPY_AT_POINTER),
    /*  93 */ ioc_entry<smc_read_cartridge_location, smc_read_cartridge_location32>(
        KOV_IOC(SMCIOC_READ_CARTRIDGE_LOCATION_32), ioc_handler::read_cartridge_location, 0,
        COPY_AT_POINTER),
    /*  94 */ ioc_entry<uint64_t, uint32_t>(KOV_IOC(IOC_GET_DUMP_32), ioc_handler::get_dump,
                                            NEED_PRIV | NEED_DAEMON_NODE, COPY_AT_POINTER),
    /*  95 */ ioc_entry<uint64_t, uint32_t>(KOV_IOC(IOC_GET_INST_INFO_32), ioc_handler::get_inst_info,
                                            0, COPY_AT_POINTER),
    /*  96 */ ioc_entry<InstInfoRequest, InstInfoRequest32>(
        KOV_IOC(IOC_NEW_GET_INST_INFO_32), ioc_handler::new_get_inst_info, 0, COPY_AT_POINTER),
    /*  97 */ ioc_entry<InstInfoRequest, InstInfoRequest32>(
        KOV_IOC(IOC_SET_INST_INFO_32), ioc_handler::set_inst_info, NEED_PRIV, COPY_AT_POINTER),
    /*  98 */ ioc_entry<HbaInfoRequest, HbaInfoRequest32>(
        KOV_IOC(IOC_GET_HBA_INFO_32), ioc_handler::get_hba_info, NEED_PRIV_RECORD, COPY_AT_POINTER),
    /*  99 */ ioc_entry<HbaInfoRequest, HbaInfoRequest32>(
        KOV_IOC(IOC_SET_HBA_INFO_32), ioc_handler::set_hba_info, NEED_PRIV, COPY_AT_POINTER),
    /* 100 */ ioc_entry<PassThruRecord, PassThruRecord32>(KOV_IOC(SIOC_PASSTHRU_COMMAND_32),
                                                          ioc_handler::passthru, NEED_PRIV,
                                                          COPY_BY_CASE | COPY_AT_POINTER,
                                                          COPY_SIZE_BYTE, 0),
    /* 101 */ ioc_entry<prav_inquiry>(KOV_IOC(PRAV_DDIOC_INQUIRY), ioc_handler::prav_inquiry),
    /* 102 */ ioc_entry<prav_xinquiry>(KOV_IOC(PRAV_DDIOC_XINQUIRY), ioc_handler::prav_xinquiry),
    /* 103 */ ioc_entry<prav_return_err>(KOV_IOC(PRAV_DDIOC_RETURN_ERR), ioc_handler::prav_return_err),
    // The whole record crosses both ways, so no byte of an earlier command's
    // area can reach the caller behind a short page.
    /* 104 */ ioc_entry<prav_log_sense>(KOV_IOC(PRAV_DDIOC_LOG_SENSE), ioc_handler::prav_log_sense, 0,
                                        0, sizeof(prav_log_sense), sizeof(prav_log_sense)),
    /* 105 */ ioc_entry<prav_query_prkey>(KOV_IOC(PRAV_DDIOC_QUERY_PRKEY),
                                          ioc_handler::prav_query_prkey, NEED_PRIV_PSEUDO),
    /* 106 */ ioc_entry<prav_set_reserve_key>(KOV_IOC(PRAV_DDIOC_SET_RESERVE_KEY),
                                              ioc_handler::prav_set_reserve_key),
    /* 107 */ ioc_entry<prav_clear_reserve_key>(KOV_IOC(PRAV_DDIOC_CLEAR_RESERVE_KEY),
                                                ioc_handler::prav_clear_reserve_key, NEED_PRIV),
    /* 108 */ ioc_entry<prav_preempt_abort>(KOV_IOC(PRAV_DDIOC_PREEMP_ABORT),
                                            ioc_handler::prav_preempt_abort, NEED_PRIV),
    /* 109 */ ioc_entry<prav_element_count>(KOV_IOC(PRAV_LBIOC_RETURN_ELEMENT_COUNT),
                                            ioc_handler::prav_element_count),
    /* 110 */ ioc_entry<prav_inventory, prav_inventory32>(KOV_IOC(PRAV_LBIOC_LIBRARY_INVENTORY),
                                                          ioc_handler::prav_library_inventory, 0,
                                                          COPY_AT_POINTER),
    /* 111 */ ioc_entry<prav_inventory, prav_inventory32>(KOV_IOC(PRAV_LBIOC_LIBRARY_INVENTORY32),
                                                          ioc_handler::prav_library_inventory, 0,
                                                          COPY_AT_POINTER),
    // The enhanced pair is laid out by its code, whatever the caller's model.
    /* 112 */ ioc_entry<prav_inventory, prav_inventory>(KOV_IOC(PRAV_LBIOC_ENH_LIBRARY_INVENTORY),
                                                        ioc_handler::prav_enh_library_inventory, 0,
                                                        COPY_AT_POINTER),
    /* 113 */ ioc_entry<prav_inventory32, prav_inventory32>(
        KOV_IOC(PRAV_LBIOC_ENH_LIBRARY_INVENTORY32), ioc_handler::prav_enh_library_inventory, 0,
        COPY_AT_POINTER),
    /* 114 */ ioc_entry<prav_xdrive_inventory, prav_xdrive_inventory32>(
        KOV_IOC(PRAV_LBIOC_XDRIVE_INVENTORY), ioc_handler::prav_xdrive_inventory, 0,
        COPY_AT_POINTER),
    /* 115 */ ioc_entry<prav_xdrive_inventory, prav_xdrive_inventory32>(
        KOV_IOC(PRAV_LBIOC_XDRIVE_INVENTORY32), ioc_handler::prav_xdrive_inventory, 0,
        COPY_AT_POINTER),
    /* 116 */ ioc_entry<prav_inventory_range, prav_inventory_range32>(
        KOV_IOC(PRAV_LBIOC_LIBRARY_INVENTORY_RANGE), ioc_handler::prav_inventory_range, 0,
        COPY_AT_POINTER),
    /* 117 */ ioc_entry<prav_inventory_range, prav_inventory_range32>(
        KOV_IOC(PRAV_LBIOC_LIBRARY_INVENTORY_RANGE32), ioc_handler::prav_inventory_range, 0,
        COPY_AT_POINTER),
    /* 118 */ ioc_entry<prav_move_medium>(KOV_IOC(PRAV_LBIOC_MOVE_MEDIUM),
                                          ioc_handler::prav_move_medium),
    /* 119 */ ioc_entry<prav_library_audit>(KOV_IOC(PRAV_LBIOC_LIBRARY_AUDIT),
                                            ioc_handler::prav_library_audit),
    /* 120 */ ioc_entry<prav_extend_retract>(KOV_IOC(PRAV_LBIOC_EXTEND_RETRACT_IO_PT),
                                             ioc_handler::prav_extend_retract),
    /* 121 */ ioc_entry<prav_library_info>(KOV_IOC(PRAV_LBIOC_LIBRARY_INFO),
                                           ioc_handler::prav_library_info),
    /* 122 */ ioc_entry<prav_position>(KOV_IOC(PRAV_LBIOC_POSITION), ioc_handler::prav_position),
    /* 123 */ ioc_entry<sji_request_t, sji_request32_t>(KOV_IOC(SJIRJC), ioc_handler::sjirjc, 0,
                                                        COPY_AT_POINTER),
    /* 124 */ ioc_entry<sji_request_t, sji_request32_t>(KOV_IOC(SJIRDP), ioc_handler::sjirdp, 0,
                                                        COPY_AT_POINTER),
    /* 125 */ ioc_entry<sji_move_t>(KOV_IOC(SJIMM), ioc_handler::sjimm),
    /* 126 */ ioc_entry<sji_buffer_t, sji_buffer32_t>(KOV_IOC(SJIGES), ioc_handler::sjiges, 0,
                                                      COPY_AT_POINTER),
    /* 127 */ ioc_entry<sji_exchange_t>(KOV_IOC(SJIEM), ioc_handler::sjiem),
    /* 128 */ ioc_entry<sji_request_t, sji_request32_t>(KOV_IOC(SJIINQ), ioc_handler::sjiinq, 0,
                                                        COPY_AT_POINTER),
    /* 129 */ ioc_entry<sji_unused4_t>(KOV_IOC(SJIIINLT), ioc_handler::sjiinlt),
    /* 130 */ ioc_entry<sji_unused1_t>(KOV_IOC(SJIIELEM), ioc_handler::sjiielem),
    /* 131 */ ioc_entry<sji_range_request_t, sji_range_request32_t>(
        KOV_IOC(SJIRELEM), ioc_handler::sjirelem, 0, COPY_AT_POINTER),
    /* 132 */ ioc_entry<sji_range_request_t, sji_range_request32_t>(KOV_IOC(SJIRTAG),
                                                                    ioc_handler::sjirtag, 0,
                                                                    COPY_AT_POINTER),
    /* 133 */ ioc_entry<sji_door_t>(KOV_IOC(SJIDOOROPEN), ioc_handler::sjidooropen),
    /* 134 */ ioc_entry<sji_unused2_t>(KOV_IOC(SJISETDBG), ioc_handler::sjisetdbg),
    /* 135 */ ioc_entry<uint32_t>(KOV_IOC(MTDEVICE), ioc_handler::device_sn),
    /* 136 */ ioc_entry<qry_inquiry_t>(KOV_IOC(STIOCQRYINQUIRY), ioc_handler::qryinquiry),
    /* 137 */ ioc_entry<qry_sense_t>(KOV_IOC(STIOCQRYSENSE), ioc_handler::qrysense),
    /* 138 */ ioc_entry<qry_position_t>(KOV_IOC(STIOCQRYPOS), ioc_handler::qrypos),
    /* 139 */ ioc_entry<qry_position_t>(KOV_IOC(STIOCSETPOS), ioc_handler::setpos),
    /* 140 */ ioc_entry<parm_block_t, parm_block32_t>(KOV_IOC(STIOCQRYP), ioc_handler::qryp),
    /* 141 */ ioc_entry<parm_block_t, parm_block32_t>(KOV_IOC(STIOCSETP), ioc_handler::setp),
    /* 142 */ ioc_entry<display_msg_t>(KOV_IOC(STIOCDM), ioc_handler::display_msg),
    /* 143 */ ioc_entry(KOV_IOC(STIOCSYNC), ioc_handler::sync_buffer, NEED_WRITE),
    /* 144 */ ioc_entry<uint32_t>(KOV_IOC(STIOC_DEVICE_SN), ioc_handler::device_sn),
    /* 145 */ ioc_entry<format_tape_t>(KOV_IOC(STIOC_FORMAT_TAPE), ioc_handler::format_tape,
                                       NEED_WRITE),
    /* 146 */ ioc_entry(KOV_IOC(IOC_FORCE_DUMP), ioc_handler::force_dump),
    /* 147 */ ioc_entry(KOV_IOC(IOC_STORE_DUMP), ioc_handler::store_dump),
    /* 148 */ ioc_entry<buffer_io_t, buffer_io32_t>(KOV_IOC(IOC_READ_BUFFER), ioc_handler::read_buffer,
                                                    0, COPY_AT_POINTER),
    /* 149 */ ioc_entry<buffer_io_t, buffer_io32_t>(KOV_IOC(IOC_WRITE_BUFFER),
                                                    ioc_handler::write_buffer, NEED_PRIV_RECORD,
                                                    COPY_AT_POINTER),
    /* 150 */ ioc_entry(KOV_IOC(STIOC_OLD_FORCE_DUMP), ioc_handler::force_dump),
    /* 151 */ ioc_entry(KOV_IOC(STIOC_OLD_STORE_DUMP), ioc_handler::store_dump),
    /* 152 */ ioc_entry<buffer_io_t, buffer_io32_t>(KOV_IOC(STIOC_OLD_READ_BUFFER),
                                                    ioc_handler::read_buffer, 0, COPY_AT_POINTER),
    /* 153 */ ioc_entry<buffer_io_t, buffer_io32_t>(KOV_IOC(STIOC_OLD_WRITE_BUFFER),
                                                    ioc_handler::write_buffer, NEED_PRIV_RECORD,
                                                    COPY_AT_POINTER),
    /* 154 */ ioc_entry<driver_info_t>(KOV_IOC(IOC_DRIVER_INFO), ioc_handler::driver_info),
    /* 155 */ ioc_entry<kov_trc_t>(KOV_IOC(IOC_KOV_TRC), ioc_handler::kov_trc, NEED_PRIV_RECORD),
    /* 156 */ ioc_entry<sdg_lun_t>(KOV_IOC(IOC_KOV_SDG_LUN), ioc_handler::sdg_lun),
    /* 157 */ ioc_entry<report_luns_t, report_luns32_t>(KOV_IOC(IOC_REPORT_LUNS),
                                                        ioc_handler::report_luns, 0, COPY_AT_POINTER),
    /* 158 */ ioc_entry<maint_in_t, maint_in32_t>(KOV_IOC(IOC_MAINT_IN), ioc_handler::maint_in, 0,
                                                  COPY_AT_POINTER),
    /* 159 */ ioc_entry<block_limits_t>(KOV_IOC(STIOC_READ_BLKLIM), ioc_handler::read_blklim),
    /* 160 */ {0, "? Command not found.", gate_group::none, ioc_handler::none, 0, 0, 0, 0, 0, 0},
};

#undef KOV_IOC

// Rows with a command (all but the end row).
constexpr size_t KOV_IOC_COMMANDS = std::size(KOV_ioc_list) - 1;
inline constexpr const ioc_row& KOV_IOC_END = KOV_ioc_list[KOV_IOC_COMMANDS];

// The row number of `code` in search order; KOV_IOC_COMMANDS (the end row)
// when it is not in the table, and for 0.
constexpr size_t ioc_index(uint32_t code) {
  if (code == 0) return KOV_IOC_COMMANDS;
  size_t i = 0;
  while (i < KOV_IOC_COMMANDS && KOV_ioc_list[i].code != code) i++;
  return i;
}

// ---------------------------------------------------------------------------
// Checks over the whole table.
// ---------------------------------------------------------------------------
namespace ioc_table_check {
constexpr bool no_code_twice() {
  for (size_t i = 0; i < KOV_IOC_COMMANDS; i++) {
    for (size_t j = i + 1; j < KOV_IOC_COMMANDS; j++) {
      if (KOV_ioc_list[i].code == KOV_ioc_list[j].code) return false;
    }
  }
  return true;
}
// Every _32 row has an LP64 row of the same direction, group and number, a
// size byte of its own record, and the same handler.
constexpr bool ilp32_rows_have_twins() {
  for (const ioc_row& r : std::span(KOV_ioc_list).first(KOV_IOC_COMMANDS)) {
    if (!ioc_row_is_ilp32(r)) continue;
    bool found = false;
    for (const ioc_row& t : std::span(KOV_ioc_list).first(KOV_IOC_COMMANDS)) {
      if (&t != &r && !ioc_row_is_ilp32(t) && (t.code & 0xFF00FFFFu) == (r.code & 0xFF00FFFFu) &&
          t.handler == r.handler && ioc_size_byte(t.code) == t.rec_lp64 % 256) {
        found = true;
      }
    }
    if (!found) return false;
  }
  return true;
}
constexpr size_t rows_named_32() {
  size_t n = 0;
  for (const ioc_row& r : KOV_ioc_list) {
    const char* s = r.name;
    size_t len = 0;
    while (s[len] != '\0') len++;
    if (len >= 3 && s[len - 3] == '_' && s[len - 2] == '3' && s[len - 1] == '2') n++;
  }
  return n;
}
constexpr bool every_handler_bound_once_or_more() {
  for (size_t h = 1; h < IOC_HANDLER_COUNT; h++) {
    bool used = false;
    for (const ioc_row& r : KOV_ioc_list) used = used || static_cast<size_t>(r.handler) == h;
    if (!used) return false;
  }
  return true;
}
}  // namespace ioc_table_check

static_assert(std::size(KOV_ioc_list) == 161, "160 commands and the end row");
static_assert(KOV_IOC_END.code == 0 && KOV_IOC_END.handler == ioc_handler::none);
static_assert(ioc_table_check::no_code_twice(), "a code appears twice in KOV_ioc_list");
static_assert(ioc_table_check::ilp32_rows_have_twins(), "an ILP32 row without its LP64 twin");
static_assert(ioc_table_check::rows_named_32() == 20, "the 20 _32 rows");
static_assert(ioc_table_check::every_handler_bound_once_or_more(), "a handler serves no row");

// ---------------------------------------------------------------------------
// The node gate.  The node of a request is the first that fits: the pseudo
// unit (model code 100), a gateway unit (model code 11), the changer node
// (the caller's minor has 0x08), else the tape node.  Its rows are tested in
// order; the first that does not hold refuses the command with its errno and
// message (at CL_BASE >= 1, level 2).
// ---------------------------------------------------------------------------
enum class gate_node : uint8_t { pseudo, gateway, changer, tape };
enum class gate_check : uint8_t {
  function,   // the unit has the node's function (is_sdg, is_smc, is_tape)
  node_open,  // the node's state is open (8)
  group,      // the code's gate group is in `groups`, or in `groups_with_smc` when the unit is_smc
};

struct gate_row {
  gate_node node;
  gate_check check;
  uint16_t groups;
  uint16_t groups_with_smc;
  int error;
  const char* message;
};

namespace gate_groups {
constexpr uint16_t bits(std::initializer_list<gate_group> gs) {
  uint16_t m = 0;
  for (gate_group g : gs) m |= group_bit(g);
  return m;
}
using enum gate_group;
constexpr uint16_t PSEUDO = bits({X, S, d});
constexpr uint16_t GATEWAY = bits({S, C, d, l, j});
constexpr uint16_t CHANGER = bits({S, C, d, l, j, uscsi});
constexpr uint16_t CHANGER_FUNCTION = bits({C, X, l, j});
constexpr uint16_t TAPE = bits({S, T, O, m, d, uscsi});
}  // namespace gate_groups

inline constexpr gate_row KOV_gate_list[] = {
    {gate_node::pseudo, gate_check::group, gate_groups::PSEUDO, 0, EINVAL,
     "%s: cmd 0x%x (%s), type %c not supported for control node.\n"},
    {gate_node::gateway, gate_check::function, 0, 0, EIO,
     "%s: Unit does not have SCSI gateway support.\n"},
    {gate_node::gateway, gate_check::node_open, 0, 0, EBADF, "%s: gateway not open\n"},
    {gate_node::gateway, gate_check::group, gate_groups::GATEWAY, 0, EINVAL,
     "%s: cmd 0x%x (%s), type %c not supported for gateway.\n"},
    {gate_node::changer, gate_check::function, 0, 0, EIO,
     "%s: Unit does not have SCSI medium changer support.\n"},
    {gate_node::changer, gate_check::node_open, 0, 0, EBADF, "%s: medium changer device not open\n"},
    {gate_node::changer, gate_check::group, gate_groups::CHANGER, 0, EINVAL,
     "%s: cmd 0x%x (%s), type %c not supported for SCSI medium changer.\n"},
    {gate_node::tape, gate_check::function, 0, 0, EIO, "%s: tape drive not supported\n"},
    {gate_node::tape, gate_check::node_open, 0, 0, EBADF, "%s: tape drive not open\n"},
    {gate_node::tape, gate_check::group, gate_groups::TAPE, gate_groups::CHANGER_FUNCTION, EINVAL,
     "%s: cmd 0x%x (%s), type %c not supported for SCSI tape drive.\n"},
};

// ---------------------------------------------------------------------------
// Tape operations: names for traces and failure lines, and which ones write
// or erase the medium (the node must be open for writing).
// ---------------------------------------------------------------------------
struct mt_op_row {
  uint64_t op;
  const char* name;
  bool writes_medium;
};

inline constexpr mt_op_row KOV_mt_op_list[] = {
    {MTWEOF, "MTWEOF", true},     {MTFSF, "MTFSF", false},   {MTBSF, "MTBSF", false},
    {MTFSR, "MTFSR", false},      {MTBSR, "MTBSR", false},   {MTREW, "MTREW", false},
    {MTOFFL, "MTOFFL", false},    {MTNOP, "MTNOP", false},   {MTRETEN, "MTRETEN", false},
    {MTERASE, "MTERASE", true},   {MTEOM, "MTEOM", false},   {MTNBSF, "MTNBSF", false},
    {MTSRSZ, "MTSRSZ", false},    {MTGRSZ, "MTGRSZ", false}, {MTLOAD, "MTLOAD", false},
    {STLOAD, "STLOAD", false},    {STUNLOAD, "STUNLOAD", false},
    {0, "", false},  // end row
};

// The name of tape operation `op`: row 0's for 0, else the first row from
// row 1 on with that code, searched up to the end row.
constexpr const char* KOV_mt_op_name(uint64_t op, std::span<const mt_op_row> table = KOV_mt_op_list) {
  if (op == 0) return table[0].name;
  for (size_t i = 1; i < table.size() && table[i].op != 0; i++) {
    if (table[i].op == op) return table[i].name;
  }
  return "? Operator not found.";
}
