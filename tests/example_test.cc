// The example caller, run as a user would run it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "harness.h"

namespace {

// Runs the example script through a shell with its input from a file, then checks the wall, the
// printed text and an emptied temp directory.
TEST(PostEntry, ReadsTheEntryThenTheKeysAndCleansUp) {
  Scratch dir, temp;
  write_file(dir / "wall", "old\n");
  // The lone dot ends the entry and stays out of it; the leading blanks and backslashes must
  // survive the script's reading.
  write_file(dir / "input", "Hello, wall!\n  indented \\ back\\slash\n.\nls");
  const std::string bin = fs::path(SCRIVET_BINARY).parent_path().string();
  // PATH starts with the built binary's directory, so an installed scrivet cannot be run instead.
  const std::string command = "cd '" + dir.path().string() + "' && PATH='" + bin +
                              "':\"$PATH\" TMPDIR='" + temp.path().string() + "' '" +
                              SCRIVET_SOURCE_DIR "/examples/post-entry' wall <input >output 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string entry = "Hello, wall!\n  indented \\ back\\slash\n";
  EXPECT_BYTES(read_file(dir / "wall"), entry + "old\n");
  const std::string output = read_file(dir / "output");
  EXPECT_NE(output.find("(^C to cancel)\r\n" + entry + " --- end of text.\r\n"), std::string::npos)
      << output;
  EXPECT_TRUE(output.ends_with(saved_tail)) << output;
  EXPECT_TRUE(fs::is_empty(temp.path())) << "its temp directory was left behind";
}

}  // namespace
