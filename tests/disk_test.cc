// Where the wall is: another file system than the entry's, a disk that is
// full or read-only, a file size limit, and directories that take a save in
// their own way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"

using namespace std::string_literals;

namespace {

TEST(OtherFileSystem, TheSaveCopiesAndLeavesNothingBehind) {
  auto other = other_file_system();
  if (!other) GTEST_SKIP() << "no second file system here";
  Scratch walls, home(*other);
  const std::string old = make_wall(1 << 20);
  write_file(walls / "wall", old);
  fs::permissions(walls / "wall", fs::perms(0640));
  write_file(home / "graffiti", "entry\n");
  Outcome run = run_scrivet(home.path(), {(walls / "wall").string()}, "s");
  EXPECT_EQ(run.out, s(menu_heading) + s(prompt) + s(saved_tail));
  EXPECT_BYTES(read_file(walls / "wall"), "entry\n" + old);
  EXPECT_EQ(fs::status(walls / "wall").permissions(), fs::perms(0640));
  EXPECT_EQ(names_in(walls.path()), std::vector<std::string>{"wall"});
  EXPECT_TRUE(names_in(home.path()).empty());

  // A failing copy leaves nothing either.
  write_file(home / "graffiti", "entry\n");
  run = run_scrivet(home.path(), {(walls / "wall").string()}, "s",
                    {.file_size_limit = 1 << 20, .wrapper = {}});
  EXPECT_TRUE(run.out.find("failed!]") != std::string::npos) << run.out;
  EXPECT_BYTES(read_file(walls / "wall"), "entry\n" + old);
  EXPECT_EQ(names_in(walls.path()), std::vector<std::string>{"wall"});
  EXPECT_TRUE(names_in(home.path()).empty());
}

// The new wall is written in blocks; a limit that cuts a write short must
// fail the save as surely as one that refuses a whole write.
TEST(OutOfRoom, AFileSizeLimitFailsTheSaveCleanly) {
  const std::string old = make_wall(1 << 20);
  const rlim_t new_size = old.size() + 6;
  struct Case {
    const char *where;
    rlim_t limit;
  };
  const Case cases[] = {
      {"on a write's boundary", 512 << 10},
      {"inside a write", (512 << 10) + 100},
      {"inside the last write, one byte short", new_size - 1},
      {"at the new wall's size", new_size},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.where);
    Scratch walls, home;
    write_file(walls / "wall", old);
    write_file(home / "graffiti", "entry\n");
    Outcome run = run_scrivet(home.path(), {(walls / "wall").string()}, "s",
                              {.file_size_limit = c.limit, .wrapper = {}});
    EXPECT_EQ(run.status, 0) << "killed by SIGXFSZ?";
    if (c.limit >= new_size) {
      EXPECT_EQ(run.out, s(menu_heading) + s(prompt) + s(saved_tail));
      EXPECT_BYTES(read_file(walls / "wall"), "entry\n" + old);
    } else {
      EXPECT_EQ(run.out, failed_save("cannot write the new wall in " + walls.path().string() +
                                     ": File too large"));
      EXPECT_BYTES(read_file(walls / "wall"), old);
    }
    EXPECT_EQ(names_in(walls.path()), std::vector<std::string>{"wall"});
    EXPECT_FALSE(fs::exists(home / "graffiti"));
  }
}

// Runs a save in a mount namespace of its own where MOUNT is a 1 MiB tmpfs;
// SETUP runs there first, CHECK after, both with $W the wall's directory and
// $H the caller's. What CHECK prints comes back in the outcome's err.
Outcome save_on_small_disk(const Scratch &walls, const Scratch &home, const std::string &mount,
                           const std::string &setup, const std::string &check) {
  const std::string script = "W=" + walls.path().string() + " H=" + home.path().string() +
                             "; mount -t tmpfs -o size=1m tmpfs " + mount + " || exit 99; " +
                             setup + "; cd $H && \"$0\" $W/wall; " + check;
  return run_scrivet(
      "/", {}, "s",
      {.wrapper = {"unshare", "--mount", "--propagation", "private", "sh", "-c", script}});
}

