// Preloaded into scrivet by the tests: a system that gives no random bytes,
// as an old kernel or a filter on system calls may.
#include <errno.h>
#include <stddef.h>

extern "C" int getentropy(void *, size_t) {
  errno = ENOSYS;
  return -1;
}
