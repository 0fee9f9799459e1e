// Reservations: the RESERVE/RELEASE and PERSISTENT RESERVE IN/OUT builders,
// one PR OUT service action with the choice of its keys, the key
// generator, the persistent reserve and release sequences, the decoding of
// READ KEYS and READ RESERVATION, CLEAR, and the hook that logs who holds a
// reservation that conflicted with one of our commands.
//
// Parameter data are read only as far as the device sent them and the
// image holds them.
#include "src/access/reservations.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>

#include "src/access/builders.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/core/kmem_buffer.h"
#include "src/access/mode_pages.h"

namespace {

constexpr const char* TAG_HANDLE = "handle_res";
constexpr const char* TAG_RESERVE = "per_reserve";
constexpr const char* TAG_RELEASE = "per_release";
constexpr const char* TAG_READ = "read_res";
constexpr const char* TAG_CLEAR = "clear_reserve";
constexpr const char* TAG_CONFLICT = "log_reserve";

constexpr int REGISTER_TRIES = 3;
constexpr int READ_KEYS_TRIES = 3;
constexpr size_t PR_OUT_BUF_LEN = 256;  // the parameter buffer of a PR OUT
constexpr size_t RES_DESC_LEN = 16;     // a READ RESERVATION descriptor

// --- messages ---

// The gates the routines write their messages under.
bool fo3_or_base(unit* un, int base) {
  return kov_on(un, CL_FAILOVER, 3) || kov_on(un, CL_BASE, base);
}

// A key as 16 hexadecimal digits of which only the last two bytes show:
// "************CDEF".
struct masked_key_text {
  char text[2 * PR_KEY_LEN + 1];
  explicit masked_key_text(uint64_t key) {
    std::memset(text, '*', 2 * (PR_KEY_LEN - 2));
    snprintf(text + 2 * (PR_KEY_LEN - 2), 5, "%04X", static_cast<unsigned>(key & 0xFFFF));
  }
};

// --- the key generator ---

// drand48's multiplier and addend.
constexpr uint64_t LCG_A = 0x5DEECE66DULL;
constexpr uint64_t LCG_C = 0xB;
constexpr uint64_t LCG_MASK = (1ULL << 48) - 1;

// The generator's state, module-wide.  Keys generated with the same state
// are equal, and a host that finds its own key in a reservation takes the
// reservation for its own; so the middle and low words must differ from
// host to host and from load to load: they come from the system's random
// source mixed with the host name (which keeps two hosts apart even when
// the random source is not available yet).  Units of different threads
// generate keys, so the state is changed under a lock.
struct key_generator {
  std::mutex lock;
  uint32_t seed[3] = {0, 0, 0};

  key_generator() {
    uint32_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
      random = static_cast<uint32_t>(ddi_get_time()) ^ static_cast<uint32_t>(ddi_get_lbolt());
    }
    const char* name = ddi_get_utsname()->nodename;
    uint32_t name_hash = 2166136261u;  // FNV-1a of the host name
    for (size_t i = 0; i < SYS_NMLN && name[i] != '\0'; ++i) {
      name_hash = (name_hash ^ static_cast<uint8_t>(name[i])) * 16777619u;
    }
    const uint32_t mix = random ^ name_hash;
    seed[1] = mix >> 16;
    seed[2] = mix & 0xFFFF;
  }
};

// Seeded once, as the driver is loaded.
key_generator key_gen;

// A new key: the high word from the time of day, then eight steps of the
// generator, each byte 0..254 and the next high word.
void generate_key(uint8_t out[PR_KEY_LEN]) {
  key_generator& g = key_gen;
  std::lock_guard<std::mutex> hold(g.lock);
  // The remainder of a signed number goes negative once the seconds pass
  // 2^31: the word is kept to its 16 bits.
  const auto secs = static_cast<int32_t>(static_cast<uint32_t>(ddi_get_time()) + 0x8000u);
  g.seed[0] = static_cast<uint32_t>(secs % 0x8000) & 0xFFFF;
  for (size_t i = 0; i < PR_KEY_LEN; ++i) {
    const uint32_t b = gen_rand(g.seed, 255);
    out[i] = static_cast<uint8_t>(b);
    g.seed[0] = b;
  }
}

