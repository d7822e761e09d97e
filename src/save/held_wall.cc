#include "save/held_wall.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/copy.h"
#include "platform/keys.h"
#include "platform/lock.h"
#include "platform/quoting.h"
#include "platform/random.h"
#include "platform/signals.h"
#include "texts.h"

namespace {

// A client's metadata cache may still give a file the server no longer
// has; asking the server for an attribute no file has makes it drop it
// (doc/save.md, "Stale names and starting over").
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

// Another file has the wall's name now, or none has: the held wall's.
Step replaced(const Place &place) {
  return failed_by(Cause::replaced,
                   failure("cannot replace", place.path, "another file took its name"));
}

// A look at the wall's name that failed with ERR: gone, it was replaced (on
// GlusterFS a name may be missing while another client renames over it).
Step name_failed(const Place &place, int err) {
  return err == ENOENT ? replaced(place) : Step{failure("cannot replace", place.path, err)};
}

// A wall without write permission is not replaced: read-only by its bits
// (for root too), or not writable by us (a read-only mount among others).
Step check_writable(const HeldWall &wall) {
  const Place &place = wall.place;
  if ((wall.seen.st_mode & 0222) == 0) return failure("cannot replace", place.path, EACCES);
  if (::faccessat(place.directory.get(), place.name.c_str(), W_OK, AT_EACCESS) != 0)
    return name_failed(place, errno);
  return {};
}

// The lock is a write lock, which a shared file system's server grants only
// to a writer: the wall is opened again for writing, by way of the
// descriptor already known to be a regular file where the system allows it.
Step open_for_writing(HeldWall &wall) {
  const Place &place = wall.place;
  Fd writer;
#ifdef __linux__
  writer.reset(::open(proc_path(wall.opened.get()).c_str(), writer_flags));
  if (!writer && errno != ENOENT) return failure("cannot replace", place.path, errno);
#endif
  if (!writer) {  // no /proc: by its name, then made sure it is the same file
    writer.reset(::openat(place.directory.get(), place.name.c_str(), writer_flags | O_NOFOLLOW));
    struct stat st;
    if (!writer) return name_failed(place, errno);
    if (::fstat(writer.get(), &st) != 0 || !same_file(st, wall.seen)) return replaced(place);
  }
  wall.opened = std::move(writer);
  return {};
}

// Opening the wall again asks a shared file system's server, which knows a
// replaced file is gone (doc/save.md, step 2); without /proc the name decides.
// The descriptor stays open: closing any would let a process's lock go.
Step check_has_a_name(HeldWall &wall) {
  if (wall.seen.st_nlink == 0) return replaced(wall.place);
#ifdef __linux__
  wall.reopened.reset(::open(proc_path(wall.opened.get()).c_str(), writer_flags));
  if (!wall.reopened && errno == ESTALE) {
    forget_stale(wall.opened.get());
    return failed_by(Cause::replaced, failure("cannot replace", wall.place.path, ESTALE));
  }
#endif
  return {};
}

// Whether PATH, its links followed, still leads to the held wall's name in
// the held directory: its directory may have moved, or a link changed.
bool still_leads_here(const Place &place, const std::string &path) {
  std::string real;
  struct stat by_path, held;
  return resolve_links(path, real) && real == place.path &&
         ::stat(place.dir_path.c_str(), &by_path) == 0 &&
         ::fstat(place.directory.get(), &held) == 0 && same_file(by_path, held);
}

// Another save, on this machine or another, may have replaced the wall while
// this one waited for the lock, or the path may lead elsewhere now: then the
// save starts over from a fresh look-up. From here on, every step works on
// this one directory and file, and the wall is what it was when the lock was
// had: the file the save reads.
Step check_still_the_wall(HeldWall &wall, const std::string &path, TimesSeen &seen) {
  const Place &place = wall.place;
  if (!still_leads_here(place, path))
    return failed_by(Cause::changed,
                     failure("cannot replace", place.path, "its path led elsewhere once locked"));
  if (::fstat(wall.opened.get(), &wall.seen) != 0) return failure("cannot read", place.path, errno);
  note_times(seen, wall.seen);
  Step step = check_has_a_name(wall);
  if (!step) return step;
  struct stat there;
  if (::fstatat(place.directory.get(), place.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0)
    return failed_by(Cause::changed, failure("cannot replace", place.path, errno));
  if (!same_file(there, wall.seen)) return replaced(place);
  return {};
}

Status changed(const Place &place) {
  return failure("cannot replace", place.path, "it changed while the save read it");
}

// Whether NAME in the wall's directory still names the held wall, at its
// size and with nothing beyond its end; NOW is the wall as it is.
Step check_same_file_and_size(const HeldWall &wall, const std::string &name, struct stat &now) {
  const Place &place = wall.place;
  struct stat there;
  if (::fstatat(place.directory.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? changed(place) : failure("cannot replace", place.path, errno);
  // Another file has the name: the wall was replaced meanwhile, as a save
  // on a shared file system's client may see only now that its look once
  // locked met a stale cache. Started over, the save reads the wall that
  // the name names now, so nothing of it is undone.
  if (!same_file(there, wall.seen)) return failed_by(Cause::replaced, changed(place));
  if (::fstat(wall.opened.get(), &now) != 0) return failure("cannot read", place.path, errno);
  if (now.st_size != wall.seen.st_size) return changed(place);
  // A shared file system's client may give a cached size short of the
  // server's: a byte beyond it would be a byte lost.
  char beyond;
  const ssize_t got = ::pread(wall.opened.get(), &beyond, 1, wall.seen.st_size);
  if (got < 0) return failure("cannot read", place.path, errno);
  if (got > 0) return changed(place);
  return {};
}

// Another modification time is a write, unless the bytes are still those
// copied (a file system's flipping times, a write of the same bytes).
bool written(const HeldWall &wall, const struct stat &now, const Copied &copy) {
  return !same_time(now.st_mtim, wall.seen.st_mtim) &&
         !same_bytes(wall.opened.get(), 0, copy.fd, copy.at, wall.seen.st_size);
}

}  // namespace

// Finds a stale name where a shared file system's client still holds a
// replaced wall's name.
Step open_wall(HeldWall &wall, const struct stat &entry, const std::string &entry_path) {
  const std::string &path = wall.place.path;
  Status opened = open_regular(path.c_str(), O_NOFOLLOW, wall.opened, wall.seen);
  if (opened.error == ENOENT) {
    wall.opened.reset();
    return {};
  }
  // A client may still hold the name of a wall another client replaced.
  if (opened.error == ESTALE) {
    forget_stale(path);
    return failed_by(Cause::stale_name, std::move(opened));
  }
  if (!opened) return opened;
  if (same_file(wall.seen, entry))
    return failure("the wall " + shown_name(path) + " is the entry's own file, " +
                   shown_name(entry_path));
  return {};
}

Step open_to_lock(HeldWall &wall) {
  Step step = check_writable(wall);
  if (step) step = open_for_writing(wall);
  return step;
}

bool looks_still_named(const HeldWall &wall) {
  const Place &place = wall.place;
  struct stat held, there;
  if (::fstat(wall.opened.get(), &held) != 0) return true;  // the check once locked tells
  if (held.st_nlink == 0) return false;
  if (::fstatat(place.directory.get(), place.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0)
    return errno != ENOENT;
  return same_file(held, there);
}

Step check_locked(HeldWall &wall, const std::string &path, TimesSeen &seen) {
  Step step = check_still_the_wall(wall, path, seen);
  if (step) step = check_writable(wall);  // it may have lost the permission meanwhile
  return step;
}

// The same file and size, nothing beyond its end, and the same times, or
// else the same bytes as COPY holds. Times that alone moved, to a pair not in
// SEEN (noted there then), are a change.
Step check_unchanged(const HeldWall &wall, const Copied &copy, TimesSeen &seen) {
  struct stat now;
  Step step = check_same_file_and_size(wall, wall.place.name, now);
  if (!step) return step;
  if (written(wall, now, copy)) return changed(wall.place);
  if (same_time(now.st_mtim, wall.seen.st_mtim) && same_time(now.st_ctim, wall.seen.st_ctim))
    return {};
  if (seen_before(seen, now)) return {};
  // Only its change time moved: who may use it changed, a write put its
  // time back, or a shared file system's client gave other times from its
  // cache. The save starts over on the wall as it is now, so that none of
  // that is undone.
  note_times(seen, now);
  return failed_by(Cause::changed, changed(wall.place));
}

// Its change time is the exchange's, so who may use it is looked at in its
// place.
Step check_swapped_out(const HeldWall &wall, const std::string &hidden, const Copied &copy) {
  struct stat now;
  Step step = check_same_file_and_size(wall, hidden, now);
  if (!step) return step;
  if (now.st_mode != wall.seen.st_mode || now.st_uid != wall.seen.st_uid ||
      now.st_gid != wall.seen.st_gid)
    return failed_by(Cause::changed, changed(wall.place));
  if (written(wall, now, copy)) return changed(wall.place);
  return {};
}

// The wait for the wall's lock.

namespace {

// How often a wait looks at the keys and the wall's name, and at the lock's
// holder: few lock requests, no two waiters in step (doc/save.md, "Waiting
// for the lock").
constexpr int look_every_ms = 50;
constexpr int look_at_holder_every_ms = 250;
constexpr int first_look_ms = 1;
// Where it may not wait in the kernel, the pause between tries grows to this.
constexpr int longest_pause_ms = 32;
// After this long the user is told what the save waits for.
constexpr int tell_after_ms = 1000;
// A read lock is no save's: a reader holds a save up this long at most, in
// all, as the texts tell.
constexpr int longest_reader_wait_ms = text::reader_bound_s * 1000;

// One wait for the wall's lock, in one try, and what the save's waits have
// seen so far.
struct LockWait {
  LockWait(const HeldWall &wall, const Entry &entry, LockWaits &so_far, Queued &queued)
      : wall(wall),
        entry(entry),
        queued(queued),
        in_kernel(may_block_for_lock(wall.opened.get())),
        so_far(so_far) {
    if (so_far.started < 0) so_far.started = looked_at_name;
  }
  const HeldWall &wall;
  const Entry &entry;
  Queued &queued;
  const bool in_kernel;  // else by tries, with pauses between them
  LockWaits &so_far;
  long long looked_at_name = monotonic_ms(), looked_at_holder = looked_at_name;
  bool saved = false;  // another save has put the entry on the wall
};

// MS, or a random part of it down to half: waiters that started together do
// not try together.
int jittered(int ms) {
  return ms - static_cast<int>(random_below(static_cast<unsigned>(ms / 2 + 1)));
}

// Stopped by job control while it waited, and now in the foreground again:
// the shell has written over the progress line, which begins again below,
// whole for the outcome that follows.
void redraw_if_continued(LockWait &w) {
  w.so_far.redraw_if_buried(w.so_far.told, w.wall.place.path);
}

// On a shared file system each look may be a round trip to a server: the
// name is looked at every look_every_ms.
Step look_at_name(LockWait &w, long long now) {
  if (now - w.looked_at_name < look_every_ms) return {};
  w.looked_at_name = now;
  if (looks_still_named(w.wall)) return {};
  return failed_by(Cause::replaced,
                   failure("cannot replace", w.wall.place.path, "another file took its name"));
}

// A copy taken by a save that was killed, while a reader holds the wall: no
// save can change the wall while this one holds a read lock on it beside the
// reader's, so it settles its own copy as the next holder would, saved or
// given back, and the reader's bound and the give-up keys hold again.
// Fails where whether the entry is on the wall cannot be told.
Status settle_beside_reader(LockWait &w) {
  const int fd = w.wall.opened.get();
  if (!is_taken(w.queued) || !try_read_lock(fd)) return {};
  Status kept;
  if (looks_still_named(w.wall)) kept = settle_own_copy(w.queued, w.wall.place, fd);
  unlock(fd);
  return kept;
}

// What holds the lock, every look_at_holder_every_ms: a reader only so
// long over the whole save, and the user told of it once the save has
// waited long, whatever walls it waited for.
Step look_at_holder(LockWait &w, long long now) {
  if (now - w.looked_at_holder < look_at_holder_every_ms) return {};
  LockWaits &so_far = w.so_far;
  const Holder holder = lock_holder(w.wall.opened.get());
  if (holder == Holder::reader) so_far.reader_ms += now - w.looked_at_holder;
  w.looked_at_holder = now;
  if (holder == Holder::reader)
    if (Status settled = settle_beside_reader(w); !settled) return settled;
  if (so_far.reader_ms >= longest_reader_wait_ms && take_out_of_queue(w.queued))
    return failure("cannot lock", w.wall.place.path, text::reader_held);
  if (holder != Holder::none && holder != so_far.told && now - so_far.started >= tell_after_ms) {
    so_far.tell_waiting_for(holder, w.wall.place.path);
    so_far.told = holder;
  }
  return {};
}

// How long the next lock request waits in the kernel, where it may: the
// first look only a moment, so that a save that must wait queues at once,
// in time for the save that holds the lock to take its entry.
int lock_wait_ms(const LockWait &w, bool held) {
  if (!w.in_kernel || held) return 0;
  return w.queued.tried ? look_every_ms : first_look_ms;
}

// Looks at the queue, the wall's name and the lock's holder after a lock
// request found the wall held. The wait's end where it ends here, else none.
std::optional<Step> look_around(LockWait &w) {
  Step step;
  // The entry waits beside the wall, from the first look on, for the save
  // that holds the lock to take it into its rewrite.
  w.saved = look_at_queue(w.wall.place, w.entry, w.wall.opened.get(), w.wall.seen, w.queued, step);
  if (w.saved || !step) return step;
  const long long now = monotonic_ms();
  step = look_at_name(w, now);
  if (step) step = look_at_holder(w, now);
  if (!step) return step;
  return std::nullopt;
}

}  // namespace

// Where a holder put ENTRY on the wall, SAVED (locked or not). Waits in the
// kernel where that is safe, else tries again and again. Gives up on the
// give-up key or a stop, and on a reader that holds on too long; finds the
// wall replaced where its name no longer names the file it waits for, whose
// lock may never come (doc/save.md).
Step wait_for_wall(const HeldWall &wall, const Entry &entry, LockWaits &so_far, Queued &queued,
                   bool &saved) {
  LockWait w(wall, entry, so_far, queued);
  for (int pause_ms = 1;; pause_ms = std::min(2 * pause_ms, longest_pause_ms)) {
    // Given up while its entry is taken: a stop or a key no longer ends the
    // wait, which looks again after a pause.
    const bool held = queued.wants_out;
    if (held) (void)::poll(nullptr, 0, look_every_ms);
    Status locked = take_lock(wall.opened.get(), lock_wait_ms(w, held), wall.place.path);
    if (locked) {
      // Its copy may have been saved in the instant before: the try ends there.
      saved = is_saved(queued);
      return {};  // nothing goes out while the lock is held
    }
    redraw_if_continued(w);
    if (locked.error == EINTR && ask_out_of_queue(queued)) return cancelled();
    if (locked.error != EAGAIN && locked.error != EINTR) return locked;
    if (std::optional<Step> ended = look_around(w)) {
      saved = w.saved;
      return *ended;
    }
    if (!held && given_up_within(w.in_kernel ? 0 : jittered(pause_ms)) && ask_out_of_queue(queued))
      return cancelled();
  }
}

namespace {

// The keys that give up at the menu give up a wait too.
bool gives_up(int key) {
  return key == 'q' || key == 'Q' || key == escape || key == ctrl_c;
}

}  // namespace

// Other keys are let go by.
bool given_up_within(int ms) {
  const long long end = monotonic_ms() + ms;
  for (long long left = ms; left >= 0; left = end - monotonic_ms()) {
    const int key = key_within(static_cast<int>(left));
    if (stop_requested() || gives_up(key)) return true;
    if (key == no_key) return false;
  }
  return false;
}
