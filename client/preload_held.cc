// Streams of the program that freopen moved onto a special file.  libc
// keeps a stream it made (fopen, fdopen, tmpfile, popen) in its own shape
// and reads and writes it through its own internal entry points, so such a
// stream cannot become a stream of the library in place.  It stays libc's,
// open on /dev/null on its own descriptor number, and a stream of the
// library stands in for it: every stdio call on the program's stream goes
// to the stand-in.
//
// The file sees none of libc's stdio declarations (nor any header that
// brings them), whose exception specifications the definitions here would
// have to repeat one by one: it names the types itself.
#include "client/preload_held.h"

#include <bits/types/FILE.h>
#include <bits/types/__fpos64_t.h>
#include <bits/types/__fpos_t.h>
#include <bits/types/wint_t.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/types.h>

#include <cstddef>

using fpos_t = __fpos_t;
using fpos64_t = __fpos64_t;

namespace {

using mvnshim::Held;

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Held* g_held = nullptr;  // g_count of g_room, under g_lock
size_t g_room = 0;
size_t g_count = 0;  // read without the lock (atomically) to see whether any is held

struct Lock {
  Lock() { pthread_mutex_lock(&g_lock); }
  ~Lock() { pthread_mutex_unlock(&g_lock); }
};

// A fork in another thread finds the table's lock free: the child's stdio
// calls take it.
void lock_table() { pthread_mutex_lock(&g_lock); }
void unlock_table() { pthread_mutex_unlock(&g_lock); }
__attribute__((constructor)) void guard_forks() {
  pthread_atfork(lock_table, unlock_table, unlock_table);
}

}  // namespace

namespace mvnshim {

FILE* stand_in(FILE* stream) {
  if (stream == nullptr || __atomic_load_n(&g_count, __ATOMIC_ACQUIRE) == 0) return stream;
  Lock g;
  for (size_t i = 0; i < g_count; ++i)
    if (g_held[i].stream == stream) return g_held[i].stand_in;
  return stream;
}

bool hold(const Held& held) {
  Lock g;
  const size_t n = g_count;
  if (n == g_room) {
    const size_t room = g_room == 0 ? 8 : 2 * g_room;
    auto* more = static_cast<Held*>(realloc(g_held, room * sizeof(Held)));
    if (more == nullptr) return false;
    g_held = more;
    g_room = room;
  }
  g_held[n] = held;
  __atomic_store_n(&g_count, n + 1, __ATOMIC_RELEASE);
  return true;
}

Held release(FILE* stream) {
  if (stream == nullptr || __atomic_load_n(&g_count, __ATOMIC_ACQUIRE) == 0) return {};
  Lock g;
  const size_t n = g_count;
  for (size_t i = 0; i < n; ++i) {
    if (g_held[i].stream != stream) continue;
    const Held h = g_held[i];
    g_held[i] = g_held[n - 1];
    __atomic_store_n(&g_count, n - 1, __ATOMIC_RELEASE);
    return h;
  }
  return {};
}

}  // namespace mvnshim

