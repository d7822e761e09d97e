// scrivet on a real terminal: single keys without echo, control keys as
// keys, and the terminal given back exactly as it was found.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"

namespace {

constexpr std::string_view prompt_text = prompt;

// Types each of KEYS, pausing between them, and returns what comes back up
// to the PROMPTS-th prompt after it, that prompt left out.
std::string answer(Session &term, const std::vector<std::string_view> &keys, int prompts) {
  const std::string shown = as_terminal_shows(s(prompt_text));
  const size_t from = term.mark();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) ::usleep(200000);  // longer than any key's bytes may take
    term.type(keys[i]);
  }
  for (int i = 0; i < prompts; ++i)
    if (!term.read_until(shown)) return "<no prompt>";
  return term.seen().substr(from, term.mark() - shown.size() - from);
}

TEST(Terminal, KeysArriveAloneUnechoedAndControlKeysAreKeys) {
  Scratch dir;
  write_file(dir / "graffiti", "entry\n");
  Session term(dir.path(), {"wall"}, {.terminal = true});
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
  EXPECT_TRUE(term.terminal_as_found());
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
      {"Alt-s", {"\x1bs"}, huh},
      {"Alt-q", {"\x1bq"}, huh},
      {"Alt-l", {"\x1bl"}, huh},
      {"Alt-Shift-S", {"\x1bS"}, huh},
      {"Alt-Backspace", {"\x1b\x7f"}, huh},
      {"Alt and e with acute", {"\x1b\xc3\xa9"}, huh},
      {"a lone Esc", {"\x1b"}, hint},
      {"Esc twice at once", {"\x1b\x1b"}, hint + as_terminal_shows(s(prompt)) + hint, 2},
      {"Esc, then [ typed later", {"\x1b", "["}, hint + as_terminal_shows(s(prompt)), 2},
      {"Esc, then x typed later", {"\x1b", "x"}, hint + as_terminal_shows(s(prompt)) + "X", 2},
      {"two cursor keys in a row", {"\x1b[A\x1b[B"}, again + huh, 2},
  };
  Scratch dir;
  write_file(dir / "graffiti", "entry\n");
  Session term(dir.path(), {"wall"}, {.terminal = true});
  ASSERT_TRUE(term.read_until(as_terminal_shows(s(menu_heading) + s(prompt))));
  for (const Case &c : cases) {
    EXPECT_EQ(answer(term, c.keys, c.prompts), c.screen) << c.name;
    EXPECT_FALSE(fs::exists(dir / "wall")) << c.name;
  }
  term.type("q");
  EXPECT_EQ(term.finish(), 0);
  EXPECT_TRUE(term.seen().ends_with(as_terminal_shows(s(prompt) + s(quit_tail))));
  EXPECT_FALSE(fs::exists(dir / "wall"));
  EXPECT_TRUE(term.terminal_as_found());
}

TEST(Terminal, SettingsComeBackAfterASave) {
  Scratch dir;
  write_file(dir / "graffiti", "entry\n");
  Session term(dir.path(), {"wall"}, {.terminal = true});
  ASSERT_TRUE(term.read_until(as_terminal_shows(s(prompt))));
  term.type("ls");
  EXPECT_EQ(term.finish(), 0);
  EXPECT_TRUE(term.seen().ends_with(as_terminal_shows(s(saved_tail))));
  EXPECT_TRUE(term.terminal_as_found());
  EXPECT_BYTES(read_file(dir / "wall"), "entry\n");
}

TEST(Terminal, ASignalWhileWaitingForAKeyEndsTheRunAsQuit) {
  // Every signal whose default is to end the process.
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPWR, SIGRTMIN}) {
    Scratch dir;
    write_file(dir / "graffiti", "entry\n");
    write_file(dir / "wall", "old\n");
    Session term(dir.path(), {"wall"}, {.terminal = true});
    ASSERT_TRUE(term.read_until(as_terminal_shows(s(prompt))));
    send_signal(term.pid(), sig);
    EXPECT_EQ(term.finish(), 0) << strsignal(sig);
    EXPECT_TRUE(term.seen().ends_with(as_terminal_shows(s(prompt) + s(quit_tail))))
        << strsignal(sig);
    EXPECT_TRUE(term.terminal_as_found()) << strsignal(sig);
    EXPECT_FALSE(fs::exists(dir / "graffiti")) << strsignal(sig);
    EXPECT_BYTES(read_file(dir / "wall"), "old\n") << strsignal(sig);
  }
}

