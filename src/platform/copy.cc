#include "platform/copy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/output.h"

namespace {

constexpr size_t page = 4096;
// Large enough that the system calls cost little beside the copying, small
// enough to keep a run's memory below that of cp.
constexpr size_t chunk = 128 * 1024;
// The largest write: a file system that asks for more (in st_blksize) gets
// this, still as much as cp's buffer or less.
constexpr size_t largest_block = 8 << 20;
// How much written data may wait before the disk is asked to start on it.
constexpr off_t writeback_step = 8 << 20;
// See move_bytes.
constexpr size_t piece = 2048;

alignas(page) char input[chunk];
// The output's buffer where its file system's block is no larger than a
// chunk; a larger one is mapped once, when first needed.
alignas(page) char small_output[chunk + page];
char *large_output = nullptr;
size_t large_block = 0;

// Appending shifts every byte of the input by what is before it. Large copies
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

// The writes' size: the block the output's file system asks for, as cp
// sizes its own (a network file system may take 4 MiB writes far faster
// than 128 KiB ones), whole pages, at least a chunk.
size_t block_of(int out) {
  struct stat st;
  if (::fstat(out, &st) != 0 || st.st_blksize <= static_cast<blksize_t>(chunk)) return chunk;
  return std::min(static_cast<size_t>(st.st_blksize), largest_block) / page * page;
}

// A buffer of BLOCK bytes and a page more for the output, or the small one
// with BLOCK lowered to a chunk where no larger one can be had.
char *output_buffer(size_t &block) {
  if (block <= chunk) {
    block = chunk;
    return small_output;
  }
  if (large_block < block) {
    if (large_output) ::munmap(large_output, large_block + page);
    void *mapped =
        ::mmap(nullptr, block + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    large_output = mapped == MAP_FAILED ? nullptr : static_cast<char *>(mapped);
    large_block = large_output ? block : 0;
  }
  if (large_output) return large_output;
  block = chunk;
  return small_output;
}

// A copy to a file under way. Every write but the first and the last is
// one whole block of the output, on its boundary; the first ends on one.
// Within the buffer the bytes sit on the output's page boundaries, so that
// the kernel copies whole aligned pages into it.
struct FileCopy {
  int in, out;
  off_t size;
  size_t block;
  char *output;
  off_t at;       // where the next write goes in OUT
  bool in_place;  // the shift is whole pages: bytes are read straight into place
  // Beside a block as large as cp's buffer, reads of half a chunk keep the
  // run's memory within cp's.
  size_t stage;
  off_t unflushed;     // where the disk has not been asked to start yet
  size_t skew;         // output[skew] is the byte bound for offset `at`
  size_t pending = 0;  // bytes in output[skew, skew + pending) not written yet
  // Otherwise they are read in aligned pieces into input[0, held), and
  // input[taken, held) is what is not yet in the output.
  size_t taken = 0, held = 0;
  off_t read_in = 0;   // bytes read of IN
  bool ended = false;  // IN has given all it will
  CopyResult result{};
};

// Reads IN's next bytes, to END in the output where they fall in place, with
// ROOM left in the block: 0 or the read's errno.
int read_next(FileCopy &c, size_t room, char *end) {
  const size_t want = next_step(c.size, c.read_in, c.in_place ? room - c.pending : c.stage);
  const ssize_t got = want > 0 ? ::read(c.in, c.in_place ? end : input, want) : 0;
  if (got < 0) return errno;
  c.ended = got == 0;
  c.read_in += got;
  if (c.in_place) c.pending += static_cast<size_t>(got);
  c.taken = 0;
  c.held = c.in_place ? 0 : static_cast<size_t>(got);
  return 0;
}

// Writes the bytes that wait in the output: 0 or the write's errno.
int write_pending(FileCopy &c) {
  if (int err = write_all(c.out, c.output + c.skew, c.pending)) return err;
  c.at += static_cast<off_t>(c.pending);
  c.result.copied += static_cast<off_t>(c.pending);
  c.pending = 0;
  c.skew = c.at % page;
  return 0;
}

void start_writeback(FileCopy &c) {
#ifdef __linux__
  if (c.at - c.unflushed >= writeback_step) {
    // Only a hint: the caller's fsync is what makes the data durable.
    ::sync_file_range(c.out, c.unflushed, c.at - c.unflushed, SYNC_FILE_RANGE_WRITE);
    c.unflushed = c.at;
  }
#else
  (void)c;
#endif
}

}  // namespace

// A shorter IN ends the copy early: copied tells how far it got. BLOCK 0 is
// the size that OUT's file system asks for.
CopyResult copy_to_file(int in, int out, off_t size, size_t block) {
  ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (block == 0) block = block_of(out);
  char *const output = output_buffer(block);
  const off_t at = std::max<off_t>(::lseek(out, 0, SEEK_CUR), 0);
  const off_t from = std::max<off_t>(::lseek(in, 0, SEEK_CUR), 0);
  FileCopy c{in,
             out,
             size,
             block,
             output,
             at,
             (at - from) % static_cast<off_t>(page) == 0,
             block > chunk ? chunk / 2 : chunk,
             at,
             static_cast<size_t>(at % page)};
  for (;;) {
    const size_t room = block - static_cast<size_t>(c.at % static_cast<off_t>(block));
    char *const end = output + c.skew + c.pending;
    if (!c.ended && (c.in_place || c.taken == c.held)) {
      const int err = read_next(c, room, end);
      if (err == EINTR) continue;
      if (err) return {CopyResult::read, err, c.result.copied};
    }
    const size_t moved = std::min(c.held - c.taken, room - c.pending);
    move_bytes(end, input + c.taken, moved);
    c.taken += moved;
    c.pending += moved;
    const bool last = c.ended && c.taken == c.held;
    if (c.pending > 0 && (last || c.pending == room))
      if (int err = write_pending(c)) return {CopyResult::write, err, c.result.copied};
    start_writeback(c);
    if (last) return c.result;
  }
}

bool same_bytes(int a, off_t a_at, int b, off_t b_at, off_t size) {
  // The copy's buffers, which no copy uses meanwhile.
  for (off_t done = 0; done < size;) {
    const size_t want = next_step(size, done, chunk);
    const ssize_t got = ::pread(a, input, want, a_at + done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    for (size_t there = 0; there < static_cast<size_t>(got);) {
      const ssize_t n = ::pread(b, small_output + there, static_cast<size_t>(got) - there,
                                b_at + done + static_cast<off_t>(there));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      there += static_cast<size_t>(n);
    }
    if (std::memcmp(input, small_output, static_cast<size_t>(got)) != 0) return false;
    done += got;
  }
  return true;
}

// A shorter IN ends early; STOP true gives up.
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
