// Programs that take no lock and change the wall while a save is under way:
// no change of theirs is ever undone, and none is told as a save.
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
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"

using namespace std::string_literals;

namespace {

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
      EXPECT_BYTES(read_file(wall), c.bytes) << where;
      EXPECT_EQ(fs::status(wall).permissions(), c.mode) << where;
      char tag[16] = {};
      const ssize_t got = ::getxattr(wall.c_str(), "user.tag", tag, sizeof tag);
      EXPECT_EQ(got < 0 ? std::nullopt : std::optional<std::string>(std::string(tag, got)),
                c.user_tag)
          << where;
      EXPECT_EQ(names_in(walls.path()), std::vector<std::string>{"wall"}) << where;
    }
}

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
        EXPECT_BYTES(now, theirs) << change.name << ":\n" << save.seen();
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
    EXPECT_BYTES(read_file(wall), expected) << "save " << i;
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
      EXPECT_BYTES(read_file(wall), "late\n" + changed) << name;
    } else {
      EXPECT_TRUE(save.seen().ends_with(": it changed while the save read it\r\n")) << name << ":\n"
                                                                                    << save.seen();
      EXPECT_BYTES(read_file(wall), changed) << name;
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
  EXPECT_BYTES(read_file(wall), "entry\nold text\n");
  EXPECT_BYTES(read_file(walls / kept), "old text\n");
  EXPECT_EQ(fs::status(walls / kept).permissions(), fs::perms(0644));

  // The other program's change is no leftover: a later save keeps it.
  write_file(home / "graffiti", "later\n");
  EXPECT_TRUE(run_scrivet(home.path(), {wall.string()}, "s").out.ends_with(saved_tail));
  EXPECT_BYTES(read_file(wall), "later\nentry\nold text\n");
  EXPECT_EQ(names_in(walls.path()), names);
  EXPECT_BYTES(read_file(walls / kept), "old text\n");
}

}  // namespace
