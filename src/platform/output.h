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
// Writes out text that is waiting in the output buffer; after a stop, it
// waits for room on a stalled output for a few seconds at most, in all.
void flush_output();

// From now on, write_output's bytes that would end the output on a whole
// line (a line end right after text, NULs not counted) go out with what
// follows; a line end of more than PIPE_BUF - 1 bytes of CRs and NULs cuts.
void hold_back_trailing_line_break();
// Writes all of DATA, a listing's bytes, to standard output, waiting for
// room where the output is full or non-blocking, unless a stop has been
// asked for. False, with errno, when the output is gone (the write's own
// error), a stop left no room (EINTR), or a held-back line end was too long
// (EMSGSIZE): the rest is dropped, and the text that follows still goes out.
bool write_output(const char *data, size_t size);
// On a terminal, puts the display back to its defaults after a listing:
// attributes and colours, character sets, shift state. Elsewhere, nothing.
void reset_display();
