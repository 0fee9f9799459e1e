// Groups 'T', 'O' and 'm': tape operation and status, drive type, medium
// and density information, parameters, positions and partitions,
// persistent-reservation pass-through, encryption, logical block
// protection, verify, recommended access order, and the older query and
// set commands.  The platform's tape records and codes are in
// platform/mtio/mtio.h.
#pragma once

#include "platform/mtio/mtio.h"
#include "src/abi/ioc.h"
#include "src/abi/scsi_ioctl.h"

// Tape operations of the driver beyond the platform's (mtop.mt_op).
constexpr int16_t STLOAD = 20;    // load the medium
constexpr int16_t STUNLOAD = 21;  // unload the medium

// ---------------------------------------------------------------------------
// Medium, density, display, density support, block limits, format.
// ---------------------------------------------------------------------------
struct media_info_t {  // STIOC_GET_MEDIA_INFO
  int32_t media_type;
  int32_t density;
  uint8_t write_protect;
  uint8_t reserved[3];
};
KOV_ABI_SIZE(media_info_t, 12);
KOV_ABI_FIELD(media_info_t, media_type, 0, 4);
KOV_ABI_FIELD(media_info_t, density, 4, 4);
KOV_ABI_FIELD(media_info_t, write_protect, 8, 1);

struct density_t {  // STIOC_GET_DENSITY, STIOC_SET_DENSITY
  uint8_t density_code;
  uint8_t default_write;
  uint8_t pending_write;
  uint8_t reserved[9];
};
KOV_ABI_SIZE(density_t, 12);
KOV_ABI_FIELD(density_t, density_code, 0, 1);
KOV_ABI_FIELD(density_t, default_write, 1, 1);
KOV_ABI_FIELD(density_t, pending_write, 2, 1);

struct display_msg_t {  // STIOC_DISPLAY_MSG, STIOCDM
  uint8_t function;
  char msg0[8];
  char msg1[8];
};
KOV_ABI_SIZE(display_msg_t, 17);
KOV_ABI_FIELD(display_msg_t, function, 0, 1);
KOV_ABI_FIELD(display_msg_t, msg0, 1, 8);
KOV_ABI_FIELD(display_msg_t, msg1, 9, 8);

// STIOC_REPORT_DENSITY_SUPPORT: the density descriptors that follow the
// 4-byte header of the REPORT DENSITY SUPPORT data, at most four.
struct report_density_support_t {
  uint8_t media;  // in: the MEDIA bit
  uint8_t count;  // out: density descriptors stored
  uint8_t desc[4][52];
};
KOV_ABI_SIZE(report_density_support_t, 210);
KOV_ABI_FIELD(report_density_support_t, media, 0, 1);
KOV_ABI_FIELD(report_density_support_t, count, 1, 1);
KOV_ABI_FIELD(report_density_support_t, desc, 2, 208);

struct block_limits_t {  // STIOC_READ_BLKLIM: READ BLOCK LIMITS data as returned
  uint8_t data[6];
};
KOV_ABI_SIZE(block_limits_t, 6);

struct format_tape_t {  // STIOC_FORMAT_TAPE
  uint8_t immediate;
  uint8_t format;
};
KOV_ABI_SIZE(format_tape_t, 2);
KOV_ABI_FIELD(format_tape_t, immediate, 0, 1);
KOV_ABI_FIELD(format_tape_t, format, 1, 1);

// ---------------------------------------------------------------------------
// Parameters.
// ---------------------------------------------------------------------------
struct stioc_parm_t {  // STIOC_GET_PARM, STIOC_SET_PARM
  uint8_t type;  // parameter type
  uint8_t reserved[3];
  uint32_t value;
};
KOV_ABI_SIZE(stioc_parm_t, 8);
KOV_ABI_FIELD(stioc_parm_t, type, 0, 1);
KOV_ABI_FIELD(stioc_parm_t, value, 4, 4);

