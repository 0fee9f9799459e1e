// A program of the driver's generic SCSI requests through the client
// library, in this program's own data model.  Every record lies against
// the end of a page whose next page cannot be touched, so a driver that
// read or wrote past the record would fail the request (EFAULT).  Prints
// one line per request with its errno:
//   inquiry <e> <vendor> <product>
//   page80 <e> <length> <serial>
//   sense <e> key=<hex>
//   tur <e>
//   log <e> page=<hex> length=<n>      SIOC_LOG_SENSE10_PAGE of page 0x2E
//   mode <e> command=<hex>             IOC_MODE_SENSE of page 0x10
//   paths <e> <number>                 IOC_CHECK_PATHS
//   buffer <e> <e> same=<0|1>          WRITE BUFFER then READ BUFFER of 64 bytes
//   bigcount <e>                       READ BUFFER of more than its CDB carries
//   driver <e> <name> <release> <arch>
//   luns <e> <list length>             REPORT LUNS
//   nolength <e>                       REPORT LUNS of length 0
//   maint <e>                          MAINTENANCE IN
#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "client/mirvane_client.h"
#include "src/abi/scsi_ioctl.h"

namespace {

constexpr bool kIlp32 = sizeof(void*) == 4;
constexpr size_t kPage = 4096;

// Memory whose last usable byte is followed by a page that faults.
struct Guarded {
  Guarded() {
    base = static_cast<uint8_t*>(
        mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base != MAP_FAILED) mprotect(base + kPage, kPage, PROT_NONE);
  }
  // A zeroed T that ends where the guard page begins.
  template <class T>
  T* place() {
    static_assert(sizeof(T) <= kPage);
    uint8_t* at = base + kPage - sizeof(T);
    std::memset(at, 0, sizeof(T));
    return new (at) T{};
  }
  uint8_t* base;
};

int rc(int r) { return r == 0 ? 0 : errno; }
uint32_t addr32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The buffer request in this program's layout.
int buffer_request(Guarded& g, int fd, uint32_t code64, uint32_t code32, uint8_t mode,
                   uint32_t count, void* data) {
  if constexpr (kIlp32) {
    buffer_io32_t* r = g.place<buffer_io32_t>();
    *r = {mode, 2, {}, 0, count, addr32(data)};
    return rc(mvn_ioctl(fd, code32, r));
  } else {
    buffer_io_t* r = g.place<buffer_io_t>();
    *r = {mode, 2, {}, 0, count, {}, reinterpret_cast<uintptr_t>(data)};
    return rc(mvn_ioctl(fd, code64, r));
  }
}

int report_luns(Guarded& g, int fd, uint32_t length, void* buf) {
  if constexpr (kIlp32) {
    report_luns32_t* r = g.place<report_luns32_t>();
    *r = {length, {}, addr32(buf)};
    return rc(mvn_ioctl(fd, IOC_REPORT_LUNS_32, r));
  } else {
    report_luns_t* r = g.place<report_luns_t>();
    *r = {length, {}, reinterpret_cast<uintptr_t>(buf)};
    return rc(mvn_ioctl(fd, IOC_REPORT_LUNS, r));
  }
}

int maint_in(Guarded& g, int fd, void* buf) {
  if constexpr (kIlp32) {
    maint_in32_t* r = g.place<maint_in32_t>();
    *r = {0x19, 0, 0, 0, {}, 70, addr32(buf)};
    return rc(mvn_ioctl(fd, IOC_MAINT_IN_32, r));
  } else {
    maint_in_t* r = g.place<maint_in_t>();
    *r = {0x19, 0, 0, 0, {}, 70, {}, reinterpret_cast<uintptr_t>(buf)};
    return rc(mvn_ioctl(fd, IOC_MAINT_IN, r));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int fd = mvn_open(argv[1], O_RDWR);
  if (fd < 0) {
    std::printf("open %d\n", errno);
    return 1;
  }
  Guarded g;
  if (g.base == MAP_FAILED) return 1;

  inquiry_t* inq = g.place<inquiry_t>();
  int e = rc(mvn_ioctl(fd, IOC_INQUIRY, inq));
  std::printf("inquiry %d %.8s %.16s\n", e, inq->data + 8, inq->data + 16);

  inquiry_page_t* page = g.place<inquiry_page_t>();
  page->page_code = 0x80;
  e = rc(mvn_ioctl(fd, IOC_INQUIRY_PAGE, page));
  std::printf("page80 %d %d %.*s\n", e, page->data[3], page->data[3], page->data + 4);

  request_sense_t* rs = g.place<request_sense_t>();
  e = rc(mvn_ioctl(fd, IOC_REQUEST_SENSE, rs));
  std::printf("sense %d key=%x\n", e, rs->sense[2] & 0x0F);
  std::printf("tur %d\n", rc(mvn_ioctl(fd, IOC_TEST_UNIT_READY, 0)));

  log_sense10_page_t* log = g.place<log_sense10_page_t>();
  log->page_code = 0x2E;
  e = rc(mvn_ioctl(fd, SIOC_LOG_SENSE10_PAGE, log));
  std::printf("log %d page=%x length=%d\n", e, log->data[0], log->length);

  mode_sense_t* ms = g.place<mode_sense_t>();
  ms->page_code = 0x10;
  e = rc(mvn_ioctl(fd, IOC_MODE_SENSE, ms));
  std::printf("mode %d command=%x\n", e, ms->command);

  check_paths_t* cp = g.place<check_paths_t>();
  e = rc(mvn_ioctl(fd, IOC_CHECK_PATHS, cp));
  std::printf("paths %d %u\n", e, cp->number_paths);

  static uint8_t out[64], in[64];
  for (size_t i = 0; i < sizeof out; ++i) out[i] = static_cast<uint8_t>(i * 5 + 1);
  const int we = buffer_request(g, fd, IOC_WRITE_BUFFER, IOC_WRITE_BUFFER_32, 2, sizeof out, out);
  const int re = buffer_request(g, fd, IOC_READ_BUFFER, IOC_READ_BUFFER_32, 2, sizeof in, in);
  std::printf("buffer %d %d same=%d\n", we, re, std::memcmp(out, in, sizeof in) == 0 ? 1 : 0);
  std::printf("bigcount %d\n",
              buffer_request(g, fd, IOC_READ_BUFFER, IOC_READ_BUFFER_32, 2, 0x1000000, in));

  driver_info_t* di = g.place<driver_info_t>();
  e = rc(mvn_ioctl(fd, IOC_DRIVER_INFO, di));
  std::printf("driver %d %s %s %s\n", e, di->name, di->os_release, di->arch);

  static uint8_t luns[64];
  e = report_luns(g, fd, sizeof luns, luns);
  std::printf("luns %d %u\n", e, unsigned(luns[0]) << 24 | luns[1] << 16 | luns[2] << 8 | luns[3]);
  std::printf("nolength %d\n", report_luns(g, fd, 0, luns));
  static uint8_t route[70];
  std::printf("maint %d\n", maint_in(g, fd, route));
  return mvn_close(fd) == 0 ? 0 : 1;
}
