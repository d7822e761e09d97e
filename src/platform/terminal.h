// The terminal that keys come from: raw mode for the run, and the user's
// settings put back on every way out.
#pragma once

// When standard input is a terminal, sets single keys, no echo, no signals
// or flow control from the keyboard; output processing stays as the user
// has it. A crash puts the user's settings back; so does a stop by job
// control, until the program goes on in the foreground and takes raw mode
// again.
void start_terminal();
// True when keys come from a terminal in raw mode.
bool terminal_is_raw();
// Puts the user's settings back.
void end_terminal();
