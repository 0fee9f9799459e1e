// The handler of every row of the command table, bound by its ioc_handler
// in one table.  Rows without a handler here stay unbound: the entry
// answers them as codes without a handler.
#include <cstddef>

#include "src/ioctl/handlers.h"

namespace {

using H = ioc_handler;

// One row of the source list. It names its slot by enumerator, so a row's place in kBindings has
// no meaning and rows can be grouped by family or moved freely.
struct binding {
  // Used as an index into handler_table::fn once cast to size_t, so it must lie below
  // IOC_HANDLER_COUNT.
  ioc_handler handler;
  // Must not be null. A null entry would look exactly like an unbound slot, both to the duplicate
  // test in bind_all and to the caller of ioc_bound.
  ioc_fn fn;
};

// To add a handler, declare the routine in handlers.h, give it an ioc_handler value and add a row
// here. Forgetting the row does not stop the build: the slot stays null and the command is
// answered with EINVAL. A row whose routine has no definition fails at link time, since the table
// takes its address.
constexpr binding kBindings[] = {
    // generic SCSI commands
    {H::inquiry, ioc_inquiry},
    {H::inquiry_page, ioc_inquiry_page},
    {H::request_sense, ioc_request_sense},
    {H::test_unit_ready, ioc_test_unit_ready},
    {H::reserve, ioc_reserve},
    {H::release, ioc_release},
    {H::log_sense, ioc_log_sense},
    {H::mode_sense, ioc_mode_sense},
    {H::sioc_mode_sense, ioc_sioc_mode_sense},
    {H::mode_sense_subpage, ioc_mode_sense_subpage},
    {H::set_path, ioc_set_path},
    {H::check_paths, ioc_check_paths},
    {H::device_paths, ioc_device_paths},
    {H::read_buffer, ioc_read_buffer},
    {H::write_buffer, ioc_write_buffer},
    {H::force_dump, ioc_force_dump},
    {H::store_dump, ioc_store_dump},
    {H::driver_info, ioc_driver_info},
    {H::kov_trc, ioc_kov_trc},
    {H::sdg_lun, ioc_sdg_lun},
    {H::report_luns, ioc_report_luns},
    {H::maint_in, ioc_maint_in},
    // daemon hand-off
    {H::control_info, ioc_control_info},
    {H::dump_enable, ioc_dump_enable},
    {H::dump_disable, ioc_dump_disable},
    {H::get_dump, ioc_get_dump},
    {H::zul_enable, ioc_zul_enable},
    {H::zul_disable, ioc_zul_disable},
    {H::get_zul, ioc_get_zul},
    // tape operation and status
    {H::tape_op, ioc_tape_op},
    {H::device_status, ioc_device_status},
    {H::drive_type, ioc_drive_type},
    {H::media_info, ioc_media_info},
    {H::get_density, ioc_get_density},
    {H::set_density, ioc_set_density},
    {H::sync_buffer, ioc_sync_buffer},
    {H::display_msg, ioc_display_msg},
    {H::report_density_support, ioc_report_density_support},
    {H::read_blklim, ioc_read_blklim},
    {H::device_sn, ioc_device_sn},
    {H::format_tape, ioc_format_tape},
    // positions, partitions, reservation pass-through, encryption,
    // logical block protection, verification and access order
    {H::get_position, ioc_get_position},
    {H::set_position, ioc_set_position},
    {H::read_tape_position, ioc_read_tape_position},
    {H::set_tape_position, ioc_set_tape_position},
    {H::set_active_partition, ioc_set_active_partition},
    {H::allow_data_overwrite, ioc_allow_data_overwrite},
    {H::query_partition, ioc_query_partition},
    {H::create_partition, ioc_create_partition},
    {H::pr_in, ioc_pr_in},
    {H::pr_out, ioc_pr_out},
    {H::get_encryption_state, ioc_get_encryption_state},
    {H::set_encryption_state, ioc_set_encryption_state},
    {H::set_data_key, ioc_set_data_key},
    {H::encryption_diagnostics, ioc_encryption_diagnostics},
    {H::query_lbp, ioc_query_lbp},
    {H::set_lbp, ioc_set_lbp},
    {H::verify_tape_data, ioc_verify_tape_data},
    {H::query_rao_info, ioc_query_rao_info},
    {H::generate_rao, ioc_generate_rao},
    {H::receive_rao, ioc_receive_rao},
    // tape parameters and the older query and set commands
    {H::get_parm, ioc_get_parm},
    {H::set_parm, ioc_set_parm},
    {H::qryp, ioc_qryp},
    {H::setp, ioc_setp},
    {H::qryinquiry, ioc_qryinquiry},
    {H::qrysense, ioc_qrysense},
    {H::qrypos, ioc_qrypos},
    {H::setpos, ioc_setpos},
    // medium changer
    {H::element_info, ioc_element_info},
    {H::move_medium, ioc_move_medium},
    {H::exchange_medium, ioc_exchange_medium},
    {H::pos_to_elem, ioc_pos_to_elem},
    {H::audit, ioc_audit},
    {H::audit_range, ioc_audit_range},
    {H::inventory, ioc_inventory},
    {H::read_element_devids, ioc_read_element_devids},
    {H::lock_door, ioc_lock_door},
    {H::read_cartridge_location, ioc_read_cartridge_location},
    // jukebox interface
    {H::sjirjc, ioc_sjirjc},
    {H::sjirdp, ioc_sjirdp},
    {H::sjimm, ioc_sjimm},
    {H::sjiges, ioc_sjiges},
    {H::sjiem, ioc_sjiem},
    {H::sjiinq, ioc_sjiinq},
    {H::sjiinlt, ioc_sjiinlt},
    {H::sjiielem, ioc_sjiielem},
    {H::sjirelem, ioc_sjirelem},
    {H::sjirtag, ioc_sjirtag},
    {H::sjidooropen, ioc_sjidooropen},
    {H::sjisetdbg, ioc_sjisetdbg},
    // backup product: drive
    {H::prav_inquiry, ioc_prav_inquiry},
    {H::prav_xinquiry, ioc_prav_xinquiry},
    {H::prav_return_err, ioc_prav_return_err},
    {H::prav_log_sense, ioc_prav_log_sense},
    {H::prav_query_prkey, ioc_prav_query_prkey},
    {H::prav_set_reserve_key, ioc_prav_set_reserve_key},
    {H::prav_clear_reserve_key, ioc_prav_clear_reserve_key},
    {H::prav_preempt_abort, ioc_prav_preempt_abort},
    // backup product: library
    {H::prav_element_count, ioc_prav_element_count},
    {H::prav_move_medium, ioc_prav_move_medium},
    {H::prav_position, ioc_prav_position},
    {H::prav_library_audit, ioc_prav_library_audit},
    {H::prav_extend_retract, ioc_prav_extend_retract},
    {H::prav_library_info, ioc_prav_library_info},
    {H::prav_library_inventory, ioc_prav_library_inventory},
    {H::prav_enh_library_inventory, ioc_prav_enh_library_inventory},
    {H::prav_xdrive_inventory, ioc_prav_xdrive_inventory},
    {H::prav_inventory_range, ioc_prav_inventory_range},
    // pass-through
    {H::passthru, ioc_passthru},
    {H::uscsi, ioc_uscsi},
    // control node
    {H::inst_count, ioc_inst_count},
    {H::get_inst_info, ioc_get_inst_info},
    {H::new_get_inst_info, ioc_new_get_inst_info},
    {H::set_inst_info, ioc_set_inst_info},
    {H::get_hba_info, ioc_get_hba_info},
    {H::set_hba_info, ioc_set_hba_info},
    {H::scsi_reset, ioc_scsi_reset},
    {H::state_reset, ioc_state_reset},
    {H::clear_reserve, ioc_clear_reserve},
    {H::kov_dtrace, ioc_kov_dtrace},
    {H::kov_setparm, ioc_kov_setparm},
};

// The list turned into a directly indexed array, so that a lookup costs one bounds check and one
// load instead of a search through kBindings.
struct handler_table {
  // One slot per ioc_handler value below IOC_HANDLER_COUNT; nullptr marks a value that no row
  // binds.
  ioc_fn fn[IOC_HANDLER_COUNT];
};

// Runs only in the compiler, being consteval, so a bad list is a build error and no setup has to
// happen at load time before the first ioctl.
consteval handler_table bind_all() {
  // The empty braces zero each slot. Both the duplicate test below and the nullptr result for
  // unbound handlers depend on that.
  handler_table t{};
  // A row with a value past the end of fn also stops the build, because an out-of-range index is
  // not allowed in a constant expression.
  for (const binding& b : kBindings) {
    // A slot that is already filled means an earlier row used the same enumerator. If a pasted row
    // kept H::inquiry, for example, the second visit would find ioc_inquiry in the slot and stop,
    // where a plain store would silently replace it.
    if (b.handler == H::none || t.fn[static_cast<size_t>(b.handler)] != nullptr) {
      // Reaching a throw during constant evaluation makes the program ill-formed, so nothing is
      // thrown at run time and the text serves whoever reads the compiler's error.
      throw "a handler is bound twice, or the end row is bound";
    }
    t.fn[static_cast<size_t>(b.handler)] = b.fn;
  }
  return t;
}

// Constant data with no writer after the build, so concurrent ioctls can read it without a lock.
constexpr handler_table kTable = bind_all();

}  // namespace

// The lookup behind every dispatch by handler value. The caller has to test for nullptr before
// calling the result.
ioc_fn ioc_bound(ioc_handler h) {
  // The cast to an unsigned type lets one comparison cover both ends, since a negative value would
  // become a very large index.
  const auto i = static_cast<size_t>(h);
  // A value outside the table and a slot without a row give the same nullptr, so the caller needs
  // one test for both.
  return i < IOC_HANDLER_COUNT ? kTable.fn[i] : nullptr;
}
