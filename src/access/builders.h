// Command builders: one synchronous routine per command or command form,
// the shared builder pattern they all run, and the post-command hook block.
//
// A builder takes the unit first and returns 0 or an errno.  It describes
// its command through run_builder, which fills the unit's scsi_data from
// the builder's row of the builder table, has the engine run it
// (issue_cmd), hands the returned data to the builder, tears the command
// down (destroy_cmd) and runs the hook block the row names.  No builder
// retries: retries, sense analysis and path failover live in the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "platform/bytes/bytes.h"
#include "src/abi/tape_ioctl.h"
#include "src/core/unit.h"

// ---------------------------------------------------------------------------
// The builder table.
// ---------------------------------------------------------------------------

// One id per builder, in table order.
enum builder_id : uint8_t {
  BLD_TEST_UNIT_READY,
  BLD_REWIND,
  BLD_REQUEST_SENSE,
  BLD_FORMAT,
  BLD_READ_BLOCK_LIMITS,
  BLD_INIT_ELEM_STATUS,
  BLD_INIT_ELEM_STATUS_RANGE,
  BLD_SET_CAPACITY,
  BLD_WRITE_FILE_MARK,
  BLD_SPACE,
  BLD_INQUIRY,
  BLD_VERIFY_TAPE_DATA,
  BLD_MODE_SELECT,
  BLD_MODE_SELECT_SUBPAGE,
  BLD_RESERVE,
  BLD_RELEASE,
  BLD_ERASE,
  BLD_MODE_SENSE,
  BLD_MODE_SENSE_SUBPAGE,
  BLD_LOAD_UNLOAD,
  BLD_SEND_DIAG,
  BLD_PREVENT_ALLOW,
  BLD_LOCATE,
  BLD_POS_TO_ELEM,
  BLD_READ_POSITION,
  BLD_NEW_READ_POSITION,
  BLD_WRITE_BUFFER,
  BLD_READ_BUFFER,
  BLD_CHANGE_DEFINITION,
  BLD_REPORT_DENSITY,
  BLD_LOG_SENSE,
  BLD_PERSIST_RESERVE_IN,
  BLD_PERSIST_RESERVE_OUT,
  BLD_ALLOW_DATA_OVERWRITE,
  BLD_LOCATE_16,
  BLD_REPORT_LUNS,
  BLD_MAINT_IN,
  BLD_QUERY_RAO_INFO,
  BLD_RECEIVE_RAO_LIST,
  BLD_GENERATE_RAO,
  BLD_MOVE_MEDIUM,
  BLD_EXCHANGE_MEDIUM,
  BLD_READ_ELEM_STATUS,
  BLD_EXT_READ_ELEM_STATUS,
  BLD_READ_ELEM_DEVIDS,
  BLD_READ_CARTRIDGE_LOCATION,
  BLD_DISPLAY_MSG,
  BLD_SET_INITIATOR_ATTRIBUTES,
  BLD_CLEAR_INITIATOR_ATTRIBUTES,
  BLD_COUNT
};

// Where a builder puts the unit's LUN in CDB byte 1.
enum class lun_place : uint8_t {
  bits_7_5,       // (lun << 5) & 0xE0
  bits_7_6_6407,  // (lun << 6) & 0xC0 on fam_6407, else bits 7-5
  none,           // no LUN in the CDB
};

// The post-command hooks, as a set of bits.
constexpr uint8_t HOOK_A = 0x01;       // re_reservation
constexpr uint8_t HOOK_B = 0x02;       // change_definition(u, 0x60)
constexpr uint8_t HOOK_C = 0x04;       // dump_retrieval
constexpr uint8_t HOOK_D = 0x08;       // log_reservation_conflict
constexpr uint8_t HOOK_C_IDLE = 0x10;  // with HOOK_C: only while dump_busy is 0
constexpr uint8_t HOOKS_ALL = HOOK_A | HOOK_B | HOOK_C | HOOK_D;

// Which units run a builder's hook block.
enum class hook_scope : uint8_t {
  none,        // the builder runs no hook
  tape_units,  // skipped as a whole on a unit with is_tape 0
  all_units,
};

