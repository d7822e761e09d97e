// The console for the whole run: set up at the start, taken down at the end.
#pragma once

// Sets up the run's console: single keys from a terminal, stop signals held back outside waits.
void start_console();
// Writes out what is buffered, restores the terminal and exits.
[[noreturn]] void end_console(int status);