TEST(Terminal, ACrashStillRestoresTheTerminal) {
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    Scratch dir;
    write_file(dir / "graffiti", "entry\n");
    Session term(dir.path(), {"wall"}, {.terminal = true});
    ASSERT_TRUE(term.read_until(as_terminal_shows(s(prompt))));
    send_signal(term.pid(), sig);
    EXPECT_EQ(term.finish(), 128 + sig) << strsignal(sig);
    EXPECT_TRUE(term.terminal_as_found()) << strsignal(sig);
    EXPECT_FALSE(fs::exists(dir / "graffiti")) << strsignal(sig);
  }
}

// The preloaded faults of signal_fault.cc, set by NAME=1.
Options with_fault(const char *name) {
  return {.wrapper = {"env", "LD_PRELOAD=" SIGNAL_FAULT, s(name) + "=1",
                      "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"},
          .terminal = true};
}

TEST(Terminal, AStackOverflowStillRestoresTheTerminal) {
  Scratch dir;
  write_file(dir / "graffiti", "entry\n");
  Session term(dir.path(), {"wall"}, with_fault("SCRIVET_TEST_OVERFLOW_ON_READ"));
  ASSERT_TRUE(term.read_until(as_terminal_shows(s(prompt))));
  term.type("x");  // read at the menu
  EXPECT_EQ(term.finish(), 128 + SIGSEGV);
  EXPECT_TRUE(term.terminal_as_found());
  EXPECT_FALSE(fs::exists(dir / "graffiti"));
}

// A stop that comes once a write to the terminal has returned: the bytes
// went out, and go out once.
TEST(Terminal, AStopRightAfterAWriteWritesNothingTwice) {
  Scratch dir;
  write_file(dir / "graffiti", "entry\n");
  write_file(dir / "wall", "old\n");
  Session term(dir.path(), {"wall"}, with_fault("SCRIVET_TEST_TERM_AFTER_WRITE"));
  EXPECT_EQ(term.finish(), 0);
  EXPECT_EQ(term.seen(), as_terminal_shows(s(menu_heading) + s(prompt) + s(quit_tail)));
  EXPECT_TRUE(term.terminal_as_found());
  EXPECT_BYTES(read_file(dir / "wall"), "old\n");
}

TEST(Terminal, CtrlCStopsALongListing) {
  Scratch dir;
  const std::string entry(32 * 1024 * 1024, 'e');
  write_file(dir / "graffiti", entry);
  Session term(dir.path(), {"wall"}, {.terminal = true});
  ASSERT_TRUE(term.read_until(as_terminal_shows(s(prompt))));
  term.type("l");
  ASSERT_TRUE(term.read_until(as_terminal_shows("(^C to cancel)\r\n")));
  term.type("\x03x");  // a key typed behind Ctrl-C still counts
  ASSERT_TRUE(
      term.read_until(as_terminal_shows(" --- end of text.\r\n" + s(prompt) + "X" + s(prompt))));
  EXPECT_LT(term.seen().size(), entry.size());
  term.type("q");
  EXPECT_EQ(term.finish(), 0);
  EXPECT_TRUE(term.terminal_as_found());
}

// As much of a VT100 as tells how text is drawn: attributes and colours
// (SGR), the character sets of G0 and G1, and which is shifted in.
class Screen {
 public:
  // Takes the terminal's BYTES in order; the characters drawn other than
  // plain, from the byte at FROM on.
  std::string not_plain(std::string_view bytes, size_t from) {
    std::string drawn;
    for (size_t i = 0; i < bytes.size(); ++i) {
      const unsigned char c = bytes[i];
      if (c == '\033' && i + 1 < bytes.size()) {
        i = escape(bytes, i + 1);
      } else if (c == 0x0e || c == 0x0f) {
        shifted_ = c == 0x0e;
      } else if (c >= 0x20 && c != 0x7f && i >= from && !plain()) {
        drawn += static_cast<char>(c);
      }
    }
    return drawn;
  }

 private:
  bool plain() const { return attributes_.empty() && sets_[shifted_] == 'B'; }

  // The escape sequence whose first byte after the ESC is at AT: taken in;
  // where its last byte is.
  size_t escape(std::string_view bytes, size_t at) {
    if ((bytes[at] == '(' || bytes[at] == ')') && at + 1 < bytes.size()) {
      sets_[bytes[at] == ')'] = bytes[at + 1];
      return at + 1;
    }
    if (bytes[at] != '[') return at;
    size_t end = at + 1;
    while (end < bytes.size() && (bytes[end] < 0x40 || bytes[end] > 0x7e)) ++end;
    if (end < bytes.size() && bytes[end] == 'm') select(bytes.substr(at + 1, end - at - 1));
    return end;
  }

