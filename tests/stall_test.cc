// No caller can hang scrivet or hold up another caller: files that would
// block or never end, outputs that stall or do not block, and stop signals
// wherever the run waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <sstream>

#include "harness.h"

namespace {

TEST(OddFiles, NeitherBlocksNorNeverEnds) {
  struct Case {
    const char *name;
    std::function<void(const Scratch &)> setup;
    const char *keys;
    std::string out;
  };
  // No entry in either, and a line that says why.
  const std::string no_entry = "cannot read graffiti: not a regular file\r\nEntry cancelled\r\n";
  const Case cases[] = {
      {"graffiti a FIFO",
       [](const Scratch &d) { ASSERT_EQ(::mkfifo((d / "graffiti").c_str(), 0600), 0); }, "ls",
       no_entry},
      {"graffiti a link to a device that never ends",
       [](const Scratch &d) { fs::create_symlink("/dev/zero", d / "graffiti"); }, "ls", no_entry},
      {"the wall a FIFO",
       [](const Scratch &d) {
         write_file(d / "graffiti", "entry\n");
         ASSERT_EQ(::mkfifo((d / "wall").c_str(), 0600), 0);
       },
       "s", failed_save("cannot read wall: not a regular file")},
      {"the wall a link to a device",
       [](const Scratch &d) {
         write_file(d / "graffiti", "entry\n");
         fs::create_symlink("/dev/zero", d / "wall");
       },
       "s", failed_save("cannot read /dev/zero: not a regular file")},
  };
  for (const Case &c : cases) {
    Scratch dir;
    c.setup(dir);
    Session run(dir.path(), {"wall"});
    run.type(c.keys);
    EXPECT_EQ(run.finish(), 0) << c.name;
    EXPECT_EQ(run.seen(), c.out) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "graffiti"))) << c.name;
  }
}

// Waits until PID catches SIG, so that a signal sent then is scrivet's to
// handle rather than the default's; false after ten seconds.
bool catches(pid_t pid, int sig) {
  for (int i = 0; i < 1000; ++i) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("SigCgt:") &&
          (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1)
        return true;
    ::usleep(10000);
  }
  return false;
}

// A pipe for scrivet's output that nobody reads and that has room for
// exactly ROOM more bytes, in its one page: the next write past that stalls.
// (A pipe merges small writes into a page that is partly full, so room is
// counted in bytes, not pages.)
struct StalledPipe {
  int read_end = -1, write_end = -1;
  size_t filler = 0;
  explicit StalledPipe(size_t room) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_end = fds[0];
    write_end = fds[1];
    const long page = ::sysconf(_SC_PAGESIZE);
    if (::fcntl(write_end, F_SETPIPE_SZ, page) != page) std::abort();
    filler = static_cast<size_t>(page) - room;
    std::string bytes(filler, 'f');
    if (::write(write_end, bytes.data(), bytes.size()) != static_cast<ssize_t>(filler))
      std::abort();
  }
  ~StalledPipe() {
    ::close(read_end);
    ::close(write_end);
  }
  // The bytes scrivet wrote into it.
  size_t written() const {
    int bytes = -1;
    return ::ioctl(read_end, FIONREAD, &bytes) == 0 ? static_cast<size_t>(bytes) - filler : 0;
  }
};

// Whether the call that /proc/PID/syscall shows PID blocked in ("NR ARG..."
// in hex, or "running") waits for room on standard output and for nothing
// else: a write to it, or a select or poll on it for writing alone.
bool waits_to_write(pid_t pid, const std::string &syscall) {
  std::istringstream fields(syscall);
  long nr = -1;
  unsigned long long a[3] = {};
  if (!(fields >> nr >> std::hex >> a[0] >> a[1] >> a[2])) return false;
  if (nr == SYS_write) return a[0] == STDOUT_FILENO;
  bool select = false, poll = false;
#ifdef SYS_select
  select = select || nr == SYS_select;
#endif
#ifdef SYS_pselect6
  select = select || nr == SYS_pselect6;
#endif
#ifdef SYS_pselect6_time64
  select = select || nr == SYS_pselect6_time64;
#endif
#ifdef SYS_poll
  poll = poll || nr == SYS_poll;
#endif
#ifdef SYS_ppoll
  poll = poll || nr == SYS_ppoll;
#endif
#ifdef SYS_ppoll_time64
  poll = poll || nr == SYS_ppoll_time64;
#endif
  // Descriptors 0 and 1, none to read and some to write: only 1 can be in the write set.
  if (select) return a[0] == STDOUT_FILENO + 1 && a[1] == 0 && a[2] != 0;
  if (!poll || a[1] != 1) return false;
  pollfd p{};
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  const bool read = mem >= 0 && ::pread(mem, &p, sizeof p, static_cast<off_t>(a[0])) == sizeof p;
  if (mem >= 0) ::close(mem);
  return read && p.fd == STDOUT_FILENO && (p.events & POLLOUT) && !(p.events & POLLIN);
}

