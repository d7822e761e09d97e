// A board whose network fails: the server of a shared file system and each
// of three clients in a network namespace of its own, joined by a bridge
// (tests/partition-net), on which nftables rules cut one client off while
// it saves, waits for the lock, reads the wall, has only looked at it, or
// flushes the directory; or for a blip shorter than the engine's time-out.
// The engines' time-outs are set as low as they go, so that each case takes
// seconds where it can.
//
// Every time: no entry that said saved is lost, none is on the wall twice,
// the old wall's bytes stay whole behind the entries, a run that said it
// failed left its entry off the wall, the clients that were not cut off
// saved, and after one more save nothing but the wall is left beside it.
// Each case prints how long the other clients' saves were held up.
//
// Needs root, /dev/fuse, network namespaces with veth and bridge devices,
// nftables, and GlusterFS or Ceph; says so and skips otherwise. Its servers
// listen only inside its own namespaces, which it removes at the end, with
// everything that runs in them. SCRIVET_PARTITION_CEPH_REVOKE (default 5)
// sets the seconds after which CephFS evicts a client that does not give
// back its hold on a file; 0 leaves that off, and the cases then wait for
// the session time-out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "harness.h"
#include "savers.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string net_script = std::string(SCRIVET_SOURCE_DIR) + "/tests/partition-net";
const char *const server_address = "10.234.34.1";
constexpr int client_count = 3;
constexpr int cut_client = 0;    // the one that is cut off
constexpr int watch_client = 1;  // never cut off: the wall is made and looked at there
constexpr int others_per_client = 2;

std::string seconds(int ms) {
  std::ostringstream out;
  out.precision(1);
  out << std::fixed << ms / 1000.0 << " s";
  return out.str();
}

int ms_since(Clock::time_point start) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The namespaces and the bridge between them; removed when it goes, with
// whatever still runs in them.
class Net {
 public:
  // Empty when all is up; else what the kernel lacks.
  std::string start() {
    prefix_ = "scrivet-part-" + std::to_string(::getpid());
    up_ = true;  // what up made before a failure goes too
    Ran up = shell(net_script + " up " + prefix_ + " " + std::to_string(client_count));
    if (!up.ok()) return "cannot make the network namespaces and bridge: " + one_line(up.out);
    return {};
  }
  void cut(int client) { sh(net_script + " cut " + prefix_ + " client" + std::to_string(client)); }
  void heal(int client) {
    sh(net_script + " heal " + prefix_ + " client" + std::to_string(client));
  }
  // A command's words that run it in HOST's network namespace.
  std::string in(const std::string &host) const { return "nsenter --net=" + file(host) + " "; }
  std::string file(const std::string &host) const { return "/run/netns/" + prefix_ + "-" + host; }
  // Ends every process in HOST's namespace whose command line names MARK:
  // all of them were started here.
  void stop_all_in(const std::string &host, const std::string &mark) const {
    if (!up_) return;
    std::istringstream pids(output_of("ip netns pids " + prefix_ + "-" + host + " 2>/dev/null"));
    for (pid_t pid; pids >> pid;) stop(pid, 30, mark);
  }
  ~Net() {
    if (up_) sh(net_script + " down " + prefix_);
  }

 private:
  std::string prefix_;
  bool up_ = false;
};

struct Mount {
  fs::path dir;
  dev_t dev = 0;  // known before any hang: a look at a mount that hangs hangs too
};

// An engine's server and its three clients, each in its namespace; all of
// it is undone when it goes, also after a failed check.
class Bed {
 public:
  virtual ~Bed() = default;
  // Empty when all is up; else what failed.
  virtual std::string start() = 0;
  // Mounts client N anew: a cut may have cost it its session for good.
  virtual std::string remount(int n) = 0;
  // Where the server's own view of DIR, at the top of the volume, is read.
  virtual fs::path seen_in(const std::string &dir) const = 0;
  virtual std::string name() const = 0;

  fs::path mount(int n) const { return mounts[n].dir; }
  // Ends every request that waits on client N's mount, and every later one.
  void cut_off(int n) { abort_fuse(mounts[n].dev, mounted_fusectl_); }

