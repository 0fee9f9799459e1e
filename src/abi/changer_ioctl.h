// Group 'C': the medium changer commands, and the element records the
// driver writes into the caller's arrays.  Element addresses are u16 in
// host order.
#pragma once

#include "src/abi/ioc.h"

// ---------------------------------------------------------------------------
// Requests.
// ---------------------------------------------------------------------------
struct smc_element_info {  // SMCIOC_ELEMENT_INFO: first address and number of each type
  uint16_t robot_addr;
  uint16_t robot_count;
  uint16_t slot_addr;
  uint16_t slot_count;
  uint16_t port_addr;
  uint16_t port_count;
  uint16_t drive_addr;
  uint16_t drive_count;
};
KOV_ABI_SIZE(smc_element_info, 16);
KOV_ABI_FIELD(smc_element_info, robot_addr, 0, 2);
KOV_ABI_FIELD(smc_element_info, robot_count, 2, 2);
KOV_ABI_FIELD(smc_element_info, slot_addr, 4, 2);
KOV_ABI_FIELD(smc_element_info, slot_count, 6, 2);
KOV_ABI_FIELD(smc_element_info, port_addr, 8, 2);
KOV_ABI_FIELD(smc_element_info, port_count, 10, 2);
KOV_ABI_FIELD(smc_element_info, drive_addr, 12, 2);
KOV_ABI_FIELD(smc_element_info, drive_count, 14, 2);

struct smc_move_medium {  // SMCIOC_MOVE_MEDIUM
  uint16_t robot;
  uint16_t source;
  uint16_t destination;
  uint8_t invert;  // bit 0
  uint8_t reserved;
};
KOV_ABI_SIZE(smc_move_medium, 8);
KOV_ABI_FIELD(smc_move_medium, robot, 0, 2);
KOV_ABI_FIELD(smc_move_medium, source, 2, 2);
KOV_ABI_FIELD(smc_move_medium, destination, 4, 2);
KOV_ABI_FIELD(smc_move_medium, invert, 6, 1);

struct smc_exchange_medium {  // SMCIOC_EXCHANGE_MEDIUM
  uint16_t robot;
  uint16_t source;
  uint16_t destination1;
  uint16_t destination2;
  uint8_t invert1;
  uint8_t invert2;
};
KOV_ABI_SIZE(smc_exchange_medium, 10);
KOV_ABI_FIELD(smc_exchange_medium, robot, 0, 2);
KOV_ABI_FIELD(smc_exchange_medium, source, 2, 2);
KOV_ABI_FIELD(smc_exchange_medium, destination1, 4, 2);
KOV_ABI_FIELD(smc_exchange_medium, destination2, 6, 2);
KOV_ABI_FIELD(smc_exchange_medium, invert1, 8, 1);
KOV_ABI_FIELD(smc_exchange_medium, invert2, 9, 1);

struct smc_pos_to_elem {  // SMCIOC_POS_TO_ELEM
  uint16_t robot;
  uint16_t destination;
  uint8_t invert;
  uint8_t reserved;
};
KOV_ABI_SIZE(smc_pos_to_elem, 6);
KOV_ABI_FIELD(smc_pos_to_elem, robot, 0, 2);
KOV_ABI_FIELD(smc_pos_to_elem, destination, 2, 2);
KOV_ABI_FIELD(smc_pos_to_elem, invert, 4, 1);

struct smc_audit_range {  // SMCIOC_AUDIT_RANGE
  uint16_t element_address;  // first element
  uint16_t number_elements;
};
KOV_ABI_SIZE(smc_audit_range, 4);
KOV_ABI_FIELD(smc_audit_range, element_address, 0, 2);
KOV_ABI_FIELD(smc_audit_range, number_elements, 2, 2);

struct smc_lock_door {  // SMCIOC_LOCK_DOOR
  uint8_t lock;  // bit 0 set prevents, clear allows medium removal
};
KOV_ABI_SIZE(smc_lock_door, 1);