  // SGR with PARAMETERS: 0 ends all; 1 to 9 and the colours (kept by their
  // first digit: 3 and 9 the foreground, 4 and 10 the background) start
  // one, 2x ends one, 39 and 49 the colours.
  void select(std::string_view parameters) {
    std::stringstream in{std::string(parameters)};
    for (std::string p; std::getline(in, p, ';');) {
      const int n = p.empty() ? 0 : std::stoi(p);
      if (n == 0) attributes_.clear();
      if (n >= 1 && n <= 9) attributes_.insert(n);
      if (n >= 21 && n <= 29) attributes_.erase(n == 22 ? 1 : n - 20), attributes_.erase(2);
      if ((n >= 30 && n <= 38) || (n >= 90 && n <= 97)) attributes_.insert(30);
      if ((n >= 40 && n <= 48) || (n >= 100 && n <= 107)) attributes_.insert(40);
      if (n == 39 || n == 49) attributes_.erase(n - 9);
    }
  }

  std::set<int> attributes_;
  char sets_[2] = {'B', 'B'};
  bool shifted_ = false;
};

// An entry that ends with the display changed is listed as it is; the
// footer, the menu, scrivet's last line and what the shell writes after it
// are drawn plain all the same.
TEST(Terminal, AListingLeavesTheDisplayAsItFoundIt) {
  const std::pair<const char *, std::string_view> entries[] = {
      {"hidden", "entry\033[8m"},
      {"red and bold", "entry\033[31;1m"},
      {"line drawing in G0", "entry\033(0"},
      {"line drawing in G1, shifted out", "entry\033)0\016"},
  };
  for (const auto &[label, entry] : entries) {
    Scratch dir;
    write_file(dir / "graffiti", entry);
    Session term(
        dir.path(), {},
        {.terminal = true, .in_place = {"sh", "-c", s(SCRIVET_BINARY) + " wall; echo after"}});
    ASSERT_TRUE(term.read_until(as_terminal_shows(s(prompt)))) << label;
    term.type("l");
    const std::string footer = as_terminal_shows(" --- end of text.\r\n");
    ASSERT_TRUE(term.read_until(footer + as_terminal_shows(s(prompt)))) << label;
    term.type("q");
    ASSERT_TRUE(term.read_until(as_terminal_shows(s(quit_tail) + "after\n"))) << label;
    EXPECT_EQ(term.finish(), 0) << label;
    const std::string &seen = term.seen();
    const size_t at = seen.find(footer, seen.find(s(entry)));
    ASSERT_NE(at, std::string::npos) << label;
    EXPECT_EQ(Screen().not_plain(seen, at), "") << label;
  }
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
  friend void PrintTo(const Shell &shell, std::ostream *out) { *out << shell.name; }
};

// scrivet started by an interactive shell on a terminal, in a directory with
// a graffiti file.
class JobControl : public ::testing::TestWithParam<Shell> {
 protected:
  void SetUp() override {
    if (::access(("/bin/" + s(GetParam().name)).c_str(), X_OK) != 0)
      GTEST_SKIP() << "no " << GetParam().name << " here";
    write_file(dir / "graffiti", "entry\n");
  }

  // The shell, started in the directory; its prompt is "$ ".
  Session &shell() {
    std::vector<std::string> command{"env", "PS1=$ ", "HISTFILE="};
    command.insert(command.end(), GetParam().command.begin(), GetParam().command.end());
    term_ = std::make_unique<Session>(dir.path(), std::vector<std::string>{},
                                      Options{.terminal = true, .in_place = command});
    return *term_;
  }

  // Starts scrivet on the wall from the shell at its prompt, with the
  // preloaded FAULT if one is named, and waits for the menu; the job's pid,
  // or -1 where no menu came.
  pid_t start_at_menu(Session &term, const std::string &fault = "") {
    if (!term.read_until("$ ")) return -1;
    const std::string preload = "env LD_PRELOAD=" SIGNAL_FAULT " " + fault +
                                "=1 ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 ";
    term.type((fault.empty() ? "" : preload) + s(SCRIVET_BINARY) + " wall\n");
    if (!term.read_until(as_terminal_shows(s(prompt)))) return -1;
    return term.foreground();
  }

