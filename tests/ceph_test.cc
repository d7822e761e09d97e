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
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "harness.h"
#include "savers.h"

namespace {

constexpr int mount_count = 3;
constexpr int savers_per_mount = 6;
constexpr int kill_one_in = 2;
constexpr int kill_window_ms = 800;  // kills fall at random in this time after the start
constexpr int list_one_in = 4;       // savers that list their entry before they save
const char *const lock_path = "/run/lock/scrivet-ceph.lock";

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
  if (std::string failed = take_turn(lock_path, turn_); !failed.empty()) return failed;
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
  for (dev_t dev : devs_) abort_fuse(dev, mounted_fusectl_);
}

Cluster::~Cluster() {
  for (const fs::path &m : mounts) unmount(m);
  // Clients first, then the daemons they talk to: the reverse of their start.
  std::vector<pid_t> pids;
  std::istringstream lines(read_file(work_ / "pids"));
  for (pid_t pid; lines >> pid;) pids.insert(pids.begin(), pid);
  // Should a process have escaped the list (a daemon that forks anew), it
  // names the cluster's configuration all the same.
  for (pid_t pid : started_with(work_ / "ceph.conf"))
    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
  for (pid_t pid : pids) stop(pid, 30, (work_ / "ceph.conf").string());
  if (mounted_fusectl_) sh("umount /sys/fs/fuse/connections");
  if (turn_ >= 0) ::close(turn_);
}  // the mount points and the daemons' stores go with work_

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
    skipped = cannot_run_here(
        {"ceph-mon", "ceph-osd", "ceph-mds", "ceph-fuse", "ceph", "monmaptool", "ceph-authtool"},
        "ceph-mon, ceph-osd, ceph-mds, ceph-fuse, ceph-common");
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
  const Round plan{.per_mount = savers_per_mount,
                   .kill_one_in = kill_one_in,
                   .kill_window_ms = kill_window_ms,
                   .list_one_in = list_one_in};
  std::vector<int> mounts;
  for (int mount = 0; mount < mount_count; ++mount) mounts.push_back(mount);
  for (int round = 0; round < rounds && broken.empty(); ++round) {
    std::vector<Saver> savers = make_savers(plan, round, mounts, callers.path(), random,
                                            [](int m) { return "mount " + std::to_string(m); });
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(start_savers(savers, wall_on));
    // A saver that outlives the limit is a hang: where it waits is kept.
    const auto why_hung = [&](const Saver &s) {
      return s.who() + " did not end within " + std::to_string(limit_ms / 1000) + " s; it wrote " +
             one_line(read_file(s.dir / "out")) + "; it " +
             where_it_waits(s.run->pid(), cluster->mounts[s.mount]);
    };
    if (!reap(savers, start, limit_ms, limit_ms + 10000, why_hung)) {
      cluster->cut_off();  // so that the savers end, and the rest fails at once
      broken = "savers outlived a kill by 10 s, and the mounts were cut off";
    }
    settle(savers, all);
  }
  reading = false;
  std::vector<std::string> hangs;
  for (const Saver &s : all)
    if (s.hung) hangs.push_back(s.hang);
  ASSERT_TRUE(broken.empty()) << broken << ":" << listed(hangs);

  // Saved on one client, and seen on another.
  check_after_a_last_save(wall_on(1), cluster->mounts[2] / "board", old, all,
                          std::to_string(rounds) + " rounds", [](const Saver &) { return ""; });
  std::cout << reads << " reads of the wall, " << torn << " torn\n";
  EXPECT_EQ(torn, 0) << "reads of the wall that did not end in the old wall, whole";
}

}  // namespace
