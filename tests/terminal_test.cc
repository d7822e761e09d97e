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

// scrivet in DIR on the far side of a fresh pseudo-terminal.
class Terminal {
 public:
  Terminal(const fs::path &dir, const std::string &wall) {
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
      if (::chdir(dir.c_str()) == 0) ::execl(SCRIVET_BINARY, SCRIVET_BINARY, wall.c_str(), nullptr);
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

}  // namespace
