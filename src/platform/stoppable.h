// Blocking system calls that a stop signal may cut short.
#pragma once

// Runs CALL(ARG), a blocking system call, with stop signals let through; a
// stop signal that has come, or comes before or during the call, cuts it
// short: then -1 with errno EINTR. What the call did, such as bytes written
// or a lock taken, is always its result, also when a stop came as it ended.
// A job-control stop never stops the program inside the call: where the
// call failed it stops once it is over, and the call goes on; where it did
// something, the stop waits for the next wait_for(), stoppable() call or
// let_stops_through(), which a caller that holds a lock others wait for
// makes only once it has let the lock go.
int stoppable(int (*call)(void *), void *arg);
// As stoppable(), and a call that is still blocked after TIMEOUT_MS is cut
// short too: then -1 with errno ETIMEDOUT. Only for calls that a signal may
// safely cut short: on a FUSE or network file system it may not be so.
int stoppable_for(int (*call)(void *), void *arg, int timeout_ms);