// Parameter block (STIOCQRYP, STIOCSETP): the driver reads and writes these
// fields and leaves the other bytes as the caller passed them.
struct parm_block_t {
  uint32_t block_size;
  uint8_t reserved[25];
  uint8_t buffering;
  uint8_t compression;
  uint8_t trailer;
  uint8_t immediate;
  uint8_t reserved2[71];
};
KOV_ABI_SIZE(parm_block_t, 104);
KOV_ABI_FIELD(parm_block_t, block_size, 0, 4);
KOV_ABI_FIELD(parm_block_t, buffering, 29, 1);
KOV_ABI_FIELD(parm_block_t, compression, 30, 1);
KOV_ABI_FIELD(parm_block_t, trailer, 31, 1);
KOV_ABI_FIELD(parm_block_t, immediate, 32, 1);

struct parm_block32_t {
  uint32_t block_size;
  uint8_t reserved[13];
  uint8_t buffering;
  uint8_t compression;
  uint8_t trailer;
  uint8_t immediate;
  uint8_t reserved2[67];
};
KOV_ABI_SIZE(parm_block32_t, 88);
KOV_ABI_FIELD(parm_block32_t, block_size, 0, 4);
KOV_ABI_FIELD(parm_block32_t, buffering, 17, 1);
KOV_ABI_FIELD(parm_block32_t, compression, 18, 1);
KOV_ABI_FIELD(parm_block32_t, trailer, 19, 1);
KOV_ABI_FIELD(parm_block32_t, immediate, 20, 1);

struct qry_inquiry_t {  // STIOCQRYINQUIRY
  uint8_t inquiry[128];  // standard INQUIRY data
  uint8_t reserved[127];
};
KOV_ABI_SIZE(qry_inquiry_t, 255);
KOV_ABI_FIELD(qry_inquiry_t, inquiry, 0, 128);

struct qry_sense_t {  // STIOCQRYSENSE
  int8_t sense_type;  // in
  uint8_t sense[128];
  uint8_t reserved[3];
  int32_t count;      // valid sense bytes
  uint8_t reserved2[64];
};
KOV_ABI_SIZE(qry_sense_t, 200);
KOV_ABI_FIELD(qry_sense_t, sense_type, 0, 1);
KOV_ABI_FIELD(qry_sense_t, sense, 1, 128);
KOV_ABI_FIELD(qry_sense_t, count, 132, 4);

struct qry_position_t {  // STIOCQRYPOS, STIOCSETPOS
  uint8_t block_type;  // in: 2 device-specific block addresses
  uint8_t eop;         // end-of-partition flag
  uint8_t reserved[2];
  uint32_t curpos;     // current position
  uint32_t lbot;       // last block position
  uint8_t reserved2[64];
};
KOV_ABI_SIZE(qry_position_t, 76);
KOV_ABI_FIELD(qry_position_t, block_type, 0, 1);
KOV_ABI_FIELD(qry_position_t, eop, 1, 1);
KOV_ABI_FIELD(qry_position_t, curpos, 4, 4);
KOV_ABI_FIELD(qry_position_t, lbot, 8, 4);

// ---------------------------------------------------------------------------
// Positions.
// ---------------------------------------------------------------------------
struct stioc_position_t {  // STIOC_GET_POSITION, STIOC_SET_POSITION
  uint8_t block_type;  // in
  uint8_t bot;
  uint8_t eot;
  uint8_t partition;
  uint32_t curpos;
  uint32_t lbot;
  uint32_t num_blocks;
  uint32_t num_bytes;
};
KOV_ABI_SIZE(stioc_position_t, 20);
KOV_ABI_FIELD(stioc_position_t, block_type, 0, 1);
KOV_ABI_FIELD(stioc_position_t, bot, 1, 1);
KOV_ABI_FIELD(stioc_position_t, eot, 2, 1);
KOV_ABI_FIELD(stioc_position_t, partition, 3, 1);
KOV_ABI_FIELD(stioc_position_t, curpos, 4, 4);
KOV_ABI_FIELD(stioc_position_t, lbot, 8, 4);
KOV_ABI_FIELD(stioc_position_t, num_blocks, 12, 4);
KOV_ABI_FIELD(stioc_position_t, num_bytes, 16, 4);