  // Saves at the menu, checks the save and that the terminal has the
  // shell's settings USERS again, and ends the shell.
  void save_and_exit(Session &term, const termios &users) {
    term.type("s");
    EXPECT_TRUE(term.read_until(as_terminal_shows(s(saved_tail)))) << term.seen();
    ASSERT_TRUE(term.read_until("$ ")) << term.seen();
    EXPECT_BYTES(read_file(dir / "wall"), "entry\nold\n");
    EXPECT_FALSE(fs::exists(dir / "graffiti"));
    EXPECT_TRUE(same_settings(term.settings(), users)) << "after the run";
    term.type("exit\n");
    EXPECT_EQ(term.finish(), 0);
  }

  Scratch dir;

 private:
  std::unique_ptr<Session> term_;  // goes before the directory it runs in
};

// A user's shell with job control: scrivet stopped with kill -TSTP, put in
// the background and back into the foreground.
TEST_P(JobControl, AStoppedScrivetGivesTheTerminalBackAndTakesItAgainInTheForeground) {
  write_file(dir / "wall", "old\n");
  Session &term = shell();
  ASSERT_TRUE(term.read_until("$ "));
  const termios users = term.settings();  // the shell reads lines with these

  term.type(s(SCRIVET_BINARY) + " wall\n");
  ASSERT_TRUE(term.read_until(as_terminal_shows(s(prompt)))) << term.seen();
  const pid_t job = term.foreground();
  ASSERT_GT(job, 0);
  ASSERT_NE(job, term.pid());
  EXPECT_TRUE(is_raw(term.settings()));

  send_signal(job, SIGTSTP);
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
  ASSERT_NO_FATAL_FAILURE(save_and_exit(term, users));
}

// Started in the background, it stops before it touches the terminal, and
// works once it is brought to the foreground.
TEST_P(JobControl, StartedInTheBackgroundItWaitsForTheForeground) {
  write_file(dir / "wall", "old\n");
  Session &term = shell();
  ASSERT_TRUE(term.read_until("$ "));
  const termios users = term.settings();

  term.type(s(SCRIVET_BINARY) + " wall &\n");
  ASSERT_TRUE(term.read_until("$ ")) << term.seen();
  term.type("echo job$((1+1))=$!\n");  // the echoed line does not show "job2="
  ASSERT_TRUE(term.read_until("job2=")) << term.seen();
  const size_t from = term.mark();
  ASSERT_TRUE(term.read_until("\r\n")) << term.seen();
  const pid_t job = std::stoi(term.seen().substr(from, term.mark() - from));
  ASSERT_TRUE(comes_to_stop(job)) << term.seen();
  EXPECT_TRUE(same_settings(term.settings(), users)) << "while it waits in the background";
  EXPECT_EQ(term.seen().find(as_terminal_shows(s(prompt))), std::string::npos) << term.seen();

  term.type("fg\n");
  ASSERT_TRUE(term.read_until(as_terminal_shows(s(menu_heading) + s(prompt)))) << term.seen();
  EXPECT_TRUE(is_raw(term.settings())) << "in the foreground";
  ASSERT_NO_FATAL_FAILURE(save_and_exit(term, users));
}

// Whether PID ends within five seconds.
bool comes_to_end(pid_t pid) {
  for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(10)))
    if (char state = state_of(pid); state == 'Z' || state == '?') return true;
  return false;
}

// In the background of a process group that no shell looks after, where
// no stop holds: it neither hangs nor touches the terminal, and quits.
TEST(Terminal, InAnOrphanedBackgroundItLeavesTheTerminalAlone) {
  // Once its parent is gone scrivet is this process's, and its pid stays
  // its own until it is reaped here: no signal below can reach another
  // process that got the pid meanwhile.
  struct Subreaper {
    Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } reaper;
  Scratch dir;
  write_file(dir / "graffiti", "entry\n");
  write_file(dir / "wall", "old\n");
  // The terminal's session leader starts a background job that starts
  // scrivet and ends: scrivet's process group has no parent in the session.
  write_file(dir / "orphan.sh", R"(set -m
sh -c '
  sh -c "while kill -0 $$ 2>/dev/null; do sleep 0.01; done; exec \"$0\" wall" </dev/tty >/dev/tty 2>&1 &
  echo "scrivet=$!."
' ")" + s(SCRIVET_BINARY) + R"(" &
wait
exec sleep 60
)");
  Session term(dir.path(), {}, {.terminal = true, .in_place = {"sh", "orphan.sh"}});
  ASSERT_TRUE(term.read_until("scrivet=")) << term.seen();
  const size_t from = term.mark();
  ASSERT_TRUE(term.read_until(".")) << term.seen();
  const pid_t job = std::stoi(term.seen().substr(from, term.mark() - from));
  EXPECT_TRUE(comes_to_end(job)) << term.seen();
  EXPECT_TRUE(term.read_until(as_terminal_shows(s(prompt) + s(quit_tail)))) << term.seen();
  EXPECT_TRUE(term.terminal_as_found());
  EXPECT_FALSE(fs::exists(dir / "graffiti"));
  EXPECT_BYTES(read_file(dir / "wall"), "old\n");
  if (char state = state_of(job); state != 'Z' && state != '?') send_signal(job, SIGKILL);
  wait_status(job);
}

