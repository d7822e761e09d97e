#include "platform/random.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

namespace {

// Where the system gives no random bytes (getentropy fails: an old kernel,
// a filter on system calls), arc4random would end the program. random(),
// seeded by this process and the clock, stands in then: processes at once
// still draw different numbers.
bool have_entropy() {
  static const bool have = [] {
    unsigned char probe;
    if (::getentropy(&probe, 1) == 0) return true;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    ::srandom(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(now.tv_sec) ^
              static_cast<unsigned>(now.tv_nsec));
    return false;
  }();
  return have;
}

}  // namespace

void random_bytes(unsigned char *bytes, size_t size) {
  if (have_entropy()) return ::arc4random_buf(bytes, size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(::random() >> 7);
}

unsigned random_below(unsigned bound) {
  if (have_entropy()) return ::arc4random_uniform(bound);
  return static_cast<unsigned>(::random()) % bound;
}
