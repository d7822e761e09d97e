// What the rest of the platform layer needs from the file operations.
#pragma once

#include <sys/stat.h>

#include "platform/fd.h"
#include "platform/platform.h"

// Opens PATH for reading when it is a regular file, and tells its kind,
// size and attributes in ST. The one place that decides a file's kind before
// it is read: the open does not wait (a FIFO or a device cannot hold it up),
// and anything but a regular file is refused. FLAGS are added to the open's.
Status open_regular(const char *path, int flags, Fd &fd, struct stat &st);
