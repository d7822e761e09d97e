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
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
  bool wall_exists;
  bool entry_beside_wall;  // else in a directory on another file system
};

const Case cases[] = {
    {"an existing wall, graffiti beside it", true, true},
    {"an existing wall, graffiti on another file system", true, false},
    {"a new wall", false, true},
};

int env_number(const char *name, int fallback) {
  const char *value = std::getenv(name);
  return value ? std::atoi(value) : fallback;
}

std::string make_wall(size_t size) {
  std::string wall;
  for (size_t i = 0; wall.size() < size; ++i)
    wall += "an old line, number " + std::to_string(i) + "\n";
  return wall;
}

// Whatever a failed check leaves mounted or attached goes away with it.
struct Unmounts {
  fs::path work;
  std::string loop;
  pid_t recorder = -1;
  ~Unmounts() {
    for (const char *dir : {"check", "live", "setup"})
      sh("umount -l " + (work / dir).string() + " 2>/dev/null");
    if (!loop.empty()) sh("losetup -d " + loop + " 2>/dev/null");
    sh("umount -l " + (work / "fuse").string() + " 2>/dev/null");
    if (recorder > 0) {
      ::kill(recorder, SIGTERM);
      wait_status(recorder);
    }
  }
};

struct Tally {
  int images = 0, torn = 0, lost = 0, undone = 0, left_behind = 0;
};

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
    if (sh("command -v " + mkfs + " >/dev/null") != 0)
      GTEST_SKIP() << "skipped: no " << mkfs << " here";
  }

  // Mounts IMAGE (through a loop device of its own) at DIR.
  bool mount_image(const fs::path &image, const fs::path &dir) {
    std::string options = "loop";
    if (*GetParam().mount_options) options += std::string(",") + GetParam().mount_options;
    return sh("mount -o " + options + " " + image.string() + " " + dir.string() + " 2>/dev/null") ==
           0;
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

  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(fsys.name) + ": " + c.name);
    Unmounts unmounts{work.path(), "", -1};
    // The disk before the save: the board's directory, the old wall, the entry.
    ASSERT_EQ(sh("truncate -s " + std::to_string(fsys.mib) + "M " + start.string() + " && " +
                 fsys.mkfs + " " + start.string() + " >/dev/null"),
              0);
    ASSERT_TRUE(mount_image(start, work / "setup"));
    fs::create_directory(work / "setup/board");
    fs::create_directory(work / "setup/caller");
    if (c.wall_exists) write_file(work / "setup/board/wall", old);
    if (c.entry_beside_wall) write_file(work / "setup/caller/graffiti", entry);
    ASSERT_EQ(sh("umount " + (work / "setup").string()), 0);
    ASSERT_EQ(sh("cp --sparse=always " + start.string() + " " + disk.string()), 0);

    // The save, on the recorded disk, as a caller runs it.
    pid_t recorder = ::fork();
    if (recorder == 0) {
      ::execl(POWERCUT_RECORDER, POWERCUT_RECORDER, disk.c_str(), log.c_str(),
              (work / "fuse").c_str(), nullptr);
      ::_exit(127);
    }
    unmounts.recorder = recorder;
    for (int i = 0; i < 100 && !fs::exists(work / "fuse/disk"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string loop = output_of("losetup -f --show " + (work / "fuse/disk").string());
    ASSERT_TRUE(loop.starts_with("/dev/loop")) << loop;
    unmounts.loop = loop;
    ASSERT_EQ(sh("mount " + loop + " " + (work / "live").string() +
                 (*fsys.mount_options ? std::string(" -o ") + fsys.mount_options : "")),
              0);
    const fs::path caller = c.entry_beside_wall ? work / "live/caller" : work / "elsewhere";
    if (!c.entry_beside_wall) write_file(caller / "graffiti", entry);
    {
      Session save(caller, {(work / "live/board/wall").string()});
      save.type("s");
      EXPECT_TRUE(save.read_until(", saved!]"));
      write_file(work / "fuse/mark", "saved");  // all flushed before this must survive
      EXPECT_EQ(save.finish(), 0);
      EXPECT_TRUE(save.seen().ends_with(saved_tail)) << save.seen();
    }
    const std::string new_wall = entry + (c.wall_exists ? old : "");
    EXPECT_EQ(read_file(work / "live/board/wall"), new_wall);
    ASSERT_EQ(sh("umount " + (work / "live").string() + " && losetup -d " + loop + " && umount " +
                 (work / "fuse").string()),
              0);
    unmounts.loop.clear();
    wait_status(recorder);
    unmounts.recorder = -1;

    int flushes = 0, marks = 0, before = -1;
    ASSERT_EQ(std::sscanf(output_of(s(POWERCUT_REPLAY) + " " + log.string()).c_str(),
                          "flushes %d marks %d before %d", &flushes, &marks, &before),
              3);
    ASSERT_EQ(marks, 1);

    // Every crash point: each flush, and random subsets of what followed it.
    Tally tally;
    auto check = [&](int j, int seed) {
      std::string replay = s(POWERCUT_REPLAY) + " " + start.string() + " " + log.string() + " " +
                           crash.string() + " " + std::to_string(j);
      if (seed > 0) replay += " " + std::to_string(seed);
      ASSERT_EQ(sh(replay), 0);
      ++tally.images;
      const std::string where = "at flush " + std::to_string(j) + " of " + std::to_string(flushes) +
                                (seed ? ", subset " + std::to_string(seed) : "");
      if (!mount_image(crash, work / "check")) {
        ++tally.lost;
        ADD_FAILURE() << "the crash image " << where << " does not mount";
        return;
      }
      const fs::path wall = work / "check/board/wall";
      const bool there = fs::exists(wall);
      const std::string now = there ? read_file(wall) : "";
      const bool is_new = there && now == new_wall;
      const bool is_old = c.wall_exists ? there && now == old : !there;
      if (!is_new && !is_old) {
        ++(there ? tally.torn : tally.lost);
        ADD_FAILURE() << "a wall of " << now.size() << " bytes " << where;
      } else if (!is_new && j >= before) {
        ++tally.undone;
        ADD_FAILURE() << "the old wall " << where << ", after the save was flushed";
      }
      for (const auto &name : fs::directory_iterator(work / "check/board")) {
        if (name.path().filename() == "wall") continue;
        ++tally.left_behind;
        ADD_FAILURE() << name.path().filename() << " left behind " << where;
      }
      ASSERT_EQ(sh("umount " + (work / "check").string()), 0);
    };
    for (int j = 1; j <= flushes + 1; ++j) check(j, 0);
    for (int j = 0; j <= flushes; ++j)
      for (int seed = 1; seed <= subsets; ++seed) check(j, seed);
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
