// Preloaded into scrivet by the tests: a shared file system's client that
// gives a file's times from its own cache one moment and the server's the
// next, although nobody changes the file. For the file whose inode
// SCRIVET_TEST_FLIP_INODE names, a random half of the looks at it give its
// modification and change times one second later than they are.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// Where the kernel's and the C library's layouts are one.
static_assert(sizeof(struct stat) == sizeof(struct stat64));

namespace {

bool flip(struct stat *st) {
  static const char *inode = ::getenv("SCRIVET_TEST_FLIP_INODE");
  static unsigned long long state = 0;
  if (!inode || st->st_ino != ::strtoull(inode, nullptr, 10)) return false;
  if (state == 0) {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    state = (static_cast<unsigned long long>(::getpid()) << 32) ^ now.tv_nsec ^ 1;
  }
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  if (state & 1) {
    st->st_mtim.tv_sec += 1;
    st->st_ctim.tv_sec += 1;
  }
  return true;
}

int looked(int result, struct stat *st) {
  if (result == 0) flip(st);
  return result;
}

}  // namespace

extern "C" {

int fstatat(int dir, const char *path, struct stat *st, int flags) {
  return looked(static_cast<int>(::syscall(SYS_newfstatat, dir, path, st, flags)), st);
}
int fstatat64(int dir, const char *path, struct stat64 *st, int flags) {
  return fstatat(dir, path, reinterpret_cast<struct stat *>(st), flags);
}
int fstat(int fd, struct stat *st) {
  return looked(static_cast<int>(::syscall(SYS_fstat, fd, st)), st);
}
int fstat64(int fd, struct stat64 *st) {
  return fstat(fd, reinterpret_cast<struct stat *>(st));
}
int stat(const char *path, struct stat *st) {
  return fstatat(AT_FDCWD, path, st, 0);
}
int stat64(const char *path, struct stat64 *st) {
  return stat(path, reinterpret_cast<struct stat *>(st));
}
int lstat(const char *path, struct stat *st) {
  return fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
}
int lstat64(const char *path, struct stat64 *st) {
  return lstat(path, reinterpret_cast<struct stat *>(st));
}
}