// The key a registration brings in: the configured key, the key the
// backup product gave, or a generated one.
void choose_key(const unit* un, uint8_t out[PR_KEY_LEN]) {
  if (un->dflt_reserve_key[0] != 0 && un->user_key_set == 0) {
    std::memcpy(out, un->dflt_reserve_key, PR_KEY_LEN);
  } else if (un->user_key_set == 1) {
    std::memcpy(out, un->user_key, PR_KEY_LEN);
  } else {
    generate_key(out);
  }
}

// --- PR IN ---

// persist_reserve_in, telling also how many bytes of parameter data the
// image holds from the device: the additional length bounded by the data
// area and by the bytes received.
int pr_in(unit* un, uint8_t* img, int sns, size_t* held) {
  const char* tag = builder_row_of(BLD_PERSIST_RESERVE_IN).tag;
  *held = 0;
  uint8_t cdb[10] = {};
  cdb[1] = img[0] & 0x1F;
  put_be(cdb, 6, PR_IN_ALLOC, 3);
  const BuilderCall call{.cdb = cdb, .datalen = PR_IN_ALLOC, .snsmode = sns};
  return run_builder(un, BLD_PERSIST_RESERVE_IN, call, [&](int& rc, std::span<const uint8_t> data) {
    if (rc != 0 || data.size() < PR_IN_HEADER_LEN) return;
    const uint32_t received = builder_received(un, PR_IN_ALLOC);
    const auto header = data.first(PR_IN_HEADER_LEN);
    const auto addlen = static_cast<uint32_t>(get_be(header, 4, 4));
    const int sa = img[0];
    if (kov_on(un, CL_BASE, 3)) {
      log_msg(un, LOG_CONT, "%s: Dump of return data \n", tag);
      dump_bytes(un, "unit->scsi_data.cmd_bufp->b_un.b_addr:", header);
      log_msg(un, LOG_CONT, "%s: rc = %d, addlen = %u\n", tag, rc, addlen);
      log_msg(un, LOG_CONT, "%s: service_action = %u\n", tag, static_cast<unsigned>(sa));
    }
    KOV_LOG(un, CL_FAILOVER, 3, LOG_CONT, "%s: copy the header of parm data\n", tag);
    std::copy(header.begin(), header.end(), img + PR_IN_HEADER_OFFSET);
    const bool has_data =
        sa == PR_READ_KEYS || sa == PR_READ_RESERVATION || sa == PR_READ_FULL_STATUS;
    if (!has_data || addlen == 0) return;
    KOV_LOG(un, CL_FAILOVER, 3, LOG_CONT, "%s: copy the parm data\n", tag);
    const size_t sent = received > PR_IN_HEADER_LEN ? received - PR_IN_HEADER_LEN : 0;
    *held = std::min<size_t>({addlen, PR_IN_DATA_MAX, sent, data.size() - PR_IN_HEADER_LEN});
    std::copy_n(data.begin() + PR_IN_HEADER_LEN, *held, img + PR_IN_DATA_OFFSET);
  });
}

uint32_t image_generation(const uint8_t* img) {
  return static_cast<uint32_t>(get_be({img + PR_IN_HEADER_OFFSET, 4}, 0, 4));
}
uint32_t image_addlen(const uint8_t* img) {
  return static_cast<uint32_t>(get_be({img + PR_IN_HEADER_OFFSET + 4, 4}, 0, 4));
}

// --- READ FULL STATUS ---

constexpr size_t FS_DESC_LEN = 24;  // a full-status descriptor before its transport id

// Where a transport identifier holds the initiator's address.
enum class addr_kind : uint8_t { wwpn, sas, scsi };
struct transport_addr {
  uint8_t protocol;  // low 4 bits of transport id byte 0
  addr_kind kind;
  uint8_t offset;
  uint8_t width;
};
constexpr transport_addr kTransportAddrs[] = {
    {0, addr_kind::wwpn, 8, 8},  // Fibre Channel: N_Port name
    {6, addr_kind::sas, 4, 8},   // SAS address
    {1, addr_kind::scsi, 2, 2},  // parallel SCSI address
};

struct holder {
  const transport_addr* where = nullptr;  // nullptr: no holder found
  uint64_t key = 0;
  uint64_t addr = 0;
};

// The holder a descriptor names, if it holds the reservation and its
// transport identifier carries an address of a known protocol.
void take_holder(std::span<const uint8_t> desc, holder* h) {
  if ((desc[12] & 0x01) == 0 || desc.size() <= FS_DESC_LEN) return;
  const auto tid = desc.subspan(FS_DESC_LEN);
  for (const transport_addr& t : kTransportAddrs) {
    if ((tid[0] & 0x0F) != t.protocol || tid.size() < size_t(t.offset) + t.width) continue;
    *h = {&t, get_be(desc, 0, 8), get_be(tid, t.offset, t.width)};
    return;
  }
}

