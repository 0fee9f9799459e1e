// The daemon hand-off commands of the control and daemon nodes: what is
// posted for the monitor daemon (a drive dump, a key request), the switches
// of both services, the fetch of a dump and the answer to a key request.
#include <cerrno>
#include <cstring>

#include "src/access/dumps.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/engine/key_request.h"
#include "src/ioctl/handlers.h"
#include "src/core/shared_int.h"

namespace {

constexpr const char* kTag = IOC_TAG;

// strncpy's bounded copy: the string, then zeros to `n` bytes.
void bounded_copy(char* dst, const char* src, size_t n) {
  const size_t len = strnlen(src, n);
  std::memcpy(dst, src, len);
  std::memset(dst + len, 0, n - len);
}

constexpr size_t POSTED_SERIAL = sizeof(kov_control_rec::dump_serial);  // 33
static_assert(sizeof(kov_control_rec::key_serial) == POSTED_SERIAL);

// One of the two switches, under its mutex.
int set_switch(kmutex_t* m, uint32_t* flag, uint32_t value, const char* name) {
  mutex_enter(m);
  *flag = value;
  mutex_exit(m);
  KOV_LOG(nullptr, CL_WEX, 1, LOG_CONT, "%s: %s", kTag, name);
  return 0;
}

}  // namespace

int ioc_control_info(ioc_call& c) {
  kov_control_rec& k = *KOV_control;
  ControlInfo info = ioc_load<ControlInfo>(c.un);
  mutex_enter(&k.dump_mutex);
  info.dump_ready = k.dump_ready;
  info.dump_inst = k.dump_inst;
  info.dump_size = k.dump_size;
  bounded_copy(info.dump_serial, k.dump_serial, POSTED_SERIAL);
  mutex_exit(&k.dump_mutex);
  mutex_enter(&k.key_mutex);
  info.key_pending = k.key_pending;
  info.request.key_inst = k.key_inst;
  info.request.key_test = k.key_test;
  bounded_copy(info.request.key_serial, k.key_serial, POSTED_SERIAL);
  mutex_exit(&k.key_mutex);
  ioc_store(c.un, info);
  KOV_LOG(nullptr, CL_WEX, 1, LOG_CONT, "%s: IOC_CONTROL_INFO dump(%d), zul(%d), zultest(%d), state(%d)",
          kTag, int(info.dump_ready), int(info.key_pending), int(info.request.key_test),
          kov_load(KOV_daemon_state));
  return 0;
}

int ioc_dump_enable(ioc_call&) {
  return set_switch(&KOV_control->dump_mutex, &KOV_control->dump_enabled, 1, "IOC_DUMP_ENABLE");
}
int ioc_dump_disable(ioc_call&) {
  return set_switch(&KOV_control->dump_mutex, &KOV_control->dump_enabled, 0, "IOC_DUMP_DISABLE");
}
int ioc_zul_enable(ioc_call&) {
  return set_switch(&KOV_control->key_mutex, &KOV_control->key_enabled, 1, "IOC_ZUL_ENABLE");
}
int ioc_zul_disable(ioc_call&) {
  return set_switch(&KOV_control->key_mutex, &KOV_control->key_enabled, 0, "IOC_ZUL_DISABLE");
}

int ioc_get_zul(ioc_call& c) {
  KOV_LOG(nullptr, CL_WEX, 1, LOG_CONT, "%s: IOC_GET_ZUL", kTag);
  const KeyManagerRequest answer = ioc_load<KeyManagerRequest>(c.un);
  return key_slot_answer(answer.key_inst, answer.key_action, answer.key_result);
}

int ioc_get_dump(ioc_call& c) {
  KOV_LOG(nullptr, CL_WEX, 1, LOG_CONT, "%s: IOC_GET_DUMP", kTag);
  const uint64_t buffer = c.ilp32() ? uint64_t{ioc_load<uint32_t>(c.un)} : ioc_load<uint64_t>(c.un);
  bool copy_fault = false;
  const int rc = fetch_dump(c.un, buffer, c.mode, kTag, &copy_fault);
  if (copy_fault) {
    KOV_LOG(c.un, CL_BASE, 1, LOG_WARN, "%s: copyout failure, cmd %llx, rc %d\n", kTag,
            static_cast<unsigned long long>(c.cmd), EFAULT);
  }
  // A signal and a failed copy have said what went wrong: no failure line.
  if (copy_fault || rc == EINTR) c.failure_line = false;
  return rc;
}
