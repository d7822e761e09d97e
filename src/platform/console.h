// What the rest of the platform layer needs from the console.
#pragma once

// Writes out text that is waiting in the output buffer.
void flush_output();

// True when a listing should stop: Ctrl-C was typed on the terminal, or a
// stop signal is pending. Other keys typed meanwhile are kept for read_key.
bool listing_interrupted();
