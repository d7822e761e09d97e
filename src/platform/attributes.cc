#include "platform/attributes.h"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <errno.h>
#include <sys/acl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/quoting.h"

namespace {

// The old file and the new one, in the old file's place.
struct Target {
  const Place &place;
  int from;  // the old file, -1 where there is none
  mode_t from_mode;
  int to;
};

// The file system has no such thing: FAT has no owners or modes, many file
// systems have no ACLs or extended attributes.
bool unsupported(int err) {
  return err == ENOTSUP || err == ENOSYS;
}

// Only root may give a file away: a new file that replaces another user's is
// the replacer's own, as any file is that someone else replaces. The group
// stays where the replacer
// may set it, or where it grants no more than everyone has.
Status take_owner(const Target &t, const struct stat &from) {
  const int fd = t.to;
  if (::fchown(fd, from.st_uid, from.st_gid) == 0) return {};
  int err = errno;
  struct stat now;
  if (::fstat(fd, &now) != 0)
    return failure("cannot set the owner of a new file in", t.place.dir, errno);
  if (now.st_uid == from.st_uid && now.st_gid == from.st_gid) return {};
  if (t.from < 0 || unsupported(err)) return {};
  if (err != EPERM || ::geteuid() == 0)
    return failure("cannot set the owner of a new file in", t.place.dir, err);
  if (now.st_gid == from.st_gid || ::fchown(fd, static_cast<uid_t>(-1), from.st_gid) == 0)
    return {};
  err = errno;
  if (((from.st_mode >> 3) & ~from.st_mode & 07) == 0) return {};
  return failure("cannot set the group of a new file in", t.place.dir, err);
}

// After the owner, since a change of owner can clear set-id bits.
Status take_mode(const Target &t, mode_t mode) {
  if (::fchmod(t.to, mode) == 0) return {};
  int err = errno;
  struct stat now;
  if (::fstat(t.to, &now) == 0 && (now.st_mode & 07777) == mode) return {};
  // Without an old file the bits are only FROM's, which such a file system
  // cannot hold.
  if (t.from < 0 && unsupported(err)) return {};
  return failure("cannot set the permissions of a new file in", t.place.dir, err);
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

Status take_acl(const Target &t) {
  CopyNotes notes;
  if (::perm_copy_fd(t.place.path.c_str(), t.from, t.place.dir.c_str(), t.to, &notes) == 0)
    return {};
  // Not every failure is told through the context.
  const int err = notes.err ? notes.err : errno;
  struct stat now;
  if (unsupported(err) && !has_extended_acl(t.from) && ::fstat(t.to, &now) == 0 &&
      (now.st_mode & 07777) == (t.from_mode & 07777))
    return {};
  return failure("cannot copy the access control list of", t.place.path, err);
}

// The attributes that go with the file: not the ACL's, which perm_copy_fd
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

Status take_extended_attributes(const Target &t) {
  CopyNotes notes;
  if (::attr_copy_fd(t.place.path.c_str(), t.from, t.place.dir.c_str(), t.to, copy_attribute,
                     &notes) == 0)
    return {};
  const int err = notes.err ? notes.err : errno;
  if (notes.names.empty())
    return failure("cannot list the extended attributes of", t.place.path, err);
  for (const std::string &name : notes.names) {
    std::string was, now;
    if (read_attribute(t.from, name, was) && read_attribute(t.to, name, now) && was == now)
      continue;
    // Only root may set trusted.*, and security.* is the security modules' to give.
    if (name.starts_with("trusted.") || name.starts_with("security.")) continue;
    return failure("cannot copy the extended attribute " + shown_name(name) + " of", t.place.path,
                   err);
  }
  return {};
}

}  // namespace

// A step the file system cannot do fails only where something would
// be lost by it.
Status keep_attributes(const Place &place, int from_fd, const struct stat &from, int to) {
  const Target t{place, from_fd, from.st_mode, to};
  struct stat wanted = from;
  if (from_fd < 0) {
    struct stat dir;
    if (::fstat(place.directory.get(), &dir) != 0)
      return failure("cannot look at", place.dir, errno);
    if (dir.st_mode & S_ISGID) wanted.st_gid = dir.st_gid;
  }
  Status step = take_owner(t, wanted);
  if (step) step = take_mode(t, from.st_mode & 07777);
  if (step && from_fd >= 0) step = take_acl(t);
  if (step && from_fd >= 0) step = take_extended_attributes(t);
  return step;
}