// SMCIOC_INVENTORY: the caller's arrays of element_status_t, one per element
// of each type, at least as many as SMCIOC_ELEMENT_INFO reports.
struct smc_inventory {
  uint64_t robot_status;
  uint64_t cell_status;
  uint64_t port_status;
  uint64_t drive_status;
};
KOV_ABI_SIZE(smc_inventory, 32);
KOV_ABI_FIELD(smc_inventory, robot_status, 0, 8);
KOV_ABI_FIELD(smc_inventory, cell_status, 8, 8);
KOV_ABI_FIELD(smc_inventory, port_status, 16, 8);
KOV_ABI_FIELD(smc_inventory, drive_status, 24, 8);

struct smc_inventory32 {
  uint32_t robot_status;
  uint32_t cell_status;
  uint32_t port_status;
  uint32_t drive_status;
};
KOV_ABI_SIZE(smc_inventory32, 16);
KOV_ABI_FIELD(smc_inventory32, robot_status, 0, 4);
KOV_ABI_FIELD(smc_inventory32, cell_status, 4, 4);
KOV_ABI_FIELD(smc_inventory32, port_status, 8, 4);
KOV_ABI_FIELD(smc_inventory32, drive_status, 12, 4);

// SMCIOC_READ_ELEMENT_DEVIDS: number_elements element_devids records into
// the caller's array.
struct smc_read_element_devids {
  uint16_t element_address;
  uint16_t number_elements;
  uint8_t pad0[4];
  uint64_t drive_devid;
};
KOV_ABI_SIZE(smc_read_element_devids, 16);
KOV_ABI_FIELD(smc_read_element_devids, element_address, 0, 2);
KOV_ABI_FIELD(smc_read_element_devids, number_elements, 2, 2);
KOV_ABI_FIELD(smc_read_element_devids, drive_devid, 8, 8);

struct smc_read_element_devids32 {
  uint16_t element_address;
  uint16_t number_elements;
  uint32_t drive_devid;
};
KOV_ABI_SIZE(smc_read_element_devids32, 8);
KOV_ABI_FIELD(smc_read_element_devids32, element_address, 0, 2);
KOV_ABI_FIELD(smc_read_element_devids32, number_elements, 2, 2);
KOV_ABI_FIELD(smc_read_element_devids32, drive_devid, 4, 4);

// SMCIOC_READ_CARTRIDGE_LOCATION: one cartridge_location_data record per
// storage element into the caller's array.
struct smc_read_cartridge_location {
  uint16_t element_address;
  uint16_t number_elements;
  uint8_t pad0[4];
  uint64_t slot_devid;
  uint8_t reserved[8];
};
KOV_ABI_SIZE(smc_read_cartridge_location, 24);
KOV_ABI_FIELD(smc_read_cartridge_location, element_address, 0, 2);
KOV_ABI_FIELD(smc_read_cartridge_location, number_elements, 2, 2);
KOV_ABI_FIELD(smc_read_cartridge_location, slot_devid, 8, 8);
KOV_ABI_FIELD(smc_read_cartridge_location, reserved, 16, 8);

struct smc_read_cartridge_location32 {
  uint16_t element_address;
  uint16_t number_elements;
  uint32_t slot_devid;
  uint8_t reserved[8];
};
KOV_ABI_SIZE(smc_read_cartridge_location32, 16);
KOV_ABI_FIELD(smc_read_cartridge_location32, element_address, 0, 2);
KOV_ABI_FIELD(smc_read_cartridge_location32, number_elements, 2, 2);
KOV_ABI_FIELD(smc_read_cartridge_location32, slot_devid, 4, 4);
KOV_ABI_FIELD(smc_read_cartridge_location32, reserved, 8, 8);

// ---------------------------------------------------------------------------
// Element records written to the caller's arrays: the element descriptor
// as the library returned it, with the element address and the source
// storage element address in host order.
// ---------------------------------------------------------------------------
// One element of an inventory (robot_status, cell_status, port_status,
// drive_status): the descriptor's own length, zeros after it.
struct element_status_t {
  uint16_t element_address;
  uint8_t flags;     // bit 0: the element holds a cartridge
  uint8_t reserved;
  uint8_t asc;       // additional sense code of the element
  uint8_t ascq;      // and its qualifier
  uint8_t data[4];   // as returned (bus address fields, source-valid and invert flags)
  uint16_t source_address;
  uint8_t rest[116]; // the rest of the descriptor (the primary volume tag first)
};
KOV_ABI_SIZE(element_status_t, 128);
KOV_ABI_FIELD(element_status_t, element_address, 0, 2);
KOV_ABI_FIELD(element_status_t, flags, 2, 1);
KOV_ABI_FIELD(element_status_t, asc, 4, 1);
KOV_ABI_FIELD(element_status_t, ascq, 5, 1);
KOV_ABI_FIELD(element_status_t, data, 6, 4);
KOV_ABI_FIELD(element_status_t, source_address, 10, 2);
KOV_ABI_FIELD(element_status_t, rest, 12, 116);

