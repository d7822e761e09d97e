// Moving a file's bytes from one descriptor to another, unchanged.
#pragma once

#include <sys/types.h>

struct CopyResult {
  enum Fault { none, read, write, stopped } fault = none;
  int error = 0;  // errno for a read or write fault
};

// Copies from IN's offset to OUT's offset: LIMIT bytes, or everything up to
// the end of IN when LIMIT is negative (a shorter IN just ends early). STOP,
// when given, is asked between chunks whether to give up.
CopyResult copy_data(int in, int out, off_t limit, bool (*stop)() = nullptr);
