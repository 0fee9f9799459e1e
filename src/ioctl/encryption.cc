// Encryption ioctls: the drive's encryption state, application-managed
// encryption on and off, a data key sent to the drive, and the encryption
// diagnostics with the key-server test through the monitor daemon.
//
// A data key goes to the drive and is kept nowhere: the ioctl area and the
// subpage buffer that carried it are wiped on every way out, and no dump
// or message shows it.
#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "src/access/builders.h"
#include "src/access/mode_pages.h"
#include "src/access/subpage_buffer.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/core/models.h"
#include "src/engine/key_request.h"
#include "src/ioctl/handlers.h"
#include "src/core/shared_int.h"

namespace {

constexpr const char* kTag = IOC_TAG;

constexpr int ENC_FLAGS_PAGE = 0x24;
constexpr int ENC_PAGE = 0x25;
constexpr int ENC_SETTINGS = 0xC0;  // subpage read back
constexpr int ENC_DATA_KEY = 0xE0;  // subpage of the data key
constexpr int APP_KEY_ON = 3;        // encryption_handling actions
constexpr int APP_KEY_OFF = 4;
constexpr uint8_t METHOD_APPLICATION = 3;

// The model gate of the encryption commands: EINVAL elsewhere.
int encrypting_model(const unit* un) { return in_set(set_enc, un->model_code) ? 0 : EINVAL; }

// Changes of the encryption setup need the ten-byte mode commands and a
// drive whose keys are not managed through the monitor daemon.
int application_managed(const unit* un) {
  return un->use_md_sns_10 != 0 && un->proxy_active == 0 ? 0 : EINVAL;
}

// The data-key subpage 0x25/0xE0 over the settings subpage just read
// (buffer offsets, the 8-byte mode header first), with and without a key
// identifier.
struct key_page_bytes {
  uint8_t lengths[10];  // 10..19
  uint8_t kd_head[3];   // 77..79
  uint8_t dki_head[4];  // 120..123
  uint8_t dki_len[2];   // 130..131
  size_t trailer_at;    // 00 00 00 00 04 00 00 00
};
constexpr key_page_bytes kWithDki = {{0x00, 0x8C, 0, 0, 0, 0x88, 0, 0, 0, 0x80},
                                     {0xE0, 0x00, 0x44},
                                     {0x18, 0x00, 0x00, 0x14},
                                     {0x00, 0x0C},
                                     144};
constexpr key_page_bytes kWithoutDki = {{0x00, 0x80, 0, 0, 0, 0x7C, 0, 0, 0, 0x74},
                                        {0xE0, 0x00, 0x38},
                                        {0x18, 0x00, 0x00, 0x08},
                                        {0x00, 0x00},
                                        132};
constexpr uint8_t kKeyHead[8] = {0x00, 0x00, 0x00, 0x01, 0x11, 0x00, 0x00, 0x20};  // 80..87
constexpr size_t KEY_AT = 88;
constexpr uint8_t kDkiDescHead[6] = {0x00, 0x02, 0x00, 0x00, 0x1A, 0x00};  // 124..129
constexpr size_t DKI_AT = 132;
constexpr size_t DKI_MAX = sizeof(data_key_t::dki);
constexpr uint8_t kTrailer[8] = {0, 0, 0, 0, 0x04, 0, 0, 0};

void build_key_page(std::span<uint8_t> b, const data_key_t& rec) {
  const key_page_bytes& k = rec.dki_length > 0 ? kWithDki : kWithoutDki;
  b[8] |= 0x40;  // SPF
  b[9] = ENC_DATA_KEY;
  std::copy(std::begin(k.lengths), std::end(k.lengths), b.begin() + 10);
  std::copy(std::begin(k.kd_head), std::end(k.kd_head), b.begin() + 77);
  std::copy(std::begin(kKeyHead), std::end(kKeyHead), b.begin() + 80);
  std::memcpy(b.data() + KEY_AT, rec.key, DATA_KEY_LEN);
  std::copy(std::begin(k.dki_head), std::end(k.dki_head), b.begin() + 120);
  std::copy(std::begin(kDkiDescHead), std::end(kDkiDescHead), b.begin() + 124);
  std::copy(std::begin(k.dki_len), std::end(k.dki_len), b.begin() + 130);
  if (rec.dki_length > 0) {
    std::memset(b.data() + DKI_AT, 0, DKI_MAX);  // a shorter identifier is zero-filled
    std::memcpy(b.data() + DKI_AT, rec.dki, rec.dki_length);
  }
  std::copy(std::begin(kTrailer), std::end(kTrailer), b.begin() + k.trailer_at);
}

// Key bytes are wiped whatever the way out.
struct KeyWipe {
  uint8_t* key;
  ~KeyWipe() { explicit_bzero(key, DATA_KEY_LEN); }
};

// The key-server test: up to this many one-second tries for the slot.
constexpr int KEY_SLOT_TRIES = 30;

}  // namespace

