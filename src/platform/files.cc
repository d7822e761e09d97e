#include "platform/files.h"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "platform/copy.h"
#include "platform/signals.h"

struct NewWall::Parts {
  std::string wall;    // the wall's own path, its symbolic links followed
  std::string dir;     // the directory the wall is in
  std::string name;    // the wall's name in it
  Fd directory;        // that directory; every step below works in it
  int unreadable = 0;  // why the directory could not be opened for reading, if so
  std::string entry_path;
  Fd entry;  // the new wall is made of the entry's bytes,
  struct stat entry_stat {};
  Fd old;  // then the old wall's, which is held locked (none for a new wall)
  struct stat old_stat {};
  Fd reopened;       // the old wall again, once locked
  Fd file;           // the new wall
  std::string temp;  // its hidden name in the directory, while it has one

  ~Parts() {
    if (!temp.empty()) ::unlinkat(directory.get(), temp.c_str(), 0);
  }
};

namespace {

constexpr unsigned char ctrl_z = 26;  // ends a text file
constexpr int most_link_hops = 40;
// The waits for a client that holds a stale name of the wall grow to this,
// and add up to at most the next over all of a save's tries; then it gives up.
constexpr int longest_stale_wait_ms = 1280;
constexpr int most_stale_waits_ms = 20000;
int stale_waits_ms = 0;

// The hidden name of a new wall: a dot, the wall's name (cut to fit), this
// tag and six random letters or digits. Only names of this form are ever
// removed as leftovers of a killed save.
constexpr std::string_view hidden_tag = ".scrivet-";
constexpr size_t random_part = 6;
constexpr std::string_view random_letters = "0123456789abcdefghijklmnopqrstuvwxyz";

using Parts = NewWall::Parts;

std::string directory_of(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path) {
  return path.substr(path.find_last_of('/') + 1);
}

// What a new try should begin from.
Status start_over(Status step) {
  step.ok = false;
  step.again = true;
  return step;
}

// A shared file system's server may forget a file a client still holds
// ("Stale file handle"); a fresh look-up finds it again.
Status again_if_stale(Status step) {
  if (step.error == ESTALE) step.again = true;
  return step;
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

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_time(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The wall's times as this save has seen them, over all its tries. A shared
// file system's client may give its own cached times one moment and the
// server's the next (GlusterFS, after a brick was away), although nobody
// changed the wall. A change sets the change time to the clock's time, which
// no program can set back: times that go back to a pair seen before are such
// a report, not a change.
struct TimesSeen {
  dev_t dev;
  ino_t ino;
  timespec modified, changed;
};
std::vector<TimesSeen> times_seen;

bool seen_before(const struct stat &st) {
  return std::any_of(times_seen.begin(), times_seen.end(), [&](const TimesSeen &t) {
    return t.dev == st.st_dev && t.ino == st.st_ino && same_time(t.modified, st.st_mtim) &&
           same_time(t.changed, st.st_ctim);
  });
}

void note_times(const struct stat &st) {
  if (!seen_before(st)) times_seen.push_back({st.st_dev, st.st_ino, st.st_mtim, st.st_ctim});
}

// A directory that may be written but not read (a drop box) still takes a
// save; only the flush of the directory cannot be done then.
Status open_directory(Parts &next) {
  next.directory.reset(::open(next.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (next.directory) return {};
  next.unreadable = errno;
#ifdef O_PATH
  if (next.unreadable == EACCES)
    next.directory.reset(::open(next.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
#endif
  if (!next.directory) return failure("cannot open directory", next.dir, next.unreadable);
  return {};
}

// Where names cannot be removed (append-only), the rename could not replace
// the wall, and a failed save would leave its copy there for good.
Status check_removable(const Parts &next) {
#ifdef FS_IOC_GETFLAGS
  int flags = 0;
  if (!next.unreadable && ::ioctl(next.directory.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
      (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)))
    return failure("cannot replace files in", next.dir, EPERM);
#else
  (void)next;
#endif
  return {};
}

// A wall without write permission is not replaced: read-only by its bits
// (for root too), or not writable by us (a read-only mount among others).
Status check_writable(const Parts &next) {
  if ((next.old_stat.st_mode & 0222) == 0) return failure("cannot replace", next.wall, EACCES);
  if (::faccessat(next.directory.get(), next.name.c_str(), W_OK, AT_EACCESS) != 0)
    return failure("cannot replace", next.wall, errno);
  return {};
}

// How a file is opened only to be locked: a write lock wants a writer.
constexpr int writer_flags = O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

#ifdef __linux__
std::string proc_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}
#endif

// The lock is a write lock, which a shared file system's server grants only
// to a writer: the wall is opened again for writing, by way of the
// descriptor already known to be a regular file where the system allows it.
Status open_for_writing(Parts &next) {
  Fd writer;
#ifdef __linux__
  writer.reset(::open(proc_path(next.old.get()).c_str(), writer_flags));
  if (!writer && errno != ENOENT) return failure("cannot replace", next.wall, errno);
#endif
  if (!writer) {  // no /proc: by its name, then made sure it is the same file
    writer.reset(::openat(next.directory.get(), next.name.c_str(), writer_flags | O_NOFOLLOW));
    struct stat st;
    if (!writer) return again_if_stale(failure("cannot replace", next.wall, errno));
    if (::fstat(writer.get(), &st) != 0 || !same_file(st, next.old_stat))
      return start_over(failure("cannot replace", next.wall, ESTALE));
  }
  next.old = std::move(writer);
  return {};
}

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
// round trip to a server. Without WAIT, false when it is held elsewhere.
bool take_lock(int fd, bool wait, int &err) {
  LockRequest request{fd, wait, true};
  for (;;) {
    int result = wait ? stoppable(request_lock, &request) : request_lock(&request);
    if (result == 0) return true;
    err = errno;
    if (err == EINVAL && request.open_file_lock) {  // a system without them
      request.open_file_lock = false;
      continue;
    }
    if (err != EDEADLK) return false;  // deadlock detection on process locks: try again
  }
}

Status lock_wall(const Parts &next) {
  int err = 0;
  if (take_lock(next.old.get(), true, err)) return {};
  if (err == EINTR) return failure("stopped while another save of " + next.wall + " went on");
  return again_if_stale(failure("cannot lock", next.wall, err));
}

// How much of the wall's name the hidden name can hold, so that it fits in
// a name's limit however long the wall's name is. Never splits a UTF-8
// character.
std::string hidden_prefix(const Parts &next) {
  long most = ::fpathconf(next.directory.get(), _PC_NAME_MAX);
  const size_t others = 1 + hidden_tag.size() + random_part;
  if (most < static_cast<long>(others) + 1) most = NAME_MAX;
  size_t kept = std::min(next.name.size(), static_cast<size_t>(most) - others);
  // Cut before a character's first byte.
  while (kept > 0 && kept < next.name.size() &&
         (static_cast<unsigned char>(next.name[kept]) & 0xc0) == 0x80)
    --kept;
  std::string prefix(1, '.');
  prefix.append(next.name, 0, kept);
  prefix.append(hidden_tag);
  return prefix;
}

// Where the system gives no random bytes (getentropy fails: an old kernel,
// a filter on system calls), a sequence seeded by this process and the
// clock, so that saves at once do not all try the same names in turn.
void random_bytes(unsigned char *bytes, size_t size) {
  if (::getentropy(bytes, size) == 0) return;
  static uint64_t state = 0;
  if (state == 0) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    state = static_cast<uint64_t>(::getpid()) << 40 ^ static_cast<uint64_t>(now.tv_sec) << 20 ^
            static_cast<uint64_t>(now.tv_nsec);
  }
  for (size_t i = 0; i < size; ++i) {  // splitmix64
    uint64_t z = state += 0x9e3779b97f4a7c15;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    bytes[i] = static_cast<unsigned char>(z ^ (z >> 31));
  }
}

std::string hidden_name(const Parts &next) {
  unsigned char bytes[random_part];
  random_bytes(bytes, sizeof bytes);
  std::string name = hidden_prefix(next);
  for (unsigned char byte : bytes) name += random_letters[byte % random_letters.size()];
  return name;
}

bool is_hidden_name(const std::string &prefix, const std::string &name) {
  return name.size() == prefix.size() + random_part && name.starts_with(prefix) &&
         name.find_first_not_of(random_letters, prefix.size()) == std::string::npos;
}

// The names in the directory.
std::vector<std::string> read_names(const Parts &next) {
  std::vector<std::string> names;
  if (next.unreadable) return names;
  int fd = ::openat(next.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!dir) {
    if (fd >= 0) ::close(fd);
    return names;
  }
  while (const dirent *entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  return names;
}

// A save killed between naming its new wall and the rename leaves it behind
// under its hidden name. The next save removes such files while it holds the
// wall's lock: only names of its own form for this wall, and only those
// whose lock no live save holds (every new wall is locked from its start).
void remove_leftovers(const Parts &next, const std::vector<std::string> &names) {
  const std::string prefix = hidden_prefix(next);
  for (const std::string &name : names) {
    struct stat st;
    // Never another name of the wall itself: where the lock is a process's
    // lock, the close below would let it go.
    if (!is_hidden_name(prefix, name) ||
        ::fstatat(next.directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || same_file(st, next.old_stat))
      continue;
    Fd leftover(::openat(next.directory.get(), name.c_str(), writer_flags | O_NOFOLLOW));
    int err;
    if (leftover && take_lock(leftover.get(), false, err))
      ::unlinkat(next.directory.get(), name.c_str(), 0);
  }
}

// Whether the held wall still has a name. Another save's rename leaves the
// file it replaced with none. A shared file system's client may still give
// its cached look-up and attributes of that file for a second or so, but
// opening it again asks the server, which no longer has it (ESTALE); where
// it cannot be opened again for another reason (no /proc), the name decides.
// The new descriptor stays open with the save: where the lock is a process's
// lock, closing any descriptor of the file would let it go.
bool still_linked(Parts &next) {
  if (next.old_stat.st_nlink == 0) return false;
#ifdef __linux__
  next.reopened.reset(::open(proc_path(next.old.get()).c_str(), writer_flags));
  if (!next.reopened && errno == ESTALE) return false;
#endif
  return true;
}

// Another save, on this machine or another, may have replaced the wall while
// this one waited for the lock, or the path may lead elsewhere now (its
// directory moved, a link changed): then the save starts over from a fresh
// look-up. From here on, every step works on this one directory and file,
// and the wall is what it was when the lock was had: the file the save reads.
Status check_still_named(Parts &next, const std::string &wall) {
  const Status moved = start_over(failure("cannot replace", next.wall, ESTALE));
  std::string real;
  struct stat by_path, held;
  if (!resolve_links(wall, real) || real != next.wall || ::stat(next.dir.c_str(), &by_path) != 0 ||
      ::fstat(next.directory.get(), &held) != 0 || !same_file(by_path, held))
    return moved;
  if (::fstat(next.old.get(), &next.old_stat) != 0) return failure("cannot read", next.wall, errno);
  note_times(next.old_stat);
  if (!still_linked(next) ||
      ::fstatat(next.directory.get(), next.name.c_str(), &by_path, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(by_path, next.old_stat))
    return moved;
  // Read only while the lock is held, when no other save renames here: on
  // GlusterFS a directory read that meets another client's rename can leave
  // the server with the replaced file under the wall's name, which every
  // client then fails to open ("Stale file handle") until the name changes.
  remove_leftovers(next, read_names(next));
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
Status take_owner(const Parts &next, const struct stat &from) {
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
Status take_mode(const Parts &next, mode_t mode) {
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

Status take_acl(const Parts &next) {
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

Status take_extended_attributes(const Parts &next) {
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
Status take_attributes(const Parts &next, const struct stat &from) {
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

// The new wall starts unnamed where the system allows it, so that a save cut
// short by a kill leaves nothing behind; elsewhere under a hidden name. It is
// locked from the start, so that no other save takes it for a leftover.
Status create_file(Parts &next) {
#ifdef O_TMPFILE
  next.file.reset(::openat(next.directory.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  // Without /proc there would be no way to give it a name later.
  if (next.file && ::access(proc_path(next.file.get()).c_str(), F_OK) != 0) next.file.reset();
#endif
  for (int tries = 0; !next.file; ++tries) {
    std::string temp = hidden_name(next);
    next.file.reset(::openat(next.directory.get(), temp.c_str(),
                             O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (next.file)
      next.temp = temp;
    else if (errno != EEXIST || tries == 100)
      return again_if_stale(failure("cannot create a new file in", next.dir, errno));
  }
  int err;
  (void)take_lock(next.file.get(), false, err);  // a file system without locks still saves
  return {};
}

// Gives an unnamed new wall a hidden name beside the wall, for the rename.
Status name_file(Parts &next) {
  if (!next.temp.empty()) return {};
#ifdef __linux__
  for (int tries = 0; tries < 100; ++tries) {
    std::string temp = hidden_name(next);
    if (::linkat(AT_FDCWD, proc_path(next.file.get()).c_str(), next.directory.get(), temp.c_str(),
                 AT_SYMLINK_FOLLOW) == 0) {
      next.temp = temp;
      return {};
    }
    if (errno != EEXIST)
      return again_if_stale(failure("cannot name the new wall in", next.dir, errno));
  }
#endif
  return failure("cannot name the new wall in", next.dir, EEXIST);
}

// Appends all of IN, which ST describes, to the new wall.
Status append_to_new_wall(Parts &next, int in, const struct stat &st, const std::string &name) {
  CopyResult r = copy_to_file(in, next.file.get(), st.st_size);
  if (r.fault == CopyResult::read) return failure("cannot read", name, r.error);
  if (r.fault == CopyResult::write)
    return failure("cannot write the new wall in", next.dir, r.error);
  // A file cut short while it was read would cut the wall short.
  if (r.copied != st.st_size) return failure("cannot read " + name + ": it shrank while read");
  return {};
}

// A program that wrote to the wall, or put another file in its place, while
// the save read it would see its work undone by the replace: the save gives
// way instead. Looked at right before the replace, by the wall's NAME; and
// where the replace was an exchange, once more right after it, by the hidden
// name that then holds what the wall's name held (SWAPPED): the change time
// is the exchange's then.
Status check_unchanged(const Parts &next, const std::string &name, bool swapped) {
  struct stat there, now;
  const Status changed =
      failure("cannot replace " + next.wall + ": it changed while the save read it");
  if (::fstatat(next.directory.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(there, next.old_stat) || ::fstat(next.old.get(), &now) != 0 ||
      now.st_size != next.old_stat.st_size)
    return changed;
  // A shared file system's client may give a cached size short of the
  // server's: a byte beyond it would be a byte lost.
  char beyond;
  if (::pread(next.old.get(), &beyond, 1, next.old_stat.st_size) > 0) return changed;
  const bool modified = !same_time(now.st_mtim, next.old_stat.st_mtim);
  if (!modified && (swapped || same_time(now.st_ctim, next.old_stat.st_ctim))) return {};
  // Another modification time: a write, unless the bytes are still those
  // copied, as when a file system's times flip.
  if (modified && !same_bytes(next.old.get(), 0, next.file.get(), next.entry_stat.st_size,
                              next.old_stat.st_size))
    return changed;
  if (swapped || seen_before(now)) return {};
  // Only its change time moved: who may use it changed, a write put its
  // time back, or a shared file system's client gave an older change time
  // from its cache before. The save starts over on the wall as it is now,
  // so that none of that is undone.
  note_times(now);
  return start_over(changed);
}

// Gives the new wall the wall's name in one step. Where the file system can,
// the two names are exchanged (SWAPPED), so that what the wall's name held
// can still be looked at, and put back; elsewhere a rename.
Status swap_in(Parts &next, bool &swapped) {
  const int dir = next.directory.get();
  swapped = false;
#ifdef RENAME_EXCHANGE
  if (::renameat2(dir, next.temp.c_str(), dir, next.name.c_str(), RENAME_EXCHANGE) == 0) {
    swapped = true;
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP)
    return failure("cannot rename the new wall to", next.wall, errno);
#endif
  if (::renameat(dir, next.temp.c_str(), dir, next.name.c_str()) != 0)
    return failure("cannot rename the new wall to", next.wall, errno);
  next.temp.clear();
  return {};
}

// After an exchange, the hidden name holds what the wall's name held, which
// must be the locked wall, unchanged: a program that takes no lock may have
// put its own version in the wall's place, or written to it, in the instant
// before the exchange. Then the names are exchanged back, so that its change
// stays, and the save starts over or gives way as for a change seen before.
// Otherwise the old wall, now without a name but the hidden one, goes.
Status check_swapped_out(Parts &next) {
  const int dir = next.directory.get();
  Status step = check_unchanged(next, next.temp, true);
  if (step) {
    ::unlinkat(dir, next.temp.c_str(), 0);
    next.temp.clear();
    return step;
  }
  if (::renameat2(dir, next.temp.c_str(), dir, next.name.c_str(), RENAME_EXCHANGE) != 0)
    return failure("cannot put back what another program made of", next.wall, errno);
  // The hidden name is ours again, unless yet another rename came between.
  struct stat ours, there;
  if (::fstat(next.file.get(), &ours) != 0 ||
      ::fstatat(dir, next.temp.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(ours, there))
    next.temp.clear();
  return step;
}

// A new wall takes its name with a link, which fails where a wall appeared
// meanwhile (made by a save on another machine, say): the save then starts
// over as a save to that wall.
Status name_new_wall(Parts &next) {
  int linked;
#ifdef __linux__
  if (next.temp.empty())
    linked = ::linkat(AT_FDCWD, proc_path(next.file.get()).c_str(), next.directory.get(),
                      next.name.c_str(), AT_SYMLINK_FOLLOW);
  else
#endif
    linked = ::linkat(next.directory.get(), next.temp.c_str(), next.directory.get(),
                      next.name.c_str(), 0);
  int err = errno;
  if (linked != 0 && !next.temp.empty() &&
      (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK)) {
    // A file system without hard links: a rename that will not replace.
#ifdef RENAME_NOREPLACE
    linked = ::renameat2(next.directory.get(), next.temp.c_str(), next.directory.get(),
                         next.name.c_str(), RENAME_NOREPLACE);
    err = errno;
    if (linked != 0 && (err == EINVAL || err == ENOSYS))
#endif
    {  // nor such renames: as close as can be, look first
      struct stat st;
      err = EEXIST;
      if (::fstatat(next.directory.get(), next.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        linked = ::renameat(next.directory.get(), next.temp.c_str(), next.directory.get(),
                            next.name.c_str());
        err = errno;
      }
    }
    if (linked == 0) next.temp.clear();
  }
  if (linked == 0) return {};
  Status step = failure("cannot name the new wall", next.wall, err);
  // A wall appeared, or our hidden name was taken for a leftover: try again.
  if (err == EEXIST || err == ENOENT) return start_over(step);
  return step;
}

}  // namespace

NewWall::NewWall() : parts(std::make_unique<Parts>()) {}
NewWall::~NewWall() = default;

Status open_regular(const char *path, int flags, Fd &fd, struct stat &st) {
  int opened = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
  int err = errno;
  fd.reset(opened);
  if (!fd) return failure("cannot read", path, err);
  if (::fstat(fd.get(), &st) != 0) return failure("cannot read", path, errno);
  if (S_ISDIR(st.st_mode)) return failure("cannot read", path, EISDIR);
  if (!S_ISREG(st.st_mode))
    return failure("cannot read " + std::string(path) + ": not a regular file");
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

Status open_new_wall(const std::string &wall, const char *entry, NewWall &new_wall) {
  Parts &next = *new_wall.parts;
  // A stop that came while the progress line waited for room on the output.
  if (stop_requested()) return failure("stopped before the save began");
  next.entry_path = entry;
  Status step = open_regular(entry, 0, next.entry, next.entry_stat);
  if (!step) return step;
  step = resolve_links(wall, next.wall);
  if (!step) return step;
  next.dir = directory_of(next.wall);
  next.name = name_of(next.wall);
  step = open_directory(next);
  if (step) step = check_removable(next);
  if (!step) return again_if_stale(step);

  const struct stat *attrs = &next.old_stat;
  step = open_regular(next.wall.c_str(), O_NOFOLLOW, next.old, next.old_stat);
  // A shared file system's client may for a while still hold the name of a
  // wall that another client replaced (a second or more, on GlusterFS): it is
  // given a little longer each time to look the name up again.
  for (int wait_ms = 10; step.error == ESTALE && stale_waits_ms < most_stale_waits_ms;
       wait_ms = std::min(2 * wait_ms, longest_stale_wait_ms)) {
    if (wait_for(-1, false, wait_ms) == Wait::stopped)
      return failure("stopped before the save began");
    stale_waits_ms += wait_ms;
    step = open_regular(next.wall.c_str(), O_NOFOLLOW, next.old, next.old_stat);
  }
  if (step.error == ENOENT) {
    next.old.reset();
    attrs = &next.entry_stat;
  } else if (!step) {
    return step;  // a name still stale after all the waits is not tried again
  } else if (same_file(next.old_stat, next.entry_stat)) {
    return failure("the wall " + next.wall + " is the entry's own file, " + next.entry_path);
  } else {
    step = check_writable(next);
    if (step) step = open_for_writing(next);
    if (step) step = lock_wall(next);
    if (step) step = check_still_named(next, wall);
    if (step) step = check_writable(next);  // it may have lost the permission meanwhile
    if (!step) return again_if_stale(step);
  }
  step = create_file(next);
  if (step) step = take_attributes(next, *attrs);
  return again_if_stale(step);
}

Status fill_new_wall(NewWall &new_wall) {
  Parts &next = *new_wall.parts;
  Status step = append_to_new_wall(next, next.entry.get(), next.entry_stat, next.entry_path);
  if (step && next.old) step = append_to_new_wall(next, next.old.get(), next.old_stat, next.wall);
  return again_if_stale(step);
}

Status replace_wall(NewWall &new_wall) {
  Parts &next = *new_wall.parts;
  // On disk before the name points at it: otherwise a power cut could leave
  // the wall's name on a file whose data never got there.
  if (::fsync(next.file.get()) != 0)
    return again_if_stale(failure("cannot flush the new wall in", next.dir, errno));
  if (!next.old) return name_new_wall(next);
  Status step = name_file(next);
  if (step) step = check_unchanged(next, next.name, false);  // as late as can be
  if (!step) return again_if_stale(step);
  bool swapped = false;
  step = swap_in(next, swapped);
  if (step && swapped) step = check_swapped_out(next);
  return step;
}

Status flush_directory(const NewWall &new_wall) {
  const Parts &next = *new_wall.parts;
  if (next.unreadable) return failure("cannot flush", next.dir, next.unreadable);
  // The new name lives in the directory; until the directory is on disk, a
  // power cut may undo it.
  if (::fsync(next.directory.get()) != 0) return failure("cannot flush", next.dir, errno);
  return {};
}
