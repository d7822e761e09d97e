// A write lock on a whole file that every client of a shared file system
// sees, so that writers of one file take turns.
#pragma once

#include <fcntl.h>

#include <string_view>

#include "platform/status.h"

// How a file is opened only to be locked: a write lock wants a writer.
inline constexpr int writer_flags = O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Write-locks FD's file (NAME), waiting in the kernel up to WAIT_MS; held: EAGAIN, a stop: EINTR.
Status take_lock(int fd, int wait_ms, std::string_view name);
// Locks FD's file only when no one else holds its lock.
Status try_lock(int fd, std::string_view name);

// Whether a lock on FD's file may be waited for in the kernel: on known local file systems only.
bool may_block_for_lock(int fd);

// What holds the lock that a write lock waits for on FD's file, if anything.
enum class Holder { none, writer, reader };
Holder lock_holder(int fd);
// Whether another open file holds a write lock on FD's file; a reader's read lock is none.
bool write_locked(int fd);
// Read-locks FD's file where no write lock is held on it, without waiting; unlock() lets it go.
bool try_read_lock(int fd);
void unlock(int fd);
