#include "save/lock_wait.h"

#include <errno.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/lock.h"
#include "platform/random.h"
#include "platform/terminal.h"
#include "save/give_up.h"
#include "save/progress.h"
#include "texts.h"

namespace {

// A wait for the wall's lock looks this often at the user's keys and the
// wall's name, and less often at what holds the lock. Where it may not wait
// in the kernel, it tries again after a pause that grows to the longest
// pause. Each try, and each look at the holder, is a lock request that a
// kill may cut short, which a GlusterFS client has been seen not to
// survive when two came at once: few of them, and no two waiters in step.
constexpr int look_every_ms = 50;
constexpr int look_at_holder_every_ms = 250;
constexpr int first_look_ms = 1;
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
  if (progress_buried() && terminal_is_raw()) redraw_progress(w.so_far.told, w.wall.place.path);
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
  if (queue_state(w.queued) != QueueState::taken || !try_read_lock(fd)) return {};
  struct stat now;
  Settled settled;
  if (looks_still_named(w.wall) && ::fstat(fd, &now) == 0)
    settled = settle_own(w.queued, w.wall.place, fd, now, trusts_queue(w.wall.place, fd));
  unlock(fd);
  return settled.kept;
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
    tell_waiting_for(holder, w.wall.place.path);
    so_far.told = holder;
  }
  return {};
}

// The entry waits beside the wall, from the first look on, for the save
// that holds the lock to take it into its rewrite. True once that save has
// put it on the wall; a failure where the user's give-up now takes it back.
bool look_at_queue(LockWait &w, Step &step) {
  Queued &queued = w.queued;
  if (!queued.tried && may_queue(w.wall.place, w.wall.opened.get()))
    (void)join_queue(w.wall.place, w.entry, w.wall.opened.get(), w.wall.seen, queued);
  queued.tried = true;
  switch (queue_state(queued)) {
    case QueueState::saved:
      return true;
    case QueueState::waiting:  // given back, after the user gave up
      if (queued.wants_out && leave_queue(queued)) step = cancelled();
      break;
    case QueueState::gone:
      step = failure("cannot save to", w.wall.place.path,
                     "its waiting copy beside the wall was removed by another program");
      break;
    default:
      break;
  }
  return false;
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
  if (look_at_queue(w, step) || !step) return step;
  const long long now = monotonic_ms();
  step = look_at_name(w, now);
  if (step) step = look_at_holder(w, now);
  if (!step) return step;
  return std::nullopt;
}

}  // namespace

Step wait_for_wall(const HeldWall &wall, const Entry &entry, LockWaits &so_far, Queued &queued) {
  LockWait w(wall, entry, so_far, queued);
  for (int pause_ms = 1;; pause_ms = std::min(2 * pause_ms, longest_pause_ms)) {
    // Given up while its entry is taken: a stop or a key no longer ends the
    // wait, which looks again after a pause.
    const bool held = queued.wants_out;
    if (held) (void)::poll(nullptr, 0, look_every_ms);
    Status locked = take_lock(wall.opened.get(), lock_wait_ms(w, held), wall.place.path);
    if (locked) return {};  // nothing goes out while the lock is held
    redraw_if_continued(w);
    if (locked.error == EINTR && ask_out_of_queue(queued)) return cancelled();
    if (locked.error != EAGAIN && locked.error != EINTR) return locked;
    if (std::optional<Step> ended = look_around(w)) return *ended;
    if (!held && given_up_within(w.in_kernel ? 0 : jittered(pause_ms)) && ask_out_of_queue(queued))
      return cancelled();
  }
}
