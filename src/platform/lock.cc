#include "platform/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/statfs.h>
#ifdef __linux__
#include <linux/magic.h>
#endif

#include "platform/stoppable.h"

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

}  // namespace

// A record lock, which every client of a shared file system sees (a flock
// may be seen by one client only). Tied to the open file where the system
// has such locks, so that no other descriptor's close can drop it. Where it
// waits, it waits on the lock itself: the kernel hands it over at once.
// WAIT_MS 0 does not wait. A job-control stop that came as the lock was
// taken waits for let_stops_through().
Status take_lock(int fd, int wait_ms, std::string_view name) {
  LockRequest request{fd, wait_ms > 0, true};
  for (;;) {
    int result =
        request.wait ? stoppable_for(request_lock, &request, wait_ms) : request_lock(&request);
    if (result == 0) return {};
    int err = errno;
    if (err == EINVAL && request.open_file_lock) {  // a system without them
      request.open_file_lock = false;
      continue;
    }
    if (err == EACCES || err == ETIMEDOUT) err = EAGAIN;  // held elsewhere, in every form
    // Deadlock detection on process locks: try again.
    if (err != EDEADLK) return failure("cannot lock", name, err);
  }
}

Status try_lock(int fd, std::string_view name) {
  return take_lock(fd, 0, name);
}

// Elsewhere (FUSE, network file systems) a signal that cuts a waiting lock
// request short can hang the client: doc/save.md, "Waiting for the lock".
bool may_block_for_lock(int fd) {
#ifdef __linux__
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case EXFAT_SUPER_MAGIC:
      return true;
    default:  // FUSE, NFS, SMB, CephFS, 9p, AFS, and what is not known
      return false;
  }
#else
  (void)fd;
  return false;
#endif
}

Holder lock_holder(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  int result = -1;
#ifdef F_OFD_GETLK
  result = ::fcntl(fd, F_OFD_GETLK, &lock);
#endif
  if (result != 0) result = ::fcntl(fd, F_GETLK, &lock);
  if (result != 0 || lock.l_type == F_UNLCK) return Holder::none;
  return lock.l_type == F_RDLCK ? Holder::reader : Holder::writer;
}

namespace {

// A lock request of TYPE on FD's whole file, or a look at what would stop it.
int whole_file_lock(int fd, short type, bool look) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  int result = -1;
#ifdef F_OFD_SETLK
  result = ::fcntl(fd, look ? F_OFD_GETLK : F_OFD_SETLK, &lock);
  if (result == 0 || errno != EINVAL)
    return look && result == 0 && lock.l_type != F_UNLCK ? 1 : result;
#endif
  result = ::fcntl(fd, look ? F_GETLK : F_SETLK, &lock);
  return look && result == 0 && lock.l_type != F_UNLCK ? 1 : result;
}

}  // namespace

// A read lock conflicts with write locks only; anyone who may read the file
// can take one, so a reader's lock is not counted.
bool write_locked(int fd) {
  return whole_file_lock(fd, F_RDLCK, true) == 1;
}

bool try_read_lock(int fd) {
  return whole_file_lock(fd, F_RDLCK, false) == 0;
}

void unlock(int fd) {
  (void)whole_file_lock(fd, F_UNLCK, false);
}
