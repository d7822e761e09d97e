// The log that the recorder writes and the replay reads: one record per
// write to the disk, per range it was asked to zero, per flush, and per mark
// that the test sets, in the order the disk saw them.
#pragma once

#include <stdint.h>

struct LogRecord {
  char type;  // 'W' write, with LENGTH bytes of data behind; 'Z' zeroed; 'F' flush; 'M' mark
  char pad[7];
  uint64_t offset;
  uint64_t length;
};