// A stop that comes while a save holds the lock on the wall takes effect
// once the save is done: another save to the wall never waits for a
// stopped scrivet.
TEST_P(JobControl, AStopDuringASaveComesAfterIt) {
  Scratch other;
  const std::string old(32 << 20, 'o');  // long enough to copy that the stop comes meanwhile
  write_file(dir / "wall", old);
  write_file(other / "graffiti", "other\n");
  Session &term = shell();
  const pid_t job = start_at_menu(term);
  ASSERT_GT(job, 0) << term.seen();
  term.type("s");
  ASSERT_TRUE(term.read_until("[inserting")) << term.seen();
  send_signal(job, SIGTSTP);
  ASSERT_TRUE(comes_to_stop(job));

  Session second(other.path(), {(dir / "wall").string()});
  second.type("s");
  EXPECT_EQ(second.finish(), 0) << "the other save waited for the stopped one";
  EXPECT_TRUE(second.seen().ends_with(saved_tail)) << second.seen();

  term.type("fg\n");
  EXPECT_TRUE(term.read_until("\r" + as_terminal_shows("  [inserting, purging, saved!]\r\n")))
      << term.seen();
  ASSERT_TRUE(term.read_until("$ ")) << term.seen();
  const std::string wall = read_file(dir / "wall");
  EXPECT_TRUE(wall == "entry\nother\n" + old || wall == "other\nentry\n" + old)
      << wall.substr(0, 20);
  term.type("exit\n");
  EXPECT_EQ(term.finish(), 0);
}

// A stop that comes as the save takes the wall's lock, or while it copies
// the wall, takes effect once the save is done: another save goes on
// meanwhile, and after fg the outcome line stands whole below the shell's.
TEST_P(JobControl, AStopWhileTheLockIsHeldWaitsForTheSaveToEnd) {
  std::string wall = "old\n";
  write_file(dir / "wall", wall);
  Session &term = shell();
  for (const char *fault : {"SCRIVET_TEST_STOP_AFTER_LOCK", "SCRIVET_TEST_STOP_IN_COPY"}) {
    Scratch other;
    write_file(dir / "graffiti", "entry\n");
    write_file(other / "graffiti", "other\n");
    const pid_t job = start_at_menu(term, fault);
    ASSERT_GT(job, 0) << fault << ": " << term.seen();
    term.type("s");
    ASSERT_TRUE(comes_to_stop(job)) << fault;
    ASSERT_TRUE(term.read_until("$ ")) << fault << ": " << term.seen();

    Session second(other.path(), {(dir / "wall").string()});
    second.type("s");
    const bool saved = second.read_until(saved_tail);
    EXPECT_TRUE(saved) << fault << ": the other save waited for the stopped one: " << second.seen();
    if (saved) {
      EXPECT_EQ(second.finish(), 0) << fault;
    }
    wall = "other\nentry\n" + wall;
    EXPECT_BYTES(read_file(dir / "wall"), wall) << fault;

    term.type("fg\n");
    EXPECT_TRUE(term.read_until("\r" + as_terminal_shows("  [inserting, purging, saved!]\r\n")))
        << fault << ": " << term.seen();
    // Ended, its temp file removed: only then is the next one written.
    for (int i = 0; i < 1000 && running(job); ++i) ::usleep(10000);
    ASSERT_FALSE(running(job)) << fault;
  }
  term.type("exit\n");
  EXPECT_EQ(term.finish(), 0);
}

