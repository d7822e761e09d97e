#include "platform/waits.h"

#include <errno.h>
#include <sys/select.h>
#include <time.h>

#include "platform/clock.h"
#include "platform/job_control.h"
#include "platform/signal_state.h"
#include "platform/signals.h"

using namespace signal_state;

namespace {

// One wait for FD until DEADLINE (none: no limit), with the held-back
// signals let through: pselect's result.
int wait_once(int fd, bool write, const timespec *deadline) {
  fd_set set;
  FD_ZERO(&set);
  if (fd >= 0) FD_SET(fd, &set);
  timespec left = deadline ? left_until(*deadline) : timespec{};
  return ::pselect(fd + 1, write ? nullptr : &set, write ? &set : nullptr, nullptr,
                   deadline ? &left : nullptr, &waiting_mask);
}

}  // namespace

// The wait ends at its deadline, whatever signals come meanwhile. A stop
// signal that has come, or is held back, ends it at once, also when FD is
// ready. Job-control stops get through too, one a stoppable() call noted
// first: never wait while holding a lock others wait for. With RESUME, a
// continue after such a stop ends the wait as resumed; else it goes on.
Wait wait_for(int fd, bool write, int timeout_ms, bool resume) {
  const timespec deadline = timeout_ms >= 0 ? deadline_after(timeout_ms) : timespec{};
  const int continued = times_continued();  // only a continue during this wait counts
  for (;;) {
    take_noted_stop();
    if (stop_flag) return Wait::stopped;
    if (resume && times_continued() != continued) return Wait::resumed;
    const int n = wait_once(fd, write, timeout_ms < 0 ? nullptr : &deadline);
    // Linux's pselect puts the mask back without delivering a signal that
    // came as the wait ended; such a stop is acted on before what was ready.
    if (n >= 0 && stop_requested()) return Wait::stopped;
    if (n > 0) return Wait::ready;
    if (n == 0) return Wait::timed_out;
    // Anything but a signal: the caller's own read or write meets the fault.
    if (errno != EINTR) return Wait::ready;
  }
}
