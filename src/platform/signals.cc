#include "platform/signals.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "platform/signal_state.h"

using namespace signal_state;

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

const char *crash_removes = nullptr;

// Within a stack overflow only another stack can run the crash handler.
alignas(16) char crash_stack[64 * 1024];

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
  struct sigaction stop {};
  stop.sa_handler = note_stop;  // no SA_RESTART: a stop cuts a wait short
  sigemptyset(&stop.sa_mask);
  for_each_stop_signal([&](int sig) { take_signal(sig, stop); });
  start_job_control();
  start_kicks();
  // Held back everywhere but in the waits, so that no step is cut in the
  // middle, and no stop comes while a lock that others wait for is held.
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

// GIVE_BACK puts the user's settings back before a crash ends the program or
// job control stops it; TAKE_BACK takes the terminal again as it goes on,
// stopping again while in the background, false when it cannot have it.
void look_after_terminal(void (*give_back)(), bool (*take_back)()) {
  give_back_terminal = give_back;
  take_back_terminal = take_back;
}

void remove_on_crash(const char *path) {
  crash_removes = path;
}

// At once: that process's shell takes the terminal back, and would keep the
// program's settings.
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
