// scrivet on a real terminal: single keys without echo, control keys as
// keys, and the terminal given back exactly as it was found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "harness.h"

namespace {

constexpr std::string_view prompt_text = prompt;

// The terminal's own output processing turns each line feed into CR LF.
std::string as_terminal_shows(std::string_view text) {
  std::string shown;
  for (char c : text) shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return shown;
}

bool same_settings(const termios &a, const termios &b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// scrivet in DIR on the far side of a fresh pseudo-terminal, or COMMAND,
// such as a shell, in scrivet's place.
class Terminal {
 public:
  Terminal(const fs::path &dir, const std::string &wall) : Terminal(dir, {SCRIVET_BINARY, wall}) {}
  Terminal(const fs::path &dir, const std::vector<std::string> &command) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) std::abort();
    std::string name = ::ptsname(master_);
    // Held open here, so the settings can be read after scrivet is gone.
    slave_ = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::tcgetattr(slave_, &before_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      int tty = ::open(name.c_str(), O_RDWR);
      ::ioctl(tty, TIOCSCTTY, 0);
      ::dup2(tty, 0);
      ::dup2(tty, 1);
      ::dup2(tty, 2);
      std::vector<char *> argv;
      for (const std::string &arg : command) argv.push_back(const_cast<char *>(arg.c_str()));
      argv.push_back(nullptr);
      if (::chdir(dir.c_str()) == 0) ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      wait_status(pid_);
    }
    ::close(master_);
    ::close(slave_);
  }

  void type(std::string_view keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Reads until TEXT shows, behind what was waited for before; false after
  // ten seconds.
  bool read_until(std::string_view text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (size_t at = seen_.find(text, mark_); at != std::string::npos) {
        mark_ = at + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{master_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) return false;
      seen_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Waits for scrivet to end and takes in the rest of what it wrote.
  int finish() {
    ended_ = true;
    int status = wait_status(pid_);
    char chunk[4096];
    for (pollfd p{master_, POLLIN, 0}; ::poll(&p, 1, 0) == 1;) {
      ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) break;
      seen_.append(chunk, static_cast<size_t>(n));
    }
    return status;
  }

  // Types each of KEYS, pausing between them, and returns what comes back
  // up to the PROMPTS-th prompt after it, that prompt left out.
  std::string answer(const std::vector<std::string_view> &keys, int prompts) {
    const std::string shown = as_terminal_shows(s(prompt_text));
    const size_t from = mark_;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) ::usleep(200000);  // longer than any key's bytes may take
      type(keys[i]);
    }
    for (int i = 0; i < prompts; ++i)
      if (!read_until(shown)) return "<no prompt>";
    return seen_.substr(from, mark_ - shown.size() - from);
  }

  pid_t pid() const { return pid_; }
  // The process group in the terminal's foreground.
  pid_t foreground() const { return ::tcgetpgrp(master_); }
  termios settings() const {
    termios now{};
    ::tcgetattr(slave_, &now);
    return now;
  }
  const std::string &seen() const { return seen_; }
  bool settings_restored() const {
    termios after;
    return ::tcgetattr(slave_, &after) == 0 && same_settings(before_, after);
  }

 private:
  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  termios before_{};
  std::string seen_;
  size_t mark_ = 0;
};

