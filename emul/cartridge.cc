#include "emul/cartridge.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "emul/bytes.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace emul {
namespace {

constexpr char kMagic[8] = {'M', 'I', 'R', 'V', 'T', 'A', 'P', 'E'};
constexpr uint32_t kFlagWriteProtected = 1;

int write_all(int fd, const uint8_t* p, size_t n, uint64_t off) {
  while (n > 0) {
    ssize_t w = pwrite(fd, p, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<size_t>(w);
    off += static_cast<uint64_t>(w);
  }
  return 0;
}

int read_all(int fd, uint8_t* p, size_t n, uint64_t off) {
  while (n > 0) {
    ssize_t r = pread(fd, p, n, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) return EIO;  // the data file is shorter than its index says
    p += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return 0;
}

std::array<uint8_t, Cartridge::META_SIZE> encode_meta(const Cartridge::Params& p) {
  std::array<uint8_t, Cartridge::META_SIZE> m{};
  std::memcpy(m.data(), kMagic, sizeof kMagic);
  std::span<uint8_t> s(m);
  put_le(s.subspan(8, 4), Cartridge::FORMAT_VERSION);
  put_le(s.subspan(12, 4), p.write_protected ? kFlagWriteProtected : 0);
  put_le(s.subspan(16, 8), p.capacity);
  put_le(s.subspan(24, 8), p.early_warning);
  return m;
}

constexpr uint8_t kRecordProtection = 0x01;  // index record byte 1

std::array<uint8_t, Cartridge::INDEX_RECORD> encode_record(const Cartridge::Object& o) {
  std::array<uint8_t, Cartridge::INDEX_RECORD> r{};
  r[0] = static_cast<uint8_t>(o.kind);
  r[1] = o.protection ? kRecordProtection : 0;
  put_le(std::span(r).subspan(4, 4), o.size);
  put_le(std::span(r).subspan(8, 8), o.offset);
  return r;
}

constinit std::atomic<Cartridge::SyncFn> g_sync{nullptr};

// Flushes one file (or directory) to stable storage.
int sync_fd(int fd) {
  if (Cartridge::SyncFn hook = g_sync.load(std::memory_order_acquire)) return hook(fd);
  return fdatasync(fd) == 0 ? 0 : errno;
}

int sync_path(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = sync_fd(fd);
  close(fd);
  return rc;
}

// Replaces the meta file in one step (write a new one, flush it, rename it
// over, flush the directory).
int store_meta(const std::string& dir, const Cartridge::Params& p) {
  std::string tmp = dir + "/meta.new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  auto m = encode_meta(p);
  int rc = write_all(fd, m.data(), m.size(), 0);
  if (rc == 0) rc = sync_fd(fd);
  close(fd);
  if (rc == 0 && rename(tmp.c_str(), (dir + "/meta").c_str()) != 0) rc = errno;
  if (rc != 0) unlink(tmp.c_str());
  if (rc == 0) rc = sync_path(dir);
  return rc;
}

int make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return 0;
  return errno;
}

std::string why(const std::string& what, int err) { return what + ": " + std::strerror(err); }

bool fail(std::string* error, std::string message) {
  *error = std::move(message);
  return false;
}

// Copies a block into cartridge memory.  What is written to a tape is not
// read again soon, so large copies bypass the cache (streaming stores): the
// destination is not read in first, which halves the time of the copy.
void copy_to_tape(uint8_t* dst, const uint8_t* src, size_t n) {
#if defined(__SSE2__)
  constexpr size_t kStreamFrom = 16 << 10;  // below this the cache does no harm
  if (n >= kStreamFrom) {
    const size_t head = (16 - reinterpret_cast<uintptr_t>(dst) % 16) % 16;
    std::memcpy(dst, src, head);
    dst += head;
    src += head;
    n -= head;
    for (; n >= 64; n -= 64, dst += 64, src += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48));
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst), a);
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 32), c);
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 48), d);
    }
    _mm_sfence();  // ordered before whatever tells another thread the block is there
  }