// A data transfer element with its device identifier.
struct element_devids {
  uint16_t element_address;
  uint8_t data[8];  // as returned
  uint16_t source_address;
  uint8_t code_set;
  uint8_t identifier_type;  // low 4 bits; association above
  uint8_t reserved;
  uint8_t identifier_length;
  uint8_t identifier[36];  // vendor (8), product (16), serial (12)
};
KOV_ABI_SIZE(element_devids, 52);
KOV_ABI_FIELD(element_devids, element_address, 0, 2);
KOV_ABI_FIELD(element_devids, data, 2, 8);
KOV_ABI_FIELD(element_devids, source_address, 10, 2);
KOV_ABI_FIELD(element_devids, code_set, 12, 1);
KOV_ABI_FIELD(element_devids, identifier_type, 13, 1);
KOV_ABI_FIELD(element_devids, identifier_length, 15, 1);
KOV_ABI_FIELD(element_devids, identifier, 16, 36);

// A storage element with its volume tag and device identifier: the first
// 76 bytes of the descriptor.
struct cartridge_location_data {
  uint16_t element_address;
  uint8_t data[8];  // as returned
  uint16_t source_address;
  uint8_t volume_tag[36];  // primary volume tag
  uint8_t rest[28];        // the next 28 bytes of the descriptor
};
KOV_ABI_SIZE(cartridge_location_data, 76);
KOV_ABI_FIELD(cartridge_location_data, element_address, 0, 2);
KOV_ABI_FIELD(cartridge_location_data, data, 2, 8);
KOV_ABI_FIELD(cartridge_location_data, source_address, 10, 2);
KOV_ABI_FIELD(cartridge_location_data, volume_tag, 12, 36);
KOV_ABI_FIELD(cartridge_location_data, rest, 48, 28);

// ---------------------------------------------------------------------------
// Codes.
// ---------------------------------------------------------------------------
constexpr uint32_t SMCIOC_ELEMENT_INFO = ioc_code<smc_element_info>(0x40104303);
constexpr uint32_t SMCIOC_MOVE_MEDIUM = ioc_code<smc_move_medium>(0x80084304);
constexpr uint32_t SMCIOC_EXCHANGE_MEDIUM = ioc_code<smc_exchange_medium>(0x800a4309);
constexpr uint32_t SMCIOC_POS_TO_ELEM = ioc_code<smc_pos_to_elem>(0x80064305);
constexpr uint32_t SMCIOC_AUDIT = ioc_none(0x20004306);
constexpr uint32_t SMCIOC_AUDIT_RANGE = ioc_code<smc_audit_range>(0x8004430a);
constexpr uint32_t SMCIOC_INVENTORY = ioc_code<smc_inventory>(0x80204307);
constexpr uint32_t SMCIOC_INVENTORY_32 = ioc_code<smc_inventory32>(0x80104307);
constexpr uint32_t SMCIOC_READ_ELEMENT_DEVIDS = ioc_code<smc_read_element_devids>(0x8010430b);
constexpr uint32_t SMCIOC_READ_ELEMENT_DEVIDS_32 = ioc_code<smc_read_element_devids32>(0x8008430b);
constexpr uint32_t SMCIOC_LOCK_DOOR = ioc_code<smc_lock_door>(0x80014308);
constexpr uint32_t SMCIOC_READ_CARTRIDGE_LOCATION =
    ioc_code<smc_read_cartridge_location>(0x4018430c);
constexpr uint32_t SMCIOC_READ_CARTRIDGE_LOCATION_32 =
    ioc_code<smc_read_cartridge_location32>(0x4010430c);
