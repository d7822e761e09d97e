/*
 * Turns waits into fixed instants on the monotonic clock and back, so setting the system time
 * cannot stretch them.
 */
#include "platform/clock.h"

long long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

timespec deadline_after(int ms) {
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += (ms % 1000) * 1000000L;
  // One carry is enough, as both parts are below a second: 0.7 s and 0.5 s make 1.2 s.
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_nsec -= 1'000'000'000;
    ++deadline.tv_sec;
  }
  return deadline;
}

timespec left_until(const timespec &deadline) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
  if (left.tv_nsec < 0) {
    left.tv_nsec += 1'000'000'000;
    --left.tv_sec;
  }
  // After the borrow, 0.3 s late reads as -1 s and 0.7 s, so the seconds' sign decides.
  return left.tv_sec < 0 ? timespec{} : left;
}