// Where a walk of full-status descriptors stopped.
struct walk_end {
  int rc = 0;           // 0, or EINVAL: a descriptor reaches past the length or the held data
  int index = 0;        // the descriptor
  size_t at = 0;        // its offset in the data
  int64_t left = 0;     // of the additional length
  int64_t add_len = 0;  // the descriptor's additional length (0 when not held)
};

// Walks the full-status descriptors of the `addlen` bytes the device
// reported, of which `data` holds the first ones, calling `each` with the
// offset and the bytes of each descriptor.
template <class F>
walk_end walk_full_status(std::span<const uint8_t> data, uint32_t addlen, F each) {
  walk_end w{.left = addlen};
  size_t& at = w.at;
  for (; w.left > 0; ++w.index) {
    const bool whole_header = data.size() - at >= FS_DESC_LEN;
    w.add_len = whole_header ? static_cast<int64_t>(get_be(data, at + 20, 4)) : 0;
    const int64_t len = int64_t{FS_DESC_LEN} + w.add_len;
    if (!whole_header || len > w.left || static_cast<uint64_t>(len) > data.size() - at) {
      w.rc = EINVAL;
      return w;
    }
    each(at, data.subspan(at, static_cast<size_t>(len)));
    w.left -= len;
    at += static_cast<size_t>(len);
  }
  return w;
}

// The holder's line; its key, like every reservation key in a message,
// shows its last two bytes only.
void log_holder(unit* un, const holder& h) {
  const masked_key_text key(h.key);
  switch (h.where->kind) {
    case addr_kind::wwpn:
      log_msg(un, LOG_NOTE, "%s: Reserving host key %s  WWPN %016llX", TAG_CONFLICT, key.text,
              static_cast<unsigned long long>(h.addr));
      break;
    case addr_kind::sas:
      log_msg(un, LOG_NOTE, "%s: Reserving host key %s SAS Address %016llX", TAG_CONFLICT,
              key.text, static_cast<unsigned long long>(h.addr));
      break;
    case addr_kind::scsi:
      log_msg(un, LOG_NOTE, "%s: Reserving host key %s SCSI Address %d", TAG_CONFLICT, key.text,
              static_cast<int>(h.addr));
      break;
  }
}

// The dump of a full-status image with every descriptor's key masked,
// that of a descriptor the walk stopped at included.
void dump_full_status(unit* un, const uint8_t* img, size_t held, uint32_t addlen) {
  std::array<size_t, PR_IN_DATA_MAX / FS_DESC_LEN + 1> keys{};
  size_t nkeys = 0;
  const walk_end w = walk_full_status({img + PR_IN_DATA_OFFSET, held}, addlen,
                                      [&](size_t at, std::span<const uint8_t>) {
                                        if (nkeys < keys.size()) {
                                          keys[nkeys++] = PR_IN_DATA_OFFSET + at;
                                        }
                                      });
  if (w.rc != 0 && w.at < held && nkeys < keys.size()) keys[nkeys++] = PR_IN_DATA_OFFSET + w.at;
  const size_t shown = std::min<size_t>(size_t{addlen} + PR_IN_HEADER_LEN, PR_IN_IMAGE_SIZE);
  dump_masked(un, "READ FULL STATUS:", {img, shown}, std::span(keys).first(nkeys));
}

bool zero_key(const uint8_t key[PR_KEY_LEN]) {
  return std::all_of(key, key + PR_KEY_LEN, [](uint8_t b) { return b == 0; });
}

