#include "entry.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/ascii.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "scrivet.h"

namespace {

constexpr unsigned char ctrl_z = 26;  // ends a text file

}  // namespace

// Carriage returns are skipped and Ctrl-Z ends the text. A file that cannot
// be read, or is not a regular file, has no first character either.
Status read_first_char(const char *path, int &first) {
  first = end_of_file;
  Fd fd;
  struct stat st;
  Status opened = open_regular(path, 0, fd, st);
  if (!opened) return opened;
  // Only the bytes that the file's size counts are the entry: the listing
  // and the save take as many. A file of the kernel's (in /proc) has more
  // to give than its size of 0 says.
  unsigned char chunk[512];
  for (off_t left = st.st_size; left > 0;) {
    ssize_t n = ::read(fd.get(), chunk, static_cast<size_t>(std::min<off_t>(left, sizeof chunk)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("cannot read", path, errno);
    if (n == 0) return {};
    left -= n;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == ctrl_z) return {};
      if (chunk[i] != carriage_return) {
        first = chunk[i];
        return {};
      }
    }
  }
  return {};
}

int probe_entry(Status &unreadable) {
  int first;
  unreadable = read_first_char(temp_file_name, first);
  // No file at all is no entry, with nothing to tell.
  if (unreadable.error == ENOENT) unreadable = {};
  return first;
}
