// The platform operations on their own, where a run of the whole program
// cannot reach the case.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "entry.h"
#include "harness.h"
#include "platform/command.h"
#include "platform/copy.h"
#include "platform/fd.h"
#include "platform/output.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/stoppable.h"
#include "platform/waits.h"

namespace {

// The first character of PATH, and whether it could be read.
std::pair<int, bool> first_of(const fs::path &path) {
  int first = 'x';
  const bool read = bool(read_first_char(path.c_str(), first));
  return {first, read};
}

TEST(ReadFirstChar, TextRules) {
  const std::pair<std::string_view, int> cases[] = {
      {"", end_of_file},
      {"\x1a", end_of_file},
      {"\r\r\x1a x", end_of_file},
      {"\r\r\r", end_of_file},
      {"a", 'a'},
      {"\rb", 'b'},
      {"\n", '\n'},
      {"\xff", 255},  // a high byte is a character, not the end
      {{"\0", 1}, 0},
  };
  Scratch dir;
  for (const auto &[bytes, first] : cases) {
    write_file(dir / "f", bytes);
    EXPECT_EQ(first_of(dir / "f"), std::pair(first, true))
        << "file of " << bytes.size() << " bytes";
  }
  std::string many(10000, '\r');
  write_file(dir / "f", many + "z");
  EXPECT_EQ(first_of(dir / "f"), std::pair(int('z'), true));
  // What the size counts is the entry, as the listing and the save take it:
  // a file of the kernel's gives more than its size of 0 says.
  EXPECT_EQ(first_of("/proc/self/status"), std::pair(end_of_file, true));
}

TEST(ReadFirstChar, AFileThatCannotBeReadHasNoFirstCharacterAndSaysWhy) {
  Scratch dir;
  // Not regular files: neither may hold the probe up or feed it forever.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const fs::path &path : {dir / "missing", dir.path(), dir / "fifo", fs::path("/dev/zero")}) {
    int first = 'x';
    Status read = read_first_char(path.c_str(), first);
    EXPECT_EQ(first, end_of_file) << path;
    EXPECT_FALSE(read) << path;
    EXPECT_TRUE(read.reason.starts_with("cannot read " + path.string())) << read.reason;
  }
}

// Runs LINE in DIR, with standard output caught.
std::pair<Status, std::string> run_in(const Scratch &dir, std::string_view line) {
  fs::path here = fs::current_path();
  fs::current_path(dir.path());
  fflush(stdout);
  int saved = ::dup(1);
  int out = ::open("stdout.txt", O_RDWR | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, 1);
  Status status = run_command(line);
  flush_output();
  ::dup2(saved, 1);
  ::close(saved);
  ::close(out);
  std::string shown = read_file(dir / "stdout.txt");
  fs::remove(dir / "stdout.txt");
  fs::current_path(here);
  return {status, shown};
}

TEST(RunCommand, OnlyTypeIsKnown) {
  Scratch dir;
  write_file(dir / "f", "text\r\n\x1a more");
  for (std::string_view line : {"dir", "del f", "cmd /c type f", "typef", "TYPE f", ""}) {
    auto [status, shown] = run_in(dir, line);
    EXPECT_FALSE(status.ok) << line;
    EXPECT_EQ(shown, "Bad command or file name\r\n") << line;
  }
  EXPECT_BYTES(read_file(dir / "f"), "text\r\n\x1a more");
}

TEST(RunCommand, TypeListsBytesAsTheyAreAndOnlyRegularFiles) {
  Scratch dir;
  write_file(dir / "f", "text\r\n\x1a more");
  write_file(dir / "a >>b", "odd name");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"type f", "text\r\n\x1a more"},
      {"type a >>b", "odd name"},  // a name is only a name
      {"type nothing", "File not found - nothing\r\n"},
      // A device would never end; it is refused, and the listing says why.
      {"type /dev/zero", "cannot read /dev/zero: not a regular file\r\n"},
      {"type .", "cannot read .: Is a directory\r\n"},
  };
  for (const auto &[line, shown] : cases) {
    auto [status, out] = run_in(dir, line);
    EXPECT_EQ(status.ok, line == "type f" || line == "type a >>b") << line;
    EXPECT_EQ(out, shown) << line;
  }
  EXPECT_BYTES(read_file(dir / "f"), "text\r\n\x1a more");
}

