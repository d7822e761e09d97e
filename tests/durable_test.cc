// What a save makes durable, and in which order: the new wall's data before
// its name, the directory after; a flush that fails is told for what it is.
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
  EXPECT_BYTES(read_file(dir / "wall"), "old\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"wall"});
  // After it: the wall holds the entry, and only its surviving a power cut is in doubt.
  write_file(dir / "graffiti", "entry\n");
  run = save_with_failing_fsync(dir, "directory");
  EXPECT_EQ(run.out, s(menu_heading) + s(prompt) + s(saved_tail) +
                         "  Entry may not survive a power cut: cannot flush .: Input/output "
                         "error\r\n");
  EXPECT_BYTES(read_file(dir / "wall"), "entry\nold\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"wall"});
}

}  // namespace
