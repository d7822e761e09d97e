// A power cut during a save, on real file systems: a save runs on a disk
// whose every write and flush is recorded, and the disk is then rebuilt as
// a power cut could have left it at each flush, and with random parts of the
// writes not yet flushed. Each crash image is mounted (its file system's own
// recovery runs) and must hold the old wall or the new one, never a torn or
// missing one; once all that was flushed before ", saved!]" is there, the
// new one; and never a temp file of the save.
//
// Needs root, /dev/fuse, loop devices and the mkfs of each file system; says
// so and skips otherwise. SCRIVET_POWERCUT_SUBSETS (default 3) sets how many
// random subsets each stretch between flushes gets, SCRIVET_POWERCUT_WALL_KIB
// (default 256) the old wall's size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "harness.h"

namespace {

struct FileSystem {
  const char *name;
  const char *mkfs;
  int mib;  // about the smallest it makes
  const char *mount_options;
};

void PrintTo(const FileSystem &fs, std::ostream *out) {
  *out << fs.name;
}

struct Case {
  const char *name;
  const char *tag;  // for the names of kept crash images
  bool wall_exists;
  bool entry_beside_wall;  // else in a directory on another file system
  bool queued = false;     // a second saver waits, and both go on in one rewrite
};

const Case cases[] = {
    {"an existing wall, graffiti beside it", "beside", true, true},
    {"an existing wall, graffiti on another file system", "elsewhere", true, false},
    {"a new wall", "new-wall", false, true},
    {"two savers that queue, saved together", "queued", true, true, true},
};

// The entry of the saver that queues first, in the case of two.
const std::string first_entry = "An entry that waited its turn.\n";

// How many copies of entries wait beside the wall in DIR.
size_t waiting_in(const fs::path &dir) {
  size_t n = 0;
  for (const std::string &name : names_in(dir)) n += name.find(".scrivet-q") != std::string::npos;
  return n;
}

// Waits up to ten seconds for N copies to wait in DIR.
bool queued_up(const fs::path &dir, size_t n) {
  for (int i = 0; i < 1000 && waiting_in(dir) != n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return waiting_in(dir) == n;
}

testing::AssertionResult failed(std::string_view what, const std::string &command, const Ran &r) {
  auto result = testing::AssertionFailure() << what << ": `" << command << "` ";
  if (r.status == -1)
    result << "could not be run";
  else if (WIFEXITED(r.status))
    result << "exited " << WEXITSTATUS(r.status);
  else
    result << "was killed by signal " << WTERMSIG(r.status);
  if (r.out.empty()) return result << ", printing nothing";
  return result << ", printing:\n" << r.out;
}

// Runs COMMAND, the step WHAT of the test; a failure names the step, the
// command and what it printed. OUT, if given, gets what it printed.
testing::AssertionResult step(std::string_view what, const std::string &command,
                              std::string *out = nullptr) {
  Ran r = shell(command);
  if (out) *out = r.out;
  return r.ok() ? testing::AssertionSuccess() : failed(what, command, r);
}

// Like step, but a device or mount that is busy is tried again for up to ten
// seconds: right after a file system lets go of a loop device, whatever
// probes devices (udev's blkid) may open it for a moment, and while it holds
// it the loop device keeps its file, and the file's mount, busy.
testing::AssertionResult step_once_free(std::string_view what, const std::string &command) {
  Ran r = shell(command);
  for (int i = 0; i < 100 && !r.ok() && r.out.find("busy") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = shell(command);
  }
  return r.ok() ? testing::AssertionSuccess() : failed(what, command, r);
}

// The file that the loop device LOOP serves, or "" once it serves none.
std::string backing_file(const std::string &loop) {
  std::ifstream in("/sys/block/" + fs::path(loop).filename().string() + "/loop/backing_file");
  std::string file;
  std::getline(in, file);
  return file;
}

// Attaches FILE to a free loop device of its own (never a fixed one, which
// another run may hold), named in LOOP.
testing::AssertionResult attach(std::string_view what, const fs::path &file, std::string &loop) {
  const std::string command = "losetup --find --show " + file.string();
  std::string out;
  testing::AssertionResult done = step(what, command, &out);
  if (!done) return done;
  loop = out.substr(out.rfind('\n') + 1);  // after any warning
  if (!loop.starts_with("/dev/loop")) {
    loop.clear();
    return failed(what, command, Ran{0, out}) << "\n(no loop device named)";
  }
  return done;
}

// Detaches LOOP from FILE and waits until it has let go of FILE: a device
// that something still holds open (a prober, as above) is detached only
// when that closes it, and FILE must not be rewritten or unmounted before.
// LOOP is cleared once detached, so that no later step can touch the
// device, which another run may then have taken.
testing::AssertionResult detach(std::string_view what, std::string &loop, const fs::path &file) {
  if (backing_file(loop) == file.string()) {
    const std::string command = "losetup -d " + loop;
    if (testing::AssertionResult done = step(what, command); !done) return done;
  }
  for (int i = 0; i < 100 && backing_file(loop) == file.string(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (backing_file(loop) == file.string())
    return testing::AssertionFailure() << what << ": " << loop << " still serves " << file.string()
                                       << " ten seconds after `losetup -d " << loop << "`";
  loop.clear();
  return testing::AssertionSuccess();
}

// A disk image, mounted at DIR through a loop device of its own.
struct Mount {
  Mount(fs::path file, fs::path dir) : file(std::move(file)), dir(std::move(dir)) {}
  fs::path file, dir;
  std::string loop;  // while attached
  bool mounted = false;
};

// Mounts M's loop device, attached already, at its directory.
testing::AssertionResult mount_attached(const std::string &what, Mount &m,
                                        const std::string &options) {
  std::string command = "mount ";
  if (!options.empty()) command += "-o " + options + " ";
  command += m.loop + " " + m.dir.string();
  testing::AssertionResult done = step("mount " + what, command);
  if (done) m.mounted = true;
  return done;
}

testing::AssertionResult mount(const std::string &what, Mount &m, const std::string &options) {
  if (testing::AssertionResult done = attach("attach " + what, m.file, m.loop); !done) return done;
  testing::AssertionResult done = mount_attached(what, m, options);
  if (!done) detach("detach " + what, m.loop, m.file);
  return done;
}

testing::AssertionResult unmount(const std::string &what, Mount &m) {
  testing::AssertionResult done = step_once_free("unmount " + what, "umount " + m.dir.string());
  if (!done) return done;
  m.mounted = false;
  return detach("detach " + what, m.loop, m.file);
}

// Whatever a failed check leaves mounted, attached or running goes with it.
struct Undo {
  Mount setup, live, check;
  fs::path fuse;
  pid_t recorder = -1;
  ~Undo() {
    for (Mount *m : {&check, &live, &setup}) {
      if (m->mounted) shell("umount -l " + m->dir.string());
      if (!m->loop.empty()) detach("detach", m->loop, m->file);
    }
    if (recorder > 0) {
      shell("umount -l " + fuse.string());
      send_signal(recorder, SIGTERM);
      wait_status(recorder);
    }
  }
};

struct Tally {
  int images = 0, torn = 0, lost = 0, undone = 0, left_behind = 0;
};

// Crash images that broke a check, kept after the test for a look, each with
// the command that rebuilds it from the disk before the save and the log.
class Keeper {
 public:
  explicit Keeper(std::string name) : name_(std::move(name)) {}

  // A new case: its start image and log are copied on its first failure.
  void next_case(const std::string &tag, const fs::path &start, const fs::path &log) {
    tag_ = tag, start_ = start, log_ = log, copied_ = false, images_ = 0, last_j_ = -1;
  }

  // Rebuilds the crash image after flush J (and subset SEED) for keeps;
  // says where it is and how it is made, or why it is not there.
  std::string keep(int j, int seed) {
    if (j == last_j_ && seed == last_seed_) return last_;  // one image, two faults
    last_j_ = j, last_seed_ = seed;
    return last_ = make(j, seed);
  }

 private:
  std::string make(int j, int seed) {
    if (dir_.empty()) {
      std::string tmpl = (fs::temp_directory_path() / ("scrivet-powercut-" + name_ + "-XXXXXX"));
      if (!::mkdtemp(tmpl.data())) return "; not kept: cannot make a directory for it";
      dir_ = tmpl;
    }
    const fs::path start = dir_ / (tag_ + ".start.img"), log = dir_ / (tag_ + ".log");
    if (!copied_) {
      if (testing::AssertionResult done =
              step("keep the disk and the log", "cp --sparse=always " + start_.string() + " " +
                                                    start.string() + " && cp " + log_.string() +
                                                    " " + log.string());
          !done)
        return std::string("; not kept: ") + done.message();
      copied_ = true;
    }
    std::string image = tag_ + ".flush" + std::to_string(j);
    if (seed) image += ".subset" + std::to_string(seed);
    const std::string command = s(POWERCUT_REPLAY) + " " + start.string() + " " + log.string() +
                                " " + (dir_ / (image + ".img")).string() + " " + std::to_string(j) +
                                (seed ? " " + std::to_string(seed) : "");
    // Enough to look at; the rest are one command away.
    if (++images_ > 8) return "; not kept, rebuilt by: " + command;
    if (testing::AssertionResult done = step("keep the crash image", command); !done)
      return std::string("; not kept: ") + done.message();
    return "; kept as " + (dir_ / (image + ".img")).string() + ", rebuilt by: " + command;
  }

  std::string name_, tag_, last_;
  int last_j_ = -1, last_seed_ = -1;
  fs::path dir_, start_, log_;
  bool copied_ = false;
  int images_ = 0;
};

// Moves this process into a mount namespace of its own, for every mount the
// test makes. A mount in the namespace that everyone shares is copied into
// each namespace that another program makes meanwhile (as the fault tests do
// with unshare), and that copy keeps its file system alive after our umount:
// the loop device stays busy, and mounting it again gives back that same,
// stale file system, which later writes itself over the next crash image.
// For the same reason this namespace lets go of its copies of other
// programs' FUSE and loop device mounts, but for those that hold what the
// test runs or works in.
testing::AssertionResult own_mount_namespace() {
  static bool done = false;
  if (done) return testing::AssertionSuccess();
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
    return testing::AssertionFailure() << "cannot make a mount namespace: " << std::strerror(errno);
  const std::string used[] = {fs::current_path().string() + "/",
                              s(POWERCUT_REPLAY),
                              s(POWERCUT_RECORDER),
                              s(SCRIVET_BINARY),
                              fs::temp_directory_path().string() + "/",
                              "/dev/shm/"};
  std::ifstream mounts("/proc/self/mounts");
  for (std::string device, dir, type, rest; mounts >> device >> dir >> type;) {
    std::getline(mounts, rest);
    if (!type.starts_with("fuse") && !device.starts_with("/dev/loop")) continue;
    bool needed = false;
    for (const std::string &path : used) needed |= path.starts_with(dir + "/");
    if (!needed) ::umount2(dir.c_str(), MNT_DETACH);
  }
  done = true;
  return testing::AssertionSuccess();
}

// The bytes of the file at PATH, or in ERROR why they cannot be read.
std::string read_bytes(const fs::path &path, std::string &error) {
  std::string bytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return bytes;
  }
  char chunk[65536];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(n));
  if (n < 0) error = std::strerror(errno);
  ::close(fd);
  return bytes;
}

class PowerCut : public testing::TestWithParam<FileSystem> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "skipped: needs root for loop devices and mounts";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "skipped: no /dev/fuse here";
    if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "skipped: no loop devices here";
    if (std::string(POWERCUT_RECORDER).empty())
      GTEST_SKIP() << "skipped: the recorder was not built (no libfuse3-dev)";
    const std::string mkfs =
        std::string(GetParam().mkfs).substr(0, std::string(GetParam().mkfs).find(' '));
    if (!shell("command -v " + mkfs).ok()) GTEST_SKIP() << "skipped: no " << mkfs << " here";
    ASSERT_TRUE(own_mount_namespace());
  }
};