// Waits up to ten seconds for PID to be blocked waiting for room on OUT,
// into which scrivet has written WRITTEN bytes; on failure, says what was
// seen last.
testing::AssertionResult stalls_on(pid_t pid, const StalledPipe &out, size_t written) {
  std::string syscall;
  for (int i = 0; i < 1000; ++i) {
    syscall = read_file("/proc/" + std::to_string(pid) + "/syscall");
    if (out.written() == written && waits_to_write(pid, syscall))
      return testing::AssertionSuccess();
    ::usleep(10000);
  }
  return testing::AssertionFailure()
         << "not stalled on its output after " << written << " bytes: it wrote " << out.written()
         << ", and is in the call " << syscall;
}

TEST(StalledOutput, HoldsUpNobodyElseAndAStopEndsIt) {
  Scratch walls, stalled_home, home;
  write_file(walls / "one", "old one\n");
  write_file(walls / "two", "old two\n");
  write_file(stalled_home / "graffiti", "stalled entry\n");
  write_file(home / "graffiti", "entry\n");
  // Room for the menu, not for the save's progress.
  StalledPipe out(menu_heading.size() + prompt.size());
  Session stalled(stalled_home.path(), {(walls / "one").string()}, {.out_fd = out.write_end});
  stalled.type("s");
  ASSERT_TRUE(stalls_on(stalled.pid(), out, menu_heading.size() + prompt.size()));

  // A save to another wall in the same directory goes through meanwhile.
  Outcome run = run_scrivet(home.path(), {(walls / "two").string()}, "s");
  EXPECT_TRUE(run.out.ends_with(saved_tail)) << run.out;
  EXPECT_BYTES(read_file(walls / "two"), "entry\nold two\n");

  ASSERT_TRUE(catches(stalled.pid(), SIGTERM));
  send_signal(stalled.pid(), SIGTERM);
  EXPECT_EQ(stalled.finish(), 0) << "a stalled run did not end on SIGTERM";
  EXPECT_BYTES(read_file(walls / "one"), "old one\n")
      << "the stop came while the save waited for room for its progress, before the lock";
  EXPECT_FALSE(fs::exists(stalled_home / "graffiti"));
}

TEST(StalledOutput, AStopEndsARunStalledAtTheMenu) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    Scratch dir;
    write_file(dir / "graffiti", "entry\n");
    StalledPipe out(0);
    Session run(dir.path(), {"wall"}, {.out_fd = out.write_end});
    ASSERT_TRUE(catches(run.pid(), sig));
    ASSERT_TRUE(stalls_on(run.pid(), out, 0)) << strsignal(sig);
    send_signal(run.pid(), sig);
    EXPECT_EQ(run.finish(), 0) << strsignal(sig);
    EXPECT_FALSE(fs::exists(dir / "graffiti")) << strsignal(sig);
  }
}

TEST(NonBlockingOutput, GetsEveryByteOfAListing) {
  Scratch dir;
  std::string entry;
  for (int i = 0; entry.size() < (1 << 20); ++i) entry += "line " + std::to_string(i) + "\n";
  write_file(dir / "graffiti", entry);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(out[1], F_SETFL, O_NONBLOCK), 0);  // as a careless caller leaves it
  Session run(dir.path(), {"wall"}, {.out_fd = out[1]});
  ::close(out[1]);
  run.type("lq");
  ::usleep(200000);  // the pipe fills before anyone reads
  const std::string seen = drain(out[0]);
  EXPECT_EQ(run.finish(), 0);
  EXPECT_NE(seen.find("(^C to cancel)\r\n" + entry + " --- end of text.\r\n"), std::string::npos);
  EXPECT_TRUE(seen.ends_with(quit_tail));
}

// The system call PID is blocked in, once it has been in the same one for a
// while: its number, or -1 after ten seconds of running.
long blocked_in(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  std::string last;
  for (int i = 0, same = 0; i < 200; ++i) {
    std::string now = read_file(path);
    now = now.substr(0, now.find(' '));
    same = now == last && now != "running" ? same + 1 : 0;
    if (same == 2) return std::strtol(now.c_str(), nullptr, 10);
    last = now;
    ::usleep(50000);
  }
  return -1;
}

bool is_wait(long call) {
#ifdef SYS_pselect6_time64
  if (call == SYS_pselect6_time64) return true;
#endif
  return call == SYS_pselect6;
}

