// Times the hand-over of the wall between two clients of a shared file
// system: a holder on one mount locks the wall, replaces it as a save does
// (a durable new file renamed over it, the directory flushed) and lets the
// lock go, while a scrivet save on the other mount waits for it. The
// hand-over is the time from the lock's release to the end of that waiting
// save, whose own work left is a few KiB; beside it, the time of a whole
// save that nobody holds up, from its start. Medians of the rounds. Each round
// starts with the holder's wall, whatever the last waiter saved, and after
// a pause in which the clients' caches of the last rename run out. With
// --markdown the table is printed in Markdown, for doc/figures.md.
//
//   handover_bench SCRIVET HOLDER_MOUNT WAITER_MOUNT [--rounds N] [--markdown]
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void fail(const char *what) {
  std::fprintf(stderr, "handover_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void write_text(const fs::path &path, const std::string &text, bool durably = false) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      (durably && fsync(fd) != 0) || close(fd) != 0)
    fail(path.c_str());
}

const char *const entry = "an entry that waited\n";

// Starts a save to WALL, from a caller in DIR.
pid_t start_save(const fs::path &dir, const std::string &scrivet, const fs::path &wall) {
  write_text(dir / "graffiti", entry);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open((dir / "keys").c_str(), O_RDONLY);
    int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    if (chdir(dir.c_str()) == 0) execl(scrivet.c_str(), scrivet.c_str(), wall.c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

std::string read_text(const fs::path &path) {
  std::string text;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
    std::fclose(f);
  }
  return text;
}

void finish(pid_t pid, const fs::path &dir) {
  int status;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      read_text(dir / "out").find("saved!]") == std::string::npos) {
    std::fprintf(stderr, "handover_bench: a save failed: %s\n", read_text(dir / "out").c_str());
    std::exit(1);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: handover_bench SCRIVET HOLDER_MOUNT WAITER_MOUNT [--rounds N] "
                 "[--markdown]\n");
    return 2;
  }
  const std::string scrivet = fs::absolute(argv[1]);
  const fs::path here = fs::path(argv[2]) / "handover", there = fs::path(argv[3]) / "handover";
  int rounds = 9;
  bool markdown = false;
  for (int i = 4; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--markdown") markdown = true;
    if (opt == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
  }
  fs::create_directories(here);
  const fs::path wall = here / "wall", fresh = here / "wall.new";
  std::string old = "the holder's entry\n";
  while (old.size() < 4096) old += "an old line of the wall\n";
  char tmpl[] = "/tmp/handover-bench.XXXXXX";
  if (!mkdtemp(tmpl)) fail("mkdtemp");
  const fs::path caller = tmpl;
  write_text(caller / "keys", "s");

  std::vector<double> solo, after_release;
  for (int round = -1; round < rounds; ++round) {  // round -1 warms up
    write_text(fresh, old, true);
    if (rename(fresh.c_str(), wall.c_str()) != 0) fail("cannot rename");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto start = Clock::now();
    finish(start_save(caller, scrivet, there / "wall"), caller);
    const double alone = ms_between(start, Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    int held = open(wall.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (held < 0 || fcntl(held, F_OFD_SETLK, &lock) != 0) fail("cannot lock the wall");
    pid_t waiter = start_save(caller, scrivet, there / "wall");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // it waits for the lock by now
    int ended;
    if (waitpid(waiter, &ended, WNOHANG) == waiter) {
      std::fprintf(stderr, "handover_bench: the save did not wait for the holder\n");
      return 1;
    }
    write_text(fresh, old, true);
    if (rename(fresh.c_str(), wall.c_str()) != 0) fail("cannot rename");
    int dir = open(here.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) != 0) fail("cannot flush the directory");
    close(dir);
    const auto released = Clock::now();
    close(held);
    finish(waiter, caller);
    if (round < 0) continue;
    solo.push_back(alone);
    after_release.push_back(ms_between(released, Clock::now()));
  }
  // Read on the waiter's client: the holder's may show the replaced wall a while.
  if (read_text(there / "wall") != entry + old) {
    std::fprintf(stderr, "handover_bench: the last save is not on the wall\n");
    return 1;
  }
  const double most = *std::max_element(after_release.begin(), after_release.end());
  if (markdown)
    std::printf(
        "| save ms | hand-over ms | hand-over max ms |\n|---:|---:|---:|\n"
        "| %.1f | %.1f | %.1f |\n",
        median(solo), median(after_release), most);
  else
    std::printf("%12s %14s %18s\n%12.1f %14.1f %18.1f\n", "save ms", "hand-over ms",
                "hand-over max ms", median(solo), median(after_release), most);
  fs::remove_all(caller);
  fs::remove_all(here);
  return 0;
}
