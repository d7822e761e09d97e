#include "save/queue.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "platform/attributes.h"
#include "platform/copy.h"
#include "platform/lock.h"

namespace {

// The names beside the wall, each the wall's hidden prefix and then:
//   q KEY           a waiting copy of an entry;
//   t KEY - GROUP   a copy taken by the save of the group GROUP;
//   s KEY           a copy on the wall, the directory flushed: its waiter removes it;
//   r GROUP - SIZE  the record of GROUP: the SIZE bytes its new wall begins with;
//                   SIZE 0 until the new wall is whole; locked while its save lives;
//   o GROUP         GROUP's entries are on the wall, found so by a later save
//                   that could not tell every copy of them.
// KEY is the time the save was asked for, in nanoseconds, and random letters;
// GROUP is of the same form, made by the save that takes the group. A copy
// renamed to q or s whose name is taken gets that name, "-" and random
// letters. Only a name whose file's owner may write the wall counts.
constexpr size_t hex_digits = 16;
constexpr size_t random_part = 6;
constexpr size_t key_size = hex_digits + random_part;
constexpr size_t longest_part = 1 + key_size + 1 + key_size;
// A name that is taken: tried again with another tail this often.
constexpr int most_name_tries = 8;
// A save that got the lock after a wait lets the queue fill: until no new
// copy came for the quiet time, and for the most at most. A rewrite of a
// wall of some size takes longer than that.
constexpr int queue_look_ms = 5;
constexpr int queue_quiet_ms = 10;
constexpr int queue_fill_most_ms = 50;
// A save reads the copies it takes, so that no waiter can change or cut
// one short under it, within these bounds; a larger entry saves alone.
constexpr size_t most_taken = 256;
constexpr off_t longest_taken = 64 << 10;
constexpr off_t most_taken_bytes = 4 << 20;

std::string hex(unsigned long long value) {
  char text[hex_digits + 1];
  ::snprintf(text, sizeof text, "%016llx", value);
  return text;
}

bool is_hex(std::string_view text) {
  return text.size() == hex_digits && text.find_first_not_of("0123456789abcdef") == text.npos;
}

bool is_key(std::string_view text) {
  return text.size() == key_size && is_hex(text.substr(0, hex_digits)) &&
         text.find_first_not_of(random_characters, hex_digits) == text.npos;
}

std::string waiting_name(const std::string &prefix, const std::string &key) {
  return prefix + "q" + key;
}
std::string taken_name(const std::string &prefix, const std::string &key,
                       const std::string &group) {
  return prefix + "t" + key + "-" + group;
}
std::string saved_name(const std::string &prefix, const std::string &key) {
  return prefix + "s" + key;
}
std::string record_name(const std::string &prefix, const std::string &group, off_t size) {
  return prefix + "r" + group + "-" + hex(static_cast<unsigned long long>(size));
}
std::string on_wall_name(const std::string &prefix, const std::string &group) {
  return prefix + "o" + group;
}

// A name beside the wall in one of the forms above.
struct Name {
  char kind = 0;
  std::string name, key, group;
  off_t size = 0;
};

bool parse_name(const std::string &prefix, const std::string &name, Name &out) {
  if (!name.starts_with(prefix) || name.size() <= prefix.size()) return false;
  const std::string_view rest = std::string_view(name).substr(prefix.size() + 1);
  out.kind = name[prefix.size()];
  out.name = name;
  switch (out.kind) {
    case 'q':
    case 's':
      out.key = rest.substr(0, key_size);
      return is_key(out.key) &&
             (rest.size() == key_size ||
              (rest.size() == key_size + 1 + random_part && rest[key_size] == '-' &&
               rest.find_first_not_of(random_characters, key_size + 1) == rest.npos));
    case 'o':
      out.group = rest;
      return is_key(rest);
    case 't':
      if (rest.size() != 2 * key_size + 1 || rest[key_size] != '-' ||
          !is_key(rest.substr(0, key_size)) || !is_key(rest.substr(key_size + 1)))
        return false;
      out.key = rest.substr(0, key_size);
      out.group = rest.substr(key_size + 1);
      return true;
    case 'r':
      if (rest.size() != key_size + 1 + hex_digits || rest[key_size] != '-' ||
          !is_key(rest.substr(0, key_size)) || !is_hex(rest.substr(key_size + 1)))
        return false;
      out.group = rest.substr(0, key_size);
      out.size =
          static_cast<off_t>(std::stoull(std::string(rest.substr(key_size + 1)), nullptr, 16));
      return true;
    default:
      return false;
  }
}

// Who may have made a file beside the wall: only one who may write the
// wall, as a save of theirs would be let. Anyone else's name is passed over.
class Makers {
 public:
  Makers(int wall_fd, const struct stat &wall) : wall_fd_(wall_fd), wall_(wall) {}
  bool trusted(const struct stat &st) {
    auto [at, added] = known_.try_emplace(st.st_uid, false);
    if (added) at->second = may_write(st.st_uid, wall_fd_, wall_);
    return at->second && S_ISREG(st.st_mode) && !same_file(st, wall_);
  }
  // Whether NAME in DIR is a file that counts; in ST.
  bool trusted(int dir, const std::string &name, struct stat &st) {
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && trusted(st);
  }

