// SCSI transport services: device and address records, buffers, packets,
// transport with one completion callback, capabilities, resets, probe, CDB
// set-up helpers, biowait/biodone and physio.
//
// An adapter (HBA) is a backend of this layer: a class derived from
// scsi_hba_tran.  The emulated adapter (emul/) is one; one over Linux SG_IO
// could be another.  The driver never knows which.
//
// The contract the driver relies on
// ---------------------------------
//  * scsi_transport(pkt) returns TRAN_ACCEPT when the adapter took the
//    packet; the adapter then calls pkt->pkt_comp(pkt) exactly once, from
//    the adapter's own context (a thread of the adapter, never the caller's
//    thread).  Any other return means the packet was not taken and no
//    completion follows.  A completed packet may be sent again: before the
//    adapter gets it, scsi_transport clears B_DONE of the packet's buffer,
//    so a biowait after each transport waits for that transport's own
//    completion.
//  * Packets to one target and LUN run in the order the adapter took them;
//    packets to different ones may run at the same time.
//  * scsi_transport refuses (TRAN_BADPKT) a packet without a CDB area, one
//    with bytes to move and no data address, and one whose data window
//    does not fit the consistent area it points into; a packet without an
//    adapter gets TRAN_FATAL_ERROR.
//  * The data window is taken from the packet's buffer at every transport:
//    bp->b_un.b_addr and bp->b_bcount, direction B_READ or B_WRITE from
//    bp->b_flags.  A buffer of b_bcount 0 moves no data.  So a driver may
//    change b_bcount (and the address) between transports of one packet.
//  * At completion the adapter sets pkt_reason, pkt_state, pkt_statistics,
//    pkt_resid (bytes of the window not transferred) and the status area.
//    It never touches bp->b_resid, b_error or B_ERROR: those are the
//    driver's (the completion routine decides them and calls biodone).
//  * With auto request sense enabled ("auto-rqsense" capability 1) and a
//    status area of at least sizeof(scsi_arq_status), a CHECK CONDITION is
//    followed by the adapter's own REQUEST SENSE: the status area then holds
//    a scsi_arq_status and pkt_state has STATE_ARQ_DONE.
//  * pkt_time is the command's timeout in seconds.  A pkt_time of 0 means
//    "no timeout of the driver's": the adapter's default timeout
//    (capability "default-timeout", 60 s unless set) applies, so a device
//    that never answers still completes with CMD_TIMEOUT.  Timeouts run on
//    the platform clock.
//  * FLAG_NOINTR asks the adapter to complete by polling: the completion
//    still runs once, but scsi_transport returns only after it ran.
//  * scsi_reset levels: RESET_TARGET 0, RESET_ALL 1 (the whole bus),
//    RESET_LUN 2.  A reset posts a unit attention (29/00 class) on the
//    devices it reaches, for every initiator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ddi/ddi.h"

// ---------------------------------------------------------------------------
// Buffers
// ---------------------------------------------------------------------------

constexpr int B_BUSY = 0x0001;
constexpr int B_DONE = 0x0002;
constexpr int B_ERROR = 0x0004;
constexpr int B_PHYS = 0x0010;
constexpr int B_READ = 0x0040;
constexpr int B_WRITE = 0x0100;

struct buf {
  int b_flags;
  size_t b_bcount;   // bytes to transfer
  ssize_t b_resid;   // bytes not transferred (set by the driver)
  int b_error;       // errno when B_ERROR
  union {
    caddr_t b_addr;  // kernel address of the data
  } b_un;
  dev_t b_edev;
  void* b_private;
  int (*b_iodone)(struct buf*);  // optional, called by biodone
  // Owned by the platform.
  size_t b_bufsize;   // allocated size of the consistent data area
  pthread_mutex_t b_lock;
  pthread_cond_t b_cv;
  caddr_t b_bufbase;  // the consistent data area (b_addr may move inside it)
  int b_bufowner;     // non-zero: scsi_alloc_consistent_buf made the header too
};

