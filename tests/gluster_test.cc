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
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "harness.h"
#include "savers.h"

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
  // Ends every request that waits on the mounts, and every later one: for a
  // client or brick that stopped answering.
  void cut_off();
  // The same for one mount.
  void cut_off(const Mount &m) { abort_fuse(m.dev, mounted_fusectl_); }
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
  if (std::string failed = take_turn(lock_path, turn_); !failed.empty()) return failed;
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

Volume::~Volume() {
  for (const Mount &m : mounts) unmount(m.dir);
  if (created_) {
    sh("gluster --mode=script volume stop " + name + " force >/dev/null 2>&1");
    sh("gluster --mode=script volume delete " + name + " >/dev/null 2>&1");
  }
  if (glusterd_ > 0) stop(glusterd_, 100, (work_ / "glusterd.vol").string());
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

template <typename Param>
class Gluster : public testing::TestWithParam<Param> {
 protected:
  static void SetUpTestSuite() {
    broken.clear();
    skipped = cannot_run_here({"glusterd", "gluster", "mount.glusterfs"},
                              "glusterfs-server, glusterfs-client");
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
  const Round plan{
      .per_mount = savers_per_mount, .kill_one_in = kill_one_in, .kill_window_ms = kill_window_ms};
  const auto name_of = [](int m) {
    return "mount " + std::to_string(m) + " (" + volume->mounts[m].kind + ")";
  };
  bool hung = false;
  for (int round = 0; round < rounds && !hung; ++round) {
    std::vector<Saver> savers = make_savers(plan, round, c.mounts, callers.path(), random, name_of);
    ASSERT_NO_FATAL_FAILURE(start_savers(savers, wall_on));
    hung = !reap(savers, std::chrono::steady_clock::now(), hang_seconds * 1000,
                 hang_seconds * 1000 + 5000);
    for (const Saver &s : savers) hung |= s.hung;
    if (hung) {
      volume->cut_off();  // so that the savers end, and the other cases fail at once
      broken = "the volume stopped answering, and its mounts were cut off";
    }
    settle(savers, all);
  }
  ASSERT_FALSE(hung) << "a saver was still running after " << hang_seconds << " s";

  // What the server holds, not what a client may still have cached.
  check_after_a_last_save(wall_on(c.mounts[0]), volume->brick / c.name, old, all, c.name,
                          [](const Saver &s) { return volume->mounts[s.mount].kind; });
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
    for (auto &w : waiters) send_signal(w->pid(), c.signal);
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
  EXPECT_BYTES(now, entry + old);
}

INSTANTIATE_TEST_SUITE_P(SharedWall, GlusterWaiters,
                         testing::Values(Signalled{"hang_up", SIGHUP, 4},
                                         Signalled{"kill", SIGKILL, 5}),
                         [](const auto &info) { return std::string(info.param.name); });

// On a FUSE mount the wait for the lock never blocks in the kernel, where a
// signal would become the client's interrupt; what it waits for is told and
// bounded as on a local disk, and a give-up key still ends it.
struct LockHeld {
  const char *name;
  bool reader;  // else a save's write lock
};

void PrintTo(const LockHeld &c, std::ostream *out) {
  *out << c.name;
}

using GlusterWait = Gluster<LockHeld>;

// Whether PID sat in fcntl with the command F_OFD_SETLKW in any of a
// number of looks over about a second.
bool blocked_on_a_lock(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    std::istringstream call(read_file("/proc/" + std::to_string(pid) + "/syscall"));
    long nr = -1;
    unsigned long long fd = 0, cmd = 0;
    if (call >> nr >> std::hex >> fd >> cmd && nr == SYS_fcntl && cmd == F_OFD_SETLKW) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_P(GlusterWait, IsToldAndEndsWithoutBlocking) {
  const LockHeld &c = GetParam();
  const fs::path there = volume->mounts[0].dir / c.name / "wall";
  const fs::path wall = volume->mounts[1].dir / c.name / "wall";
  ASSERT_TRUE(fs::create_directory(volume->mounts[0].dir / c.name));
  ASSERT_TRUE(write_durably(there, "old\n"));
  // Held from another client.
  const int held = ::open(there.c_str(), (c.reader ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock lock {};
  lock.l_type = c.reader ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0);
  Scratch caller;
  write_file(caller / "graffiti", "entry\n");
  Session run(caller.path(), {wall.string()});
  run.type("s");
  const std::string told = c.reader ? "\r  Waiting for a reader of " + wall.string() +
                                          " to let go, 10 s at most (Q to cancel)\r\n  [inserting"
                                    : "\r  Waiting for another save of " + wall.string() +
                                          " to end (Q to cancel)\r\n  [inserting";
  EXPECT_TRUE(run.read_until(told));
  EXPECT_FALSE(blocked_on_a_lock(run.pid()));
  if (!c.reader) run.type("q");
  EXPECT_EQ(run.finish(), 0);
  const std::string end = c.reader ? ", failed!]\r\n  Entry not saved: cannot lock " +
                                         wall.string() + ": a reader held it for 10 s\r\n"
                                   : s(", cancelled!]\r\n  Entry cancelled\r\n");
  EXPECT_TRUE(run.seen().ends_with(told + end)) << one_line(run.seen());
  ::close(held);
  EXPECT_BYTES(read_file(volume->brick / c.name / "wall"), "old\n");
}

INSTANTIATE_TEST_SUITE_P(SharedWall, GlusterWait,
                         testing::Values(LockHeld{"save", false}, LockHeld{"reader", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
