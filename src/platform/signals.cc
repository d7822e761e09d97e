#include "platform/signals.h"

#include <errno.h>
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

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

// Cuts a stoppable call short once it is in the kernel; its default is to
// be ignored, so that none sent from outside asks for anything.
constexpr int kick_signal = SIGURG;

sigset_t held_back;     // the stop and job-control signals, outside the waits
sigset_t waiting_mask;  // the signal mask while the program waits
volatile sig_atomic_t stop_flag = 0;
// Times gone on after a stop: changed only with the job-control signals blocked.
volatile sig_atomic_t continues = 0;
// A job-control stop that came during a stoppable call: taken once the call
// is over, where its caller holds nothing that others wait for.
volatile sig_atomic_t noted_suspend = 0;
void (*give_back_terminal)() = nullptr;
bool (*take_back_terminal)() = nullptr;
const char *crash_removes = nullptr;

// A stop that comes after stoppable() let it through but before its call
// blocks would not end the call: while one runs, the stop handler sets off
// a timer whose signal keeps cutting it short until it returns.
volatile sig_atomic_t call_running = 0;
volatile sig_atomic_t kicking = 0;
timer_t kick_timer;
bool have_kick_timer = false;

// Within a stack overflow only another stack can run the crash handler.
alignas(16) char crash_stack[64 * 1024];

void set_kicks(bool on) {
  itimerspec every{};
  if (on) every = {{0, 10'000'000}, {0, 1'000'000}};
  ::timer_settime(kick_timer, 0, &every, nullptr);
}

void note_kick(int) {}

// Cuts the stoppable call that runs, if one does, short: from a handler.
void kick_call() {
  if (call_running && have_kick_timer && !kicking) {
    kicking = 1;
    set_kicks(true);
  }
}

void note_stop(int) {
  int saved = errno;
  stop_flag = 1;
  kick_call();
  errno = saved;
}

void restore_and_die(int sig) {
  if (give_back_terminal) give_back_terminal();
  if (crash_removes) ::unlink(crash_removes);
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered as soon as this handler returns
}

// Drops a SIG that is pending and held back: setting a signal to be ignored
// discards it.
void discard_pending(int sig) {
  struct sigaction ignore {};
  struct sigaction ours {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(sig, &ignore, &ours);
  ::sigaction(sig, &ours, nullptr);
}

// Stops the program by SIG's default action, its whole process group where
// GROUP, as the terminal stops a job; returns once it goes on. False when it
// was not stopped. Called with SIG and SIGCONT held back.
bool stop_by(int sig, bool group) {
  discard_pending(SIGCONT);  // from before: it would look like this stop's end
  struct sigaction ours {};
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  ::sigaction(sig, &stop, &ours);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  if (group)
    ::kill(0, sig);
  else
    ::raise(sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);  // stopped here until SIGCONT
  ::sigprocmask(SIG_BLOCK, &only, nullptr);
  ::sigaction(sig, &ours, nullptr);
  sigset_t pending;
  bool stopped = ::sigpending(&pending) == 0 && sigismember(&pending, SIGCONT) == 1;
  discard_pending(SIGCONT);  // this stop's end, acted on here
  return stopped;
}

// Stops the program by SIG, the terminal given back meanwhile, and takes the
// terminal again once it goes on. Called with all held-back signals blocked.
void suspend(int sig) {
  if (give_back_terminal) give_back_terminal();
  (void)stop_by(sig, false);  // the signal came to each process of the job
  if (take_back_terminal) (void)take_back_terminal();
  continues = continues + 1;
}

// During a stoppable call the stop is only noted: the call may have just
// taken a lock, which a stopped program would hold for as long as it stays
// stopped. Its caller, which knows, takes the stop.
void note_suspend(int sig) {
  int saved = errno;
  if (call_running) {
    noted_suspend = sig;
    kick_call();
  } else {
    suspend(sig);
  }
  errno = saved;
}

// Takes a stop that a call noted: returns once the program goes on. Called
// with all held-back signals blocked.
void take_noted_stop() {
  if (const int sig = noted_suspend; sig != 0) {
    noted_suspend = 0;
    suspend(sig);
  }
}

// Continued after a stop that no handler saw (SIGSTOP): the terminal is
// taken again, or, in the background, the program stops once more.
void note_continue(int) {
  int saved = errno;
  if (take_back_terminal) (void)take_back_terminal();
  continues = continues + 1;
  errno = saved;
}

template <typename F>
void for_each_stop_signal(F f) {
  for (int sig : stop_signals) f(sig);
#ifdef SIGRTMIN
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
#endif
}

// The process that started the program, while the program has the terminal.
pid_t parent = 0;

// The signal that the end of the parent sends (on Linux): the terminal is
// given back at once, before the parent's shell takes it back and keeps the
// program's settings as its own, and the run stops. One of the parent's
// threads that ends sends it too, but leaves it the parent.
void note_parent_end(int sig, siginfo_t *info, void *) {
  int saved = errno;
  const bool from_parent = info->si_code == SI_USER && info->si_pid == parent;
  if (from_parent && ::getppid() == parent) return;
  if (from_parent && give_back_terminal) give_back_terminal();
  errno = saved;
  note_stop(sig);
}

// The time left until DEADLINE, none once it has passed.
timespec left_until(const timespec &deadline) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
  if (left.tv_nsec < 0) {
    left.tv_nsec += 1'000'000'000;
    --left.tv_sec;
  }
  return left.tv_sec < 0 ? timespec{} : left;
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
  // A continue comes whatever its handler; taken also where ignored, to
  // tell when a stop has ended.
  ::sigaction(SIGCONT, &resume, nullptr);
  sigaddset(&held_back, SIGCONT);
  struct sigaction kick {};
  kick.sa_handler = note_kick;  // no SA_RESTART either
  sigemptyset(&kick.sa_mask);
  ::sigaction(kick_signal, &kick, nullptr);
  sigaddset(&held_back, kick_signal);
  sigevent to_kick{};
  to_kick.sigev_notify = SIGEV_SIGNAL;
  to_kick.sigev_signo = kick_signal;
  have_kick_timer = ::timer_create(CLOCK_MONOTONIC, &to_kick, &kick_timer) == 0;
  // Held back everywhere but in the waits, so that no step is cut in the
  // middle, and no save stops while it holds the lock.
  ::sigprocmask(SIG_BLOCK, &held_back, &waiting_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&held_back, sig) == 1) sigdelset(&waiting_mask, sig);

  stack_t alternate{};
  alternate.ss_sp = crash_stack;
  alternate.ss_size = sizeof crash_stack;
  struct sigaction crash {};
  crash.sa_handler = restore_and_die;
  if (::sigaltstack(&alternate, nullptr) == 0) crash.sa_flags = SA_ONSTACK;
  sigemptyset(&crash.sa_mask);
  for (int sig : crash_signals) ::sigaction(sig, &crash, nullptr);
}