// Steps after a READ FULL STATUS that succeeded: find the holder of the
// reservation and log it, once for each holder.
int find_holder(unit* un, const uint8_t* img, size_t held) {
  const uint32_t addlen = image_addlen(img);
  const uint8_t* len = img + PR_IN_HEADER_OFFSET + 4;
  if (kov_enter_on(un)) {
    log_msg(un, LOG_CONT, "%s: rc = %d\n", TAG_CONFLICT, 0);
    log_msg(un, LOG_CONT, "%s: addlen: %x %x %x %x, length: %u\n", TAG_CONFLICT, len[0], len[1],
            len[2], len[3], addlen);
  }
  if (kov_on(un, CL_BASE, 9)) dump_full_status(un, img, held, addlen);
  if (addlen == 0) {
    log_msg(un, LOG_NOTE, "%s: Reservation Conflict: No reserving host information is available.\n",
            TAG_CONFLICT);
    return EINVAL;
  }
  holder h;
  const walk_end w =
      walk_full_status({img + PR_IN_DATA_OFFSET, held}, addlen,
                       [&](size_t, std::span<const uint8_t> d) { take_holder(d, &h); });
  if (w.rc != 0) {
    log_msg(un, LOG_CONT, "%s: i %d length %d add_len %d", TAG_CONFLICT, w.index,
            static_cast<int>(w.left), static_cast<int>(w.add_len));
    return w.rc;
  }
  if (h.where == nullptr) return EINVAL;
  if (h.addr != un->resconf_last_addr || h.key != un->resconf_last_key) {
    un->resconf_logged = 0;
    un->resconf_last_addr = h.addr;
    un->resconf_last_key = h.key;
  }
  if (un->resconf_logged == 0) {
    log_holder(un, h);
    un->resconf_logged = 1;
  }
  return 0;
}

uint8_t* path_key(unit* un) {
  return un->scsi_path[std::min<uint32_t>(un->cur_path, KOV_MAX_PATHS - 1)].reserve_key;
}

}  // namespace

// A dump in which every reservation key at `keys` (offsets into `bytes`)
// shows only its last two bytes, the others as "**".
void dump_masked(unit* un, const char* label, std::span<const uint8_t> bytes,
                 std::span<const size_t> keys) {
  dump_mask masks[PR_IN_DATA_MAX / PR_KEY_LEN + 2];
  const size_t n = std::min(keys.size(), std::size(masks));
  for (size_t i = 0; i < n; ++i) masks[i] = {keys[i], PR_KEY_LEN - 2};
  dump_bytes_masked(un, label, bytes, std::span(masks).first(n));
}

void dump_key(unit* un, const char* label, const uint8_t key[PR_KEY_LEN]) {
  constexpr size_t at[] = {0};
  dump_masked(un, label, {key, PR_KEY_LEN}, at);
}

// ---------------------------------------------------------------------------
// RESERVE(6) and RELEASE(6).
// ---------------------------------------------------------------------------

int reserve(unit* un, int sns) {
  const uint8_t cdb[6] = {};
  const BuilderCall call{.cdb = cdb, .bflags = un->res_cmd_type, .snsmode = sns};
  return run_builder(un, BLD_RESERVE, call, [&](int& rc, std::span<const uint8_t>) {
    if (rc == 0) un->reserve_kind = 1;
  });
}

int release(unit* un) {
  const builder_row& row = builder_row_of(BLD_RELEASE);
  if (un->res_retained != 0) {
    KOV_ENTER(un, row.tag);
    run_row_hooks(un, row);
    KOV_EXIT(un, row.tag, 0);
    return 0;
  }
  const uint8_t cdb[6] = {};
  const BuilderCall call{.cdb = cdb};
  return run_builder(un, BLD_RELEASE, call, [&](int& rc, std::span<const uint8_t>) {
    if (rc == 0) un->reserve_kind = 0;
  });
}

// ---------------------------------------------------------------------------
// PERSISTENT RESERVE IN and OUT.
// ---------------------------------------------------------------------------

int persist_reserve_in(unit* un, uint8_t* img, int sns) {
  size_t held = 0;
  return pr_in(un, img, sns, &held);
}

int persist_reserve_out(unit* un, const uint8_t* req, int sns) {
  const char* tag = builder_row_of(BLD_PERSIST_RESERVE_OUT).tag;
  KOV_ENTER(un, tag);
  kmem_buffer parm(PR_OUT_BUF_LEN, kmem_buffer::on_free::wipe);
  if (!parm) {
    KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: Error allocating buffer.\n", tag);
    KOV_EXIT(un, tag, ENOMEM);
    return ENOMEM;
  }
  std::memcpy(parm.get(), req + PR_OUT_LIST_OFFSET, PR_OUT_LIST_LEN);
  if (kov_on(un, CL_BASE, 9)) {
    constexpr size_t keys[] = {offsetof(pr_out_request, key) - PR_OUT_LIST_OFFSET,
                               offsetof(pr_out_request, sa_key) - PR_OUT_LIST_OFFSET};
    dump_masked(un, "PER_RES_OUT PARM:", {parm.get(), PR_OUT_LIST_LEN}, keys);
  }
  uint8_t cdb[10] = {};
  cdb[1] = req[0] & 0x1F;
  cdb[2] = req[offsetof(pr_out_request, type)] & 0x0F;
  put_be(cdb, 7, PR_OUT_LIST_LEN, 2);
  const BuilderCall call{.cdb = cdb,
                         .datalen = PR_OUT_LIST_LEN,
                         .data_out = parm.get(),
                         .snsmode = sns,
                         .entered = true};
  return run_builder(un, BLD_PERSIST_RESERVE_OUT, call);
}

