#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/copy.h"
#include "platform/platform.h"

namespace {

constexpr unsigned char carriage_return = 13;
constexpr unsigned char ctrl_z = 26;  // ends a text file
constexpr int most_link_hops = 40;

std::string directory_of(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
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

// Read-only by its permission bits, for root too, or not writable by us.
bool is_read_only(const std::string &path, const struct stat &st) {
  return (st.st_mode & 0222) == 0 || ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0;
}

// The wall's owner, group and permission bits, as far as we may give them;
// owner before mode, since a change of owner can clear set-id bits.
Status take_attributes(int fd, const std::string &name, const struct stat &from) {
  if (::fchown(fd, from.st_uid, from.st_gid) != 0)
    (void)::fchown(fd, static_cast<uid_t>(-1), from.st_gid);
  if (::fchmod(fd, from.st_mode & 07777) != 0)
    return failure("cannot set permissions of", name, errno);
  return {};
}

Status flush_directory(const std::string &dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return failure("cannot flush", dir, errno);
  return {};
}

// Where a rename cannot go, a copy can: into a hidden file beside the wall,
// which then takes the wall's name.
Status replace_by_copy(int in, const char *from, const std::string &wall,
                       const struct stat &attrs) {
  std::string temp =
      directory_of(wall) + "/." + wall.substr(wall.find_last_of('/') + 1) + ".XXXXXX";
  Fd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (!out) return failure("cannot create", temp, errno);
  Status done = take_attributes(out.get(), temp, attrs);
  if (done) {
    CopyResult r = copy_data(in, out.get(), -1);
    if (r.fault == CopyResult::read) done = failure("cannot read", from, r.error);
    if (r.fault == CopyResult::write) done = failure("cannot write", temp, r.error);
  }
  if (done && ::fsync(out.get()) != 0) done = failure("cannot flush", temp, errno);
  if (done && ::rename(temp.c_str(), wall.c_str()) != 0)
    done = failure("cannot rename", temp, errno);
  if (!done) {
    ::unlink(temp.c_str());
    return done;
  }
  ::unlink(from);
  return {};
}

}  // namespace

Status failure(std::string_view what, std::string_view path, int err) {
  std::string reason(what);
  reason += ' ';
  reason += path;
  reason += ": ";
  reason += ::strerror(err);
  return {false, std::move(reason)};
}

int read_first_char(const char *path) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return end_of_file;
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

Status lock_directory(const std::string &to, Fd &lock) {
  std::string wall;
  Status done = resolve_links(to, wall);
  if (!done) return done;
  std::string dir = directory_of(wall);
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return failure("cannot open directory", dir, errno);
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return failure("cannot lock", dir, errno);
  lock = std::move(fd);
  return {};
}

Status rename_file(const char *from, const std::string &to) {
  std::string wall;
  Status done = resolve_links(to, wall);
  if (!done) return done;

  Fd in(::open(from, O_RDONLY | O_CLOEXEC));
  struct stat attrs, own;
  if (!in || ::fstat(in.get(), &attrs) != 0) return failure("cannot open", from, errno);
  // Only a plain file that nothing else names may itself become the wall: a
  // link would leave the wall hanging on the caller's file. On another file
  // system it is copied instead, so it is not flushed where it is.
  struct stat dir;
  const bool movable = ::lstat(from, &own) == 0 && S_ISREG(own.st_mode) && own.st_nlink == 1 &&
                       ::stat(directory_of(wall).c_str(), &dir) == 0 && dir.st_dev == own.st_dev;

  struct stat old;
  if (::lstat(wall.c_str(), &old) == 0) {
    if (!S_ISREG(old.st_mode)) return {false, "cannot replace " + wall + ": not a regular file"};
    if (is_read_only(wall, old)) return failure("cannot replace", wall, EACCES);
    attrs = old;
  } else if (errno != ENOENT) {
    return failure("cannot replace", wall, errno);
  }

  if (movable) {
    done = take_attributes(in.get(), from, attrs);
    if (done && ::fsync(in.get()) != 0) done = failure("cannot flush", from, errno);
    if (!done) return done;
  }
  if (!movable || ::rename(from, wall.c_str()) != 0) {
    if (movable && errno != EXDEV)
      return failure("cannot rename " + std::string(from) + " to", wall, errno);
    done = replace_by_copy(in.get(), from, wall, attrs);
    if (!done) return done;
  }
  done = flush_directory(directory_of(wall));
  // The new wall is in place already; only its durability is in doubt.
  if (!done) done.reason += " (the wall may hold the entry even so)";
  return done;
}