TEST(RunCommand, TakesCommandLinesUpTo123Characters) {
  Scratch dir;
  for (size_t length : {123, 124}) {
    std::string name(length - 5, 'n');  // "type " + name
    write_file(dir / name, "x");
    auto [status, shown] = run_in(dir, "type " + name);
    EXPECT_EQ(status.ok, length == 123) << length;
    EXPECT_EQ(shown, length == 123 ? "x" : "") << length;
  }
  EXPECT_EQ(run_in(dir, "type " + std::string(121, 'n')).first.reason,
            "command line too long: 126 characters, at most 123");
}

// What a listing of PIECES, one write_output each, sends down a pipe before
// anything follows it, what it sends once the FOOTER follows, and
// write_output's last errno (0 when all went well). In a child of its own:
// the output's state is the run's.
struct Listed {
  std::string before, after;
  int error = 0;
};
Listed listed(const std::vector<std::string> &pieces, std::string_view footer) {
  Listed result;
  for (bool with_footer : {false, true}) {
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      start_output();
      hold_back_trailing_line_break();
      int error = 0;
      for (const std::string &piece : pieces)
        if (!write_output(piece.data(), piece.size())) error = errno;
      if (with_footer) write_text(footer), flush_output();
      ::_exit(error);
    }
    ::close(out[1]);
    (with_footer ? result.after : result.before) = drain(out[0]);
    result.error = wait_status(child);
  }
  return result;
}

// A listing never leaves the output just after a line end that follows the
// entry's text, however the entry ends its line: a reader of a cut output
// would take that line for the output's last. NULs count as nothing, as
// shells drop them.
TEST(WriteOutput, HoldsBackEveryLineEndRightAfterTheEntrysText) {
  using namespace std::string_literals;
  const std::string saved = "  [inserting, purging, saved!]";
  const std::string nuls(PIPE_BUF - 100, '\0');
  const std::string long_line(70000, 'x');
  struct Case {
    const char *label;
    std::vector<std::string> pieces;
    std::string before;  // what goes out before the footer
  };
  const Case cases[] = {
      {"no line end", {"text"}, "text"},
      {"LF", {"text\n"}, "text"},
      {"CR", {"text\r"}, "text"},
      {"CR LF", {saved + "\r\n"}, saved},
      {"LF CR", {saved + "\n\r"}, saved},
      {"CR CR LF", {saved + "\r\r\n"}, saved},
      {"NUL CR LF", {saved + "\0\r\n"s}, saved + "\0"s},
      {"CR LF NUL", {saved + "\r\n\0"s}, saved},
      {"CR NUL LF", {saved + "\r\0\n"s}, saved},
      {"CR LF CR", {saved + "\r\n\r"}, saved},
      {"NULs after the line end", {saved + "\r\n" + nuls}, saved},
      {"a blank line", {"text\n\n"}, "text\n\n"},
      {"CR LF CR LF", {"text\r\n\r\n"}, "text\r\n\r\n"},
      {"a line end of no text", {"\r\n"}, "\r\n"},
      {"NUL CR LF of no text", {"\0\r\n"s}, "\0\r\n"s},
      {"text after the line end", {"a\r\nb"}, "a\r\nb"},
      {"CR LF in two writes", {"text", "\r", "\n"}, "text"},
      {"NUL then CR LF", {saved + "\0"s, "\r\n"}, saved + "\0"s},
      {"a blank line in two writes", {"text\r\n", "\r\n"}, "text\r\n\r\n"},
      {"the next line in the next write", {"text\r\n", "more"}, "text\r\nmore"},
      // Past a pipe's room: no write ends within the line end, and all goes out.
      {"a line end across writes", {long_line + "\n" + nuls + "y"}, long_line + "\n" + nuls + "y"},
  };
  const std::string footer = " --- end of text.\n";
  for (const Case &c : cases) {
    std::string all;
    for (const std::string &piece : c.pieces) all += piece;
    const Listed out = listed(c.pieces, footer);
    EXPECT_BYTES(out.before, c.before) << c.label;
    EXPECT_BYTES(out.after, all + " --- end of text.\r\n") << c.label;
    EXPECT_EQ(out.error, 0) << c.label;
  }
}