  Net net;
  std::vector<Mount> mounts;
  int cut_ms = 0;        // a cut past every time-out that bounds a wait
  int blip_ms = 0;       // a cut that no time-out notices
  size_t wall = 0;       // the old wall's size
  std::string settings;  // the time-outs it runs with, as the tally says them

 protected:
  // Notes the mount at DIR, which should be one of its own by now.
  std::string noted(int n, const fs::path &dir) {
    struct stat here, parent;
    if (::stat(dir.c_str(), &here) != 0 || ::stat(dir.parent_path().c_str(), &parent) != 0 ||
        here.st_dev == parent.st_dev)
      return "nothing is mounted at " + dir.string();
    if (mounts.size() <= static_cast<size_t>(n)) mounts.resize(n + 1);
    mounts[n] = {dir, here.st_dev};
    return {};
  }
  void unmount_all() {
    for (const Mount &m : mounts) {
      if (!m.dev) continue;
      abort_fuse(m.dev, mounted_fusectl_);
      unmount(m.dir);
    }
    if (mounted_fusectl_) sh("umount /sys/fs/fuse/connections");
    mounted_fusectl_ = false;
  }

  Scratch work_{"/var/tmp"};

 private:
  bool mounted_fusectl_ = false;
};

// GlusterFS: glusterd and its brick in the server's namespace, with a
// mount namespace of their own whose /run and log directory are private, so
// that they meet no other glusterd's sockets; each client a glusterfs mount
// started in its namespace.
class GlusterBed : public Bed {
 public:
  std::string start() override {
    if (std::string failed = net.start(); !failed.empty()) return failed;
    const fs::path wd = work_ / "glusterd", log = work_ / "log", brick = work_ / "brick";
    fs::create_directories(wd);
    fs::create_directories(log);
    brick_ = brick;
    write_file(work_ / "glusterd.vol",
               "volume management\n"
               "    type mgmt/glusterd\n"
               "    option working-directory " +
                   wd.string() +
                   "\n"
                   "    option transport-type socket\n"
                   "    option transport.socket.bind-address " +
                   server_address +
                   "\n"
                   "    option transport.socket.listen-port 24007\n"
                   "    option ping-timeout 0\n"
                   "    option event-threads 1\n"
                   "end-volume\n");
    const fs::path pid_file = work_ / "glusterd.pid";
    Ran up = shell(net.in("server") +
                   "unshare -m --propagation private sh -c 'mount -t tmpfs tmpfs /run && mount "
                   "--bind " +
                   log.string() + " /var/log/glusterfs && exec glusterd -f " +
                   (work_ / "glusterd.vol").string() + " -p " + pid_file.string() + "'");
    if (!up.ok()) return "glusterd did not start: " + one_line(up.out);
    for (int tries = 0; tries < 200 && gluster_.empty(); ++tries) {
      if (fs::exists(pid_file) && !read_file(pid_file).empty())
        gluster_ = "nsenter -t " + std::to_string(std::atoi(read_file(pid_file).c_str())) +
                   " -m -n gluster --mode=script ";
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int tries = 0; !shell(gluster_ + "volume list").ok(); ++tries) {
      if (tries == 200) return "glusterd did not answer within 20 s";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Ran made = shell(gluster_ + "volume create partition " + server_address + ":" + brick.string() +
                     " force");
    if (!made.ok()) return "cannot create a volume: " + one_line(made.out);
    // The lowest that bound a wait for a client that is cut off: the
    // server drops it once unanswered keep-alives and unacknowledged data
    // run out; the client gives the server up after the ping time-out.
    for (const char *option :
         {"network.ping-timeout 2", "server.tcp-user-timeout 2", "server.keepalive-time 1",
          "server.keepalive-interval 1", "server.keepalive-count 1"}) {
      Ran set = shell(gluster_ + "volume set partition " + option);
      if (!set.ok()) return std::string("cannot set ") + option + ": " + one_line(set.out);
    }
    settings = "ping-timeout 2, server.tcp-user-timeout 2, server keep-alive 1/1/1";
    Ran started = shell(gluster_ + "volume start partition");
    if (!started.ok()) return "cannot start the volume: " + one_line(started.out);
    for (int n = 0; n < client_count; ++n)
      if (std::string failed = remount(n); !failed.empty()) return failed;
    cut_ms = 8000;
    // Well inside the 2 s: on a busy machine a 1 s blip was seen to drop
    // the client all the same.
    blip_ms = 300;
    wall = 32 << 20;
    return {};
  }

  std::string remount(int n) override {
    const fs::path dir = work_ / ("mount" + std::to_string(n));
    if (static_cast<size_t>(n) < mounts.size() && mounts[n].dev) unmount(dir);
    fs::create_directories(dir);
    Ran mounted = shell(net.in("client" + std::to_string(n)) + "mount -t glusterfs -o log-file=" +
                        (work_ / "log" / ("client" + std::to_string(n) + ".log")).string() + " " +
                        server_address + ":/partition " + dir.string());
    if (!mounted.ok())
      return "cannot mount client " + std::to_string(n) + ": " + one_line(mounted.out);
    return noted(n, dir);
  }

  fs::path seen_in(const std::string &dir) const override { return brick_ / dir; }
  std::string name() const override { return "GlusterFS"; }

  ~GlusterBed() override {
    unmount_all();
    for (int n = 0; n < client_count; ++n)
      net.stop_all_in("client" + std::to_string(n), work_.path().string());
    net.stop_all_in("server", work_.path().string());  // glusterd and its brick
  }

 private:
  std::string gluster_;  // the command line, in the server's namespaces
  fs::path brick_;
};

// CephFS: tests/ceph-cluster's monitor, OSD and metadata server in the
// server's namespace, and its ceph-fuse clients each in its own; the
// metadata server takes the lowest session time-outs it accepts.
class CephBed : public Bed {
 public:
  std::string start() override {
    if (std::string failed = net.start(); !failed.empty()) return failed;
    // A client that does not give back what the server asks of it within
    // this many seconds is evicted (0: only once its session times out).
    const int revoke_s = env_number("SCRIVET_PARTITION_CEPH_REVOKE", 5);
    const std::string revoke = std::to_string(revoke_s);
    Ran up = shell("CEPH_CLUSTER_ADDRESS=" + std::string(server_address) +
                   " CEPH_CLUSTER_SERVER_NET=" + net.file("server") +
                   " CEPH_CLUSTER_CLIENT_NET=" + net.file("client") +
                   " CEPH_CLUSTER_SETTINGS='mds cap revoke eviction timeout = " + revoke + "' " +
                   SCRIVET_SOURCE_DIR + "/tests/ceph-cluster " + work_.path().string() + " " +
                   std::to_string(client_count) + " 9>&-");
    if (!up.ok()) return "the cluster did not come up: " + one_line(up.out);
    for (int n = 0; n < client_count; ++n)
      if (std::string failed = noted(n, work_ / ("mount" + std::to_string(n))); !failed.empty())
        return failed;
    // Below 30 s each is refused.
    for (const char *setting : {"session_timeout 30", "session_autoclose 30"}) {
      Ran set = shell(net.in("server") + "ceph -c " + (work_ / "ceph.conf").string() +
                      " fs set scrivet " + setting);
      if (!set.ok()) return std::string("cannot set ") + setting + ": " + one_line(set.out);
    }
    settings =
        "session_timeout 30, session_autoclose 30, mds_cap_revoke_eviction_timeout " + revoke;
    cut_ms = 40000;
    blip_ms = 5000;
    wall = 16 << 20;
    return {};
  }