#endif
  std::memcpy(dst, src, n);
}

}  // namespace

// The payload of a cartridge in memory: fixed-size chunks of their own
// mappings, allocated as the tape grows, so a long tape is never moved to
// grow it.  Chunks a cut gives back are kept for the next write over that
// stretch of tape, which then finds its memory ready.
//
// Memory not touched yet costs far more to write than the copy (the kernel
// finds and clears each page), so it is populated ahead, off the writer's
// path: while the tape may grow, a helper thread keeps one spare chunk
// populated for the write that reaches the end of the last chunk.  A write
// that gets there first populates what it needs itself, in steps of
// kPopulate (one call instead of a fault per page).
//
// Small pages, not huge ones: a huge page has to come from a block of free
// memory of its own size, which on a virtual machine is mostly memory the
// hypervisor has not backed yet; its first touch measured 250 to 320 MB/s
// (small pages populated in steps: 1.9 GB/s alone, 8.9 GB/s eight at once).
class Cartridge::Memory {
 public:
  static constexpr size_t kChunk = 64u << 20;
  static constexpr size_t kPopulate = 2u << 20;

  explicit Memory(uint64_t capacity)
      : limit_(static_cast<size_t>(std::max<uint64_t>(1, (capacity + kChunk - 1) / kChunk))) {}
  ~Memory() {
    {
      std::lock_guard g(lock_);
      stopping_ = true;
      wanted_.notify_all();
    }
    if (helper_.joinable()) helper_.join();
    for (const Chunk& c : chunks_) munmap(c.base, kChunk);
    for (const Chunk& c : spare_) munmap(c.base, kChunk);
  }
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  int write(uint64_t off, std::span<const uint8_t> data) {
    while (!data.empty()) {
      const size_t c = static_cast<size_t>(off / kChunk), in = static_cast<size_t>(off % kChunk);
      if (c == chunks_.size() && !grow()) return ENOMEM;
      const size_t n = std::min(data.size(), kChunk - in);
      Chunk& chunk = chunks_[c];
      if (in + n > chunk.populated) {
        const size_t to = std::min(kChunk, (in + n + kPopulate - 1) / kPopulate * kPopulate);
        populate(chunk, to);
      }
      copy_to_tape(chunk.base + in, data.data(), n);
      data = data.subspan(n);
      off += n;
    }
    return 0;
  }
  int read(uint64_t off, std::span<uint8_t> out) const {
    while (!out.empty()) {
      const size_t c = static_cast<size_t>(off / kChunk), in = static_cast<size_t>(off % kChunk);
      if (c >= chunks_.size()) return EIO;
      const size_t n = std::min(out.size(), kChunk - in);
      std::memcpy(out.data(), chunks_[c].base + in, n);
      out = out.subspan(n);
      off += n;
    }
    return 0;
  }
  // The chunks that lie wholly past `end` go to the spares.
  void cut(uint64_t end) {
    const size_t keep = static_cast<size_t>((end + kChunk - 1) / kChunk);
    std::lock_guard g(lock_);
    while (chunks_.size() > keep) {
      spare_.push_back(chunks_.back());
      chunks_.pop_back();
    }
  }

 private:
  struct Chunk {
    uint8_t* base = nullptr;
    size_t populated = 0;  // bytes from the start known to be in memory
  };

  static Chunk map_chunk() {
    void* p = mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? Chunk{} : Chunk{static_cast<uint8_t*>(p), 0};
  }
  // A refusal (an older kernel, no memory now) costs only speed: the copy
  // faults the pages in, or fails as it would have.
  static void populate(Chunk& c, size_t to) {
    if (madvise(c.base + c.populated, to - c.populated, MADV_POPULATE_WRITE) == 0) c.populated = to;
  }

