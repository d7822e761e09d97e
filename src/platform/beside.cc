#include "platform/beside.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/copy.h"
#include "platform/lock.h"
#include "platform/names.h"

namespace {

// The hidden name of a new wall: a dot, the wall's name (cut to fit), this
// tag and six random letters or digits. Only names of this form are ever
// removed as leftovers of a killed save.
constexpr std::string_view hidden_tag = ".scrivet-";
constexpr size_t random_part = 6;
constexpr int most_name_tries = 100;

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

}  // namespace

// Never splits a UTF-8 character.
std::string hidden_prefix(const Place &place, size_t room) {
  long most = ::fpathconf(place.directory.get(), _PC_NAME_MAX);
  const size_t others = 1 + hidden_tag.size() + room;
  if (most < static_cast<long>(others) + 1) most = NAME_MAX;
  size_t kept = std::min(place.name.size(), static_cast<size_t>(most) - others);
  // Cut before a character's first byte.
  while (kept > 0 && kept < place.name.size() &&
         (static_cast<unsigned char>(place.name[kept]) & 0xc0) == 0x80)
    --kept;
  std::string prefix(1, '.');
  prefix.append(place.name, 0, kept);
  prefix.append(hidden_tag);
  return prefix;
}

std::string random_text(size_t size) {
  std::string text;
  std::vector<unsigned char> bytes(size);
  random_bytes(bytes.data(), size);
  for (unsigned char byte : bytes) text += random_characters[byte % random_characters.size()];
  return text;
}

namespace {

std::string hidden_name(const Place &place) {
  return hidden_prefix(place, random_part) + random_text(random_part);
}

bool is_hidden_name(const std::string &prefix, const std::string &name) {
  return name.size() == prefix.size() + random_part && name.starts_with(prefix) &&
         name.find_first_not_of(random_characters, prefix.size()) == std::string::npos;
}

// A name that may have been given though the call failed (a shared file
// system's reply lost) is never tried again: a fresh try would put the entry
// on the wall twice.
Status for_good(Status step) {
  step.retry = Retry::give_up;
  return step;
}

}  // namespace

NewFile::~NewFile() {
  if (!temp.empty()) ::unlinkat(place.directory.get(), temp.c_str(), 0);
}

