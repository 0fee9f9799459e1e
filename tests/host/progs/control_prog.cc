// A program of the control node's commands and the pass-through commands
// through the client library, in this program's own data model.  Arguments:
// the control node, a drive's tape node, and the drive's instance.  Prints
// one line per request with the errno it got:
//   count <e> <n>                          IOC_INST_COUNT
//   inst <e> rows=<n>                      IOC_NEW_GET_INST_INFO, then per record
//   rec <instance> <serial> <product> kind=<k> path=<p> minor=<m> dsf=<dsf>
//   legacy <e> <instance>...               IOC_GET_INST_INFO
//   hba <e> <count> <driver><instance>     IOC_GET_HBA_INFO, the first row
//   setinst <e>                            IOC_SET_INST_INFO: the drive's special-file name
//   dtrace <e> <level> <state>             IOC_KOV_DTRACE, the query
//   reset <e>                              IOC_SCSI_RESET of the drive's LUN
//   state <e>                              IOC_STATE_RESET of the drive (its node is closed)
//   clear <e>                              IOC_CLEAR_RESERVE of the drive
//   setparm <e>                            IOC_KOV_SETPARM 0
//   pt <e> n=<bytes> <vendor>              SIOC_PASSTHRU_COMMAND INQUIRY on the drive (record
//   instance 0) ptout <e> then <e> changed|unchanged   MODE SELECT(6) of the write delay time, read
//   back ptfail <e> key=<hex> sense=<n>         an opcode no drive knows ptbad <e> a data pointer
//   to nothing row <op> <e> <sense_length>            every row of the direction table, in turn
//                                          (238: the record did not come back)
//   uscsi <e> status=<n> resid=<n>         USCSICMD INQUIRY
//   usync <e> status=<n> <vendor>          the same with USCSI_SYNC, then again,
//   uasync <e> status=<n> <vendor>         then with USCSI_ASYNC, then USCSI_SYNC
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "client/mirvane_client.h"
#include "platform/uscsi/uscsi.h"
#include "src/abi/control_ioctl.h"
#include "src/abi/scsi_ioctl.h"

