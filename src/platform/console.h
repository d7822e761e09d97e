// What the rest of the platform layer needs from the console, which owns
// the signal mask: stop signals get through only where the program waits.
#pragma once

#include <stddef.h>

// Writes all of DATA to standard output, waiting for room where the output
// is full or non-blocking, unless a stop has been asked for. False when the
// output is gone or a stop left no room.
bool write_output(const char *data, size_t size);

enum class Wait { ready, timed_out, stopped };
// Waits up to TIMEOUT_MS (no limit when negative) for FD to be readable, or
// writable when WRITE; FD -1 only sleeps. Stop signals get through meanwhile,
// and one that has come ends the wait at once.
Wait wait_for(int fd, bool write, int timeout_ms);

// Runs CALL(ARG), a blocking system call, with stop signals let through; a
// stop signal that has come, or comes before or during the call, ends it at
// once: then -1 with errno EINTR.
int stoppable(int (*call)(void *), void *arg);

// True when a stop signal has come or is waiting to be let through.
bool stop_requested();

// True when a listing should stop: Ctrl-C was typed on the terminal, or a
// stop signal has come. Other keys typed meanwhile are kept for read_key.
bool listing_interrupted();
