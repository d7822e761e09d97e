// Several machines saving to one wall on CephFS: a one-node cluster brought
// up here from nothing (tests/ceph-cluster: a monitor, an OSD that keeps its
// objects in memory, a metadata server, all on 127.0.0.3, no
// authentication), mounted three times with ceph-fuse, each mount a client
// of its own. Rounds of savers run on all three mounts at once, some of them
// listing their entry first, some killed at random instants, while readers
// on every mount read the wall over and over. Every save must end within a
// time limit; every entry whose run said it was saved must be on the wall
// exactly once; every run not killed must save; every read and the final
// wall must hold the old wall's bytes whole; and after one more save
// nothing but the wall is left in its directory.
//
// Needs root, /dev/fuse and Ceph (ceph-mon, ceph-osd, ceph-mds, ceph-fuse,
// ceph-common); says so and skips otherwise. SCRIVET_CEPH_SEED replays a
// run's kills; SCRIVET_CEPH_ROUNDS (default 10) sets the rounds,
// SCRIVET_CEPH_WALL_MIB (default 4) the old wall's size, and
// SCRIVET_CEPH_SAVE_SECONDS (default 20) the time a save may take.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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

constexpr int mount_count = 3;
constexpr int savers_per_mount = 6;
constexpr int kill_one_in = 2;
constexpr int kill_window_ms = 800;  // kills fall at random in this time after the start
constexpr int list_one_in = 4;       // savers that list their entry before they save
const char *const lock_path = "/run/lock/scrivet-ceph.lock";

using Clock = std::chrono::steady_clock;

int ms_since(Clock::time_point start) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The processes whose command line names FILE.
std::vector<pid_t> started_with(const fs::path &file) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_file(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(" " + file.string() + " ") != std::string::npos)
      found.push_back(std::stoi(name));
  }
  return found;
}

// The cluster and its mounts; all of it is undone when it goes, by the
// pids of what it started, also after a failed check.
class Cluster {
 public:
  // Empty when all is up; else what failed.
  std::string start();
  // Ends every request that waits on the mounts, and every later one: for
  // a client that stopped answering, which would hold its callers for good.
  void cut_off();
  ~Cluster();

  std::vector<fs::path> mounts;

 private:
  int turn_ = -1;  // held while the cluster is up
  Scratch work_{"/var/tmp"};
  std::vector<dev_t> devs_;  // known before any hang: a look at a mount that hangs hangs too
  bool mounted_fusectl_ = false;
};

std::string Cluster::start() {
  // One cluster at a time on this machine, so that no two fight over the
  // address and its ports.
  turn_ = ::open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (turn_ < 0 || ::flock(turn_, LOCK_EX) != 0)
    return std::string("cannot lock ") + lock_path + ": " + std::strerror(errno);
  Ran up = shell(std::string(SCRIVET_SOURCE_DIR) + "/tests/ceph-cluster " + work_.path().string() +
                 " " + std::to_string(mount_count) + " 9>&-");
  struct stat parent;
  if (::stat(work_.path().c_str(), &parent) != 0) return "the cluster's directory is gone";
  for (int i = 0; i < mount_count; ++i) {
    const fs::path dir = work_ / ("mount" + std::to_string(i));
    struct stat here;
    if (::stat(dir.c_str(), &here) != 0 || here.st_dev == parent.st_dev) break;
    mounts.push_back(dir);
    devs_.push_back(here.st_dev);
  }
  if (!up.ok() || mounts.size() != mount_count)
    return "the cluster did not come up: " + one_line(up.out);
  return {};
}

void Cluster::cut_off() {
  const fs::path connections = "/sys/fs/fuse/connections";
  if (fs::is_empty(connections))
    mounted_fusectl_ = sh("mount -t fusectl fusectl " + connections.string()) == 0;
  for (dev_t dev : devs_) std::ofstream(connections / std::to_string(minor(dev)) / "abort") << "1";
}

