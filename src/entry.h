// The entry that the caller left: whether there is one to show and save.
#pragma once

#include "platform/status.h"

inline constexpr int end_of_file = -1;

// Puts in FIRST the first character of the text file PATH, or end_of_file; a failure says why.
Status read_first_char(const char *path, int &first);

// The entry's first character, or end_of_file if none to save; UNREADABLE, why it can't be read.
int probe_entry(Status &unreadable);
