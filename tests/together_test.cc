// Saves to one wall at once, from one machine or several clients: they take
// turns on the wall's lock, each saves to what the wall's path names when
// its turn comes, and a wait for the lock ends as the user or a reader says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

// The file at PATH, open and read-locked as a reader holds it; -1 where
// either fails.
int read_locked(const fs::path &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// How many wait for the lock of the file at PATH, as /proc/locks tells.
int waiting_for_lock(const fs::path &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  char file[64];
  std::snprintf(file, sizeof file, " %02x:%02x:%llu ", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  int waiting = 0;
  for (std::string line; std::getline(locks, line);)
    waiting += line.find("->") != std::string::npos && line.find(file) != std::string::npos;
  return waiting;
}

// CALLERS savers at once to one wall, whose bytes before are OLD (none
// where empty): each says saved, and each entry is on the wall once. With
// QUEUED, the wall's lock is held here until they all wait for it.
void all_save_once(int callers, const std::string &old, bool queued = false) {
  Scratch walls;
  const fs::path wall = walls / "wall";
  if (!old.empty()) write_file(wall, old);
  std::optional<WallLock> held;
  if (queued) held.emplace(wall);
  std::vector<std::unique_ptr<Scratch>> homes;
  std::vector<std::unique_ptr<Session>> runs;
  for (int i = 0; i < callers; ++i) {
    homes.push_back(std::make_unique<Scratch>());
    write_file(*homes.back() / "graffiti", "entry " + std::to_string(i) + "\n");
  }
  for (int i = 0; i < callers; ++i) runs.push_back(start_save(homes[i]->path(), wall));
  // As far as /proc/locks tells: its count of waiters only comes near.
  for (int i = 0; queued && i < 3000 && waiting_for_lock(wall) < callers; ++i) ::usleep(10000);
  if (queued) held->release();
  for (auto &run : runs) {
    EXPECT_EQ(run->finish(), 0);
    // After the waiting line, where it waited more than a second.
    EXPECT_TRUE(run->seen().ends_with("  [inserting, purging, saved!]\r\n"))
        << one_line(run->seen());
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

// A write lock held here, on a wall that is replaced again and again, as
// saves one after another replace it: each next wall is locked before it
// takes the name, and the one before let go after.
class SavesInTurn {
 public:
  explicit SavesInTurn(const fs::path &wall)
      : wall_(wall), lock_(std::make_unique<WallLock>(wall)) {}
  bool waited_for() const { return lock_->waited_for(); }
  // Puts LINE on top of the wall, as a save does.
  void save(const std::string &line) {
    const fs::path next = wall_.parent_path() / "next";
    write_file(next, line + read_file(wall_));
    auto locked = std::make_unique<WallLock>(next);
    ASSERT_EQ(::rename(next.c_str(), wall_.c_str()), 0);
    lock_ = std::move(locked);
  }
  void release() { lock_->release(); }

 private:
  fs::path wall_;
  std::unique_ptr<WallLock> lock_;
};

class Concurrent : public testing::TestWithParam<bool> {};

TEST_P(Concurrent, SavesToOneWallLoseNoEntry) {
  all_save_once(12, GetParam() ? make_wall(4 << 20) : "");
}

INSTANTIATE_TEST_SUITE_P(WallThereOrNot, Concurrent, testing::Bool());

// A waiter starts over each time another save replaces the wall, which is
// that save done, not a fault: however many saves come before it, it saves.
TEST(ManySavers, EverySaverSavesHoweverManyFinishFirst) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "120 savers at once are too slow under the sanitizers; the plain build runs it";
#endif
  all_save_once(120, "old\n", true);
}

// However many saves finish while one waits, it saves: each of them makes it
// start over on the wall that the save before made, which is no fault.
TEST(ManySavers, AWaiterOutlastsAnyNumberOfSavesBeforeIt) {
  Scratch walls, home;
  const fs::path wall = walls / "wall";
  write_file(wall, "old\n");
  write_file(home / "graffiti", "entry\n");
  SavesInTurn others(wall);
  Session run(home.path(), {wall.string()});
  run.type("s");
  run.end_keys();
  std::string expected = "old\n";
  for (int i = 0; i < 150; ++i) {
    SCOPED_TRACE("save " + std::to_string(i));
    // Our saver is the only one (which /proc/locks may show twice for a moment).
    bool waits = false;
    for (int tries = 0; tries < 10000 && !(waits = waiting_for_lock(wall) > 0); ++tries)
      ::usleep(1000);
    if (!waits) {
      others.release();
      run.finish();
      FAIL() << "the save no longer waits: " << one_line(run.seen());
    }
    const std::string line = "save " + std::to_string(i) + "\n";
    ASSERT_NO_FATAL_FAILURE(others.save(line));
    expected = line + expected;
  }
  others.release();
  EXPECT_EQ(run.finish(), 0);
  EXPECT_TRUE(run.seen().ends_with(", purging, saved!]\r\n")) << one_line(run.seen());
  EXPECT_BYTES(read_file(wall), "entry\n" + expected);
}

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
    for (const auto &[file, bytes] : c.after) EXPECT_BYTES(read_file(top / file), bytes) << c.name;
  }
}

// Where names cannot be exchanged (many FUSE and network file systems),
// the replace is a plain rename, which no look after it can undo: the wall's
// lock must be held until it is done. Here the first save is held right at
// that rename while a second one starts; the second must wait, and then save
// to the new wall, so that both entries are on it.
TEST(LockWait, WithoutAnExchangeASaveWaitsUntilTheRenameBeforeIsDone) {
  Scratch walls, first_home, second_home, holds;
  const fs::path wall = walls / "wall";
  const fs::path hold = holds / "held";
  write_file(wall, "old\n");
  write_file(first_home / "graffiti", "first\n");
  write_file(second_home / "graffiti", "second\n");
  Options no_exchange{.wrapper = {"env", "LD_PRELOAD=" EXCHANGE_FAULT,
                                  "ASAN_OPTIONS=verify_asan_link_order=0",
                                  "SCRIVET_TEST_NO_EXCHANGE=1"}};
  Options held = no_exchange;
  held.wrapper.push_back("SCRIVET_TEST_HOLD_RENAME=" + hold.string());
  Session first(first_home.path(), {wall.string()}, held);
  first.type("s");
  for (int i = 0; i < 1000 && !fs::exists(hold); ++i) ::usleep(10000);
  ASSERT_TRUE(fs::exists(hold)) << "the first save never came to its rename: " << first.seen();
  Session second(second_home.path(), {wall.string()}, no_exchange);
  second.type("s");
  // Until it waits for the lock, or has ended.
  auto waits = [&] {
    for (const std::string &name : names_in(walls.path()))
      if (name.starts_with(".wall.scrivet-q")) return true;
    return waiting_for_lock(wall) > 0;
  };
  for (int i = 0; i < 1000 && running(second.pid()) && !waits(); ++i) ::usleep(10000);
  fs::remove(hold);
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);
  EXPECT_TRUE(first.seen().ends_with(saved_tail)) << first.seen();
  EXPECT_TRUE(second.seen().ends_with(saved_tail)) << second.seen();
  EXPECT_BYTES(read_file(wall), "second\nfirst\nold\n");
  EXPECT_EQ(names_in(walls.path()), std::vector<std::string>{"wall"});
}

