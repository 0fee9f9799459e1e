// Debug lines and the clock of a proxy context.
#include <cstdarg>
#include <cstdio>

#include "kovzul/inc/proxy_context.h"

namespace kovzul {

void proxy_debug(const ProxyContext& context, const char* format, ...) {
  if (!context.debug) return;
  char line[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  std::printf("%s\n", line);
  std::fflush(stdout);
  if (context.log != nullptr) context.log(7, line);
}

Clock& context_clock(const ProxyContext& context) {
  return context.clock != nullptr ? *context.clock : real_clock();
}

}  // namespace kovzul