  bool grow() {
    Chunk next;
    {
      std::lock_guard g(lock_);
      if (!spare_.empty()) {
        next = spare_.back();
        spare_.pop_back();
      }
      // One chunk ready ahead while the tape may grow past this one.
      if (spare_.empty() && chunks_.size() + 1 < limit_) ask_helper();
    }
    if (next.base == nullptr && (next = map_chunk()).base == nullptr) return false;
    chunks_.push_back(next);
    return true;
  }
  // With lock_ held.
  void ask_helper() {
    if (!helper_.joinable()) {
      try {
        helper_ = std::thread([this] { prepare(); });
      } catch (const std::system_error&) {
        return;  // no helper: the writer populates for itself
      }
    }
    want_spare_ = true;
    wanted_.notify_one();
  }
  void prepare() {
    std::unique_lock g(lock_);
    for (;;) {
      wanted_.wait(g, [&] { return stopping_ || want_spare_; });
      if (stopping_) return;
      want_spare_ = false;
      g.unlock();
      Chunk c = map_chunk();
      // In steps: a populate holds the process's mapping lock, which every
      // other cartridge's mmap waits for.
      for (size_t to = kPopulate; c.base != nullptr && to <= kChunk && !stopping_; to += kPopulate) {
        populate(c, to);
        if (c.populated != to) break;  // refused: the writer faults the rest in
      }
      g.lock();
      if (c.base != nullptr) spare_.insert(spare_.begin(), c);  // used after those a cut gave back
    }
  }

  const size_t limit_;       // chunks the capacity needs
  std::vector<Chunk> chunks_;  // the tape's, in order (only the writer changes the list)
  std::mutex lock_;            // the spares and the helper's orders
  std::condition_variable wanted_;
  std::vector<Chunk> spare_;
  bool want_spare_ = false;
  std::atomic<bool> stopping_{false};
  std::thread helper_;
};

Cartridge::Cartridge() = default;

std::string Cartridge::sanitise(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return s;
}

std::unique_ptr<Cartridge> Cartridge::open(const std::string& state_dir, std::string_view name,
                                           const Params& params, std::string* error) {
  std::unique_ptr<Cartridge> c(new Cartridge);
  c->name_ = sanitise(name);
  c->params_ = params;
  if (c->name_.empty()) {
    *error = "cartridge name is empty";
    return nullptr;
  }
  if (params.early_warning > params.capacity) {
    *error = "cartridge " + c->name_ + ": early-warning size beyond its capacity";
    return nullptr;
  }
  if (params.storage == Storage::Memory) {
    c->memory_.reset(new (std::nothrow) Memory(params.capacity));
    if (c->memory_ == nullptr) {
      *error = "cartridge " + c->name_ + ": no memory";
      return nullptr;
    }
    return c;
  }
  c->dir_ = state_dir + "/" + c->name_;
  if (!c->load(error) || !c->open_partitions(error)) return nullptr;
  return c;
}

// The partitions that exist: p1, p2, ... as long as each has its meta file.
bool Cartridge::open_partitions(std::string* error) {
  for (size_t k = 1;; ++k) {
    const std::string name = "p" + std::to_string(k);
    if (access((dir_ + "/" + name + "/meta").c_str(), F_OK) != 0) return true;
    std::unique_ptr<Cartridge> p = open(dir_, name, params_, error);
    if (p == nullptr) return false;
    parts_.push_back(std::move(p));
  }
}

int Cartridge::set_capacity(uint64_t capacity) {
  Params p = params_;
  p.capacity = capacity;
  p.early_warning = std::min(p.early_warning, capacity / 2);
  if (memory_ == nullptr)
    if (int rc = store_meta(dir_, p); rc != 0) return rc;
  params_ = p;
  return 0;
}