TEST(Terminal, KeysArriveAloneUnechoedAndControlKeysAreKeys) {
  Scratch dir;
  write_file(dir / "graffiti", "entry\n");
  Terminal term(dir.path(), "wall");
  ASSERT_TRUE(term.read_until(as_terminal_shows(s(menu_heading) + s(prompt))));
  // No Enter after any of them: each is answered on its own.
  const std::string_view huh = " huh?\r\n\r\n";
  const std::pair<std::string_view, std::string> steps[] = {
      {"x", "X"},
      {"\x03", "\rUse (Q)uit if you wish to cancel this entry\r\n\r\n"},  // Ctrl-C, not SIGINT
      {"\x1a", s(huh)},                                                   // Ctrl-Z, not SIGTSTP
      {"\x1c", s(huh)},                                                   // Ctrl-\, not SIGQUIT
      {"\x13", s(huh)},                                                   // Ctrl-S, not XOFF
      {"\x11", s(huh)},                                                   // Ctrl-Q, not XON
      {"\x16", s(huh)},  // Ctrl-V, not literal-next
      {"\r", s(huh)},
  };
  for (const auto &[key, answer] : steps) {
    term.type(key);
    ASSERT_TRUE(term.read_until(as_terminal_shows(answer + s(prompt))))
        << "key " << static_cast<int>(key[0]) << ", screen so far: " << term.seen();
  }
  term.type("q");
  EXPECT_EQ(term.finish(), 0);
  EXPECT_TRUE(term.seen().ends_with(as_terminal_shows(s(prompt) + s(quit_tail))));
  EXPECT_TRUE(term.settings_restored());
  EXPECT_FALSE(fs::exists(dir / "graffiti"));
}

TEST(Terminal, AKeyOfSeveralBytesIsOneKey) {
  const std::string huh = as_terminal_shows(" huh?\r\n\r\n");
  const std::string hint =
      as_terminal_shows("\rUse (Q)uit if you wish to cancel this entry\r\n\r\n");
  const std::string again = huh + as_terminal_shows(s(prompt));
  struct Case {
    const char *name;
    std::vector<std::string_view> keys;  // typed apart
    std::string screen;
    int prompts = 1;
  };
  const Case cases[] = {
      {"cursor up", {"\x1b[A"}, huh},
      {"cursor down", {"\x1b[B"}, huh},
      {"cursor right", {"\x1b[C"}, huh},
      {"cursor left", {"\x1b[D"}, huh},
      {"cursor up in application mode", {"\x1bOA"}, huh},
      {"Home", {"\x1b[H"}, huh},
      {"Home, as a VT220 sends it", {"\x1b[1~"}, huh},
      {"End", {"\x1b[F"}, huh},
      {"Delete", {"\x1b[3~"}, huh},
      {"Page Up", {"\x1b[5~"}, huh},
      {"Page Down", {"\x1b[6~"}, huh},
      {"F1", {"\x1bOP"}, huh},
      {"F5", {"\x1b[15~"}, huh},
      {"F1 on the Linux console", {"\x1b[[A"}, huh},
      {"Shift-Up", {"\x1b[1;2A"}, huh},
      {"e with acute", {"\xc3\xa9"}, huh},
      {"euro sign", {"\xe2\x82\xac"}, huh},
      {"an emoji", {"\xf0\x9f\x98\x80"}, huh},
      {"a lone Esc", {"\x1b"}, hint},
      {"Esc, then [ typed later", {"\x1b", "["}, hint + as_terminal_shows(s(prompt)), 2},
      {"Esc, then x typed later", {"\x1b", "x"}, hint + as_terminal_shows(s(prompt)) + "X", 2},
      {"two cursor keys in a row", {"\x1b[A\x1b[B"}, again + huh, 2},
  };
  Scratch dir;
  write_file(dir / "graffiti", "entry\n");
  Terminal term(dir.path(), "wall");
  ASSERT_TRUE(term.read_until(as_terminal_shows(s(menu_heading) + s(prompt))));
  for (const Case &c : cases) {
    EXPECT_EQ(term.answer(c.keys, c.prompts), c.screen) << c.name;
    EXPECT_FALSE(fs::exists(dir / "wall")) << c.name;
  }
  term.type("q");
  EXPECT_EQ(term.finish(), 0);
  EXPECT_TRUE(term.seen().ends_with(as_terminal_shows(s(prompt) + s(quit_tail))));
  EXPECT_FALSE(fs::exists(dir / "wall"));
  EXPECT_TRUE(term.settings_restored());
}

TEST(Terminal, SettingsComeBackAfterASave) {
  Scratch dir;
  write_file(dir / "graffiti", "entry\n");
  Terminal term(dir.path(), "wall");
  ASSERT_TRUE(term.read_until(as_terminal_shows(s(prompt))));
  term.type("ls");
  EXPECT_EQ(term.finish(), 0);
  EXPECT_TRUE(term.seen().ends_with(as_terminal_shows(s(saved_tail))));
  EXPECT_TRUE(term.settings_restored());
  EXPECT_EQ(read_file(dir / "wall"), "entry\n");
}