void look_after_terminal(void (*give_back)(), bool (*take_back)()) {
  give_back_terminal = give_back;
  take_back_terminal = take_back;
}

void remove_on_crash(const char *path) {
  crash_removes = path;
}

void stop_when_parent_ends() {
#if defined(__linux__) && defined(PR_SET_PDEATHSIG)
  const int sig = SIGRTMAX;
  if (parent != 0 || sigismember(&held_back, sig) != 1) return;  // or the caller ignores it
  parent = ::getppid();
  struct sigaction end {};
  end.sa_sigaction = note_parent_end;
  end.sa_flags = SA_SIGINFO;  // no SA_RESTART: it cuts a wait short
  sigfillset(&end.sa_mask);   // SIGTTOU too, for the terminal's settings
  ::sigaction(sig, &end, nullptr);
  ::prctl(PR_SET_PDEATHSIG, sig);
#endif
}

bool stop_job() {
  // As a read there would stop it; never by SIGSTOP, which the system does
  // not drop in an orphaned process group, where nothing would continue it.
  constexpr int background_stops[] = {SIGTTIN, SIGTTOU, SIGTSTP};
  for (int sig : background_stops)
    if (sigismember(&held_back, sig) == 1) return stop_by(sig, true);
  return false;
}

Wait wait_for(int fd, bool write, int timeout_ms, bool resume) {
  timespec deadline{};
  if (timeout_ms >= 0) {
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += (timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1'000'000'000) {
      deadline.tv_nsec -= 1'000'000'000;
      ++deadline.tv_sec;
    }
  }
  const sig_atomic_t continued = continues;  // only a continue during this wait counts
  for (;;) {
    take_noted_stop();
    if (stop_flag) return Wait::stopped;
    if (resume && continues != continued) return Wait::resumed;
    fd_set set;
    FD_ZERO(&set);
    if (fd >= 0) FD_SET(fd, &set);
    timespec left = left_until(deadline);
    int n = ::pselect(fd + 1, write ? nullptr : &set, write ? &set : nullptr, nullptr,
                      timeout_ms < 0 ? nullptr : &left, &waiting_mask);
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
    take_noted_stop();
    if (stop_flag) break;
    call_running = 1;
    ::sigprocmask(SIG_SETMASK, &waiting_mask, nullptr);
    int result = call(arg);
    int err = errno;
    ::sigprocmask(SIG_BLOCK, &held_back, nullptr);
    call_running = 0;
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

void let_stops_through() {
  take_noted_stop();
  // Nothing to wait for, and no time: only what is held back gets through.
  const timespec none{};
  ::pselect(0, nullptr, nullptr, nullptr, &none, &waiting_mask);
}

int times_continued() {
  return continues;
}

long long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
