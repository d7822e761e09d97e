// Keys from standard input: a pipe's bytes one by one, a terminal's keys
// whole.
#pragma once

#include "platform/ascii.h"

// A cursor or function key, or a key held with Alt, read from a terminal as one key.
inline constexpr int function_key = 0;
// Flushes the output, then waits for one key: 0 to 255, or resumed or input_ended.
int read_key();
// Job control stopped the program as it waited on a terminal: the screen may have changed.
inline constexpr int resumed = -2;
// The input ended, or a stop signal came, as it waited.
inline constexpr int input_ended = -3;

// Waits up to TIMEOUT_MS for a key as read_key reads it, without a flush; else no_key.
int key_within(int timeout_ms);
inline constexpr int no_key = -1;

// True when a listing should stop: Ctrl-C was typed on the terminal, or a stop signal has come.
bool listing_interrupted();