TEST(Terminal, ASignalWhileWaitingForAKeyEndsTheRunAsQuit) {
  // Every signal whose default is to end the process.
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPWR, SIGRTMIN}) {
    Scratch dir;
    write_file(dir / "graffiti", "entry\n");
    write_file(dir / "wall", "old\n");
    Terminal term(dir.path(), "wall");
    ASSERT_TRUE(term.read_until(as_terminal_shows(s(prompt))));
    ::kill(term.pid(), sig);
    EXPECT_EQ(term.finish(), 0) << strsignal(sig);
    EXPECT_TRUE(term.seen().ends_with(as_terminal_shows(s(prompt) + s(quit_tail))))
        << strsignal(sig);
    EXPECT_TRUE(term.settings_restored()) << strsignal(sig);
    EXPECT_FALSE(fs::exists(dir / "graffiti")) << strsignal(sig);
    EXPECT_EQ(read_file(dir / "wall"), "old\n") << strsignal(sig);
  }
}

TEST(Terminal, ACrashStillRestoresTheTerminal) {
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    Scratch dir;
    write_file(dir / "graffiti", "entry\n");
    Terminal term(dir.path(), "wall");
    ASSERT_TRUE(term.read_until(as_terminal_shows(s(prompt))));
    ::kill(term.pid(), sig);
    EXPECT_EQ(term.finish(), 128 + sig) << strsignal(sig);
    EXPECT_TRUE(term.settings_restored()) << strsignal(sig);
  }
}

TEST(Terminal, CtrlCStopsALongListing) {
  Scratch dir;
  const std::string entry(32 * 1024 * 1024, 'e');
  write_file(dir / "graffiti", entry);
  Terminal term(dir.path(), "wall");
  ASSERT_TRUE(term.read_until(as_terminal_shows(s(prompt))));
  term.type("l");
  ASSERT_TRUE(term.read_until(as_terminal_shows("(^C to cancel)\r\n")));
  term.type("\x03x");  // a key typed behind Ctrl-C still counts
  ASSERT_TRUE(
      term.read_until(as_terminal_shows(" --- end of text.\r\n" + s(prompt) + "X" + s(prompt))));
  EXPECT_LT(term.seen().size(), entry.size());
  term.type("q");
  EXPECT_EQ(term.finish(), 0);
  EXPECT_TRUE(term.settings_restored());
}

// The state letter of process PID, as the kernel tells it: 'T' when stopped.
char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
}

// Whether PID is stopped within five seconds.
bool comes_to_stop(pid_t pid) {
  for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(10)))
    if (state_of(pid) == 'T') return true;
  return false;
}

bool is_raw(const termios &t) {
  return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0;
}

struct Shell {
  const char *name;
  std::vector<std::string> command;
};

class JobControl : public ::testing::TestWithParam<Shell> {};

