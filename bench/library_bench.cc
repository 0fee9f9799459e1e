// library_bench: a library's drives written and read at once, beside as
// many dd processes at once, in one run.
//
// For each number of drives N and each cartridge storage it starts
// mirvaned on a description of N drives behind one adapter, and N
// processes of its own, one per drive, each opening the drive's rewind
// node and then, all released together:
//   fresh       writing the amount to the new cartridge (the close writes
//               the filemark and rewinds; it is timed apart),
//   rewritten   writing it again over the same cartridge,
//   read        reading it back, every block checked.
// The throughput is N times the amount over the time of the slowest.  The
// start of mirvaned, until it serves (its new cartridges made and every
// drive attached), is timed too.
// Beside it, in the same round, N dd processes at once write the amount
// to new files, write it again over them and read it back: in the
// directory of the file cartridges, where the second write truncates the
// file first as a write from the beginning of a file cartridge cuts it;
// and in a tmpfs directory, where it overwrites in place (conv=notrunc) as
// a memory cartridge keeps its memory.  The flush of the files on the
// cartridges' file system (sync --data, all at once) is timed against the
// close of the file cartridges, which commits them to stable storage.
//
//   library_bench [--mib N] [--drives K,...] [--storage files,memory]
//                 [--block KiB] [--dir DIR] [--tmpfs DIR] [--rounds N]
//                 [--host PATH]
//
// Each timed group starts after a sync, so none pays for the writeback of
// what another left in the system's cache.  Rounds alternate the node and
// dd, and which of them goes first, so a machine busy with other work
// weighs on both alike; each figure is the median of its rounds, and the
// ratios are taken within each round before the median.
//
// Exit status 0, or 1 on any error (a failed call, a block read back
// wrong, a program that failed); speed never fails it.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "host/spawn.h"

namespace {

using namespace bench;

struct Options {
  uint64_t mib = 512;  // per drive
  std::vector<int> drives = {1, 2, 4, 8};
  std::vector<std::string> storages = {"files", "memory"};
  size_t block = 256 << 10;
  std::string dir = fs::temp_directory_path().string();
  std::string tmpfs = "/dev/shm";
  int rounds = 3;
  std::string host;  // mirvaned; empty: the one beside this program
};

const char kUsage[] =
    "usage: library_bench [--mib N] [--drives K,...] [--storage files,memory] [--block KiB]\n"
    "                     [--dir DIR] [--tmpfs DIR] [--rounds N] [--host PATH]\n";

bool parse_args(int argc, char** argv, Options* o) {
  return parse_options(argc, argv,
                       {{"--mib", number_into(&o->mib, 1, 1 << 20)},
                        {"--block", number_into(&o->block, 1, 16384, 1024)},
                        {"--rounds", number_into(&o->rounds, 1, 100)},
                        {"--dir", text_into(&o->dir)},
                        {"--tmpfs", text_into(&o->tmpfs)},
                        {"--host", text_into(&o->host)},
                        {"--storage", storages_into(&o->storages)},
                        {"--drives", numbers_into(&o->drives, 1, 64)}});
}

// What one process of a group reports.
struct Report {
  int ok = 0;
  double transfer_s = 0, close_s = 0;
  char error[240] = {};
};

// Before each timed group: what earlier groups left dirty in the system's
// cache goes to the disk first, so no group pays for another's writeback.
void settle() {
  if (host::run({"sync"}) != 0) fail("sync failed");
}

// The slowest of a group of processes that ran at once.
struct GroupTimes {
  double transfer_s = 0, close_s = 0;
};

// Runs body(i) in n processes at once.  Each body opens its node and
// calls the `ready` it is given, which returns when all are released.
GroupTimes at_once(int n, const std::function<NodeTimes(int, const std::function<void()>&)>& body) {
  settle();
  int ready[2], go[2], result[2];
  if (pipe(ready) != 0 || pipe(go) != 0 || pipe(result) != 0) fail_errno("pipe");
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = fork();
    if (pid < 0) fail_errno("fork");
    if (pid == 0) {
      close(ready[0]);
      close(go[1]);
      close(result[0]);
      Report r;
      try {
        const NodeTimes t = body(i, [&] {
          char c = 'r';
          write_all(ready[1], &c, 1);
          while (read(go[0], &c, 1) < 0 && errno == EINTR) {
          }
        });
        r.ok = 1;
        r.transfer_s = t.transfer_s;
        r.close_s = t.close_s;
      } catch (const Failure& f) {
        std::snprintf(r.error, sizeof r.error, "%s", f.what.c_str());
      }
      write_all(result[1], &r, sizeof r);
      _exit(0);
    }
    pids.push_back(pid);
  }
  close(ready[1]);
  close(go[0]);
  close(result[1]);
  // All opened (or failed: a failed one never says ready and its report
  // comes first); then the go pipe is closed, which releases all at once.
  std::string error;
  for (int i = 0; i < n; ++i) {
    char c;
    if (!read_all(ready[0], &c, 1)) break;
  }
  close(go[1]);
  GroupTimes g;
  for (int i = 0; i < n; ++i) {
    Report r;
    if (!read_all(result[0], &r, sizeof r)) {
      error = "a process of the group ended without a report";
      break;
    }
    if (r.ok == 0 && error.empty()) error = r.error;
    g.transfer_s = std::max(g.transfer_s, r.transfer_s);
    g.close_s = std::max(g.close_s, r.close_s);
  }
  close(ready[0]);
  close(result[0]);
  for (pid_t pid : pids) host::wait_exit(pid);
  if (!error.empty()) fail(error);
  return g;
}

