// The state that the signal handlers, the job-control stops, the stoppable
// calls and the waits share, and the kick that cuts a stoppable call short:
// a leaf below them all, so that none of them calls back up.
#include "platform/signal_state.h"

#include <time.h>

namespace {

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

}  // namespace

namespace signal_state {

sigset_t held_back;
sigset_t waiting_mask;
volatile sig_atomic_t stop_flag = 0;
void (*give_back_terminal)() = nullptr;
bool (*take_back_terminal)() = nullptr;

void take_signal(int sig, const struct sigaction &action) {
  struct sigaction old {};
  if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
  ::sigaction(sig, &action, nullptr);
  sigaddset(&held_back, sig);
}

// Setting a signal to be ignored discards it.
void discard_pending(int sig) {
  struct sigaction ignore {};
  struct sigaction ours {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(sig, &ignore, &ours);
  ::sigaction(sig, &ours, nullptr);
}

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

void call_starts() {
  running = 1;
}

void call_ended() {
  running = 0;
  if (kicking) {
    set_kicks(false);
    discard_pending(kick_signal);
    kicking = 0;
  }
}

}  // namespace signal_state