// READ_TAPE_POSITION: the form asked for, and the READ POSITION data of that
// form (its listed fields converted to host order by the handler).
struct read_tape_position_t {
  uint8_t data_format;  // 0 short, 6 long, 8 extended
  uint8_t reserved[7];
  uint8_t data[64];
};
KOV_ABI_SIZE(read_tape_position_t, 72);
KOV_ABI_FIELD(read_tape_position_t, data_format, 0, 1);
KOV_ABI_FIELD(read_tape_position_t, data, 8, 64);

struct read_tape_position32_t {
  uint8_t data_format;
  uint8_t reserved[3];
  uint8_t data[64];
};
KOV_ABI_SIZE(read_tape_position32_t, 68);
KOV_ABI_FIELD(read_tape_position32_t, data_format, 0, 1);
KOV_ABI_FIELD(read_tape_position32_t, data, 4, 64);

struct set_tape_position_t {  // SET_TAPE_POSITION
  uint8_t logical_id_type;
  uint8_t reserved[7];
  uint64_t logical_id;
  uint8_t reserved2[32];
};
KOV_ABI_SIZE(set_tape_position_t, 48);
KOV_ABI_FIELD(set_tape_position_t, logical_id_type, 0, 1);
KOV_ABI_FIELD(set_tape_position_t, logical_id, 8, 8);

struct set_tape_position32_t {
  uint8_t logical_id_type;
  uint8_t reserved[3];
  uint64_a4_t logical_id;
  uint8_t reserved2[32];
};
KOV_ABI_SIZE(set_tape_position32_t, 44);
KOV_ABI_FIELD(set_tape_position32_t, logical_id_type, 0, 1);
KOV_ABI_FIELD(set_tape_position32_t, logical_id, 4, 8);

// ---------------------------------------------------------------------------
// Partitions.  Both records are 546 bytes, copied whole by the entry.
// ---------------------------------------------------------------------------
struct query_partition_t {  // QUERY_PARTITION
  uint8_t max_partitions;
  uint8_t active_partition;
  uint8_t number_of_partitions;
  uint8_t size_unit;
  uint16_t size[255];
  uint8_t partition_method;
  uint8_t reserved[31];
};
KOV_ABI_SIZE(query_partition_t, 546);
KOV_ABI_FIELD(query_partition_t, max_partitions, 0, 1);
KOV_ABI_FIELD(query_partition_t, active_partition, 1, 1);
KOV_ABI_FIELD(query_partition_t, number_of_partitions, 2, 1);
KOV_ABI_FIELD(query_partition_t, size_unit, 3, 1);
KOV_ABI_FIELD(query_partition_t, size, 4, 510);
KOV_ABI_FIELD(query_partition_t, partition_method, 514, 1);

struct create_partition_t {  // CREATE_PARTITION
  uint8_t partition_type;  // 1, 2 or 3
  uint8_t number_of_partitions;
  uint8_t size_unit;
  uint8_t reserved;
  uint16_t size[255];
  uint8_t partition_method;
  uint8_t reserved2[31];
};
KOV_ABI_SIZE(create_partition_t, 546);
KOV_ABI_FIELD(create_partition_t, partition_type, 0, 1);
KOV_ABI_FIELD(create_partition_t, number_of_partitions, 1, 1);
KOV_ABI_FIELD(create_partition_t, size_unit, 2, 1);
KOV_ABI_FIELD(create_partition_t, size, 4, 510);
KOV_ABI_FIELD(create_partition_t, partition_method, 514, 1);

struct set_active_partition_t {  // SET_ACTIVE_PARTITION
  uint8_t partition;
  uint8_t reserved[7];
  uint64_t logical_block_id;
  uint8_t reserved2[32];
};
KOV_ABI_SIZE(set_active_partition_t, 48);
KOV_ABI_FIELD(set_active_partition_t, partition, 0, 1);
KOV_ABI_FIELD(set_active_partition_t, logical_block_id, 8, 8);

