// Crash images from a recorder's log.
//
//   replay LOG
//     prints "flushes N marks M before K": N flushes in all, and K of them
//     before the first mark.
//   replay START LOG OUT J [SEED]
//     makes OUT the disk as a power cut could leave it right after flush J
//     (1 to N; 0 is the start, N + 1 the end of the log): START, plus every
//     write logged before flush J. Given SEED, also a random half of the
//     4 KiB pieces of the writes between flush J and the next, in their
//     order: a disk may keep any of the writes it was not told to flush.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "log.h"

namespace {

constexpr uint64_t piece = 4096;

[[noreturn]] void die(const char *what) {
  std::perror(what);
  std::exit(1);
}

struct Record {
  LogRecord head;
  off_t data;  // where its bytes are in the log
};

std::vector<Record> read_log(int log) {
  std::vector<Record> records;
  for (off_t at = 0;;) {
    Record r{};
    ssize_t n = ::pread(log, &r.head, sizeof r.head, at);
    if (n == 0) return records;
    if (n != sizeof r.head) die("replay: short log");
    r.data = at + static_cast<off_t>(sizeof r.head);
    at = r.data + static_cast<off_t>(r.head.type == 'W' ? r.head.length : 0);
    records.push_back(r);
  }
}

// Copies START to OUT, holes and all.
void copy_sparse(int in, int out) {
  struct stat st;
  if (::fstat(in, &st) != 0 || ::ftruncate(out, 0) != 0 || ::ftruncate(out, st.st_size) != 0)
    die("replay: copy");
  std::vector<char> buffer(1 << 20);
  for (off_t at = 0; (at = ::lseek(in, at, SEEK_DATA)) >= 0;) {
    off_t end = ::lseek(in, at, SEEK_HOLE);
    while (at < end) {
      ssize_t n = ::pread(in, buffer.data(), std::min<off_t>(end - at, buffer.size()), at);
      if (n <= 0 || ::pwrite(out, buffer.data(), n, at) != n) die("replay: copy");
      at += n;
    }
  }
}

// Applies LENGTH bytes of R from FROM on, bytes or zeros, at R's offset plus FROM.
void apply(int log, int out, const Record &r, uint64_t from, uint64_t length) {
  std::vector<char> bytes(length, 0);
  if (r.head.type == 'W' && ::pread(log, bytes.data(), length, r.data + static_cast<off_t>(from)) !=
                                static_cast<ssize_t>(length))
    die("replay: log");
  if (::pwrite(out, bytes.data(), length, static_cast<off_t>(r.head.offset + from)) !=
      static_cast<ssize_t>(length))
    die("replay: image");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 && argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: replay LOG | replay START LOG OUT J [SEED]\n");
    return 2;
  }
  const int log = ::open(argv[argc == 2 ? 1 : 2], O_RDONLY | O_CLOEXEC);
  if (log < 0) die("replay: log");
  const std::vector<Record> records = read_log(log);
  if (argc == 2) {
    int flushes = 0, marks = 0, before = -1;
    for (const Record &r : records) {
      if (r.head.type == 'F') ++flushes;
      if (r.head.type == 'M' && marks++ == 0) before = flushes;
    }
    std::printf("flushes %d marks %d before %d\n", flushes, marks, before);
    return 0;
  }

  const int start = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  const int out = ::open(argv[3], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (start < 0 || out < 0) die("replay: image");
  copy_sparse(start, out);
  const int until = std::atoi(argv[4]);
  std::mt19937_64 random(argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 0);
  int flushes = 0;
  for (const Record &r : records) {
    if (r.head.type == 'F' && ++flushes > until) break;
    if (r.head.type != 'W' && r.head.type != 'Z') continue;
    if (flushes < until) {
      apply(log, out, r, 0, r.head.length);
    } else if (argc == 6) {  // the stretch after flush J
      for (uint64_t from = 0; from < r.head.length; from += piece)
        if (random() & 1) apply(log, out, r, from, std::min(piece, r.head.length - from));
    }
  }
  if (::fsync(out) != 0) die("replay: image");
  return 0;
}
