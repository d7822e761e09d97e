#include "save/lock_wait.h"

#include <errno.h>

#include <algorithm>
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
constexpr int longest_pause_ms = 32;
// After this long the user is told what the save waits for.
constexpr int tell_after_ms = 1000;
// A read lock is no save's: a reader holds a save up this long at most, in
// all (the texts say so too).
constexpr int longest_reader_wait_ms = 10000;

// One wait for the wall's lock, in one try, and what the save's waits have
// seen so far.
struct LockWait {
  LockWait(const HeldWall &wall, LockWaits &so_far)
      : wall(wall), in_kernel(may_block_for_lock(wall.old.get())), so_far(so_far) {
    if (so_far.started < 0) so_far.started = looked_at_name;
  }
  const HeldWall &wall;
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
  return found(Found::replaced,
               failure("cannot replace", w.wall.place.path, "another file took its name"));
}

// What holds the lock, every look_at_holder_every_ms: a reader only so
// long over the whole save, and the user told of it once the save has
// waited long, whatever walls it waited for.
Step look_at_holder(LockWait &w, long long now) {
  if (now - w.looked_at_holder < look_at_holder_every_ms) return {};
  LockWaits &so_far = w.so_far;
  const Holder holder = lock_holder(w.wall.old.get());
  if (holder == Holder::reader) so_far.reader_ms += now - w.looked_at_holder;
  w.looked_at_holder = now;
  if (so_far.reader_ms >= longest_reader_wait_ms)
    return failure("cannot lock", w.wall.place.path, text::reader_held);
  if (holder != Holder::none && holder != so_far.told && now - so_far.started >= tell_after_ms) {
    tell_waiting_for(holder, w.wall.place.path);
    so_far.told = holder;
  }
  return {};
}

}  // namespace

Step wait_for_wall(const HeldWall &wall, LockWaits &so_far) {
  LockWait w(wall, so_far);
  for (int pause_ms = 1;; pause_ms = std::min(2 * pause_ms, longest_pause_ms)) {
    Status locked = take_lock(wall.old.get(), w.in_kernel ? look_every_ms : 0, wall.place.path);
    if (locked) return {};  // nothing goes out while the lock is held
    redraw_if_continued(w);
    if (locked.error == EINTR) return cancelled();
    if (locked.error != EAGAIN) return locked;
    const long long now = monotonic_ms();
    Step step = look_at_name(w, now);
    if (step) step = look_at_holder(w, now);
    if (!step) return step;
    if (given_up_within(w.in_kernel ? 0 : jittered(pause_ms))) return cancelled();
  }
}
