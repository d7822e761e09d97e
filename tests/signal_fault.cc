// Preloaded into scrivet by the tests, to land a signal or a crash at an
// instant no outside sender can hit:
// SCRIVET_TEST_TERM_AFTER_WRITE=1: SIGTERM right after the first write to
//   standard output has returned;
// SCRIVET_TEST_OVERFLOW_ON_READ=1: the first read of standard input
//   overflows the stack.
#include <signal.h>
#include <stdlib.h>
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

}  // namespace

extern "C" ssize_t write(int fd, const void *data, size_t size) {
  static bool raised = false;
  ssize_t n = ::syscall(SYS_write, fd, data, size);
  if (fd == STDOUT_FILENO && n > 0 && !raised && asked("SCRIVET_TEST_TERM_AFTER_WRITE")) {
    raised = true;
    ::kill(::getpid(), SIGTERM);
  }
  return n;
}

extern "C" ssize_t read(int fd, void *data, size_t size) {
  if (fd == STDIN_FILENO && asked("SCRIVET_TEST_OVERFLOW_ON_READ")) recurse(0);
  return ::syscall(SYS_read, fd, data, size);
}

// What a fortified build calls for a read whose buffer size is known.
extern "C" ssize_t __read_chk(int fd, void *data, size_t size, size_t) {
  return read(fd, data, size);
}
