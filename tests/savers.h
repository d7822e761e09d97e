// Rounds of savers on several clients of one shared file system at once,
// each a caller of its own, some of them killed at random instants, and the
// checks of the wall they leave: every entry whose run said it was saved on
// it exactly once, every run that was not killed saved, the old wall's bytes
// whole behind the entries. And the set-up that the tests of such file
// systems share.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

struct Saver {
  int mount = 0, round = 0, number = 0;
  std::string mount_name;  // as failure messages name its mount
  std::string entry;
  fs::path dir;
  std::unique_ptr<Session> run;
  int kill_at_ms = -1;  // -1: left alone
  bool lists = false, killed = false, hung = false, done = false;
  int status = -1;
  std::string out, hang;  // hang: what is known of a run that hung

  std::string who() const;
};

// How a round's savers are made.
struct Round {
  int per_mount = 1;
  int kill_one_in = 2;
  int kill_window_ms = 1000;  // kills fall at random in this time after the start
  int list_one_in = 0;        // savers that list their entry before they save; 0: none
};

// Round ROUND's savers on MOUNTS, each in a directory of its own below
// CALLERS, with its entry as its graffiti; NAME_OF names a mount.
std::vector<Saver> make_savers(const Round &plan, int round, const std::vector<int> &mounts,
                               const fs::path &callers, std::mt19937 &random,
                               const std::function<std::string(int)> &name_of);
// Starts SAVERS on the wall WALL_ON gives for each one's mount, their
// output to a file in their directories.
void start_savers(std::vector<Saver> &savers, const std::function<fs::path(int)> &wall_on);
// Waits for every saver, killing those whose time after START has come. One
// that runs HANG_MS is a hang, killed too, with what WHY_HUNG (where given)
// says of it. False when some had not ended by GIVE_UP_MS all the same.
bool reap(std::vector<Saver> &savers, std::chrono::steady_clock::time_point start, int hang_ms,
          int give_up_ms, const std::function<std::string(const Saver &)> &why_hung = {});
// Waits for the savers still running (after a give-up, once what held them
// is cut off), reads what each wrote, and moves them all to ALL.
void settle(std::vector<Saver> &savers, std::vector<Saver> &all);

// Saves one more entry to the wall at SAVE_TO, which also clears what
// killed saves left, and checks the wall as SEEN_IN/wall holds it then
// against OLD, the wall before the savers, and ALL the savers' runs; and
// that nothing but the wall is left in SEEN_IN. Prints a tally of the runs,
// headed LABEL, for each group GROUP_OF puts them in.
void check_after_a_last_save(const fs::path &save_to, const fs::path &seen_in,
                             const std::string &old, const std::vector<Saver> &all,
                             const std::string &label,
                             const std::function<std::string(const Saver &)> &group_of);

// Why the tests of a shared file system cannot run here, or empty: they need
// root, /dev/fuse and TOOLS (which come in PACKAGES). Puts the system
// directories, where such tools live, on the PATH.
std::string cannot_run_here(const std::vector<std::string> &tools, const std::string &packages);
// Waits for the machine-wide lock at PATH, held then by FD until it is
// closed; empty, or what failed.
std::string take_turn(const char *path, int &fd);
// Ends every request that waits on the FUSE mount of device DEV, and every
// later one (the kernel answers them with ENOTCONN): for a client that
// stopped answering, which would hold its callers for good, a kill or not.
// Mounts the FUSE control file system where it is not, and says so in
// MOUNTED_CONTROL then.
void abort_fuse(dev_t dev, bool &mounted_control);
// Unmounts DIR, lazily where it is busy.
void unmount(const fs::path &dir);
// Ends PID, which need be no child of ours: SIGTERM, then SIGKILL after
// TENTHS tenths of a second; only while its command line names MARK. The
// pid of a process gone long since may be another's by now, which is left
// alone.
void stop(pid_t pid, int tenths, const std::string &mark);
