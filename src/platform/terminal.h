// The terminal that keys come from: raw mode for the run, and the user's
// settings put back on every way out.
#pragma once

// When standard input is a terminal, sets single keys, no echo, no signals
// or flow control from the keyboard; output processing stays as the user
// has it. Started in the background, the program first stops until it is
// in the terminal's foreground, before it changes anything. A crash puts
// the user's settings back; so does a stop by job control, until the
// program goes on in the foreground and takes raw mode again.
void start_terminal();
// True when keys come from a terminal in raw mode.
bool terminal_is_raw();
// True when standard input is a terminal whose foreground is another job.
bool terminal_in_background();
// Stops the program by job control until it is in the terminal's
// foreground. False where it cannot get there: no shell will bring it back,
// or a stop signal has come; the terminal's keys are then not its own.
bool wait_for_foreground();
// Puts the user's settings back.
void end_terminal();