// A user's shell with job control: scrivet stopped with kill -TSTP, put in
// the background and back into the foreground.
TEST_P(JobControl, AStoppedScrivetGivesTheTerminalBackAndTakesItAgainInTheForeground) {
  const Shell &shell = GetParam();
  if (::access(("/bin/" + s(shell.name)).c_str(), X_OK) != 0)
    GTEST_SKIP() << "no " << shell.name << " here";
  Scratch dir;
  write_file(dir / "graffiti", "entry\n");
  write_file(dir / "wall", "old\n");
  std::vector<std::string> command{"env", "PS1=$ ", "HISTFILE="};
  command.insert(command.end(), shell.command.begin(), shell.command.end());
  Terminal term(dir.path(), command);
  ASSERT_TRUE(term.read_until("$ "));
  const termios users = term.settings();  // the shell reads lines with these

  term.type(s(SCRIVET_BINARY) + " wall\n");
  ASSERT_TRUE(term.read_until(as_terminal_shows(s(prompt)))) << term.seen();
  const pid_t job = term.foreground();
  ASSERT_GT(job, 0);
  ASSERT_NE(job, term.pid());
  EXPECT_TRUE(is_raw(term.settings()));

  ::kill(job, SIGTSTP);
  ASSERT_TRUE(comes_to_stop(job));
  ASSERT_TRUE(term.read_until("$ ")) << term.seen();
  EXPECT_TRUE(same_settings(term.settings(), users)) << "stopped";

  // In the background it could read no key: it stops again, and leaves the
  // shell's terminal alone.
  term.type("bg\n");
  ASSERT_TRUE(term.read_until("$ ")) << term.seen();
  EXPECT_TRUE(comes_to_stop(job));
  EXPECT_TRUE(same_settings(term.settings(), users)) << "in the background";

  term.type("fg\n");
  ASSERT_TRUE(term.read_until(as_terminal_shows(s(prompt)))) << "no prompt again: " << term.seen();
  EXPECT_TRUE(is_raw(term.settings())) << "in the foreground again";
  term.type("\x03");  // a key again, not SIGINT
  EXPECT_TRUE(term.read_until(
      as_terminal_shows("\rUse (Q)uit if you wish to cancel this entry\r\n\r\n" + s(prompt))))
      << term.seen();
  term.type("s");
  EXPECT_TRUE(term.read_until(as_terminal_shows(s(saved_tail)))) << term.seen();
  ASSERT_TRUE(term.read_until("$ ")) << term.seen();
  EXPECT_EQ(read_file(dir / "wall"), "entry\nold\n");
  EXPECT_FALSE(fs::exists(dir / "graffiti"));
  EXPECT_TRUE(same_settings(term.settings(), users)) << "after the run";
  term.type("exit\n");
  EXPECT_EQ(term.finish(), 0);
}

// A stop that comes while a save holds the lock on the wall takes effect
// once the save is done: another save to the wall never waits for a
// stopped scrivet.
TEST_P(JobControl, AStopDuringASaveComesAfterIt) {
  const Shell &shell = GetParam();
  if (::access(("/bin/" + s(shell.name)).c_str(), X_OK) != 0)
    GTEST_SKIP() << "no " << shell.name << " here";
  Scratch dir, other;
  write_file(dir / "graffiti", "entry\n");
  const std::string old(32 << 20, 'o');  // long enough to copy that the stop comes meanwhile
  write_file(dir / "wall", old);
  write_file(other / "graffiti", "other\n");
  std::vector<std::string> command{"env", "PS1=$ ", "HISTFILE="};
  command.insert(command.end(), shell.command.begin(), shell.command.end());
  Terminal term(dir.path(), command);
  ASSERT_TRUE(term.read_until("$ "));
  term.type(s(SCRIVET_BINARY) + " wall\n");
  ASSERT_TRUE(term.read_until(as_terminal_shows(s(prompt)))) << term.seen();
  const pid_t job = term.foreground();
  term.type("s");
  ASSERT_TRUE(term.read_until("[inserting")) << term.seen();
  ::kill(job, SIGTSTP);
  ASSERT_TRUE(comes_to_stop(job));

  Session second(other.path(), {(dir / "wall").string()});
  second.type("s");
  EXPECT_EQ(second.finish(), 0) << "the other save waited for the stopped one";
  EXPECT_TRUE(second.seen().ends_with(saved_tail)) << second.seen();

  term.type("fg\n");
  EXPECT_TRUE(term.read_until(as_terminal_shows(", purging, saved!]\r\n"))) << term.seen();
  ASSERT_TRUE(term.read_until("$ ")) << term.seen();
  const std::string wall = read_file(dir / "wall");
  EXPECT_TRUE(wall == "entry\nother\n" + old || wall == "other\nentry\n" + old)
      << wall.substr(0, 20);
  term.type("exit\n");
  EXPECT_EQ(term.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Shells, JobControl,
    ::testing::Values(Shell{"bash", {"bash", "--norc", "--noprofile", "--noediting", "-i"}},
                      Shell{"dash", {"dash", "-i"}}),
    [](const ::testing::TestParamInfo<Shell> &info) { return s(info.param.name); });

}  // namespace