 private:
  int wall_fd_;
  const struct stat &wall_;
  std::map<uid_t, bool> known_;
};

std::vector<Name> queue_names(int dir, const std::string &prefix) {
  std::vector<Name> names;
  for (const std::string &name : read_names(dir))
    if (Name n; parse_name(prefix, name, n)) names.push_back(std::move(n));
  return names;
}

std::vector<Name> queue_names(const Place &place, const std::string &prefix) {
  if (place.unreadable) return {};
  return queue_names(place.directory.get(), prefix);
}

// The names beside the wall whose files count.
std::vector<Name> trusted_names(const Place &place, const std::string &prefix, Makers &makers) {
  std::vector<Name> names = queue_names(place, prefix);
  struct stat st;
  std::erase_if(names,
                [&](const Name &n) { return !makers.trusted(place.directory.get(), n.name, st); });
  return names;
}

// A rename that never replaces: two names of the queue never become one.
bool move(int dir, const std::string &from, const std::string &to) {
  const int err = rename_if_free(dir, from.c_str(), to.c_str());
  errno = err;
  return err == 0;
}

// Moves FROM to TO or, where another file has TO, to TO and a fresh tail:
// a name that anyone made first never keeps a copy from being told or
// given back. The name it has then; none where it could not be moved.
std::string move_to_free(int dir, const std::string &from, const std::string &to) {
  if (move(dir, from, to)) return to;
  for (int tries = 0; tries < most_name_tries && errno == EEXIST; ++tries) {
    const std::string other = to + "-" + random_text(random_part);
    if (move(dir, from, other)) return other;
  }
  return {};
}

// The copy at NAME, open for reading, when it is a regular file other than
// the wall, made by one who may write the wall; in ST.
Fd open_copy(int dir, const std::string &name, Makers &makers, struct stat &st) {
  Fd copy(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (copy && (::fstat(copy.get(), &st) != 0 || !makers.trusted(st))) copy.reset();
  return copy;
}

// Whether NAME in DIR is still the file ST describes.
bool still_there(int dir, const std::string &name, const struct stat &st) {
  struct stat there;
  return ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && same_file(there, st);
}

// Whether a copy that GROUP took, among NAMES, has a waiter that lives. A
// copy that cannot be opened counts as a dead one's: else anyone who may
// write the directory could plant a pair of names that fails every save.
bool has_live_waiter(const Place &place, const std::vector<Name> &names, const std::string &group,
                     Makers &makers) {
  for (const Name &n : names) {
    if (n.kind != 't' || n.group != group) continue;
    struct stat st;
    Fd copy = open_copy(place.directory.get(), n.name, makers, st);
    if (copy && write_locked(copy.get())) return true;
  }
  return false;
}

// Removes the waiting and saved copies whose waiters are gone: no write
// lock is held on them (a reader's read lock is no waiter's). Another
// user's, in a sticky directory, stays, and so does what no save made.
void remove_dead(const Place &place, const std::vector<Name> &names, Makers &makers) {
  const int dir = place.directory.get();
  for (const Name &n : names) {
    if (n.kind != 'q' && n.kind != 's') continue;
    struct stat st;
    Fd copy = open_copy(dir, n.name, makers, st);
    if (copy && !write_locked(copy.get()) && still_there(dir, n.name, st))
      ::unlinkat(dir, n.name.c_str(), 0);
  }
}

// The kind of a copy's name: q, t or s.
char kind_of(const Queued &queued) {
  return queued.name.size() > queued.prefix.size() ? queued.name[queued.prefix.size()] : 0;
}

// The SIZE bytes of the copy COPY, or fewer where it is cut short.
std::string read_copy(int copy, off_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n =
        ::pread(copy, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

bool write_all(int fd, const std::string &bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string key_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return hex(static_cast<unsigned long long>(now.tv_sec) * 1000000000ull +
             static_cast<unsigned long long>(now.tv_nsec)) +
         random_text(random_part);
}

enum class QueueState { none, waiting, taken, saved, gone };

// Where QUEUED's copy is: waiting, taken, saved (the directory flushed) or gone.
QueueState queue_state(const Queued &queued);
// Takes a waiting copy back; false when a save has taken it meanwhile.
bool leave_queue(Queued &queued);
// Whether QUEUED's copy is in PLACE's directory.
bool queued_in(const Queued &queued, const Place &place);
// With the wall's lock held, after a wait: waits while copies still come.
void let_queue_fill(const Place &place);

}  // namespace

Queued::Queued() : key(key_now()) {}

Queued::~Queued() {
  if (!copy) return;
  const int dir = directory.get();
  switch (queue_state(*this)) {
    case QueueState::waiting:
    case QueueState::saved:
      ::unlinkat(dir, name.c_str(), 0);
      break;
    default:  // a taken copy is the taker's, or the next save's to settle
      break;
  }
}

namespace {

// Whether saves to the wall at PLACE (WALL) may queue: on a local file system whose directory
// can be read, where every name and lock is exact, and only the wall's writers make names.
bool may_queue(const Place &place, int wall) {
#ifdef O_TMPFILE
  return !place.unreadable && may_block_for_lock(wall) && only_writers_name_in(place, wall);
#else
  (void)place;
  (void)wall;
  return false;
#endif
}

// Leaves a copy of ENTRY beside the wall, readable by whoever may read the wall (WALL_FD,
// WALL); locked, then named in one step.
Status join_queue(const Place &place, const Entry &entry, int wall_fd, const struct stat &wall,
                  Queued &queued) {
  queued.tried = true;
#ifdef O_TMPFILE
  const int dir = place.directory.get();
  Fd copy(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!copy) return failure("cannot queue in", place.dir_path, errno);
  // Locked before it has a name: a named copy without a lock is a dead one.
  // Readable by those who may read the wall, by its group and ACL too.
  Status step = try_lock(copy.get(), place.dir_path);
  if (step) step = share_reading(wall_fd, wall, copy.get());
  if (!step) return step;
  // No flush: a power cut ends the waiter too, and a copy counts only once
  // a save has it on a wall that it flushed.
  if (::lseek(entry.fd, 0, SEEK_SET) != 0) return failure("cannot read", entry.name, errno);
  const CopyResult r = copy_to_file(entry.fd, copy.get(), entry.seen.st_size);
  // The save reads the entry again from its start, should it save alone.
  if (::lseek(entry.fd, 0, SEEK_SET) != 0) return failure("cannot read", entry.name, errno);
  if (r.fault != CopyResult::none || r.copied != entry.seen.st_size)
    return failure("cannot queue in", place.dir_path, r.error ? r.error : EIO);
  const std::string prefix = hidden_prefix(place, longest_part);
  if (::linkat(AT_FDCWD, proc_path(copy.get()).c_str(), dir,
               waiting_name(prefix, queued.key).c_str(), AT_SYMLINK_FOLLOW) != 0)
    return failure("cannot queue in", place.dir_path, errno);
  queued.directory.reset(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!queued.directory) {
    ::unlinkat(dir, waiting_name(prefix, queued.key).c_str(), 0);
    return failure("cannot queue in", place.dir_path, errno);
  }
  queued.prefix = prefix;
  queued.name = waiting_name(prefix, queued.key);
  queued.copy = std::move(copy);
  return {};
#else
  (void)place, (void)entry, (void)wall_fd, (void)wall;
  return failure("cannot queue in", place.dir_path, ENOTSUP);
#endif
}

QueueState queue_state(const Queued &queued) {
  if (!queued.copy) return QueueState::none;
  struct stat own;
  if (::fstat(queued.copy.get(), &own) != 0 || own.st_nlink == 0) return QueueState::gone;
  const int dir = queued.directory.get();
  auto named_as = [&](const std::string &name) {
    if (!still_there(dir, name, own)) return false;
    queued.name = name;
    return true;
  };
  // Its name as last found, then those a save gives it, then any name of
  // its key (one that was taken made a save give it another), by its inode.
  bool named = named_as(queued.name) || named_as(waiting_name(queued.prefix, queued.key)) ||
               named_as(saved_name(queued.prefix, queued.key));
  for (const Name &n : named ? std::vector<Name>{} : queue_names(dir, queued.prefix))
    if (n.key == queued.key && named_as(n.name)) {
      named = true;
      break;
    }
  if (!named) queued.name.clear();
  switch (kind_of(queued)) {
    case 'q':
      return QueueState::waiting;
    case 's':
      return QueueState::saved;
    default:  // under t, or under a name of another program's
      return QueueState::taken;
  }
}

bool leave_queue(Queued &queued) {
  if (queue_state(queued) != QueueState::waiting) return false;
  // The save that takes a copy renames it: one of the two wins.
  if (::unlinkat(queued.directory.get(), queued.name.c_str(), 0) != 0) return false;
  queued.copy.reset();
  return true;
}

}  // namespace

bool take_out_of_queue(Queued &queued) {
  switch (queue_state(queued)) {
    case QueueState::none:
    case QueueState::gone:
      return true;
    case QueueState::waiting:
      return leave_queue(queued);
    default:
      return false;
  }
}

// A copy that a save has taken is on the wall or given back soon; till then
// the save waits, and says saved if it is.
bool ask_out_of_queue(Queued &queued) {
  if (take_out_of_queue(queued)) return true;
  queued.wants_out = true;
  return false;
}

namespace {

bool queued_in(const Queued &queued, const Place &place) {
  struct stat a, b;
  return queued.copy && ::fstat(queued.directory.get(), &a) == 0 &&
         ::fstat(place.directory.get(), &b) == 0 && same_file(a, b);
}

// Gives GROUP's copies back to their waiters and removes its record: the save goes on alone.
void give_back(Group &group) {
  const int dir = group.place.directory.get();
  const std::string prefix = hidden_prefix(group.place, longest_part);
  bool all_back = true;
  for (const Group::Taken &t : group.taken)
    all_back &= !move_to_free(dir, taken_name(prefix, t.key, group.id), waiting_name(prefix, t.key))
                     .empty();
  // A copy not given back is settled by the next save, by the record.
  if (all_back && !group.record.empty()) ::unlinkat(dir, group.record.c_str(), 0);
  group.taken.clear();
  group.record.clear();
  group.record_fd.reset();
}

}  // namespace

Group::~Group() {
  if (!replaced) give_back(*this);  // on the wall: released, or the next save settles them
}

namespace {

// Whether the killed save's record REC (its name, N) shows its group on the
// wall: the wall begins with the bytes the record holds.
bool record_on_wall(int record, const Name &n, int wall_fd, const struct stat &wall) {
  struct stat st;
  // A killed save's copies are on the wall exactly when the wall begins
  // with the bytes its new wall began with, its entries: the record,
  // whole before the replace, holds them. The wall's file and size say
  // nothing: another program may copy the wall, and a new file may
  // reuse an inode.
  return n.size > 0 && wall.st_size >= n.size && ::fstat(record, &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_size == n.size && same_bytes(record, 0, wall_fd, 0, n.size);
}

// What settle_queue's passes share: the queue's trusted names beside the
// locked wall, and what they tell of each group so far.
struct Settling {
  const Place &place;
  const std::string prefix;
  Makers makers;
  const int dir;
  const std::vector<Name> names;
  std::set<std::string> live{}, on_wall{}, marked{}, unsettled{};
  std::map<std::string, std::pair<std::string, int>> unreadable{};  // group: record, error
  Settled settled{};
};

// A record that its holder still write-locks is a live save's: its copies
// are its own to release or give back, whatever the wall is now. A
// reader's read lock on it is no holder's.
void read_records(Settling &q, int wall_fd, const struct stat &wall) {
  for (const Name &n : q.names) {
    if (n.kind == 'o') q.on_wall.insert(n.group), q.marked.insert(n.group);
    if (n.kind != 'r') continue;
    Fd record(::openat(q.dir, n.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const int err = errno;
    if (!record && err != ENOENT) {
      q.unreadable.emplace(n.group, std::pair(n.name, err));
    } else if (record && write_locked(record.get())) {
      q.live.insert(n.group);
    } else if (record && record_on_wall(record.get(), n, wall_fd, wall)) {
      q.on_wall.insert(n.group);
    }
  }
}

// A record that cannot be read tells nothing, unless a mark does: its
// copies stay as they are, and while a waiter of theirs lives, so must
// the wall's beginning, which may be the only trace of them.
void keep_unreadable(Settling &q) {
  for (const auto &[group, record] : q.unreadable) {
    if (q.marked.count(group)) continue;
    q.live.insert(group);
    if (has_live_waiter(q.place, q.names, group, q.makers))
      q.settled.kept = failure("cannot read", q.place.dir_path + "/" + record.first, record.second);
  }
}

// Each taken copy of a dead save: to its saved name where it is on the
// wall, else back to its waiting name.
void move_taken(Settling &q) {
  Status &flushed = q.settled.flushed;
  bool flush_tried = false;
  q.unsettled = q.live;
  for (const Name &n : q.names) {
    if (n.kind != 't' || q.live.count(n.group)) continue;
    bool moved;
    if (q.on_wall.count(n.group)) {
      // Its waiter says saved once it sees the saved name: the wall's name
      // must be on disk before that.
      if (!flush_tried) flushed = flush_directory(q.place), flush_tried = true;
      moved = flushed && !move_to_free(q.dir, n.name, saved_name(q.prefix, n.key)).empty();
    } else {
      moved = !move_to_free(q.dir, n.name, waiting_name(q.prefix, n.key)).empty();
    }
    if (!moved) q.unsettled.insert(n.group);
  }
}

// Copies on the wall that could not be told so (another user's in a
// sticky directory, or the flush failed): only the wall's beginning shows
// where they are, and this save is about to put its entry before it.
void mark_on_wall(Settling &q) {
  for (const std::string &group : q.on_wall) {
    if (!q.unsettled.count(group) || q.marked.count(group) || q.live.count(group)) continue;
    const std::string mark = on_wall_name(q.prefix, group);
    Fd made(
        ::openat(q.dir, mark.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    const int err = errno;
    struct stat st;
    // A mark that another made first counts only where its maker could save.
    if (!made && (err != EEXIST || !q.makers.trusted(q.dir, mark, st)))
      q.settled.kept = failure("cannot queue in", q.place.dir_path, err == EEXIST ? EPERM : err);
  }
}

// The records and marks of the groups that are settled now.
void remove_settled(Settling &q) {
  for (const Name &n : q.names)
    if ((n.kind == 'r' || n.kind == 'o') && !q.unsettled.count(n.group))
      ::unlinkat(q.dir, n.name.c_str(), 0);
}

}  // namespace

// The copies a killed save had taken are saved where the wall begins with its record's bytes
// or a mark says so, else given back; the copies of waiters that are gone are removed. A save
// whose settling was not kept must not change the wall: the group is on it, its copies not all
// told, and only the wall's beginning says so.
Settled settle_queue(const Place &place, int wall_fd, const struct stat &wall) {
  const std::string prefix = hidden_prefix(place, longest_part);
  Makers makers(wall_fd, wall);
  // Only names that a save could have made: any other, a mark or a record
  // among them, changes nothing.
  std::vector<Name> names = trusted_names(place, prefix, makers);
  if (names.empty()) return {};
  Settling q{place, prefix, std::move(makers), place.directory.get(), std::move(names)};
  read_records(q, wall_fd, wall);
  keep_unreadable(q);
  move_taken(q);
  mark_on_wall(q);
  remove_settled(q);
  remove_dead(place, trusted_names(place, prefix, q.makers), q.makers);
  return q.settled;
}

namespace {

// With the wall locked, for reading at least: settles QUEUED's copy alone where a killed save
// had taken it, as settle_queue would. Where other saves may have put entries on top unsettled
// (EVERY_SAVE_SETTLES false) and the wall no longer begins with the group's, notes that it
// cannot be told.
Settled settle_own(Queued &queued, const Place &place, int wall_fd, const struct stat &wall,
                   bool every_save_settles) {
  // Only for this wall: a path that leads to another now settles nothing.
  if (!queued_in(queued, place) || queued.prefix != hidden_prefix(place, longest_part) ||
      queue_state(queued) != QueueState::taken)
    return {};
  Name own;
  if (!parse_name(queued.prefix, queued.name, own) || own.kind != 't') return {};
  const int dir = place.directory.get();
  Makers makers(wall_fd, wall);
  bool marked = false;
  std::optional<Name> record;
  for (const Name &n : trusted_names(place, queued.prefix, makers)) {
    if (n.group != own.group) continue;
    if (n.kind == 'o') marked = true;
    if (n.kind == 'r') record = n;
  }
  Fd fd;
  if (record) {
    fd.reset(::openat(dir, record->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Its save lives, or the record tells nothing: it stays as it is.
    if (!fd || write_locked(fd.get())) return {};
  }
  Settled settled;
  if (marked || (record && record_on_wall(fd.get(), *record, wall_fd, wall))) {
    settled.flushed = flush_directory(place);
    if (settled.flushed) (void)move_to_free(dir, queued.name, saved_name(queued.prefix, own.key));
  } else if (every_save_settles || !record || record->size == 0) {
    // Never whole, or no save put an entry on top unsettled: not on the wall.
    (void)move_to_free(dir, queued.name, waiting_name(queued.prefix, own.key));
  } else {
    queued.unknown = true;
    settled.kept = failure("cannot tell whether the entry went on", place.path,
                           "a killed save had it, and others may have saved since");
  }
  (void)queue_state(queued);  // finds its new name
  return settled;
}

void let_queue_fill(const Place &place) {
  const std::string prefix = hidden_prefix(place, longest_part);
  auto waiting = [&] {
    const std::vector<Name> names = queue_names(place, prefix);
    return std::count_if(names.begin(), names.end(), [](const Name &n) { return n.kind == 'q'; });
  };
  auto last = waiting();
  for (int waited = 0, quiet = 0; waited < queue_fill_most_ms && quiet < queue_quiet_ms;
       waited += queue_look_ms) {
    (void)::poll(nullptr, 0, queue_look_ms);
    const auto now = waiting();
    quiet = now == last ? quiet + queue_look_ms : 0;
    last = now;
  }
}

}  // namespace

namespace {

// Root's record would be hidden from a wall that only its owner may read,
// so it takes the wall's owner where the holder may give it away and that
// owner may write the wall (a record counts only from one who may). Else it
// stays the holder's, readable as the wall all the same.
void give_to_wall_owner(int fd, int wall_fd, const struct stat &wall) {
  if (!may_write(wall.st_uid, wall_fd, wall)) return;
  if (::fchown(fd, wall.st_uid, wall.st_gid) != 0) return;  // it stays the holder's
}

// The record comes first, locked while this save lives, so that no other
// save settles what it takes; its size is written into its name before
// the replace. No flush: it matters only to waiters, which a power cut
// ends too. False where there is none.
bool make_record(Group &group, const std::string &prefix, int wall_fd, const struct stat &wall) {
  const Place &place = group.place;
  const std::string record = record_name(prefix, group.id, 0);
  group.record_fd.reset(::openat(place.directory.get(), record.c_str(),
                                 O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!group.record_fd) return false;
  group.record = record;
  // Readable by exactly those who may read the wall: any of them may be the
  // next save, which must read it to settle the copies.
  const int fd = group.record_fd.get();
  give_to_wall_owner(fd, wall_fd, wall);
  if (!try_lock(fd, place.dir_path) || !share_reading(wall_fd, wall, fd)) {
    give_back(group);  // or it could be settled as a dead one's
    return false;
  }
  return true;
}

// Takes the waiting copies of NAMES, oldest first, as many as a group holds.
void take_copies(Group &group, const std::string &prefix, std::vector<Name> names, Makers &makers) {
  const int dir = group.place.directory.get();
  std::sort(names.begin(), names.end(), [](const Name &a, const Name &b) { return a.key < b.key; });
  off_t bytes = 0;
  struct stat st;
  for (const Name &n : names) {
    if (n.kind != 'q' || group.taken.size() == most_taken) continue;
    Fd copy = open_copy(dir, n.name, makers, st);
    // Only a live waiter's, one who may write the wall: one that is gone
    // said nothing, and stays off; a reader's read lock is no waiter's.
    if (!copy || !write_locked(copy.get()) || st.st_size > longest_taken ||
        bytes + st.st_size > most_taken_bytes)
      continue;
    const std::string taken = taken_name(prefix, n.key, group.id);
    // Fails where its waiter took it back first, or where it is not ours to
    // move (another user's, in a sticky directory): that one saves alone.
    if (!move(dir, n.name, taken)) continue;
    Group::Taken t{read_copy(copy.get(), st.st_size), n.key};
    // Swapped for another file meanwhile, or not whole: given back.
    if (!still_there(dir, taken, st) || t.bytes.size() != static_cast<size_t>(st.st_size)) {
      (void)move_to_free(dir, taken, waiting_name(prefix, n.key));
      continue;
    }
    bytes += st.st_size;
    group.taken.push_back(std::move(t));
  }
}

// With the wall's lock held: makes GROUP's record, locked, and takes the live waiting copies
// into GROUP, beside the saver's own entry OWN; takes none where any of that cannot be done.
void take_queue(Group &group, int wall_fd, const struct stat &wall, const struct stat &own) {
  // The record holds every entry of the group: a larger one saves alone.
  if (own.st_size > longest_taken) return;
  group.id = key_now();
  const std::string prefix = hidden_prefix(group.place, longest_part);
  Makers makers(wall_fd, wall);
  std::vector<Name> names = queue_names(group.place, prefix);
  if (std::none_of(names.begin(), names.end(), [](const Name &n) { return n.kind == 'q'; }))
    return;  // a save alone makes no record
  if (make_record(group, prefix, wall_fd, wall))
    take_copies(group, prefix, std::move(names), makers);
}

// The bytes of GROUP's entries and the saver's own, OWN.
off_t entries_size(const Group &group, const struct stat &own) {
  off_t size = own.st_size;
  for (const Group::Taken &t : group.taken) size += static_cast<off_t>(t.bytes.size());
  return size;
}

// Records, before the replace, that GROUP's copies are on the wall once the wall begins with
// the SIZE bytes of entries that NEW_FILE begins with: the bytes in the record, then their
// size in its name.
Status write_record(Group &group, int new_file, off_t size) {
  if (group.taken.empty()) return {};
  const Place &place = group.place;
  // The entries as the new wall holds them, read back: what a later save
  // compares with the wall's beginning.
  const std::string entries = read_copy(new_file, size);
  if (entries.size() != static_cast<size_t>(size))
    return failure("cannot read the new wall in", place.dir_path, EIO);
  if (!write_all(group.record_fd.get(), entries))
    return failure("cannot queue in", place.dir_path, errno);
  const std::string name = record_name(hidden_prefix(place, longest_part), group.id, size);
  if (!move(place.directory.get(), group.record, name))
    return failure("cannot queue in", place.dir_path, errno);
  group.record = name;
  return {};
}

}  // namespace

Status append_entries(NewFile &file, const Group &group, const Entry &own, const std::string &key,
                      off_t &size) {
  // Newest first, as if each had saved in turn in the order asked.
  std::vector<const Group::Taken *> later, earlier;
  for (const Group::Taken &t : group.taken) (t.key > key ? later : earlier).push_back(&t);
  auto append = [&](const std::vector<const Group::Taken *> &pieces) {
    for (auto p = pieces.rbegin(); p != pieces.rend(); ++p)
      if (!write_all(file.fd.get(), (*p)->bytes))
        return failure("cannot write the new wall in", group.place.dir_path, errno);
    return Status{};
  };
  Status step = append(later);
  if (step) step = append_to(file, own.fd, own.seen, own.name);
  if (step) step = append(earlier);
  if (step) size = entries_size(group, own.seen);
  return step;
}

void release_group(Group &group) {
  const Place &place = group.place;
  const int dir = place.directory.get();
  const std::string prefix = hidden_prefix(place, longest_part);
  bool all_told = true;
  for (const Group::Taken &t : group.taken)
    all_told &=
        !move_to_free(dir, taken_name(prefix, t.key, group.id), saved_name(prefix, t.key)).empty();
  if (all_told && !group.record.empty()) ::unlinkat(dir, group.record.c_str(), 0);
}

// The group save's points in a try and in the lock wait.

bool is_saved(const Queued &queued) {
  return queue_state(queued) == QueueState::saved;
}

bool is_taken(const Queued &queued) {
  return queue_state(queued) == QueueState::taken;
}

bool look_at_queue(const Place &place, const Entry &entry, int wall_fd, const struct stat &wall,
                   Queued &queued, Step &step) {
  if (!queued.tried && may_queue(place, wall_fd))
    (void)join_queue(place, entry, wall_fd, wall, queued);
  queued.tried = true;
  switch (queue_state(queued)) {
    case QueueState::saved:
      return true;
    case QueueState::waiting:  // given back, after the user gave up
      if (queued.wants_out && leave_queue(queued)) step = cancelled();
      break;
    case QueueState::gone:
      step = failure("cannot save to", place.path,
                     "its waiting copy beside the wall was removed by another program");
      break;
    default:
      break;
  }
  return false;
}

namespace {

// Finds QUEUED's copy saved, taken or taken back; SETTLED is the flush a
// settling needed.
GroupEnd own_copy_settled(Queued &queued, const Place &place, const Status &settled) {
  GroupEnd end;
  if (!queued.copy) return end;
  if (queue_state(queued) == QueueState::waiting) {
    // Where its name cannot be removed, the copy's lock goes instead: a copy
    // without one is a dead waiter's, which no save takes. Else this save's
    // own take, or a later one's, would put the entry on a second time.
    if (!leave_queue(queued) && queue_state(queued) == QueueState::waiting) queued.copy.reset();
    if (!queued.copy) {
      if (queued.wants_out) end.step = cancelled();
      end.ended = queued.wants_out;
      return end;
    }
  }
  switch (queue_state(queued)) {
    case QueueState::saved:
      end.ended = end.whole = true;
      return end;
    case QueueState::taken:
      break;
    default:
      return end;
  }
  end.ended = true;
  if (queued_in(queued, place) && !settled) {
    // The settling found it on the wall, but the directory's flush failed.
    end.whole = true;
    end.durable = settled;
    return end;
  }
  // Taken, and not settled here: by a save to a wall whose path now leads
  // elsewhere. Its entry must not go on this one too.
  end.step = failed_by(Cause::changed, failure("cannot replace", place.path,
                                               "its entry is being saved by another save"));
  return end;
}

}  // namespace

// TRUSTED: only the wall's writers may make names beside it (only_writers_name_in); else only
// this save's own copy is looked at.
GroupEnd after_lock(Queued &queued, const Place &place, int wall_fd, const struct stat &wall,
                    bool trusted) {
  // No wall, no lock, no queue: a copy still taken is another save's.
  if (wall_fd < 0) return own_copy_settled(queued, place, {});
  // What a killed save had taken, and the copies of waiters that are gone.
  // Where others than the wall's writers may make names beside the wall,
  // none of them is looked at: only this save's own copy is settled, should
  // it have queued before the directory let others in.
  const Settled settled = trusted ? settle_queue(place, wall_fd, wall)
                                  : settle_own(queued, place, wall_fd, wall, false);
  GroupEnd end;
  if (queued.unknown) {
    end.ended = true;
    end.step = Step{settled.kept};
    return end;
  }
  const bool waited = static_cast<bool>(queued.copy);
  end = own_copy_settled(queued, place, settled.flushed);
  if (end.ended) return end;
  if (!settled.kept) {
    end.ended = true;
    end.step = Step{settled.kept};
    return end;
  }
  // Savers that came while the last save ran are likely still coming.
  if (waited && trusted) let_queue_fill(place);
  return end;
}

Status settle_own_copy(Queued &queued, const Place &place, int wall_fd) {
  struct stat now;
  if (::fstat(wall_fd, &now) != 0) return {};
  return settle_own(queued, place, wall_fd, now, only_writers_name_in(place, wall_fd)).kept;
}

void take_waiting(Group &group, int wall_fd, const struct stat &wall, const struct stat &own) {
  if (may_queue(group.place, wall_fd)) take_queue(group, wall_fd, wall, own);
}

bool record_or_give_back(Group &group, int new_file, const struct stat &own) {
  if (write_record(group, new_file, entries_size(group, own))) return true;
  give_back(group);
  return false;
}