  std::string remount(int n) override {
    const fs::path dir = work_ / ("mount" + std::to_string(n));
    abort_fuse_if_mounted(n);
    unmount(dir);
    ++remounts_;
    const std::string pid_file =
        (work_ / "run" / ("client." + std::to_string(n) + "." + std::to_string(remounts_) + ".pid"))
            .string();
    // Its output to a file: the client it forks would hold a pipe open.
    const fs::path said = work_ / "log" / ("mount." + std::to_string(remounts_));
    const int status = sh(net.in("client" + std::to_string(n)) + "ceph-fuse -c " +
                          (work_ / "ceph.conf").string() + " --pid-file " + pid_file + " " +
                          dir.string() + " </dev/null >" + said.string() + " 2>&1");
    if (status != 0)
      return "cannot mount client " + std::to_string(n) + ": " + one_line(read_file(said));
    return noted(n, dir);
  }

  fs::path seen_in(const std::string &dir) const override { return mount(watch_client) / dir; }
  std::string name() const override { return "CephFS"; }

  ~CephBed() override {
    unmount_all();
    // Clients first, then the daemons they talk to.
    for (int n = 0; n < client_count; ++n)
      net.stop_all_in("client" + std::to_string(n), work_.path().string());
    net.stop_all_in("server", work_.path().string());
  }

