#include "platform/copy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr size_t buffer_size = 128 * 1024;
alignas(4096) char buffer[buffer_size];

// A chunk small enough that Ctrl-C is seen soon, also on a slow terminal.
constexpr off_t interruptible_chunk = 64 * 1024;
constexpr off_t whole_chunk = off_t{1} << 30;

bool is_regular(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

off_t remaining(off_t limit, off_t done) {
  return limit < 0 ? whole_chunk : limit - done;
}

// The kernel moves the bytes itself; false means it would not (or failed),
// and the plain loop carries on from where it stopped, reporting any error
// on the side it happened.
bool copy_in_kernel(int in, int out, off_t limit, off_t &done, bool (*stop)(), bool &stopped) {
  if (!is_regular(in)) return false;
  const bool both_files = is_regular(out);
  const off_t chunk = stop ? interruptible_chunk : whole_chunk;
  for (;;) {
    if (stop && stop()) {
      stopped = true;
      return true;
    }
    size_t want = static_cast<size_t>(std::min(remaining(limit, done), chunk));
    if (want == 0) return true;
    ssize_t n = both_files ? ::copy_file_range(in, nullptr, out, nullptr, want, 0)
                           : ::sendfile(out, in, nullptr, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    done += n;
  }
}

}  // namespace

CopyResult copy_data(int in, int out, off_t limit, bool (*stop)()) {
  off_t done = 0;
  bool stopped = false;
  if (copy_in_kernel(in, out, limit, done, stop, stopped))
    return stopped ? CopyResult{CopyResult::stopped} : CopyResult{};
  const size_t chunk = stop ? static_cast<size_t>(interruptible_chunk) : buffer_size;
  for (;;) {
    if (stop && stop()) return {CopyResult::stopped};
    size_t want = static_cast<size_t>(std::min<off_t>(remaining(limit, done), chunk));
    if (want == 0) return {};
    ssize_t got = ::read(in, buffer, want);
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return {CopyResult::read, errno};
    }
    for (ssize_t put = 0; put < got;) {
      ssize_t n = ::write(out, buffer + put, static_cast<size_t>(got - put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {CopyResult::write, n < 0 ? errno : EIO};
      put += n;
    }
    done += got;
  }
}
