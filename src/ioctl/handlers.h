// The ioctl handlers, one declaration per routine that serves rows of the
// command table (bound by ioc_handler in src/ioctl/handlers.cc), and the
// pieces the tape families share.
#pragma once

#include <cstdint>

#include "src/ioctl/ioctl.h"

// --- tape operation and status (src/ioctl/tape.cc) ---
int ioc_tape_op(ioc_call& c);
int ioc_device_status(ioc_call& c);
int ioc_drive_type(ioc_call& c);
int ioc_media_info(ioc_call& c);
int ioc_get_density(ioc_call& c);
int ioc_set_density(ioc_call& c);
int ioc_sync_buffer(ioc_call& c);
int ioc_display_msg(ioc_call& c);
int ioc_report_density_support(ioc_call& c);
int ioc_read_blklim(ioc_call& c);
int ioc_device_sn(ioc_call& c);
int ioc_format_tape(ioc_call& c);

// --- tape parameters and the older query and set commands (src/ioctl/parm.cc) ---
int ioc_get_parm(ioc_call& c);
int ioc_set_parm(ioc_call& c);
int ioc_qryp(ioc_call& c);
int ioc_setp(ioc_call& c);
int ioc_qryinquiry(ioc_call& c);
int ioc_qrysense(ioc_call& c);
int ioc_qrypos(ioc_call& c);
int ioc_setpos(ioc_call& c);

// --- medium changer (src/ioctl/changer.cc) ---
int ioc_element_info(ioc_call& c);
int ioc_move_medium(ioc_call& c);
int ioc_exchange_medium(ioc_call& c);
int ioc_pos_to_elem(ioc_call& c);
int ioc_audit(ioc_call& c);
int ioc_audit_range(ioc_call& c);
int ioc_inventory(ioc_call& c);
int ioc_read_element_devids(ioc_call& c);
int ioc_lock_door(ioc_call& c);
int ioc_read_cartridge_location(ioc_call& c);

// --- jukebox interface (src/ioctl/sji.cc) ---
int ioc_sjirjc(ioc_call& c);
int ioc_sjirdp(ioc_call& c);
int ioc_sjimm(ioc_call& c);
int ioc_sjiges(ioc_call& c);
int ioc_sjiem(ioc_call& c);
int ioc_sjiinq(ioc_call& c);
int ioc_sjiinlt(ioc_call& c);
int ioc_sjiielem(ioc_call& c);
int ioc_sjirelem(ioc_call& c);
int ioc_sjirtag(ioc_call& c);
int ioc_sjidooropen(ioc_call& c);
int ioc_sjisetdbg(ioc_call& c);

// --- backup product: drive (src/ioctl/prav_drive.cc) ---
int ioc_prav_inquiry(ioc_call& c);
int ioc_prav_xinquiry(ioc_call& c);
int ioc_prav_return_err(ioc_call& c);
int ioc_prav_log_sense(ioc_call& c);
int ioc_prav_query_prkey(ioc_call& c);
int ioc_prav_set_reserve_key(ioc_call& c);
int ioc_prav_clear_reserve_key(ioc_call& c);
int ioc_prav_preempt_abort(ioc_call& c);

// --- backup product: library (src/ioctl/prav_library.cc, src/ioctl/prav_inventory.cc) ---
int ioc_prav_element_count(ioc_call& c);
int ioc_prav_move_medium(ioc_call& c);
int ioc_prav_position(ioc_call& c);
int ioc_prav_library_audit(ioc_call& c);
int ioc_prav_extend_retract(ioc_call& c);
int ioc_prav_library_info(ioc_call& c);
int ioc_prav_library_inventory(ioc_call& c);
int ioc_prav_enh_library_inventory(ioc_call& c);
int ioc_prav_xdrive_inventory(ioc_call& c);
int ioc_prav_inventory_range(ioc_call& c);

// --- shared by the jukebox and backup-product error tables ---
// The sense key, ASC and ASCQ of the unit's last command; zeros when it left
// no sense, so that a failure without sense (a timeout, a transport error)
// is not judged by an older command's sense.
struct command_sense {
  uint8_t key, asc, ascq;
};
inline command_sense last_command_sense(const unit* un) {
  if (un->curr_sns_bytes == 0) return {0, 0, 0};
  return {static_cast<uint8_t>(un->sense_data[2] & 0x0F), un->sense_data[12], un->sense_data[13]};
}
// A table row's sense fields against it, SENSE_ANY matching any value.
constexpr uint8_t SENSE_ANY = 0xFF;
inline bool sense_matches(const command_sense& s, uint8_t key, uint8_t asc, uint8_t ascq) {
  return (key == SENSE_ANY || key == s.key) && (asc == SENSE_ANY || asc == s.asc) &&
         (ascq == SENSE_ANY || ascq == s.ascq);
}
// --- pass-through (src/ioctl/passthru.cc) ---
int ioc_passthru(ioc_call& c);
int ioc_uscsi(ioc_call& c);

