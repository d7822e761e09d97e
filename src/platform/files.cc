#include "platform/files.h"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/copy.h"

namespace {

constexpr unsigned char carriage_return = 13;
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

// A link in a sticky directory that others may write to is followed only
// when the saver or the directory's owner made it, as the kernel's
// protected_symlinks rule has it: anyone else's could aim the save at any
// file the saver may write.
Status check_followable(const std::string &link, const struct stat &st) {
  struct stat dir;
  if (::stat(directory_of(link).c_str(), &dir) != 0) return failure("cannot follow", link, errno);
  const bool shared = (dir.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
  if (shared && st.st_uid != ::geteuid() && st.st_uid != dir.st_uid)
    return failure("cannot follow", link, EACCES);
  return {};
}

// Follows symbolic links at PATH to the name that is really replaced.
Status resolve_links(const std::string &path, std::string &real) {
  real = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(real.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
    if (hops == most_link_hops) return failure("cannot follow", path, ELOOP);
    Status step = check_followable(real, st);
    if (!step) return step;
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

// The file system has no such thing: FAT has no owners or modes, many file
// systems have no ACLs or extended attributes.
bool unsupported(int err) {
  return err == ENOTSUP || err == ENOSYS;
}

// Only root may give a file away: another saver's new wall is its own, as
// any file is that someone else replaces. The group stays where the saver
// may set it, or where it grants no more than everyone has.
Status take_owner(const NewWall &next, const struct stat &from) {
  const int fd = next.file.get();
  if (::fchown(fd, from.st_uid, from.st_gid) == 0) return {};
  int err = errno;
  struct stat now;
  if (::fstat(fd, &now) != 0)
    return failure("cannot set the owner of a new file in", next.dir, errno);
  if (now.st_uid == from.st_uid && now.st_gid == from.st_gid) return {};
  if (!next.old || unsupported(err)) return {};
  if (err != EPERM || ::geteuid() == 0)
    return failure("cannot set the owner of a new file in", next.dir, err);
  if (now.st_gid == from.st_gid || ::fchown(fd, static_cast<uid_t>(-1), from.st_gid) == 0)
    return {};
  err = errno;
  if (((from.st_mode >> 3) & ~from.st_mode & 07) == 0) return {};
  return failure("cannot set the group of a new file in", next.dir, err);
}

// After the owner, since a change of owner can clear set-id bits.
Status take_mode(const NewWall &next, mode_t mode) {
  if (::fchmod(next.file.get(), mode) == 0) return {};
  int err = errno;
  struct stat now;
  if (::fstat(next.file.get(), &now) == 0 && (now.st_mode & 07777) == mode) return {};
  // A new wall's bits are only graffiti's, which such a file system cannot hold.
  if (!next.old && unsupported(err)) return {};
  return failure("cannot set the permissions of a new file in", next.dir, err);
}

// What libacl and libattr tell of the copy: the first error, and which
// extended attributes were to be copied.
struct CopyNotes : error_context {
  int err = 0;
  std::vector<std::string> names;
  CopyNotes() : error_context{note_error, nullptr, nullptr} {}
  static void note_error(error_context *context, const char *, ...) {
    auto *notes = static_cast<CopyNotes *>(context);
    if (notes->err == 0) notes->err = errno;
  }
};

// An ACL that says more than the permission bits do.
bool has_extended_acl(int fd) {
  acl_t acl = ::acl_get_fd(fd);
  if (!acl) return !unsupported(errno);
  const bool extended = ::acl_equiv_mode(acl, nullptr) != 0;
  ::acl_free(acl);
  return extended;
}

Status take_acl(const NewWall &next) {
  CopyNotes notes;
  if (::perm_copy_fd(next.wall.c_str(), next.old.get(), next.dir.c_str(), next.file.get(),
                     &notes) == 0)
    return {};
  // Not every failure is told through the context.
  const int err = notes.err ? notes.err : errno;
  struct stat now;
  if (unsupported(err) && !has_extended_acl(next.old.get()) &&
      ::fstat(next.file.get(), &now) == 0 &&
      (now.st_mode & 07777) == (next.old_stat.st_mode & 07777))
    return {};
  return failure("cannot copy the access control list of", next.wall, err);
}

// The attributes that go with the wall: not the ACL's, which perm_copy_fd
// copies, nor those that the system's xattr.conf says to leave.
int copy_attribute(const char *name, error_context *context) {
  if (std::string_view(name).starts_with("system.posix_acl_")) return 0;
  if (::attr_copy_action(name, context) != 0) return 0;
  static_cast<CopyNotes *>(context)->names.push_back(name);
  return 1;
}

bool read_attribute(int fd, const std::string &name, std::string &value) {
  ssize_t n = ::fgetxattr(fd, name.c_str(), nullptr, 0);
  if (n <= 0) return n == 0;
  value.resize(static_cast<size_t>(n));
  n = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
  if (n < 0) return false;
  value.resize(static_cast<size_t>(n));
  return true;
}

Status take_extended_attributes(const NewWall &next) {
  CopyNotes notes;
  if (::attr_copy_fd(next.wall.c_str(), next.old.get(), next.dir.c_str(), next.file.get(),
                     copy_attribute, &notes) == 0)
    return {};
  const int err = notes.err ? notes.err : errno;
  if (notes.names.empty()) return failure("cannot list the extended attributes of", next.wall, err);
  for (const std::string &name : notes.names) {
    std::string was, now;
    if (read_attribute(next.old.get(), name, was) && read_attribute(next.file.get(), name, now) &&
        was == now)
      continue;
    // Only root may set trusted.*, and security.* is the security modules' to give.
    if (name.starts_with("trusted.") || name.starts_with("security.")) continue;
    return failure("cannot copy the extended attribute " + name + " of", next.wall, err);
  }
  return {};
}

// Whatever says who may use the wall: owner, group, permission bits, ACL and
// extended attributes. A step the file system cannot do fails the save only
// where something would be lost by it. A new wall gets graffiti's owner and
// bits, and the directory's group where the directory hands its group down.
Status take_attributes(const NewWall &next, const struct stat &from) {
  struct stat wanted = from;
  if (!next.old) {
    struct stat dir;
    if (::fstat(next.directory.get(), &dir) != 0) return failure("cannot look at", next.dir, errno);
    if (dir.st_mode & S_ISGID) wanted.st_gid = dir.st_gid;
  }
  Status step = take_owner(next, wanted);
  if (step) step = take_mode(next, from.st_mode & 07777);
  if (step && next.old) step = take_acl(next);
  if (step && next.old) step = take_extended_attributes(next);
  return step;
}

Status lock_directory(const NewWall &next) {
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

Status failure(std::string_view what, std::string_view path, int err) {
  std::string reason(what);
  reason += ' ';
  reason += path;
  reason += ": ";
  reason += ::strerror(err);
  return {false, std::move(reason), err};
}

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
