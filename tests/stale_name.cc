// Preloaded into scrivet by the tests: a shared file system's client that
// still holds the name of a file another client replaced. For a while after
// the first look, each open of the path SCRIVET_TEST_STALE_PATH fails with
// "Stale file handle"; SCRIVET_TEST_STALE_MS says how long.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

long long now_ms() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

bool stale(const char *path) {
  static const char *stale_path = ::getenv("SCRIVET_TEST_STALE_PATH");
  static const char *stale_ms = ::getenv("SCRIVET_TEST_STALE_MS");
  static long long until = -1;
  if (!stale_path || !stale_ms || !path || ::strcmp(path, stale_path) != 0) return false;
  if (until < 0) until = now_ms() + ::atoll(stale_ms);
  return now_ms() < until;
}

int opened(int dir, const char *path, int flags, mode_t mode) {
  if (stale(path)) {
    errno = ESTALE;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_openat, dir, path, flags, mode));
}

mode_t mode_of(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return opened(AT_FDCWD, path, flags, mode);
}
int openat(int dir, const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return opened(dir, path, flags, mode);
}
int open64(const char *path, int flags, ...) __attribute__((alias("open")));
int openat64(int dir, const char *path, int flags, ...) __attribute__((alias("openat")));
// What the fortified C library calls where the flags are not known when
// compiled.
int __open_2(const char *path, int flags) {
  return opened(AT_FDCWD, path, flags, 0);
}
int __openat_2(int dir, const char *path, int flags) {
  return opened(dir, path, flags, 0);
}
}