int Cartridge::format(std::span<const uint64_t> capacities) {
  if (capacities.empty()) return EINVAL;
  // Partitions beyond the new ones go, the last first.
  while (parts_.size() >= capacities.size()) {
    const std::string dir = parts_.back()->dir_;
    parts_.pop_back();  // closes its files
    std::error_code ec;
    if (!dir.empty() && std::filesystem::remove_all(dir, ec) == static_cast<std::uintmax_t>(-1))
      return ec.value();
  }
  for (size_t k = 0; k < capacities.size(); ++k) {
    if (k > parts_.size()) {
      Params p = params_;
      p.capacity = capacities[k];
      p.early_warning = std::min(params_.early_warning, capacities[k] / 2);
      std::string error;
      std::unique_ptr<Cartridge> c = open(dir_, "p" + std::to_string(k), p, &error);
      if (c == nullptr) return EIO;
      parts_.push_back(std::move(c));
    }
    Cartridge& part = partition(k);
    if (int rc = part.erase(0); rc != 0) return rc;
    if (int rc = part.set_capacity(capacities[k]); rc != 0) return rc;
  }
  dirty_ = true;
  return commit();
}

Cartridge::~Cartridge() {
  commit();
  if (data_fd_ >= 0) close(data_fd_);
  if (index_fd_ >= 0) close(index_fd_);
}

bool Cartridge::load(std::string* error) {
  const std::string label = "cartridge " + name_;
  std::string parent = dir_.substr(0, dir_.rfind('/'));
  if (int rc = make_dir(parent); rc != 0) return fail(error, why(label + ": " + parent, rc));
  if (int rc = make_dir(dir_); rc != 0) return fail(error, why(label + ": " + dir_, rc));

  int oflags = O_RDWR | O_CREAT | O_CLOEXEC;
  data_fd_ = ::open((dir_ + "/data").c_str(), oflags, 0644);
  if (data_fd_ < 0) return fail(error, why(label + ": data file", errno));
  index_fd_ = ::open((dir_ + "/index").c_str(), oflags, 0644);
  if (index_fd_ < 0) return fail(error, why(label + ": index file", errno));
  // One holder at a time: two drives writing one cartridge would mix it up.
  if (flock(index_fd_, LOCK_EX | LOCK_NB) != 0)
    return fail(error, errno == EWOULDBLOCK ? label + " is in use" : why(label + ": lock", errno));
  std::string meta = dir_ + "/meta";
  if (access(meta.c_str(), F_OK) != 0) {
    // A cartridge is made once its meta file exists: files left by a
    // creation that was cut short are made again.
    if (ftruncate(data_fd_, 0) != 0 || ftruncate(index_fd_, 0) != 0)
      return fail(error, why(label + ": truncate", errno));
    if (int rc = store_meta(dir_, params_); rc != 0)
      return fail(error, why(label + ": meta file", rc));
    new_dir_ = true;  // its entry in the state directory goes with the first commit
    return true;
  }

  // The meta file.
  std::array<uint8_t, META_SIZE + 1> m{};
  int mfd = ::open(meta.c_str(), O_RDONLY | O_CLOEXEC);
  if (mfd < 0) return fail(error, why(label + ": meta file", errno));
  ssize_t got = pread(mfd, m.data(), m.size(), 0);
  close(mfd);
  std::span<const uint8_t> ms(m);
  if (got != static_cast<ssize_t>(META_SIZE) || std::memcmp(m.data(), kMagic, sizeof kMagic) != 0)
    return fail(error, label + ": meta file is not a cartridge header");
  uint32_t version = static_cast<uint32_t>(get_le(ms.subspan(8, 4)));
  if (version != FORMAT_VERSION)
    return fail(error, label + ": unknown format version " + std::to_string(version));
  params_.write_protected = (get_le(ms.subspan(12, 4)) & kFlagWriteProtected) != 0;
  params_.capacity = get_le(ms.subspan(16, 8));
  params_.early_warning = get_le(ms.subspan(24, 8));
  if (params_.early_warning > params_.capacity)
    return fail(error, label + ": early-warning size beyond its capacity");

  // The index, checked against the data file.
  struct stat ist, dst;
  if (fstat(index_fd_, &ist) != 0 || fstat(data_fd_, &dst) != 0)
    return fail(error, why(label + ": stat", errno));
  uint64_t isize = static_cast<uint64_t>(ist.st_size);
  if (isize % INDEX_RECORD != 0)
    return fail(error, label + ": short index record at the end of the index");
  constexpr size_t kChunk = 4096;  // records read at a time
  std::vector<uint8_t> raw(kChunk * INDEX_RECORD);
  uint64_t end = 0;
  size_t count = static_cast<size_t>(isize / INDEX_RECORD);
  index_.reserve(count);
  for (size_t first = 0; first < count; first += kChunk) {
    size_t n = std::min(kChunk, count - first);
    if (int rc = read_all(index_fd_, raw.data(), n * INDEX_RECORD, first * INDEX_RECORD); rc != 0)
      return fail(error, why(label + ": index file", rc));
    for (size_t j = 0; j < n; ++j) {
      std::span<const uint8_t> r(raw.data() + j * INDEX_RECORD, INDEX_RECORD);
      Object o{static_cast<Kind>(r[0]), static_cast<uint32_t>(get_le(r.subspan(4, 4))),
               get_le(r.subspan(8, 8)), (r[1] & kRecordProtection) != 0};
      // Named only when refused: a long tape has millions of records.
      auto at = [&] { return label + ": index record " + std::to_string(first + j); };
      bool known = o.kind == Kind::Block || o.kind == Kind::Filemark;
      bool flags = (r[1] & ~kRecordProtection) == 0 && (o.kind == Kind::Block || r[1] == 0);
      if (!known || !flags || r[2] != 0 || r[3] != 0)
        return fail(error, at() + " has an unknown type");
      if (o.kind == Kind::Filemark && o.size != 0)
        return fail(error, at() + ": filemark with a size");
      if (o.offset != end) return fail(error, at() + ": offset out of sequence");
      end += o.size;
      if (end > static_cast<uint64_t>(dst.st_size))
        return fail(error, at() + ": payload beyond the end of the data file");
      if (o.kind == Kind::Filemark) filemarks_.push_back(index_.size());
      index_.push_back(o);
    }
  }
  // Payload bytes past the last record belong to a write that was never
  // acknowledged.
  if (static_cast<uint64_t>(dst.st_size) > end && ftruncate(data_fd_, static_cast<off_t>(end)) != 0)
    return fail(error, why(label + ": data file", errno));
  return true;
}