namespace {

constexpr bool kIlp32 = sizeof(void*) == 4;
using PassThru = std::conditional_t<kIlp32, PassThruRecord32, PassThruRecord>;
using Uscsi = std::conditional_t<kIlp32, uscsi_cmd32, uscsi_cmd>;
using InstRequest = std::conditional_t<kIlp32, InstInfoRequest32, InstInfoRequest>;
using HbaRequest = std::conditional_t<kIlp32, HbaInfoRequest32, HbaInfoRequest>;
constexpr uint32_t kPassThru = kIlp32 ? SIOC_PASSTHRU_COMMAND_32 : SIOC_PASSTHRU_COMMAND;
constexpr uint32_t kNewInst = kIlp32 ? IOC_NEW_GET_INST_INFO_32 : IOC_NEW_GET_INST_INFO;
constexpr uint32_t kSetInst = kIlp32 ? IOC_SET_INST_INFO_32 : IOC_SET_INST_INFO;
constexpr uint32_t kLegacy = kIlp32 ? IOC_GET_INST_INFO_32 : IOC_GET_INST_INFO;
constexpr uint32_t kHba = kIlp32 ? IOC_GET_HBA_INFO_32 : IOC_GET_HBA_INFO;

int rc(int r) { return r == 0 ? 0 : errno; }

template <class T>
auto address(T* p) {
  return static_cast<std::conditional_t<kIlp32, uint32_t, uint64_t>>(reinterpret_cast<uintptr_t>(p));
}

std::string text(const char* s, size_t n) {
  std::string t(s, strnlen(s, n));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// One pass-through of `cdb` with `len` bytes at `data`.
int passthru(int fd, std::vector<uint8_t> cdb, void* data, uint32_t len, PassThru* out = nullptr) {
  PassThru p{};
  p.cdb_length = static_cast<uint8_t>(cdb.size());
  std::memcpy(p.cdb, cdb.data(), cdb.size());
  p.timeout = 60;
  p.buf_len = len;
  p.data = address(data);
  p.instance = 0;
  p.sense_length = 0xEE;  // what the driver writes back tells a record it ran from one it refused
  const int e = rc(mvn_ioctl(fd, kPassThru, &p));
  if (out != nullptr) *out = p;
  return e;
}

// One USCSICMD INQUIRY of `in.size()` bytes with `flags` besides
// USCSI_READ; its errno in *e.
Uscsi uscsi_inquiry(int fd, int32_t flags, std::vector<uint8_t>& in, int* e) {
  std::vector<uint8_t> cdb = {0x12, 0, 0, 0, static_cast<uint8_t>(in.size()), 0};
  Uscsi u{};
  u.uscsi_flags = USCSI_READ | flags;
  u.uscsi_timeout = 60;
  u.uscsi_cdb = address(cdb.data());
  u.uscsi_cdblen = 6;
  u.uscsi_bufaddr = address(in.data());
  u.uscsi_buflen = in.size();
  *e = rc(mvn_ioctl(fd, USCSICMD, &u));
  return u;
}

void instance_records(int control, uint32_t count) {
  std::vector<InstanceInfo> recs(count);
  InstRequest q{};
  q.info_ptr = address(recs.data());
  const int e = rc(mvn_ioctl(control, kNewInst, &q));
  std::printf("inst %d rows=%u\n", e, unsigned(q.devid_count));
  for (const InstanceInfo& r : recs)
    std::printf("rec %u %s %s kind=%u path=%u minor=%u dsf=%s\n", r.instance, text(r.serial, 32).c_str(),
                text(r.product, 16).c_str(), r.device_kind, r.path_type, r.minor, text(r.dsf, 32).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const int control = mvn_open(argv[1], O_RDONLY);
  if (control < 0) {
    std::printf("open %d\n", errno);
    return 1;
  }
  const uint32_t drive = static_cast<uint32_t>(std::atoi(argv[3]));

  uint32_t count = 0;
  int e = rc(mvn_ioctl(control, IOC_INST_COUNT, &count));
  std::printf("count %d %u\n", e, count);
  instance_records(control, count);

  std::vector<LegacyInstanceInfo> legacy(count);
  auto array = address(legacy.data());
  e = rc(mvn_ioctl(control, kLegacy, &array));
  std::printf("legacy %d", e);
  for (const LegacyInstanceInfo& r : legacy) std::printf(" %u", r.instance);
  std::printf("\n");

  std::vector<HbaEntry> rows(56);
  HbaRequest h{};
  h.rows = address(rows.data());
  e = rc(mvn_ioctl(control, kHba, &h));
  std::printf("hba %d %u %s%u\n", e, h.count, text(rows[0].hba_driver, 16).c_str(), rows[0].instance);

  std::vector<InstanceInfo> names(count);
  InstRequest nq{};
  nq.info_ptr = address(names.data());
  mvn_ioctl(control, kNewInst, &nq);
  std::snprintf(names[0].dsf, sizeof names[0].dsf, "dev/rmt/%ust", names[0].instance);
  InstRequest sq{};
  sq.info_ptr = address(names.data());
  std::printf("setinst %d\n", rc(mvn_ioctl(control, kSetInst, &sq)));
  instance_records(control, count);

  dtrace_t t{0, 4, {}};
  e = rc(mvn_ioctl(control, IOC_KOV_DTRACE, &t));
  std::printf("dtrace %d %d %u\n", e, t.value, t.op);
  scsi_reset_t reset{drive, 3};
  std::printf("reset %d\n", rc(mvn_ioctl(control, IOC_SCSI_RESET, &reset)));
  uint32_t inst = drive;
  std::printf("state %d\n", rc(mvn_ioctl(control, IOC_STATE_RESET, &inst)));
  std::printf("clear %d\n", rc(mvn_ioctl(control, IOC_CLEAR_RESERVE, &inst)));
  uint32_t zero = 0;
  std::printf("setparm %d\n", rc(mvn_ioctl(control, IOC_KOV_SETPARM, &zero)));

  const int tape = mvn_open(argv[2], O_RDWR);
  if (tape < 0) {
    std::printf("open %d\n", errno);
    return 1;
  }
  std::vector<uint8_t> data(96, 0);
  PassThru p{};
  e = passthru(tape, {0x12, 0, 0, 0, 96, 0}, data.data(), 96, &p);
  std::printf("pt %d n=%u %s\n", e, p.number_bytes, text(reinterpret_cast<char*>(data.data() + 8), 8).c_str());

  // The device configuration page without block descriptors, its write
  // delay time (byte 6) changed, selected and read back.
  std::vector<uint8_t> page(64, 0), back(64, 0);
  e = passthru(tape, {0x1A, 0x08, 0x10, 0, 64, 0}, page.data(), 64);
  const uint8_t len = static_cast<uint8_t>(page[0] + 1);
  page[0] = 0;
  page[4] &= 0x3F;
  page[4 + 6] = static_cast<uint8_t>(page[4 + 6] + 3);
  const int se = e != 0 ? e : passthru(tape, {0x15, 0x10, 0, 0, len, 0}, page.data(), len);
  const int re = passthru(tape, {0x1A, 0x08, 0x10, 0, 64, 0}, back.data(), 64);
  std::printf("ptout %d then %d %s\n", se, re, back[4 + 6] == page[4 + 6] ? "changed" : "unchanged");

  e = passthru(tape, {0xE7, 0, 0, 0, 0, 0}, nullptr, 0, &p);
  std::printf("ptfail %d key=%x sense=%u\n", e, p.sense[2] & 0x0F, unsigned(p.sense_length));
  std::printf("ptbad %d\n", passthru(tape, {0x12, 0, 0, 0, 96, 0}, reinterpret_cast<void*>(16), 96));

  // Every row of the direction table (opcodes in each list and one of
  // neither), with data of 16 bytes out where the table sends data out.
  const uint8_t in_ops[] = {0x00, 0x01, 0x03, 0x05, 0x07, 0x08, 0x0B, 0x11, 0x12, 0x14, 0x19, 0x1A,
                            0x1B, 0x1C, 0x1E, 0x2B, 0x2F, 0x34, 0x37, 0x3C, 0x40, 0x44, 0x4D, 0x5A,
                            0x5E, 0x8C, 0x91, 0x92, 0xA0, 0xA3, 0xA5, 0xA6, 0xB8, 0x04};
  const uint8_t out_ops[] = {0x0A, 0x10, 0x15, 0x17, 0x1D, 0x3B, 0x4C, 0x55, 0x5F, 0xC0, 0x16, 0x3E};
  std::vector<uint8_t> buf(10240, 0);
  for (uint8_t op : in_ops) {
    std::vector<uint8_t> cdb(op >= 0x80 ? (op >= 0xA0 ? 12 : 16) : op >= 0x20 ? 10 : 6, 0);
    cdb[0] = op;
    if (op == 0x1B) cdb[4] = 1;  // load, not unload
    e = passthru(tape, cdb, buf.data(), 0, &p);
    std::printf("row %02x %d %u\n", op, e, unsigned(p.sense_length));
  }
  for (uint8_t op : out_ops) {
    std::vector<uint8_t> cdb(op >= 0xC0 ? 6 : op >= 0x20 ? 10 : 6, 0);
    cdb[0] = op;
    e = passthru(tape, cdb, buf.data(), 16, &p);
    std::printf("row %02x %d %u\n", op, e, unsigned(p.sense_length));
  }

  std::vector<uint8_t> in(120, 0);
  Uscsi u = uscsi_inquiry(tape, 0, in, &e);
  std::printf("uscsi %d status=%d resid=%u\n", e, int(u.uscsi_status), unsigned(u.uscsi_resid));
  const struct {
    const char* name;
    int32_t flag;
  } switches[] = {
      {"sync", USCSI_SYNC}, {"sync", USCSI_SYNC}, {"async", USCSI_ASYNC}, {"sync", USCSI_SYNC}};
  for (const auto& s : switches) {
    in.assign(in.size(), 0);
    u = uscsi_inquiry(tape, s.flag, in, &e);
    std::printf("u%s %d status=%d %s\n", s.name, e, int(u.uscsi_status),
                text(reinterpret_cast<char*>(in.data() + 8), 8).c_str());
  }
  mvn_close(tape);
  return mvn_close(control) == 0 ? 0 : 1;
}
