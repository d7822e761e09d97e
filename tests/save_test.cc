// Save: the entry on top of the wall's exact bytes, or a clean failure that
// leaves the wall as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "harness.h"

using namespace std::string_literals;

namespace {

// Builds the complete output of a successful save, so callers can compare for equality. Text
// passed in goes between the prompt and the closing lines.
std::string save_output(std::string_view menu_keys = "") {
  return s(menu_heading) + s(prompt) + std::string(menu_keys) + s(saved_tail);
}

TEST(Save, PutsTheEntryOnTopOfTheWallsExactBytes) {
  Scratch dir;
  // The wall literal below carries the s suffix because it holds a zero byte. Converted from a
  // plain character pointer it would end there, and the bytes after the zero would go untested.
  const std::string entry = "new entry\r\n";
  // No separator, no change of line endings, nothing cut at Ctrl-Z.
  const std::string wall = "older\n\x1a middle\r\n\0\xff oldest"s;
  write_file(dir / "graffiti", entry);
  write_file(dir / "wall", wall);
  Outcome run = run_scrivet(dir.path(), {"wall"}, "s");
  EXPECT_EQ(run.out, save_output());
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_BYTES(read_file(dir / "wall"), entry + wall);
  EXPECT_FALSE(fs::exists(dir / "graffiti"));
  // The one remaining name is the wall itself, so a working file left by the save would raise the
  // count.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1) << "something left behind";
}

TEST(Save, MakesAWallThatDoesNotExistYet) {
  Scratch dir;
  // The directory has to be there first: a missing wall is created, but a missing directory makes
  // the save fail, as the failure cases below expect.
  fs::create_directory(dir / "walls");
  write_file(dir / "graffiti", "first\n");
  Outcome run = run_scrivet(dir.path(), {"walls/new"}, "S");
  EXPECT_EQ(run.out, save_output());
  EXPECT_BYTES(read_file(dir / "walls/new"), "first\n");
  EXPECT_FALSE(fs::exists(dir / "graffiti"));
}

TEST(Save, TheLaterOfTwoEntriesStandsAbove) {
  Scratch dir;
  write_file(dir / "wall", "oldest\n");
  // The entry is written anew in each round because a run removes it. The wall grows from "oldest"
  // to "earlier, oldest" and then to "later, earlier, oldest". The keys x and l before s must not
  // disturb the save.
  for (std::string_view entry : {"earlier\n", "later\n"}) {
    write_file(dir / "graffiti", entry);
    EXPECT_EQ(run_scrivet(dir.path(), {"wall"}, "xls").status, 0);
  }
  EXPECT_BYTES(read_file(dir / "wall"), "later\nearlier\noldest\n");
}

TEST(Save, AWallPathIsOnlyAFileName) {
  // Each would mean something else to a shell.
  for (std::string name : {"a;rm -rf x", "$(touch pwned)", "my wall", "x>>y", "`touch pwned`",
                           "w|cat", "*", "'q\"", "a&&b", "%c%s"}) {
    Scratch dir;
    write_file(dir / "graffiti", "entry\n");
    // Bait for the names that mention x: a shell given "a;rm -rf x" would delete this file. The
    // name "%c%s" would be altered if it were ever used as a format string.
    write_file(dir / "x", "keep\n");
    write_file(dir / name, "old\n");
    Outcome run = run_scrivet(dir.path(), {name}, "s");
    EXPECT_EQ(run.out, save_output()) << name;
    EXPECT_BYTES(read_file(dir / name), "entry\nold\n") << name;
    EXPECT_BYTES(read_file(dir / "x"), "keep\n") << name;
    EXPECT_FALSE(fs::exists(dir / "pwned")) << name;
    // Two names may remain, the wall and x. A third would mean that part of a wall name had been
    // run, expanded or split into another file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 2) << name;
  }
}

// A path of LENGTH characters to a wall in DIR.
std::string path_of_length(const Scratch &dir, size_t length) {
  // The slash counts towards the length: with a directory path of 20 characters, a length of 108
  // leaves 87 for the name. The length must exceed this prefix, since the unsigned subtraction
  // below would otherwise wrap round to a huge count.
  std::string path = dir.path().string() + "/";
  std::string name(length - path.size(), 'w');
  return path + name;
}

TEST(Save, WallPathsUpTo108CharactersSave) {
  Scratch dir;
  // 108 is the last length accepted, and 109 is the first of the failure cases below. The two
  // lengths give different wall names, so the second round does not meet the first one's wall.
  for (size_t length : {107, 108}) {
    const std::string wall = path_of_length(dir, length);
    ASSERT_EQ(wall.size(), length);
    write_file(wall, "old\n");
    write_file(dir / "graffiti", "entry\n");
    Outcome run = run_scrivet(dir.path(), {wall}, "s");
    EXPECT_EQ(run.out, save_output()) << length;
    EXPECT_BYTES(read_file(wall), "entry\nold\n") << length;
  }
}

// A wall argument that must fail, with the output expected for it. The string make_wall returns
// goes both to the program and to reason, because the message quotes a path that is known only
// once the scratch directory exists.
struct FailureCase {
  const char *name;
  std::function<std::string(const Scratch &)> make_wall;  // sets up, returns the argument
  std::string_view progress;                              // the progress line up to the fault
  std::function<std::string(const std::string &)> reason;
};

TEST(Save, AFailedStepSaysWhyAndChangesNothing) {
  const FailureCase cases[] = {
      {"wall path of 109 characters",
       [](const Scratch &dir) {
         std::string wall = path_of_length(dir, 109);
         write_file(wall, "old\n");
         return wall;
       },
       "[inserting",
       [](const std::string &w) {
         return "wall path too long: " + w + " has 109 characters, at most 108";
       }},
      {"wall is a directory",
       [](const Scratch &dir) {
         fs::create_directory(dir / "wall");
         return (dir / "wall").string();
       },
       "[inserting", [](const std::string &w) { return "cannot read " + w + ": Is a directory"; }},
      {"wall in a directory that does not exist",
       [](const Scratch &dir) { return (dir / "nowhere/wall").string(); }, "[inserting",
       [](const std::string &w) {
         // The message names the parent directory and not the wall: for "nowhere/wall" in the
         // scratch directory it ends at "nowhere".
         return "cannot open directory " + fs::path(w).parent_path().string() +
                ": No such file or directory";
       }},
      {"wall is a device", [](const Scratch &) { return std::string("/dev/zero"); }, "[inserting",
       [](const std::string &w) { return "cannot read " + w + ": not a regular file"; }},
  };
  for (const FailureCase &c : cases) {
    Scratch dir;
    write_file(dir / "graffiti", "entry\n");
    const std::string wall = c.make_wall(dir);
    Outcome run = run_scrivet(dir.path(), {wall}, "s");
    EXPECT_EQ(run.out, failed_save(c.reason(wall), c.progress)) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    // A failed save still ends with status 0 and still removes the entry, so the output is the
    // only sign of the failure.
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_FALSE(fs::exists(dir / "graffiti")) << c.name;
    // Of these cases only the path of 109 characters leads to a regular file. The directory, the
    // missing path and the device have no "old" text to compare, and the prefix check keeps the
    // comparison to files inside the scratch directory.
    if (fs::is_regular_file(wall) && wall.starts_with(dir.path().string())) {
      EXPECT_BYTES(read_file(wall), "old\n") << c.name;
    }
  }
}

// What the caller's directory may hold instead of a plain "graffiti", and a
// wall that may be that very file: the entry is only ever read.
TEST(TheEntry, IsOnlyReadAndTheWallIsNeverTheEntry) {
  struct Case {
    const char *name;
    std::function<std::string(const Scratch &)> setup;  // returns the wall argument
    std::string progress;                               // what follows "[inserting"
    std::string wall_after;                             // "" when "wall" is not looked at
  };
  const std::string entry = "entry\n", other = "someone else's file\n";
  const std::string own = ", failed!]\r\n  Entry not saved: the wall ";
  const Case cases[] = {
      {"graffiti a symbolic link to another file",
       [&](const Scratch &d) {
         // The prepared entry must go first, as a link cannot be created over an existing name.
         // The save then reads through the link, so the other file's text lands on top of the
         // wall.
         fs::remove(d / "graffiti");
         fs::create_symlink(d / "other", d / "graffiti");
         return s("wall");
       },
       ", purging, saved!]", other + "old\n"},
      {"graffiti a hard link of another file",
       [&](const Scratch &d) {
         fs::remove(d / "graffiti");
         fs::create_hard_link(d / "other", d / "graffiti");
         return s("wall");
       },
       ", purging, saved!]", other + "old\n"},
      {"the wall is graffiti", [&](const Scratch &) { return s("graffiti"); },
       own + "graffiti is the entry's own file, graffiti", ""},
      {"the wall is ./graffiti", [&](const Scratch &) { return s("./graffiti"); },
       own + "./graffiti is the entry's own file, graffiti", ""},
      {"the wall is graffiti's absolute path",
       [&](const Scratch &d) { return (d / "graffiti").string(); },
       own + "$D/graffiti is the entry's own file, graffiti", ""},
      {"the wall a symbolic link to graffiti",
       [&](const Scratch &d) {
         // The link's target is relative, and the message shows the wall as "./graffiti" and not
         // as "link": the path reported is the one found after following the link.
         fs::create_symlink("graffiti", d / "link");
         return s("link");
       },
       own + "./graffiti is the entry's own file, graffiti", ""},
      {"the wall a hard link of graffiti",
       [&](const Scratch &d) {
         // A hard link shares no part of its path with graffiti, so comparing names could not
         // reveal that both are one file. The wall still holds the entry afterwards, because
         // removing the name graffiti leaves the other name intact.
         fs::remove(d / "wall");
         fs::create_hard_link(d / "graffiti", d / "wall");
         return s("wall");
       },
       own + "wall is the entry's own file, graffiti", entry},
  };
  for (const Case &c : cases) {
    Scratch dir;
    write_file(dir / "graffiti", entry);
    write_file(dir / "other", other);
    write_file(dir / "wall", "old\n");
    // Setup runs after the three files are written, since the cases remove or link to them.
    const std::string wall = c.setup(dir);
    Outcome run = run_scrivet(dir.path(), {wall}, "s");
    std::string progress = c.progress;
    // "$D" stands for the scratch directory, whose path does not exist yet when the table is
    // built.
    if (size_t at = progress.find("$D"); at != std::string::npos)
      progress.replace(at, 2, dir.path().string());
    EXPECT_EQ(run.out,
              s(menu_heading) + s(prompt) + "Saving ..\r\n  [inserting" + progress + "\r\n")
        << c.name;
    EXPECT_BYTES(read_file(dir / "other"), other) << c.name << ": the other file was written";
    // In the hard link case the count is 2 before the run. Back at 1, it shows that the name
    // graffiti is gone and that the wall has not become another link to the other file.
    EXPECT_EQ(fs::hard_link_count(dir / "other"), 1u) << c.name;
    if (!c.wall_after.empty()) {
      EXPECT_BYTES(read_file(dir / "wall"), c.wall_after) << c.name;
    }
    // symlink_status looks at the name itself, while a plain exists() would follow a link left in
    // place and report on its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "graffiti"))) << c.name;
  }
}

TEST(TheEntry, GoneOrNoLongerAFileWhenSaveIsChosen) {
  const std::pair<const char *, std::function<void(const fs::path &)>> cases[] = {
      {": No such file or directory", [](const fs::path &g) { fs::remove(g); }},
      {": not a regular file",
       [](const fs::path &g) {
         // mkfifo fails on an existing name, so the entry is removed first. No one ever writes to
         // this pipe, so a plain blocking open for reading would hang; finish() returning shows
         // that the run does not wait on it.
         fs::remove(g);
         ::mkfifo(g.c_str(), 0600);
       }},
      {": Is a directory",
       [](const fs::path &g) {
         fs::remove(g);
         fs::create_directory(g);
       }},
  };
  for (const auto &[reason, change] : cases) {
    Scratch dir;
    write_file(dir / "graffiti", "entry\n");
    write_file(dir / "wall", "old\n");
    Session run(dir.path(), {"wall"});
    // The prompt shows that the entry has already passed the check at the start. Changed any
    // earlier, a missing file would end the run as a cancelled entry and never reach the save.
    ASSERT_TRUE(run.read_until(prompt));
    change(dir / "graffiti");
    run.type("s");
    EXPECT_EQ(run.finish(), 0) << reason;
    // A directory in its place is not removed, and the last line says so;
    // anything else is removed.
    const bool directory = fs::is_directory(dir / "graffiti");
    EXPECT_EQ(run.seen(),
              failed_save(s("cannot read graffiti") + reason) +
                  (directory ? "  Temp file kept: cannot remove graffiti: Is a directory\r\n" : ""))
        << reason;
    EXPECT_BYTES(read_file(dir / "wall"), "old\n") << reason;
    const auto left =
        directory ? std::vector<std::string>{"graffiti", "wall"} : std::vector<std::string>{"wall"};
    // The full listing also catches a working file left behind, besides showing whether graffiti
    // itself remains.
    EXPECT_EQ(names_in(dir.path()), left) << reason;
  }
}

}  // namespace
