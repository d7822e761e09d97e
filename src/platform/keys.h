// Keys from standard input: a pipe's bytes one by one, a terminal's keys
// whole.
#pragma once

#include "platform/ascii.h"

// A cursor or function key, or a key held with Alt, read from a terminal as
// one key.
inline constexpr int function_key = 0;
// Waits for one key, 0 to 255, once what is buffered for output has gone
// out. On a terminal, a key that sends several bytes (a cursor or function
// key, a key held with Alt, a multi-byte character) is one key. At end of
// input, or when a stop signal arrives while waiting, it delivers
// input_ended. On a terminal, when job control stopped the program while it
// waited and it has gone on, it delivers resumed: the screen may have changed
// meanwhile. In the terminal's background it stops until it is in the
// foreground; where no shell can bring it there, that is the end of input.
int read_key();
inline constexpr int resumed = -2;
inline constexpr int input_ended = -3;

// Waits up to TIMEOUT_MS for a key, read as read_key reads it, without
// writing out what is buffered; no_key when none came, on a stop, or at the
// end of input, where the time is waited all the same.
int key_within(int timeout_ms);
inline constexpr int no_key = -1;

// True when a listing should stop: Ctrl-C was typed on the terminal, or a
// stop signal has come. Other keys typed meanwhile are kept for read_key.
bool listing_interrupted();
