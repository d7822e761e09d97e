#include "platform/stoppable.h"

#include <errno.h>
#include <signal.h>
#include <time.h>

#include "platform/clock.h"
#include "platform/signal_state.h"

using namespace signal_state;

namespace {

struct TimedCall {
  int (*call)(void *);
  void *arg;
  long long deadline_ms;
};

int call_until_deadline(void *arg) {
  const auto &timed = *static_cast<const TimedCall *>(arg);
  int result = timed.call(timed.arg);
  if (result == -1 && errno == EINTR && monotonic_ms() >= timed.deadline_ms) errno = ETIMEDOUT;
  return result;
}

}  // namespace

// A stop that came before or during the call cuts it short. A job-control
// stop never stops the program inside the call: where the call failed it
// stops once it is over and the call goes on; where it did something, the
// stop waits for the next wait_for(), stoppable() or let_stops_through(),
// which a holder of a lock others wait for makes only once it let it go.
int stoppable(int (*call)(void *), void *arg) {
  for (;;) {
    take_noted_stop();
    if (stop_flag) break;
    call_starts();
    ::sigprocmask(SIG_SETMASK, &waiting_mask, nullptr);
    int result = call(arg);
    int err = errno;
    ::sigprocmask(SIG_BLOCK, &held_back, nullptr);
    call_ended();
    // A call that failed took nothing: a job-control stop that came
    // meanwhile is taken now. One that did something waits for a wait.
    if (result == -1) take_noted_stop();
    // Cut short by a signal that was no stop, or a job-control stop and
    // continue: the call goes on.
    if (result == -1 && err == EINTR && !stop_flag) continue;
    errno = err;
    return result;
  }
  errno = EINTR;
  return -1;
}

// On a FUSE or network file system a signal may not safely cut a call short
// (may_block_for_lock).
int stoppable_for(int (*call)(void *), void *arg, int timeout_ms) {
  static timer_t timer;
  static bool have_timer = false;
  if (!have_timer) {
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = kick_signal;
    have_timer = ::timer_create(CLOCK_MONOTONIC, &event, &timer) == 0;
    if (!have_timer) return stoppable(call, arg);  // no timers: the wait has no limit
  }
  TimedCall timed{call, arg, monotonic_ms() + timeout_ms};
  // Ticks go on after the limit: one that comes just before the call blocks
  // is followed by another.
  itimerspec ticks{};
  ticks.it_value = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L + 1};
  ticks.it_interval = {0, 5 * 1000000L};
  ::timer_settime(timer, 0, &ticks, nullptr);
  int result = stoppable(call_until_deadline, &timed);
  int err = errno;
  ticks = {};
  ::timer_settime(timer, 0, &ticks, nullptr);
  errno = err;
  return result;
}
