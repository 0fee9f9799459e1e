// A program of this system's own generic SCSI requests (<scsi/sg.h>) on a
// special file, run under the preload shim of its data model.  Prints one
// line per request with the errno it got:
//   version <e> <number>             SG_GET_VERSION_NUM
//   inquiry <e> status=<hex> resid=<n> info=<n> <vendor> <product>
//                                    SG_IO INQUIRY, 96 of 128 bytes
//   pieces <e> resid=<n> <product>   the same into two pieces (iovec)
//   tur <e> status=<hex> info=<n>    SG_IO TEST UNIT READY, no data
//   select <e> status=<hex> then <e> changed|unchanged
//                                    MODE SELECT(6) of the device configuration
//                                    page with a new write delay time, read back
//   check <e> status=<hex> masked=<hex> driver=<hex> host=<hex> sb=<n> key=<hex> asc=<hex> info=<n>
//                                    SG_IO of an opcode no device knows
//   badid <e>                        interface_id other than 'S'
//   timeout <e>                      SG_GET_TIMEOUT (not served)
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int rc(int r) { return r == 0 ? 0 : errno; }

struct Io {
  sg_io_hdr_t h{};
  unsigned char sense[64] = {};
  Io(unsigned char* cdb, unsigned char len, int dir, void* data, unsigned int n) {
    h.interface_id = 'S';
    h.cmdp = cdb;
    h.cmd_len = len;
    h.dxfer_direction = dir;
    h.dxferp = data;
    h.dxfer_len = n;
    h.sbp = sense;
    h.mx_sb_len = sizeof sense;
    h.timeout = 20000;
  }
  int run(int fd) { return rc(ioctl(fd, SG_IO, &h)); }
};

std::string text(const unsigned char* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int fd = open(argv[1], O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    std::printf("open %d\n", errno);
    return 1;
  }
  int version = 0;
  int e = rc(ioctl(fd, SG_GET_VERSION_NUM, &version));
  std::printf("version %d %d\n", e, version);

  unsigned char inq[6] = {0x12, 0, 0, 0, 128, 0};
  unsigned char data[128] = {};
  Io a(inq, 6, SG_DXFER_FROM_DEV, data, sizeof data);
  e = a.run(fd);
  std::printf("inquiry %d status=%x resid=%d info=%u %s %s\n", e, a.h.status, a.h.resid, a.h.info,
              text(data + 8, 8).c_str(), text(data + 16, 16).c_str());

  unsigned char first[20] = {}, second[108] = {};
  sg_iovec_t v[2] = {{first, sizeof first}, {second, sizeof second}};
  Io b(inq, 6, SG_DXFER_FROM_DEV, v, sizeof first + sizeof second);
  b.h.iovec_count = 2;
  e = b.run(fd);
  std::printf("pieces %d resid=%d %s\n", e, b.h.resid,
              (text(first + 16, 4) + text(second, 12)).c_str());

  unsigned char tur[6] = {};
  Io c(tur, 6, SG_DXFER_NONE, nullptr, 0);
  e = c.run(fd);
  std::printf("tur %d status=%x info=%u\n", e, c.h.status, c.h.info);

  // MODE SENSE(6) of the device configuration page, its write delay time
  // (byte 6) changed, MODE SELECT(6) of it, and MODE SENSE again.
  unsigned char sense6[6] = {0x1A, 0x08, 0x10, 0, 64, 0};
  unsigned char page[64] = {};
  Io d(sense6, 6, SG_DXFER_FROM_DEV, page, sizeof page);
  e = d.run(fd);
  const unsigned length = page[0] + 1u;
  page[0] = 0;      // the mode data length is reserved in a MODE SELECT
  page[4] &= 0x3F;  // and so is the page's PS bit
  page[4 + 6] = static_cast<unsigned char>(page[4 + 6] + 5);
  unsigned char select6[6] = {0x15, 0x10, 0, 0, static_cast<unsigned char>(length), 0};
  Io s(select6, 6, SG_DXFER_TO_DEV, page, length);
  const int se = e != 0 ? e : s.run(fd);
  unsigned char back[64] = {};
  Io r(sense6, 6, SG_DXFER_FROM_DEV, back, sizeof back);
  const int re = r.run(fd);
  std::printf("select %d status=%x then %d %s\n", se, s.h.status, re,
              back[4 + 6] == page[4 + 6] ? "changed" : "unchanged");

  unsigned char bad[6] = {0xE7, 0, 0, 0, 0, 0};
  Io f(bad, 6, SG_DXFER_NONE, nullptr, 0);
  e = f.run(fd);
  std::printf("check %d status=%x masked=%x driver=%x host=%x sb=%d key=%x asc=%x info=%u\n", e,
              f.h.status, f.h.masked_status, f.h.driver_status, f.h.host_status, f.h.sb_len_wr,
              f.sense[2] & 0x0F, f.sense[12], f.h.info);

  Io g(tur, 6, SG_DXFER_NONE, nullptr, 0);
  g.h.interface_id = 'Q';
  std::printf("badid %d\n", g.run(fd));

  int t = 0;
  std::printf("timeout %d\n", rc(ioctl(fd, SG_GET_TIMEOUT, &t)));
  return close(fd) == 0 ? 0 : 1;
}
