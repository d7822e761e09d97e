#include "save/new_wall.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <vector>

#include "platform/attributes.h"
#include "platform/copy.h"
#include "platform/lock.h"
#include "platform/quoting.h"
#include "platform/random.h"

namespace {

// The hidden name of a new wall: a dot, the wall's name (cut to fit), this
// tag and six random letters or digits. Only names of this form are ever
// removed as leftovers of a killed save.
constexpr std::string_view hidden_tag = ".scrivet-";
// Ends the name that keeps another program's wall, which no save may remove:
// no name of the form above ends in a dot and letters.
constexpr std::string_view kept_tag = ".kept";
constexpr size_t random_part = 6;
constexpr int most_name_tries = 100;
// The hidden name an unnamed new file gets first for its replace, which
// only the save that holds the wall's lock gives: a look at this one name
// finds what a killed save left of it, without reading the directory.
constexpr std::string_view held_tail = "000000";
// Where a wall's name is cut, a tilde and 16 hex digits follow what is kept.
constexpr size_t cut_mark_size = 17;

std::string hidden_name(const Place &place, std::string_view tail = {}) {
  return hidden_prefix(place, random_part + tail.size()) + random_text(random_part) +
         std::string(tail);
}

// Moves what the hidden name TEMP holds, another program's file, to a name
// that no clearing of leftovers takes for one; the name it has then.
std::string keep_apart(const Place &place, const std::string &temp) {
  const int dir = place.directory.get();
  for (int tries = 0; tries < most_name_tries; ++tries) {
    const std::string kept = hidden_name(place, kept_tag);
    int moved = rename_no_replace(dir, temp.c_str(), kept.c_str());
    if (moved == EEXIST) continue;
    if (moved != 0 && moved != ENOTSUP) return temp;
    // Without such renames, a link that will not replace, then the hidden
    // name gone.
    if (moved != 0 && ::linkat(dir, temp.c_str(), dir, kept.c_str(), 0) == 0) {
      ::unlinkat(dir, temp.c_str(), 0);
      moved = 0;
    }
    if (moved == 0) return kept;
    if (errno != EEXIST) break;
  }
  return temp;
}

bool is_hidden_name(const std::string &prefix, const std::string &name) {
  return name.size() == prefix.size() + random_part && name.starts_with(prefix) &&
         name.find_first_not_of(random_characters, prefix.size()) == std::string::npos;
}

// A name that may have been given though the call failed (a shared file
// system's reply lost) is never tried again: a fresh try would put the entry
// on the wall twice.
Step uncertain(Status step) {
  return failed_by(Cause::uncertain, std::move(step));
}

// The ways of giving the new file the wall's name without replacing a wall;
// each gives 0 or an errno.
#ifdef __linux__
int link_unnamed(const NewFile &file) {
  const Place &place = file.place;
  if (::linkat(AT_FDCWD, proc_path(file.fd.get()).c_str(), place.directory.get(),
               place.name.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return 0;
  return errno;
}
#else
int link_unnamed(const NewFile &) {
  return ENOENT;  // a file is made unnamed only where /proc can name it
}
#endif

int link_hidden(const NewFile &file) {
  const int dir = file.place.directory.get();
  if (::linkat(dir, file.temp.c_str(), dir, file.place.name.c_str(), 0) == 0) return 0;
  return errno;
}

// Where there are no such renames either: as close as can be, looks first.
int rename_not_over(const NewFile &file) {
  return rename_if_free(file.place.directory.get(), file.temp.c_str(), file.place.name.c_str());
}

bool without_hard_links(int err) {
  return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK;
}

}  // namespace

// Never splits a UTF-8 character. Where the name is cut, a hash of the
// whole name follows what is kept: two walls whose names begin alike never
// share hidden names, nor a queue.
std::string hidden_prefix(const Place &place, size_t room) {
  long most = ::fpathconf(place.directory.get(), _PC_NAME_MAX);
  size_t others = 1 + hidden_tag.size() + room;
  if (most < static_cast<long>(others + cut_mark_size) + 1) most = NAME_MAX;
  const bool cut = place.name.size() > static_cast<size_t>(most) - others;
  if (cut) others += cut_mark_size;
  size_t kept = std::min(place.name.size(), static_cast<size_t>(most) - others);
  // Cut before a character's first byte.
  while (kept > 0 && kept < place.name.size() &&
         (static_cast<unsigned char>(place.name[kept]) & 0xc0) == 0x80)
    --kept;
  std::string prefix(1, '.');
  prefix.append(place.name, 0, kept);
  if (cut) {
    // FNV-1a, 64 bits.
    unsigned long long hash = 0xcbf29ce484222325ull;
    for (unsigned char byte : place.name) hash = (hash ^ byte) * 0x100000001b3ull;
    char mark[cut_mark_size + 1];
    ::snprintf(mark, sizeof mark, "~%016llx", hash);
    prefix.append(mark);
  }
  prefix.append(hidden_tag);
  return prefix;
}

std::string random_text(size_t size) {
  std::vector<unsigned char> bytes(size);
  random_bytes(bytes.data(), size);
  std::string text;
  for (unsigned char byte : bytes) text += random_characters[byte % random_characters.size()];
  return text;
}

// Only while the name is still the new file's: in a directory that others
// may write, another file may have taken it.
void discard(NewFile &file) {
  struct stat ours, there;
  if (!file.temp.empty() && ::fstat(file.fd.get(), &ours) == 0 &&
      ::fstatat(file.place.directory.get(), file.temp.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(ours, there))
    ::unlinkat(file.place.directory.get(), file.temp.c_str(), 0);
  file.temp.clear();
}

// Only this wall's hidden names, unlocked (each new wall is locked from its
// start), made by one who may write the wall: anyone else's is no save's
// (doc/save.md, step 3). Never the held wall itself. EVERY_NAME: reads the
// directory, else looks only at the name an unnamed new file gets first.
void remove_leftovers(const Place &place, int wall_fd, const struct stat &wall, bool every_name) {
  const std::string prefix = hidden_prefix(place, random_part);
  std::map<uid_t, bool> makers;
  for (const std::string &name :
       every_name ? read_names(place) : std::vector<std::string>{prefix + std::string(held_tail)}) {
    struct stat st;
    // Never another name of the wall itself: where the lock is a process's
    // lock, the close below would let it go.
    if (!is_hidden_name(prefix, name) ||
        ::fstatat(place.directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || same_file(st, wall))
      continue;
    // A file with another name too is no save's alone: in a sticky directory
    // anyone may link another's file here.
    if (st.st_nlink != 1) continue;
    auto [maker, added] = makers.try_emplace(st.st_uid, false);
    if (added) maker->second = may_write(st.st_uid, wall_fd, wall);
    if (!maker->second) continue;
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
      return failure("cannot create a new file in", place.dir_path, errno);
  }
  (void)try_lock(file.fd.get(), place.dir_path);  // a file system without locks still saves
  return {};
}

Status append_to(NewFile &file, int in, const struct stat &st, const std::string &name) {
  CopyResult r = copy_to_file(in, file.fd.get(), st.st_size);
  if (r.fault == CopyResult::read) return failure("cannot read", name, r.error);
  if (r.fault == CopyResult::write)
    return failure("cannot write the new wall in", file.place.dir_path, r.error);
  // A file cut short while it was read would cut the wall short.
  if (r.copied != st.st_size) return failure("cannot read", name, "it shrank while read");
  return {};
}

Status flush_new(const NewFile &file) {
  if (::fsync(file.fd.get()) != 0)
    return failure("cannot flush the new wall in", file.place.dir_path, errno);
  return {};
}

Status name_hidden(NewFile &file) {
  if (!file.temp.empty()) return {};
  const Place &place = file.place;
#ifdef __linux__
  for (int tries = 0; tries < most_name_tries; ++tries) {
    // The held name first; where another file has it, a random one.
    std::string temp = tries == 0 ? hidden_prefix(place, random_part) + std::string(held_tail)
                                  : hidden_name(place);
    if (::linkat(AT_FDCWD, proc_path(file.fd.get()).c_str(), place.directory.get(), temp.c_str(),
                 AT_SYMLINK_FOLLOW) == 0) {
      file.temp = temp;
      return {};
    }
    if (errno != EEXIST) return failure("cannot name the new wall in", place.dir_path, errno);
  }
#endif
  return failure("cannot name the new wall in", place.dir_path, EEXIST);
}

// A link fails where a wall appeared meanwhile (made by a save on another
// machine, say): the save then starts over as a save to that wall.
Step take_name(NewFile &file) {
  int err = file.temp.empty() ? link_unnamed(file) : link_hidden(file);
  // A file system without hard links: a rename that will not replace.
  if (err != 0 && !file.temp.empty() && without_hard_links(err)) {
    err = rename_not_over(file);
    if (err == 0) file.temp.clear();
  }
  if (err == 0) return {};
  Status step = failure("cannot name the new wall", file.place.path, err);
  if (err == EEXIST) return failed_by(Cause::replaced, std::move(step));
  // Our hidden name was taken for a leftover: tried again.
  if (err == ENOENT) return failed_by(Cause::changed, std::move(step));
  return uncertain(std::move(step));
}

// A failure is uncertain, never to be tried again. After an exchange the
// hidden name holds what the wall's name held, to be looked at, and removed
// or put back. Where the names cannot be exchanged, a rename.
Step replace_with(NewFile &file, bool &swapped) {
  const Place &place = file.place;
  const int dir = place.directory.get();
  swapped = false;
#ifdef RENAME_EXCHANGE
  if (::renameat2(dir, file.temp.c_str(), dir, place.name.c_str(), RENAME_EXCHANGE) == 0) {
    swapped = true;
    return {};
  }
  // Not every file system can exchange names (many FUSE and network ones).
  if (!rename_flags_unsupported(errno))
    return uncertain(failure("cannot rename the new wall to", place.path, errno));
#endif
  if (::renameat(dir, file.temp.c_str(), dir, place.name.c_str()) != 0)
    return uncertain(failure("cannot rename the new wall to", place.path, errno));
  file.temp.clear();
  return {};
}

// It went in where it is there, or was replaced or removed there since; not
// where another program put a file under the hidden name in the instant
// before, and FILE was kept aside.
bool went_in(const NewFile &file) {
  struct stat there, ours;
  const bool named = ::fstatat(file.place.directory.get(), file.place.name.c_str(), &there,
                               AT_SYMLINK_NOFOLLOW) == 0;
  // Looked at after the name: a rename over the wall in between leaves the
  // new file no link, and is told apart as below.
  if (::fstat(file.fd.get(), &ours) != 0) return true;  // nothing tells otherwise
  // Replaced or removed at the wall's name since the exchange: a change
  // after the replace, which is the other program's to keep.
  if (!named || ours.st_nlink == 0) return true;
  return same_file(ours, there);
}

void remove_swapped_out(NewFile &file) {
  ::unlinkat(file.place.directory.get(), file.temp.c_str(), 0);
  file.temp.clear();
}

// What the wall's name held has it again, and the new file its hidden name,
// which is removed.
Status swap_back(NewFile &file) {
  const Place &place = file.place;
  const int dir = place.directory.get();
#ifdef RENAME_EXCHANGE
  int swapped;
  do swapped = ::renameat2(dir, file.temp.c_str(), dir, place.name.c_str(), RENAME_EXCHANGE);
  while (swapped != 0 && errno == EINTR);
  if (swapped != 0) {
    const int err = errno;
    // What it holds is another program's now: under a name that a later
    // save would not take for a leftover.
    const std::string kept = place.dir_path + "/" + keep_apart(place, file.temp);
    file.temp.clear();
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
