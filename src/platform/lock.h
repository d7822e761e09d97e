// A write lock on a whole file that every client of a shared file system
// sees, so that saves to one wall take turns.
#pragma once

#include <fcntl.h>

#include <string_view>

#include "platform/status.h"

// How a file is opened only to be locked: a write lock wants a writer.
inline constexpr int writer_flags = O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Waits until FD's file is locked for this save. A stop signal ends the
// wait: then a failure with error EINTR. NAME is the file's, for the reason.
Status wait_for_lock(int fd, std::string_view name);
// Locks FD's file only when no one else holds its lock.
Status try_lock(int fd, std::string_view name);
