// The command interpreter, built in: no shell ever sees a command line, so a
// file name is only ever a file name, whatever characters it holds.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/console.h"
#include "platform/copy.h"
#include "platform/platform.h"

namespace {

// The longest command line the interpreter takes.
constexpr size_t longest_line = 123;

Status list_file(const std::string &name) {
  Fd in(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    int err = errno;
    if (err == ENOENT) write_text("File not found - " + name + "\n");
    return failure("cannot read", name, err);
  }
  struct stat st;
  off_t limit = ::fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
  CopyResult r = copy_data(in.get(), STDOUT_FILENO, limit, listing_interrupted);
  if (r.fault == CopyResult::read) return failure("cannot read", name, r.error);
  if (r.fault == CopyResult::write) return failure("cannot write", "standard output", r.error);
  if (r.fault == CopyResult::stopped) return {false, "listing interrupted"};
  return {};
}

Status append_file(const std::string &name, const std::string &target) {
  Fd in(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return errno == ENOENT ? Status{} : failure("cannot read", name, errno);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return failure("cannot read", name, errno);
  if (S_ISDIR(st.st_mode)) return failure("cannot read", name, EISDIR);
  // A device or pipe has no end to copy up to.
  if (!S_ISREG(st.st_mode)) return {false, "cannot read " + name + ": not a regular file"};

  // Not O_APPEND: the kernel copies refuse it, and nobody else writes here.
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!out) return failure("cannot write", target, errno);
  if (::lseek(out.get(), 0, SEEK_END) < 0) return failure("cannot write", target, errno);
  // Up to the size it had at the start, so a file appended to itself ends.
  CopyResult r = copy_data(in.get(), out.get(), st.st_size);
  if (r.fault == CopyResult::read) return failure("cannot read", name, r.error);
  if (r.fault == CopyResult::write) return failure("cannot write", target, r.error);
  return {};
}

}  // namespace

Status run_command(std::string_view line) {
  flush_output();
  if (line.size() > longest_line)
    return {false, "command line too long: " + std::to_string(line.size()) +
                       " characters, at most " + std::to_string(longest_line)};
  constexpr std::string_view type = "type ";
  if (!line.starts_with(type)) {
    write_text("Bad command or file name\n");
    return {false, "bad command or file name: " + std::string(line)};
  }
  line.remove_prefix(type.size());
  size_t redirect = line.rfind(">>");
  if (redirect == std::string_view::npos) return list_file(std::string(line));
  return append_file(std::string(line.substr(0, redirect)), std::string(line.substr(redirect + 2)));
}
