#include "platform/copy.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/output.h"

namespace {

constexpr size_t page = 4096;
// Large enough that the system calls cost little beside the copying, small
// enough to keep a run's memory below that of cp.
constexpr size_t chunk = 128 * 1024;
// How much written data may wait before the disk is asked to start on it.
constexpr off_t writeback_step = 8 << 20;
// See move_bytes.
constexpr size_t piece = 2048;

alignas(page) char input[chunk];
alignas(page) char output[chunk + page];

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

// What is left of SIZE after DONE, at most STEP.
size_t next_step(off_t size, off_t done, size_t step) {
  return static_cast<size_t>(std::min<off_t>(size - done, static_cast<off_t>(step)));
}

}  // namespace

CopyResult copy_to_file(int in, int out, off_t size) {
  ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  // The writes fall on the output's page boundaries, so that the kernel
  // copies whole aligned pages into it.
  off_t at = std::max<off_t>(::lseek(out, 0, SEEK_CUR), 0);
  off_t unflushed = at;     // where the disk has not been asked to start yet
  size_t skew = at % page;  // output[skew] is the byte bound for offset `at`
  size_t pending = 0;       // bytes in output[skew, skew + pending) not written yet
  CopyResult result;
  for (;;) {
    size_t want = next_step(size, result.copied + static_cast<off_t>(pending), chunk);
    ssize_t got = 0;
    if (want > 0) {
      // Nothing waiting and no shift: the bytes can be read straight into place.
      char *target = skew == 0 && pending == 0 ? output : input;
      got = ::read(in, target, want);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return {CopyResult::read, errno, result.copied};
      if (target == input) move_bytes(output + skew + pending, input, static_cast<size_t>(got));
      pending += static_cast<size_t>(got);
    }
    const bool last = got == 0;
    size_t ready = pending;
    if (!last) {
      size_t boundary = (skew + pending) / page * page;
      ready = boundary > skew ? boundary - skew : 0;
    }
    if (ready > 0) {
      if (int err = write_all(out, output + skew, ready))
        return {CopyResult::write, err, result.copied};
      at += static_cast<off_t>(ready);
      result.copied += static_cast<off_t>(ready);
      pending -= ready;
      std::memmove(output, output + skew + ready, pending);
      skew = 0;
    }
#ifdef __linux__
    if (at - unflushed >= writeback_step) {
      // Only a hint: the caller's fsync is what makes the data durable.
      ::sync_file_range(out, unflushed, at - unflushed, SYNC_FILE_RANGE_WRITE);
      unflushed = at;
    }
#endif
    if (last) return result;
  }
}

CopyResult copy_to_output(int in, off_t size, bool (*stop)()) {
  ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  CopyResult result;
  for (;;) {
    if (stop()) return {CopyResult::stopped, 0, result.copied};
    size_t want = next_step(size, result.copied, chunk);
    if (want == 0) return result;
    ssize_t got = ::read(in, input, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {CopyResult::read, errno, result.copied};
    if (got == 0) return result;
    if (!write_output(input, static_cast<size_t>(got)))
      return {CopyResult::write, errno, result.copied};
    result.copied += got;
  }
}
