/*
 * Runs many savers against a shared wall at once and then accounts for every one of them. One
 * vector of Saver records carries the state through a round: make_savers sets the entries,
 * directories and kill times, start_savers adds the sessions, reap watches and kills from a single
 * polling loop, and settle collects output and moves the records into a list spanning rounds.
 * check_after_a_last_save compares that list with the wall, matching runs to lines by entry text,
 * so entries must be distinct. The remaining functions are independent helpers for locking,
 * mounting and ending processes.
 */
#include "savers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

std::string Saver::who() const {
  return mount_name + ", round " + std::to_string(round) + ", saver " + std::to_string(number);
}

std::vector<Saver> make_savers(const Round &plan, int round, const std::vector<int> &mounts,
                               const fs::path &callers, std::mt19937 &random,
                               const std::function<std::string(int)> &name_of) {
  std::vector<Saver> savers;
  for (int mount : mounts)
    for (int number = 0; number < plan.per_mount; ++number) {
      Saver s;
      s.mount = mount;
      s.round = round;
      s.number = number;
      s.mount_name = name_of(mount);
      // The final check counts the wall line by line, so an entry has to be exactly one line; a
      // newline in the mount's name would break the match.
      s.entry = "An entry from " + s.who() + ".\n";
      // Round 3, mount 1, number 0 gives "3-1-0". Only this last level is created, so the callers'
      // directory must exist beforehand.
      s.dir = callers /
              (std::to_string(round) + "-" + std::to_string(mount) + "-" + std::to_string(number));
      fs::create_directory(s.dir);
      write_file(s.dir / "graffiti", s.entry);
      // In this order, so that a seed replays the runs it made before.
      if (plan.list_one_in > 0) s.lists = random() % plan.list_one_in == 0;
      // Both divisors must be above zero. With kill_one_in 2 an even draw picks the saver, and a
      // window of 1000 then gives a delay from 0 to 999 ms. The second number is drawn only for a
      // picked saver, so changing either the odds or the order shifts all later draws.
      if (random() % plan.kill_one_in == 0)
        s.kill_at_ms = static_cast<int>(random() % plan.kill_window_ms);
      savers.push_back(std::move(s));
    }
  return savers;
}