int Cartridge::set_write_protected(bool wp) {
  Params p = params_;
  p.write_protected = wp;
  if (memory_ == nullptr)
    if (int rc = store_meta(dir_, p); rc != 0) return rc;
  params_ = p;
  return 0;
}

int Cartridge::commit() {
  for (const std::unique_ptr<Cartridge>& p : parts_)
    if (int rc = p->commit(); rc != 0) return rc;
  if (memory_ != nullptr || (!dirty_ && !new_dir_)) return 0;
  // The payload before the index: no record may name payload that did not
  // reach the medium.
  if (int rc = sync_fd(data_fd_); rc != 0) return rc;
  if (int rc = sync_fd(index_fd_); rc != 0) return rc;
  if (new_dir_) {
    if (int rc = sync_path(dir_.substr(0, dir_.rfind('/'))); rc != 0) return rc;
    new_dir_ = false;
  }
  dirty_ = false;
  return 0;
}

Cartridge::SyncFn Cartridge::set_sync(SyncFn fn) { return g_sync.exchange(fn); }

uint64_t Cartridge::offset_at(size_t pos) const {
  if (pos >= index_.size())
    return index_.empty() ? 0 : index_.back().offset + index_.back().size;
  return index_[pos].offset;
}

uint64_t Cartridge::filemarks_before(size_t pos) const {
  return static_cast<uint64_t>(std::lower_bound(filemarks_.begin(), filemarks_.end(), pos) -
                               filemarks_.begin());
}

