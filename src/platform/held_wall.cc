#include "platform/held_wall.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <algorithm>

#include "platform/copy.h"
#include "platform/lock.h"
#include "platform/names.h"

namespace {

// A file that the server no longer has may still stand in a shared file
// system's client's metadata cache, which answers every look-up of the
// name with it until the cache runs out (on GlusterFS, at the next whole
// second: 0.65 s of a hand-over between clients, as measured). A request
// that only the server answers, here an extended attribute that no file
// has, comes back stale too and makes the client drop what it cached.
#ifdef __linux__
constexpr const char *no_attribute = "user.scrivet-none";
void forget_stale(int fd) {
  (void)::fgetxattr(fd, no_attribute, nullptr, 0);
}
void forget_stale(const std::string &path) {
  (void)::lgetxattr(path.c_str(), no_attribute, nullptr, 0);
}
#else
void forget_stale(int) {}
void forget_stale(const std::string &) {}
#endif

bool same_time(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool seen_before(const TimesSeen &seen, const struct stat &st) {
  return std::any_of(seen.all.begin(), seen.all.end(), [&](const TimesSeen::Times &t) {
    return t.dev == st.st_dev && t.ino == st.st_ino && same_time(t.modified, st.st_mtim) &&
           same_time(t.changed, st.st_ctim);
  });
}

void note_times(TimesSeen &seen, const struct stat &st) {
  if (!seen_before(seen, st)) seen.all.push_back({st.st_dev, st.st_ino, st.st_mtim, st.st_ctim});
}

// A wall without write permission is not replaced: read-only by its bits
// (for root too), or not writable by us (a read-only mount among others).
Status check_writable(const HeldWall &wall) {
  const Place &place = wall.place;
  if ((wall.seen.st_mode & 0222) == 0) return failure("cannot replace", place.path, EACCES);
  if (::faccessat(place.directory.get(), place.name.c_str(), W_OK, AT_EACCESS) != 0)
    return failure("cannot replace", place.path, errno);
  return {};
}

// The lock is a write lock, which a shared file system's server grants only
// to a writer: the wall is opened again for writing, by way of the
// descriptor already known to be a regular file where the system allows it.
Status open_for_writing(HeldWall &wall) {
  const Place &place = wall.place;
  Fd writer;
#ifdef __linux__
  writer.reset(::open(proc_path(wall.old.get()).c_str(), writer_flags));
  if (!writer && errno != ENOENT) return failure("cannot replace", place.path, errno);
#endif
  if (!writer) {  // no /proc: by its name, then made sure it is the same file
    writer.reset(::openat(place.directory.get(), place.name.c_str(), writer_flags | O_NOFOLLOW));
    struct stat st;
    if (!writer) return failure("cannot replace", place.path, errno);
    if (::fstat(writer.get(), &st) != 0 || !same_file(st, wall.seen))
      return start_over(failure("cannot replace", place.path, ESTALE));
  }
  wall.old = std::move(writer);
  return {};
}

// Whether the held wall still has a name. Another save's rename leaves the
// file it replaced with none. A shared file system's client may still give
// its cached look-up and attributes of that file for a second or so, but
// opening it again asks the server, which no longer has it (ESTALE); where
// it cannot be opened again for another reason (no /proc), the name decides.
// The new descriptor stays open with the save: where the lock is a process's
// lock, closing any descriptor of the file would let it go.
bool still_linked(HeldWall &wall) {
  if (wall.seen.st_nlink == 0) return false;
#ifdef __linux__
  wall.reopened.reset(::open(proc_path(wall.old.get()).c_str(), writer_flags));
  if (!wall.reopened && errno == ESTALE) {
    forget_stale(wall.old.get());
    return false;
  }
#endif
  return true;
}

// Another save, on this machine or another, may have replaced the wall while
// this one waited for the lock, or the path may lead elsewhere now (its
// directory moved, a link changed): then the save starts over from a fresh
// look-up. From here on, every step works on this one directory and file,
// and the wall is what it was when the lock was had: the file the save reads.
Status check_still_named(HeldWall &wall, const std::string &path, TimesSeen &seen) {
  const Place &place = wall.place;
  const Status moved = start_over(failure("cannot replace", place.path, ESTALE));
  std::string real;
  struct stat by_path, held;
  if (!resolve_links(path, real) || real != place.path ||
      ::stat(place.dir.c_str(), &by_path) != 0 || ::fstat(place.directory.get(), &held) != 0 ||
      !same_file(by_path, held))
    return moved;
  if (::fstat(wall.old.get(), &wall.seen) != 0) return failure("cannot read", place.path, errno);
  note_times(seen, wall.seen);
  if (!still_linked(wall) ||
      ::fstatat(place.directory.get(), place.name.c_str(), &by_path, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(by_path, wall.seen))
    return moved;
  return {};
}

}  // namespace

Status open_wall(HeldWall &wall, const struct stat &entry, const std::string &entry_path) {
  const std::string &path = wall.place.path;
  Status step = open_regular(path.c_str(), O_NOFOLLOW, wall.old, wall.seen);
  if (step.error == ENOENT) {
    wall.old.reset();
    return {};
  }
  // A shared file system's client may for a while still hold the name of a
  // wall that another client replaced (a second or more, on GlusterFS).
  if (step.error == ESTALE) {
    forget_stale(path);
    step.retry = Retry::after_stale_name;
  }
  if (!step) return step;
  if (same_file(wall.seen, entry))
    return failure("the wall " + shown_name(path) + " is the entry's own file, " +
                   shown_name(entry_path));
  return {};
}

Status open_to_lock(HeldWall &wall) {
  Status step = check_writable(wall);
  if (step) step = open_for_writing(wall);
  return step;
}

bool still_named(const HeldWall &wall) {
  const Place &place = wall.place;
  struct stat held, there;
  if (::fstat(wall.old.get(), &held) != 0) return true;  // the check once locked tells
  if (held.st_nlink == 0) return false;
  if (::fstatat(place.directory.get(), place.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0)
    return errno != ENOENT;
  return same_file(held, there);
}

Status check_locked(HeldWall &wall, const std::string &path, TimesSeen &seen) {
  Status step = check_still_named(wall, path, seen);
  if (step) step = check_writable(wall);  // it may have lost the permission meanwhile
  return step;
}

Status check_unchanged(const HeldWall &wall, const std::string &name, bool swapped, int copy,
                       off_t copy_at, TimesSeen &seen) {
  const Place &place = wall.place;
  struct stat there, now;
  const Status changed = failure("cannot replace", place.path, "it changed while the save read it");
  if (::fstatat(place.directory.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? changed : failure("cannot replace", place.path, errno);
  // Another file has the name: the wall was replaced meanwhile, as a save
  // on a shared file system's client may see only now that its look once
  // locked met a stale cache. Started over, the save reads the wall that
  // the name names now, so nothing of it is undone.
  if (!same_file(there, wall.seen)) return start_over(changed);
  if (::fstat(wall.old.get(), &now) != 0) return failure("cannot read", place.path, errno);
  if (now.st_size != wall.seen.st_size) return changed;
  // A shared file system's client may give a cached size short of the
  // server's: a byte beyond it would be a byte lost.
  char beyond;
  const ssize_t got = ::pread(wall.old.get(), &beyond, 1, wall.seen.st_size);
  if (got < 0) return failure("cannot read", place.path, errno);
  if (got > 0) return changed;
  // The exchange of names moved the change time itself: who may use the
  // wall is looked at as it is.
  if (swapped && (now.st_mode != wall.seen.st_mode || now.st_uid != wall.seen.st_uid ||
                  now.st_gid != wall.seen.st_gid))
    return start_over(changed);
  const bool modified = !same_time(now.st_mtim, wall.seen.st_mtim);
  if (!modified && (swapped || same_time(now.st_ctim, wall.seen.st_ctim))) return {};
  // Another modification time is a write, unless the bytes are still those
  // copied (a file system's flipping times, a write of the same bytes).
  if (modified && !same_bytes(wall.old.get(), 0, copy, copy_at, wall.seen.st_size)) return changed;
  if (swapped || seen_before(seen, now)) return {};
  // Only its change time moved: who may use it changed, a write put its
  // time back, or a shared file system's client gave other times from its
  // cache. The save starts over on the wall as it is now, so that none of
  // that is undone.
  note_times(seen, now);
  return start_over(changed);
}
