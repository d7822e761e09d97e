// The menu as the user meets it: what each class of key writes, and List.
#include <gtest/gtest.h>

#include "harness.h"

using namespace std::string_literals;

namespace {

constexpr std::string_view cancel_hint = "\rUse (Q)uit if you wish to cancel this entry\r\n\r\n";
constexpr std::string_view huh = " huh?\r\n\r\n";

// What one key writes behind the prompt, when it neither lists nor ends the menu.
struct KeyCase {
  std::string key;
  std::string_view written;
};

TEST(Menu, EachClassOfKeyIsAnsweredAsItShould) {
  const KeyCase cases[] = {
      {"\x03", cancel_hint},  // Ctrl-C
      {"\x1b", cancel_hint},  // Esc
      {"x", "X"},
      {"a", "A"},
      {"z", "Z"},
      {"X", "X"},
      {" ", ""},
      {"7", ""},
      {"!", ""},
      {"@", ""},
      {"`", ""},  // 96, the last of the first printable run
      {"{", ""},
      {"~", ""},
      {"\r", huh},
      {"\b", huh},
      {"\t", huh},
      {"\n", huh},
      {std::string(1, '\0'), huh},
      {"\x02", huh},
      {"\x04", huh},
      {"\x1a", huh},  // Ctrl-Z
      {"\x1c", huh},
      {"\x1f", huh},
      {"\x7f", huh},
      {"\x80", huh},
      {"\xe9", huh},
      {"\xff", huh},
  };
  for (const KeyCase &c : cases) {
    Scratch dir;
    write_file(dir / "graffiti", "entry\n");
    Outcome run = run_scrivet(dir.path(), {"wall"}, c.key + "q");
    EXPECT_EQ(run.out, s(menu_heading) + s(prompt) + s(c.written) + s(prompt) + s(quit_tail))
        << "key code " << static_cast<int>(static_cast<unsigned char>(c.key[0]));
    EXPECT_EQ(run.status, 0);
  }
}

// Over a pipe every byte is a key: an Esc and the letter behind it are
// two, however they arrive, where a terminal's Alt-q is one.
TEST(Menu, OverAPipeEscAndALetterAreTwoKeys) {
  Scratch dir;
  write_file(dir / "graffiti", "entry\n");
  Outcome run = run_scrivet(dir.path(), {"wall"}, "\x1bx\x1bq");
  EXPECT_EQ(run.out, s(menu_heading) + s(prompt) + s(cancel_hint) + s(prompt) + "X" + s(prompt) +
                         s(cancel_hint) + s(prompt) + s(quit_tail));
}

TEST(Menu, OnlySaveAndQuitEndIt) {
  std::string keys;
  for (int code = 0; code < 256; ++code)
    if (std::string_view("lLsSqQ").find(static_cast<char>(code)) == std::string_view::npos)
      keys += static_cast<char>(code);
  Scratch dir;
  write_file(dir / "graffiti", "entry\n");
  write_file(dir / "wall", "old\n");
  Outcome run = run_scrivet(dir.path(), {"wall"}, keys + "Q");
  size_t prompts = 0;
  for (size_t at = 0; (at = run.out.find(prompt, at)) != std::string::npos; at += prompt.size())
    ++prompts;
  EXPECT_EQ(prompts, keys.size() + 1);
  EXPECT_TRUE(run.out.ends_with(quit_tail));
  EXPECT_BYTES(read_file(dir / "wall"), "old\n");
}

TEST(Menu, AKeyOfTwoCodesIsTwoKeyPresses) {
  Scratch dir;
  write_file(dir / "graffiti", "entry\n");
  Outcome run = run_scrivet(dir.path(), {"wall"}, std::string("\0S", 2));
  EXPECT_EQ(run.out, s(menu_heading) + s(prompt) + s(huh) + s(prompt) + s(saved_tail));
  EXPECT_BYTES(read_file(dir / "wall"), "entry\n");
}

TEST(Menu, ListShowsTheEntryAsItIsEveryTime) {
  // Bytes a text reader would bend: bare line feeds, CR LF, Ctrl-Z, NUL, high bytes.
  const std::string entry = "line one\nline two\r\n\x1a after Ctrl-Z \0\xff\n"s;
  const std::string listing =
      "List\r\n     graffiti entered   (^C to cancel)\r\n" + entry + " --- end of text.\r\n";
  Scratch dir;
  write_file(dir / "graffiti", entry);
  Outcome run = run_scrivet(dir.path(), {"wall"}, "lLq");
  EXPECT_EQ(run.out,
            s(menu_heading) + s(prompt) + listing + s(prompt) + listing + s(prompt) + s(quit_tail));
  EXPECT_EQ(run.err, "");
}

TEST(Menu, ListOfAnEntryLargerThanAnyBuffer) {
  std::string entry;
  for (int i = 0; entry.size() < 3 * 1024 * 1024; ++i) entry += "line " + std::to_string(i) + "\n";
  Scratch dir;
  write_file(dir / "graffiti", entry);
  Outcome run = run_scrivet(dir.path(), {"wall"}, "ls");
  EXPECT_NE(run.out.find("(^C to cancel)\r\n" + entry + " --- end of text.\r\n"),
            std::string::npos);
  EXPECT_BYTES(read_file(dir / "wall"), entry);
}

}  // namespace