TEST_P(PowerCut, ASaveLeavesTheOldWallOrTheNewAtEveryCrashPoint) {
  const FileSystem &fsys = GetParam();
  const int subsets = env_number("SCRIVET_POWERCUT_SUBSETS", 3);
  const std::string old =
      make_wall(static_cast<size_t>(env_number("SCRIVET_POWERCUT_WALL_KIB", 256)) << 10);
  const std::string entry = "A new entry, saved as the lights went out.\n";
  Scratch work(fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  for (const char *dir : {"fuse", "setup", "live", "check", "elsewhere"})
    fs::create_directory(work / dir);
  const fs::path start = work / "start.img", disk = work / "disk.img", log = work / "log",
                 crash = work / "crash.img";
  Keeper keeper(fsys.name);

  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(fsys.name) + ": " + c.name);
    Undo undo{{start, work / "setup"},
              {work / "fuse/disk", work / "live"},
              {crash, work / "check"},
              work / "fuse"};
    keeper.next_case(c.tag, start, log);
    // The disk before the save: the board's directory, the old wall, the entry.
    ASSERT_TRUE(step("make the file system", "truncate -s " + std::to_string(fsys.mib) + "M " +
                                                 start.string() + " && " + fsys.mkfs + " " +
                                                 start.string()));
    ASSERT_TRUE(mount("the new file system", undo.setup, fsys.mount_options));
    fs::create_directory(work / "setup/board");
    fs::create_directory(work / "setup/caller");
    if (c.wall_exists) write_file(work / "setup/board/wall", old);
    if (c.entry_beside_wall) write_file(work / "setup/caller/graffiti", entry);
    if (c.queued) {
      fs::create_directory(work / "setup/first");
      write_file(work / "setup/first/graffiti", first_entry);
    }
    ASSERT_TRUE(unmount("the new file system", undo.setup));
    ASSERT_TRUE(
        step("copy the disk", "cp --sparse=always " + start.string() + " " + disk.string()));

    // The save, on the recorded disk, as a caller runs it.
    pid_t recorder = ::fork();
    if (recorder == 0) {
      ::execl(POWERCUT_RECORDER, POWERCUT_RECORDER, disk.c_str(), log.c_str(),
              (work / "fuse").c_str(), nullptr);
      ::_exit(127);
    }
    ASSERT_GT(recorder, 0) << "cannot start the recorder: " << std::strerror(errno);
    undo.recorder = recorder;
    int status = 0;
    for (int i = 0; i < 500 && !fs::exists(work / "fuse/disk"); ++i) {
      ASSERT_EQ(::waitpid(recorder, &status, WNOHANG), 0)
          << "the recorder ended before it served the disk, status " << status;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(work / "fuse/disk")) << "the recorder served no disk in ten seconds";
    ASSERT_TRUE(mount("the recorded disk", undo.live, fsys.mount_options));
    const fs::path caller = c.entry_beside_wall ? work / "live/caller" : work / "elsewhere";
    if (!c.entry_beside_wall) write_file(caller / "graffiti", entry);
    if (c.queued) {
      // Both wait for a lock held here, and go on together once it is let go.
      const fs::path board = work / "live/board", wall = board / "wall";
      std::unique_ptr<Session> first, second;
      {
        WallLock lock(wall);
        first = std::make_unique<Session>(work / "live/first", std::vector{wall.string()});
        first->type("s");
        ASSERT_TRUE(queued_up(board, 1)) << listed(names_in(board));
        second = std::make_unique<Session>(caller, std::vector{wall.string()});
        second->type("s");
        ASSERT_TRUE(queued_up(board, 2)) << listed(names_in(board));
      }
      EXPECT_TRUE(first->read_until(", saved!]"));
      EXPECT_TRUE(second->read_until(", saved!]"));
      write_file(work / "fuse/mark", "saved");  // all flushed before this must survive
      EXPECT_EQ(first->finish(), 0);
      EXPECT_EQ(second->finish(), 0);
    } else {
      Session save(caller, {(work / "live/board/wall").string()});
      save.type("s");
      EXPECT_TRUE(save.read_until(", saved!]"));
      write_file(work / "fuse/mark", "saved");  // all flushed before this must survive
      EXPECT_EQ(save.finish(), 0);
      EXPECT_TRUE(save.seen().ends_with(saved_tail)) << save.seen();
    }
    // Queued, in one rewrite: the later asked on top.
    const std::string new_wall = entry + (c.queued ? first_entry : "") + (c.wall_exists ? old : "");
    EXPECT_BYTES(read_file(work / "live/board/wall"), new_wall);
    ASSERT_TRUE(unmount("the recorded disk", undo.live));
    ASSERT_TRUE(step_once_free("unmount the recorder", "umount " + (work / "fuse").string()));
    ASSERT_EQ(wait_status(recorder), 0) << "the recorder's exit status";
    undo.recorder = -1;

    std::string counts;
    ASSERT_TRUE(step("count the flushes", s(POWERCUT_REPLAY) + " " + log.string(), &counts));
    int flushes = 0, marks = 0, before = -1;
    ASSERT_EQ(
        std::sscanf(counts.c_str(), "flushes %d marks %d before %d", &flushes, &marks, &before), 3)
        << counts;
    ASSERT_EQ(marks, 1);

    // Every crash point: each flush, and random subsets of what followed it.
    Tally tally;
    auto check = [&](int j, int seed) {
      std::string replay = s(POWERCUT_REPLAY) + " " + start.string() + " " + log.string() + " " +
                           crash.string() + " " + std::to_string(j);
      if (seed > 0) replay += " " + std::to_string(seed);
      ASSERT_TRUE(step("make a crash image", replay));
      ++tally.images;
      const std::string where = "at flush " + std::to_string(j) + " of " + std::to_string(flushes) +
                                (seed ? ", subset " + std::to_string(seed) : "");
      ASSERT_TRUE(attach("attach the crash image", crash, undo.check.loop));
      if (testing::AssertionResult done =
              mount_attached("the crash image", undo.check, fsys.mount_options);
          !done) {
        ++tally.lost;
        ADD_FAILURE() << "the crash image " << where << " does not mount: " << done.message()
                      << keeper.keep(j, seed);
        ASSERT_TRUE(detach("detach the crash image", undo.check.loop, crash));
        return;
      }
      const fs::path wall = work / "check/board/wall";
      std::error_code looked;
      const bool there = fs::exists(fs::symlink_status(wall, looked));
      std::string unreadable;  // a file system that recovery left broken
      if (!there && looked && looked != std::errc::no_such_file_or_directory)
        unreadable = looked.message();
      const std::string now = there ? read_bytes(wall, unreadable) : "";
      const bool is_new = there && now == new_wall;
      const bool is_old = c.wall_exists ? there && now == old : !there;
      if (!unreadable.empty()) {
        ++tally.lost;
        ADD_FAILURE() << "a wall that cannot be read (" << unreadable << ") " << where
                      << keeper.keep(j, seed);
      } else if (!is_new && !is_old) {
        ++(there ? tally.torn : tally.lost);
        ADD_FAILURE() << "a wall of " << now.size() << " bytes " << where << keeper.keep(j, seed);
      } else if (!is_new && j >= before) {
        ++tally.undone;
        ADD_FAILURE() << "the old wall " << where << ", after the save was flushed"
                      << keeper.keep(j, seed);
      }
      if (c.queued) {
        // The copies of waiting entries may be on the disk: the next save
        // settles them, each entry still on the wall once or not at all.
        Scratch home;
        write_file(home / "graffiti", "next\n");
        const Outcome next = run_scrivet(home.path(), {wall.string()}, "s");
        EXPECT_TRUE(next.out.ends_with(saved_tail)) << where << ": " << next.out;
        EXPECT_BYTES(read_file(wall), "next\n" + now) << where << keeper.keep(j, seed);
      }
      std::error_code unlisted;
      for (fs::directory_iterator name(work / "check/board", unlisted), end;
           !unlisted && name != end; name.increment(unlisted)) {
        if (name->path().filename() == "wall") continue;
        ++tally.left_behind;
        ADD_FAILURE() << name->path().filename() << " left behind " << where
                      << keeper.keep(j, seed);
      }
      if (unlisted)
        ADD_FAILURE() << "the wall's directory cannot be listed (" << unlisted.message() << ") "
                      << where << keeper.keep(j, seed);
      ASSERT_TRUE(unmount("the crash image", undo.check));
    };
    // A step that failed inside ends the lot, not just its image.
    for (int j = 1; j <= flushes + 1 && !HasFatalFailure(); ++j) check(j, 0);
    for (int j = 0; j <= flushes; ++j)
      for (int seed = 1; seed <= subsets && !HasFatalFailure(); ++seed) check(j, seed);
    if (HasFatalFailure()) return;
    std::cout << fsys.name << ", " << c.name << ": " << flushes << " flushes (" << before
              << " before the save was told), " << tally.images << " crash images, " << tally.torn
              << " torn, " << tally.lost << " lost, " << tally.undone << " undone, "
              << tally.left_behind << " with a file left behind\n";
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PowerCut,
                         testing::Values(FileSystem{"ext4", "mkfs.ext4 -q -F", 64, ""},
                                         FileSystem{"xfs", "mkfs.xfs -q -f", 300, "nouuid"},
                                         FileSystem{"btrfs", "mkfs.btrfs -q -f", 128, ""}),
                         [](const testing::TestParamInfo<FileSystem> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
