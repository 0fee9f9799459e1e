// Console and system-log messages: cmn_err, the sinks that receive them,
// and the default sink (syslog and the console log).
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <shared_mutex>

#include "platform/ddi/ddi_impl.h"

namespace plat {
namespace {

// Formats messages and hands each one to a single sink, the installed one or else the default.
// vcmn_err picks the destinations and the level, and deliver calls the sink while holding the sink
// lock shared. Replacing a sink takes that lock exclusively, so once set_message_sink returns, the
// old sink is no longer in use. For the same reason a sink must not replace the sink from inside
// message().
constexpr size_t kMessageMax = 1024;

struct LevelStyle {
  int level;
  const char* console_prefix;
  bool line_end;  // the console rendering ends the line itself
  int syslog_priority;
};

// Indexed by level; CE_PANIC is delivered as CE_WARN before it gets here.
constexpr LevelStyle kStyles[] = {
    {CE_CONT, "", false, LOG_NOTICE},
    {CE_NOTE, "NOTICE: ", true, LOG_NOTICE},
    {CE_WARN, "WARNING: ", true, LOG_WARNING},
};
// message() indexes the table by level, so a changed order or level value must fail to compile.
static_assert(kStyles[CE_CONT].level == CE_CONT && kStyles[CE_NOTE].level == CE_NOTE &&
              kStyles[CE_WARN].level == CE_WARN);

// The result is always a valid index into kStyles, as an unknown level is raised to CE_WARN.
int delivered_level(int level) { return level >= CE_CONT && level <= CE_WARN ? level : CE_WARN; }

class DefaultSink final : public MessageSink {
 public:
  void message(const Message& m) override {
    const LevelStyle& style = kStyles[delivered_level(m.level)];
    // The text goes through "%s" so that percent signs left in it are not read as conversions.
    if ((m.dest & DEST_SYSLOG) != 0) syslog(LOG_USER | style.syslog_priority, "%s", m.text.c_str());
    if ((m.dest & DEST_CONSOLE) != 0) {
      std::string line = style.console_prefix + m.text;
      // CE_CONT text is passed on as it is, so several calls can build one line. The other levels
      // get a newline unless they already end in one.
      if (style.line_end && (line.empty() || line.back() != '\n')) line += '\n';
      write_console(line);
    }
  }

  void set_console(const std::string& path) {
    int fd = STDERR_FILENO;
    if (!path.empty()) {
      // Opened before the lock is taken, so a slow open does not hold up writers. On failure the
      // console moves to standard error and does not stay on the previous log.
      fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) {
        std::fprintf(stderr, "console log %s: %s; using standard error\n", path.c_str(),
                     std::strerror(errno));
        fd = STDERR_FILENO;
      }
    }
    std::lock_guard g(lock_);
    // Closed under the lock, so no write is in progress on the old descriptor. Standard error is
    // never closed.
    if (fd_ != STDERR_FILENO) close(fd_);
    fd_ = fd;
  }

 private:
  // One write per message, so lines of different threads do not mix.
  void write_console(const std::string& line) {
    std::lock_guard g(lock_);
    size_t done = 0;
    while (done < line.size()) {
      // A write may take only part of the line, so the loop goes on from `done`. An interrupted
      // write is retried, while any other failure drops the rest.
      const ssize_t n = write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  std::mutex lock_;
  int fd_ = STDERR_FILENO;
};

struct Sinks {
  std::shared_mutex lock;  // shared while delivering, exclusive to replace
  MessageSink* installed = nullptr;
  DefaultSink fallback;
};

Sinks& sinks() {
  static Sinks* const s = new Sinks;  // never destroyed: messages may come until exit
  return *s;
}

void deliver(const Message& m) {
  Sinks& s = sinks();
  std::shared_lock g(s.lock);
  MessageSink* sink = s.installed != nullptr ? s.installed : &s.fallback;
  sink->message(m);
}

}  // namespace

void set_message_sink(MessageSink* sink) {
  Sinks& s = sinks();
  std::unique_lock g(s.lock);
  s.installed = sink;
}

// Changes only the default sink, and so shows no effect while another sink is installed.
void set_console_log(const std::string& path) { sinks().fallback.set_console(path); }

void CapturingSink::message(const Message& m) {
  detail::PthreadLock g(&lock_);
  msgs_.push_back(m);
}

std::vector<Message> CapturingSink::take() {
  detail::PthreadLock g(&lock_);
  std::vector<Message> out;
  // The swap empties the store under the lock, so each message is returned by one take() only.
  out.swap(msgs_);
  return out;
}

std::vector<Message> CapturingSink::snapshot() const {
  detail::PthreadLock g(&lock_);
  return msgs_;
}

bool CapturingSink::contains(const std::string& needle) const {
  detail::PthreadLock g(&lock_);
  for (const Message& m : msgs_) {
    if (m.text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The previous sink is remembered before the new one goes in, so captures can nest but must end in
// reverse order.
ScopedCapture::ScopedCapture() : prev_(detail::installed_message_sink()) { set_message_sink(&sink_); }

// Runs before sink_ is destroyed, and waits for deliveries still using it.
ScopedCapture::~ScopedCapture() { set_message_sink(prev_); }

namespace detail {

MessageSink* installed_message_sink() {
  Sinks& s = sinks();
  std::shared_lock g(s.lock);
  return s.installed;
}

}  // namespace detail
}  // namespace plat

void vcmn_err(int level, const char* fmt, va_list ap) {
  if (fmt == nullptr) return;
  unsigned dest = plat::DEST_SYSLOG | plat::DEST_CONSOLE;
  // Only one leading mark is read and removed: "!^x" sends "^x" to syslog alone.
  if (*fmt == '!') {
    dest = plat::DEST_SYSLOG;
    ++fmt;
  } else if (*fmt == '^') {
    dest = plat::DEST_CONSOLE;
    ++fmt;
  }
  char text[plat::kMessageMax];
  // Longer text is cut to kMessageMax - 1 characters, here 1023.
  std::vsnprintf(text, sizeof(text), fmt, ap);
  plat::deliver(plat::Message{plat::delivered_level(level), dest, text});
}

void cmn_err(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vcmn_err(level, fmt, ap);
  va_end(ap);
}