// ---------------------------------------------------------------------------
// One PR OUT service action.
// ---------------------------------------------------------------------------

int handle_reservation(unit* un, int sa, int type, const uint8_t* key, const uint8_t* skey,
                       int sns) {
  KOV_ENTER(un, TAG_HANDLE);
  kmem_buffer block(sizeof(pr_out_request), kmem_buffer::on_free::wipe);
  if (!block) {
    if (fo3_or_base(un, 7)) {
      log_msg(un, LOG_WARN, "%s: per_res_out_p memory allocation failed.\n", TAG_HANDLE);
    }
    KOV_EXIT(un, TAG_HANDLE, ENOMEM);
    return ENOMEM;
  }
  auto* req = reinterpret_cast<pr_out_request*>(block.get());
  req->service_action = static_cast<uint8_t>(sa);
  req->type = static_cast<uint8_t>(type);
  if (un->doing_failover == 0) un->key_in_use = 0;
  // The request carries the unit's own key.
  const auto own_key = [&] {
    std::memcpy(req->key, un->reserve_key, PR_KEY_LEN);
    un->key_in_use = 1;
  };

  int rc = 0;
  switch (sa) {
    case PR_REGISTER:
    case PR_REGISTER_IGNORE:
      // Without a key this unregisters: the service action key stays 0.
      if (key == nullptr) {
        own_key();
      } else {
        choose_key(un, req->sa_key);
      }
      for (int i = 0; i < REGISTER_TRIES; ++i) {
        rc = persist_reserve_out(un, block.get(), sns);
        if (rc == 0) break;
      }
      if (rc == 0) {
        std::memcpy(un->reserve_key, req->sa_key, PR_KEY_LEN);
        if (kov_on(un, CL_BASE, 9)) dump_key(un, "unit->reserve_key: ", un->reserve_key);
      }
      break;
    case PR_RESERVE:
      own_key();
      rc = persist_reserve_out(un, block.get(), sns);
      if (rc == 0) std::memcpy(path_key(un), un->reserve_key, PR_KEY_LEN);
      break;
    case PR_RELEASE:
      own_key();
      rc = persist_reserve_out(un, block.get(), sns);
      break;
    case PR_CLEAR:
      if (key == nullptr) {
        own_key();
      } else {
        std::memcpy(req->key, key, PR_KEY_LEN);
      }
      rc = persist_reserve_out(un, block.get(), sns);
      break;
    case PR_PREEMPT:
    case PR_PREEMPT_ABORT:
      if (un->user_key_set != 0) {
        if (key != nullptr) std::memcpy(req->key, key, PR_KEY_LEN);
        if (skey != nullptr) std::memcpy(req->sa_key, skey, PR_KEY_LEN);
      } else {
        // Take over from the registration of the current path.
        own_key();
        std::memcpy(req->sa_key, path_key(un), PR_KEY_LEN);
        if (kov_on(un, CL_FAILOVER, 3)) {
          dump_key(un, "unit->reserve_key: ", un->reserve_key);
          dump_key(un, "unit->scsi_path[unit->cur_path].reserve_key: ", req->sa_key);
        }
      }
      rc = persist_reserve_out(un, block.get(), sns);
      break;
    default:
      if (fo3_or_base(un, 7))
        log_msg(un, LOG_WARN, "%s: Invalid service action %d\n", TAG_HANDLE, sa);
      rc = EINVAL;
      break;
  }
  if (un->doing_failover == 0) un->key_in_use = 0;
  KOV_EXIT(un, TAG_HANDLE, rc);
  return rc;
}

// ---------------------------------------------------------------------------
// The persistent reserve and release sequences.
// ---------------------------------------------------------------------------

