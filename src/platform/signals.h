// Which signals ask the run to stop, which stop it a while (job control) and which are crashes:
// the first two held back but in the waits (waits.h, stoppable.h), so no step is cut midway.
#pragma once

// Sets up the signals for the whole run.
void start_signals();
// Has the handlers call GIVE_BACK before a crash or stop, and TAKE_BACK as the program goes on.
void look_after_terminal(void (*give_back)(), bool (*take_back)());
// Has the file at PATH removed when a crash ends the program.
void remove_on_crash(const char *path);
// From now on, the end of the program's parent gives the terminal back and asks the run to stop.
void stop_when_parent_ends();

// True when a stop signal has come, or is held back and waiting to get through.
bool stop_requested();
