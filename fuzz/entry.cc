// read_first_char on any file: the first byte that is not a CR, unless a
// Ctrl-Z or the end comes first.
#include "entry.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "work_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = work_dir() + "/graffiti";
  FILE *f = ::fopen(path.c_str(), "wb");
  if (!f || ::fwrite(data, 1, size, f) != size || ::fclose(f) != 0) abort();
  int expected = end_of_file;
  for (size_t i = 0; i < size && data[i] != 26; ++i) {
    if (data[i] != '\r') {
      expected = data[i];
      break;
    }
  }
  int first = 'x';
  if (!read_first_char(path.c_str(), first) || first != expected) abort();
  return 0;
}
