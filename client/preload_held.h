// Streams of the program that freopen moved onto a special file, each
// with the stream that stands in for it (preload_held.cc).
#pragma once

#include <bits/types/FILE.h>

namespace mvnshim {

struct Held {
  FILE* stream = nullptr;    // what the program holds, open on /dev/null
  FILE* stand_in = nullptr;  // what does its work
  bool libc = false;         // `stream` is one of libc's own (else the library's)
};

// The stand-in of `stream`, or `stream` itself.
FILE* stand_in(FILE* stream);
// False when there is no room.
bool hold(const Held& held);
// What `stream` had (then nothing); a stand_in of nullptr when none.
Held release(FILE* stream);

}  // namespace mvnshim
