// recorder IMAGE LOG MOUNTPOINT: serves the disk image IMAGE as the file
// MOUNTPOINT/disk, for a loop device to sit on, and appends to LOG every
// write to it and every flush, in the order they come. A write to
// MOUNTPOINT/mark appends a mark. Runs in the foreground until unmounted.
//
// The disk is opened for direct I/O, so that each write reaches us as the
// loop device sends it, with no page cache to merge or reorder writes; and
// requests are served one at a time, so the log's order is the disk's.
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "log.h"

namespace {

int image = -1;
int log_fd = -1;

bool is(const char *path, const char *name) {
  return strcmp(path, name) == 0;
}

void append(char type, uint64_t offset, uint64_t length, const char *data = nullptr) {
  LogRecord record{type, {}, offset, length};
  // The log is the test's evidence: a write to it that fails ends the run.
  if (::write(log_fd, &record, sizeof record) != sizeof record ||
      (data && ::write(log_fd, data, length) != static_cast<ssize_t>(length)))
    std::abort();
}

int get_attributes(const char *path, struct stat *st, fuse_file_info *) {
  memset(st, 0, sizeof *st);
  if (is(path, "/")) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else if (is(path, "/disk")) {
    struct stat disk;
    if (::fstat(image, &disk) != 0) return -errno;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = disk.st_size;
  } else if (is(path, "/mark")) {
    st->st_mode = S_IFREG | 0200;
    st->st_nlink = 1;
  } else {
    return -ENOENT;
  }
  return 0;
}

int read_directory(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *,
                   fuse_readdir_flags) {
  if (!is(path, "/")) return -ENOENT;
  for (const char *name : {".", "..", "disk", "mark"}) fill(buf, name, nullptr, 0, {});
  return 0;
}

int open_file(const char *path, fuse_file_info *fi) {
  if (!is(path, "/disk") && !is(path, "/mark")) return -ENOENT;
  fi->direct_io = 1;
  return 0;
}

int read_file(const char *path, char *buf, size_t size, off_t offset, fuse_file_info *) {
  if (!is(path, "/disk")) return 0;
  ssize_t n = ::pread(image, buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int write_file(const char *path, const char *buf, size_t size, off_t offset, fuse_file_info *) {
  if (is(path, "/mark")) {
    append('M', 0, 0);
    return static_cast<int>(size);
  }
  ssize_t n = ::pwrite(image, buf, size, offset);
  if (n < 0) return -errno;
  append('W', static_cast<uint64_t>(offset), static_cast<uint64_t>(n), buf);
  return static_cast<int>(n);
}

int flush_file(const char *path, int, fuse_file_info *) {
  if (is(path, "/disk")) append('F', 0, 0);
  return 0;
}

// Discards and zeroed ranges come as fallocate; both leave zeros here.
int allocate(const char *path, int mode, off_t offset, off_t length, fuse_file_info *) {
  if (!is(path, "/disk")) return -EOPNOTSUPP;
  if (::fallocate(image, mode | FALLOC_FL_KEEP_SIZE, offset, length) != 0) return -errno;
  if (mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
    append('Z', static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
  return 0;
}

int truncate_file(const char *, off_t, fuse_file_info *) {
  return 0;  // the disk keeps its size
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: recorder IMAGE LOG MOUNTPOINT\n");
    return 2;
  }
  image = ::open(argv[1], O_RDWR | O_CLOEXEC);
  log_fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (image < 0 || log_fd < 0) {
    std::perror("recorder");
    return 1;
  }
  fuse_operations ops{};
  ops.getattr = get_attributes;
  ops.readdir = read_directory;
  ops.open = open_file;
  ops.read = read_file;
  ops.write = write_file;
  ops.fsync = flush_file;
  ops.fallocate = allocate;
  ops.truncate = truncate_file;
  char *fuse_argv[] = {argv[0], argv[3], const_cast<char *>("-f"), const_cast<char *>("-s"),
                       nullptr};
  return fuse_main(4, fuse_argv, &ops, nullptr);
}
