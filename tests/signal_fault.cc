// Preloaded into scrivet by the tests, to land a signal or a crash at an
// instant no outside sender can hit:
// SCRIVET_TEST_TERM_AFTER_WRITE=1: SIGTERM right after the first write to
//   standard output has returned;
// SCRIVET_TEST_OVERFLOW_ON_READ=1: the first read of standard input
//   overflows the stack;
// SCRIVET_TEST_STOP_AFTER_LOCK=1: SIGTSTP as the first lock request that
//   waits returns with a write lock taken;
// SCRIVET_TEST_STOP_AFTER_PROMPT=1: SIGTSTP right after the first write to
//   standard output that ends in the prompt's "? " has returned;
// SCRIVET_TEST_STOP_IN_COPY=1: SIGTSTP as the first write to a regular file
//   returns.
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool asked(const char *name) {
  const char *value = ::getenv(name);
  return value && value[0] == '1';
}

// Deeper than any stack. Each frame keeps its own bytes, so that no compiler
// makes a loop of it.
volatile long deepest = 1L << 40;

long recurse(long depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return depth < deepest ? recurse(depth + 1) + frame[0] : 0;
}

bool is_regular(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

extern "C" ssize_t write(int fd, const void *data, size_t size) {
  static bool raised = false, stopped = false;
  ssize_t n = ::syscall(SYS_write, fd, data, size);
  if (fd == STDOUT_FILENO && n > 0 && !raised && asked("SCRIVET_TEST_TERM_AFTER_WRITE")) {
    raised = true;
    ::raise(SIGTERM);
  }
  const bool prompt = fd == STDOUT_FILENO && n >= 2 &&
                      static_cast<const char *>(data)[n - 2] == '?' &&
                      static_cast<const char *>(data)[n - 1] == ' ';
  if (prompt && !stopped && asked("SCRIVET_TEST_STOP_AFTER_PROMPT")) {
    stopped = true;
    ::raise(SIGTSTP);
  }
  if (n > 0 && !stopped && asked("SCRIVET_TEST_STOP_IN_COPY") && is_regular(fd)) {
    stopped = true;
    ::raise(SIGTSTP);
  }
  return n;
}

extern "C" int fcntl(int fd, int cmd, ...) {
  static bool stopped = false;
  va_list args;
  va_start(args, cmd);
  void *arg = va_arg(args, void *);
  va_end(args);
  const long result = ::syscall(SYS_fcntl, fd, cmd, arg);
  if (result == 0 && (cmd == F_OFD_SETLKW || cmd == F_SETLKW) && !stopped &&
      static_cast<const struct flock *>(arg)->l_type == F_WRLCK &&
      asked("SCRIVET_TEST_STOP_AFTER_LOCK")) {
    stopped = true;
    ::raise(SIGTSTP);
  }
  return static_cast<int>(result);
}

extern "C" ssize_t read(int fd, void *data, size_t size) {
  if (fd == STDIN_FILENO && asked("SCRIVET_TEST_OVERFLOW_ON_READ")) recurse(0);
  return ::syscall(SYS_read, fd, data, size);
}

// What a fortified build calls for a read whose buffer size is known.
extern "C" ssize_t __read_chk(int fd, void *data, size_t size, size_t) {
  return read(fd, data, size);
}