buf* getrbuf(int kmflag);  // a zero-filled buffer header without data
void freerbuf(buf* bp);
void bioinit(buf* bp);
void biofini(buf* bp);
int biowait(buf* bp);  // waits for B_DONE; returns b_error (or EIO with B_ERROR and no error)
// Sets B_DONE and wakes biowait.  A buffer with b_iodone set is handed to
// that routine instead (B_DONE untouched): it owns the completion from there.
void biodone(buf* bp);
void bioerror(buf* bp, int error);  // sets or clears B_ERROR and b_error
int geterror(buf* bp);

// ---------------------------------------------------------------------------
// Addresses, devices
// ---------------------------------------------------------------------------

class scsi_hba_tran;

struct scsi_address {
  scsi_hba_tran* a_hba_tran;
  uint16_t a_target;
  uint16_t a_lun;
};

constexpr size_t SCSI_INQ_LEN = 256;
struct scsi_device {
  scsi_address sd_address;
  dev_info_t* sd_dev;
  kmutex_t sd_mutex;
  uint8_t* sd_inq;    // INQUIRY data after scsi_probe (SCSI_INQ_LEN bytes), else NULL
  uint8_t* sd_sense;  // sense area the target driver points at its own buffer
  void* sd_private;   // the target driver's record
};

// scsi_probe results
constexpr int SCSIPROBE_EXISTS = 0;
constexpr int SCSIPROBE_NONEXISTENT = 1;
constexpr int SCSIPROBE_BUSY = 2;
constexpr int SCSIPROBE_NOMEM = 3;
constexpr int SCSIPROBE_FAILURE = 4;
constexpr int SCSIPROBE_NORESP = 5;
typedef int (*scsi_callback_t)(caddr_t);
constexpr scsi_callback_t NULL_FUNC = nullptr;
inline int scsi_sleep_func(caddr_t) { return 0; }
#define SLEEP_FUNC (&scsi_sleep_func)

// Sends INQUIRY (a device answers it whatever its state, unit attentions
// included) and fills sd_inq.  Returns SCSIPROBE_EXISTS when a device
// answered with GOOD status, whatever its qualifier and type (the caller
// checks those; 0x7F means no LUN).  No answer (a packet reason other than
// CMD_CMPLT) gives SCSIPROBE_NORESP; BUSY status or a busy adapter
// SCSIPROBE_BUSY; another status or a refused packet SCSIPROBE_FAILURE; no
// memory SCSIPROBE_NOMEM.  sd_inq is set only with SCSIPROBE_EXISTS.
int scsi_probe(scsi_device* devp, scsi_callback_t callback);
void scsi_unslave(scsi_device* devp);  // releases sd_inq

// ---------------------------------------------------------------------------
// Packets
// ---------------------------------------------------------------------------

// pkt_reason
constexpr uint8_t CMD_CMPLT = 0;
constexpr uint8_t CMD_INCOMPLETE = 1;
constexpr uint8_t CMD_DMA_DERR = 2;
constexpr uint8_t CMD_TRAN_ERR = 3;
constexpr uint8_t CMD_RESET = 4;
constexpr uint8_t CMD_ABORTED = 5;
constexpr uint8_t CMD_TIMEOUT = 6;
constexpr uint8_t CMD_DATA_OVR = 7;
constexpr uint8_t CMD_CMD_OVR = 8;
constexpr uint8_t CMD_STS_OVR = 9;
constexpr uint8_t CMD_DEV_GONE = 24;

// pkt_state
constexpr uint32_t STATE_GOT_BUS = 0x01;
constexpr uint32_t STATE_GOT_TARGET = 0x02;
constexpr uint32_t STATE_SENT_CMD = 0x04;
constexpr uint32_t STATE_XFERRED_DATA = 0x08;
constexpr uint32_t STATE_GOT_STATUS = 0x10;
constexpr uint32_t STATE_ARQ_DONE = 0x20;

// pkt_statistics
constexpr uint32_t STAT_DISCON = 0x01;
constexpr uint32_t STAT_SYNC = 0x02;
constexpr uint32_t STAT_PERR = 0x04;
constexpr uint32_t STAT_BUS_RESET = 0x08;
constexpr uint32_t STAT_DEV_RESET = 0x10;
constexpr uint32_t STAT_ABORTED = 0x20;
constexpr uint32_t STAT_TIMEOUT = 0x40;

