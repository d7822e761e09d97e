// Save under the faults of a real multi-user system: callers racing for one
// wall, kills at any instant, signals, a second file system, links,
// permission bits, and disks that fill up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
// GCC 12 under the sanitizers warns of its own header's code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"

using namespace std::string_literals;

namespace {

// A directory on another file system than the temp directory, or none.
std::optional<fs::path> other_file_system() {
  struct stat here, shm;
  if (::stat(fs::temp_directory_path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0)
    return std::nullopt;
  return fs::path("/dev/shm");
}

// A save of WALL started from DIR.
std::unique_ptr<Session> start_save(const fs::path &dir, const std::string &wall) {
  auto save = std::make_unique<Session>(dir, std::vector<std::string>{wall});
  save->type("s");
  return save;
}

class Concurrent : public testing::TestWithParam<bool> {};

TEST_P(Concurrent, SavesToOneWallLoseNoEntry) {
  const bool wall_exists = GetParam();
  constexpr int callers = 12;
  Scratch walls;
  const std::string old = wall_exists ? make_wall(4 << 20) : "";
  const fs::path wall = walls / "wall";
  if (wall_exists) write_file(wall, old);
  std::vector<std::unique_ptr<Scratch>> homes;
  std::vector<std::unique_ptr<Session>> runs;
  for (int i = 0; i < callers; ++i) {
    homes.push_back(std::make_unique<Scratch>());
    write_file(*homes.back() / "graffiti", "entry " + std::to_string(i) + "\n");
  }
  for (int i = 0; i < callers; ++i) runs.push_back(start_save(homes[i]->path(), wall));
  for (auto &run : runs) {
    EXPECT_EQ(run->finish(), 0);
    EXPECT_TRUE(run->seen().ends_with(saved_tail));
  }
  // Each entry once, newest on top, the old wall whole behind them.
  std::string text = read_file(wall);
  ASSERT_TRUE(text.ends_with(old));
  std::istringstream entries(text.substr(0, text.size() - old.size()));
  std::set<std::string> seen;
  for (std::string line; std::getline(entries, line);)
    EXPECT_TRUE(seen.insert(line).second) << line;
  EXPECT_EQ(seen.size(), static_cast<size_t>(callers));
  EXPECT_EQ(names_in(walls.path()), std::vector<std::string>{"wall"})
      << "a lock file or temp file left";
}

INSTANTIATE_TEST_SUITE_P(WallThereOrNot, Concurrent, testing::Bool());

TEST(Crash, AKilledSaveLeavesTheOldWallOrTheNew) {
  Scratch walls;
  const fs::path wall = walls / "wall";
  std::string current = make_wall(24 << 20);
  write_file(wall, current);
  std::vector<fs::path> homes{fs::temp_directory_path()};
  if (auto other = other_file_system()) homes.push_back(*other);  // the copying save too

  // How long one save takes here, to spread the kills over it.
  auto timed = std::chrono::steady_clock::now();
  {
    Scratch home;
    write_file(home / "graffiti", "timing entry\n");
    ASSERT_EQ(run_scrivet(home.path(), {wall}, "s").status, 0);
    current = "timing entry\n" + current;
  }
  const auto save_time = std::chrono::steady_clock::now() - timed;
  const auto save_ms = std::chrono::duration_cast<std::chrono::milliseconds>(save_time).count();
  // Said at once: a run that something outside ends still tells how far it got.
  std::cout << "one save takes " << save_ms << " ms here" << std::endl;

  // A machine that slows down after the timing only moves the kills to
  // earlier in the save; at least a few trials run however slow it gets.
  constexpr int fewest_trials = 4, most_trials = 24;
  std::mt19937 random(20261222);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int trials = 0, changed = 0, left_behind = 0;
  for (; trials < fewest_trials ||
         (trials < most_trials && std::chrono::steady_clock::now() < deadline);
       ++trials) {
    Scratch home(homes[trials % homes.size()]);
    const std::string entry = "entry of trial " + std::to_string(trials) + "\n";
    write_file(home / "graffiti", entry);
    auto run = start_save(home.path(), wall);
    const auto kill_after = save_time * std::uniform_real_distribution<>(0, 1.2)(random);
    std::this_thread::sleep_for(kill_after);
    send_signal(run->pid(), SIGKILL);
    ASSERT_NE(run->finish(), -2)
        << "trial " << trials << ": the save killed after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(kill_after).count()
        << " ms had not ended 30 s later";
    const std::string now = read_file(wall);
    changed += now != current;
    ASSERT_TRUE(now == current || now == entry + current)
        << "trial " << trials << ": a wall of " << now.size() << " bytes";
    current = now;
    // The new wall is unnamed until an instant before the rename; only a
    // kill in that instant can leave it behind, and then whole, until the
    // next save removes it.
    const std::vector<std::string> names = names_in(walls.path());
    EXPECT_LE(names.size(), 2u);
    for (const std::string &name : names) {
      if (name == "wall") continue;
      ++left_behind;
      EXPECT_EQ(read_file(walls / name), entry + current) << name;
    }
  }
  Scratch home;
  write_file(home / "graffiti", "last entry\n");
  EXPECT_TRUE(run_scrivet(home.path(), {wall}, "s").out.ends_with(saved_tail));
  EXPECT_EQ(read_file(wall), "last entry\n" + current);
  EXPECT_EQ(names_in(walls.path()), std::vector<std::string>{"wall"});
  std::cout << trials << " saves killed, " << changed << " of them after the replace, "
            << left_behind << " left a file behind for the next save to remove\n";
}

// A flush or rename that strace saw, with the paths it names.
struct Call {
  std::string what;  // "flush" or "rename"
  fs::path path, to;
  bool ok = false;
};

// The flushes and renames in LOG, written by strace -f -y; relative names are
// taken in CWD. A line of any other form fails the test, naming the line.
std::vector<Call> traced_calls(const std::string &log, const fs::path &cwd) {
  static const std::string pid = R"(^(?:(\d+) +)?)", result = R"( += (-?\d+|\?)(?: .*)?$)",
                           quoted = R"q("((?:[^"\\]|\\.)*)")q", dir = R"((AT_FDCWD|\d+<(.*?)>))";
  static const std::regex flush_line(pid + R"((?:fsync|fdatasync)\(\d+<(.*)>(?:\(deleted\))?\))" +
                                     result),
      renameat_line(pid + R"(renameat2?\()" + dir + ", " + quoted + ", " + dir + ", " + quoted +
                    R"((?:, \w+)?\))" + result),
      rename_line(pid + R"(rename\()" + quoted + ", " + quoted + R"(\))" + result),
      unfinished_line(pid + R"((.*) <unfinished \.\.\.>$)"),
      resumed_line(pid + R"(<\.\.\. \w+ resumed>(.*)$)"),
      ended_line(pid +
                 R"(\+\+\+ (?:exited with \d+|killed by SIG\w+(?: \(core dumped\))?) \+\+\+$)"),
      signal_line(pid + R"(--- SIG\w+ .* ---$)");
  auto in = [&](const std::string &dirfd, const std::string &dir_path, const std::string &name) {
    return dirfd == "AT_FDCWD" ? cwd / name : fs::path(dir_path) / name;
  };
  std::vector<Call> calls;
  std::map<std::string, std::string> pending;  // by pid: a call strace split in two
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, unfinished_line)) {
      pending[m[1]] = m[2];
      continue;
    }
    if (std::regex_match(line, m, resumed_line)) {
      const std::string who = m[1];
      line = (who.empty() ? "" : who + " ") + pending[who] + m[2].str();
      pending.erase(who);
    }
    if (std::regex_match(line, m, flush_line))
      calls.push_back({"flush", m[2].str(), {}, m[3] == "0"});
    else if (std::regex_match(line, m, renameat_line))
      calls.push_back({"rename", in(m[2], m[3], m[4]), in(m[5], m[6], m[7]), m[8] == "0"});
    else if (std::regex_match(line, m, rename_line))
      calls.push_back({"rename", cwd / m[2].str(), cwd / m[3].str(), m[4] == "0"});
    else if (!std::regex_match(line, ended_line) && !std::regex_match(line, signal_line))
      ADD_FAILURE() << "a line of strace's that this test cannot read: " << line;
  }
  EXPECT_TRUE(pending.empty()) << "a call strace never finished: " << pending.begin()->second;
  return calls;
}

TEST(Durable, TheDataIsFlushedBeforeTheRenameAndTheDirectoryAfter) {
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the leak checker refuses to run traced
  Scratch probe;
  if (run_scrivet(probe.path(), {}, "", {.wrapper = {"strace", "-o", "/dev/null"}}).status != 0)
    GTEST_SKIP() << "strace cannot run here";
  std::vector<fs::path> homes{fs::temp_directory_path()};
  if (auto other = other_file_system()) homes.push_back(*other);
  for (const fs::path &where : homes) {
    Scratch walls, home(where), logs;  // the log apart: it holds no flush or rename of its own
    write_file(walls / "wall", "old\n");
    write_file(home / "graffiti", "entry\n");
    const std::string log = (logs / "strace.log").string();
    Outcome run =
        run_scrivet(home.path(), {(walls / "wall").string()}, "s",
                    {.wrapper = {"strace", "-f", "-y", "-e",
                                 "trace=fsync,fdatasync,rename,renameat,renameat2", "-o", log}});
    EXPECT_TRUE(run.out.ends_with(saved_tail)) << where;
    const std::vector<Call> calls = traced_calls(log, home.path());
    fs::remove(log);
    // The entry's file is only read: never flushed, never renamed.
    for (const Call &call : calls)
      EXPECT_NE(call.path.parent_path(), home.path())
          << where << ": " << call.what << " of " << call.path;
    auto rename = std::find_if(calls.begin(), calls.end(),
                               [](const Call &c) { return c.what == "rename" && c.ok; });
    ASSERT_NE(rename, calls.end()) << where;
    const auto renames =
        std::count_if(calls.begin(), calls.end(), [](const Call &c) { return c.what == "rename"; });
    EXPECT_EQ(renames, 1) << where;
    // The new wall is built beside the wall and takes its name.
    EXPECT_EQ(rename->path.parent_path(), walls.path()) << where;
    EXPECT_EQ(rename->to, walls / "wall") << where;
    // Right before: the new wall flushed; right after: the directory.
    ASSERT_NE(rename, calls.begin()) << where;
    ASSERT_NE(rename + 1, calls.end()) << where;
    EXPECT_EQ(rename[-1].what, "flush") << where;
    EXPECT_TRUE(rename[-1].ok) << where;
    EXPECT_EQ(rename[-1].path.parent_path(), walls.path()) << where << ": " << rename[-1].path;
    EXPECT_EQ(rename[1].what, "flush") << where;
    EXPECT_EQ(rename[1].path, walls.path()) << where;
  }
}

// Waits up to ten seconds for PID to have a new wall open in DIR: a file
// there other than the wall, named or not yet.
bool writes_a_new_wall(pid_t pid, const fs::path &dir) {
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (int tries = 0; tries < 1000; ++tries, ::usleep(10000)) {
    std::error_code error;
    for (const auto &fd : fs::directory_iterator(fds, error)) {
      const fs::path target = fs::read_symlink(fd.path(), error);
      if (!error && target.parent_path() == dir && target.filename() != "wall") return true;
    }
  }
  return false;
}

TEST(Signals, AStopSignalDuringASaveLetsItFinish) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    Scratch walls, home;
    const std::string old = make_wall(64 << 20);
    write_file(walls / "wall", old);
    write_file(home / "graffiti", "entry\n");
    auto run = start_save(home.path(), (walls / "wall").string());
    run->read_until("[inserting");
    // A stop before then ends the save unsaved, as at the menu.
    ASSERT_TRUE(writes_a_new_wall(run->pid(), walls.path())) << strsignal(sig);
    send_signal(run->pid(), sig);
    EXPECT_EQ(run->finish(), 0) << strsignal(sig);
    EXPECT_EQ(run->seen(), s(menu_heading) + s(prompt) + s(saved_tail)) << strsignal(sig);
    EXPECT_TRUE(read_file(walls / "wall") == "entry\n" + old) << strsignal(sig);
    EXPECT_FALSE(fs::exists(home / "graffiti"));
  }
}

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
  EXPECT_EQ(read_file(walls / "wall"), "entry\n" + old);
  EXPECT_EQ(fs::status(walls / "wall").permissions(), fs::perms(0640));
  EXPECT_EQ(names_in(walls.path()), std::vector<std::string>{"wall"});
  EXPECT_TRUE(names_in(home.path()).empty());

  // A failing copy leaves nothing either.
  write_file(home / "graffiti", "entry\n");
  run = run_scrivet(home.path(), {(walls / "wall").string()}, "s",
                    {.file_size_limit = 1 << 20, .wrapper = {}});
  EXPECT_TRUE(run.out.find("failed!]") != std::string::npos) << run.out;
  EXPECT_EQ(read_file(walls / "wall"), "entry\n" + old);
  EXPECT_EQ(names_in(walls.path()), std::vector<std::string>{"wall"});
  EXPECT_TRUE(names_in(home.path()).empty());
}