struct set_active_partition32_t {
  uint8_t partition;
  uint8_t reserved[3];
  uint64_a4_t logical_block_id;
  uint8_t reserved2[32];
};
KOV_ABI_SIZE(set_active_partition32_t, 44);
KOV_ABI_FIELD(set_active_partition32_t, partition, 0, 1);
KOV_ABI_FIELD(set_active_partition32_t, logical_block_id, 4, 8);

struct allow_data_overwrite_t {  // ALLOW_DATA_OVERWRITE
  uint8_t partition;
  uint8_t reserved[7];
  uint64_t logical_block_id;
  uint8_t allow_format_overwrite;  // 0 or 1
  uint8_t reserved2[32];
  uint8_t pad0[7];
};
KOV_ABI_SIZE(allow_data_overwrite_t, 56);
KOV_ABI_FIELD(allow_data_overwrite_t, partition, 0, 1);
KOV_ABI_FIELD(allow_data_overwrite_t, logical_block_id, 8, 8);
KOV_ABI_FIELD(allow_data_overwrite_t, allow_format_overwrite, 16, 1);

struct allow_data_overwrite32_t {
  uint8_t partition;
  uint8_t reserved[3];
  uint64_a4_t logical_block_id;
  uint8_t allow_format_overwrite;
  uint8_t reserved2[32];
  uint8_t pad0[3];
};
KOV_ABI_SIZE(allow_data_overwrite32_t, 48);
KOV_ABI_FIELD(allow_data_overwrite32_t, partition, 0, 1);
KOV_ABI_FIELD(allow_data_overwrite32_t, logical_block_id, 4, 8);
KOV_ABI_FIELD(allow_data_overwrite32_t, allow_format_overwrite, 12, 1);

// ---------------------------------------------------------------------------
// Persistent-reservation pass-through.
// ---------------------------------------------------------------------------
// PR OUT service actions and the reservation type the driver uses.
constexpr int PR_REGISTER = 0;
constexpr int PR_RESERVE = 1;
constexpr int PR_RELEASE = 2;
constexpr int PR_CLEAR = 3;
constexpr int PR_PREEMPT = 4;
constexpr int PR_PREEMPT_ABORT = 5;
constexpr int PR_REGISTER_IGNORE = 6;
constexpr int PR_TYPE_EXCLUSIVE = 3;
// PR IN service actions.
constexpr int PR_READ_KEYS = 0;
constexpr int PR_READ_RESERVATION = 1;
constexpr int PR_REPORT_CAPABILITIES = 2;
constexpr int PR_READ_FULL_STATUS = 3;

constexpr size_t PR_KEY_LEN = 8;

// The PR OUT request (STIOC_PERSISTENT_RESERVE_OUT; also the driver's own
// requests): the same 27 bytes in both data models.
constexpr size_t PR_OUT_LIST_LEN = 24;  // the parameter list sent

struct pr_out_request {
  uint8_t service_action;
  uint8_t reserved;
  uint8_t type;                // low 4 bits; the scope is always 0
  uint8_t key[PR_KEY_LEN];     // the parameter list: reservation key,
  uint8_t sa_key[PR_KEY_LEN];  // service action reservation key,
  uint8_t zero[8];             // and 8 bytes of zeros
};
constexpr size_t PR_OUT_REQ_SIZE = 27;
constexpr size_t PR_OUT_LIST_OFFSET = 3;
KOV_ABI_SIZE(pr_out_request, PR_OUT_REQ_SIZE);
KOV_ABI_FIELD(pr_out_request, service_action, 0, 1);
KOV_ABI_FIELD(pr_out_request, type, 2, 1);
KOV_ABI_FIELD(pr_out_request, key, PR_OUT_LIST_OFFSET, PR_KEY_LEN);
KOV_ABI_FIELD(pr_out_request, sa_key, 11, PR_KEY_LEN);
static_assert(offsetof(pr_out_request, zero) + sizeof(pr_out_request::zero) ==
              PR_OUT_LIST_OFFSET + PR_OUT_LIST_LEN);