// The entry points, each the next definition called with the stand-in.
// A variadic one calls its va_list form.
#define MVN_REAL(name, type) \
  static const auto real = reinterpret_cast<type>(dlsym(RTLD_NEXT, #name))
#define MVN_FORWARD(ret, name, params, args) \
  ret name params {                          \
    MVN_REAL(name, ret(*) params);           \
    return real args;                        \
  }
#define MVN_FORWARD_VOID(name, params, args) \
  void name params {                         \
    MVN_REAL(name, void(*) params);          \
    real args;                               \
  }
#define MVN_FORWARD_VA(ret, name, vname, params, last, args) \
  ret name params {                                          \
    MVN_REAL(vname, ret (*)(FILE*, const char*, va_list));   \
    va_list ap;                                              \
    va_start(ap, last);                                      \
    const ret r = real args;                                 \
    va_end(ap);                                              \
    return r;                                                \
  }

using mvnshim::stand_in;

extern "C" {

// clang-format off
// Characters, lines and blocks.
MVN_FORWARD(int, fgetc, (FILE* f), (stand_in(f)))
MVN_FORWARD(int, getc, (FILE* f), (stand_in(f)))
MVN_FORWARD(int, _IO_getc, (FILE* f), (stand_in(f)))
MVN_FORWARD(int, fgetc_unlocked, (FILE* f), (stand_in(f)))
MVN_FORWARD(int, getc_unlocked, (FILE* f), (stand_in(f)))
MVN_FORWARD(int, fputc, (int c, FILE* f), (c, stand_in(f)))
MVN_FORWARD(int, putc, (int c, FILE* f), (c, stand_in(f)))
MVN_FORWARD(int, _IO_putc, (int c, FILE* f), (c, stand_in(f)))
MVN_FORWARD(int, fputc_unlocked, (int c, FILE* f), (c, stand_in(f)))
MVN_FORWARD(int, putc_unlocked, (int c, FILE* f), (c, stand_in(f)))
MVN_FORWARD(int, ungetc, (int c, FILE* f), (c, stand_in(f)))
MVN_FORWARD(int, getw, (FILE* f), (stand_in(f)))
MVN_FORWARD(int, putw, (int w, FILE* f), (w, stand_in(f)))
MVN_FORWARD(char*, fgets, (char* s, int n, FILE* f), (s, n, stand_in(f)))
MVN_FORWARD(char*, fgets_unlocked, (char* s, int n, FILE* f), (s, n, stand_in(f)))
MVN_FORWARD(char*, __fgets_chk, (char* s, size_t size, int n, FILE* f), (s, size, n, stand_in(f)))
MVN_FORWARD(char*, __fgets_unlocked_chk, (char* s, size_t size, int n, FILE* f), (s, size, n, stand_in(f)))
MVN_FORWARD(int, fputs, (const char* s, FILE* f), (s, stand_in(f)))
MVN_FORWARD(int, fputs_unlocked, (const char* s, FILE* f), (s, stand_in(f)))
MVN_FORWARD(ssize_t, getline, (char** s, size_t* n, FILE* f), (s, n, stand_in(f)))
MVN_FORWARD(ssize_t, getdelim, (char** s, size_t* n, int d, FILE* f), (s, n, d, stand_in(f)))
MVN_FORWARD(ssize_t, __getdelim, (char** s, size_t* n, int d, FILE* f), (s, n, d, stand_in(f)))
MVN_FORWARD(size_t, fread, (void* p, size_t s, size_t n, FILE* f), (p, s, n, stand_in(f)))
MVN_FORWARD(size_t, fread_unlocked, (void* p, size_t s, size_t n, FILE* f), (p, s, n, stand_in(f)))
MVN_FORWARD(size_t, __fread_chk, (void* p, size_t size, size_t s, size_t n, FILE* f), (p, size, s, n, stand_in(f)))
MVN_FORWARD(size_t, __fread_unlocked_chk, (void* p, size_t size, size_t s, size_t n, FILE* f), (p, size, s, n, stand_in(f)))
MVN_FORWARD(size_t, fwrite, (const void* p, size_t s, size_t n, FILE* f), (p, s, n, stand_in(f)))
MVN_FORWARD(size_t, fwrite_unlocked, (const void* p, size_t s, size_t n, FILE* f), (p, s, n, stand_in(f)))
// The buffer refills and flushes that libc's getc_unlocked and
// putc_unlocked macros call once the program's own (empty) buffer is
// used up.
MVN_FORWARD(int, __uflow, (FILE* f), (stand_in(f)))
MVN_FORWARD(int, __underflow, (FILE* f), (stand_in(f)))
MVN_FORWARD(int, __overflow, (FILE* f, int c), (stand_in(f), c))

// Wide characters.
MVN_FORWARD(wint_t, fgetwc, (FILE* f), (stand_in(f)))
MVN_FORWARD(wint_t, getwc, (FILE* f), (stand_in(f)))
MVN_FORWARD(wint_t, fputwc, (wchar_t c, FILE* f), (c, stand_in(f)))
MVN_FORWARD(wint_t, putwc, (wchar_t c, FILE* f), (c, stand_in(f)))
MVN_FORWARD(wint_t, ungetwc, (wint_t c, FILE* f), (c, stand_in(f)))
MVN_FORWARD(wchar_t*, fgetws, (wchar_t* s, int n, FILE* f), (s, n, stand_in(f)))
MVN_FORWARD(int, fputws, (const wchar_t* s, FILE* f), (s, stand_in(f)))
MVN_FORWARD(int, fwide, (FILE* f, int mode), (stand_in(f), mode))
MVN_FORWARD(int, vfwprintf, (FILE* f, const wchar_t* fmt, va_list ap), (stand_in(f), fmt, ap))
int fwprintf(FILE* f, const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = vfwprintf(f, fmt, ap);
  va_end(ap);
  return r;
}

// Formatted.
MVN_FORWARD(int, vfprintf, (FILE* f, const char* fmt, va_list ap), (stand_in(f), fmt, ap))
MVN_FORWARD(int, __vfprintf_chk, (FILE* f, int flag, const char* fmt, va_list ap), (stand_in(f), flag, fmt, ap))
MVN_FORWARD(int, vfscanf, (FILE* f, const char* fmt, va_list ap), (stand_in(f), fmt, ap))
MVN_FORWARD(int, __isoc99_vfscanf, (FILE* f, const char* fmt, va_list ap), (stand_in(f), fmt, ap))
MVN_FORWARD_VA(int, fprintf, vfprintf, (FILE* f, const char* fmt, ...), fmt, (stand_in(f), fmt, ap))
MVN_FORWARD_VA(int, fscanf, vfscanf, (FILE* f, const char* fmt, ...), fmt, (stand_in(f), fmt, ap))
MVN_FORWARD_VA(int, __isoc99_fscanf, __isoc99_vfscanf, (FILE* f, const char* fmt, ...), fmt, (stand_in(f), fmt, ap))
int __fprintf_chk(FILE* f, int flag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = __vfprintf_chk(f, flag, fmt, ap);
  va_end(ap);
  return r;
}

// State, buffering, position and locking.
MVN_FORWARD(int, fflush, (FILE* f), (stand_in(f)))
MVN_FORWARD(int, fflush_unlocked, (FILE* f), (stand_in(f)))
MVN_FORWARD(int, feof, (FILE* f), (stand_in(f)))
MVN_FORWARD(int, feof_unlocked, (FILE* f), (stand_in(f)))
MVN_FORWARD(int, ferror, (FILE* f), (stand_in(f)))
MVN_FORWARD(int, ferror_unlocked, (FILE* f), (stand_in(f)))
MVN_FORWARD_VOID(clearerr, (FILE* f), (stand_in(f)))
MVN_FORWARD_VOID(clearerr_unlocked, (FILE* f), (stand_in(f)))
MVN_FORWARD(int, fileno, (FILE* f), (stand_in(f)))
MVN_FORWARD(int, fileno_unlocked, (FILE* f), (stand_in(f)))
MVN_FORWARD(int, setvbuf, (FILE* f, char* b, int mode, size_t n), (stand_in(f), b, mode, n))
MVN_FORWARD_VOID(setbuf, (FILE* f, char* b), (stand_in(f), b))
MVN_FORWARD_VOID(setbuffer, (FILE* f, char* b, size_t n), (stand_in(f), b, n))
MVN_FORWARD_VOID(setlinebuf, (FILE* f), (stand_in(f)))
MVN_FORWARD(int, fseek, (FILE* f, long o, int w), (stand_in(f), o, w))
MVN_FORWARD(int, fseeko, (FILE* f, off_t o, int w), (stand_in(f), o, w))
MVN_FORWARD(int, fseeko64, (FILE* f, off64_t o, int w), (stand_in(f), o, w))
MVN_FORWARD(long, ftell, (FILE* f), (stand_in(f)))
MVN_FORWARD(off_t, ftello, (FILE* f), (stand_in(f)))
MVN_FORWARD(off64_t, ftello64, (FILE* f), (stand_in(f)))
MVN_FORWARD_VOID(rewind, (FILE* f), (stand_in(f)))
MVN_FORWARD(int, fgetpos, (FILE* f, fpos_t* p), (stand_in(f), p))
MVN_FORWARD(int, fgetpos64, (FILE* f, fpos64_t* p), (stand_in(f), p))
MVN_FORWARD(int, fsetpos, (FILE* f, const fpos_t* p), (stand_in(f), p))
MVN_FORWARD(int, fsetpos64, (FILE* f, const fpos64_t* p), (stand_in(f), p))
MVN_FORWARD_VOID(flockfile, (FILE* f), (stand_in(f)))
MVN_FORWARD_VOID(funlockfile, (FILE* f), (stand_in(f)))
MVN_FORWARD(int, ftrylockfile, (FILE* f), (stand_in(f)))
MVN_FORWARD(size_t, __fbufsize, (FILE* f), (stand_in(f)))
MVN_FORWARD(size_t, __fpending, (FILE* f), (stand_in(f)))
MVN_FORWARD(int, __freading, (FILE* f), (stand_in(f)))
MVN_FORWARD(int, __fwriting, (FILE* f), (stand_in(f)))
MVN_FORWARD(int, __freadable, (FILE* f), (stand_in(f)))
MVN_FORWARD(int, __fwritable, (FILE* f), (stand_in(f)))
MVN_FORWARD(int, __flbf, (FILE* f), (stand_in(f)))
MVN_FORWARD_VOID(__fpurge, (FILE* f), (stand_in(f)))
MVN_FORWARD(int, __fsetlocking, (FILE* f, int type), (stand_in(f), type))
// clang-format on

}  // extern "C"
