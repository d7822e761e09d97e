#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform/ascii.h"
#include "platform/copy.h"
#include "platform/output.h"
#include "platform/signals.h"

namespace {

constexpr unsigned char ctrl_z = 26;  // ends a text file
constexpr int most_link_hops = 40;
// How often a save that waits for another one looks at the lock again.
constexpr int lock_retry_ms = 10;

std::string directory_of(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path) {
  return path.substr(path.find_last_of('/') + 1);
}

// Follows symbolic links at PATH to the name that is really replaced.
Status resolve_links(const std::string &path, std::string &real) {
  real = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(real.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
    if (hops == most_link_hops) return failure("cannot follow", path, ELOOP);
    char target[PATH_MAX];
    ssize_t n = ::readlink(real.c_str(), target, sizeof target);
    if (n < 0) return failure("cannot follow", real, errno);
    if (n == sizeof target) return failure("cannot follow", real, ENAMETOOLONG);
    std::string next(target, static_cast<size_t>(n));
    real = next.starts_with('/') ? next : directory_of(real) + "/" + next;
  }
}

// A wall without write permission is not replaced: read-only by its bits
// (for root too), or not writable by us (a read-only mount among others).
Status check_writable(const std::string &path, const struct stat &st) {
  if ((st.st_mode & 0222) == 0) return failure("cannot replace", path, EACCES);
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
    return failure("cannot replace", path, errno);
  return {};
}

// Owner, group and permission bits, as far as we may give them; owner
// before mode, since a change of owner can clear set-id bits.
Status take_attributes(const NewWall &next, const struct stat &from) {
  if (::fchown(next.file.get(), from.st_uid, from.st_gid) != 0)
    (void)::fchown(next.file.get(), static_cast<uid_t>(-1), from.st_gid);
  if (::fchmod(next.file.get(), from.st_mode & 07777) != 0)
    return failure("cannot set the permissions of a new file in", next.dir, errno);
  return {};
}

Status lock_directory(const NewWall &next) {
  // The save has not begun while its progress line waits for room on the
  // output: a stop then ends it unsaved.
  if (output_stopped()) return {false, "stopped while standard output had no room"};
  for (;;) {
    if (::flock(next.directory.get(), LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK && errno != EINTR) return failure("cannot lock", next.dir, errno);
    // Another save to this directory is under way. A caller that hangs up
    // meanwhile is not kept waiting, and its entry is not saved after all.
    if (wait_for(-1, false, lock_retry_ms) == Wait::stopped)
      return {false, "stopped while another save in " + next.dir + " went on"};
  }
}

#ifdef O_TMPFILE
std::string proc_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}
#endif

// The new wall starts unnamed where the system allows it, so that a save cut
// short by a kill leaves nothing behind; elsewhere under a hidden name.
Status create_file(NewWall &next) {
#ifdef O_TMPFILE
  next.file.reset(::openat(next.directory.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  // Without /proc there would be no way to give it a name later.
  if (next.file && ::access(proc_path(next.file.get()).c_str(), F_OK) != 0) next.file.reset();
#endif
  if (!next.file) {
    std::string path = next.dir + "/." + next.name + ".XXXXXX";
    next.file.reset(::mkostemp(path.data(), O_CLOEXEC));
    if (!next.file) return failure("cannot create a new file in", next.dir, errno);
    next.temp = name_of(path);
  }
  return {};
}

// Gives an unnamed new wall a hidden name beside the wall, for the rename.
Status name_file(NewWall &next) {
#ifdef O_TMPFILE
  if (!next.temp.empty()) return {};
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  unsigned long tag = static_cast<unsigned long>(now.tv_nsec) ^ (unsigned long)::getpid() << 20;
  for (int tries = 0; tries < 100; ++tries, tag = tag * 6364136223846793005UL + 1) {
    char suffix[16];
    ::snprintf(suffix, sizeof suffix, ".%06lx", tag & 0xffffff);
    std::string temp = "." + next.name + suffix;
    if (::linkat(AT_FDCWD, proc_path(next.file.get()).c_str(), next.directory.get(), temp.c_str(),
                 AT_SYMLINK_FOLLOW) == 0) {
      next.temp = temp;
      return {};
    }
    if (errno != EEXIST) return failure("cannot name the new wall in", next.dir, errno);
  }
  return failure("cannot name the new wall in", next.dir, EEXIST);
#else
  (void)next;
  return {};
#endif
}

// Appends all of IN, which ST describes, to the new wall.
Status append_to_new_wall(NewWall &next, int in, const struct stat &st, const std::string &name) {
  CopyResult r = copy_to_file(in, next.file.get(), st.st_size);
  if (r.fault == CopyResult::read) return failure("cannot read", name, r.error);
  if (r.fault == CopyResult::write)
    return failure("cannot write the new wall in", next.dir, r.error);
  // A file cut short while it was read would cut the wall short.
  if (r.copied != st.st_size) return {false, "cannot read " + name + ": it shrank while read"};
  return {};
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_time(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A program that wrote to the wall, or put another file in its place, while
// the save read it would see its work undone by the rename: the save gives
// way instead. Looked at as late as can be, right before the rename.
Status check_unchanged(const NewWall &next) {
  struct stat there, now;
  bool same;
  if (::lstat(next.wall.c_str(), &there) != 0)
    same = errno == ENOENT && !next.old;
  else
    same = next.old && same_file(there, next.old_stat) && ::fstat(next.old.get(), &now) == 0 &&
           now.st_size == next.old_stat.st_size && same_time(now.st_mtim, next.old_stat.st_mtim) &&
           same_time(now.st_ctim, next.old_stat.st_ctim);
  if (!same) return {false, "cannot replace " + next.wall + ": it changed while the save read it"};
  return {};
}

}  // namespace

Status open_regular(const char *path, int flags, Fd &fd, struct stat &st) {
  int opened = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
  int err = errno;
  fd.reset(opened);
  if (!fd) return failure("cannot read", path, err);
  if (::fstat(fd.get(), &st) != 0) return failure("cannot read", path, errno);
  if (S_ISDIR(st.st_mode)) return failure("cannot read", path, EISDIR);
  if (!S_ISREG(st.st_mode))
    return {false, "cannot read " + std::string(path) + ": not a regular file"};
  return {};
}

int read_first_char(const char *path) {
  Fd fd;
  struct stat st;
  if (!open_regular(path, 0, fd, st)) return end_of_file;
  unsigned char chunk[512];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return end_of_file;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == ctrl_z) return end_of_file;
      if (chunk[i] != carriage_return) return chunk[i];
    }
  }
}

Status delete_file(const char *path) {
  if (::unlink(path) != 0 && errno != ENOENT) return failure("cannot remove", path, errno);
  return {};
}

NewWall::~NewWall() {
  if (!temp.empty()) ::unlinkat(directory.get(), temp.c_str(), 0);
}

Status open_new_wall(const std::string &wall, const char *entry, NewWall &next) {
  next.entry_path = entry;
  Status step = open_regular(entry, 0, next.entry, next.entry_stat);
  if (!step) return step;
  // Resolved once: the lock, the new file and the rename all use this name.
  step = resolve_links(wall, next.wall);
  if (!step) return step;
  next.dir = directory_of(next.wall);
  next.name = name_of(next.wall);
  next.directory.reset(::open(next.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!next.directory) return failure("cannot open directory", next.dir, errno);
  step = lock_directory(next);
  if (!step) return step;

  // Looked at under the lock, since another save may just have replaced it.
  const struct stat *attrs = &next.old_stat;
  step = open_regular(next.wall.c_str(), O_NOFOLLOW, next.old, next.old_stat);
  if (step.error == ENOENT) {
    next.old.reset();
    attrs = &next.entry_stat;
  } else if (!step) {
    return step;
  } else if (same_file(next.old_stat, next.entry_stat)) {
    return {false, "the wall " + next.wall + " is the entry's own file, " + next.entry_path};
  } else {
    step = check_writable(next.wall, next.old_stat);
    if (!step) return step;
  }
  step = create_file(next);
  if (step) step = take_attributes(next, *attrs);
  return step;
}

Status fill_new_wall(NewWall &next) {
  Status step = append_to_new_wall(next, next.entry.get(), next.entry_stat, next.entry_path);
  if (step && next.old) step = append_to_new_wall(next, next.old.get(), next.old_stat, next.wall);
  return step;
}

Status rename_file(NewWall &next) {
  // On disk before the name points at it: otherwise a power cut could leave
  // the wall's name on a file whose data never got there.
  if (::fsync(next.file.get()) != 0)
    return failure("cannot flush the new wall in", next.dir, errno);
  Status step = name_file(next);
  if (step) step = check_unchanged(next);
  if (!step) return step;
  if (::renameat(next.directory.get(), next.temp.c_str(), next.directory.get(),
                 next.name.c_str()) != 0)
    return failure("cannot rename the new wall to", next.wall, errno);
  next.temp.clear();
  return {};
}

Status flush_directory(const NewWall &next) {
  // The rename lives in the directory; until the directory is on disk, a
  // power cut may undo it.
  if (::fsync(next.directory.get()) != 0) return failure("cannot flush", next.dir, errno);
  return {};
}