// The PR IN image (STIOC_PERSISTENT_RESERVE_IN; also the driver's own
// images): the service action, the 8-byte parameter data header as the
// device sent it (PR generation and additional length, big-endian) and at
// most 960 bytes of parameter data.  Bytes the driver does not fill stay as
// the caller left them.
constexpr size_t PR_IN_HEADER_LEN = 8;
constexpr size_t PR_IN_DATA_MAX = 960;
constexpr uint32_t PR_IN_ALLOC = PR_IN_HEADER_LEN + PR_IN_DATA_MAX;  // 968

// The 64-bit layout: the driver's own images and 64-bit callers.
struct pr_in_image {
  uint8_t service_action;
  uint8_t header[PR_IN_HEADER_LEN];
  uint8_t pad[7];
  uint8_t data[PR_IN_DATA_MAX];
  uint8_t tail[160];  // not used; copied whole by the ioctl entry
};
constexpr size_t PR_IN_IMAGE_SIZE = 1136;
constexpr size_t PR_IN_HEADER_OFFSET = 1;
constexpr size_t PR_IN_DATA_OFFSET = 16;
KOV_ABI_SIZE(pr_in_image, PR_IN_IMAGE_SIZE);
KOV_ABI_FIELD(pr_in_image, service_action, 0, 1);
KOV_ABI_FIELD(pr_in_image, header, PR_IN_HEADER_OFFSET, PR_IN_HEADER_LEN);
KOV_ABI_FIELD(pr_in_image, data, PR_IN_DATA_OFFSET, PR_IN_DATA_MAX);
KOV_ABI_FIELD(pr_in_image, tail, 976, 160);

// The 32-bit layout (callers of the 32-bit data model).
struct pr_in_image32 {
  uint8_t service_action;
  uint8_t header[PR_IN_HEADER_LEN];
  uint8_t pad[3];
  uint8_t data[PR_IN_DATA_MAX];
};
constexpr size_t PR_IN_IMAGE32_SIZE = 972;
constexpr size_t PR_IN_DATA32_OFFSET = 12;
KOV_ABI_SIZE(pr_in_image32, PR_IN_IMAGE32_SIZE);
KOV_ABI_FIELD(pr_in_image32, service_action, 0, 1);
KOV_ABI_FIELD(pr_in_image32, header, PR_IN_HEADER_OFFSET, PR_IN_HEADER_LEN);
KOV_ABI_FIELD(pr_in_image32, data, PR_IN_DATA32_OFFSET, PR_IN_DATA_MAX);

// ---------------------------------------------------------------------------
// Encryption.
// ---------------------------------------------------------------------------
struct encryption_state_t {  // GET_ENCRYPTION_STATE, SET_ENCRYPTION_STATE
  uint8_t capable;
  uint8_t method;
  uint8_t state;
  uint8_t reserved[13];
};
KOV_ABI_SIZE(encryption_state_t, 16);
KOV_ABI_FIELD(encryption_state_t, capable, 0, 1);
KOV_ABI_FIELD(encryption_state_t, method, 1, 1);
KOV_ABI_FIELD(encryption_state_t, state, 2, 1);

// SET_DATA_KEY: the key goes to the drive and is not kept by the driver.
constexpr size_t DATA_KEY_LEN = 32;
constexpr size_t DATA_KEY_OFFSET = 28;

struct data_key_t {
  uint8_t dki[12];  // data key identifier
  uint8_t dki_length;
  uint8_t reserved[15];
  uint8_t key[DATA_KEY_LEN];
  uint8_t reserved2[48];
};
KOV_ABI_SIZE(data_key_t, 108);
KOV_ABI_FIELD(data_key_t, dki, 0, 12);
KOV_ABI_FIELD(data_key_t, dki_length, 12, 1);
KOV_ABI_FIELD(data_key_t, key, DATA_KEY_OFFSET, DATA_KEY_LEN);