// A save killed between naming its new wall and the rename leaves it behind
// under its hidden name. Only names of its own form for this wall, and only
// those whose lock no live save holds (every new wall is locked from its
// start).
void remove_leftovers(const Place &place, const struct stat &wall) {
  const std::string prefix = hidden_prefix(place, random_part);
  for (const std::string &name : read_names(place)) {
    struct stat st;
    // Never another name of the wall itself: where the lock is a process's
    // lock, the close below would let it go.
    if (!is_hidden_name(prefix, name) ||
        ::fstatat(place.directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || same_file(st, wall))
      continue;
    Fd leftover(::openat(place.directory.get(), name.c_str(), writer_flags | O_NOFOLLOW));
    if (leftover && try_lock(leftover.get(), name))
      ::unlinkat(place.directory.get(), name.c_str(), 0);
  }
}

// Unnamed, a new file that a kill cuts short leaves nothing behind. Open to
// read as well, so that a save can compare what it copied.
Status create_beside(NewFile &file) {
  const Place &place = file.place;
#ifdef O_TMPFILE
  file.fd.reset(::openat(place.directory.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  // Without /proc there would be no way to give it a name later.
  if (file.fd && ::access(proc_path(file.fd.get()).c_str(), F_OK) != 0) file.fd.reset();
#endif
  for (int tries = 0; !file.fd; ++tries) {
    std::string temp = hidden_name(place);
    file.fd.reset(::openat(place.directory.get(), temp.c_str(),
                           O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd)
      file.temp = temp;
    else if (errno != EEXIST || tries == most_name_tries)
      return failure("cannot create a new file in", place.dir, errno);
  }
  (void)try_lock(file.fd.get(), place.dir);  // a file system without locks still saves
  return {};
}

Status append_to(NewFile &file, int in, const struct stat &st, const std::string &name) {
  CopyResult r = copy_to_file(in, file.fd.get(), st.st_size);
  if (r.fault == CopyResult::read) return failure("cannot read", name, r.error);
  if (r.fault == CopyResult::write)
    return failure("cannot write the new wall in", file.place.dir, r.error);
  // A file cut short while it was read would cut the wall short.
  if (r.copied != st.st_size) return failure("cannot read", name, "it shrank while read");
  return {};
}

Status flush_new(const NewFile &file) {
  if (::fsync(file.fd.get()) != 0)
    return failure("cannot flush the new wall in", file.place.dir, errno);
  return {};
}

Status name_hidden(NewFile &file) {
  if (!file.temp.empty()) return {};
  const Place &place = file.place;
#ifdef __linux__
  for (int tries = 0; tries < most_name_tries; ++tries) {
    std::string temp = hidden_name(place);
    if (::linkat(AT_FDCWD, proc_path(file.fd.get()).c_str(), place.directory.get(), temp.c_str(),
                 AT_SYMLINK_FOLLOW) == 0) {
      file.temp = temp;
      return {};
    }
    if (errno != EEXIST) return failure("cannot name the new wall in", place.dir, errno);
  }
#endif
  return failure("cannot name the new wall in", place.dir, EEXIST);
}

// A link fails where a wall appeared meanwhile (made by a save on another
// machine, say): the save then starts over as a save to that wall.
Status take_name(NewFile &file) {
  const Place &place = file.place;
  const int dir = place.directory.get();
  int linked;
#ifdef __linux__
  if (file.temp.empty())
    linked = ::linkat(AT_FDCWD, proc_path(file.fd.get()).c_str(), dir, place.name.c_str(),
                      AT_SYMLINK_FOLLOW);
  else
#endif
    linked = ::linkat(dir, file.temp.c_str(), dir, place.name.c_str(), 0);
  int err = errno;
  if (linked != 0 && !file.temp.empty() &&
      (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK)) {
    // A file system without hard links: a rename that will not replace.
#ifdef RENAME_NOREPLACE
    linked = ::renameat2(dir, file.temp.c_str(), dir, place.name.c_str(), RENAME_NOREPLACE);
    err = errno;
    if (linked != 0 && (err == EINVAL || err == ENOSYS))
#endif
    {  // nor such renames: as close as can be, look first
      struct stat st;
      err = EEXIST;
      if (::fstatat(dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        linked = ::renameat(dir, file.temp.c_str(), dir, place.name.c_str());
        err = errno;
      }
    }
    if (linked == 0) file.temp.clear();
  }
  if (linked == 0) return {};
  Status step = failure("cannot name the new wall", place.path, err);
  // A wall appeared, or our hidden name was taken for a leftover: try again.
  if (err == EEXIST || err == ENOENT) return start_over(step);
  return for_good(step);
}

Status replace_with(NewFile &file, bool &swapped) {
  const Place &place = file.place;
  const int dir = place.directory.get();
  swapped = false;
#ifdef RENAME_EXCHANGE
  if (::renameat2(dir, file.temp.c_str(), dir, place.name.c_str(), RENAME_EXCHANGE) == 0) {
    swapped = true;
    return {};
  }
  // Not every file system can exchange names (many FUSE and network ones).
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP)
    return for_good(failure("cannot rename the new wall to", place.path, errno));
#endif
  if (::renameat(dir, file.temp.c_str(), dir, place.name.c_str()) != 0)
    return for_good(failure("cannot rename the new wall to", place.path, errno));
  file.temp.clear();
  return {};
}

void remove_swapped_out(NewFile &file) {
  ::unlinkat(file.place.directory.get(), file.temp.c_str(), 0);
  file.temp.clear();
}

Status swap_back(NewFile &file) {
  const Place &place = file.place;
  const int dir = place.directory.get();
#ifdef RENAME_EXCHANGE
  int swapped;
  do swapped = ::renameat2(dir, file.temp.c_str(), dir, place.name.c_str(), RENAME_EXCHANGE);
  while (swapped != 0 && errno == EINTR);
  if (swapped != 0) {
    const int err = errno;
    const std::string kept = place.dir + "/" + file.temp;
    file.temp.clear();  // what it holds is another program's now
    return failure("what another program made of " + shown_name(place.path) + ", kept as", kept,
                   err);
  }
#endif
  // The hidden name is the new file's again, unless yet another program's
  // rename came between: then it is not ours to remove.
  struct stat ours, there;
  if (::fstat(file.fd.get(), &ours) != 0 ||
      ::fstatat(dir, file.temp.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(ours, there))
    file.temp.clear();
  return {};
}
