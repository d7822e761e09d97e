// Several machines saving to one wall on a shared file system, on a real
// GlusterFS volume: one brick on 127.0.0.2, mounted several times here, each
// mount a client of its own, with the client's default options or with its
// caches off. Savers run on every mount at once, some of them killed at
// random instants. Every entry whose run said it was saved must be on the
// wall exactly once, every run that was not killed must save, the old wall's
// bytes stay whole behind the entries, and after one more save nothing but
// the wall is left in its directory. And two saves on one mount that wait
// for the lock and are signalled at the same moment (a hang-up, a kill)
// must both end, and that client must go on serving saves.
//
// Needs root, /dev/fuse and GlusterFS (glusterd, gluster, mount.glusterfs);
// says so and skips otherwise. When no glusterd runs, it starts one that
// listens on 127.0.0.2 only, and stops it at the end. SCRIVET_GLUSTER_SEED
// replays a run's kills; SCRIVET_GLUSTER_WALL_MIB (default 8) sets the old
// wall's size, SCRIVET_GLUSTER_ROUNDS (default 3) the rounds of savers,
// SCRIVET_GLUSTER_WAITERS (default 2) the waiters on one client given up on
// at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "harness.h"

namespace {

constexpr int savers_per_mount = 12;
constexpr int kill_one_in = 4;
constexpr int kill_window_ms = 2000;  // kills fall at random in this time after the start
constexpr int hang_seconds = 90;
const char *const caches_off = "attribute-timeout=0,entry-timeout=0,negative-timeout=0";
const char *const lock_path = "/run/lock/scrivet-gluster.lock";

// Runs COMMAND, its standard error with its output; true when it exits 0.
bool run(const std::string &command, std::string *out = nullptr) {
  Ran r = shell(command);
  if (out) *out = r.out;
  return r.ok();
}

bool found(const char *program) {
  return sh(std::string("command -v ") + program + " >/dev/null") == 0;
}

// Output on one line, for failure messages.
std::string one_line(std::string text) {
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, " | ");
  for (char &c : text)
    if (c == '\n') c = '|';
  return text;
}

