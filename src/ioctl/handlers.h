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