struct encryption_diagnostics_t {  // DATA_ENCRYPTION_DIAGNOSTICS
  int32_t diag_id;  // in
  int32_t diag_errno;
  int32_t diag_cc;
  uint8_t reserved[8];
};
KOV_ABI_SIZE(encryption_diagnostics_t, 20);
KOV_ABI_FIELD(encryption_diagnostics_t, diag_id, 0, 4);
KOV_ABI_FIELD(encryption_diagnostics_t, diag_errno, 4, 4);
KOV_ABI_FIELD(encryption_diagnostics_t, diag_cc, 8, 4);

// ---------------------------------------------------------------------------
// Logical block protection, verify.
// ---------------------------------------------------------------------------
// QUERY_LOGICAL_BLOCK_PROTECTION, SET_LOGICAL_BLOCK_PROTECTION
struct logical_block_protection_t {
  uint8_t lbp_capable;
  uint8_t lbp_method;
  uint8_t lbp_info_length;
  uint8_t lbp_w;
  uint8_t lbp_r;
  uint8_t rbdp;
  uint8_t reserved[26];
};
KOV_ABI_SIZE(logical_block_protection_t, 32);
KOV_ABI_FIELD(logical_block_protection_t, lbp_capable, 0, 1);
KOV_ABI_FIELD(logical_block_protection_t, lbp_method, 1, 1);
KOV_ABI_FIELD(logical_block_protection_t, lbp_info_length, 2, 1);
KOV_ABI_FIELD(logical_block_protection_t, lbp_w, 3, 1);
KOV_ABI_FIELD(logical_block_protection_t, lbp_r, 4, 1);
KOV_ABI_FIELD(logical_block_protection_t, rbdp, 5, 1);

struct verify_tape_data_t {  // VERIFY_TAPE_DATA
  uint8_t flags;  // 0x20 to end of data, 0x10, 0x08 by filemarks, 0x04 immediate,
                  // 0x02 byte compare, 0x01 fixed
  uint8_t reserved[16];
  uint8_t length[3];  // verification length, big-endian
};
KOV_ABI_SIZE(verify_tape_data_t, 20);
KOV_ABI_FIELD(verify_tape_data_t, flags, 0, 1);
KOV_ABI_FIELD(verify_tape_data_t, length, 17, 3);

// ---------------------------------------------------------------------------
// Recommended access order.
// ---------------------------------------------------------------------------
struct query_rao_info_t {  // QUERY_RAO_INFO (in-only code, 14 bytes out by its handler)
  uint8_t uds_type;           // in: CDB byte 10
  uint8_t reserved[7];
  uint16_t max_uds_num;       // out, host order
  uint16_t max_uds_size;      // out, host order
  uint16_t max_host_uds_num;  // out: how many the host can take
};
KOV_ABI_SIZE(query_rao_info_t, 14);
KOV_ABI_FIELD(query_rao_info_t, uds_type, 0, 1);
KOV_ABI_FIELD(query_rao_info_t, max_uds_num, 8, 2);
KOV_ABI_FIELD(query_rao_info_t, max_uds_size, 10, 2);
KOV_ABI_FIELD(query_rao_info_t, max_host_uds_num, 12, 2);

struct generate_rao_t {  // GENERATE_RAO
  uint8_t process;   // CDB byte 2
  uint8_t uds_type;  // CDB byte 3
  uint8_t reserved[2];
  uint32_t length;          // bytes of the UDS list
  uint64_t grao_list_ptr;   // the caller's UDS list
  uint8_t reserved2[8];
};
KOV_ABI_SIZE(generate_rao_t, 24);
KOV_ABI_FIELD(generate_rao_t, process, 0, 1);
KOV_ABI_FIELD(generate_rao_t, uds_type, 1, 1);
KOV_ABI_FIELD(generate_rao_t, length, 4, 4);
KOV_ABI_FIELD(generate_rao_t, grao_list_ptr, 8, 8);

