// The waits for a descriptor or for time, where stop and job-control
// signals get through.
#pragma once

// How a wait ended: stopped by a stop signal, at once; resumed only where asked for.
enum class Wait { ready, timed_out, stopped, resumed };
// Waits up to TIMEOUT_MS (<0: no limit) for FD (-1: none) to be readable, or writable if WRITE.
Wait wait_for(int fd, bool write, int timeout_ms, bool resume = false);
