// What the signal handlers, the job-control stops, the stoppable calls and
// the waits share; for those rooms only, not for the rest of the program.
#pragma once

#include <signal.h>

namespace signal_state {

extern sigset_t held_back;     // the stop and job-control signals, outside the waits
extern sigset_t waiting_mask;  // the signal mask while the program waits
extern volatile sig_atomic_t stop_flag;
extern void (*give_back_terminal)();
extern bool (*take_back_terminal)();

// Handles SIG with ACTION and holds it back, unless the caller ignores it (nohup's SIGHUP).
void take_signal(int sig, const struct sigaction &action);
// Drops a SIG that is pending and held back.
void discard_pending(int sig);

// Sets up the job-control signals' handlers (job_control.cc).
void start_job_control();
// With held-back signals blocked: takes a job-control stop a stoppable call noted, if it did.
void take_noted_stop();

// Cuts a stoppable call short in the kernel; ignored by default, so one from outside does nothing.
inline constexpr int kick_signal = SIGURG;
// Sets up the signal and the timer that cut a stoppable call short.
void start_kicks();
// Whether a stoppable call runs; for the handlers.
bool call_running();
// Cuts the stoppable call that runs, if one does, short: from a handler.
void kick_call();
// Marks a stoppable call begun, with the held-back signals still blocked.
void call_starts();
// Marks it over, with them blocked again, and ends the kicks it had.
void call_ended();

}  // namespace signal_state
