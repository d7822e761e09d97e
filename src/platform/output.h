// What scrivet writes: standard output, line breaks as CR LF, buffered
// unless it is a terminal, and never hung on a reader that has stalled.
#pragma once

#include <stddef.h>

#include <string_view>

// Looks at what standard output is, for the run.
void start_output();

// Writes TEXT to standard output; each '\n' goes out as "\r\n".
void write_text(std::string_view text);
// As above, with each "%c" in FORMAT written as the single byte CODE.
void write_text(std::string_view format, unsigned char code);
// Writes out the output buffer; after a stop, waits on a stalled output a few seconds at most.
void flush_output();

// From now on, write_output holds back a line end that would end the output, until more follows.
void hold_back_trailing_line_break();
// Writes all of DATA, a listing's, to standard output, waiting for room; else false, with errno.
bool write_output(const char *data, size_t size);
// On a terminal, puts attributes, colours, character sets and shift state back after a listing.
void reset_display();