namespace {

// READ KEYS after a change of the registrations, to learn the generation.
void read_keys(unit* un, int sns) {
  for (int i = 0; i < READ_KEYS_TRIES; ++i) {
    if (read_reservation(un, PR_READ_KEYS, nullptr, sns) == 0) return;
  }
}

}  // namespace

int persistent_reserve(unit* un, int sns) {
  KOV_ENTER(un, TAG_RESERVE);
  int rc =
      handle_reservation(un, PR_REGISTER_IGNORE, PR_TYPE_EXCLUSIVE, un->reserve_key, nullptr, sns);
  if (rc != 0) {
    if (fo3_or_base(un, 9))
      log_msg(un, LOG_WARN, "%s: register a key failure (rc %d)\n", TAG_RESERVE, rc);
    KOV_EXIT(un, TAG_RESERVE, rc);
    return rc;
  }
  rc = handle_reservation(un, PR_RESERVE, PR_TYPE_EXCLUSIVE, nullptr, nullptr, sns);
  bool registrations_changed = true;
  if (rc == 0) {
    un->reserve_kind = 3;
  } else {
    if (fo3_or_base(un, 9))
      log_msg(un, LOG_WARN, "%s: create a reservation failure.\n", TAG_RESERVE);
    registrations_changed =
        handle_reservation(un, PR_REGISTER, PR_TYPE_EXCLUSIVE, nullptr, nullptr, sns) == 0;
  }
  if (registrations_changed) read_keys(un, sns);
  KOV_EXIT(un, TAG_RESERVE, rc);
  return rc;
}

int persistent_release(unit* un) {
  KOV_ENTER(un, TAG_RELEASE);
  int rc = 0;
  if (un->res_retained == 0) {
    // There is no PR RELEASE: unregistering ends the reservation.
    rc = handle_reservation(un, PR_REGISTER, PR_TYPE_EXCLUSIVE, nullptr, nullptr, POST_SNS);
    if (rc == 0) {
      un->reserve_kind = 0;
      read_keys(un, POST_SNS);
    }
  }
  KOV_EXIT(un, TAG_RELEASE, rc);
  return rc;
}

// ---------------------------------------------------------------------------
// READ KEYS and READ RESERVATION.
// ---------------------------------------------------------------------------

int read_reservation(unit* un, int sa, uint8_t* keyout, int sns) {
  KOV_ENTER(un, TAG_READ);
  const bool traced = fo3_or_base(un, 9);
  const auto note = [&](int level, const char* fmt, auto... args) {
    if (traced) log_msg(un, level, fmt, TAG_READ, args...);
  };
  int rc = 0;
  size_t held = 0;
  kmem_buffer img(PR_IN_IMAGE_SIZE, kmem_buffer::on_free::wipe);
  if (!img) {
    if (fo3_or_base(un, 7)) {
      log_msg(un, LOG_WARN, "%s: per_res_in_p memory allocation failed.\n", TAG_READ);
    }
    rc = ENOMEM;
  } else {
    img[0] = static_cast<uint8_t>(sa);
    rc = pr_in(un, img.get(), sns, &held);
  }
  if (rc == 0) {
    const uint32_t generation = image_generation(img.get());
    const uint32_t addlen = image_addlen(img.get());
    KOV_LOG(un, CL_FAILOVER, 3, LOG_CONT, "%s: allocation len %d generation %d\n", TAG_READ,
            static_cast<int>(addlen), static_cast<int>(generation));
    if (sa == PR_READ_RESERVATION) {
      const std::span<const uint8_t> desc(img.get() + PR_IN_DATA_OFFSET, RES_DESC_LEN);
      if (generation == 0 && un->app_reservation == 0) {
        un->power_reset = 1;
        note(LOG_CONT, "%s: power_reset %d\n", un->power_reset);
      }
      if (addlen / RES_DESC_LEN > 1) {
        note(LOG_WARN, "%s: more than 1 key\n");
        rc = EIO;
      } else if (addlen == 0) {
        note(LOG_CONT, "%s: Zero key \n");
        if (un->tape_state == NODE_OPENING) {
          rc = un->app_reservation != 0 ? 0 : persistent_reserve(un, POST_SNS);
        } else {
          rc = un->app_reservation != 0 ? EIO : 0;
        }
      } else if (held < RES_DESC_LEN) {
        rc = EIO;  // the descriptor did not arrive whole
      } else if (un->app_reservation != 0 && keyout != nullptr) {
        std::copy_n(desc.begin(), PR_KEY_LEN, keyout);
      } else if (!zero_key(un->reserve_key) &&
                 std::equal(desc.begin(), desc.begin() + PR_KEY_LEN, un->reserve_key) &&
                 (desc[13] & 0x0F) == PR_TYPE_EXCLUSIVE) {
        un->my_key = 1;
        note(LOG_CONT, "%s: it is my key!\n");
      } else {
        note(LOG_WARN, "%s: Mismatched reservation key, or generation, or reservation type.\n");
        rc = EBUSY;
      }
    } else if (sa == PR_READ_KEYS) {
      un->pr_generation = generation;
    }
  }
  note(LOG_CONT, "%s: exit(%d)\n", rc);
  return rc;
}

