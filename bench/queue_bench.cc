// Times N scrivet saves to one wall started at once, against the same N
// saves one after another and against one save alone: the time until the
// last has ended, and the bytes all of them wrote (ru_oublock, from wait4).
// Each saver is a caller of its own with an entry of its own; afterwards
// every entry whose run said saved must be on the wall once, every other
// not at all, and the old wall whole below them. Medians of the rounds.
//
//   queue_bench SCRIVET [--savers N,...] [--wall-mib N] [--rounds N] [--dir DIR]
//               [--serial-most N] [--planted N]
//
// The saves one after another are timed only up to --serial-most savers
// (default 64): past that they only take long. The walls are in a directory
// of this user's alone, where the saves group. With --planted, only one save
// alone is timed instead, in a sticky directory that everyone may write, beside
// none and then beside N files named as the queue names its files, made by
// another user (65533, where this is root): names that no save trusts there.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void fail(const std::string &what) {
  std::fprintf(stderr, "queue_bench: %s\n", what.c_str());
  std::exit(1);
}

void write_text(const fs::path &path, const std::string &text) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0)
    fail("cannot write " + path.string());
}

std::string read_text(const fs::path &path) {
  std::string text;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    char chunk[1 << 16];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
    std::fclose(f);
  }
  return text;
}

// The old wall: SIZE bytes of lines that no entry has.
std::string old_wall(size_t size) {
  const std::string line = "an old line of the wall, one of many, as walls go on for years\n";
  std::string text;
  text.reserve(size);
  while (text.size() + line.size() <= size) text += line;
  text.append(size - text.size(), '.');
  return text;
}

// Puts the old wall at WALL, durably, so that no save's flush writes it.
void reset_wall(const fs::path &wall, const std::string &old) {
  const fs::path fresh = wall.string() + ".fresh";
  write_text(fresh, old);
  int fd = open(fresh.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) fail("cannot flush the old wall");
  close(fd);
  if (rename(fresh.c_str(), wall.c_str()) != 0) fail("cannot rename the old wall");
}

struct Saver {
  fs::path dir;
  std::string entry;
  pid_t pid = -1;
};

// Started without a copy of this process's page tables, which hold the old
// wall twice: a fork each would spread the savers over a longer start.
pid_t start_save(const Saver &s, const std::string &scrivet, const fs::path &wall) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (s.dir / "keys").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (s.dir / "out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, s.dir.c_str());
  const std::string wall_path = wall.string();
  char *argv[] = {const_cast<char *>(scrivet.c_str()), const_cast<char *>(wall_path.c_str()),
                  nullptr};
  pid_t pid;
  const int err = posix_spawn(&pid, scrivet.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) fail("cannot start " + scrivet + ": " + std::strerror(err));
  return pid;
}

// Waits for PID; adds what it wrote to BLOCKS (of 512 bytes).
void finish(pid_t pid, long long &blocks) {
  int status;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail("a save did not end with status 0");
  blocks += usage.ru_oublock;
}

struct Outcome {
  double ms = 0;
  double written_mib = 0;
  int saved = 0;
  std::map<std::string, int> failures;  // why the others were not saved, and how many
};

