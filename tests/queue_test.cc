// Saves that queue on one wall are saved together: the save that holds the
// wall's lock puts every waiting entry into its one rewrite. Every entry
// ends up on the wall once or not at all, whoever is killed when, and once
// for sure when its run said saved; a give-up cancels only an entry that no
// save has taken; nothing stays beside the wall after the next save.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <thread>

#include "harness.h"

using namespace std::string_literals;

namespace {

// The outcome line of a save, below any line that said what it waited for.
const std::string saved_line = "\n  [inserting, purging, saved!]\r\n";
const std::string cancelled_tail =
    "Saving ..\r\n  [inserting, cancelled!]\r\n  Entry cancelled\r\n";

// The names beside the wall in DIR that hold a copy of ENTRY's kind of
// name: "q" waiting, "t" taken by a save, "s" saved.
std::vector<std::string> copies(const fs::path &dir, char kind) {
  std::vector<std::string> found;
  for (const std::string &name : names_in(dir))
    if (name.find(".scrivet-"s + kind) != std::string::npos) found.push_back(name);
  return found;
}

// A caller with ENTRY as its graffiti, and its save of WALL once started.
struct Caller {
  Caller(const std::string &entry, const fs::path &wall, const Options &options = {})
      : entry(entry), wall(wall), options(options) {
    write_file(home / "graffiti", entry);
  }
  void start() {
    run = std::make_unique<Session>(home.path(), std::vector<std::string>{wall.string()}, options);
    run->type("s");
  }
  Scratch home;
  std::string entry;
  fs::path wall;
  Options options;
  std::unique_ptr<Session> run;
};

// Starts each of CALLERS in turn while the wall's lock is held elsewhere,
// each once the one before waits beside the wall.
testing::AssertionResult queue_up(std::vector<std::unique_ptr<Caller>> &callers,
                                  const fs::path &dir) {
  for (size_t i = 0; i < callers.size(); ++i) {
    callers[i]->start();
    if (!soon([&] { return copies(dir, 'q').size() == i + 1; }))
      return testing::AssertionFailure()
             << "caller " << i << " did not queue: " << listed(names_in(dir));
  }
  return testing::AssertionSuccess();
}

// Whether PID is stopped by job control.
bool stopped(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
}

Options traced(const std::string &inject) {
  return {.wrapper = {"strace", "-f", "-o", "/dev/null", "-e", "inject=" + inject}};
}

// A saver run as the user UID.
Options as(uid_t uid) {
  return Options{.wrapper = {"setpriv", "--reuid=" + std::to_string(uid),
                             "--regid=" + std::to_string(uid), "--clear-groups"}};
}

// Gives CALLER's directory and entry to UID.
testing::AssertionResult give_to(const Caller &caller, uid_t uid) {
  if (::chown(caller.home.path().c_str(), uid, uid) != 0 ||
      ::chown((caller.home / "graffiti").c_str(), uid, uid) != 0)
    return testing::AssertionFailure() << "cannot give " << caller.home.path() << " away";
  return testing::AssertionSuccess();
}

// A waiter (run as WAITER_UID where not 0) and a holder (under
// HOLDER_OPTIONS) queued on WALL in DIR, "old" where it is new, the waiter
// stopped (or killed, WAITER_KILLED) before the lock held here goes, so
// that the holder gets it.
struct WaiterAndHolder {
  std::vector<std::unique_ptr<Caller>> callers;
  Session *waiter = nullptr, *holder = nullptr;
};
testing::AssertionResult holder_gets_lock(WaiterAndHolder &pair, const fs::path &wall,
                                          const fs::path &dir, const Options &holder_options,
                                          uid_t waiter_uid = 0, bool waiter_killed = false) {
  if (!fs::exists(wall)) write_file(wall, "old\n");
  pair.callers.push_back(
      std::make_unique<Caller>("waiter\n", wall, waiter_uid ? as(waiter_uid) : Options{}));
  pair.callers.push_back(std::make_unique<Caller>("holder\n", wall, holder_options));
  if (waiter_uid)
    if (testing::AssertionResult given = give_to(*pair.callers[0], waiter_uid); !given)
      return given;
  WallLock lock(wall);
  if (testing::AssertionResult queued = queue_up(pair.callers, dir); !queued) return queued;
  pair.waiter = pair.callers[0]->run.get(), pair.holder = pair.callers[1]->run.get();
  if (waiter_killed) {
    ::kill(pair.waiter->pid(), SIGKILL);
    pair.waiter->finish();
    return testing::AssertionSuccess();
  }
  ::kill(pair.waiter->pid(), SIGSTOP);
  if (!soon([&] { return stopped(pair.waiter->pid()); }))
    return testing::AssertionFailure() << "the waiter did not stop";
  return testing::AssertionSuccess();
}

TEST(Group, SaversThatQueueAreSavedInOneRewriteNewestFirst) {
  Scratch walls;
  const fs::path wall = walls / "wall";
  const std::string old = make_wall(64 << 10);
  write_file(wall, old);
  struct stat before;
  ASSERT_EQ(::stat(wall.c_str(), &before), 0);
  std::vector<std::unique_ptr<Caller>> callers;
  std::string expected = old;
  for (int i = 0; i < 6; ++i) {
    callers.push_back(std::make_unique<Caller>("entry " + std::to_string(i) + "\n", wall));
    expected = callers.back()->entry + expected;
  }
  // Each rewrite moves a new file to the wall's name.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, walls.path().c_str(), IN_MOVED_TO), 0);
  {
    WallLock lock(wall);
    ASSERT_TRUE(queue_up(callers, walls.path()));
  }
  for (auto &c : callers) {
    EXPECT_EQ(c->run->finish(), 0);
    EXPECT_TRUE(c->run->seen().ends_with(saved_line)) << c->entry << c->run->seen();
  }
  // In the order asked, whichever of them got the lock, in one rewrite.
  const std::string text = read_file(wall);
  EXPECT_TRUE(text == expected) << "the wall begins: " << text.substr(0, 60);
  int rewrites = 0;
  alignas(inotify_event) char events[64 << 10];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
    for (char *at = events; at < events + n;) {
      const auto *event = reinterpret_cast<const inotify_event *>(at);
      rewrites += event->len > 0 && std::string(event->name) == "wall";
      at += sizeof(inotify_event) + event->len;
    }
  ::close(watch);
  EXPECT_EQ(rewrites, 1);
  EXPECT_EQ(names_in(walls.path()), std::vector<std::string>{"wall"});
}

TEST(Group, AGiveUpCancelsAWaitingEntryOnly) {
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the leak checker refuses to run traced
  if (!have_program("strace")) GTEST_SKIP() << "skipped: no strace here";
  Scratch walls;
  const fs::path wall = walls / "wall";
  write_file(wall, "old\n");

  // Waiting: taken back, the wall as it was.
  {
    WallLock lock(wall);
    std::vector<std::unique_ptr<Caller>> one;
    one.push_back(std::make_unique<Caller>("given up\n", wall));
    ASSERT_TRUE(queue_up(one, walls.path()));
    one[0]->run->type("q");
    EXPECT_EQ(one[0]->run->finish(), 0);
    EXPECT_TRUE(one[0]->run->seen().ends_with(cancelled_tail)) << one[0]->run->seen();
    EXPECT_EQ(names_in(walls.path()), std::vector<std::string>{"wall"});
  }
  EXPECT_BYTES(read_file(wall), "old\n");

  // Taken by a save that is slow to flush: the give-up cannot take it back,
  // and the run says saved.
  std::vector<std::unique_ptr<Caller>> callers;
  for (const char *entry : {"first\n", "second\n"})
    callers.push_back(std::make_unique<Caller>(entry, wall, traced("fsync:delay_enter=1500000")));
  {
    WallLock lock(wall);
    ASSERT_TRUE(queue_up(callers, walls.path()));
  }
  ASSERT_TRUE(soon([&] { return copies(walls.path(), 't').size() == 1; }))
      << listed(names_in(walls.path()));
  const std::string taken = read_file(walls / copies(walls.path(), 't')[0]);
  Caller &waiter = *callers[taken == "first\n" ? 0 : 1];
  ASSERT_EQ(waiter.entry, taken);
  waiter.run->type("q");
  for (auto &c : callers) {
    EXPECT_EQ(c->run->finish(), 0);
    EXPECT_TRUE(c->run->seen().ends_with(saved_line)) << c->entry << c->run->seen();
  }
  EXPECT_BYTES(read_file(wall), "second\nfirst\nold\n");
  EXPECT_EQ(names_in(walls.path()), std::vector<std::string>{"wall"});
}

// A save of a last entry, which must say saved and leave nothing but the
// wall beside it; the wall before it.
std::string last_save(const fs::path &walls) {
  const std::string before = read_file(walls / "wall");
  Scratch home;
  write_file(home / "graffiti", "last\n");
  Outcome run = run_scrivet(home.path(), {(walls / "wall").string()}, "s");
  EXPECT_TRUE(run.out.ends_with(saved_line)) << run.out;
  EXPECT_BYTES(read_file(walls / "wall"), "last\n" + before);
  EXPECT_EQ(names_in(walls), std::vector<std::string>{"wall"});
  return before;
}

TEST(GroupCrash, AWaiterKilledWhileItsEntryWaitsIsLeftOff) {
  Scratch walls;
  const fs::path wall = walls / "wall";
  write_file(wall, "old\n");
  std::vector<std::unique_ptr<Caller>> callers;
  callers.push_back(std::make_unique<Caller>("killed\n", wall));
  {
    WallLock lock(wall);
    ASSERT_TRUE(queue_up(callers, walls.path()));
    ::kill(callers[0]->run->pid(), SIGKILL);
    callers[0]->run->finish();
  }
  EXPECT_EQ(last_save(walls.path()), "old\n");
}

// The save that holds the lock, killed at each step of a group save while a
// waiter waits (stopped, so that the holder is the one that takes), or the
// waiter killed once its entry is taken, or before: then its entry stays
// off, also where the holder fails to remove its copy and finds it as it
// takes. The waiter that goes on says saved, its entry on the wall once;
// the killed save's entry is there once the replace is done, else not; the
// next save clears what is left.
TEST(GroupCrash, AGroupSaveKilledAtAnyStepLosesAndDoublesNothing) {
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the leak checker refuses to run traced
  if (!have_program("strace")) GTEST_SKIP() << "skipped: no strace here";
  struct Case {
    const char *step;
    std::string inject;
    bool holder_killed;  // else the waiter, while the holder is held up
    bool holder_entry_on_wall;
    bool waiter_killed_first = false;  // while it waits, before the holder has the lock
  };
  const Case cases[] = {
      {"as it takes the waiting entry", "renameat2:signal=SIGKILL:when=1", true, false},
      {"as it flushes the new wall", "fsync:signal=SIGKILL:when=1", true, false},
      {"as it writes the new wall's size into the record", "renameat2:signal=SIGKILL:when=2", true,
       false},
      {"as it names the new wall, the record made", "linkat:signal=SIGKILL:when=2", true, false},
      {"at the replace", "renameat2:signal=SIGKILL:when=3", true, false},
      {"before the directory's flush", "fsync:signal=SIGKILL:when=2", true, true},
      {"as it tells the waiter", "renameat2:signal=SIGKILL:when=4", true, true},
      {"as it removes the record", "unlinkat:signal=SIGKILL:when=3", true, true},
      {"the waiter, its entry taken", "fsync:delay_enter=1000000:when=1", false, true},
      {"the waiter, its copy not removed", "unlinkat:error=EIO:when=1", false, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.step);
    Scratch walls;
    const fs::path wall = walls / "wall";
    WaiterAndHolder pair;
    ASSERT_TRUE(
        holder_gets_lock(pair, wall, walls.path(), traced(c.inject), 0, c.waiter_killed_first));
    Session *waiter = pair.waiter, *holder = pair.holder;
    if (c.waiter_killed_first) {
      EXPECT_EQ(holder->finish(), 0);
      EXPECT_TRUE(holder->seen().ends_with(saved_line)) << holder->seen();
    } else if (c.holder_killed) {
      holder->finish();
      ::kill(waiter->pid(), SIGCONT);
      EXPECT_EQ(waiter->finish(), 0);
      EXPECT_TRUE(waiter->seen().ends_with(saved_line)) << waiter->seen();
    } else {
      ASSERT_TRUE(soon([&] { return copies(walls.path(), 't').size() == 1; }))
          << listed(names_in(walls.path()));
      ::kill(waiter->pid(), SIGKILL);
      waiter->finish();
      EXPECT_EQ(holder->finish(), 0);
      EXPECT_TRUE(holder->seen().ends_with(saved_line)) << holder->seen();
    }
    const std::string now = last_save(walls.path());
    EXPECT_EQ(times_in(now, "waiter\n"), c.waiter_killed_first ? 0 : 1) << now;
    EXPECT_EQ(times_in(now, "holder\n"), c.holder_entry_on_wall ? 1 : 0) << now;
    EXPECT_TRUE(now.ends_with(c.waiter_killed_first ? "holder\nold\n" : "waiter\nold\n")) << now;
  }
}

// A holder that cannot remove its own waiting copy once it has the lock
// saves its entry once: its copy is neither taken into its own rewrite nor
// into a later one, and the next save clears it.
TEST(GroupCrash, AHolderWhoseCopyCannotBeRemovedSavesItsEntryOnce) {
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the leak checker refuses to run traced
  if (!have_program("strace")) GTEST_SKIP() << "skipped: no strace here";
  Scratch walls;
  const fs::path wall = walls / "wall";
  WaiterAndHolder pair;
  ASSERT_TRUE(holder_gets_lock(pair, wall, walls.path(), traced("unlinkat:error=EIO:when=1")));
  EXPECT_EQ(pair.holder->finish(), 0);
  EXPECT_TRUE(pair.holder->seen().ends_with(saved_line)) << pair.holder->seen();
  ::kill(pair.waiter->pid(), SIGCONT);
  EXPECT_EQ(pair.waiter->finish(), 0);
  EXPECT_TRUE(pair.waiter->seen().ends_with(saved_line)) << pair.waiter->seen();
  EXPECT_BYTES(last_save(walls.path()), "holder\nwaiter\nold\n");
}

// A group whose directory flush fails, in the holder's save or in the
// settle after a holder killed before its flush, and again in the waiter's
// own settle: the waiter's entry is on the wall, but nobody has put its name
// on disk, and the waiter says so as a save alone would.
TEST(GroupDurable, AWaiterSaysItsEntryMayNotSurviveAPowerCutWhereNoFlushWorked) {
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the leak checker refuses to run traced
  if (!have_program("strace")) GTEST_SKIP() << "skipped: no strace here";
  const Options no_directory_flush{
      .wrapper = {"env", "LD_PRELOAD=" FSYNC_FAULT,
                  "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                  "SCRIVET_TEST_FAIL_FSYNC=directory"}};
  struct Case {
    const char *holder;
    Options options;
    bool lives;
  };
  const Case cases[] = {
      {"whose directory flush fails", no_directory_flush, true},
      {"killed before its directory flush", traced("fsync:signal=SIGKILL:when=2"), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.holder);
    Scratch walls;
    const fs::path wall = walls / "wall";
    write_file(wall, "old\n");
    const std::string not_durable = saved_line +
                                    "  Entry may not survive a power cut: cannot flush " +
                                    walls.path().string() + ": Input/output error\r\n";
    std::vector<std::unique_ptr<Caller>> callers;
    callers.push_back(std::make_unique<Caller>("waiter\n", wall, no_directory_flush));
    callers.push_back(std::make_unique<Caller>("holder\n", wall, c.options));
    Session *waiter, *holder;
    {
      WallLock lock(wall);
      ASSERT_TRUE(queue_up(callers, walls.path()));
      waiter = callers[0]->run.get(), holder = callers[1]->run.get();
      ::kill(waiter->pid(), SIGSTOP);  // so that the holder takes its entry
      ASSERT_TRUE(soon([&] { return stopped(waiter->pid()); }));
    }
    holder->finish();
    if (c.lives) {
      EXPECT_TRUE(holder->seen().ends_with(not_durable)) << holder->seen();
    }
    ::kill(waiter->pid(), SIGCONT);
    EXPECT_EQ(waiter->finish(), 0);
    EXPECT_TRUE(waiter->seen().ends_with(not_durable)) << waiter->seen();
    EXPECT_EQ(last_save(walls.path()), "holder\nwaiter\nold\n");
  }
}

// A killed holder's group found on the wall by a save that cannot tell its
// waiter so (the directory's flush fails, or the copy is another user's in
// a sticky directory), and which then puts its own entry on top: the
// waiter, once it goes on, finds its entry saved, and on the wall once. The
// holder is root, and the next save another user who may read the wall,
// maybe only as its owner or through its group: the record must be as
// readable to it as the wall is.
TEST(GroupCrash, AGroupOnTheWallStaysSavedWhenAnEntryGoesOnTop) {
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the leak checker refuses to run traced
  if (!have_program("strace")) GTEST_SKIP() << "skipped: no strace here";
  const uid_t owner = 65534, other = 65533;
  struct Case {
    const char *what;
    mode_t dir_mode, wall_mode;      // 0: as made
    uid_t wall_group, waiter, next;  // waiter and next: 0 for root, as the wall's owner
  };
  const Case cases[] = {
      {"the directory's flush fails", 0, 0, 0, 0, 0},
      {"another user's copy in a sticky directory", 01777, 0666, owner, other, owner},
      {"a wall only its owner may read", 0755, 0600, owner, owner, owner},
      {"a wall that its group may read", 0770, 0660, other, owner, other},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.next && (::geteuid() != 0 || !have_program("setpriv"))) {
      std::cout << "skipped " << c.what << ": needs root and setpriv\n";
      continue;
    }
    Scratch walls;
    const fs::path wall = walls / "wall";
    if (c.next) {
      write_file(wall, "old\n");
      // Only those who may write the wall may make names beside it.
      ASSERT_EQ(::chown(walls.path().c_str(), owner, c.wall_group), 0);
      ASSERT_EQ(::chmod(walls.path().c_str(), c.dir_mode), 0);
      ASSERT_EQ(::chown(wall.c_str(), owner, c.wall_group), 0);
      ASSERT_EQ(::chmod(wall.c_str(), c.wall_mode), 0);
    }
    WaiterAndHolder pair;
    // Killed as it tells the waiter: the group on the wall, the copy taken.
    ASSERT_TRUE(holder_gets_lock(pair, wall, walls.path(),
                                 traced("renameat2:signal=SIGKILL:when=4"), c.waiter));
    pair.holder->finish();
    Caller next("on top\n", wall, c.next ? as(c.next) : traced("fsync:error=EIO:when=1"));
    if (c.next) {
      ASSERT_TRUE(give_to(next, c.next));
    }
    next.start();
    EXPECT_EQ(next.run->finish(), 0);
    EXPECT_TRUE(next.run->seen().ends_with(saved_line)) << next.run->seen();
    ::kill(pair.waiter->pid(), SIGCONT);
    EXPECT_EQ(pair.waiter->finish(), 0);
    EXPECT_TRUE(pair.waiter->seen().ends_with(saved_line)) << pair.waiter->seen();
    EXPECT_EQ(last_save(walls.path()), "on top\nholder\nwaiter\nold\n");
  }
}

// Savers started at once, some of them killed at random moments: waiting,
// taken, holding the lock or telling the others. Every run that said saved
// has its entry on the wall once, a killed one at most once, the old wall
// whole below them, and the next save leaves nothing beside the wall.
TEST(GroupCrash, SaversKilledAtRandomMomentsLoseAndDoubleNothing) {
  Scratch walls;
  const fs::path wall = walls / "wall";
  const std::string old = make_wall(4 << 20);
  write_file(wall, old);
  std::mt19937 random(20261225);
  int killed = 0, saved = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<Caller>> callers;
    for (int i = 0; i < 8; ++i)
      callers.push_back(std::make_unique<Caller>(
          "entry " + std::to_string(i) + " of round " + std::to_string(round) + "\n", wall));
    std::vector<int> kill_at_ms(callers.size(), -1);
    for (int &at : kill_at_ms)
      if (random() % 3 == 0) at = static_cast<int>(random() % 150);
    const auto start = std::chrono::steady_clock::now();
    for (auto &c : callers) c->start();
    for (int ms = 0; ms <= 150; ms += 5) {
      for (size_t i = 0; i < callers.size(); ++i)
        if (kill_at_ms[i] >= 0 && kill_at_ms[i] <= ms) {
          ::kill(callers[i]->run->pid(), SIGKILL);
          kill_at_ms[i] = -2;
        }
      std::this_thread::sleep_until(start + std::chrono::milliseconds(ms + 5));
    }
    for (size_t i = 0; i < callers.size(); ++i) {
      callers[i]->run->finish();
      const bool was_killed = kill_at_ms[i] == -2;
      killed += was_killed;
      const bool said_saved = callers[i]->run->seen().ends_with(saved_line);
      saved += said_saved;
      if (!was_killed) {
        EXPECT_TRUE(said_saved) << callers[i]->entry << callers[i]->run->seen();
      }
    }
    const std::string now = read_file(wall);
    ASSERT_TRUE(now.ends_with(old)) << "the old wall is not whole below the entries";
    for (size_t i = 0; i < callers.size(); ++i) {
      const int times = times_in(now, callers[i]->entry);
      if (callers[i]->run->seen().ends_with(saved_line)) {
        EXPECT_EQ(times, 1) << callers[i]->entry;
      } else {
        EXPECT_LE(times, 1) << callers[i]->entry;
      }
    }
    last_save(walls.path());
  }
  std::cout << killed << " savers killed, " << saved << " said saved\n";
}

// A killed holder's entries are on the wall exactly when the wall begins
// with them, whatever file holds them: another program that puts a copy of
// the wall in its place keeps them there; one that puts the killed save's
// unfinished new file at the wall's name, with other bytes, does not.
TEST(GroupCrash, TheWallsBytesTellWhetherAKilledSavesEntriesAreOnIt) {
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the leak checker refuses to run traced
  if (!have_program("strace")) GTEST_SKIP() << "skipped: no strace here";
  struct Case {
    const char *change;
    std::string inject;
    std::function<void(const fs::path &)> other_program;
    std::string wall_then;  // below the waiter's entry where it saves itself
    bool waiter_saved_by_holder;
  };
  auto put_in_place = [](const fs::path &from, const fs::path &wall) { fs::rename(from, wall); };
  const Case cases[] = {
      {"a copy of the wall put in its place, the replace done", "fsync:signal=SIGKILL:when=2",
       [&](const fs::path &walls) {
         write_file(walls / "copy", read_file(walls / "wall"));
         put_in_place(walls / "copy", walls / "wall");
       },
       "holder\nwaiter\nold\n", true},
      {"the new file put in place before the replace, its entries changed",
       "renameat2:signal=SIGKILL:when=3",
       [&](const fs::path &walls) {
         for (const std::string &name : names_in(walls))
           if (name.size() == ".wall.scrivet-"s.size() + 6 && name.starts_with(".wall.scrivet-")) {
             ASSERT_BYTES(read_file(walls / name), "holder\nwaiter\nold\n");
             write_file(walls / name, "HOLDER\nWAITER\nold\n");
             put_in_place(walls / name, walls / "wall");
           }
         ASSERT_BYTES(read_file(walls / "wall"), "HOLDER\nWAITER\nold\n");
       },
       "HOLDER\nWAITER\nold\n", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.change);
    Scratch walls;
    const fs::path wall = walls / "wall";
    WaiterAndHolder pair;
    ASSERT_TRUE(holder_gets_lock(pair, wall, walls.path(), traced(c.inject)));
    Session *waiter = pair.waiter, *holder = pair.holder;
    holder->finish();
    c.other_program(walls.path());
    ::kill(waiter->pid(), SIGCONT);
    EXPECT_EQ(waiter->finish(), 0);
    EXPECT_TRUE(waiter->seen().ends_with(saved_line)) << waiter->seen();
    const std::string expected = (c.waiter_saved_by_holder ? "" : "waiter\n") + c.wall_then;
    EXPECT_EQ(last_save(walls.path()), expected);
  }
}

// A save that holds a record's lock lives: its copies are its own, also
// where the wall another save finds is the one its record names (as when
// another program put the wall back in the instant). Such a save is played
// here by the test, with a record of the bytes the wall begins with.
TEST(GroupCrash, ALiveSavesTakenEntriesAreNeverSettledByAnother) {
  Scratch walls;
  const fs::path wall = walls / "wall";
  write_file(wall, "old\n");
  std::vector<std::unique_ptr<Caller>> callers;
  callers.push_back(std::make_unique<Caller>("waiter\n", wall));
  int record = -1;
  {
    WallLock lock(wall);
    ASSERT_TRUE(queue_up(callers, walls.path()));
    const std::string waiting = copies(walls.path(), 'q')[0];
    const std::string key = waiting.substr(waiting.find(".scrivet-q") + 10);
    const std::string group = "0000000000000001abcdef";
    fs::rename(walls / waiting, walls / (".wall.scrivet-t" + key + "-" + group));
    const fs::path named = walls / (".wall.scrivet-r" + group + "-0000000000000004");
    write_file(named, "old\n");
    record = ::open(named.c_str(), O_RDWR | O_CLOEXEC);
    struct flock held {};
    held.l_type = F_WRLCK;
    ASSERT_EQ(::fcntl(record, F_OFD_SETLK, &held), 0);
  }
  Scratch home;
  write_file(home / "graffiti", "other\n");
  const Outcome other = run_scrivet(home.path(), {wall.string()}, "s");
  EXPECT_TRUE(other.out.ends_with(saved_tail)) << other.out;
  EXPECT_EQ(copies(walls.path(), 's'), std::vector<std::string>{}) << "told saved, but not on it";
  ::close(record);  // the save it stood for is gone: its copy goes back, and saves
  EXPECT_EQ(callers[0]->run->finish(), 0);
  EXPECT_TRUE(callers[0]->run->seen().ends_with(saved_line)) << callers[0]->run->seen();
  EXPECT_EQ(last_save(walls.path()), "waiter\nother\nold\n");
}

// Another user's waiting entry is only read: its copy, once saved, is the
// file it was, with its bytes, owner and times, until its waiter removes it.
TEST(Group, AnotherUsersEntryIsOnlyRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: needs root to run a saver as another user";
  if (!have_program("setpriv")) GTEST_SKIP() << "skipped: no setpriv here";
  Scratch walls;
  ASSERT_EQ(::chmod(walls.path().c_str(), 0777), 0);
  const fs::path wall = walls / "wall";
  write_file(wall, "old\n");
  ASSERT_EQ(::chmod(wall.c_str(), 0666), 0);
  std::vector<std::unique_ptr<Caller>> callers;
  callers.push_back(std::make_unique<Caller>("another user's\n", wall, as(65534)));
  callers.push_back(std::make_unique<Caller>("root's\n", wall));
  ASSERT_TRUE(give_to(*callers[0], 65534));
  struct stat waiting {};
  {
    WallLock lock(wall);
    ASSERT_TRUE(queue_up(callers, walls.path()));
    Session &waiter = *callers[0]->run;
    ::kill(waiter.pid(), SIGSTOP);  // so that root's save takes its entry, and it keeps its copy
    ASSERT_TRUE(soon([&] { return stopped(waiter.pid()); }));
    const std::vector<std::string> copy = copies(walls.path(), 'q');
    ASSERT_FALSE(copy.empty());
    ASSERT_EQ(::stat((walls / copy[0]).c_str(), &waiting), 0);
  }
  ASSERT_EQ(callers[1]->run->finish(), 0);
  EXPECT_TRUE(callers[1]->run->seen().ends_with(saved_line)) << callers[1]->run->seen();
  const std::vector<std::string> saved = copies(walls.path(), 's');
  ASSERT_EQ(saved.size(), 1u) << listed(names_in(walls.path()));
  struct stat now {};
  ASSERT_EQ(::stat((walls / saved[0]).c_str(), &now), 0);
  EXPECT_BYTES(read_file(walls / saved[0]), "another user's\n");
  EXPECT_EQ(now.st_ino, waiting.st_ino);
  EXPECT_EQ(now.st_uid, 65534u);
  EXPECT_EQ(now.st_mtim.tv_sec, waiting.st_mtim.tv_sec);
  EXPECT_EQ(now.st_mtim.tv_nsec, waiting.st_mtim.tv_nsec);
  ::kill(callers[0]->run->pid(), SIGCONT);
  EXPECT_EQ(callers[0]->run->finish(), 0);
  EXPECT_TRUE(callers[0]->run->seen().ends_with(saved_line)) << callers[0]->run->seen();
  EXPECT_EQ(last_save(walls.path()), "root's\nanother user's\nold\n");
}

// A killed save's group whose record this saver cannot read: where it is,
// only the wall's beginning may tell. While a waiter of it lives, the save
// leaves the wall as it is and says why; once none lives, it saves. A copy
// it cannot open either counts as a dead waiter's: else such a pair, which
// anyone may plant, would fail every save.
TEST(Group, AGroupWhoseRecordCannotBeReadKeepsTheWallWhileItsWaiterLives) {
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: needs root to run a saver as another user";
  if (!have_program("setpriv")) GTEST_SKIP() << "skipped: no setpriv here";
  const uid_t user = 65534;
  Scratch walls;
  ASSERT_EQ(::chmod(walls.path().c_str(), 0777), 0);
  const fs::path wall = walls / "wall";
  write_file(wall, "waiter\nold\n");
  ASSERT_EQ(::chown(wall.c_str(), user, user), 0);
  ASSERT_EQ(::chmod(wall.c_str(), 0666), 0);
  // As a save of root's left them, killed as it told its waiter.
  const std::string group = "18f49dedb04ef1baguwy0s", key = "18f49dedaaab8257qm0nr5";
  const fs::path record = walls / (".wall.scrivet-r" + group + "-0000000000000007");
  const fs::path copy = walls / (".wall.scrivet-t" + key + "-" + group);
  write_file(record, "waiter\n");
  ASSERT_EQ(::chmod(record.c_str(), 0600), 0);
  write_file(copy, "waiter\n");
  ASSERT_EQ(::chown(copy.c_str(), user, user), 0);
  Caller next("next\n", wall, as(user));
  ASSERT_TRUE(give_to(next, user));
  {
    WallLock waiter(copy);
    next.start();
    EXPECT_EQ(next.run->finish(), 0);
    EXPECT_EQ(next.run->seen(),
              failed_save("cannot read " + record.string() + ": Permission denied", "[inserting"))
        << next.run->seen();
    EXPECT_BYTES(read_file(wall), "waiter\nold\n");
  }
  for (const bool copy_readable : {true, false}) {
    SCOPED_TRACE(copy_readable ? "no waiter lives" : "a waiter lives, its copy unreadable");
    ASSERT_EQ(::chmod(copy.c_str(), copy_readable ? 0644 : 0600), 0);
    ASSERT_EQ(::chown(copy.c_str(), copy_readable ? user : 0, copy_readable ? user : 0), 0);
    std::optional<WallLock> planted;
    if (!copy_readable) planted.emplace(copy);
    const std::string before = read_file(wall);
    write_file(next.home / "graffiti", "next\n");
    next.start();
    EXPECT_EQ(next.run->finish(), 0);
    EXPECT_TRUE(next.run->seen().ends_with(saved_line)) << next.run->seen();
    EXPECT_BYTES(read_file(wall), "next\n" + before);
  }
  // A mark, made by a save that could read the record, says the group is
  // on the wall: its live waiter's copy is told saved.
  ASSERT_EQ(::chown(copy.c_str(), user, user), 0);
  write_file(walls / (".wall.scrivet-o" + group), "");
  const fs::path saved = walls / (".wall.scrivet-s" + key);
  {
    WallLock waiter(copy);
    write_file(next.home / "graffiti", "next\n");
    next.start();
    EXPECT_EQ(next.run->finish(), 0);
    EXPECT_TRUE(next.run->seen().ends_with(saved_line)) << next.run->seen();
    EXPECT_TRUE(fs::exists(saved)) << listed(names_in(walls.path()));
  }
  ::unlink(saved.c_str());
  EXPECT_EQ(last_save(walls.path()), "next\nnext\nnext\nwaiter\nold\n");
}

// Two walls whose names are cut alike in the names beside them, reached
// through links: neither takes the other's waiting entries.
TEST(Group, WallsWhoseLongNamesBeginAlikeQueueApart) {
  Scratch walls;
  const std::string common(210, 'x');
  write_file(walls / (common + "A"), "old A\n");
  write_file(walls / (common + "B"), "old B\n");
  fs::create_symlink(common + "A", walls / "a");
  fs::create_symlink(common + "B", walls / "b");
  std::vector<std::unique_ptr<Caller>> callers;
  callers.push_back(std::make_unique<Caller>("for B\n", walls / "b"));
  {
    WallLock lock(walls / (common + "B"));
    ASSERT_TRUE(queue_up(callers, walls.path()));
    Scratch home;
    write_file(home / "graffiti", "for A\n");
    const Outcome a = run_scrivet(home.path(), {(walls / "a").string()}, "s");
    EXPECT_TRUE(a.out.ends_with(saved_tail)) << a.out;
    EXPECT_BYTES(read_file(walls / (common + "A")), "for A\nold A\n");
  }
  EXPECT_EQ(callers[0]->run->finish(), 0);
  EXPECT_TRUE(callers[0]->run->seen().ends_with(saved_line)) << callers[0]->run->seen();
  EXPECT_BYTES(read_file(walls / (common + "B")), "for B\nold B\n");
  EXPECT_EQ(names_in(walls.path()).size(), 4u) << listed(names_in(walls.path()));
}

// A step of the group's own that fails (here its record, on a full disk)
// gives the group back: the holder saves alone, and the waiter then itself.
TEST(Group, AFailedRecordLetsTheHolderSaveAlone) {
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the leak checker refuses to run traced
  if (!have_program("strace")) GTEST_SKIP() << "skipped: no strace here";
  Scratch walls;
  const fs::path wall = walls / "wall";
  WaiterAndHolder pair;
  ASSERT_TRUE(holder_gets_lock(pair, wall, walls.path(), traced("renameat2:error=ENOSPC:when=2")));
  Session *waiter = pair.waiter, *holder = pair.holder;
  EXPECT_EQ(holder->finish(), 0);
  EXPECT_TRUE(holder->seen().ends_with(saved_line)) << holder->seen();
  EXPECT_BYTES(read_file(wall), "holder\nold\n");
  ::kill(waiter->pid(), SIGCONT);
  EXPECT_EQ(waiter->finish(), 0);
  EXPECT_TRUE(waiter->seen().ends_with(saved_line)) << waiter->seen();
  EXPECT_EQ(last_save(walls.path()), "waiter\nholder\nold\n");
}

// In a sticky directory a saver cannot move another user's copy: those
// save one by one, where they can at all, and the others together.
TEST(Group, InAStickyDirectoryEachUserGroupsWithItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: needs root to run savers as other users";
  if (!have_program("setpriv")) GTEST_SKIP() << "skipped: no setpriv here";
  Scratch walls;
  ASSERT_EQ(::chmod(walls.path().c_str(), 01777), 0);
  const fs::path wall = walls / "wall";
  write_file(wall, "old\n");
  const uid_t owner = 65534, other = 65533;
  ASSERT_EQ(::chown(wall.c_str(), owner, owner), 0);
  ASSERT_EQ(::chmod(wall.c_str(), 0666), 0);
  std::vector<std::unique_ptr<Caller>> callers;
  callers.push_back(std::make_unique<Caller>("other user\n", wall, as(other)));
  callers.push_back(std::make_unique<Caller>("owner 1\n", wall, as(owner)));
  callers.push_back(std::make_unique<Caller>("owner 2\n", wall, as(owner)));
  const uid_t uids[] = {other, owner, owner};
  for (size_t i = 0; i < callers.size(); ++i) ASSERT_TRUE(give_to(*callers[i], uids[i]));
  {
    WallLock lock(wall);
    ASSERT_TRUE(queue_up(callers, walls.path()));
  }
  for (auto &c : callers) EXPECT_EQ(c->run->finish(), 0);
  // Not the other user's to replace, nor to have put on by another.
  EXPECT_FALSE(callers[0]->run->seen().ends_with(saved_line)) << callers[0]->run->seen();
  for (int i : {1, 2})
    EXPECT_TRUE(callers[i]->run->seen().ends_with(saved_line)) << callers[i]->run->seen();
  EXPECT_BYTES(read_file(wall), "owner 2\nowner 1\nold\n");
  EXPECT_EQ(names_in(walls.path()), std::vector<std::string>{"wall"});
}

// A waiter whose copy another save marked saved in the instant before it
// gets the lock ends there, saved: it neither clears nor settles anything.
TEST(Group, AWaiterSavedAsItGetsTheLockEndsThere) {
  Scratch walls;
  const fs::path wall = walls / "wall";
  write_file(wall, "old\n");
  const std::string left = ".wall.scrivet-abc123";  // unlocked: a killed save's
  write_file(walls / left, "left\n");
  Caller waiter("waiter\n", wall);
  {
    WallLock lock(wall);
    waiter.start();
    ASSERT_TRUE(soon([&] { return copies(walls.path(), 'q').size() == 1; }))
        << listed(names_in(walls.path()));
    std::string saved = copies(walls.path(), 'q')[0];
    saved[saved.find(".scrivet-q") + 9] = 's';
    fs::rename(walls / copies(walls.path(), 'q')[0], walls / saved);
  }
  EXPECT_EQ(waiter.run->finish(), 0);
  EXPECT_TRUE(waiter.run->seen().ends_with(saved_line)) << waiter.run->seen();
  EXPECT_BYTES(read_file(wall), "old\n");
  EXPECT_EQ(names_in(walls.path()), (std::vector<std::string>{left, "wall"}));
}

}  // namespace