TEST(SmallDisk, AFullOrReadOnlyDiskFailsCleanlyAndAFullCallerDoesNotMatter) {
  Scratch probe_walls, probe_home;
  if (::geteuid() != 0 ||
      save_on_small_disk(probe_walls, probe_home, "$W", "true", "true").status == 99)
    GTEST_SKIP() << "cannot mount a small file system here";
  struct Case {
    const char *mount;  // which directory is the small disk
    const char *setup;  // $S/old holds the old wall
    std::string_view progress;
    const char *after;  // the wall, then what is in its directory and the caller's
  };
  const Case cases[] = {
      // The entry is only read, so a full disk under it does not matter.
      {"$H", "cp $S/old $W/wall; echo entry > $H/graffiti; cat /dev/zero > $H/filler",
       "[inserting, purging, saved!]", "new\nwall\nfiller\n"},
      {"$W", "cp $S/old $W/wall; echo entry > $H/graffiti",
       "[inserting, failed!]\r\n  Entry not saved: cannot write the new wall in $W: No space "
       "left on device",
       "old\nwall\n"},
      {"$W", "cp $S/old $W/wall; mount -o remount,ro $W; echo entry > $H/graffiti",
       "[inserting, failed!]\r\n  Entry not saved: cannot replace $W/wall: Read-only file system",
       "old\nwall\n"},
      {"$W", "mount -o remount,ro $W; echo entry > $H/graffiti",
       "[inserting, failed!]\r\n  Entry not saved: cannot create a new file in $W: Read-only "
       "file system",
       "none\n"},
  };
  Scratch spare;
  const std::string old = make_wall(700 << 10);
  write_file(spare / "old", old);
  write_file(spare / "new", "entry\n" + old);
  for (const Case &c : cases) {
    Scratch walls, home;
    Outcome run = save_on_small_disk(
        walls, home, c.mount, "S=" + spare.path().string() + "; " + c.setup + " 2>/dev/null",
        "{ if cmp -s $W/wall $S/old; then echo old; elif cmp -s $W/wall $S/new; then echo new; "
        "else echo none; fi; ls -A $W; ls -A $H; } >&2");
    std::string expected = s(menu_heading) + s(prompt) + "Saving ..\r\n  " + s(c.progress) + "\r\n";
    for (size_t at; (at = expected.find("$W")) != std::string::npos;)
      expected.replace(at, 2, walls.path().string());
    EXPECT_EQ(run.out, expected) << c.setup;
    EXPECT_EQ(run.err, c.after) << c.setup;
  }
}

// The hidden name of the new wall fits however long the wall's name is (a
// path of 108 characters at most, but a link may lead to any name).
TEST(Directories, ALongWallNameTakesASave) {
  Scratch dir;
  const std::string wall = std::string(253, 'w') + "\u00e9";
  write_file(dir / wall, "old\n");
  fs::create_symlink(wall, dir / "link");
  write_file(dir / "graffiti", "entry\n");
  Outcome run = run_scrivet(dir.path(), {"link"}, "s");
  EXPECT_EQ(run.out, s(menu_heading) + s(prompt) + s(saved_tail));
  EXPECT_BYTES(read_file(dir / wall), "entry\nold\n");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"link", wall}));
}

// A directory its users may write but not read, saved to by one of them.
TEST(Directories, ADropBoxTakesSaves) {
  Scratch top, home;
  fs::create_directory(top / "box");
  Options as_user;
  if (::geteuid() == 0) {
    ::chmod(top.path().c_str(), 0755);
    ASSERT_EQ(::chown(home.path().c_str(), 4321, 4321), 0);
    as_user.wrapper = {"setpriv", "--reuid=4321", "--regid=4321", "--clear-groups"};
  }
  ::chmod((top / "box").c_str(), 01733);
  const std::string wall = (top / "box/wall").string();
  // Only a user who is not the box's owner cannot open it to flush it.
  const std::string warning = ::geteuid() != 0
                                  ? ""
                                  : "  Entry may not survive a power cut: cannot flush " +
                                        (top / "box").string() + ": Permission denied\r\n";
  for (const char *entry : {"first\n", "second\n"}) {
    write_file(home / "graffiti", entry);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown((home / "graffiti").c_str(), 4321, 4321), 0);
    }
    Outcome run = run_scrivet(home.path(), {wall}, "s", as_user);
    EXPECT_EQ(run.out, s(menu_heading) + s(prompt) + s(saved_tail) + warning) << entry;
  }
  EXPECT_BYTES(read_file(wall), "second\nfirst\n");
  ::chmod((top / "box").c_str(), 0755);
  EXPECT_EQ(names_in(top / "box"), std::vector<std::string>{"wall"});
}

// Where no name can be removed, nothing gets a name.
TEST(Directories, AnAppendOnlyDirectoryFailsTheSaveCleanly) {
  Scratch dir, home;
  write_file(dir / "wall", "old\n");
  if (::geteuid() != 0 ||
      std::system(("chattr +a " + dir.path().string() + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "chattr +a needs root and ext4, xfs or btrfs";
  write_file(home / "graffiti", "entry\n");
  Outcome run = run_scrivet(home.path(), {(dir / "wall").string()}, "s");
  if (std::system(("chattr -a " + dir.path().string()).c_str()) != 0)
    ADD_FAILURE() << "chattr -a failed; the directory stays append-only";
  EXPECT_EQ(run.out, failed_save("cannot replace files in " + dir.path().string() +
                                 ": Operation not permitted"));
  EXPECT_BYTES(read_file(dir / "wall"), "old\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"wall"});
}

}  // namespace
