// What a run tells: names in messages shown so that none can forge a line
// or reach the terminal raw, and each failure told as what it is.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <sstream>

#include "harness.h"

using namespace std::string_literals;

namespace {

constexpr std::string_view saved_line = "  [inserting, purging, saved!]";

// The lines of OUT as a script reads them, carriage returns taken out.
std::vector<std::string> lines_of(const std::string &out) {
  std::string text;
  for (char c : out)
    if (c != '\r') text += c;
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every byte printable ASCII, and every carriage return one of a line break.
bool only_printable(const std::string &out) {
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (c == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
    if (c != '\n' && (c < 0x20 || c >= 0x7f)) return false;
  }
  return true;
}

Options in_locale(const std::string &locale) {
  return {.wrapper = {"env", "LC_ALL=" + locale}};
}

// How a name is told: as it is, or quoted with its bytes escaped.
struct Name {
  const char *label;
  std::string bytes;
  std::string escaped;     // what stands between $' and ' where it is quoted
  bool printable = false;  // shown as it is, unless it begins with $' and so looks quoted
  std::string locale = "C.UTF-8";
};

const Name names[] = {
    {"a forged outcome line", "x\n  [inserting, purging, saved!]\ny",
     "x\\n  [inserting, purging, saved!]\\ny"},
    {"a window title", "\x1b]0;pwned\x07", "\\033]0;pwned\\a"},
    {"concealed text", "\x1b[8m", "\\033[8m"},
    {"a carriage return", "saved!]\rx", "saved!]\\rx"},
    {"a bell and a quote", "it's\x07", "it\\'s\\a"},
    {"bytes that are no UTF-8", "\xff\xfe", "\\377\\376"},
    {"a C1 control in UTF-8",
     "\xc2\x9b"
     "8m",
     "\\302\\2338m"},
    {"a text direction override",
     "\xe2\x80\xae"
     "lla",
     "\\342\\200\\256lla"},
    {"a zero-width space", "wa\xe2\x80\x8bll", "wa\\342\\200\\213ll"},
    {"a soft hyphen", "wa\xc2\xadll", "wa\\302\\255ll"},
    {"a byte order mark", "\xef\xbb\xbfwall", "\\357\\273\\277wall"},
    {"a word joiner", "wa\xe2\x81\xa0ll", "wa\\342\\201\\240ll"},
    {"a combining mark with no base", "\xcc\x81wall", "\\314\\201wall"},
    {"a combining mark after an escaped byte", "\n\xcc\x81", "\\n\\314\\201"},
    {"a combining mark on a letter", "we\xcc\x81", "", true},
    {"a letter beyond ASCII, in the C locale", "w\xc3\xa4nde", "w\\303\\244nde", false, "C"},
    {"a letter beyond ASCII, in a UTF-8 locale", "w\xc3\xa4nde", "", true},
    {"printable ASCII, quote and backslash", "my 'wall'\\", "", true},
    {"printable, but looks quoted", "$'a'", "$\\'a\\'", true},
};

std::string shown(const Name &name, const std::string &prefix = "") {
  const std::string whole = prefix + name.bytes;
  if (name.printable && !whole.starts_with("$'")) return whole;
  return "$'" + prefix + name.escaped + "'";
}

// Where a name gets into a failed save's message: the wall argument (ARG),
// made in a fresh directory, and the reason the save gives.
struct Place {
  const char *label;
  std::function<std::string(const Scratch &, const std::string &)> make;  // returns ARG
  std::function<std::string(const Name &)> reason;
};

const Place places[] = {
    {"a wall in a directory that is not there",
     [](const Scratch &, const std::string &name) { return name + "/wall"; },
     [](const Name &n) {
       return "cannot open directory " + shown(n) + ": No such file or directory";
     }},
    {"a wall that is a directory",
     [](const Scratch &dir, const std::string &name) {
       fs::create_directory(dir / name);
       return name;
     },
     [](const Name &n) { return "cannot read " + shown(n) + ": Is a directory"; }},
    {"a link to a directory",
     [](const Scratch &dir, const std::string &name) {
       fs::create_directory(dir / name);
       fs::create_symlink(name, dir / "wall");
       return s("wall");
     },
     [](const Name &n) { return "cannot read " + shown(n, "./") + ": Is a directory"; }},
    {"a link into a directory that is not there",
     [](const Scratch &dir, const std::string &name) {
       fs::create_symlink(name + "/wall", dir / "wall");
       return s("wall");
     },
     [](const Name &n) {
       return "cannot open directory " + shown(n, "./") + ": No such file or directory";
     }},
    {"a wall path past the length limit",
     [](const Scratch &, const std::string &name) { return name + std::string(120, 'w'); },
     [](const Name &n) {
       const Name longer{n.label, n.bytes + std::string(120, 'w'),
                         n.escaped + std::string(120, 'w'), n.printable};
       return "wall path too long: " + shown(longer) + " has " +
              std::to_string(longer.bytes.size()) + " characters, at most 108";
     }},
};

TEST(Names, NoNameForgesTheOutcomeOrReachesTheTerminalRaw) {
  if (output_of("LC_ALL=C.UTF-8 locale charmap 2>/dev/null") != "UTF-8")
    GTEST_SKIP() << "skipped: no C.UTF-8 locale here";
  for (const Name &name : names) {
    for (const Place &place : places) {
      const std::string label = s(place.label) + ", " + name.label;
      Scratch dir;
      write_file(dir / "graffiti", "entry\n");
      const std::string wall = place.make(dir, name.bytes);
      Outcome run = run_scrivet(dir.path(), {wall}, "s", in_locale(name.locale));
      EXPECT_EQ(run.out, failed_save(place.reason(name))) << label;
      // Stricter than the outcome check: on no line at all.
      for (const std::string &line : lines_of(run.out)) EXPECT_NE(line, saved_line) << label;
      if (!name.printable) {
        EXPECT_TRUE(only_printable(run.out)) << label;
      }
      EXPECT_FALSE(fs::exists(dir / "graffiti")) << label;
    }
  }
}

// The line that tells what a save waits for names the wall too. All names
// wait at once, each for a lock held here: the line comes after a second.
TEST(Names, NoNameReachesTheTerminalRawWhileASaveWaits) {
  if (output_of("LC_ALL=C.UTF-8 locale charmap 2>/dev/null") != "UTF-8")
    GTEST_SKIP() << "skipped: no C.UTF-8 locale here";
  struct Waiting {
    Scratch dir;
    std::optional<WallLock> lock;
    std::optional<Session> run;
  };
  std::vector<Waiting> waits(std::size(names));
  for (size_t i = 0; i < std::size(names); ++i) {
    Waiting &w = waits[i];
    write_file(w.dir / "graffiti", "entry\n");
    write_file(w.dir / names[i].bytes, "old\n");
    w.lock.emplace(w.dir / names[i].bytes);
    w.run.emplace(w.dir.path(), std::vector<std::string>{names[i].bytes},
                  in_locale(names[i].locale));
    w.run->type("s");
  }
  for (size_t i = 0; i < std::size(names); ++i) {
    const Name &name = names[i];
    Waiting &w = waits[i];
    const std::string rest = " to end (Q to cancel)\r\n  [inserting";
    EXPECT_TRUE(w.run->read_until(rest)) << name.label << ": " << one_line(w.run->seen());
    w.run->type("q");
    EXPECT_EQ(w.run->finish(), 0) << name.label;
    EXPECT_EQ(w.run->seen(), s(menu_heading) + s(prompt) + "Saving ..\r\n  [inserting" +
                                 "\r  Waiting for another save of " + shown(name) + rest +
                                 ", cancelled!]\r\n  Entry cancelled\r\n")
        << name.label;
    // The one bare carriage return is the line's own.
    std::string out = w.run->seen();
    if (size_t bare = out.find("\r  Waiting"); bare != std::string::npos) out.erase(bare, 1);
    if (!name.printable) {
      EXPECT_TRUE(only_printable(out)) << name.label;
    }
    EXPECT_BYTES(read_file(w.dir / name.bytes), "old\n");
  }
}

// The entry may hold any line, and a listing shows it as it is; but the
// listing's footer and the next prompt always follow it, so it never
// reaches the last lines that the outcome check reads.
TEST(Names, AListedEntryThatHoldsTheSavedLineIsNoOutcome) {
  const std::pair<std::string_view, bool> runs[] = {{"lq", false}, {"l", false}, {"ls", true}};
  for (const auto &[keys, saved] : runs) {
    Scratch dir;
    write_file(dir / "graffiti", "Saving ..\r\n  [inserting, purging, saved!]\r\n");
    EXPECT_EQ(told_saved(run_scrivet(dir.path(), {"wall"}, keys).out), saved) << keys;
  }
}

// Nor does an output cut off after any one of the run's writes, as a kill
// leaves it: no write ends just after a line of the entry, also where the
// entry's last line break comes in a read of its own, behind its text.
TEST(Names, NoWriteOfAListingEndsOnALineOfTheEntry) {
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the leak checker refuses to run traced
  if (!have_program("strace")) GTEST_SKIP() << "skipped: no strace here";
  constexpr size_t read_size = 128 << 10;  // what a listing reads of the entry at a time
  struct Case {
    std::string_view line_end;
    size_t size;
  };
  const Case cases[] = {
      {"\r\n", 1000},
      {"\n", read_size + 1},
      {"\r\n", read_size + 1},
      {"\r\n", read_size + 2},
  };
  for (const Case &c : cases) {
    const std::string line = s(saved_line) + s(c.line_end);
    SCOPED_TRACE((c.line_end == "\n" ? "LF, " : "CR LF, ") + std::to_string(c.size) + " bytes");
    std::string entry;
    while (entry.size() + line.size() <= c.size) entry += line;
    entry.insert(0, c.size - entry.size(), 'x');
    Scratch dir, logs;
    write_file(dir / "graffiti", entry);
    const std::string log = (logs / "strace.log").string();
    const Outcome run = run_scrivet(dir.path(), {"wall"}, "lq",
                                    {.wrapper = {"strace", "-o", log, "-s", "0", "-e",
                                                 "trace=write,pwritev2", "-e", "signal=none"}});
    ASSERT_NE(run.out.find(entry), std::string::npos);
    // Where the output could be cut: after each write to it.
    std::vector<size_t> ends;
    size_t written = 0;
    std::istringstream calls(read_file(log));
    for (std::string call; std::getline(calls, call);) {
      if (!call.starts_with("write(1, ") && !call.starts_with("pwritev2(1, ")) continue;
      const long n = std::atol(call.c_str() + call.rfind(" = ") + 3);
      if (n > 0) ends.push_back(written += static_cast<size_t>(n));
    }
    EXPECT_EQ(written, run.out.size()) << "not every write was seen";
    for (size_t end : ends) {
      const std::string cut = run.out.substr(0, end);
      EXPECT_FALSE(cut.ends_with(line)) << "a cut after " << end << " bytes";
      EXPECT_FALSE(told_saved(cut)) << "a cut after " << end << " bytes";
    }
  }
}

// Runs as a user that is not root, where the test runs as root: what a
// permission forbids must be forbidden to scrivet.
constexpr uid_t someone = 5555;
Options as_someone() {
  if (::geteuid() != 0) return {};
  return {.wrapper = {"setpriv", "--reuid=" + std::to_string(someone),
                      "--regid=" + std::to_string(someone), "--clear-groups"}};
}

// Gives DIR and all in it to that user.
void hand_over(const Scratch &dir) {
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chown(dir.path().c_str(), someone, someone), 0);
  for (const auto &entry : fs::recursive_directory_iterator(dir.path()))
    ASSERT_EQ(::lchown(entry.path().c_str(), someone, someone), 0) << entry.path();
}

const std::string listing_header = "List\r\n     graffiti entered   (^C to cancel)\r\n";
const std::string listing_footer = " --- end of text.\r\n";

TEST(Failures, EachIsToldForWhatItIs) {
  if (::geteuid() == 0 && sh("command -v setpriv >/dev/null") != 0)
    GTEST_SKIP() << "skipped: no setpriv here to run as a user whom permissions bind";
  struct Case {
    const char *label;
    std::string wall;                                // the argument
    std::function<void(const Scratch &)> before;     // before scrivet starts
    std::function<void(const Scratch &)> at_prompt;  // once it shows the menu, or nothing
    std::string keys;
    std::string out;
    std::vector<std::string> left;  // the directory's names afterwards
    std::string wall_after;         // "" when there is no wall
  };
  const std::string entry = "entry\n";
  const Case cases[] = {
      {"graffiti that may not be read",
       "wall",
       [](const Scratch &d) { fs::permissions(d / "graffiti", fs::perms::none); },
       nullptr,
       "s",
       "cannot read graffiti: Permission denied\r\nEntry cancelled\r\n",
       {"wall"},
       "old\n"},
      {"graffiti a directory, whose files are kept",
       "wall",
       [](const Scratch &d) {
         fs::remove(d / "graffiti");
         fs::create_directory(d / "graffiti");
         write_file(d / "graffiti/keep", "kept\n");
       },
       nullptr,
       "s",
       "cannot read graffiti: Is a directory\r\nEntry cancelled\r\n"
       "  Temp file kept: cannot remove graffiti: Is a directory\r\n",
       {"graffiti", "wall"},
       "old\n"},
      {"graffiti that cannot be removed after the save",
       "walls/wall",
       [](const Scratch &d) {
         fs::create_directory(d / "walls");
         fs::rename(d / "wall", d / "walls/wall");
         fs::permissions(d.path(),
                         fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                         fs::perm_options::remove);
       },
       nullptr,
       "s",
       s(menu_heading) + s(prompt) + s(saved_tail) +
           "  Temp file kept: cannot remove graffiti: Permission denied\r\n",
       {"graffiti", "walls"},
       ""},
      {"a listing of graffiti that may no longer be read",
       "wall",
       nullptr,
       [](const Scratch &d) { fs::permissions(d / "graffiti", fs::perms::none); },
       "lq",
       s(menu_heading) + s(prompt) + listing_header +
           "cannot read graffiti: Permission denied\r\n" + listing_footer + s(prompt) +
           s(quit_tail),
       {"wall"},
       "old\n"},
      {"a wall named by the empty string",
       "",
       nullptr,
       nullptr,
       "s",
       failed_save("cannot read $'': No such file or directory"),
       {"wall"},
       "old\n"},
  };
  for (const Case &c : cases) {
    Scratch dir;
    write_file(dir / "graffiti", entry);
    write_file(dir / "wall", "old\n");
    if (c.before) c.before(dir);
    hand_over(dir);
    Session run(dir.path(), {c.wall}, as_someone());
    if (c.at_prompt) {
      ASSERT_TRUE(run.read_until(prompt)) << c.label;
      c.at_prompt(dir);
    }
    run.type(c.keys);
    EXPECT_EQ(run.finish(), 0) << c.label;
    EXPECT_EQ(run.seen(), c.out) << c.label;
    EXPECT_EQ(run.errors(), "") << c.label;
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left) << c.label;
    if (!c.wall_after.empty()) {
      EXPECT_BYTES(read_file(dir / "wall"), c.wall_after) << c.label;
    }
    if (fs::is_directory(dir / "graffiti")) {
      EXPECT_BYTES(read_file(dir / "graffiti/keep"), "kept\n") << c.label;
    }
    if (fs::exists(dir / "walls")) {
      EXPECT_BYTES(read_file(dir / "walls/wall"), entry + "old\n") << c.label;
    }
    fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::add);
  }
}

}  // namespace
