// What the documents say against what the program does: the lines a run
// writes, the keys, the names beside the wall and the installed files.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "harness.h"
#include "texts.h"

namespace {

const fs::path source = SCRIVET_SOURCE_DIR;

// TEXT with each run of white space made one blank, and none at its ends.
std::string squeezed(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\r' || c == '\t';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// A manual page's line as text: its escapes resolved, a font macro's
// arguments joined as they render.
std::string roff_line(std::string line, bool &joined) {
  std::string words = line, out;
  bool alternate = false;
  if (line.starts_with(".")) {
    const size_t space = line.find(' ');
    const std::string macro = line.substr(1, space == line.npos ? line.npos : space - 1);
    words = space == line.npos ? "" : line.substr(space + 1);
    alternate = macro.size() == 2 && std::string("BIR").find(macro[0]) != std::string::npos &&
                std::string("BIR").find(macro[1]) != std::string::npos;
    if (macro != "B" && macro != "I" && macro != "SH" && macro != "SS" && !alternate) words = "";
  }
  // Arguments: quoted ones keep their blanks; alternating fonts join them.
  std::string arg;
  bool quoted = false, any = false;
  auto flush = [&] {
    if (!any) return;
    if (!out.empty() && !alternate) out += ' ';
    out += arg;
    arg.clear();
    any = false;
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const char c = words[i];
    if (c == '"' && line.starts_with(".")) {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted && line.starts_with(".")) {
      flush();
    } else if (c == '\\' && i + 1 < words.size()) {
      const char e = words[++i];
      if (e == '(' && i + 2 < words.size()) {
        const std::string name = words.substr(i + 1, 2);
        arg += name == "aq" ? "'" : name == "dq" ? "\"" : "";
        i += 2;
      } else if (e == 'f' && i + 1 < words.size()) {
        ++i;
      } else if (e == 'c') {
        joined = true;
      } else if (e != '&') {
        arg += e == 'e' ? '\\' : e;
      }
      any = true;
    } else {
      arg += c;
      any = true;
    }
  }
  flush();
  return out;
}

// The manual page as its reader sees the text, white space squeezed.
std::string manual_text() {
  std::string all, line;
  std::istringstream in(read_file(source / "doc/scrivet.1"));
  bool joined = false;
  while (std::getline(in, line)) {
    const bool glue = joined;
    joined = false;
    const std::string text = roff_line(line, joined);
    if (text.empty()) continue;
    all += (glue ? "" : " ") + text;
  }
  return squeezed(all);
}

// The manual page's display (a .nf block) that holds MARKER, line by line.
std::string manual_display(std::string_view marker) {
  std::string block, line;
  std::istringstream in(read_file(source / "doc/scrivet.1"));
  bool inside = false, joined = false;
  while (std::getline(in, line)) {
    if (line == ".nf") {
      inside = true;
      block.clear();
    } else if (line == ".fi") {
      if (block.find(marker) != block.npos) return block;
      inside = false;
    } else if (inside) {
      block += roff_line(line, joined) + "\n";
    }
  }
  return "";
}

// What stands in TEXT under the heading HEADING, up to the next heading of
// its level or above.
std::string section(const std::string &text, const std::string &heading) {
  const size_t start = text.find("\n" + heading + "\n");
  if (start == text.npos) return "";
  const size_t level = heading.find(' ');
  size_t end = start + 1;
  for (;;) {
    end = text.find("\n#", end + 1);
    if (end == text.npos) break;
    const size_t hashes = text.find_first_not_of('#', end + 1) - (end + 1);
    if (hashes <= level) break;
  }
  return text.substr(start, end == text.npos ? text.npos : end - start);
}

// What follows each BEFORE in TEXT, up to the next UNTIL.
std::set<std::string> between(const std::string &text, const std::string &before,
                              const std::string &until) {
  std::set<std::string> found;
  for (size_t at = text.find(before); at != text.npos; at = text.find(before, at + 1)) {
    const size_t from = at + before.size(), to = text.find(until, from);
    if (to != text.npos) found.insert(text.substr(from, to - from));
  }
  return found;
}

// TEXT with each FROM made TO.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != text.npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The first letters of SET's strings, of those that go on with one of TAILS.
std::set<std::string> letters(const std::set<std::string> &set,
                              const std::vector<std::string> &tails) {
  std::set<std::string> out;
  for (const std::string &name : set)
    for (const std::string &tail : tails)
      if (name.size() == 1 + tail.size() && name.substr(1) == tail) out.insert(name.substr(0, 1));
  return out;
}

// The manual page's check, run as a caller runs it on a real save: it says
// saved for one that saved, and nothing for one that failed.
TEST(Docs, TheManualsCheckTellsASaveThatSaved) {
  std::string check = manual_display("then echo saved");
  ASSERT_NE(check.find("/var/lib/board/wall"), std::string::npos) << check;
  struct Case {
    bool wall_is_directory;
    std::string says;
  };
  for (const Case &c : {Case{false, "saved"}, Case{true, ""}}) {
    Scratch dir;
    write_file(dir / "graffiti", "entry\n");
    if (c.wall_is_directory) fs::create_directory(dir / "wall");
    const std::string script = replaced(check, "/var/lib/board/wall", (dir / "wall").string());
    write_file(dir / "check", script);
    const Ran ran = shell("cd '" + dir.path().string() + "' && entry_dir=. out=out PATH=" +
                          fs::path(SCRIVET_BINARY).parent_path().string() + ":$PATH sh ./check");
    EXPECT_EQ(ran.out, c.says) << script;
  }
}

// Every line that a run writes, as the program has it, is named in the
// manual page: each piece of it that holds a letter, its line breaks and
// the bare carriage returns ("%c") taken out.
TEST(Docs, TheManualNamesEveryLineARunWrites) {
  const std::string_view texts[] = {
      text::entry_empty,
      text::menu_heading,
      text::prompt,
      text::quit_hint,
      text::huh,
      text::list_header,
      text::list_footer,
      text::save_rest,
      text::save_purging,
      text::save_done,
      text::waiting_for_save,
      text::waiting_for_save_rest,
      text::waiting_for_reader,
      text::waiting_for_reader_rest,
      text::save_again,
      text::reader_held,
      text::save_cancelled,
      text::save_failed,
      text::save_not_put_back,
      text::save_not_durable,
      text::quit_rest,
      text::temp_kept,
  };
  const std::string manual = manual_text();
  for (std::string_view t : texts) {
    std::string piece;
    std::istringstream lines(replaced(s(t), "%c", "\n"));
    while (std::getline(lines, piece)) {
      piece = squeezed(piece);
      if (piece.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") == piece.npos)
        continue;
      EXPECT_NE(manual.find(piece), manual.npos) << "the manual page does not name: " << piece;
    }
  }
}

// The line List writes where graffiti has gone comes from the built-in
// "type": run for real, and named in the manual page.
TEST(Docs, TheManualNamesWhatListSaysOnceGraffitiIsGone) {
  Scratch dir;
  write_file(dir / "graffiti", "entry\n");
  Session run(dir.path(), {"wall"});
  ASSERT_TRUE(run.read_until(prompt));
  fs::remove(dir / "graffiti");
  run.type("l");
  const std::string footer = replaced(s(text::list_footer), "\n", "\r\n");
  ASSERT_TRUE(run.read_until(footer)) << one_line(run.seen());
  run.type("q");
  run.finish();
  const std::string header = replaced(s(text::list_header), "\n", "\r\n");
  const size_t from = run.seen().find(header);
  ASSERT_NE(from, std::string::npos) << one_line(run.seen());
  const size_t to = run.seen().find(footer, from);
  const std::string said =
      squeezed(run.seen().substr(from + header.size(), to - from - header.size()));
  EXPECT_EQ(said, "File not found - graffiti");
  EXPECT_NE(manual_text().find(said), std::string::npos)
      << "the manual page does not name: " << said;
}

// A row of the README's keys table, the manual page's words for it, and
// what a key of that row writes behind the prompt.
struct KeyRow {
  std::string readme, manual, key, written;
  bool ends = false;  // the key ends the run; else the prompt follows
};

TEST(Docs, TheKeysTablesSayWhatEachKeyDoes) {
  const std::string hint = "\rUse (Q)uit if you wish to cancel this entry\r\n\r\n";
  const KeyRow rows[] = {
      {"| `l`, `L` | List: shows the entry between a header and a footer.", "List: shows the entry",
       "l", "List\r\n     graffiti entered   (^C to cancel)\r\nentry\n --- end of text.\r\n"},
      {"| `s`, `S` | Save: puts the entry on top of the wall and ends. |",
       "Save: puts the entry on top of the wall and ends.", "S", s(saved_tail), true},
      {"| `q`, `Q` | Quit: throws the entry away and ends. |",
       "Quit: throws the entry away and ends.", "q", s(quit_tail), true},
      {"| Ctrl-C, Esc | a reminder to use Quit |", "A reminder to use Quit", "\x03", hint},
      {"| Ctrl-C, Esc | a reminder to use Quit |", "A reminder to use Quit", "\x1b", hint},
      {"| other letters | echoed in upper case |", "Any other letter is echoed in upper case", "x",
       "X"},
      {"| other printable keys | nothing but the prompt again |",
       "any other printable key is not echoed", "#", ""},
      {"| any other byte | ` huh?` |", "no printable character is answered with huh?", "\x01",
       " huh?\r\n\r\n"},
  };
  const std::string readme = read_file(source / "README.md"), manual = manual_text();
  EXPECT_NE(
      manual.find("After each of these keys, and after a listing, the prompt is written again."),
      std::string::npos);
  for (const KeyRow &row : rows) {
    EXPECT_NE(readme.find(row.readme), std::string::npos) << "README lacks: " << row.readme;
    EXPECT_NE(manual.find(row.manual), std::string::npos) << "the manual lacks: " << row.manual;
    Scratch dir;
    write_file(dir / "graffiti", "entry\n");
    const Outcome run = run_scrivet(dir.path(), {"wall"}, row.ends ? row.key : row.key + "q");
    const std::string rest = row.ends ? "" : s(prompt) + s(quit_tail);
    EXPECT_EQ(run.out, s(menu_heading) + s(prompt) + row.written + rest) << row.readme;
  }
}

// The letters of the names that the group save makes beside the wall, and
// the new wall's and the kept file's tags, as the code has them and as the
// manual page's FILES and group-save.md list them.
TEST(Docs, TheNamesBesideTheWallAreTheCodes) {
  const std::string queue = read_file(source / "src/save/queue.cc");
  const std::set<std::string> made = letters(between(queue, "prefix + \"", "\""), {""});
  EXPECT_EQ(made.size(), 5u) << "the names in queue.cc are no longer made as this test reads them";
  const std::string manual = manual_text();
  EXPECT_EQ(letters(between(manual, ".wall.scrivet-", " "),
                    {"KEY,", "KEY-GROUP,", "GROUP-SIZE,", "GROUP"}),
            made)
      << "the manual page's FILES";
  EXPECT_EQ(letters(between(read_file(source / "doc/group-save.md"), "\n| `", "` "), {""}), made)
      << "group-save.md's table of names";

  const std::string beside = read_file(source / "src/save/new_wall.cc");
  const std::set<std::string> hidden = between(beside, "hidden_tag = \"", "\"");
  const std::set<std::string> kept = between(beside, "kept_tag = \"", "\"");
  ASSERT_EQ(hidden.size(), 1u);
  ASSERT_EQ(kept.size(), 1u);
  const std::string temp = ".wall" + *hidden.begin() + "XXXXXX";
  EXPECT_NE(manual.find(temp + " "), std::string::npos) << temp;
  EXPECT_NE(manual.find(temp + *kept.begin()), std::string::npos) << temp << *kept.begin();
}

// Each file the install puts in place is named where the README tells what
// it installs, and each in the documentation folder in the installed README.
TEST(Docs, TheReadmesNameEveryInstalledFile) {
  Scratch dir;
  const Ran install = shell("cmake --install '" + s(SCRIVET_BUILD_DIR) + "' --prefix '" +
                            (dir / "usr").string() + "' 2>&1");
  ASSERT_TRUE(install.ok()) << install.out;
  const std::string installing = section(read_file(source / "README.md"), "## Installing");
  ASSERT_FALSE(installing.empty()) << "README has no Installing section";
  const std::string user_readme = read_file(source / "doc/README.md");
  std::vector<std::string> names;
  for (const auto &f : fs::recursive_directory_iterator(dir / "usr")) {
    if (!f.is_regular_file()) continue;
    std::string name = f.path().filename().string();
    if (name.ends_with(".gz")) name.resize(name.size() - 3);
    names.push_back(name);
    EXPECT_NE(installing.find(name), std::string::npos)
        << "README's Installing does not name " << f.path().lexically_relative(dir / "usr");
    const bool doc = f.path().parent_path().filename() == "scrivet" ||
                     f.path().parent_path().filename() == "examples";
    if (doc && name != "README.md") {
      EXPECT_NE(user_readme.find(name), std::string::npos)
          << "doc/README.md does not name " << name;
    }
  }
  EXPECT_GE(names.size(), 7u) << listed(names);
}

// The outcome lines the READMEs quote are lines the program writes.
TEST(Docs, TheReadmesQuoteOnlyLinesTheProgramWrites) {
  const std::string written =
      squeezed(s(text::save_rest) + s(text::save_purging) + s(text::save_done) +
               s(text::save_failed) + "\n" + s(text::save_cancelled) + s(text::save_not_put_back) +
               "\n" + s(text::save_not_durable) + "\n" + s(text::temp_kept));
  for (const char *file : {"README.md", "doc/README.md"}) {
    for (const std::string &quoted : between(read_file(source / file), "`  ", "`")) {
      std::string line = quoted;
      if (line.ends_with(" REASON")) line.resize(line.size() - 7);
      if (line.ends_with(":")) line.pop_back();
      line = squeezed(line);
      EXPECT_NE(written.find(line), std::string::npos) << file << " quotes " << quoted;
    }
  }
}

}  // namespace