// Reads FD in pieces of odd sizes, each after a short pause, up to LIMIT
// bytes or its end.
std::string read_slowly(int fd, size_t limit) {
  static constexpr size_t pieces[] = {1, 4095, 4097, 65537, 333, 8192};
  std::string seen;
  std::string chunk(65537, '\0');
  for (size_t i = 0; seen.size() < limit; ++i) {
    ssize_t n = ::read(fd, chunk.data(), std::min(pieces[i % 6], limit - seen.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    seen.append(chunk.data(), static_cast<size_t>(n));
    ::usleep(100);
  }
  return seen;
}

// A listing into an output whose reader reads slowly and stops half-way:
// scrivet waits for room in its wait, never in a write, and the listing
// arrives whole and exact once the reader goes on; or a stop ends the run.
TEST(StalledOutput, AListingWaitsForASlowReaderAndArrivesWhole) {
  if (read_file("/proc/self/syscall").empty())
    GTEST_SKIP() << "no /proc/PID/syscall here to see where scrivet waits";
  Scratch dir;
  std::string entry;
  for (int i = 0; entry.size() < (1 << 20) + 123; ++i)
    entry += "line " + std::to_string(i) + std::string(i % 97, '.') + "\n";
  const std::string listing = "(^C to cancel)\r\n" + entry + " --- end of text.\r\n";
  // Makes the ends of an output: {read, write}.
  struct Kind {
    const char *name;
    std::function<void(int[2])> make;
  };
  const Kind kinds[] = {{"pipe", [](int fds[2]) { ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0); }},
                        {"non-blocking pipe",
                         [](int fds[2]) {
                           ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
                           ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
                         }},
                        {"named FIFO",
                         [&dir](int fds[2]) {
                           const std::string fifo = dir / "fifo";
                           ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
                           fds[0] = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                           fds[1] = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
                           ASSERT_EQ(::fcntl(fds[0], F_SETFL, 0), 0);
                           ::unlink(fifo.c_str());
                         }},
                        {"socket", [](int fds[2]) {
                           ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
                         }}};
  for (const Kind &kind : kinds) {
    for (bool stop : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (stop ? ", stopped" : ", read on"));
      write_file(dir / "graffiti", entry);
      int out[2] = {-1, -1};
      kind.make(out);
      ASSERT_GE(out[1], 0);
      Session run(dir.path(), {"wall"}, {.out_fd = out[1]});
      ::close(out[1]);
      run.type("lq");
      std::string seen = read_slowly(out[0], 300000);
      ASSERT_EQ(seen.size(), 300000u);
      EXPECT_PRED1(is_wait, blocked_in(run.pid()));
      if (stop) {
        send_signal(run.pid(), SIGTERM);
      } else {
        seen += read_slowly(out[0], std::string::npos);
        EXPECT_NE(seen.find(listing), std::string::npos);
        EXPECT_TRUE(seen.ends_with(quit_tail));
      }
      EXPECT_EQ(run.finish(), 0);
      ::close(out[0]);
    }
  }
}

}  // namespace

namespace {

// An entry made of outcome lines, listed into a pipe that is full, and a
// hang-up while the listing waits for room: a reader that comes back within
// the end's wait gets the run's own last lines; one that never does gets a
// cut output, which the manual's check must not read as saved. The reader
// first takes a part of the listing, so that the cut comes at other places.
TEST(StalledOutput, AHangUpInAListingEndsWithTheRunsOwnLines) {
  if (read_file("/proc/self/syscall").empty())
    GTEST_SKIP() << "no /proc/PID/syscall here to see where scrivet waits";
  for (std::string_view line_end : {"\n", "\r\n"}) {
    for (size_t taken : {0, 70001, 150000}) {
      for (bool reads_on : {true, false}) {
        SCOPED_TRACE(std::string(line_end == "\n" ? "LF" : "CR LF") + ", " + std::to_string(taken) +
                     " bytes read first" + (reads_on ? ", then read on" : ", then never read"));
        Scratch dir;
        std::string entry;
        for (int i = 0; i < 8000; ++i) entry += "  [inserting, purging, saved!]" + s(line_end);
        write_file(dir / "graffiti", entry);
        write_file(dir / "wall", "old\n");
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        Session run(dir.path(), {"wall"}, {.out_fd = out[1]});
        ::close(out[1]);
        ASSERT_TRUE(catches(run.pid(), SIGHUP));
        run.type("l");
        std::string seen = read_slowly(out[0], taken);
        EXPECT_PRED1(is_wait, blocked_in(run.pid()));
        ::kill(run.pid(), SIGHUP);
        if (!reads_on) {
          // Longer than the end waits for room.
          for (int i = 0; i < 1000 && running(run.pid()); ++i) ::usleep(10000);
          EXPECT_FALSE(running(run.pid())) << "still waiting for room after ten seconds";
        }
        seen += drain(out[0]);
        EXPECT_EQ(run.finish(), 0);
        EXPECT_FALSE(told_saved(seen));
        if (reads_on) {
          EXPECT_TRUE(seen.ends_with(" --- end of text.\r\n" + s(prompt) + s(quit_tail)));
        }
        EXPECT_BYTES(read_file(dir / "wall"), "old\n");
      }
    }
  }
}

}  // namespace