int ioc_get_encryption_state(ioc_call& c) {
  unit* un = c.un;
  if (int rc = encrypting_model(un); rc != 0) return rc;
  if (int rc = mode_sense(un, 0, ENC_FLAGS_PAGE, POST_SNS); rc != 0) return rc;
  encryption_state_t rec = ioc_load<encryption_state_t>(un);
  rec.capable = un->enc_capable;
  if (un->enc_enabled != 0) {
    if (un->use_md_sns_10 == 0) return EINVAL;
    if (int rc = mode_sense(un, 0, ENC_PAGE, POST_SNS); rc != 0) return rc;
  }
  rec.method = un->enc_method;
  rec.state = un->enc_state;
  ioc_store(un, rec);
  KOV_LOG(un, CL_BASE, 7, LOG_NOTE,
          "%s: Tape drive encryption status (capable %d enable %d method %d state %d).\n", kTag,
          un->enc_capable, un->enc_enabled, un->enc_method, un->enc_state);
  return 0;
}

int ioc_set_encryption_state(ioc_call& c) {
  unit* un = c.un;
  if (int rc = encrypting_model(un); rc != 0) return rc;
  if (int rc = application_managed(un); rc != 0) return rc;
  switch (ioc_load<encryption_state_t>(un).state) {
    case 0: return encryption_handling(un, APP_KEY_OFF);
    case 1: return encryption_handling(un, APP_KEY_ON);
    default: un->enc_key_discard = 0; return EINVAL;
  }
}

int ioc_set_data_key(ioc_call& c) {
  unit* un = c.un;
  const KeyWipe area{un->ioctl_buf + DATA_KEY_OFFSET};
  if (int rc = encrypting_model(un); rc != 0) return rc;
  if (int rc = application_managed(un); rc != 0) return rc;
  data_key_t rec = ioc_load<data_key_t>(un);
  const KeyWipe copy{rec.key};
  if (rec.dki_length > DKI_MAX) return EINVAL;
  const ModeHeaderScope header_scope(un);
  SubpageBuffer buf(un, kmem_buffer::on_free::wipe);
  if (!buf.allocated()) {
    KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: Error allocating buffer.\n", kTag);
    c.failure_line = false;
    return ENOMEM;
  }
  const PgSaveScope save;
  buf.lend();
  if (int rc = mode_sense_subpage(un, 0, ENC_PAGE, ENC_SETTINGS, POST_SNS); rc != 0) return rc;
  pg_save = buf.bytes()[8] >> 7;
  if (un->enc_method != METHOD_APPLICATION) return EINVAL;
  build_key_page(buf.bytes(), rec);
  buf.lend();
  return mode_select_subpage(un, 0, ENC_PAGE, ENC_DATA_KEY, POST_SNS);
}

int ioc_encryption_diagnostics(ioc_call& c) {
  unit* un = c.un;
  if (int rc = encrypting_model(un); rc != 0) return rc;
  encryption_diagnostics_t rec = ioc_load<encryption_diagnostics_t>(un);
  rec.diag_errno = 0;
  rec.diag_cc = 0;
  KOV_LOG(un, CL_BASE, 9, LOG_CONT, "%s: encryption diagnostic %d", kTag, int(rec.diag_id));
  if (un->proxy_active == 0) return EINVAL;
  if (kov_load(KOV_daemon_state) != DAEMON_POLLING) {
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: WEX isn't running for zultest!\n", kTag);
    return EIO;
  }
  mutex_enter(&KOV_control->key_mutex);
  const bool enabled = KOV_control->key_enabled != 0;
  mutex_exit(&KOV_control->key_mutex);
  if (!enabled) {
    KOV_LOG(un, CL_BASE, 3, LOG_WARN, "%s: zultest is requested, but zul request is not enabled.\n",
            kTag);
    return EACCES;
  }

  int rc = 0;
  if (rec.diag_id == KEY_TEST_SERVER) {
    int taken = EBUSY;
    for (int attempt = 1; attempt <= KEY_SLOT_TRIES; ++attempt) {
      if ((taken = key_slot_take(un, KEY_TEST_SERVER)) != EBUSY) break;
      KOV_LOG(un, CL_BASE, 6, LOG_CONT, "%s: Request an zultest but ZUL is busy work. Retry %d\n",
              kTag, attempt);
      delay(static_cast<clock_t_k>(ONE_SEC));
    }
    if (taken != 0) return taken;
    KOV_LOG(un, CL_BASE, 9, LOG_CONT, "%s: Request zultest SN(%s) Inst(%d)\n", kTag, un->serial,
            int(un->instance));
    const key_answer a = key_slot_await(un, kTag, " for zultest");
    key_slot_release();
    if (!a.answered || a.action == KEY_ACTION_NONE) {
      rc = EIO;  // no answer, or one for another drive
    } else if (a.action == KEY_ACTION_RETRY) {
      rec.diag_cc = static_cast<int32_t>(a.result);
      KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: diag_cc %d from zultest\n", kTag, rec.diag_cc);
    } else {
      rec.diag_errno = static_cast<int32_t>(a.result);
      KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: diag_errno %d from zultest\n", kTag, rec.diag_errno);
    }
  } else if (rec.diag_id == KEY_TEST_BASIC || rec.diag_id == KEY_TEST_FULL) {
    // A key request the drive raises meanwhile tells the daemon of the test.
    un->enc_test = static_cast<uint8_t>(rec.diag_id);
    int r = send_diag(un, 0, static_cast<uint16_t>(rec.diag_id));
    if (r == 0) r = send_diag(un, 1, static_cast<uint16_t>(rec.diag_id));
    un->enc_test = KEY_TEST_DRIVE;
    rec.diag_errno = r;
  }
  ioc_store(un, rec);
  return rc;
}