// pkt_flags
constexpr uint32_t FLAG_NOINTR = 0x0001;
constexpr uint32_t FLAG_NODISCON = 0x0002;
constexpr uint32_t FLAG_NOPARITY = 0x0008;
constexpr uint32_t FLAG_HTAG = 0x1000;
constexpr uint32_t FLAG_OTAG = 0x2000;
constexpr uint32_t FLAG_STAG = 0x4000;
constexpr uint32_t FLAG_SILENT = 0x00010000;
constexpr uint32_t FLAG_SENSING = 0x00100000;
constexpr uint32_t FLAG_HEAD = 0x8000;

// scsi_init_pkt flags
constexpr int PKT_CONSISTENT = 0x0001;

// status byte values (first byte of the status area)
constexpr uint8_t STATUS_GOOD = 0x00;
constexpr uint8_t STATUS_CHECK = 0x02;
constexpr uint8_t STATUS_MET = 0x04;
constexpr uint8_t STATUS_BUSY = 0x08;
constexpr uint8_t STATUS_INTERMEDIATE = 0x10;
constexpr uint8_t STATUS_RESERVATION_CONFLICT = 0x18;
constexpr uint8_t STATUS_TERMINATED = 0x22;
constexpr uint8_t STATUS_QFULL = 0x28;
constexpr uint8_t STATUS_ACA_ACTIVE = 0x30;
constexpr uint8_t STATUS_TASK_ABORTED = 0x40;

constexpr size_t SENSE_LENGTH = 128;

// The auto request sense status block: 140 bytes.
struct scsi_arq_status {
  uint8_t sts_status;          // status of the command
  uint8_t sts_rqpkt_status;    // status of the REQUEST SENSE
  uint8_t sts_rqpkt_reason;    // its pkt_reason
  uint8_t sts_rqpkt_resid;     // sense bytes not transferred (of SENSE_LENGTH)
  uint32_t sts_rqpkt_state;
  uint32_t sts_rqpkt_statistics;
  uint8_t sts_sensedata[SENSE_LENGTH];
};
static_assert(sizeof(scsi_arq_status) == 140);
static_assert(offsetof(scsi_arq_status, sts_rqpkt_state) == 4);
static_assert(offsetof(scsi_arq_status, sts_sensedata) == 12);

struct scsi_pkt {
  void* pkt_ha_private;           // the adapter's
  scsi_address pkt_address;
  void* pkt_private;              // the target driver's
  void (*pkt_comp)(scsi_pkt*);    // completion routine
  uint32_t pkt_flags;
  int pkt_time;                   // seconds; 0: the adapter's default
  uint8_t* pkt_scbp;              // status area (pkt_scblen bytes)
  uint8_t* pkt_cdbp;              // CDB area (pkt_cdblen bytes)
  ssize_t pkt_resid;
  uint32_t pkt_state;
  uint32_t pkt_statistics;
  uint8_t pkt_reason;
  // Set by scsi_init_pkt.
  int pkt_cdblen;
  int pkt_scblen;
  buf* pkt_bp;                    // bound buffer (may be NULL: no data)
};

// Allocates a buffer with a consistent (DMA-able) data area of `datalen`
// bytes (b_bcount = datalen, zero-filled, b_flags = bflags).  With `bp`
// given, the area is attached to that header, which stays the caller's.
// NULL on failure, with nothing allocated.
buf* scsi_alloc_consistent_buf(scsi_address* ap, buf* bp, size_t datalen, uint_t bflags,
                               scsi_callback_t callback, caddr_t arg);
void scsi_free_consistent_buf(buf* bp);

// Allocates a packet bound to `bp` (may be NULL), with zeroed CDB and status
// areas of cmdlen and statuslen bytes.  `pkt` must be NULL (packets are not
// re-bound here).  NULL on failure.
scsi_pkt* scsi_init_pkt(scsi_address* ap, scsi_pkt* pkt, buf* bp, int cmdlen, int statuslen,
                        int privatelen, int flags, scsi_callback_t callback, caddr_t arg);
void scsi_destroy_pkt(scsi_pkt* pkt);

