// The handler of every row of the command table, bound by its ioc_handler
// in one table.  Rows whose handlers are not built yet stay unbound: the
// entry answers them as codes without a handler.
#include <cstddef>

#include "src/ioctl/handlers.h"

namespace {

using H = ioc_handler;

struct binding {
  ioc_handler handler;
  ioc_fn fn;
};

constexpr binding kBindings[] = {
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
    // tape parameters and the older query and set commands
    {H::get_parm, ioc_get_parm},
    {H::set_parm, ioc_set_parm},
    {H::qryp, ioc_qryp},
    {H::setp, ioc_setp},
    {H::qryinquiry, ioc_qryinquiry},
    {H::qrysense, ioc_qrysense},
    {H::qrypos, ioc_qrypos},
    {H::setpos, ioc_setpos},
};

struct handler_table {
  ioc_fn fn[IOC_HANDLER_COUNT];
};

consteval handler_table bind_all() {
  handler_table t{};
  for (const binding& b : kBindings) {
    if (b.handler == H::none || t.fn[static_cast<size_t>(b.handler)] != nullptr) {
      throw "a handler is bound twice, or the end row is bound";
    }
    t.fn[static_cast<size_t>(b.handler)] = b.fn;
  }
  return t;
}

constexpr handler_table kTable = bind_all();

}  // namespace

ioc_fn ioc_bound(ioc_handler h) {
  const auto i = static_cast<size_t>(h);
  return i < IOC_HANDLER_COUNT ? kTable.fn[i] : nullptr;
}