// A stop that comes as the prompt goes out: back in the foreground, the
// menu writes the prompt again, and takes keys.
TEST_P(JobControl, AStopAsThePromptGoesOutShowsItAgain) {
  Session &term = shell();
  ASSERT_TRUE(term.read_until("$ "));
  term.type("env LD_PRELOAD=" SIGNAL_FAULT
            " SCRIVET_TEST_STOP_AFTER_PROMPT=1 "
            "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 " +
            s(SCRIVET_BINARY) + " wall\n");
  ASSERT_TRUE(term.read_until(as_terminal_shows(s(prompt)))) << term.seen();
  ASSERT_TRUE(term.read_until("$ ")) << term.seen();  // after the shell's word of the stop
  term.type("fg\n");
  ASSERT_TRUE(term.read_until(as_terminal_shows(s(prompt)))) << "no prompt again: " << term.seen();
  term.type("q");
  EXPECT_TRUE(term.read_until(as_terminal_shows(s(quit_tail)))) << term.seen();
  ASSERT_TRUE(term.read_until("$ ")) << term.seen();
  term.type("exit\n");
  EXPECT_EQ(term.finish(), 0);
}

// Stopped while its save waits for the wall's lock, and brought back: the
// shell's lines have buried the progress line, which begins again below
// them, so that the outcome line comes whole.
TEST_P(JobControl, AStopWhileASaveWaitsLeavesTheOutcomeLineWhole) {
  write_file(dir / "wall", "old\n");
  WallLock held(dir / "wall");
  Session &term = shell();
  const pid_t job = start_at_menu(term);
  ASSERT_GT(job, 0) << term.seen();
  term.type("s");
  ASSERT_TRUE(held.waited_for()) << term.seen();
  send_signal(job, SIGTSTP);
  ASSERT_TRUE(comes_to_stop(job));
  ASSERT_TRUE(term.read_until("$ ")) << term.seen();
  term.type("fg\n");
  ASSERT_TRUE(term.read_until(" wall\r\n")) << term.seen();  // the shell says what goes on
  held.release();
  // The outcome line whole on a line of its own: scrivet's CR LF shows as CR CR LF.
  EXPECT_TRUE(term.read_until("\r" + as_terminal_shows("  [inserting, purging, saved!]\r\n")))
      << term.seen();
  ASSERT_TRUE(term.read_until("$ ")) << term.seen();
  EXPECT_BYTES(read_file(dir / "wall"), "entry\nold\n");
  term.type("exit\n");
  EXPECT_EQ(term.finish(), 0);
}

// A job that starts scrivet behind it on the terminal and ends: scrivet's
// process group is orphaned, and the shell takes the terminal back, with
// the settings it finds. scrivet gives them back as the job ends, and quits.
TEST_P(JobControl, AJobThatEndsUnderItGetsTheTerminalBack) {
  write_file(dir / "wall", "old\n");
  Session &term = shell();
  ASSERT_TRUE(term.read_until("$ ")) << term.seen();
  term.type("sh -c '" + s(SCRIVET_BINARY) + " wall </dev/tty & sleep 0.5'\n");
  ASSERT_TRUE(term.read_until(as_terminal_shows(s(prompt)))) << term.seen();
  for (int i = 0; i < 500 && fs::exists(dir / "graffiti"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(dir / "graffiti")) << "scrivet did not quit";
  // A line feed, which a shell reads as the end of the line in raw mode too.
  term.type("stty -a; echo do''ne\n");
  ASSERT_TRUE(term.read_until("done")) << term.seen();
  ASSERT_NE(term.seen().rfind("stty -a"), std::string::npos) << "not echoed:\n" << term.seen();
  std::istringstream settings(term.seen().substr(term.seen().rfind("stty -a")));
  std::set<std::string> flags;
  for (std::string flag; settings >> flag;) flags.insert(flag);
  for (const char *flag : {"icanon", "echo", "isig", "icrnl"})
    EXPECT_TRUE(flags.count(flag)) << flag << " is off:\n" << term.seen();
  EXPECT_BYTES(read_file(dir / "wall"), "old\n");
  term.type("exit\n");
}

INSTANTIATE_TEST_SUITE_P(
    Shells, JobControl,
    ::testing::Values(Shell{"bash", {"bash", "--norc", "--noprofile", "--noediting", "-i"}},
                      Shell{"dash", {"dash", "-i"}}),
    [](const ::testing::TestParamInfo<Shell> &info) { return s(info.param.name); });

}  // namespace