void start_savers(std::vector<Saver> &savers, const std::function<fs::path(int)> &wall_on) {
  for (Saver &s : savers) {
    int out = ::open((s.dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A failed assertion returns from this function alone, leaving run null for this saver and
    // those after it. Both reap and settle dereference run, so a caller must not go on to them
    // then.
    ASSERT_GE(out, 0);
    s.run = std::make_unique<Session>(s.dir, std::vector<std::string>{wall_on(s.mount).string()},
                                      Options{.out_fd = out});
    s.run->type(s.lists ? "ls" : "s");
    ::close(out);
  }
}

bool reap(std::vector<Saver> &savers, std::chrono::steady_clock::time_point start, int hang_ms,
          int give_up_ms, const std::function<std::string(const Saver &)> &why_hung) {
  for (size_t left = savers.size(); left > 0;) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    for (Saver &s : savers) {
      if (s.done) continue;
      siginfo_t ended{};  // looked at, and left for the session to collect
      // With WNOHANG, waitid also returns 0 when nothing has ended, leaving si_pid at 0; the
      // comparison with the pid tells the two apart. WNOWAIT keeps the exit status available for
      // finish.
      if (::waitid(P_PID, s.run->pid(), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          ended.si_pid == s.run->pid()) {
        s.done = true;
        s.status = s.run->finish();
        --left;
      } else if (s.kill_at_ms >= 0 && !s.killed && ms >= s.kill_at_ms) {
        // The kill does not count the saver as done; a later pass does that once it sees the
        // process ended. A saver marked killed is never marked hung afterwards, so if it outlives
        // the signal only give_up_ms ends the wait.
        send_signal(s.run->pid(), SIGKILL);
        s.killed = true;
      } else if (!s.hung && !s.killed && ms >= hang_ms) {
        // Asked before the kill, while the stuck process is still there to be examined.
        if (why_hung) s.hang = why_hung(s);
        send_signal(s.run->pid(), SIGKILL);
        s.hung = true;
      }
    }
    if (ms > give_up_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void settle(std::vector<Saver> &savers, std::vector<Saver> &all) {
  for (Saver &s : savers) {
    // reap has already called finish for savers that are done, and their status is kept. The
    // output is read only after this, when the run can write no more.
    if (!s.done) s.status = s.run->finish();
    s.done = true;
    s.out = read_file(s.dir / "out");
    all.push_back(std::move(s));
  }
  savers.clear();
}

void check_after_a_last_save(const fs::path &save_to, const fs::path &seen_in,
                             const std::string &old, const std::vector<Saver> &all,
                             const std::string &label,
                             const std::function<std::string(const Saver &)> &group_of) {
  const std::string last = "The last entry, saved when all the others were done.\n";
  Scratch caller;
  write_file(caller / "graffiti", last);
  Outcome final_save = run_scrivet(caller.path(), {save_to.string()}, "s");
  EXPECT_EQ(final_save.status, 0);
  EXPECT_NE(final_save.out.find(saved_tail), std::string::npos)
      << "the last save failed: " << one_line(final_save.out);

  const std::string wall = read_file(seen_in / "wall");
  EXPECT_TRUE(wall.starts_with(last)) << "the last save's entry is not on top of the wall";
  // Without the old bytes at the end there is no telling where the new entries stop, so nothing is
  // counted and no entry is reported lost.
  const bool whole = wall.size() >= old.size() && wall.ends_with(old);
  EXPECT_TRUE(whole) << "the old wall's " << old.size()
                     << " bytes are not whole at the end of the wall, which has " << wall.size()
                     << " bytes";
  std::map<std::string, int> on_wall;
  if (whole) {
    const size_t end = wall.size() - old.size();
    // With a wall of 1000 bytes and an old one of 600, end is 400; the last entry takes the first
    // 53, leaving 347 bytes of savers' lines. The size test keeps the unsigned end - top from
    // wrapping.
    const size_t top = wall.starts_with(last) && end >= last.size() ? last.size() : 0;
    std::istringstream entries(wall.substr(top, end - top));
    // getline drops the newline, which is put back so that the key equals a saver's entry.
    for (std::string line; std::getline(entries, line);) ++on_wall[line + "\n"];
  }
  std::set<std::string> entries;
  // Killed savers are included, since their entry may rightly be on the wall or not. A torn entry
  // matches none and shows up as foreign.
  for (const Saver &s : all) entries.insert(s.entry);
  std::vector<std::string> foreign;
  for (const auto &[line, count] : on_wall)
    if (!entries.count(line)) foreign.push_back(one_line(line));

  struct Tally {
    int runs = 0, killed = 0, saved = 0, lost = 0, twice = 0, failed = 0, failed_but_there = 0,
        hung = 0;
  };
  std::map<std::string, Tally> tallies;
  std::vector<std::string> hung, lost, twice, failed, failed_but_there;
  for (const Saver &s : all) {
    Tally &t = tallies[group_of(s)];
    const auto at = on_wall.find(s.entry);
    const int count = at == on_wall.end() ? 0 : at->second;
    const bool said_saved = s.out.find(", saved!]") != std::string::npos;
    ++t.runs;
    t.killed += s.killed;
    t.saved += said_saved;
    if (s.hung) {
      ++t.hung;
      hung.push_back(s.hang.empty() ? s.who() : s.hang);
    }
    // A kill is no excuse here: once a run has said saved, its entry must be there.
    if (said_saved && count == 0 && whole) {
      ++t.lost;
      lost.push_back(s.who() + (s.killed ? ", killed after it said saved" : ""));
    }
    if (count > 1) {
      ++t.twice;
      twice.push_back(s.who() + ": " + std::to_string(count) + " times");
    }
    // Exit status 0 without the saved message is a failure, and so is the message with another
    // status. Killed and hung runs are exempt, having been cut short.
    if (!s.killed && !s.hung && (s.status != 0 || !said_saved)) {
      ++t.failed;
      failed.push_back(s.who() + ": exit status " + std::to_string(s.status) + ", output " +
                       one_line(s.out));
      if (count > 0) {
        ++t.failed_but_there;
        failed_but_there.push_back(s.who());
      }
    }
  }
  for (const auto &[group, t] : tallies)
    std::cout << label << (group.empty() ? "" : ", " + group) << ": " << t.runs << " runs, "
              << t.killed << " killed, " << t.saved << " said saved, " << t.lost
              << " of those lost, " << t.twice << " entries twice, " << t.failed << " runs failed ("
              << t.failed_but_there << " of them on the wall all the same), " << t.hung
              << " hung\n";
  EXPECT_TRUE(hung.empty()) << hung.size() << " saves hung:" << listed(hung);
  EXPECT_TRUE(lost.empty()) << lost.size()
                            << " entries said saved but are not on the wall:" << listed(lost);
  EXPECT_TRUE(twice.empty()) << twice.size()
                             << " entries are on the wall more than once:" << listed(twice);
  EXPECT_TRUE(failed.empty()) << failed.size()
                              << " runs that were not killed did not save:" << listed(failed);
  EXPECT_TRUE(failed_but_there.empty())
      << failed_but_there.size()
      << " runs said they failed, but their entry is on the wall:" << listed(failed_but_there);
  EXPECT_TRUE(foreign.empty()) << "lines on the wall that no saver wrote:" << listed(foreign);

  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(seen_in))
    if (entry.path().filename() != "wall") left.push_back(entry.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.size()
                            << " files beside the wall after the last save:" << listed(left);
}

std::string cannot_run_here(const std::vector<std::string> &tools, const std::string &packages) {
  // The system directories go last, so programs already on the PATH keep precedence. The change
  // stays in this process's environment even when a reason is returned.
  const char *path = std::getenv("PATH");
  ::setenv("PATH", (std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin").c_str(), 1);
  if (::geteuid() != 0) return "needs root to mount";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse here";
  for (const std::string &tool : tools)
    if (!have_program(tool)) return "no " + tool + " here (" + packages + ")";
  return {};
}

std::string take_turn(const char *path, int &fd) {
  // Close-on-exec matters because a flock lock lasts until every copy of the descriptor is closed:
  // a program started meanwhile would otherwise keep it held. If only the locking fails, fd is
  // still open and the caller's to close.
  fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
    return std::string("cannot lock ") + path + ": " + std::strerror(errno);
  return {};
}

void abort_fuse(dev_t dev, bool &mounted_control) {
  const fs::path connections = "/sys/fs/fuse/connections";
  // The flag is written only when a mount is tried; otherwise the caller's value stands, so it
  // should start out false.
  if (fs::is_empty(connections))
    mounted_control = sh("mount -t fusectl fusectl " + connections.string()) == 0;
  // Connections are named by the device's minor number: device 0:52 is aborted through "52/abort".
  std::ofstream(connections / std::to_string(minor(dev)) / "abort") << "1";
}

void unmount(const fs::path &dir) {
  // The path reaches the shell unquoted, so it must hold no spaces or shell characters.
  if (sh("umount " + dir.string() + " 2>/dev/null") != 0) sh("umount -l " + dir.string());
}

void stop(pid_t pid, int tenths, const std::string &mark) {
  if (pid <= 0) return;
  // Held by a pidfd, the process looked at is the one signalled, even
  // should its pid go to another meanwhile.
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return;  // gone already
  std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  // Arguments are separated by NUL bytes in /proc; with spaces instead, a mark can span several of
  // them, such as "-f /x".
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  if (cmdline.find(mark) != std::string::npos &&
      ::syscall(SYS_pidfd_send_signal, process, SIGTERM, nullptr, 0) == 0) {
    pollfd ended{process, POLLIN, 0};  // readable once it has ended
    // poll takes milliseconds, so 30 tenths wait 3000 ms. A result of 0 means the time ran out
    // with the process still running.
    if (::poll(&ended, 1, tenths * 100) == 0)
      ::syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0);
  }
  ::close(process);
}
