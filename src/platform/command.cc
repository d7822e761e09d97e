// The command interpreter, built in: no shell ever sees a command line, so a
// file name is only ever a file name, whatever characters it holds.
#include "platform/command.h"

#include <errno.h>

#include <string>

#include "platform/copy.h"
#include "platform/keys.h"
#include "platform/output.h"
#include "platform/paths.h"
#include "platform/quoting.h"

namespace {

// The longest command line the interpreter takes.
constexpr size_t longest_line = 123;
// The interpreter's own words: "type" of a file that is not there (then its
// name and a line break), and any command but "type".
constexpr std::string_view file_not_found = "File not found - ";
constexpr std::string_view bad_command = "Bad command or file name\n";

// A listing that cannot be done says why where the text would be.
Status told(Status failed) {
  write_text(failed.reason + "\n");
  return failed;
}

Status list_file(const std::string &name) {
  Fd in;
  struct stat st;
  Status opened = open_regular(name.c_str(), 0, in, st);
  if (!opened && opened.error == ENOENT) {
    write_text(std::string(file_not_found) + shown_name(name) + "\n");
    return opened;
  }
  if (!opened) return told(opened);
  // Up to the size it had when opened: a file that grows meanwhile still ends.
  CopyResult r = copy_to_output(in.get(), st.st_size, listing_interrupted);
  if (r.fault == CopyResult::read) return told(failure("cannot read", name, r.error));
  if (r.fault == CopyResult::write) return failure("cannot write", "standard output", r.error);
  if (r.fault == CopyResult::stopped) return failure("listing interrupted");
  return {};
}

}  // namespace

Status run_command(std::string_view line) {
  flush_output();
  if (line.size() > longest_line)
    return failure("command line too long: " + std::to_string(line.size()) +
                   " characters, at most " + std::to_string(longest_line));
  constexpr std::string_view type = "type ";
  if (!line.starts_with(type)) {
    write_text(bad_command);
    return failure("bad command or file name: " + shown_name(line));
  }
  line.remove_prefix(type.size());
  return list_file(std::string(line));
}
