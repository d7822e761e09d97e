// The waits for a descriptor or for time, where stop and job-control
// signals get through.
#pragma once

enum class Wait { ready, timed_out, stopped, resumed };
// Waits up to TIMEOUT_MS (no limit when negative) for FD to be readable, or
// writable when WRITE; FD -1 only sleeps. The wait ends at its deadline,
// whatever signals come meanwhile. Stop signals get through, and one that
// has come, or is held back, ends the wait at once, also when FD is ready
// too. Job-control stops get through as well, one that a stoppable() call
// noted first: no wait is for one that holds a lock. With RESUME, being
// continued after such a stop ends the wait as resumed; else it goes on.
Wait wait_for(int fd, bool write, int timeout_ms, bool resume = false);