// A line end that goes on for more than a write that the output takes whole
// could not be held back: the listing ends where it begins.
TEST(WriteOutput, ALineEndLongerThanOneWriteCutsTheListing) {
  const std::string line_end = "\n" + std::string(PIPE_BUF, '\0');
  const Listed out = listed({"text", line_end + "more"}, "footer\n");
  EXPECT_BYTES(out.before, "text");
  EXPECT_BYTES(out.after, "textfooter\r\n");
  EXPECT_EQ(out.error, EMSGSIZE);
  // The same within one write, after a long text.
  const std::string text(3 * PIPE_BUF + 5, 'x');
  const Listed within = listed({text + line_end + "more"}, "footer\n");
  EXPECT_BYTES(within.before, text);
  EXPECT_BYTES(within.after, text + "footer\r\n");
  EXPECT_EQ(within.error, EMSGSIZE);
  // One byte shorter, and it goes out whole.
  const std::string fits = "\n" + std::string(PIPE_BUF - 2, '\0');
  EXPECT_BYTES(listed({"text", fits + "more"}, "").after, "text" + fits + "more");
  EXPECT_BYTES(listed({text + fits + "more"}, "").after, text + fits + "more");
}

// Bytes that show any shift, loss or doubling.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + i / 4093) % 251);
  return bytes;
}

// The renames that never replace, in DIR: TO_FREE is what the call gives
// onto a free name (0, or ENOTSUP where the file system cannot refuse).
void check_renames_not_over(const fs::path &dir, int to_free) {
  write_file(dir / "a", "from a");
  write_file(dir / "b", "to b");
  Fd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(at);
  EXPECT_EQ(rename_no_replace(at.get(), "a", "b"), EEXIST);  // the kernel looks first
  EXPECT_EQ(rename_if_free(at.get(), "a", "b"), EEXIST);
  EXPECT_BYTES(read_file(dir / "a"), "from a");
  EXPECT_BYTES(read_file(dir / "b"), "to b");
  EXPECT_EQ(rename_no_replace(at.get(), "a", "c"), to_free);
  EXPECT_EQ(rename_if_free(at.get(), to_free ? "a" : "c", "d"), 0);
  EXPECT_EQ(rename_if_free(at.get(), "missing", "e"), ENOENT);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"b", "d"}));
  EXPECT_BYTES(read_file(dir / "d"), "from a");
}

TEST(RenameNotOver, RefusesATakenNameWhereTheFileSystemCan) {
  Scratch dir;
  check_renames_not_over(dir.path(), 0);
}

// FUSE without renames given flags answers EINVAL: told as ENOTSUP, and the
// look first still keeps a taken name.
TEST(RenameNotOver, LooksFirstWhereTheFileSystemCannotRefuse) {
  FatVolume fat;
  if (!fat.why_not().empty()) GTEST_SKIP() << "skipped: " << fat.why_not();
  check_renames_not_over(fat.path(), ENOTSUP);
}