// What a save says after a moment of waiting for the lock of WALL, held
// by another save or by a reader: over the progress line, which then begins
// again on a line of its own.
std::string waits_for_save(const fs::path &wall) {
  return "\r  Waiting for another save of " + wall.string() +
         " to end (Q to cancel)\r\n  [inserting";
}
std::string waits_for_reader(const fs::path &wall) {
  return "\r  Waiting for a reader of " + wall.string() +
         " to let go, 10 s at most (Q to cancel)\r\n  [inserting";
}
constexpr std::string_view cancelled_save = ", cancelled!]\r\n  Entry cancelled\r\n";

// A save to a wall whose lock is held here, as by a save under way.
struct HeldUpSave {
  // Starts it, on a terminal or on pipes, and waits until it waits.
  void start(bool on_terminal) {
    terminal = on_terminal;
    write_file(wall, "old\n");
    write_file(home / "graffiti", "entry\n");
    lock.emplace(wall);
    run.emplace(home.path(), std::vector<std::string>{wall.string()},
                Options{.terminal = terminal});
    // A key typed before raw mode would be echoed.
    ASSERT_TRUE(run->read_until(shown(prompt)));
    run->type("s");
    ASSERT_TRUE(lock->waited_for());
    ASSERT_TRUE(run->read_until(shown(waits_for_save(wall))));
  }
  // TEXT as scrivet's output shows it.
  std::string shown(std::string_view text) const {
    return terminal ? as_terminal_shows(text) : s(text);
  }
  // All it writes up to the end of the wait, as it writes it.
  std::string waited() const {
    return s(menu_heading) + s(prompt) + "Saving ..\r\n  [inserting" + waits_for_save(wall);
  }