struct generate_rao32_t {
  uint8_t process;
  uint8_t uds_type;
  uint8_t reserved[2];
  uint32_t length;
  uint32_t grao_list_ptr;
  uint8_t reserved2[8];
};
KOV_ABI_SIZE(generate_rao32_t, 20);
KOV_ABI_FIELD(generate_rao32_t, process, 0, 1);
KOV_ABI_FIELD(generate_rao32_t, uds_type, 1, 1);
KOV_ABI_FIELD(generate_rao32_t, length, 4, 4);
KOV_ABI_FIELD(generate_rao32_t, grao_list_ptr, 8, 4);

struct receive_rao_t {  // RECEIVE_RAO
  uint32_t rrao_list_offset;  // CDB bytes 2-5
  uint32_t length;            // bytes asked for
  uint64_t rrao_list_ptr;     // the caller's buffer
  uint8_t reserved[8];
};
KOV_ABI_SIZE(receive_rao_t, 24);
KOV_ABI_FIELD(receive_rao_t, rrao_list_offset, 0, 4);
KOV_ABI_FIELD(receive_rao_t, length, 4, 4);
KOV_ABI_FIELD(receive_rao_t, rrao_list_ptr, 8, 8);

struct receive_rao32_t {
  uint32_t rrao_list_offset;
  uint32_t length;
  uint32_t rrao_list_ptr;
  uint8_t reserved[8];
};
KOV_ABI_SIZE(receive_rao32_t, 20);
KOV_ABI_FIELD(receive_rao32_t, rrao_list_offset, 0, 4);
KOV_ABI_FIELD(receive_rao32_t, length, 4, 4);
KOV_ABI_FIELD(receive_rao32_t, rrao_list_ptr, 8, 4);

