// Storing drive dumps and pruning the dump directory.
#include "wex/dump.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "host/spawn.h"
#include "wex/log.h"
#include "wex/node.h"
#include "wex/options.h"

namespace wex {

// Nonzero after a dump could not be fetched or written. While it is set, get_dump keeps file_name,
// so the next attempt truncates and reuses that file instead of leaving another partial one; a
// stored dump clears it.
int space_warning = 0;
// The path of the current dump, kept between calls for such a retry and read by compress_dump.
std::string file_name;

namespace {

constexpr std::string_view kDumpPrefix = "Mirvane.";

// A dump file found while pruning.
struct DumpFileRecord {
  std::string name;
  std::string serial;
  struct tm broken_down_time {};
  time_t time = 0;
};

// The words of a command line (blank-separated).
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  for (size_t at = 0; (at = text.find_first_not_of(" \t", at)) != std::string_view::npos;) {
    // min turns "no further blank" into the end of the text. Quotes have no special meaning: "gzip
    // -9" gives two words, and a quoted blank would still split.
    const size_t end = std::min(text.find_first_of(" \t", at), text.size());
    out.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// Writes all of `bytes`: 0 or the errno.
int write_all(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing becomes EIO, so the loop cannot spin.
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// The dump directory's usage in kilobytes (du -sk), or -1.
int disk_usage() {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  host::SpawnOptions o;
  o.out_fd = out[1];
  const pid_t pid = host::spawn({"du", "-s", "-k", options.dump_directory}, o);
  // The parent's copy of the write end must go first, or the read below would never see end of
  // file.
  close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; pid > 0 && ((n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR));)
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  // The pipe is drained before the wait, so the child cannot block on a full pipe. A nonzero exit
  // of du discards its figure.
  if (pid < 0 || host::wait_exit(pid) != 0) return -1;
  int kilobytes = -1;
  return std::sscanf(text.c_str(), " %d ", &kilobytes) == 1 ? kilobytes : -1;
}

// A directory entry named "Mirvane.<serial>.<YYYY-MM-DD-hh:mm:ss>..." as
// a record; false for anything else.
bool parse_dump_name(const char* name, DumpFileRecord& r) {
  std::string_view s = name;
  if (s.substr(0, kDumpPrefix.size()) != kDumpPrefix) return false;
  s.remove_prefix(kDumpPrefix.size());
  const size_t dot = s.find('.');
  if (dot == std::string_view::npos) return false;
  r.name = name;
  r.serial = std::string(s.substr(0, dot));
  // For "Mirvane.AB12.2024-03-05-10:20:30.dump" the serial is "AB12" and the stamp runs up to the
  // dot before "dump"; without a second dot it takes the rest of the name.
  const std::string stamp(s.substr(dot + 1, s.find('.', dot + 1) - dot - 1));
  tm& t = r.broken_down_time;
  int end = 0;
  // %n is not counted among the six fields; it stores how far the scan got, so a stamp with
  // trailing text such as "30x" is refused.
  if (std::sscanf(stamp.c_str(), "%d-%d-%d-%d:%d:%d%n", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                  &t.tm_sec, &end) != 6 ||
      static_cast<size_t>(end) != stamp.size())
    return false;
  // struct tm counts years from 1900 and months from 0: 2024-03 becomes 124 and 2.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  // Lets mktime work out daylight saving, as the stamp is local time without a zone.
  t.tm_isdst = -1;
  r.time = mktime(&t);
  return true;
}

void compress_dump() {
  std::vector<std::string> argv = words(options.compression_path);
  if (argv.empty()) return;
  // The file name is added after the split, so blanks in the directory name do not break it up.
  argv.push_back(file_name);
  if (host::run(argv) != 0)
    logmsg(LOG_LEVEL_ERROR, "Compression of drive dump generated error or warning messages.");
}

}  // namespace

// Replaces each character outside letters, digits, '-' and '_', so "AB/1.2" becomes "AB_1_2". With
// no slash the name stays within the directory, and with no dot parse_dump_name finds where the
// serial ends.
std::string file_serial(std::string_view serial) {
  std::string out(serial);
  for (char& c : out) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!kept) c = '_';
  }
  return out;
}

// parse_dump_name reads this format back when pruning, so the prefix, the dots and the stamp must
// change in both places.
std::string dump_file_name(const std::string& dir, std::string_view serial, time_t when) {
  tm t{};
  localtime_r(&when, &t);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d-%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return dir + "/Mirvane." + file_serial(serial) + "." + stamp + ".dump";
}

