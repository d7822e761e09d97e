// Moving a file's bytes elsewhere, unchanged.
#pragma once

#include <sys/types.h>

struct CopyResult {
  enum Fault { none, read, write, stopped } fault = none;
  int error = 0;     // errno for a read or write fault
  off_t copied = 0;  // bytes that reached the other side
};

// Appends SIZE bytes of IN, from its offset, to the regular file OUT at its
// offset; a shorter IN ends early (see copied). Writes in blocks of BLOCK
// bytes, by default the size that OUT's file system asks for.
CopyResult copy_to_file(int in, int out, off_t size, size_t block = 0);

// Whether the SIZE bytes of A from offset A_AT are those of B from B_AT;
// false also where either cannot be read that far.
bool same_bytes(int a, off_t a_at, int b, off_t b_at, off_t size);

// Writes SIZE bytes of IN, from its offset, to standard output; a shorter IN
// ends early. STOP is asked between chunks whether to give up.
CopyResult copy_to_output(int in, off_t size, bool (*stop)());