// The writes' size is the file system's block: 128 KiB on most disks, 4 MiB
// on some network file systems; the bytes must come out the same with both.
TEST(CopyData, AppendsExactlyAtEveryOffsetAndSize) {
  Scratch dir;
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, (1 << 20) - 1, 1 << 20, (3 << 20) + 7, 9 << 20};
  const size_t offsets[] = {0, 1, 18, 4095, 4096, 4097, 1 << 20, (4 << 20) + 1};
  for (size_t block : {size_t{0}, size_t{4} << 20}) {
    for (size_t size : sizes) {
      const std::string source = pattern(size);
      write_file(dir / "in", source);
      for (size_t offset : offsets) {
        const std::string head(offset, 'h');
        write_file(dir / "out", head);
        Fd in(::open((dir / "in").c_str(), O_RDONLY));
        Fd out(::open((dir / "out").c_str(), O_WRONLY));
        ASSERT_EQ(::lseek(out.get(), 0, SEEK_END), static_cast<off_t>(offset));
        CopyResult r = copy_to_file(in.get(), out.get(), static_cast<off_t>(size), block);
        EXPECT_EQ(r.fault, CopyResult::none);
        EXPECT_EQ(r.copied, static_cast<off_t>(size));
        EXPECT_TRUE(read_file(dir / "out") == head + source)
            << size << " bytes at offset " << offset << " in blocks of " << block;
      }
    }
  }
}

TEST(CopyData, StopsAtTheLimitOrTheEnd) {
  Scratch dir;
  const std::string source = pattern(3 << 20);
  write_file(dir / "in", source);
  for (off_t limit : {off_t{0}, off_t{5000}, off_t{3 << 20}, off_t{4 << 20}}) {
    write_file(dir / "out", "");
    Fd in(::open((dir / "in").c_str(), O_RDONLY));
    Fd out(::open((dir / "out").c_str(), O_WRONLY));
    CopyResult r = copy_to_file(in.get(), out.get(), limit);
    EXPECT_EQ(r.fault, CopyResult::none);
    size_t expected = std::min<size_t>(limit, source.size());
    EXPECT_EQ(r.copied, static_cast<off_t>(expected)) << limit;
    EXPECT_TRUE(read_file(dir / "out") == source.substr(0, expected)) << limit;
  }
}

// What a save re-reads to tell a file system's flipping times from a write.
TEST(CopyData, SameBytesSeesEveryDifferenceAndAShortFile) {
  Scratch dir;
  const std::string wall = pattern((1 << 20) + 5);
  write_file(dir / "wall", wall);
  struct Case {
    std::string copy;  // the new wall: an entry, then what was copied
    bool same;
  };
  const Case cases[] = {
      {"entry\n" + wall, true},
      {"entry\n" + wall + "more", true},
      {"entry\n" + wall.substr(0, wall.size() - 1) + "!", false},
      {"entry\n!" + wall.substr(1), false},
      {"entry\n" + wall.substr(0, wall.size() - 1), false},
  };
  for (const Case &c : cases) {
    write_file(dir / "copy", c.copy);
    Fd a(::open((dir / "wall").c_str(), O_RDONLY)), b(::open((dir / "copy").c_str(), O_RDONLY));
    EXPECT_EQ(same_bytes(a.get(), 0, b.get(), 6, static_cast<off_t>(wall.size())), c.same)
        << c.copy.size() << " bytes";
  }
}

TEST(CopyData, ReportsAFullDiskOnTheWritingSide) {
  Scratch dir;
  write_file(dir / "f", std::string(1 << 20, 'x'));
  Fd in(::open((dir / "f").c_str(), O_RDONLY));
  Fd full(::open("/dev/full", O_WRONLY));
  if (!full) GTEST_SKIP() << "no /dev/full here";
  CopyResult r = copy_to_file(in.get(), full.get(), 1 << 20);
  EXPECT_EQ(r.fault, CopyResult::write);
  EXPECT_EQ(r.error, ENOSPC);
}

