// mvn_keyserver: the test key server as a program.
//
//   mvn_keyserver [--ipv6] [--port N] [--refuse] [--ready-fd FD] [--record FILE]
//                 [--script FILE] [--signatures HEX] [--lifetime SECONDS] [STEP...]
//
// Listens on 127.0.0.1 (--ipv6: ::1) at port N (default: a free one), and
// answers request by request as the script says: the steps of --script FILE
// (one a line; "#" starts a comment) followed by the STEP arguments (see
// tools/keyserver/key_server.h for the language).  --refuse holds the port
// without listening.  --ready-fd writes the port and a newline to FD once it
// listens; --record appends every request received, as "CONNECTION HEX"
// lines, to FILE; --signatures sets the 64 bytes (inner, then outer) the
// connection test message must carry.  Stops on SIGTERM or SIGINT, or after
// --lifetime seconds (default 3600).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "tools/keyserver/key_server.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "mvn_keyserver: %s\n", why);
  std::fprintf(stderr,
               "usage: mvn_keyserver [--ipv6] [--port N] [--refuse] [--ready-fd FD] [--record FILE]\n"
               "                     [--script FILE] [--signatures HEX] [--lifetime SECONDS] [STEP...]\n");
  return 2;
}

bool add_step(keyserver::Options& o, const std::string& text, const std::string& where) {
  keyserver::Step step;
  std::string error;
  if (!keyserver::parse_step(text, step, error)) {
    std::fprintf(stderr, "mvn_keyserver: %s: \"%s\": %s\n", where.c_str(), text.c_str(), error.c_str());
    return false;
  }
  o.script.push_back(step);
  return true;
}

bool read_script(keyserver::Options& o, const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "mvn_keyserver: cannot read %s: %s\n", path, std::strerror(errno));
    return false;
  }
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    line = line.substr(0, line.find('#'));
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (!add_step(o, line, std::string(path) + ":" + std::to_string(number))) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  keyserver::Options options;
  int ready_fd = -1;
  const char* record = nullptr;
  long lifetime = 3600;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--ipv6") {
      options.ipv6 = true;
    } else if (a == "--refuse") {
      options.refuse = true;
    } else if (a == "--port" && has_value) {
      const long port = std::strtol(argv[++i], nullptr, 10);
      if (port < 0 || port > 65535) return usage("bad port");
      options.port = static_cast<uint16_t>(port);
    } else if (a == "--ready-fd" && has_value) {
      ready_fd = std::atoi(argv[++i]);
    } else if (a == "--record" && has_value) {
      record = argv[++i];
    } else if (a == "--script" && has_value) {
      if (!read_script(options, argv[++i])) return 2;
    } else if (a == "--signatures" && has_value) {
      if (!kovzul::parse_TestSignatures(argv[++i], options.signatures)) return usage("--signatures wants 128 hex digits");
    } else if (a == "--lifetime" && has_value) {
      lifetime = std::strtol(argv[++i], nullptr, 10);
      if (lifetime <= 0) return usage("bad lifetime");
    } else if (a.starts_with("--")) {
      return usage("unknown option");
    } else if (!add_step(options, argv[i], "argument")) {
      return 2;
    }
  }

  // The signals that stop the server are taken synchronously below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string error;
  auto server = keyserver::KeyServer::start(options, &error);
  if (!server) {
    std::fprintf(stderr, "mvn_keyserver: cannot listen on %s: %s\n", options.ipv6 ? "::1" : "127.0.0.1",
                 error.c_str());
    return 1;
  }
  if (record != nullptr) {
    const int fd = open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      std::fprintf(stderr, "mvn_keyserver: cannot open %s: %s\n", record, std::strerror(errno));
      return 1;
    }
    server->on_request([fd](const keyserver::Request& r) {
      std::string line = std::to_string(r.connection) + " ";
      for (uint8_t b : r.frame) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", b);
        line += hex;
      }
      line += '\n';
      if (write(fd, line.data(), line.size()) < 0) std::perror("mvn_keyserver: record");
    });
  }
  std::printf("mvn_keyserver: %s on %s port %u\n", options.refuse ? "holding" : "listening",
              options.ipv6 ? "::1" : "127.0.0.1", server->port());
  std::fflush(stdout);
  if (ready_fd >= 0) {
    const std::string port = std::to_string(server->port()) + "\n";
    if (write(ready_fd, port.data(), port.size()) < 0) std::perror("mvn_keyserver: ready-fd");
    close(ready_fd);
  }
  timespec limit{lifetime, 0};
  while (sigtimedwait(&stop, nullptr, &limit) < 0 && errno == EINTR) {
  }
  return 0;
}
