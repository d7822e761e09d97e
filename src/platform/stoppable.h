// Blocking system calls that a stop signal may cut short.
#pragma once

// Runs blocking CALL(ARG); a stop signal cuts it short (-1, EINTR), but what it did is its result.
int stoppable(int (*call)(void *), void *arg);
// As stoppable(), and cut short (-1, ETIMEDOUT) after TIMEOUT_MS: only for calls safe to cut.
int stoppable_for(int (*call)(void *), void *arg, int timeout_ms);