TEST(Links, ASymbolicLinkStaysALinkAndItsTargetIsReplaced) {
  Scratch top, home;
  fs::create_directories(top / "real");
  fs::create_directories(top / "links");
  write_file(top / "real/wall", "old\n");
  fs::create_symlink("../real/wall", top / "links/hop");      // relative, in another directory
  fs::create_symlink(top / "links/hop", top / "links/wall");  // a chain of two
  fs::create_symlink("../real/new", top / "links/dangling");  // a wall to be
  for (const char *link : {"links/wall", "links/dangling"}) {
    write_file(home / "graffiti", "entry\n");
    Outcome run = run_scrivet(home.path(), {(top / link).string()}, "s");
    EXPECT_EQ(run.out, s(menu_heading) + s(prompt) + s(saved_tail)) << link;
    EXPECT_TRUE(fs::is_symlink(top / link)) << link;
  }
  EXPECT_EQ(read_file(top / "real/wall"), "entry\nold\n");
  EXPECT_EQ(read_file(top / "real/new"), "entry\n");
  EXPECT_EQ(names_in(top / "real"), (std::vector<std::string>{"new", "wall"}));
}

TEST(Permissions, TheWallKeepsItsModeAndOwner) {
  std::vector<fs::path> homes{fs::temp_directory_path()};
  if (auto other = other_file_system()) homes.push_back(*other);
  for (const fs::path &where : homes) {
    Scratch walls, home(where);
    write_file(walls / "wall", "old\n");
    ::chmod((walls / "wall").c_str(), 0604);
    const bool root = ::geteuid() == 0;
    if (root) {
      ASSERT_EQ(::chown((walls / "wall").c_str(), 4321, 8765), 0);
    }
    write_file(home / "graffiti", "entry\n");
    ::chmod((home / "graffiti").c_str(), 0600);
    Outcome run = run_scrivet(home.path(), {(walls / "wall").string()}, "s");
    EXPECT_TRUE(run.out.ends_with(saved_tail)) << where;
    struct stat st;
    ASSERT_EQ(::stat((walls / "wall").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u) << where;
    if (root) {
      EXPECT_EQ(st.st_uid, 4321u) << where;
      EXPECT_EQ(st.st_gid, 8765u) << where;
    }
    // A new wall gets the temp file's bits.
    write_file(home / "graffiti", "entry\n");
    ::chmod((home / "graffiti").c_str(), 0640);
    run = run_scrivet(home.path(), {(walls / "new").string()}, "s");
    ASSERT_EQ(::stat((walls / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << where;
  }
}

TEST(Permissions, AReadOnlyWallIsNotReplacedRootIncluded) {
  Scratch walls, home;
  const fs::path wall = walls / "wall";
  write_file(wall, "old\n");
  ::chmod(wall.c_str(), 0444);
  write_file(home / "graffiti", "entry\n");
  Outcome run = run_scrivet(home.path(), {wall.string()}, "s");
  EXPECT_EQ(run.out, failed_save("cannot replace " + wall.string() + ": Permission denied"));
  EXPECT_EQ(read_file(wall), "old\n");
  EXPECT_EQ(fs::status(wall).permissions(), fs::perms(0444));
  EXPECT_EQ(names_in(walls.path()), std::vector<std::string>{"wall"});
  EXPECT_FALSE(fs::exists(home / "graffiti"));
}

TEST(OutOfRoom, AFileSizeLimitFailsTheSaveCleanly) {
  Scratch walls, home;
  const std::string old = make_wall(1 << 20);
  write_file(walls / "wall", old);
  write_file(home / "graffiti", "entry\n");
  Outcome run = run_scrivet(home.path(), {(walls / "wall").string()}, "s",
                            {.file_size_limit = 512 << 10, .wrapper = {}});
  EXPECT_EQ(run.out, failed_save("cannot write the new wall in " + walls.path().string() +
                                 ": File too large"));
  EXPECT_EQ(run.status, 0) << "killed by SIGXFSZ?";
  EXPECT_EQ(read_file(walls / "wall"), old);
  EXPECT_FALSE(fs::exists(home / "graffiti"));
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

// What the caller's directory may hold instead of a plain "graffiti", and a
// wall that may be that very file: the entry is only ever read.
TEST(TheEntry, IsOnlyReadAndTheWallIsNeverTheEntry) {
  struct Case {
    const char *name;
    std::function<std::string(const Scratch &)> setup;  // returns the wall argument
    std::string progress;                               // what follows "[inserting"
    std::string wall_after;                             // "" when "wall" is not looked at
  };
  const std::string entry = "entry\n", other = "someone else's file\n";
  const std::string own = ", failed!]\r\n  Entry not saved: the wall ";
  const Case cases[] = {
      {"graffiti a symbolic link to another file",
       [&](const Scratch &d) {
         fs::remove(d / "graffiti");
         fs::create_symlink(d / "other", d / "graffiti");
         return s("wall");
       },
       ", purging, saved!]", other + "old\n"},
      {"graffiti a hard link of another file",
       [&](const Scratch &d) {
         fs::remove(d / "graffiti");
         fs::create_hard_link(d / "other", d / "graffiti");
         return s("wall");
       },
       ", purging, saved!]", other + "old\n"},
      {"the wall is graffiti", [&](const Scratch &) { return s("graffiti"); },
       own + "graffiti is the entry's own file, graffiti", ""},
      {"the wall is ./graffiti", [&](const Scratch &) { return s("./graffiti"); },
       own + "./graffiti is the entry's own file, graffiti", ""},
      {"the wall is graffiti's absolute path",
       [&](const Scratch &d) { return (d / "graffiti").string(); },
       own + "$D/graffiti is the entry's own file, graffiti", ""},
      {"the wall a symbolic link to graffiti",
       [&](const Scratch &d) {
         fs::create_symlink("graffiti", d / "link");
         return s("link");
       },
       own + "./graffiti is the entry's own file, graffiti", ""},
      {"the wall a hard link of graffiti",
       [&](const Scratch &d) {
         fs::remove(d / "wall");
         fs::create_hard_link(d / "graffiti", d / "wall");
         return s("wall");
       },
       own + "wall is the entry's own file, graffiti", entry},
  };
  for (const Case &c : cases) {
    Scratch dir;
    write_file(dir / "graffiti", entry);
    write_file(dir / "other", other);
    write_file(dir / "wall", "old\n");
    const std::string wall = c.setup(dir);
    Outcome run = run_scrivet(dir.path(), {wall}, "s");
    std::string progress = c.progress;
    if (size_t at = progress.find("$D"); at != std::string::npos)
      progress.replace(at, 2, dir.path().string());
    EXPECT_EQ(run.out,
              s(menu_heading) + s(prompt) + "Saving ..\r\n  [inserting" + progress + "\r\n")
        << c.name;
    EXPECT_EQ(read_file(dir / "other"), other) << c.name << ": the other file was written";
    EXPECT_EQ(fs::hard_link_count(dir / "other"), 1u) << c.name;
    if (!c.wall_after.empty()) {
      EXPECT_EQ(read_file(dir / "wall"), c.wall_after) << c.name;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "graffiti"))) << c.name;
  }
}

TEST(TheEntry, GoneOrNoLongerAFileWhenSaveIsChosen) {
  const std::pair<const char *, std::function<void(const fs::path &)>> cases[] = {
      {": No such file or directory", [](const fs::path &g) { fs::remove(g); }},
      {": not a regular file",
       [](const fs::path &g) {
         fs::remove(g);
         ::mkfifo(g.c_str(), 0600);
       }},
      {": Is a directory",
       [](const fs::path &g) {
         fs::remove(g);
         fs::create_directory(g);
       }},
  };
  for (const auto &[reason, change] : cases) {
    Scratch dir;
    write_file(dir / "graffiti", "entry\n");
    write_file(dir / "wall", "old\n");
    Session run(dir.path(), {"wall"});
    ASSERT_TRUE(run.read_until(prompt));
    change(dir / "graffiti");
    run.type("s");
    EXPECT_EQ(run.finish(), 0) << reason;
    // A directory in its place is not removed, and the last line says so;
    // anything else is removed.
    const bool directory = fs::is_directory(dir / "graffiti");
    EXPECT_EQ(run.seen(),
              failed_save(s("cannot read graffiti") + reason) +
                  (directory ? "  Temp file kept: cannot remove graffiti: Is a directory\r\n" : ""))
        << reason;
    EXPECT_EQ(read_file(dir / "wall"), "old\n") << reason;
    const auto left =
        directory ? std::vector<std::string>{"graffiti", "wall"} : std::vector<std::string>{"wall"};
    EXPECT_EQ(names_in(dir.path()), left) << reason;
  }
}

// Runs a save with fsync made to fail on WHICH: "file" or "directory".
Outcome save_with_failing_fsync(const Scratch &dir, const char *which) {
  return run_scrivet(dir.path(), {"wall"}, "s",
                     {.wrapper = {"env", "LD_PRELOAD=" FSYNC_FAULT,
                                  "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                                  s("SCRIVET_TEST_FAIL_FSYNC=") + which}});
}

TEST(Durable, AFailedFlushIsToldForWhatItIs) {
  Scratch dir;
  write_file(dir / "graffiti", "entry\n");
  write_file(dir / "wall", "old\n");
  // Before the rename: nothing changes.
  Outcome run = save_with_failing_fsync(dir, "file");
  EXPECT_EQ(run.out, failed_save("cannot flush the new wall in .: Input/output error",
                                 "[inserting, purging"));
  EXPECT_EQ(read_file(dir / "wall"), "old\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"wall"});
  // After it: the wall holds the entry, and only its surviving a power cut is in doubt.
  write_file(dir / "graffiti", "entry\n");
  run = save_with_failing_fsync(dir, "directory");
  EXPECT_EQ(run.out, s(menu_heading) + s(prompt) + s(saved_tail) +
                         "  Entry may not survive a power cut: cannot flush .: Input/output "
                         "error\r\n");
  EXPECT_EQ(read_file(dir / "wall"), "entry\nold\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"wall"});
}

// A program that is no save writes to the wall while a save copies it: its
// write survives, whichever comes first.
TEST(OtherWriters, AWriteToTheWallDuringASaveIsNeverUndone) {
  const std::string old = make_wall(32 << 20), late = "a line from someone else\n";
  const std::pair<const char *, std::function<void(const fs::path &)>> writers[] = {
      {"appends to it",
       [&](const fs::path &wall) {
         std::ofstream(wall, std::ios::binary | std::ios::app) << late;
       }},
      {"puts another file in its place",
       [&](const fs::path &wall) { fs::rename(wall.parent_path() / "other", wall); }},
  };
  for (const auto &[name, write] : writers) {
    Scratch walls, home;
    write_file(walls / "wall", old);
    write_file(walls / "other", old + late);
    write_file(home / "graffiti", "entry\n");
    Session save(home.path(), {(walls / "wall").string()});
    save.type("s");
    ASSERT_TRUE(save.read_until("[inserting")) << name;
    write(walls / "wall");
    EXPECT_EQ(save.finish(), 0) << name;
    fs::remove(walls / "other");
    const std::string now = read_file(walls / "wall");
    if (save.seen().ends_with(saved_tail)) {
      // The save read the wall after the write, or the write came after the save.
      EXPECT_TRUE(now == "entry\n" + old + late || now == old + late)
          << name << ": a wall of " << now.size() << " bytes";
    } else {
      EXPECT_TRUE(save.seen().ends_with(
          "[inserting, purging, failed!]\r\n  Entry not saved: cannot replace " +
          (walls / "wall").string() + ": it changed while the save read it\r\n"))
          << save.seen();
      EXPECT_TRUE(now == old + late) << name << ": a wall of " << now.size() << " bytes";
    }
    EXPECT_EQ(names_in(walls.path()), std::vector<std::string>{"wall"}) << name;
  }
}

}  // namespace

namespace {

// A save that waited for another one saves to what the wall's path names
// when its turn comes: the wall may have been replaced, its directory moved
// away, a link on the way changed.
TEST(LockWait, TheSaveGoesToWhatThePathNamesWhenItsTurnComes) {
  struct Case {
    const char *name;
    std::function<void(const Scratch &)> meanwhile;
    std::vector<std::pair<std::string, std::string>> after;  // file, bytes
  };
  const Case cases[] = {
      {"another save replaced the wall",
       [](const Scratch &t) {
         write_file(t / "board/.new", "theirs\nold\n");
         fs::rename(t / "board/.new", t / "board/wall");
       },
       {{"board/wall", "entry\ntheirs\nold\n"}}},
      {"the directory was moved away and a new one made",
       [](const Scratch &t) {
         fs::rename(t / "board", t / "board.old");
         fs::create_directory(t / "board");
       },
       {{"board/wall", "entry\n"}, {"board.old/wall", "old\n"}}},
      {"a link to the directory was switched",
       [](const Scratch &t) {
         fs::create_symlink("b", t / "next");
         fs::rename(t / "next", t / "board");
       },
       {{"a/wall", "old\n"}, {"b/wall", "entry\nb's\n"}}},
  };
  for (const Case &c : cases) {
    Scratch top, home;
    const bool linked = std::string_view(c.name).find("link") != std::string_view::npos;
    fs::path held = top / "board/wall";
    if (linked) {
      fs::create_directory(top / "a");
      fs::create_directory(top / "b");
      write_file(top / "b/wall", "b's\n");
      fs::create_symlink("a", top / "board");
      held = top / "a/wall";
    } else {
      fs::create_directory(top / "board");
    }
    write_file(held, "old\n");
    write_file(home / "graffiti", "entry\n");
    WallLock lock(held);
    auto save = start_save(home.path(), (top / "board/wall").string());
    ASSERT_TRUE(lock.waited_for()) << c.name;
    c.meanwhile(top);
    lock.release();
    EXPECT_EQ(save->finish(), 0) << c.name;
    EXPECT_EQ(save->seen(), s(menu_heading) + s(prompt) + s(saved_tail)) << c.name;
    for (const auto &[file, bytes] : c.after) EXPECT_EQ(read_file(top / file), bytes) << c.name;
  }
}

// Runs a save of "wall" in DIR that is killed as it is about to rename its
// new wall over the old one: the instant that leaves the new wall behind.
Outcome save_killed_at_the_rename(const Scratch &dir) {
  return run_scrivet(dir.path(), {"wall"}, "s",
                     {.wrapper = {"strace", "-f", "-o", "/dev/null", "-e",
                                  "inject=rename,renameat,renameat2:signal=SIGKILL"}});
}

TEST(Leftovers, TheNextSaveRemovesWhatAKilledSaveLeftAndNothingElse) {
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the leak checker refuses to run traced
  Scratch dir;
  write_file(dir / "wall", "old\n");
  write_file(dir / "graffiti", "lost\n");
  if (save_killed_at_the_rename(dir).status != 128 + SIGKILL)
    GTEST_SKIP() << "strace cannot inject a kill here";
  EXPECT_EQ(read_file(dir / "wall"), "old\n");
  std::vector<std::string> names = names_in(dir.path());
  ASSERT_EQ(names.size(), 3u) << "graffiti, wall and the killed save's new wall";
  EXPECT_EQ(read_file(dir / names[0]), "lost\nold\n") << names[0];
  EXPECT_TRUE(names[0].starts_with(".wall.")) << names[0];

  // Names that only look alike, and a new wall of a save still under way.
  const std::vector<std::string> others = {".wall.abc123", ".wall.scrivet-abc12",
                                           ".wall.scrivet-ABC123", ".other.scrivet-abc123",
                                           ".wall.scrivet-live01"};
  for (const std::string &name : others) write_file(dir / name, "not ours to remove\n");
  WallLock live(dir / ".wall.scrivet-live01");
  write_file(dir / "graffiti", "entry\n");
  Outcome run = run_scrivet(dir.path(), {"wall"}, "s");
  EXPECT_EQ(run.out, s(menu_heading) + s(prompt) + s(saved_tail));
  EXPECT_EQ(read_file(dir / "wall"), "entry\nold\n");
  std::vector<std::string> expected = others;
  expected.push_back("wall");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
}

// Where the system gives no random bytes, each save still picks hidden
// names of its own: two saves killed at the replace leave different ones.
TEST(Leftovers, SavesWithoutRandomBytesPickNamesOfTheirOwn) {
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the leak checker refuses to run traced
  std::vector<std::string> left;
  for (int i = 0; i < 2; ++i) {
    Scratch dir;
    write_file(dir / "wall", "old\n");
    write_file(dir / "graffiti", "lost\n");
    Outcome run = run_scrivet(
        dir.path(), {"wall"}, "s",
        {.wrapper = {"env", "LD_PRELOAD=" NO_ENTROPY,
                     "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", "strace", "-f", "-o",
                     "/dev/null", "-e", "inject=rename,renameat,renameat2:signal=SIGKILL"}});
    if (run.status != 128 + SIGKILL) GTEST_SKIP() << "strace cannot inject a kill here";
    const std::vector<std::string> names = names_in(dir.path());
    ASSERT_EQ(names.size(), 3u) << "graffiti, wall and the killed save's new wall";
    left.push_back(names[0]);
  }
  EXPECT_NE(left[0], left[1]);
}

// Directories that take a save in their own way.
TEST(Directories, ALongNameADropBoxAndAnAppendOnlyDirectory) {
  // The hidden name of the new wall fits however long the wall's name is
  // (a path of 108 characters at most, but a link may lead to any name).
  {
    Scratch dir;
    const std::string wall = std::string(253, 'w') + "\u00e9";
    write_file(dir / wall, "old\n");
    fs::create_symlink(wall, dir / "link");
    write_file(dir / "graffiti", "entry\n");
    Outcome run = run_scrivet(dir.path(), {"link"}, "s");
    EXPECT_EQ(run.out, s(menu_heading) + s(prompt) + s(saved_tail));
    EXPECT_EQ(read_file(dir / wall), "entry\nold\n");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"link", wall}));
  }
  // A directory its users may write but not read, saved to by one of them.
  {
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
    const std::string warning = "  Entry may not survive a power cut: cannot flush " +
                                (top / "box").string() + ": Permission denied\r\n";
    for (const char *entry : {"first\n", "second\n"}) {
      write_file(home / "graffiti", entry);
      if (::geteuid() == 0) {
        ASSERT_EQ(::chown((home / "graffiti").c_str(), 4321, 4321), 0);
      }
      Outcome run = run_scrivet(home.path(), {wall}, "s", as_user);
      EXPECT_EQ(run.out, s(menu_heading) + s(prompt) + s(saved_tail) + warning) << entry;
    }
    EXPECT_EQ(read_file(wall), "second\nfirst\n");
    ::chmod((top / "box").c_str(), 0755);
    EXPECT_EQ(names_in(top / "box"), std::vector<std::string>{"wall"});
  }
  // Where no name can be removed, nothing gets a name.
  {
    Scratch dir, home;
    write_file(dir / "wall", "old\n");
    if (::geteuid() != 0 ||
        std::system(("chattr +a " + dir.path().string() + " 2>/dev/null").c_str()) != 0) {
      std::cout << "append-only directory skipped: chattr +a needs root and ext4, xfs or btrfs\n";
    } else {
      write_file(home / "graffiti", "entry\n");
      Outcome run = run_scrivet(home.path(), {(dir / "wall").string()}, "s");
      if (std::system(("chattr -a " + dir.path().string()).c_str()) != 0)
        ADD_FAILURE() << "chattr -a failed; the directory stays append-only";
      EXPECT_EQ(run.out, failed_save("cannot replace files in " + dir.path().string() +
                                     ": Operation not permitted"));
      EXPECT_EQ(read_file(dir / "wall"), "old\n");
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"wall"});
    }
  }
}

// Whether the program that strace STRACE runs is in the system call NR (held
// there by an injected delay), within ten seconds.
bool reaches(pid_t strace, long call = SYS_fsync) {
  const std::string task = "/proc/" + std::to_string(strace) + "/task/" + std::to_string(strace);
  for (int i = 0; i < 1000; ++i, ::usleep(10000)) {
    std::istringstream children(read_file(task + "/children"));
    pid_t child = 0;
    long nr = -1;
    if (!(children >> child)) continue;
    std::istringstream syscall(read_file("/proc/" + std::to_string(child) + "/syscall"));
    if (syscall >> nr && nr == call) return true;
  }
  return false;
}

// Changes that only the wall's change time shows, made while a save flushes
// its new wall, after it read the old one, or at the instant of its replace:
// the save starts over on the wall as it is then, so that none of them is
// undone, and none lets a save replace a wall that may no longer be written.
// An exchange of names moves the change time itself, so at that instant
// only who may use the wall is looked at.
TEST(OtherWriters, AChangeThatOnlyTheChangeTimeShowsIsNeverUndone) {
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the leak checker refuses to run traced
  struct Case {
    const char *name;
    std::function<void(const fs::path &)> change;
    std::string bytes;                      // the wall's bytes after it
    fs::perms mode;                         // and its mode
    std::string ending;                     // how the run ends
    std::optional<std::string> user_tag{};  // the wall's user.tag after it, if any
    bool seen_at_replace = false;           // also kept when made at the replace
  };
  const std::string saved = s(saved_tail);
  const Case cases[] = {
      {"its mode changes", [](const fs::path &w) { fs::permissions(w, fs::perms(0640)); },
       "entry\nold text\n", fs::perms(0640), saved, "kept", true},
      {"another program writes it in place and puts its time back",
       [](const fs::path &w) {
         struct stat st;
         ASSERT_EQ(::stat(w.c_str(), &st), 0);
         std::fstream(w, std::ios::in | std::ios::out | std::ios::binary) << "new text";
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, w.c_str(), times, 0), 0);
       },
       "entry\nnew text\n", fs::perms(0644), saved, "kept"},
      {"an extended attribute is removed",
       [](const fs::path &w) { ASSERT_EQ(::removexattr(w.c_str(), "user.tag"), 0); },
       "entry\nold text\n", fs::perms(0644), saved},
      {"it may no longer be written",
       [](const fs::path &w) { fs::permissions(w, fs::perms(0444)); }, "old text\n",
       fs::perms(0444),
       "  [inserting, failed!]\r\n  Entry not saved: cannot replace $W: Permission denied\r\n",
       "kept", true},
  };
  const std::pair<const char *, long> moments[] = {{"fsync", SYS_fsync},
                                                   {"renameat2", SYS_renameat2}};
  for (const auto &[call_name, call] : moments)
    for (const Case &c : cases) {
      if (call == SYS_renameat2 && !c.seen_at_replace) continue;
      const std::string where = std::string(c.name) + " at " + call_name;
      Scratch walls, home;
      const fs::path wall = walls / "wall";
      write_file(wall, "old text\n");
      fs::permissions(wall, fs::perms(0644));
      if (::setxattr(wall.c_str(), "user.tag", "kept", 4, 0) != 0)
        GTEST_SKIP() << "no user.* attributes in " << walls.path();
      write_file(home / "graffiti", "entry\n");
      Session save(home.path(), {wall.string()},
                   {.wrapper = {"strace", "-f", "-o", "/dev/null", "-e",
                                std::string("inject=") + call_name + ":delay_enter=500000"}});
      save.type("s");
      ASSERT_TRUE(reaches(save.pid(), call)) << where;
      c.change(wall);
      EXPECT_EQ(save.finish(), 0) << where;
      std::string ending = c.ending;
      if (auto at = ending.find("$W"); at != std::string::npos)
        ending.replace(at, 2, wall.string());
      EXPECT_TRUE(save.seen().ends_with(ending)) << where << ":\n" << save.seen();
      EXPECT_EQ(read_file(wall), c.bytes) << where;
      EXPECT_EQ(fs::status(wall).permissions(), c.mode) << where;
      char tag[16] = {};
      const ssize_t got = ::getxattr(wall.c_str(), "user.tag", tag, sizeof tag);
      EXPECT_EQ(got < 0 ? std::nullopt : std::optional<std::string>(std::string(tag, got)),
                c.user_tag)
          << where;
      EXPECT_EQ(names_in(walls.path()), std::vector<std::string>{"wall"}) << where;
    }
}

}  // namespace

