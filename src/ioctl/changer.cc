// Group 'C': the driver's own medium changer commands.  Each handler reads
// its record from the ioctl area, laid out by the caller's data model, and
// runs one changer builder (two for the exchange of a library without
// EXCHANGE MEDIUM, one per chunk for the inventory).
#include "src/access/changer.h"

#include <cerrno>
#include <cstring>

#include "src/access/builders.h"
#include "src/core/log.h"
#include "src/core/models.h"
#include "src/ioctl/handlers.h"

namespace {

// Libraries that take EXCHANGE MEDIUM; the others get two moves.
constexpr model_set kExchangeModels = model_codes({15, 26});

// The four inventory arrays of a record in either layout.
template <class R>
inv_arrays arrays_of(const R& r) {
  return {{r.robot_status, r.cell_status, r.port_status, r.drive_status}, {}};
}

// A record with a user address at +8 (LP64) or +4 (ILP32): its range and
// its address, dumped and logged under CL_64BIT as the two identifier
// commands do.
struct range_request {
  uint16_t first;
  uint16_t count;
  uint64_t array;
};
template <class R64, class R32, class F>
range_request range_of(ioc_call& c, F array_field, const char* title, const char* line) {
  range_request out{};
  const size_t size = c.ilp32() ? sizeof(R32) : sizeof(R64);
  if (c.ilp32()) {
    const R32 r = ioc_load<R32>(c.un);
    out = {r.element_address, r.number_elements, array_field(r)};
  } else {
    const R64 r = ioc_load<R64>(c.un);
    out = {r.element_address, r.number_elements, array_field(r)};
  }
  if (kov_on(c.un, CL_64BIT, 1)) {
    dump_bytes(c.un, title, c.un->ioctl_buf, size);
    log_msg(c.un, LOG_CONT, line, IOC_TAG, static_cast<unsigned long>(out.array));
  }
  return out;
}

}  // namespace

int ioc_element_info(ioc_call& c) {
  const int rc = mode_sense(c.un, 0, 0x1D, POST_SNS);
  if (rc != 0) return rc;
  smc_element_info info;
  static_assert(sizeof info == sizeof c.un->elem_map);
  std::memcpy(&info, c.un->elem_map, sizeof info);
  ioc_store(c.un, info);
  return 0;
}

int ioc_move_medium(ioc_call& c) {
  const smc_move_medium r = ioc_load<smc_move_medium>(c.un);
  return move_medium(c.un, r.robot, r.source, r.destination, r.invert);
}

int ioc_exchange_medium(ioc_call& c) {
  const smc_exchange_medium r = ioc_load<smc_exchange_medium>(c.un);
  if (in_set(kExchangeModels, c.un->model_code))
    return exchange_medium(c.un, r.robot, r.source, r.destination1, r.destination2, r.invert1,
                           r.invert2);
  // The first destination's cartridge moves on first; a failure of the
  // second move leaves the first in place.
  if (const int rc = move_medium(c.un, r.robot, r.destination1, r.destination2, r.invert2); rc != 0)
    return rc;
  return move_medium(c.un, r.robot, r.source, r.destination1, r.invert1);
}

int ioc_pos_to_elem(ioc_call& c) {
  const smc_pos_to_elem r = ioc_load<smc_pos_to_elem>(c.un);
  return pos_to_elem(c.un, r.robot, r.destination, r.invert);
}

int ioc_audit(ioc_call& c) { return init_elem_status(c.un); }

int ioc_audit_range(ioc_call& c) {
  const smc_audit_range r = ioc_load<smc_audit_range>(c.un);
  return init_elem_status_range(c.un, &r);
}

int ioc_inventory(ioc_call& c) {
  unit* un = c.un;
  if (const int rc = mode_sense(un, 0, 0x1D, POST_SNS); rc != 0) return rc;
  inv_arrays a =
      c.ilp32() ? arrays_of(ioc_load<smc_inventory32>(un)) : arrays_of(ioc_load<smc_inventory>(un));
  un->inv_cursor = {};
  // A caller sizes each array by the element count of its type; no array
  // receives more.
  uint32_t count = 0;
  int type = ELEM_ALL;
  int given = 0;
  for (size_t t = 0; t < ELEM_TYPES; ++t) {
    a.capacity[t] = un->elem_map[2 * t + 1];
    count += a.capacity[t];
    given += a.at[t] != 0 ? 1 : 0;
  }
  if (given == 1) {
    for (size_t t = 0; t < ELEM_TYPES; ++t) {
      if (a.at[t] == 0) continue;
      type = static_cast<int>(t) + 1;
      count = a.capacity[t];
    }
  }
  for (uint32_t done = 0; done < count; done += ELEM_CHUNK) {
    if (const int rc = ext_read_elem_status(un, a, type, count, c.mode, 0); rc != 0) return rc;
  }
  return 0;
}

int ioc_read_element_devids(ioc_call& c) {
  const range_request r = range_of<smc_read_element_devids, smc_read_element_devids32>(
      c, [](const auto& rec) -> uint64_t { return rec.drive_devid; },
      "READ_ELEMENT_DEVIDS 64 DATA:", "%s:  drive_devid user data addr 0x%lx\n");
  return read_elem_devids(c.un, r.first, r.count, r.array, c.mode);
}

int ioc_lock_door(ioc_call& c) {
  return prevent_allow(c.un, ioc_load<smc_lock_door>(c.un).lock & 1);
}

int ioc_read_cartridge_location(ioc_call& c) {
  const range_request r = range_of<smc_read_cartridge_location, smc_read_cartridge_location32>(
      c, [](const auto& rec) -> uint64_t { return rec.slot_devid; },
      "READ_CARTRIDGE_LOCATION 64 DATA:", "%s:  slot_devid user data addr 0x%lx\n");
  return read_cartridge_location(c.un, r.first, r.count, r.array, c.mode);
}
