// Which signals ask the run to stop, which stop it a while (job control) and
// which are crashes, and the places where the program waits: the stop and
// job-control signals are held back everywhere else, so that no step is cut
// in the middle, and get through only there.
#pragma once

// Sets up the signals for the whole run.
void start_signals();
// Has the terminal looked after from the signal handlers: GIVE_BACK puts the
// user's settings back before a crash ends the program or job control stops
// it; TAKE_BACK takes the terminal again once it goes on, stopping it again
// while it is in the background, and is false when it cannot have it.
void look_after_terminal(void (*give_back)(), bool (*take_back)());
// From now on, the end of the process that started the program gives the
// terminal back at once and asks the run to stop: that process's shell
// takes the terminal back, and would keep the program's settings.
void stop_when_parent_ends();
// Has the file at PATH removed when a crash ends the program.
void remove_on_crash(const char *path);

// True when a stop signal has come, or is held back and waiting to get through.
bool stop_requested();

// Stops the program's process group by job control, as the terminal stops a
// job in the background that uses it, and returns once it goes on. False
// where it was not stopped: in an orphaned process group, which no shell
// continues, the system drops such a stop; and the caller may ignore them.
bool stop_job();

enum class Wait { ready, timed_out, stopped, resumed };
// Waits up to TIMEOUT_MS (no limit when negative) for FD to be readable, or
// writable when WRITE; FD -1 only sleeps. The wait ends at its deadline,
// whatever signals come meanwhile. Stop signals get through, and one that
// has come, or is held back, ends the wait at once, also when FD is ready
// too. Job-control stops get through as well, one that a stoppable() call
// noted first: no wait is for one that holds a lock. With RESUME, being
// continued after such a stop ends the wait as resumed; else it goes on.
Wait wait_for(int fd, bool write, int timeout_ms, bool resume = false);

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

// Lets a job-control stop that has come or waits take effect now, and
// returns once the program goes on; it notes a stop signal too.
void let_stops_through();

// How many times the program went on after a job-control stop: for a wait
// whose line the shell's own lines may have buried meanwhile.
int times_continued();

// Milliseconds on a clock that only goes forward, from an arbitrary start.
long long monotonic_ms();
