// Which signals ask the run to stop and which are crashes, and the places
// where the program waits: the stop signals are held back everywhere else,
// so that no step is cut in the middle, and get through only there.
#pragma once

// Sets up the signals for the whole run.
void start_signals();
// Has PUT_BACK called, from the signal handler, before a crash ends the
// program.
void on_crash(void (*put_back)());

enum class Wait { ready, timed_out, stopped };
// Waits up to TIMEOUT_MS (no limit when negative) for FD to be readable, or
// writable when WRITE; FD -1 only sleeps. Stop signals get through meanwhile,
// and one that has come, or is held back, ends the wait at once, also when
// FD is ready too.
Wait wait_for(int fd, bool write, int timeout_ms);

// Runs CALL(ARG), a blocking system call, with stop signals let through; a stop signal that has
// come, or comes before or during the call, ends it at once: then -1 with errno EINTR.
int stoppable(int (*call)(void *), void *arg);