int Cartridge::read(size_t first, size_t count, std::span<uint8_t> out) const {
  if (first + count > index_.size()) return EINVAL;
  if (count == 0) return 0;
  uint64_t begin = index_[first].offset;
  uint64_t bytes = offset_at(first + count) - begin;
  return get_payload(begin, out.first(static_cast<size_t>(std::min<uint64_t>(bytes, out.size()))));
}

int Cartridge::put_payload(uint64_t off, std::span<const uint8_t> data) {
  if (memory_ != nullptr) return memory_->write(off, data);
  dirty_ = true;
  return write_all(data_fd_, data.data(), data.size(), off);
}

int Cartridge::get_payload(uint64_t off, std::span<uint8_t> out) const {
  if (memory_ != nullptr) return memory_->read(off, out);
  return read_all(data_fd_, out.data(), out.size(), off);
}

int Cartridge::cut_payload(uint64_t off) {
  if (memory_ != nullptr) {
    memory_->cut(off);
    return 0;
  }
  dirty_ = true;
  return ftruncate(data_fd_, static_cast<off_t>(off)) != 0 ? errno : 0;
}

int Cartridge::put_records(size_t at, std::span<const uint8_t> records) {
  if (memory_ != nullptr) return 0;
  dirty_ = true;
  return write_all(index_fd_, records.data(), records.size(), at * INDEX_RECORD);
}

int Cartridge::cut_records(size_t at) {
  if (memory_ != nullptr) return 0;
  dirty_ = true;
  return ftruncate(index_fd_, static_cast<off_t>(at * INDEX_RECORD)) != 0 ? errno : 0;
}

int Cartridge::cut(size_t pos) {
  if (pos >= index_.size()) return 0;
  // The index first: once it is cut, the objects after pos are gone.
  if (int rc = cut_records(pos); rc != 0) return rc;
  uint64_t off = offset_at(pos);
  index_.resize(pos);
  filemarks_.erase(std::lower_bound(filemarks_.begin(), filemarks_.end(), pos), filemarks_.end());
  return cut_payload(off);
}

int Cartridge::append(std::span<const uint8_t> data, Kind kind, uint32_t size, size_t count,
                      bool protection) {
  const uint64_t start = used();
  if (int rc = put_payload(start, data); rc != 0) return rc;
  const size_t at = index_.size();
  if (memory_ == nullptr) {
    records_.resize(count * INDEX_RECORD);
    for (size_t i = 0; i < count; ++i) {
      auto r = encode_record({kind, size, start + uint64_t{size} * i, protection});
      std::memcpy(records_.data() + i * INDEX_RECORD, r.data(), r.size());
    }
    if (int rc = put_records(at, records_); rc != 0) {
      // Take back a partial record so the index stays whole.
      if (int cut_rc = cut_records(at); cut_rc != 0) return cut_rc;
      return rc;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (kind == Kind::Filemark) filemarks_.push_back(index_.size());
    index_.push_back({kind, size, start + uint64_t{size} * i, protection});
  }
  return 0;
}

int Cartridge::write_blocks(size_t pos, std::span<const uint8_t> data, uint32_t block_size,
                            size_t count, bool protection) {
  if (pos > index_.size() || data.size() < static_cast<uint64_t>(block_size) * count) return EINVAL;
  if (protection && block_size < 4) return EINVAL;
  if (int rc = cut(pos); rc != 0) return rc;
  return append(data.first(static_cast<size_t>(block_size) * count), Kind::Block, block_size, count,
                protection);
}

int Cartridge::erase(size_t pos) { return pos > index_.size() ? EINVAL : cut(pos); }

int Cartridge::write_filemarks(size_t pos, size_t count) {
  if (pos > index_.size()) return EINVAL;
  if (int rc = cut(pos); rc != 0) return rc;
  return append({}, Kind::Filemark, 0, count);
}

}  // namespace emul