// Runs BODY in a child that has the run's signals set up, and sends it SIG
// after DELAY_MS unless DELAY_MS is negative. BODY's result, or -1 when the
// child is still there after five seconds.
int in_child(const std::function<int()> &body, int sig = SIGTERM, int delay_ms = -1) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    start_signals();
    ::_exit(body());
  }
  if (delay_ms >= 0) {
    ::usleep(delay_ms * 1000);
    send_signal(pid, sig);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      send_signal(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    ::usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// A read on a pipe that nobody writes to; FD is that pipe, and the call
// sends itself SIGTERM first when RAISE_FIRST.
struct BlockingRead {
  int fd;
  bool raise_first = false;
};

int blocking_read(void *arg) {
  auto &read = *static_cast<BlockingRead *>(arg);
  if (read.raise_first) send_signal(::getpid(), SIGTERM);  // after the mask, before the read
  char byte;
  return static_cast<int>(::read(read.fd, &byte, 1));
}

// 0 when stoppable ended the read with EINTR.
int stopped_read(bool raise_first, bool raise_before) {
  int p[2];
  if (::pipe(p) != 0) return 2;
  if (raise_before) send_signal(::getpid(), SIGTERM);  // held back until the call
  BlockingRead read{p[0], raise_first};
  int r = stoppable(blocking_read, &read);
  return r == -1 && errno == EINTR ? 0 : 1;
}

TEST(Stoppable, AStopSignalEndsABlockingReadWheneverItComes) {
  struct Case {
    const char *when;
    bool raise_before, raise_first;
    int delay_ms;  // sent from outside, during the read
  };
  const Case cases[] = {
      {"held back before the call", true, false, -1},
      {"between the mask and the system call", false, true, -1},
      {"during the call", false, false, 200},
  };
  for (const Case &c : cases)
    EXPECT_EQ(
        in_child([&] { return stopped_read(c.raise_first, c.raise_before); }, SIGTERM, c.delay_ms),
        0)
        << c.when;
  // A stop that came before, through a wait, ends the call too.
  EXPECT_EQ(in_child([] {
              send_signal(::getpid(), SIGTERM);
              if (wait_for(-1, false, 0) != Wait::stopped) return 3;
              return stopped_read(false, false);
            }),
            0);
}

TEST(Stoppable, ACallThatIsNotStoppedGivesItsOwnResult) {
  EXPECT_EQ(in_child([] {
              int p[2];
              if (::pipe(p) != 0 || ::write(p[1], "k", 1) != 1) return 2;
              BlockingRead read{p[0]};
              return stoppable(blocking_read, &read) == 1 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(in_child([] {
              BlockingRead read{-1};
              return stoppable(blocking_read, &read) == -1 && errno == EBADF ? 0 : 1;
            }),
            0);
}

struct Lock {
  int fd;
  bool raise_after = false;  // SIGTERM once the call has returned
};

int wait_for_lock(void *arg) {
  const auto &wait = *static_cast<Lock *>(arg);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  int r = ::fcntl(wait.fd, F_OFD_SETLKW, &lock);
  if (wait.raise_after) send_signal(::getpid(), SIGTERM);
  return r;
}

int read_then_stop(void *arg) {
  int r = blocking_read(arg);
  send_signal(::getpid(), SIGTERM);
  return r;
}

// A stop that comes as the call returns: what the call did stands, and a
// taken lock is seen as taken.
TEST(Stoppable, AStopAsTheCallEndsLeavesItsResult) {
  Scratch dir;
  write_file(dir / "f", "");
  const std::string path = (dir / "f").string();
  EXPECT_EQ(in_child([] {
              int p[2];
              if (::pipe(p) != 0 || ::write(p[1], "k", 1) != 1) return 2;
              BlockingRead read{p[0]};
              if (stoppable(read_then_stop, &read) != 1) return 1;
              return stop_requested() ? 0 : 3;
            }),
            0)
      << "a read";
  EXPECT_EQ(in_child([&] {
              Lock wait{::open(path.c_str(), O_RDWR), true};
              if (stoppable(wait_for_lock, &wait) != 0) return 1;
              struct flock probe {};
              probe.l_type = F_WRLCK;
              probe.l_whence = SEEK_SET;
              Fd other(::open(path.c_str(), O_RDWR));
              // Held: another open file cannot have it.
              return ::fcntl(other.get(), F_OFD_SETLK, &probe) == -1 && errno == EAGAIN ? 0 : 4;
            }),
            0)
      << "a lock";
}

TEST(Stoppable, AStopSignalEndsALockWait) {
  Scratch dir;
  write_file(dir / "f", "");
  Fd holder(::open((dir / "f").c_str(), O_RDWR));
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(holder.get(), F_OFD_SETLK, &lock), 0);
  const std::string path = (dir / "f").string();
  for (int delay_ms : {-2, 200}) {
    EXPECT_EQ(in_child(
                  [&] {
                    Lock wait{::open(path.c_str(), O_RDWR)};
                    if (delay_ms == -2) send_signal(::getpid(), SIGTERM);
                    return stoppable(wait_for_lock, &wait) == -1 && errno == EINTR ? 0 : 1;
                  },
                  SIGTERM, delay_ms),
              0)
        << (delay_ms < 0 ? "before the wait" : "during the wait");
  }
}

TEST(WaitFor, AStopHeldBackWhenTheWaitEndsComesFirst) {
  // The key is there already when the wait begins; the stop came before it.
  for (bool write : {false, true})
    EXPECT_EQ(in_child([write] {
                int p[2];
                if (::pipe(p) != 0 || ::write(p[1], "s", 1) != 1) return 2;
                send_signal(::getpid(), SIGTERM);
                return wait_for(p[write ? 1 : 0], write, -1) == Wait::stopped ? 0 : 1;
              }),
              0)
        << (write ? "room to write" : "a key to read");
  EXPECT_EQ(in_child([] {
              send_signal(::getpid(), SIGTERM);
              return wait_for(-1, false, 0) == Wait::stopped ? 0 : 1;
            }),
            0)
      << "a look without waiting";
}

TEST(WaitFor, EndsAtItsDeadlineWhateverSignalsCome) {
  // Continues, which end no wait, faster than the wait is long.
  EXPECT_EQ(in_child([] {
              sigevent every{};
              every.sigev_notify = SIGEV_SIGNAL;
              every.sigev_signo = SIGCONT;
              timer_t timer;
              itimerspec often{{0, 20'000'000}, {0, 20'000'000}};
              if (::timer_create(CLOCK_MONOTONIC, &every, &timer) != 0 ||
                  ::timer_settime(timer, 0, &often, nullptr) != 0)
                return 2;
              int p[2];
              if (::pipe(p) != 0) return 2;
              if (wait_for(-1, false, 300) != Wait::timed_out) return 1;
              return wait_for(p[0], false, 300) == Wait::timed_out ? 0 : 1;
            }),
            0);
}

TEST(WaitFor, ATermRightBeforeSaveNeverSaves) {
  Scratch dir;
  int saved = 0;
  const int tries = 200;
  for (int i = 0; i < tries; ++i) {
    write_file(dir / "graffiti", "entry\n");
    write_file(dir / "wall", "old\n");
    Session run(dir.path(), {"wall"});
    ASSERT_TRUE(run.read_until(prompt)) << run.seen();
    send_signal(run.pid(), SIGTERM);
    run.type("s");
    ASSERT_EQ(run.finish(), 0);
    if (read_file(dir / "wall") != "old\n") ++saved;
    EXPECT_TRUE(run.seen().ends_with(s(prompt) + s(quit_tail))) << run.seen();
  }
  EXPECT_EQ(saved, 0) << "saved in " << saved << " of " << tries << " tries";
}

}  // namespace
