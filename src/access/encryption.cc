// Encryption handling: the drive's write mode (encrypted or clear), the
// application-managed key and its discard, set by editing the encryption
// settings subpage (mode page 0x25, subpage 0xC0) and writing it back.
// The subpage carries key-manager settings only, never key material.
#include <cerrno>
#include <cstring>
#include <span>

#include "src/core/kmem_buffer.h"
#include "src/access/subpage_buffer.h"
#include "src/access/builders.h"
#include "src/core/log.h"
#include "src/access/mode_pages.h"
#include "src/core/models.h"

namespace {

constexpr const char* kTag = "encryp_handling";

constexpr int ENC_PAGE = 0x25;
constexpr int ENC_SUBPAGE = 0xC0;
constexpr uint8_t KEY_MANAGER_APP = 0x50;  // key_manager_type of application-managed keys

// The actions.
constexpr int ENC_WRITE_ENCRYPTED = 1;
constexpr int ENC_WRITE_CLEAR = 2;
constexpr int ENC_APP_KEY_ON = 3;
constexpr int ENC_APP_KEY_OFF = 4;
constexpr int ENC_DISCARD_KEY = 5;

// The encrypting LTO drives; every other model takes the enterprise form
// of byte 86.
constexpr model_set kLtoEnc = set_enc - fam_6419e;

// One byte of the subpage buffer (the 8-byte mode header first, so byte 8
// is the subpage's first): byte := (byte & keep) | set.
struct ByteEdit {
  uint16_t at;
  uint8_t keep;
  uint8_t set;
};

constexpr ByteEdit kCommonEdits[] = {
    {11, 0x00, 0x54},  // subpage length 84
    {15, 0x00, 0x50},
    {82, 0xFF, 0x01},
    {92, 0x00, 0x04},
    {93, 0x00, 0x00},
    {94, 0x00, 0x00},
    {95, 0x00, 0x00},
};

enum class on_models : uint8_t { all, lto, others };

struct ActionEdit {
  int action;
  on_models models;
  ByteEdit edit;
};

constexpr ActionEdit kActionEdits[] = {
    {ENC_WRITE_ENCRYPTED, on_models::all, {84, 0xFC, 0x01}},
    {ENC_WRITE_ENCRYPTED, on_models::lto, {86, 0xF4, 0x00}},
    {ENC_WRITE_ENCRYPTED, on_models::others, {86, 0xF4, 0x0A}},
    {ENC_WRITE_CLEAR, on_models::all, {84, 0xFC, 0x00}},
    {ENC_APP_KEY_ON, on_models::all, {84, 0x8C, 0x01}},
    {ENC_APP_KEY_ON, on_models::lto, {86, 0xFD, 0x00}},
    {ENC_APP_KEY_ON, on_models::others, {86, 0xFF, 0x02}},
    {ENC_APP_KEY_OFF, on_models::all, {84, 0xFC, 0x00}},
    {ENC_DISCARD_KEY, on_models::all, {90, 0xE0, 0x00}},
};

// What an action asks of the key manager and leaves in enc_key_discard
// once the drive took the subpage.  Actions without a row: neither.
enum class discard_rule : uint8_t { keep, set, clear };

struct ActionRule {
  int action;
  bool app_managed_only;  // EINVAL, nothing selected, unless keys are application-managed
  discard_rule discard;
};

constexpr ActionRule kActionRules[] = {
    {ENC_APP_KEY_ON, true, discard_rule::set},
    {ENC_APP_KEY_OFF, true, discard_rule::clear},
    {ENC_DISCARD_KEY, false, discard_rule::clear},
};

ActionRule rule_of(int action) {
  for (const ActionRule& r : kActionRules) {
    if (r.action == action) return r;
  }
  return {action, false, discard_rule::keep};
}

void apply(std::span<uint8_t> b, const ByteEdit& e) {
  b[e.at] = static_cast<uint8_t>((b[e.at] & e.keep) | e.set);
}

bool edits_model(on_models m, bool lto) {
  return m == on_models::all || (m == on_models::lto) == lto;
}

int handle(unit* un, int action) {
  SubpageBuffer sp(un);
  if (!sp.allocated()) {
    KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: Error allocating buffer.\n", kTag);
    return ENOMEM;
  }
  const PgSaveScope ps_scope;
  const ModeHeaderScope header_scope(un);
  sp.lend();
  int rc = mode_sense_subpage(un, 0, ENC_PAGE, ENC_SUBPAGE, POST_SNS);
  if (rc != 0) return rc;

  const std::span<uint8_t> b = sp.bytes();
  pg_save = b[8] >> 7;
  const ActionRule rule = rule_of(action);
  if (rule.app_managed_only && un->key_manager_type != KEY_MANAGER_APP) {
    un->enc_key_discard = 0;
    return EINVAL;
  }
  for (const ByteEdit& e : kCommonEdits) apply(b, e);
  const bool lto = in_set(kLtoEnc, un->model_code);
  for (const ActionEdit& e : kActionEdits) {
    if (e.action == action && edits_model(e.models, lto)) apply(b, e.edit);
  }

  // The list goes out with the header this run's MODE SENSE returned,
  // whatever a nested command left in mode_data meanwhile.
  std::memcpy(un->mode_data.header, b.data(), sizeof un->mode_data.header);
  sp.lend();
  rc = mode_select_subpage(un, 0, ENC_PAGE, ENC_SUBPAGE, POST_SNS);
  if (rc != 0) {
    KOV_LOG(un, CL_BASE, 7, LOG_NOTE, "%s: encryption handling failure\n", kTag);
    return rc;
  }
  if (rule.discard == discard_rule::set) un->enc_key_discard = 1;
  if (rule.discard == discard_rule::clear) un->enc_key_discard = 0;
  return 0;
}

}  // namespace

int encryption_handling(unit* un, int action) {
  KOV_ENTER(un, kTag);
  const int rc = handle(un, action);
  KOV_EXIT(un, kTag, rc);
  return rc;
}