 private:
  void abort_fuse_if_mounted(int n) {
    if (static_cast<size_t>(n) < mounts.size() && mounts[n].dev) cut_off(n);
  }
  int remounts_ = 0;
};

// What a case does to the client that is cut off.
enum class Scene { saver, waiter, reader, looker, blip, flush };

struct Case {
  const char *name;
  Scene scene;
};

void PrintTo(const Case &c, std::ostream *out) {
  *out << c.name;
}

const Case cases[] = {
    {"saver_cut_off_past_the_time_out", Scene::saver},
    {"waiter_cut_off", Scene::waiter},
    {"reader_cut_off", Scene::reader},
    {"client_that_looked_cut_off", Scene::looker},
    {"blip_shorter_than_the_time_out", Scene::blip},
    {"cut_at_the_directory_flush", Scene::flush},
};

// One saver on CLIENT, its entry its own, in a directory below CALLERS.
Saver saver_on(int client, int number, const fs::path &callers) {
  Saver s;
  s.mount = client;
  s.number = number;
  s.mount_name = "client " + std::to_string(client);
  s.entry = "An entry from " + s.who() + ".\n";
  s.dir = callers / (std::to_string(client) + "-" + std::to_string(number));
  fs::create_directory(s.dir);
  write_file(s.dir / "graffiti", s.entry);
  return s;
}

// Whether a save holds the lock of the wall at PATH, as another client sees it.
bool locked(const fs::path &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const bool held = fd >= 0 && ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_WRLCK;
  if (fd >= 0) ::close(fd);
  return held;
}

// Waits up to SECONDS for CHECK to hold.
template <typename Check>
bool within(int seconds, Check check) {
  for (const auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return check();
}

// A reader on a client: it opens the wall, reads its first block, and
// reads the rest when told to, each part to a file beside it.
class Reader {
 public:
  Reader(const fs::path &wall, const fs::path &dir) : dir_(dir) {
    const std::string script = "exec 3<'" + wall.string() + "' && dd bs=65536 count=1 <&3 >'" +
                               (dir / "first").string() + "' 2>/dev/null && : >'" +
                               (dir / "opened").string() + "' && while [ ! -e '" +
                               (dir / "go").string() + "' ]; do sleep 0.05; done; cat <&3 >'" +
                               (dir / "rest").string() + "' 2>'" + (dir / "error").string() + "'";
    const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
    if (::posix_spawnp(&pid_, "sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
      pid_ = -1;
  }
  bool opened() const {
    return within(20, [&] { return fs::exists(dir_ / "opened"); });
  }
  // Reads the rest; false when it did not end within SECONDS.
  bool read_rest(int seconds) {
    write_file(dir_ / "go", "");
    const bool ended = within(seconds, [&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; });
    if (ended) pid_ = -1;
    return ended;
  }
  bool read_all() const { return WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }
  std::string seen() const { return read_file(dir_ / "first") + read_file(dir_ / "rest"); }
  std::string error() const { return read_file(dir_ / "error"); }
  ~Reader() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Heals the cut at a time set, or when it goes.
class Healer {
 public:
  Healer(Net &net, int client) : net_(net), client_(client) {}
  void at(Clock::time_point when) {
    thread_ = std::thread([this, when] {
      std::this_thread::sleep_until(when);
      heal();
    });
  }
  ~Healer() {
    if (thread_.joinable()) thread_.join();
    heal();
  }

 private:
  void heal() {
    if (!healed_.exchange(true)) net_.heal(client_);
  }
  Net &net_;
  int client_;
  std::thread thread_;
  std::atomic<bool> healed_ = false;
};

// The bed is set up once for all the cases of an engine, in one process.
std::unique_ptr<Bed> bed;
std::string skipped, broken;

template <typename Engine>
class Partition : public testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    // No daemon started here inherits what this process was given, such as
    // the lock that a caller holds while it runs: one left behind by a crash
    // would hold it for good.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    broken.clear();
    skipped =
        cannot_run_here({"ip", "nsenter", "unshare", "nft"}, "iproute2, util-linux, nftables");
    if (skipped.empty()) skipped = Engine::cannot_run_here();
    if (!skipped.empty()) return;
    bed = std::make_unique<typename Engine::Bed>();
    broken = bed->start();
    // A kernel without what the network needs skips; anything else fails.
    if (broken.starts_with("cannot make the network")) skipped = "this kernel: " + broken;
  }
  static void TearDownTestSuite() { bed.reset(); }

  void SetUp() override {
    if (!skipped.empty()) GTEST_SKIP() << "skipped: " << skipped;
    ASSERT_TRUE(broken.empty()) << broken;
  }
  void TearDown() override {
    // The next case starts on a client that has not been cut off.
    if (bed && broken.empty())
      if (std::string failed = bed->remount(cut_client); !failed.empty()) broken = failed;
  }
};

struct Gluster {
  using Bed = GlusterBed;
  static std::string cannot_run_here() {
    return ::cannot_run_here({"glusterd", "gluster", "mount.glusterfs"},
                             "glusterfs-server, glusterfs-client");
  }
};

struct Ceph {
  using Bed = CephBed;
  static std::string cannot_run_here() {
    return ::cannot_run_here(
        {"ceph-mon", "ceph-osd", "ceph-mds", "ceph-fuse", "ceph", "monmaptool", "ceph-authtool"},
        "ceph-mon, ceph-osd, ceph-mds, ceph-fuse, ceph-common");
  }
};

void cut_off_a_client(const Case &c) {
  Bed &b = *bed;
  auto wall_on = [&](int client) { return b.mount(client) / c.name / "wall"; };
  const std::string old = make_wall(b.wall);
  ASSERT_TRUE(fs::create_directory(b.mount(watch_client) / c.name));
  ASSERT_TRUE(write_durably(wall_on(watch_client), old));
  Scratch callers;
  std::vector<Saver> savers;

  // The cut-off client's part, up to the cut.
  const fs::path hold = callers / "hold";
  std::unique_ptr<WallLock> holder;
  std::unique_ptr<Reader> reader;
  Healer healer(b.net, cut_client);
  const bool own_saver =
      c.scene == Scene::saver || c.scene == Scene::waiter || c.scene == Scene::flush;
  if (own_saver) {
    if (c.scene == Scene::waiter) holder = std::make_unique<WallLock>(wall_on(watch_client));
    savers.push_back(saver_on(cut_client, 0, callers.path()));
    savers.back().may_fail = true;
    if (c.scene == Scene::flush)
      savers.back().wrapper = {"env", "LD_PRELOAD=" FSYNC_FAULT,
                               "SCRIVET_TEST_HOLD_DIRECTORY_FSYNC=" + hold.string()};
  } else if (c.scene == Scene::looker) {
    // Holds nothing open: it has only looked the wall up and read it once.
    EXPECT_BYTES(read_file(wall_on(cut_client)), old);
  } else if (c.scene == Scene::reader) {
    fs::create_directory(callers / "reader");
    reader = std::make_unique<Reader>(wall_on(cut_client), callers / "reader");
    ASSERT_TRUE(reader->opened()) << "the reader did not open the wall";
  }
  const auto start = Clock::now();
  ASSERT_NO_FATAL_FAILURE(start_savers(savers, wall_on));
  const fs::path out = savers.empty() ? fs::path() : savers[0].dir / "out";
  switch (c.scene) {
    case Scene::saver:
      ASSERT_TRUE(within(30, [&] { return locked(wall_on(watch_client)); }))
          << "the saver did not lock the wall: " << one_line(read_file(out));
      break;
    case Scene::waiter:
      ASSERT_TRUE(within(
          30, [&] { return read_file(out).find("Waiting for another save") != std::string::npos; }))
          << "the saver did not wait: " << one_line(read_file(out));
      break;
    case Scene::flush:
      ASSERT_TRUE(within(60, [&] { return fs::exists(hold); }))
          << "the saver did not come to the directory flush: " << one_line(read_file(out));
      break;
    default:
      break;
  }

  // The cut, and the other clients' saves right after it.
  b.net.cut(cut_client);
  const int cut_at = ms_since(start);
  const int cut_ms = c.scene == Scene::blip ? b.blip_ms : b.cut_ms;
  healer.at(Clock::now() + std::chrono::milliseconds(cut_ms));
  if (holder) holder->release();
  if (c.scene == Scene::flush) fs::remove(hold);
  std::vector<Saver> others;
  for (int client = 0; client < client_count; ++client)
    if (client != cut_client || c.scene == Scene::blip)
      for (int number = 1; number <= others_per_client; ++number)
        others.push_back(saver_on(client, number, callers.path()));
  ASSERT_NO_FATAL_FAILURE(start_savers(others, wall_on));
  for (Saver &s : others) savers.push_back(std::move(s));

  // Everything ends within the heal and a minute; what hangs is cut off.
  const int hang_ms = cut_at + cut_ms + 60000;
  const bool ended = reap(savers, start, hang_ms, hang_ms + 10000);
  bool hung = !ended;
  for (const Saver &s : savers) hung |= s.hung;
  if (hung) {
    for (int client = 0; client < client_count; ++client) b.cut_off(client);
    broken = "a save hung, and the mounts were cut off";
  }
  std::vector<Saver> all;
  settle(savers, all);

  int held_up_ms = 0;
  std::string cut_off_outcome = "none";
  for (const Saver &s : all) {
    if (s.mount != cut_client || c.scene == Scene::blip)
      held_up_ms = std::max(held_up_ms, s.ended_ms - cut_at);
    else
      cut_off_outcome = (s.out.find(", saved!]") != std::string::npos ? "saved" : "failed") +
                        std::string(", ") + seconds(s.ended_ms - cut_at) +
                        " after the cut: " + one_line(s.out.substr(s.out.find("Saving ..")));
  }
  std::cout << b.name() << " (" << b.settings << "), " << c.name << ": cut for " << seconds(cut_ms)
            << "; the other saves ended within " << seconds(held_up_ms)
            << " of the cut; the cut-off save " << cut_off_outcome << "\n";
  ASSERT_FALSE(hung) << "a save did not end within a minute of the heal";

  if (reader) {
    ASSERT_TRUE(reader->read_rest(60)) << "the reader did not end within a minute of the heal";
    std::cout << "  the reader, once healed, "
              << (reader->read_all() ? "read the wall to its end" : "failed: " + reader->error())
              << "\n";
    // A read may fail; what it read is the old wall's.
    const std::string seen = reader->seen();
    EXPECT_TRUE(reader->read_all() ? seen == old : old.starts_with(seen))
        << "the reader read " << seen.size() << " bytes that are not the old wall's";
  }
  check_after_a_last_save(wall_on(watch_client), b.seen_in(c.name), old, all, c.name,
                          [](const Saver &s) { return s.mount == cut_client ? "cut off" : ""; });
}

using GlusterPartition = Partition<Gluster>;
using CephPartition = Partition<Ceph>;

TEST_P(GlusterPartition, NoEntryLostAndEveryMessageTrue) {
  cut_off_a_client(GetParam());
}

TEST_P(CephPartition, NoEntryLostAndEveryMessageTrue) {
  cut_off_a_client(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cut, GlusterPartition, testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Cut, CephPartition, testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