constexpr int TRAN_ACCEPT = 1;
constexpr int TRAN_BUSY = 0;
constexpr int TRAN_BADPKT = -1;
constexpr int TRAN_FATAL_ERROR = -2;
int scsi_transport(scsi_pkt* pkt);

// CDB set-up: opcode, address and count in the group's layout (group 0:
// 21-bit address, count <= 255; groups 1/2: 32-bit address, 16-bit count;
// group 5: 32-bit address and count; group 4: 64-bit address, 32-bit count).
// Returns 1, or 0 when the group cannot hold the values or is not a
// standard group (3, 6, 7).
int scsi_setup_cdb(uint8_t* cdbp, uint8_t cmd, uint_t addr, uint_t cnt, uint_t othr_cdb_data);
// The sequential-access 6-byte CDB: opcode, fixed bit in byte 1 bit 0,
// 24-bit count in bytes 2-4; pkt_flags := flags.
void makecom_g0_s(scsi_pkt* pkt, scsi_device* devp, int flags, int cmd, int cnt, int fixbit);

// ---------------------------------------------------------------------------
// Capabilities and resets
// ---------------------------------------------------------------------------

// whom: 1 this target, 0 the whole adapter.  -1 when the capability is not
// defined; scsi_ifsetcap returns 1 when set, 0 when refused, -1 undefined.
int scsi_ifgetcap(scsi_address* ap, const char* cap, int whom);
int scsi_ifsetcap(scsi_address* ap, const char* cap, int value, int whom);

constexpr int RESET_TARGET = 0;
constexpr int RESET_ALL = 1;
constexpr int RESET_LUN = 2;
int scsi_reset(scsi_address* ap, int level);  // 1 on success, 0 on failure

// ---------------------------------------------------------------------------
// Physical I/O
// ---------------------------------------------------------------------------

// Cuts the transfer described by `uio` into pieces: for each piece
// bp->b_bcount is set to what is left of the current iovec and `mincnt`
// clamps it; a clamp to 0 fails with the error `mincnt` marked on the
// buffer, or, without one, ends the transfer (0) once a piece has moved
// data and fails with EINVAL before any has.  For a caller in user space
// (UIO_USERSPACE) each piece's data is staged in a kernel buffer (copied
// in from the caller before a write, out after a read; a failed copy gives
// EFAULT); a kernel uio (UIO_SYSSPACE) is used in place.  The piece is
// handed to `strategy` and physio waits for it (biowait).  It stops at the
// first piece with an error or a residual, and returns that error (0 for
// none); the uio is advanced by the bytes moved (the piece less b_resid).
// `rw` is B_READ or B_WRITE.  `bp` may be NULL (physio allocates its own
// header).
int physio(int (*strategy)(buf*), buf* bp, dev_t dev, int rw, void (*mincnt)(buf*), uio* uiop);
void minphys(buf* bp);  // the platform's clamp (maxphys, 1 MiB)
extern size_t maxphys;

// ---------------------------------------------------------------------------
// Names (for trace lines)
// ---------------------------------------------------------------------------

// Opcode name from a table of 256 entries indexed by opcode (entries may be
// NULL); "<unknown>" when none.
const char* scsi_cname(uint8_t cmd, const char* const* cmdvec);
const char* scsi_rname(uint8_t reason);   // "cmplt", "incomplete", ...
const char* scsi_sname(uint8_t status);   // "good", "check condition", ...
const char* scsi_dname(int dtype);        // "Direct Access", "Sequential Access", ...

// ---------------------------------------------------------------------------
// The adapter backend
// ---------------------------------------------------------------------------

class scsi_hba_tran {
 public:
  virtual ~scsi_hba_tran() = default;
  // Takes the packet (TRAN_ACCEPT) or refuses it.  See the contract above.
  virtual int tran_start(scsi_pkt* pkt) = 0;
  virtual int tran_getcap(const scsi_address* ap, const std::string& cap, int whom) = 0;
  virtual int tran_setcap(const scsi_address* ap, const std::string& cap, int value, int whom) = 0;
  virtual int tran_reset(const scsi_address* ap, int level) = 0;
  // Identity of the adapter in the device tree.
  virtual const char* tran_driver_name() const = 0;
  virtual int tran_instance() const = 0;
};
