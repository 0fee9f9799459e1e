// A program of plain system calls and stdio on a special file, run under
// the preload shim: `mvn_shim_prog CHECK PATH` runs one check and prints
// "ok", or the step that went wrong (exit status 1).  The checks of the
// stat forms print what each form reports instead, for the test to judge.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace {

int g_verdict = 1;  // where the verdict goes (standard output as the program started)

void say(const std::string& text) {
  const std::string line = text + "\n";
  if (write(g_verdict, line.data(), line.size()) < 0) std::_Exit(3);
}

// A failed step: its description, and the errno when it set one.
[[noreturn]] void fail(const std::string& what) {
  say(what + (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()));
  std::exit(1);
}

void expect(bool ok, const std::string& what) {
  if (!ok) fail(what);
  errno = 0;
}

int open_node(const char* path, int flags = O_RDWR) {
  const int fd = open(path, flags);
  expect(fd >= 0, std::string("open ") + path);
  return fd;
}

void put(int fd, const std::string& data) {
  expect(write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()), "write " + data);
}

std::string take(int fd, size_t n) {
  std::string s(n, '\0');
  const ssize_t got = read(fd, s.data(), n);
  expect(got >= 0, "read");
  s.resize(static_cast<size_t>(got));
  return s;
}

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1'000'000;
}

// ----- waiting for a set of descriptors -----

// One way of waiting: the descriptors ready for reading among `fds`
// (the special file first, then a pipe), or -1.
using Wait = std::function<int(int special, int pipe_end, int timeout_ms, bool* special_ready,
                               bool* pipe_ready)>;

int by_poll(int special, int pipe_end, int timeout_ms, bool* sr, bool* pr) {
  pollfd set[2] = {{special, POLLIN, 0}, {pipe_end, POLLIN, 0}};
  const int rc = poll(set, 2, timeout_ms);
  *sr = (set[0].revents & POLLIN) != 0;
  *pr = (set[1].revents & POLLIN) != 0;
  return rc;
}

// select, or pselect (a timespec and an empty signal mask), of the two
// descriptors for reading.
int select_both(bool with_mask, int special, int pipe_end, int timeout_ms, bool* sr, bool* pr) {
  fd_set r;
  FD_ZERO(&r);
  FD_SET(special, &r);
  FD_SET(pipe_end, &r);
  const int n = (special > pipe_end ? special : pipe_end) + 1;
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  const timespec ts{timeout_ms / 1000, (timeout_ms % 1000) * 1'000'000L};
  sigset_t none;
  sigemptyset(&none);
  const int rc = with_mask ? pselect(n, &r, nullptr, nullptr, timeout_ms < 0 ? nullptr : &ts, &none)
                           : select(n, &r, nullptr, nullptr, timeout_ms < 0 ? nullptr : &tv);
  *sr = FD_ISSET(special, &r);
  *pr = FD_ISSET(pipe_end, &r);
  return rc;
}
int by_select(int special, int pipe_end, int timeout_ms, bool* sr, bool* pr) {
  return select_both(false, special, pipe_end, timeout_ms, sr, pr);
}
int by_pselect(int special, int pipe_end, int timeout_ms, bool* sr, bool* pr) {
  return select_both(true, special, pipe_end, timeout_ms, sr, pr);
}

// The echo node with a pipe: each way of waiting sees what is ready and
// keeps its time limit when nothing is.
void check_wait(const char* path) {
  const struct {
    const char* name;
    Wait wait;
  } ways[] = {{"poll", by_poll}, {"select", by_select}, {"pselect", by_pselect}};
  const int fd = open_node(path);
  int p[2];
  expect(pipe(p) == 0, "pipe");
  for (const auto& w : ways) {
    const std::string name = w.name;
    bool sr = false, pr = false;
    put(p[1], "x");
    expect(w.wait(fd, p[0], -1, &sr, &pr) == 1 && !sr && pr, name + ": the pipe alone is ready");
    take(p[0], 1);
    const int64_t start = now_ms();
    expect(w.wait(fd, p[0], 40, &sr, &pr) == 0 && !sr && !pr, name + ": nothing is ready");
    expect(now_ms() - start >= 40, name + ": the time limit is kept");
    put(fd, "y");
    expect(w.wait(fd, p[0], -1, &sr, &pr) == 1 && sr && !pr, name + ": the special file alone");
    put(p[1], "x");
    expect(w.wait(fd, p[0], 0, &sr, &pr) == 2 && sr && pr, name + ": both");
    take(p[0], 1);
    expect(take(fd, 1) == "y", name + ": the byte is still there");
  }
  expect(close(fd) == 0, "close");
  say("ok");
}