// ---------------------------------------------------------------------------
// Codes.
// ---------------------------------------------------------------------------
// Tape operation, status, drive type, medium, density, display, sync.
constexpr uint32_t STIOC_TAPE_OP = ioc_code<mtop>(0xc0105401);
constexpr uint32_t STIOC_TAPE_OP_32 = ioc_code<mtop32>(0xc0085401);
constexpr uint32_t STIOC_GET_DEVICE_STATUS = ioc_code<mtget>(0x40285402);
constexpr uint32_t STIOC_GET_DEV_STAT_32 = ioc_code<mtget32>(0x40185402);
constexpr uint32_t STIOC_GET_DEVICE_INFO = ioc_code<mt_drtype>(0x40845403);
constexpr uint32_t STIOC_GET_MEDIA_INFO = ioc_code<media_info_t>(0x400c5404);
constexpr uint32_t STIOC_GET_DENSITY = ioc_code<density_t>(0x400c541c);
constexpr uint32_t STIOC_SET_DENSITY = ioc_code<density_t>(0x800c541d);
constexpr uint32_t STIOC_DISPLAY_MSG = ioc_code<display_msg_t>(0x80115409);
constexpr uint32_t STIOC_SYNC_BUFFER = ioc_none(0x2000540a);
constexpr uint32_t STIOC_REPORT_DENSITY_SUPPORT = ioc_code<report_density_support_t>(0xc0d2540b);
constexpr uint32_t STIOC_READ_BLKLIM = ioc_code<block_limits_t>(0xc006540c);
constexpr uint32_t STIOC_DEVICE_SN = ioc_code<uint32_t>(0x40045414);
constexpr uint32_t STIOC_FORMAT_TAPE = ioc_code<format_tape_t>(0x40025415);
// Positions and parameters.
constexpr uint32_t STIOC_GET_POSITION = ioc_code<stioc_position_t>(0xc0145405);
constexpr uint32_t STIOC_SET_POSITION = ioc_code<stioc_position_t>(0x80145406);
constexpr uint32_t STIOC_GET_PARM = ioc_code<stioc_parm_t>(0xc0085407);
constexpr uint32_t STIOC_SET_PARM = ioc_code<stioc_parm_t>(0x80085408);
// Drive dumps and buffers: the handlers of the group 'S' twins.
constexpr uint32_t STIOC_OLD_FORCE_DUMP = ioc_none(0x20005416);
constexpr uint32_t STIOC_OLD_STORE_DUMP = ioc_none(0x20005417);
constexpr uint32_t STIOC_OLD_READ_BUFFER = ioc_code<buffer_io_t>(0x80185418);
constexpr uint32_t STIOC_OLD_WRITE_BUFFER = ioc_code<buffer_io_t>(0x80185419);
constexpr uint32_t STIOC_OLD_READ_BUFFER_32 = ioc_code<buffer_io32_t>(0x80105418);
constexpr uint32_t STIOC_OLD_WRITE_BUFFER_32 = ioc_code<buffer_io32_t>(0x80105419);
// Persistent reservation, encryption, partitions, LBP, verify, access order.
constexpr uint32_t STIOC_PERSISTENT_RESERVE_IN = ioc_code<pr_in_image>(0xc070541a);
constexpr uint32_t STIOC_PERSISTENT_RESERVE_OUT = ioc_code<pr_out_request>(0x801b541b);
constexpr uint32_t GET_ENCRYPTION_STATE = ioc_code<encryption_state_t>(0x4010541e);
constexpr uint32_t SET_ENCRYPTION_STATE = ioc_code<encryption_state_t>(0x8010541f);
constexpr uint32_t SET_DATA_KEY = ioc_code<data_key_t>(0x806c5420);
constexpr uint32_t DATA_ENCRYPTION_DIAGNOSTICS = ioc_code<encryption_diagnostics_t>(0xc0145421);
constexpr uint32_t QUERY_PARTITION = ioc_code<query_partition_t>(0x40225422);
constexpr uint32_t CREATE_PARTITION = ioc_code<create_partition_t>(0x80225423);
constexpr uint32_t SET_ACTIVE_PARTITION = ioc_code<set_active_partition_t>(0x80305424);
constexpr uint32_t ALLOW_DATA_OVERWRITE = ioc_code<allow_data_overwrite_t>(0x80385425);
constexpr uint32_t READ_TAPE_POSITION = ioc_code<read_tape_position_t>(0xc0485426);
constexpr uint32_t SET_TAPE_POSITION = ioc_code<set_tape_position_t>(0x80305427);
constexpr uint32_t QUERY_LOGICAL_BLOCK_PROTECTION = ioc_code<logical_block_protection_t>(0x40205428);
constexpr uint32_t SET_LOGICAL_BLOCK_PROTECTION = ioc_code<logical_block_protection_t>(0x80205429);
constexpr uint32_t VERIFY_TAPE_DATA = ioc_code<verify_tape_data_t>(0x8014542a);
constexpr uint32_t QUERY_RAO_INFO = ioc_code<query_rao_info_t>(0x800e542b);
constexpr uint32_t GENERATE_RAO = ioc_code<generate_rao_t>(0xc018542c);
constexpr uint32_t RECEIVE_RAO = ioc_code<receive_rao_t>(0x8018542d);
// The older query and set commands (group 'O').
constexpr uint32_t STIOCQRYINQUIRY = ioc_code<qry_inquiry_t>(0x40ff4f01);
constexpr uint32_t STIOCQRYSENSE = ioc_code<qry_sense_t>(0xc0c84f02);
constexpr uint32_t STIOCQRYPOS = ioc_code<qry_position_t>(0xc04c4f03);
constexpr uint32_t STIOCSETPOS = ioc_code<qry_position_t>(0x804c4f04);
constexpr uint32_t STIOCQRYP = ioc_code<parm_block_t>(0x40684f05);
constexpr uint32_t STIOCSETP = ioc_code<parm_block_t>(0x80684f06);
constexpr uint32_t STIOCQRYP_32 = ioc_code<parm_block32_t>(0x40584f05);
constexpr uint32_t STIOCSETP_32 = ioc_code<parm_block32_t>(0x80584f06);
constexpr uint32_t STIOCDM = ioc_code<display_msg_t>(0x80114f07);
constexpr uint32_t STIOCSYNC = ioc_none(0x20004f08);