// ---------------------------------------------------------------------------
// CLEAR.
// ---------------------------------------------------------------------------

int clear_persist_reserve(unit* un) {
  KOV_ENTER(un, TAG_CLEAR);
  // Only a non-NULL key for the registration: its bytes are not read.
  kmem_buffer scratch(PR_KEY_LEN, kmem_buffer::on_free::wipe);
  if (!scratch) {
    if (fo3_or_base(un, 10))
      log_msg(un, LOG_WARN, "%s: key memory allocation failed.\n", TAG_CLEAR);
    KOV_EXIT(un, TAG_CLEAR, ENOMEM);
    return ENOMEM;
  }
  int rc = handle_reservation(un, PR_REGISTER_IGNORE, PR_TYPE_EXCLUSIVE, scratch.get(), nullptr,
                              POST_SNS);
  if (rc != 0) {
    if (fo3_or_base(un, 10)) log_msg(un, LOG_CONT, "%s:Failed to register a key!\n", TAG_CLEAR);
  } else {
    KOV_LOG(un, CL_FAILOVER, 3, LOG_CONT, "%s: Succeed to register a key!\n", TAG_CLEAR);
    rc = handle_reservation(un, PR_CLEAR, PR_TYPE_EXCLUSIVE, un->reserve_key, nullptr, POST_SNS);
    if (rc == 0) {
      std::memset(un->reserve_key, 0, PR_KEY_LEN);
      KOV_LOG(un, CL_FAILOVER, 3, LOG_CONT, "%s: Clear persistent reservations succeed!\n",
              TAG_CLEAR);
    }
  }
  KOV_EXIT(un, TAG_CLEAR, rc);
  return rc;
}

// ---------------------------------------------------------------------------
// The key generator.
// ---------------------------------------------------------------------------

uint32_t gen_rand(uint32_t x[3], uint32_t n) {
  uint64_t v = (uint64_t{x[0] & 0xFFFF} << 32) | (uint64_t{x[1] & 0xFFFF} << 16) | (x[2] & 0xFFFF);
  v = (LCG_A * v + LCG_C) & LCG_MASK;
  x[0] = static_cast<uint32_t>(v >> 32);
  x[1] = static_cast<uint32_t>(v >> 16) & 0xFFFF;
  x[2] = static_cast<uint32_t>(v) & 0xFFFF;
  const auto r = static_cast<uint32_t>(v >> 16);
  return static_cast<int32_t>(n) >= 1 ? r % n : r;
}

// ---------------------------------------------------------------------------
// The conflict hook.
// ---------------------------------------------------------------------------

int log_reservation_conflict(unit* un) {
  if (un->resconf_busy != 0) return 0;
  un->resconf_busy = 1;
  KOV_ENTER(un, TAG_CONFLICT);
  int rc = 0;
  kmem_buffer img(PR_IN_IMAGE_SIZE, kmem_buffer::on_free::wipe);
  if (!img) {
    KOV_LOG(un, CL_BASE, 6, LOG_WARN, "%s: reserve_in_p memory allocation failed.\n", TAG_CONFLICT);
    rc = ENOMEM;
  } else {
    img[0] = PR_READ_FULL_STATUS;
    size_t held = 0;
    rc = pr_in(un, img.get(), POST_SNS, &held);
    if (rc != 0) {
      log_msg(un, LOG_NOTE, "%s: Reservation Conflict: read full status failure (rc %d).\n",
              TAG_CONFLICT, rc);
    } else {
      rc = find_holder(un, img.get(), held);
    }
  }
  un->resconf_busy = 0;
  un->resconf_pending = 0;
  KOV_EXIT(un, TAG_CONFLICT, rc);
  return rc;
}