// ----- descriptors -----

// F_GETFL and F_SETFL act on the open file (the socket under it keeps its
// flags); F_DUPFD makes one more descriptor of the same open file;
// F_SETFD is the descriptor's own.
void check_fcntl(const char* path) {
  const int fd = open_node(path, O_WRONLY | O_APPEND);
  expect((fcntl(fd, F_GETFL) & (O_ACCMODE | O_APPEND)) == (O_WRONLY | O_APPEND), "F_GETFL");
  expect(fcntl(fd, F_SETFL, O_NONBLOCK) == 0, "F_SETFL");
  const int flags = fcntl(fd, F_GETFL);
  expect((flags & O_NONBLOCK) != 0 && (flags & O_APPEND) == 0 && (flags & O_ACCMODE) == O_WRONLY,
         "F_SETFL changed the status flags, not the access mode");
  expect((syscall(SYS_fcntl, fd, F_GETFL) & O_NONBLOCK) == 0, "the socket keeps its own flags");
  put(fd, "n");  // the driver sees the open file's flags
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  expect(copy >= 10, "F_DUPFD_CLOEXEC");
  expect((fcntl(copy, F_GETFD) & FD_CLOEXEC) != 0 && (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0,
         "the descriptor flag is the descriptor's");
  expect((fcntl(copy, F_GETFL) & O_NONBLOCK) != 0, "the copy shares the open file");
  expect(close(fd) == 0, "close the first");
  put(copy, "d");
  expect(close(copy) == 0, "close the copy");
  say("ok");
}

// lseek answers 0 and moves nothing; pread has no offset to read at; the
// kernel copies nothing between the node and another file.
void check_seek(const char* path) {
  const int fd = open_node(path);
  FILE* other = tmpfile();
  expect(other != nullptr && fputs("xyz", other) >= 0 && fflush(other) == 0, "a file to copy");
  off_t at = 0;
  expect(sendfile(fd, fileno(other), &at, 3) == -1 && errno == EINVAL, "sendfile to the node");
  errno = 0;
  expect(copy_file_range(fileno(other), nullptr, fd, nullptr, 3, 0) == -1 && errno == EINVAL,
         "copy_file_range to the node");
  errno = 0;
  fclose(other);
  put(fd, "abc");
  expect(lseek(fd, 100, SEEK_SET) == 0 && lseek(fd, 0, SEEK_CUR) == 0 &&
             lseek(fd, 0, SEEK_END) == 0,
         "lseek answers 0");
  char c;
  expect(pread(fd, &c, 1, 0) == -1 && errno == ESPIPE, "pread");
  errno = 0;
  expect(take(fd, 8) == "abc", "the data was not moved");
  expect(close(fd) == 0, "close");
  say("ok");
}

// readv and writev move one record each, small ones and larger ones
// (through the data window).
void check_vector(const char* path) {
  const int fd = open_node(path);
  for (const size_t unit : {size_t{1}, size_t{3000}}) {
    const std::string a(unit * 2, 'a'), b(unit * 3, 'b'), c(unit, 'c');
    iovec out[3] = {{const_cast<char*>(a.data()), a.size()},
                    {const_cast<char*>(b.data()), b.size()},
                    {const_cast<char*>(c.data()), c.size()}};
    expect(writev(fd, out, 3) == static_cast<ssize_t>(unit * 6), "writev");
    std::string x(unit * 4, '\0'), y(unit * 4, '\0');
    iovec in[2] = {{x.data(), x.size()}, {y.data(), y.size()}};
    expect(readv(fd, in, 2) == static_cast<ssize_t>(unit * 6), "readv");
    expect(x + y.substr(0, unit * 2) == a + b + c, "readv spread the record in order");
  }
  iovec bad[2] = {{const_cast<char*>("ok"), 2}, {reinterpret_cast<void*>(16), 8}};
  expect(writev(fd, bad, 2) == -1 && errno == EFAULT, "writev from a bad buffer");
  errno = 0;
  volatile int negative = -1;  // (a count the compiler cannot see)
  expect(writev(fd, bad, negative) == -1 && errno == EINVAL, "writev of a negative count");
  errno = 0;
  expect(take(fd, 8).empty(), "nothing reached the driver");
  expect(close(fd) == 0, "close");
  say("ok");
}

// An exclusive create of an existing node fails; a plain create opens it.
void check_exclusive(const char* path) {
  expect(open(path, O_WRONLY | O_CREAT | O_EXCL, 0666) == -1 && errno == EEXIST, "O_EXCL");
  errno = 0;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  expect(fd >= 0, "O_CREAT of the existing node");
  expect(close(fd) == 0, "close");
  const int c = creat(path, 0666);
  expect(c >= 0 && close(c) == 0, "creat");
  say("ok");
}

// ----- stdio -----

void check_stdio(const char* path) {
  FILE* w = fopen(path, "w");
  expect(w != nullptr, "fopen w");
  struct stat sb;
  expect(fstat(fileno(w), &sb) == 0 && S_ISCHR(sb.st_mode), "fileno names the special file");
  expect(fprintf(w, "line %d\n", 1) == 7 && fclose(w) == 0, "fprintf and fclose");
  FILE* r = fopen(path, "r");
  char line[32] = {};
  expect(r != nullptr && fgets(line, sizeof line, r) != nullptr, "fopen r and fgets");
  expect(std::string(line) == "line 1\n", "the line came back");
  expect(fclose(r) == 0, "fclose r");

  const int fd = open_node(path);
  FILE* f = fdopen(fd, "r+");
  expect(f != nullptr, "fdopen");
  expect(fputs("fd\n", f) >= 0 && fflush(f) == 0 && fgets(line, sizeof line, f) != nullptr &&
             std::string(line) == "fd\n",
         "fdopen stream both ways");
  expect(fclose(f) == 0, "fclose of the fdopen stream");
  expect(write(fd, "x", 1) == -1 && errno == EBADF, "fclose closed the descriptor");
  errno = 0;

  FILE* reopened = freopen(path, "w", stdout);
  expect(reopened != nullptr && reopened == stdout, "freopen onto standard output");
  expect(printf("from stdout\n") == 12 && fflush(stdout) == 0, "printf");
  struct stat out;
  expect(fstat(1, &out) == 0 && S_ISCHR(out.st_mode), "descriptor 1 is the special file");
  FILE* back = fopen(path, "r");
  expect(back != nullptr && fgets(line, sizeof line, back) != nullptr &&
             std::string(line) == "from stdout\n",
         "what standard output wrote");
  fclose(back);
  say("ok");
}

bool special(int fd) {
  struct stat sb;
  return fstat(fd, &sb) == 0 && S_ISCHR(sb.st_mode);
}

// freopen of streams other than the standard ones: libc's own (a
// temporary file, a plain file's stream) and the library's (a special
// file's), onto the special file and away from it again.  Each works on
// the node through every kind of stdio call, under the pointer the
// program holds, and its old file is closed.
void check_reopen(const char* path) {
  char name[] = "/tmp/mvn-reopen-XXXXXX";
  const int plain_fd = mkstemp(name);
  expect(plain_fd >= 0, "a plain file");
  close(plain_fd);

  // A temporary file with unwritten data: flushed to it, then closed.
  FILE* t = tmpfile();
  expect(t != nullptr && fputs("tmp", t) >= 0, "tmpfile");
  expect(freopen(path, "w", t) == t, "freopen of a temporary file onto the node");
  expect(special(fileno(t)), "fileno names the special file");
  expect(fprintf(t, "held %d\n", 2) == 7 && fputs("pu", t) >= 0 && fputc('t', t) == 't' &&
             putc_unlocked('c', t) == 'c' && fwrite("\nblock\n", 1, 7, t) == 7,
         "formatted, line, character and block writes");
  expect(fflush(t) == 0 && fclose(t) == 0, "fflush and fclose of the held stream");

  // A plain file's stream reads the node back.
  FILE* r = fopen(name, "r");
  expect(r != nullptr && freopen(path, "r", r) == r,
         "freopen of a plain file's stream onto the node");
  char line[32] = {};
  expect(fgets(line, sizeof line, r) != nullptr && std::string(line) == "held 2\n", "fgets");
  expect(getc_unlocked(r) == 'p' && getc(r) == 'u' && fgetc(r) == 't' && ungetc('T', r) == 'T' &&
             fgetc(r) == 'T',
         "character reads");
  char rest[16] = {};
  expect(fread(rest, 1, sizeof rest, r) == 8 && std::string(rest, 8) == "c\nblock\n", "fread");
  expect(feof(r) != 0 && ferror(r) == 0, "the end of what was written");
  // Away from the node: libc's stream again, on the plain file.
  expect(freopen(name, "w", r) == r && !special(fileno(r)), "freopen back onto a plain file");
  expect(fputs("plain\n", r) >= 0 && fclose(r) == 0, "written to the plain file");
  FILE* check = fopen(name, "r");
  expect(check != nullptr && fgets(line, sizeof line, check) != nullptr &&
             std::string(line) == "plain\n",
         "the plain file holds what came after");
  fclose(check);

  // The library's own stream of the node, onto the node again and then
  // onto the plain file.
  FILE* s = fopen(path, "r");
  expect(s != nullptr && freopen(path, "w", s) == s,
         "freopen of a special file's stream onto the node");
  expect(fputs("again\n", s) >= 0 && fflush(s) == 0, "written through the new open");
  expect(freopen(name, "a", s) == s && !special(fileno(s)), "freopen of it onto the plain file");
  expect(fputs("more\n", s) >= 0 && fflush(s) == 0, "appended to the plain file");
  expect(freopen(name, "a", s) == s && fputs("last\n", s) >= 0 && fclose(s) == 0,
         "freopen of it from one plain file onto another");
  FILE* back = fopen(path, "r");
  expect(back != nullptr && fgets(line, sizeof line, back) != nullptr &&
             std::string(line) == "again\n",
         "what the reopened stream wrote");
  fclose(back);
  check = fopen(name, "r");
  expect(check != nullptr && fgets(line, sizeof line, check) != nullptr &&
             fgets(line, sizeof line, check) && std::string(line) == "more\n" &&
             fgets(line, sizeof line, check) && std::string(line) == "last\n",
         "the plain file got the appends");
  fclose(check);

  // A node that cannot be opened: NULL, and the stream's old file closed.
  FILE* gone = fopen(name, "r");
  expect(gone != nullptr, "fopen");
  const std::string missing = std::string(path) + "-none";
  expect(freopen(missing.c_str(), "r", gone) == nullptr, "freopen onto no file");
  errno = 0;
  expect(freopen(nullptr, "r", fopen(path, "r")) == nullptr && errno == EINVAL,
         "freopen of a special file's stream without a path");
  errno = 0;
  unlink(name);
  say("ok");
}

// ----- the stat forms -----

// The version the versioned entries take for this data model's records.
constexpr int kStatVer = sizeof(void*) == 8 ? 1 : 3;

template <typename Fn>
Fn versioned(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

// What stat answers of the special file, "chr MAJOR MINOR" (or "other",
// "error"), then each other form whose answer differs ("NAME ANSWER"),
// then "plain same" when every form gives a plain file (`other`) the
// kernel's record, or the form that did not.
void check_stat(const char* path, const char* other) {
  const int fd = open_node(path, O_RDONLY);
  std::string first;
  const auto show = [&first](const char* name, int rc, const auto& sb) {
    std::string answer = "error";
    if (rc == 0 && !S_ISCHR(sb.st_mode)) answer = "other";
    if (rc == 0 && S_ISCHR(sb.st_mode))
      answer = "chr " + std::to_string(major(sb.st_rdev)) + " " + std::to_string(minor(sb.st_rdev));
    if (first.empty()) say(first = answer);
    else if (answer != first) say(std::string(name) + " " + answer);
  };
  struct stat sb{};
  struct stat64 sb64{};
  show("stat", stat(path, &sb), sb);
  show("stat64", stat64(path, &sb64), sb64);
  show("fstat", fstat(fd, &sb), sb);
  show("fstat64", fstat64(fd, &sb64), sb64);
  show("fstatat", fstatat(AT_FDCWD, path, &sb, 0), sb);
  show("fstatat-fd", fstatat(fd, "", &sb, AT_EMPTY_PATH), sb);
  show("fstatat64-fd", fstatat64(fd, "", &sb64, AT_EMPTY_PATH), sb64);
  struct statx x{};
  int rc = statx(AT_FDCWD, path, 0, STATX_BASIC_STATS, &x);
  sb.st_mode = x.stx_mode;
  sb.st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
  show("statx", rc, sb);
  rc = statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &x);
  sb.st_mode = x.stx_mode;
  sb.st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
  show("statx-fd", rc, sb);
  // The special file itself (lstat does not follow a link to it).
  char real[4096];
  expect(realpath(path, real) != nullptr, "realpath");
  show("lstat", lstat(real, &sb), sb);
  show("lstat64", lstat64(real, &sb64), sb64);
  // The versioned entries older programs were linked with (the shim's:
  // libc keeps them for those programs only), and a version of another
  // model's records, which none takes.
  using XStat = int (*)(int, const char*, struct stat*);
  using XStat64 = int (*)(int, const char*, struct stat64*);
  using FXStat = int (*)(int, int, struct stat*);
  using FXStat64 = int (*)(int, int, struct stat64*);
  using FXStatAt = int (*)(int, int, const char*, struct stat*, int);
  using FXStatAt64 = int (*)(int, int, const char*, struct stat64*, int);
  const auto xstat = versioned<XStat>("__xstat");
  const auto xstat64 = versioned<XStat64>("__xstat64");
  const auto lxstat = versioned<XStat>("__lxstat");
  const auto lxstat64 = versioned<XStat64>("__lxstat64");
  const auto fxstat = versioned<FXStat>("__fxstat");
  const auto fxstat64 = versioned<FXStat64>("__fxstat64");
  const auto fxstatat = versioned<FXStatAt>("__fxstatat");
  const auto fxstatat64 = versioned<FXStatAt64>("__fxstatat64");
  expect(xstat != nullptr && xstat64 != nullptr && lxstat != nullptr && lxstat64 != nullptr &&
             fxstat != nullptr && fxstat64 != nullptr && fxstatat != nullptr &&
             fxstatat64 != nullptr,
         "the versioned entries");
  show("__xstat", xstat(kStatVer, path, &sb), sb);
  show("__xstat64", xstat64(kStatVer, path, &sb64), sb64);
  show("__lxstat", lxstat(kStatVer, real, &sb), sb);
  show("__lxstat64", lxstat64(kStatVer, real, &sb64), sb64);
  show("__fxstat", fxstat(kStatVer, fd, &sb), sb);
  show("__fxstat64", fxstat64(kStatVer, fd, &sb64), sb64);
  show("__fxstatat", fxstatat(kStatVer, AT_FDCWD, path, &sb, 0), sb);
  show("__fxstatat-fd", fxstatat(kStatVer, fd, "", &sb, AT_EMPTY_PATH), sb);
  show("__fxstatat64", fxstatat64(kStatVer, AT_FDCWD, path, &sb64, 0), sb64);
  expect(xstat(kStatVer + 1, path, &sb) == -1 && errno == EINVAL &&
             fxstat64(kStatVer + 1, fd, &sb64) == -1 && errno == EINVAL,
         "a version of other records");
  close(fd);

  struct statx k{};
  expect(syscall(SYS_statx, AT_FDCWD, other, 0, STATX_BASIC_STATS, &k) == 0, "the kernel's statx");
  const auto same = [&](const char* name, int rc, const auto& s) {
    const bool ok = rc == 0 && static_cast<uint64_t>(s.st_ino) == k.stx_ino &&
                    static_cast<uint64_t>(s.st_size) == k.stx_size && s.st_mode == k.stx_mode &&
                    s.st_nlink == k.stx_nlink && s.st_uid == k.stx_uid &&
                    major(s.st_dev) == k.stx_dev_major && minor(s.st_dev) == k.stx_dev_minor &&
                    static_cast<uint64_t>(s.st_blocks) == k.stx_blocks &&
                    s.st_mtim.tv_sec == k.stx_mtime.tv_sec &&
                    static_cast<uint32_t>(s.st_mtim.tv_nsec) == k.stx_mtime.tv_nsec;
    if (!ok) fail(std::string("plain ") + name);
  };
  const int ofd = open(other, O_RDONLY);
  expect(ofd >= 0, "open the plain file");
  same("stat", stat(other, &sb), sb);
  same("stat64", stat64(other, &sb64), sb64);
  same("fstat", fstat(ofd, &sb), sb);
  same("fstat64", fstat64(ofd, &sb64), sb64);
  same("lstat", lstat(other, &sb), sb);
  same("fstatat", fstatat(AT_FDCWD, other, &sb, 0), sb);
  same("__xstat", xstat(kStatVer, other, &sb), sb);
  same("__lxstat64", lxstat64(kStatVer, other, &sb64), sb64);
  same("__fxstat", fxstat(kStatVer, ofd, &sb), sb);
  same("__fxstatat64", fxstatat64(kStatVer, AT_FDCWD, other, &sb64, 0), sb64);
  expect(statx(ofd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &x) == 0 && x.stx_ino == k.stx_ino &&
             x.stx_size == k.stx_size,
         "plain statx");
  close(ofd);
  say("plain same");
}

// ----- a special file passed over a socket -----

// A message of one byte with room for one descriptor.
struct OneByte {
  char byte = 'f';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  OneByte() {
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
  }
  OneByte(const OneByte&) = delete;
  OneByte& operator=(const OneByte&) = delete;
};

// Opens the node, writes a byte, and passes the descriptor to a new
// program over a socket; that program reads the byte and writes one back.
void check_pass(const char* path, const char* self) {
  const int fd = open_node(path);
  int sv[2];
  expect(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 3);  // (dup2 clears close-on-exec)
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("receive"), const_cast<char*>(path),
                  nullptr};
  pid_t pid;
  expect(posix_spawn(&pid, self, &fa, nullptr, argv, environ) == 0, "spawn the receiver");
  posix_spawn_file_actions_destroy(&fa);
  put(fd, "p");
  OneByte msg;
  cmsghdr* c = CMSG_FIRSTHDR(&msg.m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  expect(sendmsg(sv[0], &msg.m, 0) == 1, "sendmsg");
  int status = 0;
  waitpid(pid, &status, 0);
  expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the receiver");
  expect(take(fd, 8) == "r", "the receiver's byte");
  expect(close(fd) == 0, "close");
  say("ok");
}

void receive() {
  g_verdict = 2;
  OneByte msg;
  expect(recvmsg(3, &msg.m, 0) == 1, "recvmsg");
  const cmsghdr* c = CMSG_FIRSTHDR(&msg.m);
  expect(c != nullptr && c->cmsg_type == SCM_RIGHTS, "a descriptor came");
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  expect(take(fd, 8) == "p", "the sender's byte");
  put(fd, "r");
  std::exit(close(fd) == 0 ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  g_verdict = dup(1);
  const std::string check = argv[1];
  const char* path = argv[2];
  errno = 0;
  if (check == "wait") check_wait(path);
  else if (check == "fcntl") check_fcntl(path);
  else if (check == "seek") check_seek(path);
  else if (check == "vector") check_vector(path);
  else if (check == "exclusive") check_exclusive(path);
  else if (check == "stdio") check_stdio(path);
  else if (check == "reopen")
    check_reopen(path);
  else if (check == "stat") check_stat(path, argv[0]);
  else if (check == "pass") check_pass(path, argv[0]);
  else if (check == "receive") receive();
  else return 2;
  return 0;
}