namespace {

// One change by a program that takes no lock, made at a random moment of a
// save; whether the wall's name still led to the file it changed right after.
struct OtherChange {
  const char *name;
  // Makes the change to WALL; false where the appended line may have gone
  // to a file that had lost the wall's name meanwhile.
  bool (*make)(const fs::path &wall);
};

constexpr std::string_view their_line = "a line from a program that takes no lock\n";

bool rename_theirs(const fs::path &wall) {
  return ::rename((wall.parent_path() / "theirs").c_str(), wall.c_str()) == 0;
}

bool append_line(const fs::path &wall) {
  const int fd = ::open(wall.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written =
      ::write(fd, their_line.data(), their_line.size()) == ssize_t(their_line.size());
  struct stat held, named;
  const bool still = written && ::fstat(fd, &held) == 0 && ::stat(wall.c_str(), &named) == 0 &&
                     held.st_ino == named.st_ino && held.st_nlink > 0;
  ::close(fd);
  return still;
}

// Makes CHANGE in a child, DELAY after start(); a test that ends early
// takes the child with it.
class Changer {
 public:
  Changer(const OtherChange &change, const fs::path &wall, std::chrono::nanoseconds delay) {
    if (::pipe(go_) != 0 || ::pipe(report_) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      char byte;
      if (::read(go_[0], &byte, 1) != 1) ::_exit(1);
      const auto when = std::chrono::steady_clock::now() + delay;
      while (std::chrono::steady_clock::now() < when) {
      }
      byte = change.make(wall) ? 'y' : 'n';
      ::_exit(::write(report_[1], &byte, 1) == 1 ? 0 : 1);
    }
    ::close(go_[0]);
    ::close(report_[1]);
  }
  ~Changer() {
    ::close(go_[1]);
    ::close(report_[0]);
    if (pid_ > 0) {
      send_signal(pid_, SIGKILL);
      wait_status(pid_);
    }
  }
  Changer(const Changer &) = delete;
  Changer &operator=(const Changer &) = delete;
  void start() { (void)!::write(go_[1], "g", 1); }
  // Waits for the change: whether it was made where the wall's name led
  // right after it.
  bool named() {
    char byte = 'n';
    (void)!::read(report_[0], &byte, 1);
    wait_status(pid_);
    pid_ = -1;
    return byte == 'y';
  }

 private:
  int go_[2], report_[2];
  pid_t pid_;
};

// Programs that take no lock change the wall at random moments of a save:
// one renames its own version over it, one appends a line. A change that
// lands before the save replaces the wall is never undone while the save
// says saved; one that lands after it is the other program's to lose, as is
// a line written to the old file after the replace by one that opened it
// before. SCRIVET_RACE_TRIES sets the tries of each (200).
TEST(OtherWriters, AChangeAtAnyMomentOfASaveIsNeverUndoneSilently) {
  const int tries = env_number("SCRIVET_RACE_TRIES", 200);
  const std::string old = make_wall(4096), entry = "entry\n";
  const std::string theirs = old + s(their_line);
  Scratch walls, home;
  const fs::path wall = walls / "wall";
  std::mt19937 random(std::random_device{}());
  // How long a save takes here, from its key to its last word (the median
  // of five): the moments are spread over that.
  std::vector<std::chrono::nanoseconds> save_times;
  for (int i = 0; i < 5; ++i) {
    write_file(wall, old);
    write_file(home / "graffiti", entry);
    Session save(home.path(), {wall.string()});
    ASSERT_TRUE(save.read_until(prompt));
    const auto began = std::chrono::steady_clock::now();
    save.type("s");
    ASSERT_TRUE(save.read_until("saved!]"));
    save_times.push_back(std::chrono::steady_clock::now() - began);
    save.finish();
  }
  std::sort(save_times.begin(), save_times.end());
  const std::chrono::nanoseconds save_time = save_times[2];
  const OtherChange changes[] = {{"renames its own version over it", rename_theirs},
                                 {"appends a line", append_line}};
  for (const OtherChange &change : changes) {
    int said_saved = 0, undone = 0, lost_after = 0;
    for (int i = 0; i < tries; ++i) {
      write_file(wall, old);
      write_file(walls / "theirs", theirs);
      write_file(home / "graffiti", entry);
      std::uniform_int_distribution<long> moment(0, save_time.count());
      Changer changer(change, wall, std::chrono::nanoseconds(moment(random)));
      Session save(home.path(), {wall.string()});
      ASSERT_TRUE(save.read_until(prompt));
      save.type("s");
      changer.start();
      const bool named = changer.named();
      EXPECT_EQ(save.finish(), 0);
      const bool saved = save.seen().ends_with(saved_tail);
      said_saved += saved;
      const std::string now = read_file(wall);
      // Their change before the save read the wall, or after its replace.
      const bool kept = now == entry + theirs || now == theirs;
      if (saved && !kept && now == entry + old && named) ++undone;
      if (saved && !kept && now == entry + old && !named) ++lost_after;
      if (!saved) {
        EXPECT_EQ(now, theirs) << change.name << ":\n" << save.seen();
      }
      if (!kept && !(saved && now == entry + old))
        ADD_FAILURE() << change.name << ": a wall of " << now.size() << " bytes";
      fs::remove(walls / "theirs");
    }
    std::cout << "another program " << change.name << " at a random moment of " << tries
              << " saves (spread over " << save_time.count() / 1000 << " us): " << said_saved
              << " said saved, " << undone << " of them undid the change, " << lost_after
              << " lost a line written to the old file after the replace\n";
    EXPECT_EQ(undone, 0) << change.name;
  }
}

}  // namespace

namespace {

// A shared file system's client may give the wall's times from its cache
// one moment and the server's the next, with nobody changing it: that is no
// change, and the wall stays savable, save after save. A change made while
// they flip is still never undone.
TEST(OtherWriters, TimesThatFlipAreNoChangeAndHideNone) {
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the leak checker refuses to run traced
  Scratch walls, home;
  const fs::path wall = walls / "wall";
  write_file(wall, "old text\n");
  fs::permissions(wall, fs::perms(0644));
  // The flips are for the wall as it is now: each save makes a new one.
  const auto flipping = [&](std::vector<std::string> then = {}) {
    struct stat st;
    EXPECT_EQ(::stat(wall.c_str(), &st), 0);
    std::vector<std::string> wrapper = {"env", "LD_PRELOAD=" TIMES_FLIP,
                                        "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                                        "SCRIVET_TEST_FLIP_INODE=" + std::to_string(st.st_ino)};
    wrapper.insert(wrapper.end(), then.begin(), then.end());
    return Options{.wrapper = wrapper};
  };
  std::string expected = "old text\n";
  for (int i = 0; i < 8; ++i) {
    const std::string entry = "entry " + std::to_string(i) + "\n";
    write_file(home / "graffiti", entry);
    Outcome run = run_scrivet(home.path(), {wall.string()}, "s", flipping());
    EXPECT_TRUE(run.out.ends_with(saved_tail)) << "save " << i << ":\n" << run.out;
    if (run.out.ends_with(saved_tail)) expected = entry + expected;
    EXPECT_EQ(read_file(wall), expected) << "save " << i;
  }

  const std::pair<const char *, std::function<void()>> changes[] = {
      {"its mode changes", [&] { fs::permissions(wall, fs::perms(0640)); }},
      {"another program writes it in place and puts its time back",
       [&] {
         struct stat st;
         ASSERT_EQ(::stat(wall.c_str(), &st), 0);
         std::fstream(wall, std::ios::in | std::ios::out | std::ios::binary) << "ENTRY";
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, wall.c_str(), times, 0), 0);
       }},
  };
  for (const auto &[name, change] : changes) {
    write_file(home / "graffiti", "late\n");
    Session save(
        home.path(), {wall.string()},
        flipping({"strace", "-f", "-o", "/dev/null", "-e", "inject=fsync:delay_enter=500000"}));
    save.type("s");
    ASSERT_TRUE(reaches(save.pid())) << name;
    change();
    const fs::perms mode = fs::status(wall).permissions();
    const std::string changed = read_file(wall);
    EXPECT_EQ(save.finish(), 0) << name;
    // Started over, or given way where a modification time flipped too.
    if (save.seen().ends_with(saved_tail)) {
      EXPECT_EQ(read_file(wall), "late\n" + changed) << name;
    } else {
      EXPECT_TRUE(save.seen().ends_with(": it changed while the save read it\r\n")) << name << ":\n"
                                                                                    << save.seen();
      EXPECT_EQ(read_file(wall), changed) << name;
    }
    EXPECT_EQ(fs::status(wall).permissions(), mode) << name;
  }
}

// Another program changed the wall in the instant before the exchange, and
// the names cannot be exchanged back: the entry is on the wall all the
// same, so the save says saved, and where the other program's file is.
TEST(OtherWriters, AnExchangeThatCannotBeUndoneIsToldAsSaved) {
  Scratch walls, home;
  const fs::path wall = walls / "wall";
  write_file(wall, "old text\n");
  fs::permissions(wall, fs::perms(0664));
  write_file(home / "graffiti", "entry\n");
  const Options fault{.wrapper = {"env", "LD_PRELOAD=" EXCHANGE_FAULT,
                                  "ASAN_OPTIONS=verify_asan_link_order=0",
                                  "SCRIVET_TEST_EXCHANGE_FAULT=1"}};
  const Outcome run = run_scrivet(home.path(), {wall.string()}, "s", fault);
  std::vector<std::string> names = names_in(walls.path());
  ASSERT_EQ(names.size(), 2u) << run.out;
  const std::string kept = names[0] == "wall" ? names[1] : names[0];
  EXPECT_TRUE(kept.starts_with(".wall.scrivet-") && kept.ends_with(".kept")) << kept;
  EXPECT_TRUE(run.out.ends_with(s(saved_tail) + "  Not put back: what another program made of " +
                                wall.string() + ", kept as " + (walls / kept).string() +
                                ": Input/output error\r\n"))
      << run.out;
  EXPECT_EQ(read_file(wall), "entry\nold text\n");
  EXPECT_EQ(read_file(walls / kept), "old text\n");
  EXPECT_EQ(fs::status(walls / kept).permissions(), fs::perms(0644));

  // The other program's change is no leftover: a later save keeps it.
  write_file(home / "graffiti", "later\n");
  EXPECT_TRUE(run_scrivet(home.path(), {wall.string()}, "s").out.ends_with(saved_tail));
  EXPECT_EQ(read_file(wall), "later\nentry\nold text\n");
  EXPECT_EQ(names_in(walls.path()), names);
  EXPECT_EQ(read_file(walls / kept), "old text\n");
}

// A shared file system's client may hold the name of a wall that another
// client replaced for a second or more (seen on GlusterFS): the save looks
// it up again and again, then saves, however many looks that takes.
TEST(SharedClient, AWallNameStaleForAWhileIsWaitedOut) {
  Scratch walls, home;
  const fs::path wall = walls / "wall";
  write_file(wall, "old text\n");
  write_file(home / "graffiti", "entry\n");
  const Options stale{
      .wrapper = {"env", "LD_PRELOAD=" STALE_NAME, "ASAN_OPTIONS=verify_asan_link_order=0",
                  "SCRIVET_TEST_STALE_PATH=" + wall.string(), "SCRIVET_TEST_STALE_MS=1500"}};
  const Outcome run = run_scrivet(home.path(), {wall.string()}, "s", stale);
  EXPECT_TRUE(run.out.ends_with(saved_tail)) << run.out;
  EXPECT_EQ(read_file(wall), "entry\nold text\n");
}

}  // namespace
