// A save cut short: killed at any instant, or sent a stop signal, leaves
// the old wall or the new one, and the next save clears what it left.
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
  int trials = 0, changed = 0;
  // What a killed save may leave beside the wall: its new wall, named an
  // instant before the exchange, or the old wall the exchange swapped out,
  // an instant before its removal. Either stays, whole, until a later save
  // gets as far as the lock, so a leftover may be an earlier trial's.
  std::set<size_t> whole_files;
  std::set<std::string> left_behind;
  auto digest = [](std::string_view bytes) { return std::hash<std::string_view>{}(bytes); };
  for (; trials < fewest_trials ||
         (trials < most_trials && std::chrono::steady_clock::now() < deadline);
       ++trials) {
    Scratch home(homes[trials % homes.size()]);
    const std::string entry = "entry of trial " + std::to_string(trials) + "\n";
    const std::string next = entry + current;
    whole_files.insert({digest(current), digest(next)});
    write_file(home / "graffiti", entry);
    auto run = start_save(home.path(), wall);
    const auto kill_after = save_time * std::uniform_real_distribution<>(0, 1.2)(random);
    std::this_thread::sleep_for(kill_after);
    send_signal(run->pid(), SIGKILL);
    ASSERT_NE(run->finish(), -2)
        << "trial " << trials << ": the save killed after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(kill_after).count()
        << " ms had not ended 30 s later";
    std::string now = read_file(wall);
    ASSERT_TRUE(now == current || now == next)
        << "trial " << trials << ": a wall of " << now.size() << " bytes";
    changed += now == next;
    current = std::move(now);
    for (const std::string &name : names_in(walls.path())) {
      if (name == "wall") continue;
      left_behind.insert(name);
      EXPECT_EQ(whole_files.count(digest(read_file(walls / name))), 1u)
          << "trial " << trials << ": " << name << " is no whole wall of any save";
    }
  }
  Scratch home;
  write_file(home / "graffiti", "last entry\n");
  EXPECT_TRUE(run_scrivet(home.path(), {wall}, "s").out.ends_with(saved_tail));
  EXPECT_BYTES(read_file(wall), "last entry\n" + current);
  EXPECT_EQ(names_in(walls.path()), std::vector<std::string>{"wall"});
  std::cout << trials << " saves killed, " << changed << " of them after the replace, "
            << left_behind.size() << " left a file behind for a later save to remove\n";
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

// Runs a save of "wall" in DIR that strace kills at the system call INJECTED.
Outcome save_killed_at(const Scratch &dir, const std::string &injected) {
  return run_scrivet(dir.path(), {"wall"}, "s",
                     {.wrapper = {"strace", "-f", "-o", "/dev/null", "-e",
                                  "inject=" + injected + ":signal=SIGKILL"}});
}

TEST(Leftovers, TheNextSaveRemovesWhatAKilledSaveLeftAndNothingElse) {
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the leak checker refuses to run traced
  struct Case {
    const char *when, *injected, *wall, *left;
  };
  const Case cases[] = {
      {"as it exchanges the names", "rename,renameat,renameat2", "old\n", "lost\nold\n"},
      {"as it removes the old wall", "unlinkat:when=1", "lost\nold\n", "old\n"},
  };
  for (const Case &c : cases) {
    Scratch dir;
    write_file(dir / "wall", "old\n");
    write_file(dir / "graffiti", "lost\n");
    if (save_killed_at(dir, c.injected).status != 128 + SIGKILL)
      GTEST_SKIP() << "strace cannot inject a kill here";
    EXPECT_BYTES(read_file(dir / "wall"), c.wall) << c.when;
    std::vector<std::string> names = names_in(dir.path());
    ASSERT_EQ(names.size(), 3u) << c.when << ": graffiti, wall and what the killed save left";
    EXPECT_BYTES(read_file(dir / names[0]), c.left) << c.when << ": " << names[0];
    EXPECT_TRUE(names[0].starts_with(".wall.")) << c.when << ": " << names[0];

    // Names that only look alike, and a new wall of a save still under way.
    const std::vector<std::string> others = {".wall.abc123", ".wall.scrivet-abc12",
                                             ".wall.scrivet-ABC123", ".other.scrivet-abc123",
                                             ".wall.scrivet-live01"};
    for (const std::string &name : others) write_file(dir / name, "not ours to remove\n");
    WallLock live(dir / ".wall.scrivet-live01");
    write_file(dir / "graffiti", "entry\n");
    Outcome run = run_scrivet(dir.path(), {"wall"}, "s");
    EXPECT_EQ(run.out, s(menu_heading) + s(prompt) + s(saved_tail)) << c.when;
    EXPECT_BYTES(read_file(dir / "wall"), "entry\n" + s(c.wall)) << c.when;
    std::vector<std::string> expected = others;
    expected.push_back("wall");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected) << c.when;
  }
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
    // The name a save gives first is taken, by a live save: it picks one
    // at random.
    write_file(dir / ".wall.scrivet-000000", "taken\n");
    WallLock taken(dir / ".wall.scrivet-000000");
    Outcome run = run_scrivet(
        dir.path(), {"wall"}, "s",
        {.wrapper = {"env", "LD_PRELOAD=" NO_ENTROPY,
                     "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", "strace", "-f", "-o",
                     "/dev/null", "-e", "inject=rename,renameat,renameat2:signal=SIGKILL"}});
    if (run.status != 128 + SIGKILL) GTEST_SKIP() << "strace cannot inject a kill here";
    const std::vector<std::string> names = names_in(dir.path());
    ASSERT_EQ(names.size(), 4u) << "graffiti, wall, the taken name and the killed save's new wall";
    left.push_back(names[0] == ".wall.scrivet-000000" ? names[1] : names[0]);
  }
  EXPECT_NE(left[0], left[1]);
}

}  // namespace
