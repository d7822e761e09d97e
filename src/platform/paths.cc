#include "platform/paths.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

namespace {

constexpr int most_link_hops = 40;

std::string directory_of(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path) {
  return path.substr(path.find_last_of('/') + 1);
}

// A link in a sticky directory that others may write to is followed only
// when this user or the directory's owner made it, as the kernel's
// protected_symlinks rule has it: anyone else's could aim a write at any
// file this user may write.
Status check_followable(const std::string &link, const struct stat &st) {
  struct stat dir;
  if (::stat(directory_of(link).c_str(), &dir) != 0) return failure("cannot follow", link, errno);
  const bool shared = (dir.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
  if (shared && st.st_uid != ::geteuid() && st.st_uid != dir.st_uid)
    return failure("cannot follow", link, EACCES);
  return {};
}

// A directory that may be written but not read (a drop box) still takes a
// new name; only the flush of the directory cannot be done then.
Status open_directory(Place &place) {
  place.directory.reset(::open(place.dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (place.directory) return {};
  place.unreadable = errno;
#ifdef O_PATH
  if (place.unreadable == EACCES)
    place.directory.reset(::open(place.dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
#endif
  if (!place.directory) return failure("cannot open directory", place.dir_path, place.unreadable);
  return {};
}

// Where names cannot be removed (append-only), the rename could not replace
// the file, and a failed replace would leave its copy there for good.
Status check_removable(const Place &place) {
#ifdef FS_IOC_GETFLAGS
  int flags = 0;
  if (!place.unreadable && ::ioctl(place.directory.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
      (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)))
    return failure("cannot replace files in", place.dir_path, EPERM);
#else
  (void)place;
#endif
  return {};
}

}  // namespace

// The one place that decides a file's kind before it is read: the open does
// not wait, so a FIFO or a device cannot hold it up; all but a regular file is
// refused.
Status open_regular(const char *path, int flags, Fd &fd, struct stat &st) {
  int opened = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
  int err = errno;
  fd.reset(opened);
  if (!fd) return failure("cannot read", path, err);
  if (::fstat(fd.get(), &st) != 0) return failure("cannot read", path, errno);
  if (S_ISDIR(st.st_mode)) return failure("cannot read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return failure("cannot read", path, "not a regular file");
  return {};
}

Status delete_file(const char *path) {
  if (::unlink(path) != 0 && errno != ENOENT) return failure("cannot remove", path, errno);
  return {};
}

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

// A directory that may be written but not read (a drop box) is opened all
// the same, as unreadable; one whose names cannot be removed is refused.
Status find_place(const std::string &path, Place &place) {
  Status step = resolve_links(path, place.path);
  if (!step) return step;
  place.dir_path = directory_of(place.path);
  place.name = name_of(place.path);
  step = open_directory(place);
  if (step) step = check_removable(place);
  return step;
}

Status flush_directory(const Place &place) {
  if (place.unreadable) return failure("cannot flush", place.dir_path, place.unreadable);
  if (::fsync(place.directory.get()) != 0) return failure("cannot flush", place.dir_path, errno);
  return {};
}

std::vector<std::string> read_names(const Place &place) {
  if (place.unreadable) return {};
  return read_names(place.directory.get());
}

std::vector<std::string> read_names(int directory) {
  std::vector<std::string> names;
  int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!dir) {
    if (fd >= 0) ::close(fd);
    return names;
  }
  while (const dirent *entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  return names;
}

// EINVAL from rename(2), ENOSYS where there is no such call, ENOTSUP from
// FUSE and NFS.
bool rename_flags_unsupported(int err) {
  return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}

int rename_no_replace(int dir, const char *from, const char *to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  return rename_flags_unsupported(errno) ? ENOTSUP : errno;
#else
  (void)dir, (void)from, (void)to;
  return ENOTSUP;
#endif
}

int rename_if_free(int dir, const char *from, const char *to) {
  const int err = rename_no_replace(dir, from, to);
  if (err != ENOTSUP) return err;
  struct stat st;
  if (::fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(dir, from, dir, to) == 0) return 0;
  return errno;
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

#ifdef __linux__
std::string proc_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}
#endif
