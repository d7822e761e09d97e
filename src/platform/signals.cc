#include "platform/signals.h"

#include <errno.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/select.h>
#include <time.h>

namespace {

// Signals whose default is to end the process: each asks the run to stop,
// which it does at the next wait, as if Quit had been chosen.
constexpr int stop_signals[] = {
    SIGHUP,    SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};
// Signals of a program gone wrong: the terminal is put back, and the signal
// ends the process as it would have.
constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};

// Signals of job control: each stops the program a while, with the terminal
// given back to the user meanwhile; SIGCONT goes on.
constexpr int suspend_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Cuts a blocked call short at its time limit. Its default is to be
// ignored, so one sent from outside does no harm either.
constexpr int tick_signal = SIGURG;

sigset_t held_back;     // the stop, job-control and tick signals, outside the waits
sigset_t waiting_mask;  // the signal mask while the program waits
volatile sig_atomic_t stop_flag = 0;
volatile sig_atomic_t resume_flag = 0;
void (*give_back_terminal)() = nullptr;
bool (*take_back_terminal)() = nullptr;

// While stoppable() runs its call, a stop signal jumps back into it: a stop
// that comes after the mask lets it through but before the call blocks is
// not lost.
sigjmp_buf call_cut_short;
volatile sig_atomic_t call_running = 0;

void note_stop(int) {
  stop_flag = 1;
  if (call_running) {
    call_running = 0;
    siglongjmp(call_cut_short, 1);
  }
}

void note_tick(int) {}

void restore_and_die(int sig) {
  if (give_back_terminal) give_back_terminal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered as soon as this handler returns
}

// Stops the program by SIG's default action, the terminal given back
// meanwhile. Called with SIG and all held-back signals blocked.
void suspend(int sig) {
  if (give_back_terminal) give_back_terminal();
  struct sigaction ours {};
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  ::sigaction(sig, &stop, &ours);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::raise(sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);  // stopped here until SIGCONT
  ::sigprocmask(SIG_BLOCK, &only, nullptr);
  ::sigaction(sig, &ours, nullptr);
  // SIGCONT takes the terminal back; but in an orphaned process group the
  // signal does not stop the program at all, and no SIGCONT follows.
  if (take_back_terminal) (void)take_back_terminal();
}

void note_suspend(int sig) {
  int saved = errno;
  suspend(sig);
  errno = saved;
}

void note_continue(int) {
  int saved = errno;
  // Continued in the background (bg), it could read no key: it stops again,
  // as a read would stop it, until it is in the foreground.
  if (take_back_terminal && !take_back_terminal())
    suspend(sigismember(&held_back, SIGTTIN) == 1 ? SIGTTIN : SIGSTOP);
  else
    resume_flag = 1;
  errno = saved;
}

template <typename F>
void for_each_stop_signal(F f) {
  for (int sig : stop_signals) f(sig);
#ifdef SIGRTMIN
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
#endif
}

}  // namespace

bool stop_requested() {
  if (stop_flag) return true;
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  bool waiting = false;
  for_each_stop_signal([&](int sig) { waiting = waiting || sigismember(&pending, sig) == 1; });
  return waiting;
}

void start_signals() {
  ::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a failed write, not death
  ::signal(SIGXFSZ, SIG_IGN);  // a file-size limit is a failed write too

  sigemptyset(&held_back);
  // One the caller ignores (nohup's SIGHUP) stays ignored.
  auto take = [](int sig, const struct sigaction &action) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    ::sigaction(sig, &action, nullptr);
    sigaddset(&held_back, sig);
  };
  struct sigaction stop {};
  stop.sa_handler = note_stop;  // no SA_RESTART: a stop cuts a wait short
  sigemptyset(&stop.sa_mask);
  for_each_stop_signal([&](int sig) { take(sig, stop); });
  // A job-control stop is not cut short by another signal; the program's
  // step that it interrupted goes on after it.
  struct sigaction suspend {};
  struct sigaction resume {};
  suspend.sa_handler = note_suspend;
  resume.sa_handler = note_continue;
  sigfillset(&suspend.sa_mask);
  sigfillset(&resume.sa_mask);
  for (int sig : suspend_signals) take(sig, suspend);
  take(SIGCONT, resume);
  struct sigaction tick {};
  tick.sa_handler = note_tick;  // no SA_RESTART: the tick cuts a blocked call short
  sigemptyset(&tick.sa_mask);
  ::sigaction(tick_signal, &tick, nullptr);
  sigaddset(&held_back, tick_signal);
  // Held back everywhere but in the waits, so that no step is cut in the
  // middle, and no save stops while it holds the lock.
  ::sigprocmask(SIG_BLOCK, &held_back, &waiting_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&held_back, sig) == 1) sigdelset(&waiting_mask, sig);

  struct sigaction crash {};
  crash.sa_handler = restore_and_die;
  sigemptyset(&crash.sa_mask);
  for (int sig : crash_signals) ::sigaction(sig, &crash, nullptr);
}

void look_after_terminal(void (*give_back)(), bool (*take_back)()) {
  give_back_terminal = give_back;
  take_back_terminal = take_back;
}

Wait wait_for(int fd, bool write, int timeout_ms, bool resume) {
  timespec limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  resume_flag = 0;  // only a continue during this wait counts
  for (;;) {
    if (stop_flag) return Wait::stopped;
    if (resume && resume_flag) return Wait::resumed;
    fd_set set;
    FD_ZERO(&set);
    if (fd >= 0) FD_SET(fd, &set);
    int n = ::pselect(fd + 1, write ? nullptr : &set, write ? &set : nullptr, nullptr,
                      timeout_ms < 0 ? nullptr : &limit, &waiting_mask);
    // Linux's pselect puts the mask back without delivering a signal that
    // came as the wait ended; such a stop is acted on before what was ready.
    if (n >= 0 && stop_requested()) return Wait::stopped;
    if (n > 0) return Wait::ready;
    if (n == 0) return Wait::timed_out;
    // Anything but a signal: the caller's own read or write meets the fault.
    if (errno != EINTR) return Wait::ready;
  }
}

int stoppable(int (*call)(void *), void *arg) {
  for (;;) {
    // Taken with the stop signals held back; the jump puts that mask back.
    if (sigsetjmp(call_cut_short, 1) != 0) break;
    call_running = 1;
    if (stop_flag) break;
    ::sigprocmask(SIG_SETMASK, &waiting_mask, nullptr);
    // A stop between the call's return and the next line also counts as
    // one that came during it; what the call did then stands.
    int result = call(arg);
    int err = errno;
    call_running = 0;
    ::sigprocmask(SIG_BLOCK, &held_back, nullptr);
    // Cut short by a signal that was no stop, a job-control stop and
    // continue: the call goes on.
    if (result == -1 && err == EINTR && !stop_flag) continue;
    errno = err;
    return result;
  }
  call_running = 0;
  errno = EINTR;
  return -1;
}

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

int stoppable_for(int (*call)(void *), void *arg, int timeout_ms) {
  static timer_t timer;
  static bool have_timer = false;
  if (!have_timer) {
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = tick_signal;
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

long long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
