// Moving a file's bytes elsewhere, unchanged.
#pragma once

#include <sys/types.h>

struct CopyResult {
  enum Fault { none, read, write, stopped } fault = none;
  int error = 0;     // errno for a read or write fault
  off_t copied = 0;  // bytes that reached the other side
};

// Appends SIZE bytes of IN to regular file OUT, at their offsets, in BLOCKs (0: OUT's own size).
CopyResult copy_to_file(int in, int out, off_t size, size_t block = 0);

// Whether A's SIZE bytes from A_AT are B's from B_AT; false where either cannot be read so far.
bool same_bytes(int a, off_t a_at, int b, off_t b_at, off_t size);

// Writes SIZE bytes of IN, from its offset, to standard output, asking STOP between chunks.
CopyResult copy_to_output(int in, off_t size, bool (*stop)());
