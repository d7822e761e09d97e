#include "platform/stoppable.h"

#include <errno.h>
#include <signal.h>
#include <time.h>

#include "platform/clock.h"
#include "platform/signal_state.h"

using namespace signal_state;

namespace {

// Cuts a stoppable call short once it is in the kernel; its default is to
// be ignored, so that none sent from outside asks for anything.
constexpr int kick_signal = SIGURG;

// A stop that comes after stoppable() let it through but before its call
// blocks would not end the call: while one runs, the stop handler sets off
// a timer whose signal keeps cutting it short until it returns.
volatile sig_atomic_t running = 0;
volatile sig_atomic_t kicking = 0;
timer_t kick_timer;
bool have_kick_timer = false;

void set_kicks(bool on) {
  itimerspec every{};
  if (on) every = {{0, 10'000'000}, {0, 1'000'000}};
  ::timer_settime(kick_timer, 0, &every, nullptr);
}

void note_kick(int) {}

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

namespace signal_state {

void start_kicks() {
  struct sigaction kick {};
  kick.sa_handler = note_kick;  // no SA_RESTART: a kick cuts the call short
  sigemptyset(&kick.sa_mask);
  ::sigaction(kick_signal, &kick, nullptr);
  sigaddset(&held_back, kick_signal);
  sigevent to_kick{};
  to_kick.sigev_notify = SIGEV_SIGNAL;
  to_kick.sigev_signo = kick_signal;
  have_kick_timer = ::timer_create(CLOCK_MONOTONIC, &to_kick, &kick_timer) == 0;
}

bool call_running() {
  return running;
}

void kick_call() {
  if (running && have_kick_timer && !kicking) {
    kicking = 1;
    set_kicks(true);
  }
}

}  // namespace signal_state

int stoppable(int (*call)(void *), void *arg) {
  for (;;) {
    take_noted_stop();
    if (stop_flag) break;
    running = 1;
    ::sigprocmask(SIG_SETMASK, &waiting_mask, nullptr);
    int result = call(arg);
    int err = errno;
    ::sigprocmask(SIG_BLOCK, &held_back, nullptr);
    running = 0;
    if (kicking) {
      set_kicks(false);
      discard_pending(kick_signal);
      kicking = 0;
    }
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