// Runs SAVERS' saves to WALL, all at once or one after another, and checks
// the wall they leave against OLD.
Outcome run_savers(std::vector<Saver> &savers, const std::string &scrivet, const fs::path &wall,
                   const std::string &old, bool at_once) {
  reset_wall(wall, old);
  for (Saver &s : savers) write_text(s.dir / "graffiti", s.entry);
  long long blocks = 0;
  const auto start = Clock::now();
  for (Saver &s : savers) {
    s.pid = start_save(s, scrivet, wall);
    if (!at_once) finish(s.pid, blocks);
  }
  if (at_once)
    for (Saver &s : savers) finish(s.pid, blocks);
  Outcome o;
  o.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  o.written_mib = static_cast<double>(blocks) * 512 / (1 << 20);

  const std::string text = read_text(wall);
  if (text.size() < old.size() || text.compare(text.size() - old.size(), old.size(), old) != 0)
    fail("the old wall is not whole below the entries");
  std::map<std::string, int> on_wall;
  for (size_t at = 0, end; at < text.size() - old.size(); at = end + 1) {
    end = text.find('\n', at);
    ++on_wall[text.substr(at, end - at + 1)];
  }
  size_t entries = 0;
  for (const Saver &s : savers) {
    const bool said_saved =
        read_text(s.dir / "out").find("\n  [inserting, purging, saved!]\r\n") != std::string::npos;
    const int times = on_wall.count(s.entry) ? on_wall[s.entry] : 0;
    if (times != (said_saved ? 1 : 0))
      fail("an entry is on the wall " + std::to_string(times) + " times, and its run said " +
           (said_saved ? "saved" : "not saved") + ": " + read_text(s.dir / "out"));
    o.saved += said_saved;
    if (!said_saved) {  // the run's last line says why
      const std::string out = read_text(s.dir / "out");
      const size_t end = out.find_last_not_of("\r\n");
      const size_t begin = out.rfind('\n', end);
      ++o.failures[out.substr(begin == std::string::npos ? 0 : begin + 1, end - begin)];
    }
    entries += times;
  }
  if (on_wall.size() != entries) fail("the wall holds lines that no saver's entry has");
  return o;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Medians over ROUNDS of run_savers; the fewest saved of any round.
Outcome rounds_of(int rounds, std::vector<Saver> &savers, const std::string &scrivet,
                  const fs::path &wall, const std::string &old, bool at_once) {
  std::vector<double> ms, mib;
  Outcome all;
  all.saved = static_cast<int>(savers.size());
  for (int round = 0; round < rounds; ++round) {
    Outcome o = run_savers(savers, scrivet, wall, old, at_once);
    ms.push_back(o.ms);
    mib.push_back(o.written_mib);
    all.saved = std::min(all.saved, o.saved);
    for (const auto &[why, times] : o.failures) all.failures[why] += times;
  }
  all.ms = median(ms);
  all.written_mib = median(mib);
  return all;
}

// N files beside WALL in the forms of the queue's names, of another user's.
void plant_names(const fs::path &wall, int n) {
  const std::string wall_name = wall.filename().string();
  const char kinds[] = "qsotr";
  for (int i = 0; i < n; ++i) {
    char name[512];
    const char *tails[] = {"", "", "", "-0000000000000000plants", "-0000000000000004"};
    std::snprintf(name, sizeof name, ".%s.scrivet-%c%016xplants%s", wall_name.c_str(), kinds[i % 5],
                  i, tails[i % 5]);
    const fs::path path = wall.parent_path() / name;
    write_text(path, "old\n");
    if (geteuid() == 0 && chown(path.c_str(), 65533, 65533) != 0)
      fail("cannot give away " + path.string());
  }
}

// A save alone beside none and beside PLANTED names that nobody trusts.
void time_planted(int planted, int rounds, const std::string &scrivet, const fs::path &work,
                  std::vector<Saver> &first, const std::string &old, size_t wall_mib) {
  const fs::path shared = work / "shared", wall = shared / "wall";
  fs::create_directories(shared);
  if (chmod(shared.c_str(), 01777) != 0) fail("cannot share " + shared.string());
  rounds_of(1, first, scrivet, wall, old, true);  // warms up
  const Outcome none = rounds_of(rounds, first, scrivet, wall, old, true);
  plant_names(wall, planted);
  rounds_of(1, first, scrivet, wall, old, true);
  const Outcome beside = rounds_of(rounds, first, scrivet, wall, old, true);
  std::printf(
      "wall %zu MiB, sticky directory: one save alone %.1f ms; beside %d planted names "
      "%.1f ms (%.2f times)\n",
      wall_mib, none.ms, planted, beside.ms, beside.ms / none.ms);
}

std::vector<int> parse_counts(const char *text) {
  std::vector<int> counts;
  for (const char *p = text; *p;) {
    char *end;
    counts.push_back(static_cast<int>(std::strtol(p, &end, 10)));
    p = *end == ',' ? end + 1 : end;
  }
  return counts;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: queue_bench SCRIVET [--savers N,...] [--wall-mib N] [--rounds N] "
                 "[--dir DIR] [--serial-most N] [--planted N]\n");
    return 2;
  }
  const std::string scrivet = fs::absolute(argv[1]);
  std::vector<int> counts{1, 8, 64};
  size_t wall_mib = 64;
  int rounds = 3, serial_most = 64, planted = 0;
  fs::path parent = fs::current_path();
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--savers") counts = parse_counts(argv[i + 1]);
    if (opt == "--wall-mib") wall_mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (opt == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (opt == "--dir") parent = argv[i + 1];
    if (opt == "--serial-most") serial_most = std::atoi(argv[i + 1]);
    if (opt == "--planted") planted = std::atoi(argv[i + 1]);
  }
  std::string tmpl = (parent / "queue-bench.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) fail("cannot make a directory in " + parent.string());
  const fs::path work = tmpl, wall = work / "wall";
  const std::string old = old_wall(wall_mib << 20);
  const int most = *std::max_element(counts.begin(), counts.end());
  std::vector<Saver> all(static_cast<size_t>(most));
  for (int i = 0; i < most; ++i) {
    Saver &s = all[static_cast<size_t>(i)];
    s.dir = work / ("caller" + std::to_string(i));
    s.entry = "the entry of saver " + std::to_string(i) + "\n";
    fs::create_directories(s.dir);
    write_text(s.dir / "keys", "s");
  }

  std::vector<Saver> first(all.begin(), all.begin() + 1);
  if (planted > 0) {
    time_planted(planted, rounds, scrivet, work, first, old, wall_mib);
    fs::remove_all(work);
    return 0;
  }
  rounds_of(1, first, scrivet, wall, old, true);  // warms up
  const Outcome one = rounds_of(rounds, first, scrivet, wall, old, true);
  std::printf("wall %zu MiB; one save alone: %.1f ms, %.1f MiB written\n\n", wall_mib, one.ms,
              one.written_mib);
  std::printf("%7s %11s %12s %8s %11s %11s %12s %11s %12s\n", "savers", "saved", "at once ms",
              "/one", "MiB", "/wall", "serial ms", "serial MiB", "once/serial");
  const double wall_size = static_cast<double>(wall_mib);
  for (int n : counts) {
    std::vector<Saver> savers(all.begin(), all.begin() + n);
    const Outcome at_once = rounds_of(rounds, savers, scrivet, wall, old, true);
    std::string saved = std::to_string(at_once.saved) + "/" + std::to_string(n);
    std::printf("%7d %11s %12.1f %8.2f %11.1f %11.2f", n, saved.c_str(), at_once.ms,
                at_once.ms / one.ms, at_once.written_mib, at_once.written_mib / wall_size);
    if (n <= serial_most) {
      const Outcome serial = rounds_of(1, savers, scrivet, wall, old, false);
      std::printf(" %12.1f %11.1f %12.2f\n", serial.ms, serial.written_mib, at_once.ms / serial.ms);
    } else {
      std::printf(" %12s %11s %12s\n", "-", "-", "-");
    }
    for (const auto &[why, times] : at_once.failures)
      std::printf("        not saved, %d times: %s\n", times, why.c_str());
    std::fflush(stdout);
  }
  fs::remove_all(work);
  return 0;
}
