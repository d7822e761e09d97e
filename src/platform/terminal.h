// The terminal that keys come from: raw mode for the run, and the user's
// settings put back on every way out.
#pragma once

// If standard input is a terminal: single keys, no echo, no signals or flow control from its keys.
void start_terminal();
// True when keys come from a terminal in raw mode.
bool terminal_is_raw();
// True when standard input is a terminal whose foreground is another job.
bool terminal_in_background();
// Stops by job control until in the terminal's foreground; false where it cannot get there.
bool wait_for_foreground();
// Puts the user's settings back.
void end_terminal();
