// The console for the whole run: set up at the start, taken down at the end.
#pragma once

// Sets up the console for the whole run: single keys from a terminal, and
// the signals that ask the program to stop held back except where it waits.
void start_console();
// Writes out what is buffered, restores the terminal and exits.
[[noreturn]] void end_console(int status);