// --- control node (src/ioctl/control.cc) ---
int ioc_inst_count(ioc_call& c);
int ioc_get_inst_info(ioc_call& c);
int ioc_new_get_inst_info(ioc_call& c);
int ioc_set_inst_info(ioc_call& c);
int ioc_get_hba_info(ioc_call& c);
int ioc_set_hba_info(ioc_call& c);
int ioc_scsi_reset(ioc_call& c);
int ioc_state_reset(ioc_call& c);
int ioc_clear_reserve(ioc_call& c);
int ioc_kov_dtrace(ioc_call& c);
int ioc_kov_setparm(ioc_call& c);

// --- generic SCSI commands (src/ioctl/scsi.cc) ---
int ioc_inquiry(ioc_call& c);
int ioc_inquiry_page(ioc_call& c);
int ioc_request_sense(ioc_call& c);
int ioc_test_unit_ready(ioc_call& c);
int ioc_reserve(ioc_call& c);
int ioc_release(ioc_call& c);
int ioc_log_sense(ioc_call& c);
int ioc_mode_sense(ioc_call& c);
int ioc_sioc_mode_sense(ioc_call& c);
int ioc_mode_sense_subpage(ioc_call& c);
int ioc_set_path(ioc_call& c);
int ioc_check_paths(ioc_call& c);
int ioc_device_paths(ioc_call& c);
int ioc_read_buffer(ioc_call& c);
int ioc_write_buffer(ioc_call& c);
int ioc_force_dump(ioc_call& c);
int ioc_store_dump(ioc_call& c);
int ioc_driver_info(ioc_call& c);
int ioc_kov_trc(ioc_call& c);
int ioc_sdg_lun(ioc_call& c);
int ioc_report_luns(ioc_call& c);
int ioc_maint_in(ioc_call& c);

// --- daemon hand-off (src/ioctl/daemon.cc) ---
int ioc_control_info(ioc_call& c);
int ioc_dump_enable(ioc_call& c);
int ioc_dump_disable(ioc_call& c);
int ioc_get_dump(ioc_call& c);
int ioc_zul_enable(ioc_call& c);
int ioc_zul_disable(ioc_call& c);
int ioc_get_zul(ioc_call& c);

// --- positions and partitions (src/ioctl/position.cc) ---
int ioc_get_position(ioc_call& c);
int ioc_set_position(ioc_call& c);
int ioc_read_tape_position(ioc_call& c);
int ioc_set_tape_position(ioc_call& c);
int ioc_set_active_partition(ioc_call& c);
int ioc_allow_data_overwrite(ioc_call& c);
int ioc_query_partition(ioc_call& c);
int ioc_create_partition(ioc_call& c);

// --- persistent reservation pass-through (src/ioctl/persistent_reserve.cc) ---
int ioc_pr_in(ioc_call& c);
int ioc_pr_out(ioc_call& c);

// --- encryption (src/ioctl/encryption.cc) ---
int ioc_get_encryption_state(ioc_call& c);
int ioc_set_encryption_state(ioc_call& c);
int ioc_set_data_key(ioc_call& c);
int ioc_encryption_diagnostics(ioc_call& c);

// --- logical block protection and verification (src/ioctl/integrity.cc) ---
int ioc_query_lbp(ioc_call& c);
int ioc_set_lbp(ioc_call& c);
int ioc_verify_tape_data(ioc_call& c);
// The trace of a caller's record before a command is built from it:
// "%s: <what> data from user dump:\n" (global CL_ENTER or CL_BASE >= 3)
// and the dump "<what> dump:" (CL_BASE >= 3).
void ioc_trace_user_record(unit* un, const char* what, const void* rec, size_t n);

// --- recommended access order (src/ioctl/access_order.cc) ---
int ioc_query_rao_info(ioc_call& c);
int ioc_generate_rao(ioc_call& c);
int ioc_receive_rao(ioc_call& c);

// --- shared by the tape families (src/ioctl/tape.cc) ---
// The block length of the block descriptor of the unit's mode data
// (bytes 4..7, big-endian).
uint32_t block_length(const unit* un);
// The device-specific byte of the mode header (byte 3 of the 10-byte form,
// byte 2 of the 6-byte form): buffered mode in bits 4-6, write protect in
// bit 7.
uint8_t header_device_specific(const unit* un);
uint8_t& header_device_specific_ref(unit* un);
// Page 0x10 read, blksz := size, the block descriptor's length (the dummy
// length on a non-SAS unit in variable mode with alt_vb_sili), page 0x10
// selected; on a SAS unit a refused size that is not a multiple of 4 says so.
int set_block_size(unit* un, uint32_t size);