Cluster::~Cluster() {
  for (const fs::path &m : mounts)
    if (sh("umount " + m.string() + " 2>/dev/null") != 0) sh("umount -l " + m.string());
  // Clients first, then the daemons they talk to: the reverse of their start.
  std::vector<pid_t> pids;
  std::istringstream lines(read_file(work_ / "pids"));
  for (pid_t pid; lines >> pid;) pids.insert(pids.begin(), pid);
  // A daemon that respawns itself forks anew, under a pid that the list
  // lacks; every process of the cluster names its configuration.
  for (pid_t pid : started_with(work_ / "ceph.conf"))
    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
  for (pid_t pid : pids) {
    ::kill(pid, SIGTERM);
    for (int tries = 0; tries < 30 && running(pid); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (running(pid)) ::kill(pid, SIGKILL);
  }
  if (mounted_fusectl_) sh("umount /sys/fs/fuse/connections");
  if (turn_ >= 0) ::close(turn_);
}  // the mount points and the daemons' stores go with work_

struct Saver {
  int mount = 0, round = 0, number = 0;
  std::string entry;
  fs::path dir;
  std::unique_ptr<Session> run;
  int kill_at_ms = -1;  // -1: left alone
  bool lists = false, killed = false, hung = false, done = false;
  int status = -1;
  std::string out, hang;

  std::string who() const {
    return "mount " + std::to_string(mount) + ", round " + std::to_string(round) + ", saver " +
           std::to_string(number);
  }
};

// Where a process that does not end waits, and the files of the mounts it
// has open (a replaced wall shows as "(deleted)").
std::string where_it_waits(pid_t pid, const fs::path &mount) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string where = "waits in " + read_file(proc + "/wchan");
  std::error_code ec;
  for (const auto &fd : fs::directory_iterator(proc + "/fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (target.starts_with(mount.parent_path().string())) where += ", has open " + target;
  }
  return where;
}

class Ceph : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char *path = std::getenv("PATH");
    ::setenv("PATH", (std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin").c_str(), 1);
    if (::geteuid() != 0)
      skipped = "needs root to mount";
    else if (::access("/dev/fuse", R_OK | W_OK) != 0)
      skipped = "no /dev/fuse here";
    else
      for (const char *tool :
           {"ceph-mon", "ceph-osd", "ceph-mds", "ceph-fuse", "ceph", "monmaptool", "ceph-authtool"})
        if (skipped.empty() && !have_program(tool))
          skipped = std::string("no ") + tool +
                    " here (ceph-mon, ceph-osd, ceph-mds, ceph-fuse, ceph-common)";
    if (!skipped.empty()) return;
    cluster = std::make_unique<Cluster>();
    broken = cluster->start();
  }
  static void TearDownTestSuite() { cluster.reset(); }

  void SetUp() override {
    if (!skipped.empty()) GTEST_SKIP() << "skipped: " << skipped;
    ASSERT_TRUE(broken.empty()) << broken;
  }

  static std::unique_ptr<Cluster> cluster;
  static std::string skipped, broken;
};

std::unique_ptr<Cluster> Ceph::cluster;
std::string Ceph::skipped, Ceph::broken;

TEST_F(Ceph, SaversWithReadersAndKillsKeepEveryEntryOnceAndEnd) {
  const unsigned seed = static_cast<unsigned>(
      env_number("SCRIVET_CEPH_SEED", static_cast<int>(::time(nullptr) ^ ::getpid())));
  const int rounds = env_number("SCRIVET_CEPH_ROUNDS", 10);
  const int limit_ms = env_number("SCRIVET_CEPH_SAVE_SECONDS", 20) * 1000;
  SCOPED_TRACE("SCRIVET_CEPH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const std::string old =
      make_wall(static_cast<size_t>(env_number("SCRIVET_CEPH_WALL_MIB", 4)) << 20);
  auto wall_on = [&](int mount) { return cluster->mounts[mount] / "board" / "wall"; };
  ASSERT_TRUE(fs::create_directory(cluster->mounts[0] / "board"));
  ASSERT_TRUE(write_durably(wall_on(0), old));
  Scratch callers;

  // Readers: a whole wall on every read, the old bytes at its end behind
  // whole lines.
  std::atomic<bool> reading = true;
  std::atomic<int> reads = 0, torn = 0;
  std::vector<std::thread> readers;
  for (int mount = 0; mount < mount_count; ++mount)
    readers.emplace_back([&, mount] {
      while (reading) {
        // cat's output, its last line break taken off.
        const std::string seen = output_of("cat " + wall_on(mount).string());
        const size_t at = seen.size() + 1 - old.size();
        ++reads;
        if (seen.size() + 1 < old.size() ||
            seen.compare(at, std::string::npos, old, 0, old.size() - 1) != 0 ||
            (at > 0 && seen[at - 1] != '\n'))
          ++torn;
      }
    });
  struct StopReaders {
    std::atomic<bool> &reading;
    std::vector<std::thread> &readers;
    ~StopReaders() {
      reading = false;
      for (std::thread &t : readers) t.join();
    }
  } stop_readers{reading, readers};

  std::vector<Saver> all;
  std::vector<std::string> hangs;
  for (int round = 0; round < rounds && broken.empty(); ++round) {
    std::vector<Saver> savers;
    for (int mount = 0; mount < mount_count; ++mount)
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
        s.lists = random() % list_one_in == 0;
        if (random() % kill_one_in == 0) s.kill_at_ms = static_cast<int>(random() % kill_window_ms);
        savers.push_back(std::move(s));
      }
    const auto start = Clock::now();
    for (Saver &s : savers) {
      int out = ::open((s.dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(out, 0);
      s.run = std::make_unique<Session>(s.dir, std::vector<std::string>{wall_on(s.mount).string()},
                                        Options{.out_fd = out});
      s.run->type(s.lists ? "ls" : "s");
      ::close(out);
    }
    // Waits for every saver, killing those whose time has come; one that
    // outlives the limit is a hang, killed too.
    for (size_t left = savers.size(); left > 0;) {
      const int ms = ms_since(start);
      for (Saver &s : savers) {
        if (s.done) continue;
        siginfo_t ended{};  // looked at, and left for the session to collect
        if (::waitid(P_PID, s.run->pid(), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            ended.si_pid == s.run->pid()) {
          s.done = true;
          s.status = s.run->finish();
          --left;
        } else if (s.kill_at_ms >= 0 && !s.killed && ms >= s.kill_at_ms) {
          ::kill(s.run->pid(), SIGKILL);
          s.killed = true;
        } else if (!s.hung && !s.killed && ms >= limit_ms) {
          s.hang = s.who() + " did not end within " + std::to_string(limit_ms / 1000) +
                   " s; it wrote " + one_line(read_file(s.dir / "out")) + "; it " +
                   where_it_waits(s.run->pid(), cluster->mounts[s.mount]);
          ::kill(s.run->pid(), SIGKILL);
          s.hung = true;
        }
      }
      if (ms > limit_ms + 10000) {
        cluster->cut_off();  // so that the savers end, and the rest fails at once
        broken = "savers outlived a kill by 10 s, and the mounts were cut off";
        for (Saver &s : savers)
          if (!s.done) s.status = s.run->finish();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (Saver &s : savers) {
      s.out = read_file(s.dir / "out");
      if (s.hung) hangs.push_back(s.hang);
      all.push_back(std::move(s));
    }
  }
  reading = false;
  ASSERT_TRUE(broken.empty()) << broken << ":" << listed(hangs);

  // One more save, which also clears what killed saves left.
  const std::string last = "The last entry, saved when all the others were done.\n";
  Scratch caller;
  write_file(caller / "graffiti", last);
  Outcome final_save = run_scrivet(caller.path(), {wall_on(1).string()}, "s");
  EXPECT_EQ(final_save.status, 0);
  EXPECT_NE(final_save.out.find(saved_tail), std::string::npos)
      << "the last save failed: " << one_line(final_save.out);

  const std::string wall = read_file(wall_on(2));
  EXPECT_TRUE(wall.starts_with(last)) << "the last save's entry is not on top of the wall";
  const bool whole = wall.size() >= old.size() && wall.ends_with(old);
  EXPECT_TRUE(whole) << "the old wall's " << old.size()
                     << " bytes are not whole at the end of the wall, which has " << wall.size()
                     << " bytes";
  std::map<std::string, int> on_wall;
  if (whole) {
    std::istringstream entries(wall.substr(last.size(), wall.size() - old.size() - last.size()));
    for (std::string line; std::getline(entries, line);) ++on_wall[line + "\n"];
  }
  std::vector<std::string> lost, twice, failed, foreign;
  int killed = 0, saved = 0;
  for (const Saver &s : all) {
    const int count = on_wall.count(s.entry) ? on_wall[s.entry] : 0;
    const bool said_saved = s.out.find(", saved!]") != std::string::npos;
    killed += s.killed;
    saved += said_saved;
    if (said_saved && count == 0 && whole) lost.push_back(s.who());
    if (count > 1) twice.push_back(s.who() + ": " + std::to_string(count) + " times");
    if (!s.killed && !s.hung && (s.status != 0 || !said_saved))
      failed.push_back(s.who() + ": exit status " + std::to_string(s.status) + ", output " +
                       one_line(s.out));
  }
  for (const auto &[line, count] : on_wall) {
    bool ours = false;
    for (const Saver &s : all) ours |= s.entry == line;
    if (!ours) foreign.push_back(one_line(line));
  }
  std::cout << rounds << " rounds: " << all.size() << " runs, " << killed << " killed, " << saved
            << " said saved, " << lost.size() << " of those lost, " << twice.size()
            << " entries twice, " << failed.size() << " runs failed, " << hangs.size() << " hung; "
            << reads << " reads, " << torn << " torn\n";
  EXPECT_TRUE(hangs.empty()) << hangs.size() << " saves hung:" << listed(hangs);
  EXPECT_TRUE(lost.empty()) << lost.size()
                            << " entries said saved but are not on the wall:" << listed(lost);
  EXPECT_TRUE(twice.empty()) << twice.size()
                             << " entries are on the wall more than once:" << listed(twice);
  EXPECT_TRUE(failed.empty()) << failed.size()
                              << " runs that were not killed did not save:" << listed(failed);
  EXPECT_TRUE(foreign.empty()) << "lines on the wall that no saver wrote:" << listed(foreign);
  EXPECT_EQ(torn, 0) << "reads of the wall that did not end in the old wall, whole";

  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(cluster->mounts[0] / "board"))
    if (entry.path().filename() != "wall") left.push_back(entry.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.size()
                            << " files beside the wall after the last save:" << listed(left);
}

}  // namespace
