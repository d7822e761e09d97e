// Which signals ask the run to stop, which stop it a while (job control) and
// which are crashes: the stop and job-control signals are held back
// everywhere but in the waits (waits.h, stoppable.h), so that no step is cut
// in the middle, and get through only there.
#pragma once

// Sets up the signals for the whole run.
void start_signals();
// Has the terminal looked after from the signal handlers: GIVE_BACK puts the
// user's settings back before a crash ends the program or job control stops
// it; TAKE_BACK takes the terminal again once it goes on, stopping it again
// while it is in the background, and is false when it cannot have it.
void look_after_terminal(void (*give_back)(), bool (*take_back)());
// Has the file at PATH removed when a crash ends the program.
void remove_on_crash(const char *path);
// From now on, the end of the process that started the program gives the
// terminal back at once and asks the run to stop: that process's shell
// takes the terminal back, and would keep the program's settings.
void stop_when_parent_ends();

// True when a stop signal has come, or is held back and waiting to get through.
bool stop_requested();
