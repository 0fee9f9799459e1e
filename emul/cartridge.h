// A tape cartridge kept in files, so that a tape written survives a restart
// of the process that emulates the drive.
//
// Each cartridge is a directory under the library's state directory, named
// after the cartridge's volume name (only [A-Za-z0-9_-]; other characters
// become '_'), with three files:
//   meta   32 bytes: "MIRVTAPE", format version (u32), flags (u32, bit 0
//          write protected), capacity in bytes (u64), early-warning size in
//          bytes (u64); all little-endian.
//   data   the block payloads, back to back, in tape order.
//   index  one 16-byte little-endian record per object in tape order: type
//          (u8: 1 data block, 2 filemark), flags (u8: bit 0 the block's last
//          4 bytes are its protection information, a CRC32C of the bytes
//          before them), 2 bytes zero, size (u32), offset of the payload in
//          the data file (u64).  End of data is the end of the index.
// A cartridge formatted into partitions keeps partition 0 in these files
// and partition k (from 1) as a cartridge of its own, with the same three
// files, in the subdirectory "p<k>" of its directory: the partitions are
// the consecutive p1, p2, ... that exist.  Each partition has its own end
// of data and capacity.
// A write at a position first cuts the index and the data file there, then
// writes the payload and then its index records, each with write(2): an
// object is on the tape once its index record is, so nothing acknowledged is
// lost when the process is killed, and payload bytes past the last index
// record (a write cut short) are dropped at the next open.  A cartridge whose
// files do not agree (a short index record, a payload beyond the data file,
// an unknown version) is refused with an error; nothing is guessed.  A
// cartridge has one holder at a time (a lock on its index): a second open,
// from this process or another, is refused while the first holds it.
//
// A cartridge may instead be kept in memory (Params::storage): the same
// objects and the same behaviour, without files, lock or persistence; its
// contents last as long as the object.  It serves measurements where the
// file system would be the limit.
//
// Capacity counts payload bytes only; a filemark costs nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace emul {

class Cartridge {
 public:
  enum class Storage : uint8_t { Files, Memory };
  struct Params {
    uint64_t capacity = 16ull << 30;
    uint64_t early_warning = 64ull << 20;  // early warning this far before the end
    bool write_protected = false;
    Storage storage = Storage::Files;
  };
  enum class Kind : uint8_t { Block = 1, Filemark = 2 };
  struct Object {
    Kind kind;
    uint32_t size;
    uint64_t offset;
    bool protection = false;  // a block whose last 4 bytes are its CRC32C
  };
  static constexpr uint32_t FORMAT_VERSION = 1;
  static constexpr size_t INDEX_RECORD = 16;
  static constexpr size_t META_SIZE = 32;

  // Opens the cartridge `name` under `state_dir` (made when missing), or
  // creates it with `params` when it does not exist.  nullptr with `error`
  // set when it cannot be opened.  With Storage::Memory a new empty
  // cartridge is made in memory and `state_dir` is not touched.
  static std::unique_ptr<Cartridge> open(const std::string& state_dir, std::string_view name,
                                         const Params& params, std::string* error);
  static std::string sanitise(std::string_view name);

  ~Cartridge();
  Cartridge(const Cartridge&) = delete;
  Cartridge& operator=(const Cartridge&) = delete;

  const std::string& name() const { return name_; }
  const std::string& dir() const { return dir_; }  // empty when in memory
  bool in_memory() const { return memory_ != nullptr; }
  uint64_t capacity() const { return params_.capacity; }
  uint64_t early_warning_point() const { return params_.capacity - params_.early_warning; }
  bool write_protected() const { return params_.write_protected; }
  int set_write_protected(bool wp);  // 0 or an errno

  // Objects (blocks and filemarks) in tape order; position p lies before
  // object p, position objects() is end of data.
  size_t objects() const { return index_.size(); }
  const Object& object(size_t i) const { return index_[i]; }
  uint64_t offset_at(size_t pos) const;  // payload bytes before position pos
  uint64_t used() const { return offset_at(objects()); }
  uint64_t filemarks_before(size_t pos) const;
  size_t filemarks() const { return filemarks_.size(); }
  size_t filemark_position(size_t k) const { return filemarks_[k]; }  // k-th filemark, from 0

  // Reads the payload of `count` consecutive objects from `first` into
  // `out`, at most out.size() bytes.  0 or an errno.
  int read(size_t first, size_t count, std::span<uint8_t> out) const;
  // Writes at position `pos` (what follows is cut off): `count` blocks of
  // `block_size` bytes taken from `data`, or `count` filemarks.  0 or an
  // errno; on failure nothing of this write is on the tape.
  // `protection`: each block ends in its protection information.
  int write_blocks(size_t pos, std::span<const uint8_t> data, uint32_t block_size, size_t count,
                   bool protection = false);
  int write_filemarks(size_t pos, size_t count);
  // Erases from position `pos` on: end of data is there.  0 or an errno.
  int erase(size_t pos);
  // Flushes what was written since the last commit to stable storage (in
  // memory: nothing to do), every partition's.  0 or an errno.
  int commit();

  // Partitions: partition 0 is this cartridge.
  size_t partitions() const { return 1 + parts_.size(); }
  Cartridge& partition(size_t k) { return k == 0 ? *this : *parts_[k - 1]; }
  // Formats the cartridge into capacities.size() partitions (at least one)
  // of those capacities in bytes, all empty; partitions beyond them go.
  // 0 or an errno (the cartridge may then hold fewer partitions, each
  // empty).
  int format(std::span<const uint64_t> capacities);

  // The flush of one file or directory (0 or an errno); nullptr: the
  // system's (fdatasync).  For tests; returns the previous one.
  using SyncFn = int (*)(int fd);
  static SyncFn set_sync(SyncFn fn);

 private:
  class Memory;
  Cartridge();
  bool load(std::string* error);
  int cut(size_t pos);
  // Appends `count` objects of `kind` and `size` whose payload is `data`.
  int append(std::span<const uint8_t> data, Kind kind, uint32_t size, size_t count,
             bool protection = false);
  // The payload and the index records, in the files or in memory.
  int put_payload(uint64_t off, std::span<const uint8_t> data);
  int get_payload(uint64_t off, std::span<uint8_t> out) const;
  int cut_payload(uint64_t off);
  int put_records(size_t at, std::span<const uint8_t> records);
  int cut_records(size_t at);

  std::string name_, dir_;
  Params params_;
  int data_fd_ = -1;
  int index_fd_ = -1;
  std::unique_ptr<Memory> memory_;  // the payload of a cartridge in memory
  std::vector<std::unique_ptr<Cartridge>> parts_;  // partitions 1, 2, ...
  // Sets the capacity (the early warning stays within it).
  int set_capacity(uint64_t capacity);
  bool open_partitions(std::string* error);
  std::vector<Object> index_;
  std::vector<size_t> filemarks_;  // positions of the filemarks, ascending
  std::vector<uint8_t> records_;   // index records of one append, kept for reuse
  bool dirty_ = false;             // files changed since the last commit
  bool new_dir_ = false;           // the cartridge's directory was made since
};

}  // namespace emul