// One round of one library: MB/s in all of the fresh write, the rewrite
// and the read; the slowest close of the rewrite (its commit).
// The rewrite is also timed with its commit to stable storage (the
// close's, or sync --data after dd): `committed` MB/s, `commit_ms` the
// commit alone.
// `start_ms` (the node only): from the start of mirvaned until it serves,
// its drives' new cartridges made.
struct Figures {
  double fresh = 0, rewritten = 0, read = 0, committed = 0, commit_ms = 0, start_ms = 0;
};

Figures node_round(const Options& o, const std::string& storage, int drives) {
  Figures f;
  const auto start = Clock::now();
  BenchHost host(o.dir, storage, o.mib, drives, o.host);
  f.start_ms = seconds_since(start) * 1e3;
  const uint64_t count = std::max<uint64_t>(1, (o.mib << 20) / o.block);
  const uint64_t bytes = count * o.block * static_cast<uint64_t>(drives);
  auto writes = [&](int i, const std::function<void()>& ready) {
    return node_write(host.node(i), o.block, count, ready);
  };
  auto reads = [&](int i, const std::function<void()>& ready) {
    return node_read(host.node(i), o.block, count, ready);
  };
  f.fresh = mbs(bytes, at_once(drives, writes).transfer_s);
  const GroupTimes again = at_once(drives, writes);
  f.rewritten = mbs(bytes, again.transfer_s);
  f.committed = mbs(bytes, again.transfer_s + again.close_s);
  f.commit_ms = again.close_s * 1e3;
  f.read = mbs(bytes, at_once(drives, reads).transfer_s);
  host.stop();
  return f;
}

// The same with dd to files in `dir`, rewritten in place or after a
// truncation; commit_ms is the flush of the rewritten files (sync --data,
// all at once).
Figures dd_round(const Options& o, const std::string& dir, bool in_place, int drives) {
  TempRoot root(dir);
  const uint64_t count = std::max<uint64_t>(1, (o.mib << 20) / o.block);
  const uint64_t bytes = count * o.block * static_cast<uint64_t>(drives);
  auto file = [&](int i) { return root.path() + "/dd" + std::to_string(i) + ".img"; };
  std::vector<std::vector<std::string>> fresh, again, flush, read;
  for (int i = 0; i < drives; ++i) {
    fresh.push_back(dd_write_args(file(i), o.block, count, false));
    again.push_back(dd_write_args(file(i), o.block, count, in_place));
    flush.push_back({"sync", "--data", file(i)});
    read.push_back(dd_read_args(file(i), o.block));
  }
  Figures f;
  settle();
  f.fresh = mbs(bytes, run_at_once(fresh));
  settle();
  const double again_s = run_at_once(again);
  const double flush_s = run_at_once(flush);
  f.rewritten = mbs(bytes, again_s);
  f.committed = mbs(bytes, again_s + flush_s);
  f.commit_ms = flush_s * 1e3;
  settle();
  f.read = mbs(bytes, run_at_once(read));
  return f;
}