// The reserved buffer/packet pair of a secondary command (flag word bit 0).
// SPACE and the READ POSITION builders also hold a busy word.
enum class second_pair : uint8_t {
  none,
  rqsns,  // rqsns_2nd_pktp / rqsns_2nd_bufp
  lgsns,  // lgsns_2nd_pktp / lgsns_2nd_bufp
  mdsns,  // mdsns_2nd_pktp / mdsns_2nd_bufp
  mdsel,  // mdsel_2nd_pktp / mdsel_2nd_bufp
  space,  // space_2nd_pktp / space_2nd_bufp, busy word space_2nd_busy
  rdpos,  // rdpos_2nd_pktp / rdpos_2nd_bufp, busy word rdpos_2nd_busy
  rdbuf,  // rdbuf_2nd_pktp / rdbuf_2nd_bufp
};

// One row of the builder table.
struct builder_row {
  builder_id id;
  const char* name;      // the builder routine's name
  const char* tag;       // trace tag of its entry and exit lines
  uint8_t opcode;        // CDB byte 0; its length comes from its opcode row
  uint8_t alt_opcode;    // the second form (BuilderCall::alt_form); 0 when none
  lun_place lun;
  uint32_t bflags;       // B_READ (data-in or none) or B_WRITE (data-out)
  uint8_t hooks;         // HOOK_* set
  hook_scope scope;
  second_pair pair;
};

// The table, indexed by builder_id.
extern const builder_row kov_builder_table[BLD_COUNT];
inline const builder_row& builder_row_of(builder_id id) { return kov_builder_table[id]; }

// The LUN bits of CDB byte 1 for a row on the unit.
uint8_t builder_lun_bits(const unit* un, const builder_row& row);

// ---------------------------------------------------------------------------
// The builder pattern.
// ---------------------------------------------------------------------------

// A non-owning reference to a callable, valid while the callable lives.
template <class Sig>
class fn_ref;
template <class R, class... A>
class fn_ref<R(A...)> {
 public:
  fn_ref() = default;
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, fn_ref> && std::is_invocable_r_v<R, F&, A...>)
  fn_ref(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(a...); }) {}
  explicit operator bool() const { return call_ != nullptr; }
  R operator()(A... a) const { return call_(obj_, a...); }

 private:
  void* obj_ = nullptr;
  R (*call_)(void*, A...) = nullptr;
};

// What a builder says about its one command, beyond its table row.
struct BuilderCall {
  int flags = 0;           // the flag word (cmd_type); bit 0 secondary on rows with a pair
  bool alt_form = false;   // use the row's alt_opcode
  // The CDB as the builder lays it out, indexed by CDB byte (byte 0 is
  // ignored; the opcode comes from the row).  The row's LUN bits are ORed
  // into byte 1.  At most the command's length is used.
  std::span<const uint8_t> cdb;
  uint32_t bflags = 0;     // 0: the row's direction (RESERVE passes res_cmd_type)
  uint32_t datalen = 0;
  const void* data_out = nullptr;  // data-out source: bufferp, outdata 1
  int snsmode = POST_SNS;
  int time_ovr = 0;        // seconds; nonzero: this command's timeout override
  uint32_t pkt_flags = 0;  // nonzero: ORed into pkt_flags_ovr, set_flags 1
  bool entered = false;    // the builder wrote its own entry line
  int refuse = 0;          // nonzero: nothing is issued, the result is this errno,
                           // steps 8 to 11 (hook block included) still run
};

// Called after issue_cmd and before destroy_cmd with the command's result
// (which it may change, e.g. to EIO for data it refuses) and the command
// buffer: datalen bytes, zero-filled beyond what the device sent (un->resid
// holds the residual).  Data are taken only when rc is 0; bookkeeping may
// act on either result.  Not called for a refused or busy command.
using builder_done = fn_ref<void(int& rc, std::span<const uint8_t> data)>;
// Called after the descriptor is filled, just before issue_cmd.
using builder_before = fn_ref<void()>;

// Steps 1 to 11 of the pattern for one builder: entry trace, secondary
// busy word (EAGAIN when taken), descriptor and CDB, overrides, issue_cmd,
// `done`, destroy_cmd and clearing of the overrides, busy word release,
// hook block, exit trace.  Returns the command's result.
int run_builder(unit* un, builder_id id, const BuilderCall& call, builder_done done = {},
                builder_before before = {});

// The hook block in its fixed order, for a hook set (HOOK_*); the caller
// has decided the scope.  Used by the builders and by the read, write and
// pass-through entries after their transfer.
void run_hooks(unit* un, uint8_t hooks);
// The hook block of a table row: its scope test, then run_hooks.
void run_row_hooks(unit* un, const builder_row& row);

