#include "platform/lock.h"

#include <errno.h>
#include <fcntl.h>

#include "platform/signals.h"

namespace {

struct LockRequest {
  int fd;
  bool wait;
  bool open_file_lock;  // tied to the open file, not to the process
};

int request_lock(void *arg) {
  const auto &request = *static_cast<const LockRequest *>(arg);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;  // from 0 to the end, however long the file grows
#ifdef F_OFD_SETLKW
  if (request.open_file_lock)
    return ::fcntl(request.fd, request.wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
#endif
  return ::fcntl(request.fd, request.wait ? F_SETLKW : F_SETLK, &lock);
}

// A record lock, which every client of a shared file system sees (a flock
// may be seen by one client only). Tied to the open file where the system
// has such locks, so that no other descriptor's close can drop it. Waits on
// the lock itself, without polling: on a shared file system every try is a
// round trip to a server.
Status take_lock(int fd, bool wait, std::string_view name) {
  LockRequest request{fd, wait, true};
  for (;;) {
    int result = wait ? stoppable(request_lock, &request) : request_lock(&request);
    if (result == 0) return {};
    int err = errno;
    if (err == EINVAL && request.open_file_lock) {  // a system without them
      request.open_file_lock = false;
      continue;
    }
    // Deadlock detection on process locks: try again.
    if (err != EDEADLK) return failure("cannot lock", name, err);
  }
}

}  // namespace

Status wait_for_lock(int fd, std::string_view name) {
  return take_lock(fd, true, name);
}

Status try_lock(int fd, std::string_view name) {
  return take_lock(fd, false, name);
}