int get_dump(const ControlInfo& info) {
  const time_t now = time(nullptr);
  if (!space_warning) {
    // The serial may fill its array with no terminating zero, hence the bounded length.
    const std::string_view serial(info.dump_serial, strnlen(info.dump_serial, sizeof info.dump_serial));
    file_name = dump_file_name(options.dump_directory, serial, now);
  }
  const size_t size = info.dump_size;
  // nothrow makes a failed allocation a null pointer to test here; at least one byte is requested
  // even for an empty dump.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[std::max<size_t>(size, 1)]);
  if (!buffer) {
    logmsg(LOG_LEVEL_ERROR, "error allocating memory for drive dump (%s).", std::strerror(ENOMEM));
    return -1;
  }
  // Never through a link, and readable by the owner's group only.
  const int fd = open(file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    logmsg(LOG_LEVEL_ERROR, "fopen: Can't open drive dump file(%s).", std::strerror(errno));
    return -1;
  }
  // The ioctl is given the address of a variable that itself holds the buffer's address as a
  // number.
  DumpAddress address = static_cast<DumpAddress>(reinterpret_cast<uintptr_t>(buffer.get()));
  if (node_ops.ioctl(options.node_fd, kGetDumpCommand, &address) != 0) {
    logmsg(LOG_LEVEL_ERROR, "ioctl: error trying to get drive dump (%s).", std::strerror(errno));
    close(fd);
    // The file just created stays behind, and the flag makes the next call reuse its name.
    space_warning = 1;
    return -1;
  }
  int rc = write_all(fd, buffer.get(), size);
  // What the file system reports only at close counts as a failed write.
  if (close(fd) != 0 && rc == 0) rc = errno;
  if (rc != 0) {
    if (rc == ENOSPC)
      logmsg(LOG_LEVEL_WARNING, "fwrite: Not enough disk space left on %s for drive dump. (need %d bytes)",
             options.dump_directory.c_str(), static_cast<int>(size));
    else
      logmsg(LOG_LEVEL_ERROR, "fwrite: error writing drive dump file (errno %d %s).", rc, std::strerror(rc));
    space_warning = 1;
    return -1;
  }
  logmsg(LOG_LEVEL_WARNING, "Drive dump saved to %s.", file_name.c_str());
  // A failed compression is only logged; the dump still counts as stored.
  if (options.use_compression) compress_dump();
  space_warning = 0;
  return 0;
}

// Deletes old dumps, oldest first, until usage is within the limit in kilobytes; a limit of zero
// or less turns pruning off.
void dump_space_limit() {
  if (options.dump_space_limit <= 0) return;
  int usage = disk_usage();
  logmsg(LOG_LEVEL_DEBUG, "Dump file disk usage is %d kilobytes", usage);
  // A failed measurement is -1 and also returns here, so nothing is deleted without a known usage.
  if (usage <= options.dump_space_limit) return;

  DIR* d = opendir(options.dump_directory.c_str());
  if (d == nullptr) return;
  int count = 0;
  while (readdir(d) != nullptr) ++count;
  logmsg(LOG_LEVEL_DEBUG, "Directory file count is %d", count);
  // Counting has read the directory to its end, so the parsing pass must start over.
  rewinddir(d);
  std::vector<DumpFileRecord> records;
  int index = 0;
  while (const dirent* e = readdir(d)) {
    logmsg(LOG_LEVEL_DEBUG, "Parsing file (%d) %s", index++, e->d_name);
    DumpFileRecord r;
    if (!parse_dump_name(e->d_name, r)) {
      logmsg(LOG_LEVEL_DEBUG, "   Not a dump file, continuing...");
      continue;
    }
    char when[32] = {};
    ctime_r(&r.time, when);
    // Cuts the newline that ctime_r puts at index 24.
    when[24] = '\0';
    logmsg(LOG_LEVEL_DEBUG, "   Timestamp is: %ld, %s", static_cast<long>(r.time), when);
    records.push_back(std::move(r));
  }
  closedir(d);

  std::stable_sort(records.begin(), records.end(),
                   [](const DumpFileRecord& a, const DumpFileRecord& b) { return a.time < b.time; });
  // The newest dump of every drive stays.
  for (size_t i = 0; i + 1 < records.size(); ++i) {
    // Records after i are the later ones in the sort. With drives A, A, B in time order, the first
    // A goes and the second stays, having no later A.
    const bool newer = std::any_of(records.begin() + static_cast<long>(i) + 1, records.end(),
                                   [&](const DumpFileRecord& r) { return r.serial == records[i].serial; });
    if (newer) {
      const std::string path = options.dump_directory + "/" + records[i].name;
      logmsg(LOG_LEVEL_NOTICE, "   Deleting %s", path.c_str());
      if (unlink(path.c_str()) != 0)
        logmsg(LOG_LEVEL_ERROR, "error trying to remove file %s (%s).", path.c_str(), std::strerror(errno));
    }
    // Measured again after each record, so deletion stops as soon as enough is freed; a failed
    // measurement, -1, stops it too.
    usage = disk_usage();
    logmsg(LOG_LEVEL_NOTICE, "Dump file disk usage is %d kilobytes...", usage);
    if (usage <= options.dump_space_limit) break;
  }
}

}  // namespace wex
