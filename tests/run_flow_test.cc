// The frame of a run: the argument check, the empty entry, Quit, and the
// temp file gone and status 0 on every path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "harness.h"

namespace {

// Compared byte for byte with the whole output, so the CRLF endings and the blank line between
// example and note count. Each doubled backslash is a single one in the output.
constexpr std::string_view usage =
    "Syntax: scrivet <graffiti file>\r\n"
    "  eg. scrivet E:\\BRISKO\\WORDS\\VG\r\n\r\n"
    "Presumes current directory is one containing temp. file 'graffiti'\r\n";

TEST(RunFlow, WrongNumberOfArgumentsGetsTheUsageText) {
  // The lists hold zero, two and three arguments. The second starts with a usable wall and the key
  // s is waiting, so a run that merely ignored the extra argument would save and alter the wall.
  for (const auto &args :
       std::vector<std::vector<std::string>>{{}, {"wall", "extra"}, {"a", "b", "c"}}) {
    Scratch dir;
    write_file(dir / "graffiti", "entry\n");
    write_file(dir / "wall", "old\n");
    Outcome run = run_scrivet(dir.path(), args, "s");
    EXPECT_EQ(run.out, usage) << args.size() << " arguments";
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(fs::exists(dir / "graffiti"));
    EXPECT_BYTES(read_file(dir / "wall"), "old\n");
  }
}

TEST(RunFlow, AnEmptyEntryIsCancelledWithoutTheMenu) {
  struct Case {
    const char *name;
    std::string_view entry;  // nullptr data: no file at all
  };
  // An entry counts as empty when nothing, or a Ctrl-Z, follows its leading carriage returns. Text
  // after that Ctrl-Z does not rescue it.
  const Case cases[] = {
      {"empty file", ""},
      {"Ctrl-Z first", "\x1a rest of the text"},
      {"carriage returns, then Ctrl-Z", "\r\r\x1a"},
      {"a carriage return, Ctrl-Z, then text", "\r\x1ahello"},
      {"only carriage returns", "\r\r\r"},
      {"no file", std::string_view()},
  };
  for (const Case &c : cases) {
    Scratch dir;
    // A default string_view has null data, while "" has a valid pointer and size 0. Testing data()
    // instead of empty() keeps the missing file apart from the empty one.
    if (c.entry.data()) write_file(dir / "graffiti", c.entry);
    write_file(dir / "wall", "old\n");
    Outcome run = run_scrivet(dir.path(), {"wall"}, "s");
    EXPECT_EQ(run.out, "Entry cancelled\r\n") << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_FALSE(fs::exists(dir / "graffiti")) << c.name;
    EXPECT_BYTES(read_file(dir / "wall"), "old\n") << c.name;
  }
}

TEST(RunFlow, AnyFirstCharacterShowsTheMenu) {
  // The zero byte needs its explicit length of 1: built from a plain literal, the view would stop
  // at the zero and be an empty entry, which is cancelled.
  for (std::string_view entry :
       std::initializer_list<std::string_view>{"\n", " ", "\r\rx", "\xff", {"\0", 1}}) {
    Scratch dir;
    write_file(dir / "graffiti", entry);
    Outcome run = run_scrivet(dir.path(), {"wall"}, "q");
    EXPECT_EQ(run.out, std::string(menu_heading) + std::string(prompt) + std::string(quit_tail))
        << "entry of " << entry.size() << " bytes";
  }
}

TEST(RunFlow, QuitAndEndOfInputDiscardTheEntry) {
  for (std::string_view keys : {"q", "Q", "xyz", ""}) {
    Scratch dir;
    write_file(dir / "graffiti", "entry\n");
    write_file(dir / "wall", "old\n");
    Outcome run = run_scrivet(dir.path(), {"wall"}, keys);
    // Only the tail is compared, which leaves open what x, y and z print before the last prompt.
    // With "xyz" and "" the input simply runs out, and that must end like q.
    EXPECT_TRUE(run.out.ends_with(std::string(prompt) + std::string(quit_tail))) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(fs::exists(dir / "graffiti"));
    EXPECT_BYTES(read_file(dir / "wall"), "old\n");
  }
}

}  // namespace

namespace {

TEST(RunFlow, ACallerOnAPipeSeesEachPromptBeforeItAnswers) {
  Scratch dir;
  write_file(dir / "graffiti", "entry\n");
  Session run(dir.path(), {"wall"});
  EXPECT_TRUE(run.read_until(prompt));
  run.type("l");
  // Joined to the end-of-text line, this prompt cannot be mistaken for the first one, which has
  // the heading before it.
  EXPECT_TRUE(run.read_until(" --- end of text.\r\n" + std::string(prompt)));
  run.type("q");
  EXPECT_TRUE(run.read_until(quit_tail));
  EXPECT_EQ(run.finish(), 0);
}

TEST(RunFlow, ClosedStandardDescriptorsAreNoHarm) {
  // Closed input is the end of input; closed output and error lose only words.
  const std::pair<const char *, std::string> cases[] = {
      {"<&-", "old\n"},
      {">&- 2>&-", "entry\nold\n"},
  };
  for (const auto &[redirect, wall] : cases) {
    Scratch dir;
    write_file(dir / "graffiti", "entry\n");
    write_file(dir / "wall", "old\n");
    // The redirection comes after the pipe, so "<&-" closes the input that would have carried s,
    // and the wall stays "old\n". With only output and error closed, s still arrives and the entry
    // is saved.
    const std::string command =
        "cd '" + dir.path().string() + "' && printf s | '" + SCRIVET_BINARY + "' wall " + redirect;
    // A pipeline's status is that of its last command, so 0 here is the program's own status and
    // not that of printf.
    EXPECT_EQ(std::system(command.c_str()), 0) << redirect;
    EXPECT_BYTES(read_file(dir / "wall"), wall) << redirect;
    EXPECT_FALSE(fs::exists(dir / "graffiti")) << redirect;
  }
}

TEST(RunFlow, AClosedOutputDoesNotStopTheSaveOrTheCleanUp) {
  Scratch dir;
  write_file(dir / "graffiti", "entry\n");
  write_file(dir / "wall", "old\n");
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);  // nobody reads: every write fails with EPIPE
  Session run(dir.path(), {"wall"}, {.out_fd = out[1]});
  ::close(out[1]);
  run.type("lls");
  // Writing to a pipe without a reader also raises SIGPIPE, which kills a process by default.
  // Status 0 after two listings and a save shows that the run outlives it.
  EXPECT_EQ(run.finish(), 0);
  EXPECT_BYTES(read_file(dir / "wall"), "entry\nold\n");
  EXPECT_FALSE(fs::exists(dir / "graffiti"));
}

}  // namespace
