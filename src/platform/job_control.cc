#include "platform/job_control.h"

#include <errno.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include "platform/signal_state.h"

using namespace signal_state;

namespace {

// Signals of job control: each stops the program a while, with the terminal
// given back to the user meanwhile; SIGCONT goes on.
constexpr int suspend_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Times gone on after a stop: changed only with the job-control signals blocked.
volatile sig_atomic_t continues = 0;
// A job-control stop that came during a stoppable call: taken once the call
// is over, where its caller holds nothing that others wait for.
volatile sig_atomic_t noted_suspend = 0;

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
  if (call_running()) {
    noted_suspend = sig;
    kick_call();
  } else {
    suspend(sig);
  }
  errno = saved;
}

// Continued after a stop that no handler saw (SIGSTOP): the terminal is
// taken again, or, in the background, the program stops once more.
void note_continue(int) {
  int saved = errno;
  if (take_back_terminal) (void)take_back_terminal();
  continues = continues + 1;
  errno = saved;
}

}  // namespace

namespace signal_state {

// A job-control stop is not cut short by another signal; the program's step
// that it interrupted goes on after it.
void start_job_control() {
  struct sigaction suspend {};
  struct sigaction resume {};
  suspend.sa_handler = note_suspend;
  resume.sa_handler = note_continue;
  sigfillset(&suspend.sa_mask);
  sigfillset(&resume.sa_mask);
  for (int sig : suspend_signals) take_signal(sig, suspend);
  // A continue comes whatever its handler; taken also where ignored, to
  // tell when a stop has ended.
  ::sigaction(SIGCONT, &resume, nullptr);
  sigaddset(&held_back, SIGCONT);
}

void take_noted_stop() {
  if (const int sig = noted_suspend; sig != 0) {
    noted_suspend = 0;
    suspend(sig);
  }
}

}  // namespace signal_state

// Returns once it goes on. Not stopped: in an orphaned process group, which no
// shell continues, the system drops such a stop; and where the caller ignores them.
bool stop_job() {
  // As a read there would stop it; never by SIGSTOP, which the system does
  // not drop in an orphaned process group, where nothing would continue it.
  constexpr int background_stops[] = {SIGTTIN, SIGTTOU, SIGTSTP};
  for (int sig : background_stops)
    if (sigismember(&held_back, sig) == 1) return stop_by(sig, true);
  return false;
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
