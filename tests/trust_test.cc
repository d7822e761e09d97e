// Only those who may write a wall change what its saves do. Names that
// another user makes beside the wall (a waiting copy, a saved name, a
// mark, a record's lock, a leftover's name) put nothing on the wall, change
// no message, hold no save up and are never removed; what waits beside the
// wall is readable exactly as the wall is. The users are made up: A owns
// the wall, B may only make files in the directory, C may only read.
#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "harness.h"

using namespace std::string_literals;

namespace {

const uid_t user_a = 65534, user_b = 65533, user_c = 65532;
const gid_t board = 65530;
const std::string saved_line = "\n  [inserting, purging, saved!]\r\n";

// The names beside the wall of the kind KIND ('q', 't', 's', 'r', 'o').
std::vector<std::string> queue_names(const fs::path &dir, char kind) {
  std::vector<std::string> found;
  for (const std::string &name : names_in(dir))
    if (name.starts_with(".wall.scrivet-"s + kind)) found.push_back(name);
  return found;
}

// How many processes wait for a lock on PATH.
size_t waiters_on(const fs::path &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  size_t n = 0;
  for (std::string line; std::getline(locks, line);)
    n += line.find("->") != std::string::npos && line.find(inode) != std::string::npos;
  return n;
}

bool stopped(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
}

// A saver run as UID, with GROUPS besides its own group UID.
Options as(uid_t uid, const std::string &groups = "") {
  Options o{
      .wrapper = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid)}};
  o.wrapper.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
  return o;
}

Options traced(const std::string &inject) {
  return {.wrapper = {"strace", "-f", "-o", "/dev/null", "-e", "inject=" + inject}};
}

struct Caller {
  Caller(const std::string &entry, const fs::path &wall, const Options &options = {}, uid_t uid = 0)
      : entry(entry), wall(wall), options(options) {
    write_file(home / "graffiti", entry);
    if (uid) {
      EXPECT_EQ(::chown(home.path().c_str(), uid, uid), 0);
      EXPECT_EQ(::chown((home / "graffiti").c_str(), uid, uid), 0);
    }
  }
  void start() {
    run = std::make_unique<Session>(home.path(), std::vector<std::string>{wall.string()}, options);
    run->type("s");
  }
  bool saved() { return run->finish() == 0 && run->seen().ends_with(saved_line); }
  Scratch home;
  std::string entry;
  fs::path wall;
  Options options;
  std::unique_ptr<Session> run;
};

// While a lock held here keeps the wall, WAITER queues and is stopped, then
// HOLDER queues: once the lock goes, the holder is the one that takes.
testing::AssertionResult queue_behind_lock(Caller &waiter, Caller &holder, const fs::path &wall) {
  const fs::path dir = wall.parent_path();
  WallLock lock(wall);
  waiter.start();
  if (!soon([&] { return queue_names(dir, 'q').size() == 1; }))
    return testing::AssertionFailure() << "the waiter did not queue: " << listed(names_in(dir));
  ::kill(waiter.run->pid(), SIGSTOP);
  if (!soon([&] { return stopped(waiter.run->pid()); }))
    return testing::AssertionFailure() << "the waiter did not stop";
  holder.start();
  if (!soon([&] { return queue_names(dir, 'q').size() == 2; }))
    return testing::AssertionFailure() << "the holder did not queue: " << listed(names_in(dir));
  return testing::AssertionSuccess();
}

// A save run to its end; whether it said saved.
bool save(const fs::path &wall, const std::string &entry, const Options &options = {},
          uid_t uid = 0) {
  Caller c(entry, wall, options, uid);
  c.start();
  const bool saved = c.saved();
  EXPECT_TRUE(saved) << entry << c.run->seen();
  return saved;
}

// A file of the queue's forms, owned by UID, with BYTES; KEY made up.
fs::path plant(const fs::path &dir, const std::string &name, uid_t uid,
               const std::string &bytes = "") {
  const fs::path path = dir / name;
  write_file(path, bytes);
  EXPECT_EQ(::chown(path.c_str(), uid, uid), 0);
  return path;
}