// Figures of all rounds, by name.
using Series = std::map<std::string, std::vector<double>>;

const char* const kRates[] = {"fresh", "rewritten", "read", "committed"};

void add(Series& s, const Figures& node, const Figures& dd) {
  const double node_rates[] = {node.fresh, node.rewritten, node.read, node.committed};
  const double dd_rates[] = {dd.fresh, dd.rewritten, dd.read, dd.committed};
  for (size_t i = 0; i < std::size(kRates); ++i) {
    s[std::string("node ") + kRates[i]].push_back(node_rates[i]);
    s[std::string("dd ") + kRates[i]].push_back(dd_rates[i]);
    s[std::string("ratio ") + kRates[i]].push_back(dd_rates[i] > 0 ? node_rates[i] / dd_rates[i] : 0);
  }
  s["node commit"].push_back(node.commit_ms);
  s["dd commit"].push_back(dd.commit_ms);
  s["node start"].push_back(node.start_ms);
}

void print_table(const Options& o, const std::string& storage, std::map<int, Series>& by_n) {
  const bool files = storage == "files";
  std::printf("\n%s cartridges beside dd to %s (%s), %llu MiB per drive, %zu KiB blocks, "
              "medians of %d rounds:\n",
              storage.c_str(), files ? "files" : "tmpfs files",
              files ? o.dir.c_str() : o.tmpfs.c_str(), static_cast<unsigned long long>(o.mib),
              o.block >> 10, o.rounds);
  std::printf("  %6s | %22s %6s | %22s %6s | %22s", "drives", "fresh: node, dd MB/s", "scale",
              "rewritten: node, dd", "scale", "read: node, dd");
  if (files) std::printf(" | %22s | %14s", "committed: node, dd", "commit ms");
  std::printf(" | %8s\n", "start ms");
  const int base = o.drives.front();
  for (int n : o.drives) {
    Series& s = by_n[n];
    auto col = [&](const std::string& what) {
      std::printf(" %6.0f %6.0f (%5.2f)", median(s["node " + what]), median(s["dd " + what]),
                  median(s["ratio " + what]));
    };
    // Node with n drives over n/base times the node with base drives.
    auto scale = [&](const std::string& what) {
      const double one = median(by_n[base]["node " + what]);
      std::printf(" %6.2f |", one > 0 ? median(s["node " + what]) / (one * n / base) : 0);
    };
    std::printf("  %6d |", n);
    col("fresh");
    scale("fresh");
    col("rewritten");
    scale("rewritten");
    col("read");
    if (files) {
      std::printf(" |");
      col("committed");
      std::printf(" | %6.0f %6.0f", median(s["node commit"]), median(s["dd commit"]));
    }
    std::printf(" | %8.0f\n", median(s["node start"]));
  }
  std::printf(
      "  (in brackets: node over dd, within each round; scale: the node's figure over "
      "drives/%d times that with %d drive%s; start: mirvaned until it serves)\n",
      base, base, base == 1 ? "" : "s");
  std::fflush(stdout);
}

void run(const Options& o) {
  std::map<std::string, std::map<int, Series>> results;  // storage -> drives -> figures
  for (int round = 0; round < o.rounds; ++round) {
    for (int n : o.drives) {
      for (const std::string& storage : o.storages) {
        // Who goes first takes turns: memory that the system hands out
        // for the first time costs more than memory the other just gave
        // back.
        const bool files = storage == "files";
        auto node_figures = [&] { return node_round(o, storage, n); };
        auto dd_figures = [&] { return dd_round(o, files ? o.dir : o.tmpfs, !files, n); };
        Figures node, dd;
        if (round % 2 == 0) {
          node = node_figures();
          dd = dd_figures();
        } else {
          dd = dd_figures();
          node = node_figures();
        }
        add(results[storage][n], node, dd);
        std::fprintf(stderr, "round %d, %d drive%s, %s: node %.0f/%.0f/%.0f, dd %.0f/%.0f/%.0f MB/s\n",
                     round + 1, n, n == 1 ? "" : "s", storage.c_str(), node.fresh,
                     node.rewritten, node.read, dd.fresh, dd.rewritten, dd.read);
      }
    }
  }
  for (const std::string& storage : o.storages) print_table(o, storage, results[storage]);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  return run_main("library_bench", kUsage, parse_args(argc, argv, &o), [&] { run(o); });
}