// ---------------------------------------------------------------------------
// The CHANGE DEFINITION hook and the other post-command hooks.
// ---------------------------------------------------------------------------
int change_definition(unit* un, int parm);
int re_reservation(unit* un);
int dump_retrieval(unit* un);
int log_reservation_conflict(unit* un);
// Called by sense analysis with the sense of the last command in sense_data.
int dump_available(unit* un);
// Edits the drive's encryption settings subpage for an action: 1 write
// encrypted, 2 write in the clear, 3/4 application-managed key on/off,
// 5 discard the key (src/access/encryption.cc).
int encryption_handling(unit* un, int op);

// ---------------------------------------------------------------------------
// Records of the builders' callers (64-bit layouts).
// ---------------------------------------------------------------------------

// Short-form READ POSITION data (unit::rdposdat_t), field offsets.
constexpr size_t RDPOS_FLAGS = 0;     // bit 7 BOP, 6 EOP, 2 LOLU, 1 PERR
constexpr size_t RDPOS_PART = 1;
constexpr size_t RDPOS_RES1 = 2;
constexpr size_t RDPOS_FIRSTB = 4;
constexpr size_t RDPOS_LASTB = 8;
constexpr size_t RDPOS_RES2 = 12;
constexpr size_t RDPOS_BLKCNT = 13;
constexpr size_t RDPOS_BYTECNT = 16;
constexpr size_t RDPOS_SIZE = 20;
static_assert(sizeof(unit::rdposdat_t) == RDPOS_SIZE);

// The callers' records (read_tape_position_t, allow_data_overwrite_t,
// verify_tape_data_t, report_density_support_t) are in src/abi/tape_ioctl.h.

// SPACE codes.
constexpr int SPACE_BLOCKS = 0;
constexpr int SPACE_FILEMARKS = 1;
constexpr int SPACE_SEQ_FILEMARKS = 2;
constexpr int SPACE_EOD = 3;

// ---------------------------------------------------------------------------
// Tape motion and status builders.
// ---------------------------------------------------------------------------
int test_unit_ready(unit* un, int sns);
int rewind(unit* un, int imm);
int format(unit* un, int code, int imm);
int write_file_mark(unit* un, int count, int imm);
int space(unit* un, int count, int code, int flags);
int pseudo_space(unit* un, int count, int code, int flags);
int set_capacity(unit* un, uint32_t value, int sns);
int erase(unit* un, int imm);
int load_unload(unit* un, int load, int imm);
int prevent_allow(unit* un, int prevent);
int locate(unit* un, uint32_t addr, int type, int imm, int sns);
// `id`: the eight identifier bytes, already in big-endian order.
int locate_16(unit* un, int dest_type, const uint8_t id[8], uint8_t cp, uint8_t partition, int imm,
              int sns);
int read_position(unit* un, int type, int flags);
int new_read_position(unit* un, int sa, read_tape_position_t* rec, int flags);
int allow_data_overwrite(unit* un, const allow_data_overwrite_t* rec, int sns);
int verify_tape_data(unit* un, const verify_tape_data_t* rec);

// ---------------------------------------------------------------------------
// Inquiry, sense, log, diagnostic and LUN builders.
// ---------------------------------------------------------------------------
int request_sense(unit* un, int flags);
// page < 0: standard data; 0..255: that vital product data page.
int inquiry(unit* un, int page, int sns);
int log_sense(unit* un, int flags, int page, int subpage, uint16_t parm_pointer, uint16_t length,
              int sns);
int send_diag(unit* un, int flags, uint16_t id);
// Largest transfer a caller may ask REPORT LUNS or MAINTENANCE IN for.
constexpr uint32_t KOV_INFO_MAX_LEN = 1u << 20;
int display_msg(unit* un, uint8_t function, const uint8_t msg0[8], const uint8_t msg1[8]);
// *bufpp NULL: the builder allocates len bytes (the caller frees them on success).
int report_luns(unit* un, uint8_t** bufpp, uint32_t len);
int maint_in(unit* un, int sa, int second, uint16_t lun, int x, uint32_t len, void* dest);
int report_density(unit* un, report_density_support_t* rec);
int read_block_limits(unit* un, int sns);

// ---------------------------------------------------------------------------
// Mode page builders and routines.
// ---------------------------------------------------------------------------
int mode_sense(unit* un, int flags, int page, int sns);
int mode_sense_subpage(unit* un, int flags, int page, int subpage, int sns);
int mode_select(unit* un, int flags, int page, int sns);
int mode_select_subpage(unit* un, int flags, int page, int subpage, int sns);
int limit_recov(unit* un, int sns);
int set_tod(unit* un, int sns);