// Holds a lock of TYPE on PATH, taken by a process of the user UID, which
// opens it for reading only where TYPE is a read lock; let go when gone.
class HeldBy {
 public:
  HeldBy(const fs::path &path, uid_t uid, short type) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if ((uid && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)))
        ::_exit(1);
      const int fd = ::open(path.c_str(), type == F_RDLCK ? O_RDONLY : O_RDWR);
      struct flock lock {};
      lock.l_type = type;
      if (fd < 0 || ::fcntl(fd, F_OFD_SETLKW, &lock) != 0) ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    held_ = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~HeldBy() { release(); }
  HeldBy(const HeldBy &) = delete;
  HeldBy &operator=(const HeldBy &) = delete;
  bool held() const { return held_; }
  void release() {
    if (pid_ <= 0) return;
    send_signal(pid_, SIGKILL);
    wait_status(pid_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// Whether the user UID, of the group GID alone, can read PATH.
bool reads(uid_t uid, gid_t gid, const fs::path &path) {
  return shell("setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) +
               " --clear-groups cat '" + path.string() + "' >/dev/null 2>&1")
      .ok();
}

// Whether PATH's ACL, where it has one, is one a file system takes: one
// entry for each user and group (this kernel's takes twins too).
bool valid_acl(const fs::path &path) {
  acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (!acl) return errno == ENOTSUP;
  const bool valid = ::acl_valid(acl) == 0;
  ::acl_free(acl);
  return valid;
}

// A directory for walls, of MODE, owned by UID and group GID, with a wall
// "old" of WALL_MODE owned by A and the group WALL_GROUP.
struct Walls {
  Walls(mode_t mode, uid_t uid, gid_t gid, mode_t wall_mode = 0644, gid_t wall_group = user_a,
        const fs::path &parent = fs::temp_directory_path())
      : dir(parent) {
    write_file(wall, "old\n");
    EXPECT_EQ(::chown(dir.path().c_str(), uid, gid), 0);
    EXPECT_EQ(::chmod(dir.path().c_str(), mode), 0);
    EXPECT_EQ(::chown(wall.c_str(), user_a, wall_group), 0);
    EXPECT_EQ(::chmod(wall.c_str(), wall_mode), 0);
  }
  Scratch dir;
  fs::path wall = dir / "wall";
};

const std::string key1 = "18f49dedaaab8257qm0nr5", key2 = "18f49dedaaab8258qm0nr6",
                  group1 = "18f49dedb04ef1baguwy0s";

// Whether these tests can run here: as root, with setpriv and strace.
#define NEEDS_USERS()                                                               \
  do {                                                                              \
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);                                  \
    if (::geteuid() != 0) GTEST_SKIP() << "skipped: needs root to run other users"; \
    if (!have_program("setpriv")) GTEST_SKIP() << "skipped: no setpriv here";       \
    if (!have_program("strace")) GTEST_SKIP() << "skipped: no strace here";         \
  } while (0)

// B's waiting copy, locked as a waiter's, beside a wall B may not write:
// in a sticky directory of root's or of A's, and in A's own directory where
// the file got there without B (a link, a chown): never put on the wall.
TEST(Trust, AnotherUsersCopyNeverGoesOnAWallTheyMayNotWrite) {
  NEEDS_USERS();
  struct Case {
    const char *where;
    mode_t dir_mode;
    uid_t dir_owner, saver;
  };
  const Case cases[] = {
      {"root saves in root's sticky directory", 01777, 0, 0},
      {"A saves in A's sticky directory", 01777, user_a, user_a},
      {"root saves in A's sticky directory", 01777, user_a, 0},
      {"root saves in A's own directory", 0755, user_a, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.where);
    Walls walls(c.dir_mode, c.dir_owner, c.dir_owner);
    const fs::path copy = plant(walls.dir.path(), ".wall.scrivet-q" + key1, user_b, "B's text\n");
    HeldBy waiter(copy, user_b, F_WRLCK);
    ASSERT_TRUE(waiter.held());
    save(walls.wall, "saver's\n", c.saver ? as(c.saver) : Options{}, c.saver);
    EXPECT_BYTES(read_file(walls.wall), "saver's\nold\n");
    EXPECT_BYTES(read_file(copy), "B's text\n");
  }
}

// B makes the saved name of each waiting copy first. In a sticky directory
// B can; in A's own directory only A and root can (here root does): the
// group still ends, every run says saved, each entry is on once, and the
// next save leaves nothing of the savers' own.
TEST(Trust, ASavedNameMadeFirstStallsNoGroup) {
  NEEDS_USERS();
  struct Case {
    const char *where;
    mode_t dir_mode;
    uid_t planter;
  };
  const Case cases[] = {{"B in A's sticky directory", 01777, user_b},
                        {"root in A's own directory", 0755, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.where);
    Walls walls(c.dir_mode, user_a, user_a);
    const fs::path &dir = walls.dir.path();
    std::vector<std::unique_ptr<Caller>> callers;
    // Slow to flush its new wall, so that the planter is in time.
    Options slow = traced("fsync:delay_enter=300000:when=1");
    const Options a = as(user_a);
    slow.wrapper.insert(slow.wrapper.end(), a.wrapper.begin(), a.wrapper.end());
    for (int i = 0; i < 3; ++i)
      callers.push_back(
          std::make_unique<Caller>("A " + std::to_string(i) + "\n", walls.wall, slow, user_a));
    // The saved name of each copy that the holder takes, made as soon as
    // the copy is taken, before the holder can give it.
    std::atomic<bool> done = false;
    std::thread planter([&] {
      for (; !done; std::this_thread::sleep_for(std::chrono::milliseconds(1)))
        for (const std::string &t : queue_names(dir, 't'))
          if (!fs::exists(dir / (".wall.scrivet-s" + t.substr(15, 22))))
            plant(dir, ".wall.scrivet-s" + t.substr(15, 22), c.planter);
    });
    {
      WallLock lock(walls.wall);
      for (size_t i = 0; i < callers.size(); ++i) {
        callers[i]->start();
        ASSERT_TRUE(soon([&] { return waiters_on(walls.wall) == i + 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    for (auto &caller : callers) EXPECT_TRUE(caller->saved()) << caller->run->seen();
    done = true;
    planter.join();
    const std::string now = read_file(walls.wall);
    for (auto &caller : callers) EXPECT_EQ(times_in(now, caller->entry), 1) << now;
    save(walls.wall, "next\n", as(user_a), user_a);
    std::vector<std::string> left;  // but B's own files, which no save of A's may remove
    for (const std::string &name : names_in(dir)) {
      struct stat st;
      if (name != "wall" && ::stat((dir / name).c_str(), &st) == 0 && st.st_uid != user_b)
        left.push_back(name);
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << listed(names_in(dir));
  }
}

// A holder killed after it took two copies, before its replace; a mark
// that says the group is on the wall, made by B in a sticky directory from
// the names it sees, or put in A's own directory by a chown: both waiters
// still end with their entries on the wall once.
TEST(Trust, AForgedMarkLosesNoEntry) {
  NEEDS_USERS();
  struct Case {
    const char *where;
    mode_t dir_mode;
  };
  for (const Case &c :
       {Case{"B in A's sticky directory", 01777}, Case{"A's own directory", 0755}}) {
    SCOPED_TRACE(c.where);
    Walls walls(c.dir_mode, user_a, user_a);
    const fs::path &dir = walls.dir.path();
    std::vector<std::unique_ptr<Caller>> callers;
    callers.push_back(std::make_unique<Caller>("OLD 1\n", walls.wall, as(user_a), user_a));
    callers.push_back(std::make_unique<Caller>("OLD 2\n", walls.wall, as(user_a), user_a));
    Options killed = traced("fsync:signal=SIGKILL:when=1");
    killed.wrapper.insert(killed.wrapper.end(),
                          {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    callers.push_back(std::make_unique<Caller>("FINAL\n", walls.wall, killed, user_a));
    std::atomic<bool> done = false;
    std::thread forger([&] {
      for (; !done; std::this_thread::sleep_for(std::chrono::milliseconds(1)))
        for (const std::string &t : queue_names(dir, 't'))
          if (!fs::exists(dir / (".wall.scrivet-o" + t.substr(15 + 23))))
            plant(dir, ".wall.scrivet-o" + t.substr(15 + 23), user_b);
    });
    {
      WallLock lock(walls.wall);
      for (size_t i = 0; i < 3; ++i) {
        callers[i]->start();
        ASSERT_TRUE(soon([&] { return waiters_on(walls.wall) == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (i == 2) break;  // the holder, once the lock goes
        ::kill(callers[i]->run->pid(), SIGSTOP);
        ASSERT_TRUE(soon([&] { return stopped(callers[i]->run->pid()); }));
        ASSERT_TRUE(soon([&] { return waiters_on(walls.wall) == 0; }));
      }
    }
    callers[2]->run->finish();
    done = true;
    forger.join();
    for (int i : {0, 1}) {
      ::kill(callers[i]->run->pid(), SIGCONT);
      EXPECT_TRUE(callers[i]->saved()) << callers[i]->run->seen();
    }
    save(walls.wall, "next\n", as(user_a), user_a);
    const std::string now = read_file(walls.wall);
    EXPECT_EQ(times_in(now, "OLD 1\n"), 1) << now;
    EXPECT_EQ(times_in(now, "OLD 2\n"), 1) << now;
  }
}

// Thousands of B's files in the queue's forms beside a wall in a directory
// where B may make files: a sticky one, or B's own, whose write bits B may
// set again at any time: a save opens, looks at and removes none of them.
TEST(Trust, NamesNobodyTrustsAreNotLookedAt) {
  NEEDS_USERS();
  struct Case {
    const char *where;
    mode_t dir_mode;
    uid_t dir_owner;
    gid_t dir_group;
  };
  // The board's wall 0664: its group may write it, B is not in the group.
  const Case cases[] = {{"root's sticky directory", 01777, 0, 0},
                        {"B's board directory without B's write bit", 0575, user_b, board}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.where);
    Walls walls(c.dir_mode, c.dir_owner, c.dir_group, 0664, board);
    const fs::path &dir = walls.dir.path();
    for (int i = 0; i < 1000; ++i) {
      char key[32];
      std::snprintf(key, sizeof key, "%016xabcdef", i);
      for (const std::string kind : {"q", "s", "o"})
        plant(dir, ".wall.scrivet-" + kind + key, user_b);
      plant(dir, ".wall.scrivet-t"s + key + "-" + group1, user_b);
      plant(dir, ".wall.scrivet-r"s + key + "-0000000000000004", user_b, "old\n");
    }
    Scratch logs;
    const fs::path log = logs / "trace";
    Options o{.wrapper = {"strace", "-f", "-e", "trace=%file,%desc", "-o", log.string()}};
    save(walls.wall, "root's\n", o);
    EXPECT_BYTES(read_file(walls.wall), "root's\nold\n");
    // Every planted name has these letters, which the save's own names lack.
    EXPECT_EQ(times_in(read_file(log), "abcdef"), 0) << "the save looked at the names";
    EXPECT_EQ(names_in(dir).size(), 5001u);
  }
}

// A reader's lock on a killed holder's record (here C's, outside the
// board's group, on the board's wall) is no live save's: the next save
// settles the group, and the waiter's entry is on once.
TEST(Trust, AReadersLockOnARecordIsNoSaves) {
  NEEDS_USERS();
  Walls walls(02775, 0, board, 0664, board);
  const fs::path &dir = walls.dir.path();
  Caller waiter("waiter\n", walls.wall);
  Caller holder("holder\n", walls.wall, traced("fsync:signal=SIGKILL:when=2"));
  ASSERT_TRUE(queue_behind_lock(waiter, holder, walls.wall));
  holder.run->finish();  // killed before the directory's flush: the group is on the wall
  ASSERT_EQ(queue_names(dir, 'r').size(), 1u) << listed(names_in(dir));
  HeldBy reader(dir / queue_names(dir, 'r')[0], user_c, F_RDLCK);
  ASSERT_TRUE(reader.held());
  save(walls.wall, "next\n");
  reader.release();
  ::kill(waiter.run->pid(), SIGCONT);
  EXPECT_TRUE(waiter.saved()) << waiter.run->seen();
  save(walls.wall, "last\n");
  const std::string now = read_file(walls.wall);
  EXPECT_EQ(times_in(now, "waiter\n"), 1) << now;
  EXPECT_BYTES(now, "last\nnext\nholder\nwaiter\nold\n");
}

// A reader holds the wall while a killed holder's copy is taken: the
// waiter is told the truth within the reader's bound. Killed before its
// new wall was whole, the copy comes back and Q gives the save up; killed
// once its group was on the wall, the waiter says saved at once.
TEST(Trust, AReaderOfTheWallHoldsNoTakenCopyLonger) {
  NEEDS_USERS();
  struct Case {
    const char *when;
    std::string inject;
    bool on_wall;
  };
  const Case cases[] = {{"before its new wall is whole", "fsync:signal=SIGKILL:when=1", false},
                        {"before the directory's flush", "fsync:signal=SIGKILL:when=2", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.when);
    Walls walls(0755, 0, 0, 0644, 0);
    const fs::path &dir = walls.dir.path();
    Caller waiter("waiter\n", walls.wall);
    Caller holder("holder\n", walls.wall, traced(c.inject));
    ASSERT_TRUE(queue_behind_lock(waiter, holder, walls.wall));
    holder.run->finish();
    ASSERT_EQ(queue_names(dir, 't').size(), 1u) << listed(names_in(dir));
    HeldBy reader(walls.wall, user_c, F_RDLCK);  // for longer than any test waits
    ASSERT_TRUE(reader.held());
    ::kill(waiter.run->pid(), SIGCONT);
    if (c.on_wall) {
      EXPECT_TRUE(waiter.saved()) << waiter.run->seen();
      EXPECT_BYTES(read_file(walls.wall), "holder\nwaiter\nold\n");
    } else {
      ASSERT_TRUE(soon([&] { return queue_names(dir, 'q').size() == 1; })) << listed(names_in(dir));
      waiter.run->type("q");
      EXPECT_EQ(waiter.run->finish(), 0);
      EXPECT_TRUE(waiter.run->seen().ends_with("cancelled!]\r\n  Entry cancelled\r\n"))
          << waiter.run->seen();
      EXPECT_BYTES(read_file(walls.wall), "old\n");
    }
  }
}

// A directory that lets others in while a killed holder's copy is taken:
// saves there no longer look at the queue, so the waiter settles its own
// copy. Saved where the wall still begins with its group; where another
// save put its entry on top meanwhile, whether the entry is on cannot be
// told, and the waiter says so, its entry on the wall once.
TEST(Trust, AWaiterSettlesItsOwnCopyWhereTheDirectoryLetOthersIn) {
  NEEDS_USERS();
  for (const bool on_top : {false, true}) {
    SCOPED_TRACE(on_top ? "another save on top meanwhile" : "the wall as the killed save left it");
    Walls walls(0755, 0, 0, 0644, 0);
    const fs::path &dir = walls.dir.path();
    Caller waiter("waiter\n", walls.wall);
    Caller holder("holder\n", walls.wall, traced("fsync:signal=SIGKILL:when=2"));
    ASSERT_TRUE(queue_behind_lock(waiter, holder, walls.wall));
    holder.run->finish();  // killed before the directory's flush: the group is on the wall
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    if (on_top) save(walls.wall, "on top\n");
    ::kill(waiter.run->pid(), SIGCONT);
    if (on_top) {
      EXPECT_EQ(waiter.run->finish(), 0);
      EXPECT_TRUE(
          waiter.run->seen().ends_with("Entry not saved: cannot tell whether the entry "
                                       "went on " +
                                       walls.wall.string() +
                                       ": a killed save had it, and others may have "
                                       "saved since\r\n"))
          << waiter.run->seen();
      EXPECT_BYTES(read_file(walls.wall), "on top\nholder\nwaiter\nold\n");
    } else {
      EXPECT_TRUE(waiter.saved()) << waiter.run->seen();
      EXPECT_BYTES(read_file(walls.wall), "holder\nwaiter\nold\n");
    }
  }
}

// A btrfs image mounted without ACLs through a loop device (this kernel's
// ext4 has no noacl), in a mount namespace of this process's own: no
// namespace that another program makes copies the mount and keeps it alive,
// and the umount at the end, or the namespace's end, lets the device go.
class VolumeWithoutAcls : public Volume {
 public:
  VolumeWithoutAcls() {
    const std::string image = (dir_ / "image").string(), mount = path().string();
    ::chmod(dir_.path().c_str(), 0755);  // for the made-up users to reach the walls
    if (!have_program("mkfs.btrfs"))
      why_not_ = "no mkfs.btrfs here (btrfs-progs)";
    else if (::access("/dev/loop-control", F_OK) != 0)
      why_not_ = "no loop devices here";
    else if (::unshare(CLONE_NEWNS) != 0 ||
             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      why_not_ = "cannot make a mount namespace";
    else if (sh("truncate -s 128M " + image + " && mkfs.btrfs -q " + image + " >/dev/null 2>&1"))
      why_not_ = "mkfs.btrfs failed";
    else if (sh("mount -o loop,noacl " + image + " " + mount + " >/dev/null 2>&1"))
      why_not_ = "cannot mount btrfs with -o loop,noacl";
    else
      mounted_ = true;
  }
  ~VolumeWithoutAcls() {
    if (mounted_) sh("umount " + path().string() + " || umount -l " + path().string());
  }
};

// What waits beside the wall (copy and record) is readable by those who
// may read the wall and no one more: C, of A's own group, neither reads
// the copies of a wall that only the board's group may read, nor those of
// a wall whose ACL keeps C out; D, of the board, reads where the wall lets
// the board read; A, the wall's owner, where A's own entry lets A. A user
// or group that the copy names twice gets one entry, which grants as the
// wall does. Without ACLs, a copy that would need one is its owner's alone.
TEST(Trust, WaitingEntriesAreReadableAsTheWallIs) {
  NEEDS_USERS();
  const uid_t user_d = 65531;
  struct Case {
    const char *wall;
    mode_t mode;
    gid_t group;
    const char *acl;  // or none
    bool d_reads;
    bool a_reads = true;
    uid_t saver = user_a;
    std::string groups = std::to_string(board);  // the saver's, besides its own
    bool without_acls = false;
  };
  const Case cases[] = {
      {"0640 of the board's group", 0640, board, nullptr, true},
      {"0644 with an entry user:C:---", 0644, user_a, "u::rw-,g::r--,o::r--,m::r--,u:65532:---",
       true},
      // No entry of the copy grants read but the owner's and others': its
      // mask must still read, or Linux goes by the other bits and lets C in.
      {"0624 of the board's group, which only writes, with user:C:---", 0624, board,
       "u::rw-,u:65532:---,g::-w-,m::rw-,o::r--", false},
      // A may not give its copy the board: the copy names the board twice.
      {"of the board's group, g::--- but g:65530:r--, saved by A outside the board", 0644, board,
       "u::rw-,u:65532:---,u:65533:r--,g::---,g:65530:r--,m::r--,o::r--", true, true, user_a, ""},
      // Root's copy names A twice: A's own entry decides, as on the wall.
      {"not for its owner A but by u:65534:r--, saved by root", 0240, board,
       "u::-w-,u:65534:r--,g::r--,m::r--,o::---", true, false, 0, ""},
      {"0640 of the board's group without ACLs, saved by root", 0640, board, nullptr, false, false,
       0, "", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.wall);
    std::optional<VolumeWithoutAcls> volume;
    if (c.without_acls && !volume.emplace().why_not().empty())
      GTEST_SKIP() << "skipped: " << volume->why_not();
    Walls walls(0755, user_a, user_a, c.mode, c.group,
                volume ? volume->path() : fs::temp_directory_path());
    const fs::path &dir = walls.dir.path();
    if (c.acl) {
      acl_t acl = ::acl_from_text(c.acl);
      ASSERT_NE(acl, nullptr);
      ASSERT_EQ(::acl_set_file(walls.wall.c_str(), ACL_TYPE_ACCESS, acl), 0);
      ::acl_free(acl);
    }
    const Options saver = as(c.saver, c.groups);
    Caller waiter("waiter\n", walls.wall, saver, c.saver);
    Options slow = traced("fsync:delay_enter=3000000:when=1");
    slow.wrapper.insert(slow.wrapper.end(), saver.wrapper.begin(), saver.wrapper.end());
    Caller holder("holder\n", walls.wall, slow, c.saver);
    {
      WallLock lock(walls.wall);
      waiter.start();
      ASSERT_TRUE(soon([&] { return queue_names(dir, 'q').size() == 1; }));
      const fs::path copy = dir / queue_names(dir, 'q')[0];
      EXPECT_FALSE(reads(user_c, user_a, copy));
      EXPECT_EQ(reads(user_d, board, copy), c.d_reads);
      EXPECT_EQ(reads(user_a, user_a, copy), c.a_reads);
      EXPECT_TRUE(valid_acl(copy));
      ::kill(waiter.run->pid(), SIGSTOP);
      ASSERT_TRUE(soon([&] { return stopped(waiter.run->pid()); }));
      holder.start();
      ASSERT_TRUE(soon([&] { return queue_names(dir, 'q').size() == 2; }));
    }
    // The holder took the copy and made its record, and waits in its flush.
    ASSERT_TRUE(soon([&] { return queue_names(dir, 't').size() == 1; })) << listed(names_in(dir));
    ASSERT_EQ(queue_names(dir, 'r').size(), 1u) << listed(names_in(dir));
    EXPECT_FALSE(reads(user_c, user_a, dir / queue_names(dir, 'r')[0]));
    EXPECT_TRUE(valid_acl(dir / queue_names(dir, 'r')[0]));
    EXPECT_FALSE(reads(user_c, user_a, dir / queue_names(dir, 't')[0]));
    EXPECT_TRUE(holder.saved()) << holder.run->seen();
    ::kill(waiter.run->pid(), SIGCONT);
    EXPECT_TRUE(waiter.saved()) << waiter.run->seen();
    EXPECT_BYTES(read_file(walls.wall), "holder\nwaiter\nold\n");
  }
}

// A file named like a killed save's new wall, made by B, who may not write
// the wall: a save by root removes it neither in a sticky directory nor in
// the board's. Root's own of that form, a killed save's, it removes (in the
// sticky directory it looks only at the name a save gives first); a link
// there to another's file it leaves.
TEST(Trust, ACleanUpRemovesOnlyWhatASaveMade) {
  NEEDS_USERS();
  struct Case {
    const char *where;
    mode_t mode;
    gid_t group;
  };
  for (const Case &c : {Case{"a sticky directory", 01777, 0}, Case{"the board's", 02775, board}}) {
    SCOPED_TRACE(c.where);
    Walls walls(c.mode, 0, c.group, 0664, board);
    const fs::path &dir = walls.dir.path();
    const fs::path theirs = plant(dir, ".wall.scrivet-abcdef", user_b, "B's\n");
    const fs::path held_name_theirs = plant(dir, ".wall.scrivet-000000", user_b, "B's too\n");
    save(walls.wall, "root's\n");
    EXPECT_BYTES(read_file(walls.wall), "root's\nold\n");
    EXPECT_BYTES(read_file(theirs), "B's\n");
    EXPECT_BYTES(read_file(held_name_theirs), "B's too\n");
    ASSERT_EQ(::unlink(held_name_theirs.c_str()), 0);
    plant(dir, ".wall.scrivet-000000", 0, "a killed save's\n");
    save(walls.wall, "root's again\n");
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{".wall.scrivet-abcdef", "wall"}));
    // A link that B makes there to a file of root's is B's name: it stays.
    const fs::path roots = plant(dir, "root's file", 0, "root's file\n");
    ASSERT_EQ(::link(roots.c_str(), (dir / ".wall.scrivet-000000").c_str()), 0);
    save(walls.wall, "root's last\n");
    EXPECT_BYTES(read_file(dir / ".wall.scrivet-000000"), "root's file\n");
  }
}

// In a directory of the board's group that B may write, B puts its own file
// under the name a save gives its new wall first, in the instant before the
// save exchanges that name with the wall's: B's file never becomes the wall
// nor the old wall goes, and the save that starts over puts its entry on.
TEST(Trust, AFileSwappedUnderTheHiddenNameNeverBecomesTheWall) {
  NEEDS_USERS();
  Walls walls(0775, user_a, board);
  const fs::path &dir = walls.dir.path();
  const fs::path bs = plant(dir, ".b", user_b, "B's text\n");
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  std::atomic<bool> swapped = false;
  std::thread b([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!swapped && std::chrono::steady_clock::now() < end)
      swapped = ::renameat2(dir_fd, ".b", dir_fd, ".wall.scrivet-000000", RENAME_EXCHANGE) == 0;
  });
  // The exchange waits a moment, so that B's comes first.
  Options o = traced("renameat2:delay_enter=1000000:when=1");
  for (const std::string &arg : as(user_a).wrapper) o.wrapper.push_back(arg);
  save(walls.wall, "A's\n", o, user_a);
  b.join();
  ::close(dir_fd);
  EXPECT_TRUE(swapped);
  EXPECT_BYTES(read_file(walls.wall), "A's\nold\n");
  EXPECT_BYTES(read_file(dir / ".wall.scrivet-000000"), "B's text\n");
}

}  // namespace
