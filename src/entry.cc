#include "entry.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ascii.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "scrivet.h"

namespace {

constexpr unsigned char ctrl_z = 26;  // ends a text file

}  // namespace

Status read_first_char(const char *path, int &first) {
  first = end_of_file;
  Fd fd;
  struct stat st;
  Status opened = open_regular(path, 0, fd, st);
  if (!opened) return opened;
  unsigned char chunk[512];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("cannot read", path, errno);
    if (n == 0) return {};
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == ctrl_z) return {};
      if (chunk[i] != carriage_return) {
        first = chunk[i];
        return {};
      }
    }
  }
}

int probe_entry(Status &unreadable) {
  int first;
  unreadable = read_first_char(temp_file_name, first);
  return first;
}
