#include "platform/copy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t page = 4096;
constexpr size_t chunk = 1 << 20;
// Small enough that Ctrl-C is seen soon, also on a slow terminal.
constexpr size_t interruptible_chunk = 64 * 1024;
// How much written data may wait before the disk is asked to start on it.
constexpr off_t writeback_step = 8 << 20;
// See move_bytes.
constexpr size_t piece = 2048;

alignas(page) char input[chunk];
alignas(page) char output[chunk + page];

bool is_regular(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

size_t next_step(off_t limit, off_t done, size_t step) {
  return limit < 0 ? step : static_cast<size_t>(std::min<off_t>(limit - done, step));
}

// Appending shifts every byte of the wall by the entry's length. Large copies
// between buffers so misaligned are slow on common processors (the string
// move instructions), in the kernel and in memcpy alike; pieces this small
// take memcpy's vector path instead.
void move_bytes(char *to, const char *from, size_t size) {
  for (size_t done = 0; done < size; done += piece)
    std::memcpy(to + done, from + done, std::min(piece, size - done));
}

int write_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

#ifdef __linux__
// To a pipe or a device the kernel can send a file's pages itself. False
// when it will not; the caller then goes on from where this stopped.
bool send_in_kernel(int in, int out, off_t limit, off_t &done, bool (*stop)(), bool &stopped) {
  const size_t step = stop ? interruptible_chunk : chunk;
  for (;;) {
    if (stop && stop()) return stopped = true;
    size_t want = next_step(limit, done, step);
    if (want == 0) return true;
    ssize_t n = ::sendfile(out, in, nullptr, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    done += n;
  }
}
#else
bool send_in_kernel(int, int, off_t, off_t &, bool (*)(), bool &) {
  return false;
}
#endif

}  // namespace

CopyResult copy_data(int in, int out, off_t limit, bool (*stop)()) {
  const bool from_file = is_regular(in), to_file = is_regular(out);
  if (from_file) ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  off_t done = 0;
  if (from_file && !to_file) {
    bool stopped = false;
    if (send_in_kernel(in, out, limit, done, stop, stopped))
      return stopped ? CopyResult{CopyResult::stopped} : CopyResult{};
  }

  // Read and write, the writes to a file falling on its page boundaries, so
  // that the kernel copies whole aligned pages into it.
  off_t at = to_file ? std::max<off_t>(::lseek(out, 0, SEEK_CUR), 0) : 0;
  off_t unflushed = at;     // where the disk has not been asked to start yet
  size_t skew = at % page;  // output[skew] is the byte bound for offset `at`
  size_t pending = 0;       // bytes in output[skew, skew + pending) not written yet
  const size_t step = stop ? interruptible_chunk : chunk;
  for (;;) {
    if (stop && stop()) return {CopyResult::stopped};
    size_t want = next_step(limit, done, step);
    ssize_t got = 0;
    if (want > 0) {
      // Nothing waiting and no shift: the bytes can be read straight into place.
      char *target = skew == 0 && pending == 0 ? output : input;
      got = ::read(in, target, want);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return {CopyResult::read, errno};
      if (target == input) move_bytes(output + skew + pending, input, static_cast<size_t>(got));
      pending += static_cast<size_t>(got);
      done += got;
    }
    const bool last = got == 0;
    size_t ready = pending;
    if (to_file && !last) {
      size_t boundary = (skew + pending) / page * page;
      ready = boundary > skew ? boundary - skew : 0;
    }
    if (ready > 0) {
      if (int err = write_all(out, output + skew, ready)) return {CopyResult::write, err};
      at += static_cast<off_t>(ready);
      pending -= ready;
      std::memmove(output, output + skew + ready, pending);
      skew = 0;
    }
#ifdef __linux__
    if (to_file && at - unflushed >= writeback_step) {
      // Only a hint: the caller's fsync is what makes the data durable.
      ::sync_file_range(out, unflushed, at - unflushed, SYNC_FILE_RANGE_WRITE);
      unflushed = at;
    }
#endif
    if (last) return {};
  }
}