bool write_durably(const fs::path &path, const std::string &bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
            ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// Whether PID runs: glusterd is no child of ours, and its end may leave it
// a zombie for a while.
bool running(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(") ");
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

struct Mount {
  fs::path dir;
  std::string kind;
  dev_t dev;  // known before any hang: a look at a mount that hangs hangs too
};

// A one-brick volume and its mounts; everything it made is undone when it
// goes, also after a failed check.
class Volume {
 public:
  // Empty when all is up; else what failed.
  std::string start();
  // Ends every request that waits on the mounts (the kernel answers it
  // with ENOTCONN) and every later one: for a client or brick that stopped
  // answering, which would hold its callers for good, a kill or not.
  void cut_off();
  // The same for one mount.
  void cut_off(const Mount &m);
  ~Volume();

  std::string name;
  fs::path brick;
  std::vector<Mount> mounts;

 private:
  std::string start_glusterd();
  std::string mount(const std::string &kind, const char *options);

  int turn_ = -1;  // held while the volume is up
  Scratch work_{"/var/tmp"};
  pid_t glusterd_ = -1;  // only when started here
  bool created_ = false;
  bool mounted_fusectl_ = false;
};

std::string Volume::start_glusterd() {
  if (run("gluster --mode=script volume list")) return {};
  // Ours listens on 127.0.0.2 only, and so do the bricks it starts; it
  // keeps its state here, so that it starts no volume of the machine's.
  std::string vol;
  std::istringstream lines(read_file("/etc/glusterfs/glusterd.vol"));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("working-directory") != std::string::npos) continue;
    if (line == "end-volume")
      vol += "    option working-directory " + (work_ / "glusterd").string() +
             "\n    option transport.socket.bind-address 127.0.0.2\n";
    vol += line + "\n";
  }
  if (!vol.ends_with("end-volume\n")) return "no glusterd.vol in /etc/glusterfs";
  fs::create_directory(work_ / "glusterd");
  write_file(work_ / "glusterd.vol", vol);
  const fs::path pid_file = work_ / "glusterd.pid";
  std::string out;
  if (!run("glusterd -f " + (work_ / "glusterd.vol").string() + " -p " + pid_file.string(), &out))
    return "glusterd did not start: " + out;
  for (int tries = 0; tries < 200; ++tries) {
    if (glusterd_ < 0 && fs::exists(pid_file)) glusterd_ = std::atoi(read_file(pid_file).c_str());
    if (glusterd_ > 0 && run("gluster --mode=script volume list")) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "glusterd did not answer within 20 s";
}

std::string Volume::mount(const std::string &kind, const char *options) {
  const fs::path dir = work_ / ("mount" + std::to_string(mounts.size()));
  fs::create_directory(dir);
  std::string out;
  bool ok = run(std::string("mount -t glusterfs ") + (*options ? "-o " : "") + options +
                    " 127.0.0.2:/" + name + " " + dir.string(),
                &out);
  struct stat here, parent;
  if (ok && ::stat(dir.c_str(), &here) == 0 && ::stat(work_.path().c_str(), &parent) == 0 &&
      here.st_dev != parent.st_dev) {
    mounts.push_back({dir, kind, here.st_dev});
    return {};
  }
  if (ok) sh("umount " + dir.string() + " 2>/dev/null");
  return "cannot mount the volume at " + dir.string() + ": " + one_line(out);
}

std::string Volume::start() {
  // One run at a time on this machine (CTest's, another worktree's, the
  // benchmark's), so that none stops a glusterd that another still uses.
  turn_ = ::open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (turn_ < 0 || ::flock(turn_, LOCK_EX) != 0)
    return std::string("cannot lock ") + lock_path + ": " + std::strerror(errno);
  if (std::string failed = start_glusterd(); !failed.empty()) return failed;
  name = "scrivet-test-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
  brick = work_ / "brick";
  std::string out;
  // force: the brick may sit on the root file system.
  if (!run(
          "gluster --mode=script volume create " + name + " 127.0.0.2:" + brick.string() + " force",
          &out))
    return "cannot create a volume: " + one_line(out);
  created_ = true;
  if (!run("gluster --mode=script volume start " + name, &out))
    return "cannot start the volume: " + one_line(out);
  for (auto [kind, options] : {std::pair{"default options", ""},
                               {"default options", ""},
                               {"caches off", caches_off},
                               {"caches off", caches_off},
                               {"for waiters", ""},
                               {"for waiters", ""}})
    if (std::string failed = mount(kind, options); !failed.empty()) return failed;
  return {};
}

void Volume::cut_off() {
  for (const Mount &m : mounts) cut_off(m);
}

void Volume::cut_off(const Mount &m) {
  const fs::path connections = "/sys/fs/fuse/connections";
  if (fs::is_empty(connections))
    mounted_fusectl_ = sh("mount -t fusectl fusectl " + connections.string()) == 0;
  std::ofstream(connections / std::to_string(minor(m.dev)) / "abort") << "1";
}

Volume::~Volume() {
  for (const Mount &m : mounts)
    if (sh("umount " + m.dir.string() + " 2>/dev/null") != 0) sh("umount -l " + m.dir.string());
  if (created_) {
    sh("gluster --mode=script volume stop " + name + " force >/dev/null 2>&1");
    sh("gluster --mode=script volume delete " + name + " >/dev/null 2>&1");
  }
  if (glusterd_ > 0) {
    ::kill(glusterd_, SIGTERM);
    for (int tries = 0; tries < 100 && running(glusterd_); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (running(glusterd_)) ::kill(glusterd_, SIGKILL);
  }
  if (mounted_fusectl_) sh("umount /sys/fs/fuse/connections");
  if (turn_ >= 0) ::close(turn_);
}  // the brick and the mount points go with work_

// The volume is set up once for all the cases a process runs.
std::unique_ptr<Volume> volume;
std::string skipped, broken;

struct Case {
  const char *name;
  std::vector<int> mounts;  // indices into Volume::mounts
};

void PrintTo(const Case &c, std::ostream *out) {
  *out << c.name;
}

const Case cases[] = {
    {"default_options", {0, 1}},
    {"caches_off", {2, 3}},
    {"mixed", {0, 1, 2, 3}},
};

struct Saver {
  int mount = 0, round = 0, number = 0;
  std::string entry;
  fs::path dir;
  std::unique_ptr<Session> run;
  int kill_at_ms = -1;  // -1: left alone
  bool killed = false, done = false;
  int status = -1;
  std::string out;

  std::string who() const {
    return "mount " + std::to_string(mount) + " (" + volume->mounts[mount].kind + "), round " +
           std::to_string(round) + ", saver " + std::to_string(number);
  }
};

// Waits for every saver, killing those whose time has come; false when
// some hung.
bool reap(std::vector<Saver> &savers) {
  const auto start = std::chrono::steady_clock::now();
  for (size_t running = savers.size(); running > 0;) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    for (Saver &s : savers) {
      if (s.done) continue;
      siginfo_t ended{};  // looked at, and left for the session to collect
      if (::waitid(P_PID, s.run->pid(), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          ended.si_pid == s.run->pid()) {
        s.done = true;
        s.status = s.run->finish();
        --running;
      } else if ((s.kill_at_ms >= 0 && !s.killed && ms >= s.kill_at_ms) ||
                 ms > hang_seconds * 1000) {
        ::kill(s.run->pid(), SIGKILL);
        s.killed = s.kill_at_ms >= 0;
      }
    }
    if (ms > hang_seconds * 1000 + 5000) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (const Saver &s : savers)
    if (!s.killed && s.status == 128 + SIGKILL) return false;
  return true;
}

// Up to ten lines of a list, and how many more there were.
std::string listed(const std::vector<std::string> &lines) {
  std::string text;
  for (size_t i = 0; i < lines.size() && i < 10; ++i) text += "\n  " + lines[i];
  if (lines.size() > 10) text += "\n  ... and " + std::to_string(lines.size() - 10) + " more";
  return text;
}

template <typename Param>
class Gluster : public testing::TestWithParam<Param> {
 protected:
  static void SetUpTestSuite() {
    broken.clear();
    // GlusterFS's programs live in the system directories.
    const char *path = std::getenv("PATH");
    ::setenv("PATH", (std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin").c_str(), 1);
    if (::geteuid() != 0)
      skipped = "needs root to mount";
    else if (::access("/dev/fuse", R_OK | W_OK) != 0)
      skipped = "no /dev/fuse here";
    else if (!found("glusterd") || !found("gluster") || !found("mount.glusterfs"))
      skipped = "no GlusterFS here (glusterfs-server, glusterfs-client)";
    if (!skipped.empty()) return;
    volume = std::make_unique<Volume>();
    broken = volume->start();
  }
  static void TearDownTestSuite() { volume.reset(); }

  void SetUp() override {
    if (!skipped.empty()) GTEST_SKIP() << "skipped: " << skipped;
    ASSERT_TRUE(broken.empty()) << broken;
  }
};

using GlusterSavers = Gluster<Case>;

TEST_P(GlusterSavers, SaversOnEveryMountKeepEveryEntryOnce) {
  const Case &c = GetParam();
  const unsigned seed = static_cast<unsigned>(
      env_number("SCRIVET_GLUSTER_SEED", static_cast<int>(::time(nullptr) ^ ::getpid())));
  const int rounds = env_number("SCRIVET_GLUSTER_ROUNDS", 3);
  SCOPED_TRACE("SCRIVET_GLUSTER_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const std::string old =
      make_wall(static_cast<size_t>(env_number("SCRIVET_GLUSTER_WALL_MIB", 8)) << 20);
  auto wall_on = [&](int mount) { return volume->mounts[mount].dir / c.name / "wall"; };
  const fs::path first = volume->mounts[c.mounts[0]].dir;
  ASSERT_TRUE(fs::create_directory(first / c.name));
  ASSERT_TRUE(write_durably(wall_on(c.mounts[0]), old));
  Scratch callers;

  std::vector<Saver> all;
  bool hung = false;
  for (int round = 0; round < rounds; ++round) {
    std::vector<Saver> savers;
    for (int mount : c.mounts) {
      for (int number = 0; number < savers_per_mount; ++number) {
        Saver s;
        s.mount = mount;
        s.round = round;
        s.number = number;
        s.entry = "An entry from " + s.who() + ".\n";
        s.dir = callers / (std::to_string(round) + "-" + std::to_string(mount) + "-" +
                           std::to_string(number));
        fs::create_directory(s.dir);
        write_file(s.dir / "graffiti", s.entry);
        if (random() % kill_one_in == 0) s.kill_at_ms = static_cast<int>(random() % kill_window_ms);
        savers.push_back(std::move(s));
      }
    }
    for (Saver &s : savers) {
      int out = ::open((s.dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(out, 0);
      s.run = std::make_unique<Session>(s.dir, std::vector<std::string>{wall_on(s.mount).string()},
                                        Options{.out_fd = out});
      s.run->type("s");
      ::close(out);
    }
    if (!reap(savers)) {
      hung = true;
      volume->cut_off();  // so that the savers end, and the other cases fail at once
      broken = "the volume stopped answering, and its mounts were cut off";
    }
    for (Saver &s : savers) {
      s.out = read_file(s.dir / "out");
      all.push_back(std::move(s));
    }
    if (hung) break;
  }
  ASSERT_FALSE(hung) << "a saver was still running after " << hang_seconds << " s";

  // One more save, which also clears what killed saves left.
  const std::string last = "The last entry, saved when all the others were done.\n";
  Scratch caller;
  write_file(caller / "graffiti", last);
  Outcome final_save = run_scrivet(caller.path(), {wall_on(c.mounts[0]).string()}, "s");
  EXPECT_EQ(final_save.status, 0);
  EXPECT_NE(final_save.out.find(saved_tail), std::string::npos)
      << "the last save failed: " << one_line(final_save.out);

  // What the server holds, not what a client may still have cached.
  const std::string wall = read_file(volume->brick / c.name / "wall");
  EXPECT_TRUE(wall.starts_with(last)) << "the last save's entry is not on top of the wall";
  const bool whole = wall.size() >= old.size() && wall.ends_with(old);
  EXPECT_TRUE(whole) << "the old wall's " << old.size()
                     << " bytes are not whole at the end of the wall, which has " << wall.size()
                     << " bytes";
  std::map<std::string, int> on_wall;
  std::vector<std::string> foreign;
  if (whole) {
    std::istringstream entries(wall.substr(0, wall.size() - old.size()));
    for (std::string line; std::getline(entries, line);) {
      line += "\n";
      if (line != last) ++on_wall[line];
    }
  }
  for (const auto &[line, count] : on_wall) {
    bool ours = false;
    for (const Saver &s : all) ours |= s.entry == line;
    if (!ours) foreign.push_back(one_line(line));
  }

  struct Tally {
    int runs = 0, killed = 0, saved = 0, lost = 0, twice = 0, failed = 0, failed_but_there = 0;
  };
  std::map<std::string, Tally> tallies;
  std::vector<std::string> lost, twice, failed, failed_but_there;
  for (const Saver &s : all) {
    Tally &t = tallies[volume->mounts[s.mount].kind];
    const int count = on_wall.count(s.entry) ? on_wall[s.entry] : 0;
    const bool said_saved = s.out.find(", saved!]") != std::string::npos;
    ++t.runs;
    t.killed += s.killed;
    t.saved += said_saved;
    if (said_saved && count == 0 && whole) {
      ++t.lost;
      lost.push_back(s.who() + (s.killed ? ", killed after it said saved" : ""));
    }
    if (count > 1) {
      ++t.twice;
      twice.push_back(s.who() + ": " + std::to_string(count) + " times");
    }
    if (!s.killed && (s.status != 0 || !said_saved)) {
      ++t.failed;
      failed.push_back(s.who() + ": exit status " + std::to_string(s.status) + ", output " +
                       one_line(s.out));
      if (count > 0) {
        ++t.failed_but_there;
        failed_but_there.push_back(s.who());
      }
    }
  }
  for (const auto &[kind, t] : tallies)
    std::cout << c.name << ", " << kind << ": " << t.runs << " runs, " << t.killed << " killed, "
              << t.saved << " said saved, " << t.lost << " of those lost, " << t.twice
              << " entries twice, " << t.failed << " runs failed (" << t.failed_but_there
              << " of them on the wall all the same)\n";
  EXPECT_TRUE(lost.empty()) << lost.size()
                            << " entries said saved but are not on the wall:" << listed(lost);
  EXPECT_TRUE(twice.empty()) << twice.size()
                             << " entries are on the wall more than once:" << listed(twice);
  EXPECT_TRUE(failed.empty()) << failed.size()
                              << " runs that were not killed did not save:" << listed(failed);
  EXPECT_TRUE(failed_but_there.empty())
      << failed_but_there.size()
      << " runs said they failed, but their entry is on the wall:" << listed(failed_but_there);
  EXPECT_TRUE(foreign.empty()) << "lines on the wall that no saver wrote:" << listed(foreign);

  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(volume->brick / c.name))
    if (entry.path().filename() != "wall") left.push_back(entry.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.size()
                            << " files beside the wall after the last save:" << listed(left);
}

INSTANTIATE_TEST_SUITE_P(SharedWall, GlusterSavers, testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Two saves on one client that wait for the lock, and are given up on at
// the same moment (a hang-up of the machine's sessions, a kill of its
// callers): both must end, and the client must go on serving saves.
struct Signalled {
  const char *name;
  int signal;
  int mount;  // one of its own, which the case may have to cut off
};

void PrintTo(const Signalled &c, std::ostream *out) {
  *out << c.name;
}

using GlusterWaiters = Gluster<Signalled>;

// Whether all RUNS ended within SECONDS; their ends are left for the sessions to collect.
bool end_within(const std::vector<Session *> &runs, int seconds) {
  for (int ms = 0;; ms += 10) {
    bool all = true;
    for (const Session *run : runs) {
      siginfo_t ended{};
      all &= ::waitid(P_PID, run->pid(), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             ended.si_pid == run->pid();
    }
    if (all || ms >= seconds * 1000) return all;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_P(GlusterWaiters, TwoWaitersSignalledAtOnceLeaveTheClientServing) {
  const Signalled &c = GetParam();
  const Mount &m = volume->mounts[c.mount];
  const fs::path wall = m.dir / c.name / "wall";
  ASSERT_TRUE(fs::create_directory(m.dir / c.name));
  const std::string old = make_wall(1 << 20);
  ASSERT_TRUE(write_durably(wall, old));
  Scratch callers;
  auto saver = [&](const std::string &name, const std::string &entry) {
    fs::create_directory(callers / name);
    write_file(callers / name / "graffiti", entry);
    auto run = std::make_unique<Session>(callers / name, std::vector<std::string>{wall.string()});
    run->type("s");
    return run;
  };

  std::vector<std::unique_ptr<Session>> waiters;
  // A check that fails midway leaves no saver hanging in the client for
  // the sessions' ends to wait on, which a kill could not end.
  struct CutOffIfHung {
    std::vector<std::unique_ptr<Session>> &runs;
    const Mount &mount;
    ~CutOffIfHung() {
      for (auto &run : runs)
        if (run && running(run->pid())) {
          volume->cut_off(mount);
          break;
        }
    }
  } cut_off_if_hung{waiters, m};
  bool ended = false;
  {
    // Held from another client, as by a save there.
    WallLock holder(volume->mounts[0].dir / c.name / "wall");
    for (int i = 0; i < env_number("SCRIVET_GLUSTER_WAITERS", 2); ++i) {
      waiters.push_back(saver("waiter" + std::to_string(i), "A waiter's entry.\n"));
      ASSERT_TRUE(waiters.back()->read_until("[inserting"));
    }
    // Both in the lock's wait, in the file system by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto &w : waiters) ::kill(w->pid(), c.signal);
    std::vector<Session *> given_up;
    for (auto &w : waiters) given_up.push_back(w.get());
    ended = end_within(given_up, 15);
    // Released from another client, as by a save there that is done.
  }
  const std::string entry = "The entry saved after the waiters were given up on.\n";
  waiters.push_back(saver("later", entry));
  Session *later = waiters.back().get();
  const bool later_ended = end_within({later}, 20);
  if (!ended || !later_ended) volume->cut_off(m);  // frees whatever hangs in the client
  for (auto &w : waiters) w->finish();

  EXPECT_TRUE(ended) << "a waiter given up on did not end within 15 s";
  ASSERT_TRUE(later_ended) << "a save on the same client did not end within 20 s: the client hangs";
  EXPECT_NE(later->seen().find(saved_tail), std::string::npos)
      << "the later save failed: " << one_line(later->seen());
  const std::string now = read_file(volume->brick / c.name / "wall");
  EXPECT_EQ(now, entry + old);
}

INSTANTIATE_TEST_SUITE_P(SharedWall, GlusterWaiters,
                         testing::Values(Signalled{"hang_up", SIGHUP, 4},
                                         Signalled{"kill", SIGKILL, 5}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