  Scratch walls, home;
  const fs::path wall = walls / "wall";
  bool terminal = false;
  std::optional<WallLock> lock;
  std::optional<Session> run;
};

// A save that waits for a save that does not go on (stopped, say) is given
// up by the keys that give up at the menu, or by a stop signal, as Quit is:
// the wall untouched, graffiti gone.
TEST(LockWait, GiveUpKeysAndStopsEndTheWait) {
  struct Case {
    const char *name;
    bool terminal;
    std::string_view key;  // or, when empty, SIGHUP
  };
  const Case cases[] = {
      {"q on a terminal", true, "q"},      {"Ctrl-C on a terminal", true, "\x03"},
      {"Esc on a terminal", true, "\x1b"}, {"Q on a pipe", false, "Q"},
      {"Esc on a pipe", false, "\x1b"},    {"SIGHUP", false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HeldUpSave held;
    ASSERT_NO_FATAL_FAILURE(held.start(c.terminal));
    Session &run = *held.run;
    const fs::path &wall = held.wall;
    if (c.key.empty())
      send_signal(run.pid(), SIGHUP);
    else
      run.type(c.key);
    EXPECT_EQ(run.finish(), 0);
    EXPECT_EQ(run.seen(), held.shown(held.waited() + s(cancelled_save)));
    EXPECT_BYTES(read_file(wall), "old\n");
    EXPECT_FALSE(fs::exists(held.home / "graffiti"));
    if (c.terminal) {
      EXPECT_TRUE(run.terminal_as_found());
    }
  }
}

// Nothing but those ends the wait: not the end of input, nor other keys (a
// cursor key's Esc is no Esc). It ends when the lock is let go, or when the
// wall's name no longer names the file whose lock it waits for.
TEST(LockWait, OtherKeysAndTheEndOfInputWaitOn) {
  struct Case {
    const char *name;
    bool terminal;
    std::vector<std::string_view> keys;  // typed apart
    bool replace;                        // the wall replaced, its old file's lock kept
  };
  const Case cases[] = {
      {"keys on a pipe, then its end", false, {"xl\x1c\x1a\r"}, false},
      {"a cursor key and a letter on a terminal", true, {"\x1b[A", "x"}, false},
      {"the wall replaced under the lock", false, {}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HeldUpSave held;
    ASSERT_NO_FATAL_FAILURE(held.start(c.terminal));
    Session &run = *held.run;
    const fs::path &wall = held.wall;
    for (std::string_view key : c.keys) {
      run.type(key);
      ::usleep(200000);  // longer than any key's bytes may take
    }
    run.end_keys();
    if (c.replace) {
      write_file(held.walls / "new", "new\n");
      fs::rename(held.walls / "new", wall);
    } else {
      ::usleep(200000);
      held.lock->release();
    }
    EXPECT_EQ(run.finish(), 0);
    EXPECT_EQ(run.seen(), held.shown(held.waited() + ", purging, saved!]\r\n"));
    EXPECT_BYTES(read_file(wall), c.replace ? "entry\nnew\n" : "entry\nold\n");
    EXPECT_FALSE(fs::exists(held.home / "graffiti"));
  }
}

// A read lock is no save's: a reader holds up a save for a stated time at
// most, and the save then fails, saying so.
TEST(LockWait, AReaderHoldsASaveUpForTheStatedTimeAtMost) {
  Scratch walls, home;
  const fs::path wall = walls / "wall";
  write_file(wall, "old\n");
  write_file(home / "graffiti", "entry\n");
  const int reader = read_locked(wall);
  ASSERT_GE(reader, 0);
  Session run(home.path(), {wall.string()});
  run.type("s");
  run.end_keys();
  EXPECT_EQ(run.finish(), 0);
  EXPECT_EQ(run.seen(), failed_save("cannot lock " + wall.string() + ": a reader held it for 10 s",
                                    "[inserting" + waits_for_reader(wall)));
  EXPECT_BYTES(read_file(wall), "old\n");
  EXPECT_FALSE(fs::exists(home / "graffiti"));
  ::close(reader);
}

// A waiter that starts over on each new wall still says, a second into its
// wait, what it waits for: the second counts over all its tries, each of
// them shorter here.
TEST(LockWait, AWaiterThatStartsOverSaysWhatItWaitsFor) {
  Scratch walls, home;
  const fs::path wall = walls / "wall";
  write_file(wall, "old\n");
  write_file(home / "graffiti", "entry\n");
  SavesInTurn others(wall);
  Session run(home.path(), {wall.string()});
  run.type("s");
  run.end_keys();
  ASSERT_TRUE(others.waited_for());
  for (int i = 0; i < 8; ++i) {
    ::usleep(400000);
    ASSERT_NO_FATAL_FAILURE(others.save("save " + std::to_string(i) + "\n"));
  }
  others.release();
  EXPECT_EQ(run.finish(), 0);
  EXPECT_EQ(run.seen(), s(menu_heading) + s(prompt) + "Saving ..\r\n  [inserting" +
                            waits_for_save(wall) + ", purging, saved!]\r\n");
  std::string expected = "old\n";
  for (int i = 0; i < 8; ++i) expected = "save " + std::to_string(i) + "\n" + expected;
  EXPECT_BYTES(read_file(wall), "entry\n" + expected);
}

// A reader that every so often puts a read-locked copy of the wall in its
// place, as a backup tool may, holds a save up for the stated time in all,
// not for that time on each copy.
TEST(LockWait, AReaderThatReplacesTheWallHoldsASaveUpForTheStatedTimeInAll) {
  Scratch walls, home;
  const fs::path wall = walls / "wall";
  write_file(wall, "old\n");
  write_file(home / "graffiti", "entry\n");
  int reader = read_locked(wall);
  ASSERT_GE(reader, 0);
  Session run(home.path(), {wall.string()});
  run.type("s");
  run.end_keys();
  // A copy every 1.5 s, for twice the stated time.
  constexpr int copies = 14;
  int made = 0;
  for (; made < copies && running(run.pid()); ++made) {
    for (int i = 0; i < 15 && running(run.pid()); ++i) ::usleep(100000);
    const fs::path copy = walls / "copy";
    write_file(copy, read_file(wall));
    const int next = read_locked(copy);
    ASSERT_GE(next, 0);
    ASSERT_EQ(::rename(copy.c_str(), wall.c_str()), 0);
    ::close(reader);
    reader = next;
  }
  EXPECT_EQ(run.finish(), 0);
  EXPECT_LT(made, copies) << "the save still waited when the reader had made its last copy";
  EXPECT_EQ(run.seen(), failed_save("cannot lock " + wall.string() + ": a reader held it for 10 s",
                                    "[inserting" + waits_for_reader(wall)));
  EXPECT_BYTES(read_file(wall), "old\n");
  ::close(reader);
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
  EXPECT_BYTES(read_file(wall), "entry\nold text\n");
}

}  // namespace
