// The entry that the caller left: whether there is one to show and save.
#pragma once

#include "platform/status.h"

inline constexpr int end_of_file = -1;

// The first character of the text file PATH, or end_of_file when the text
// is empty: carriage returns are skipped and Ctrl-Z ends the text. A file
// that cannot be read, or is not a regular file, has no first character
// either; the failure says why.
Status read_first_char(const char *path, int &first);

// The first character of the entry in "graffiti", or end_of_file when there
// is none to save; UNREADABLE says why, where it could not be read.
int probe_entry(Status &unreadable);
