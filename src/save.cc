#include <errno.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/attributes.h"
#include "platform/beside.h"
#include "platform/fd.h"
#include "platform/held_wall.h"
#include "platform/keys.h"
#include "platform/lock.h"
#include "platform/names.h"
#include "platform/output.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "save/queue.h"
#include "scrivet.h"
#include "texts.h"

namespace {

// The longest wall path a save takes.
constexpr size_t longest_wall_path = 108;
// A save starts over when another save replaced the wall while it waited
// (each time, that other save is done), or when a shared file system's
// server forgot a file; this bounds a run that something keeps upsetting.
// The tries after a stale name have their own bound, in time.
constexpr int most_tries = 100;
// The waits for a client that holds a stale name of the wall: short steps
// for the first second, within which such a name was mostly good again on
// GlusterFS, since a wait past that instant holds up every save after it;
// then growing to the longest. They add up to at most the most over all of a
// save's tries; then it gives up.
constexpr int stale_step_ms = 5;
constexpr int stepped_stale_waits_ms = 1000;
constexpr int longest_stale_wait_ms = 1280;
constexpr int most_stale_waits_ms = 20000;

// A wait for the wall's lock looks this often at the user's keys and the
// wall's name, and less often at what holds the lock. Where it may not wait
// in the kernel, it tries again after a pause that grows to the longest
// pause. Each try, and each look at the holder, is a lock request that a
// kill may cut short, which a GlusterFS client has been seen not to
// survive when two came at once: few of them, and no two waiters in step.
constexpr int look_every_ms = 50;
constexpr int look_at_holder_every_ms = 250;
constexpr int longest_pause_ms = 32;
// A save whose entry another save has taken waits for the outcome through
// failures of its own at most this many looks.
constexpr int most_taken_waits = 1200;
// After this long the user is told what the save waits for.
constexpr int tell_after_ms = 1000;
// A read lock is no save's: a reader holds a save up this long at most, in
// all (the texts say so too).
constexpr int longest_reader_wait_ms = 10000;

// A save given up before it wrote anything, by the user or a stop signal:
// as if Quit had been chosen.
Status cancelled() {
  Status step = failure("cancelled");
  step.error = ECANCELED;
  return step;
}

// The keys that give up at the menu give up a wait too.
bool gives_up(int key) {
  return key == 'q' || key == 'Q' || key == escape || key == ctrl_c;
}

// Waits MS, or less where the user gives up meanwhile (a give-up key, a
// stop signal): then true. Other keys are let go by.
bool given_up_within(int ms) {
  const long long end = monotonic_ms() + ms;
  for (long long left = ms; left >= 0; left = end - monotonic_ms()) {
    const int key = key_within(static_cast<int>(left));
    if (stop_requested() || gives_up(key)) return true;
    if (key == no_key) return false;
  }
  return false;
}

// MS, or a random part of it down to half: waiters that started together do
// not try together.
int jittered(int ms) {
  static unsigned state =
      static_cast<unsigned>(::getpid()) * 2654435761u ^ static_cast<unsigned>(monotonic_ms());
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return ms - static_cast<int>(state % static_cast<unsigned>(ms / 2 + 1));
}

// Says what the save waits for, over the progress line, which then begins
// again below it; a script that looks for the outcome line still finds it
// whole. Written only while the lock is not held, so a stalled output
// holds up nobody else.
// With nothing told yet, only the progress line begins again.
void tell_holder(Holder holder, const std::string &wall) {
  if (holder == Holder::none) {
    write_text(text::save_again, carriage_return);
    return flush_output();
  }
  const bool reader = holder == Holder::reader;
  write_text(reader ? text::waiting_for_reader : text::waiting_for_save, carriage_return);
  write_text(shown_name(wall));
  write_text(reader ? text::waiting_for_reader_rest : text::waiting_for_save_rest);
  flush_output();
}

// Whether the save may end with its entry on no wall: not queued, or its
// copy taken back. A copy that a save has taken is on the wall or given back
// soon; till then the save waits, and says saved if it is.
bool may_end(Queued &queued) {
  switch (queue_state(queued)) {
    case QueueState::none:
    case QueueState::gone:
      return true;
    case QueueState::waiting:
      if (leave_queue(queued)) return true;
      break;
    default:
      break;
  }
  queued.wants_out = true;
  return false;
}

// Waits until the wall is locked for this save, or until a save that holds
// it has put this save's entry, waiting beside the wall, on it: in the
// kernel where that is safe, else by trying again and again. Gives up on the user's give-up key
// or a stop, on a reader that holds on too long, and where the wall's name
// no longer names the file it waits for (a lock on a replaced wall may never
// be granted: seen on CephFS), then to start over on the wall it names now.
Status wait_for_wall(const HeldWall &wall, int entry, const struct stat &entry_seen,
                     Queued &queued) {
  const int fd = wall.old.get();
  const std::string &path = wall.place.path;
  const bool block = may_block_for_lock(fd);
  const long long start = monotonic_ms();
  long long looked = start, looked_at_holder = start, reader_ms = 0;
  Holder told = Holder::none;
  int continued = times_continued();
  for (int pause_ms = 1;; pause_ms = std::min(2 * pause_ms, longest_pause_ms)) {
    // Given up while its entry is taken: a stop or a key no longer ends the
    // wait, which looks again after a pause.
    const bool held = queued.wants_out;
    if (held) (void)::poll(nullptr, 0, look_every_ms);
    // The first look does not wait: a save that must wait queues at once,
    // in time for the save that holds the lock to take its entry.
    Status step = take_lock(fd, block && !held && queued.tried ? look_every_ms : 0, path);
    // Stopped by job control while it waited, and now in the foreground
    // again: the shell has written over the progress line, which begins
    // again below, whole for the outcome that follows.
    if (times_continued() != continued) {
      continued = times_continued();
      if (terminal_is_raw()) tell_holder(told, path);
    }
    if (step) return step;
    if (step.error == EINTR && may_end(queued)) return cancelled();
    if (step.error != EAGAIN && step.error != EINTR) return step;
    // The entry waits beside the wall, for the save that holds the lock to
    // take it into its rewrite.
    if (!queued.tried && may_queue(wall.place, fd))
      (void)join_queue(wall.place, entry, entry_seen, wall.seen, queued);
    queued.tried = true;
    switch (queue_state(queued)) {
      case QueueState::saved:
        return {};
      case QueueState::waiting:  // given back, after the user gave up
        if (queued.wants_out && leave_queue(queued)) return cancelled();
        break;
      case QueueState::gone:
        return failure("cannot save to", path,
                       "its waiting copy beside the wall was removed by another program");
      default:
        break;
    }
    // On a shared file system each look may be a round trip to a server.
    const long long now = monotonic_ms();
    if (now - looked >= look_every_ms) {
      looked = now;
      if (!still_named(wall)) return start_over(failure("cannot replace", path, ESTALE));
    }
    if (now - looked_at_holder >= look_at_holder_every_ms) {
      const Holder holder = lock_holder(fd);
      if (holder == Holder::reader) reader_ms += now - looked_at_holder;
      looked_at_holder = now;
      if (reader_ms >= longest_reader_wait_ms && may_end(queued))
        return failure("cannot lock", path, text::reader_held);
      if (holder != Holder::none && holder != told && now - start >= tell_after_ms) {
        tell_holder(holder, path);
        told = holder;
      }
    }
    if (!held && given_up_within(block ? 0 : jittered(pause_ms)) && may_end(queued))
      return cancelled();
  }
}

// What a try got to, for the lines that tell it.
struct Reached {
  bool whole = false;  // the new wall is whole: what follows replaces the wall
  Status durable;      // whether the new name survives a power cut
  Status put_back;     // whether what came out of an exchange got the name back
};

// What one try works on. Going away, it removes the new file's hidden name
// (NewFile's destructor) and closes the wall, which lets its lock go.
struct Try {
  Fd entry;
  struct stat entry_seen {};
  HeldWall wall;
  NewFile next{wall.place};  // after the wall: gone before the wall's directory closes
  Group group{wall.place};   // after the new file: given back while the lock is held
  Reached reached;
};

// Where this save's own copy is, once the wall's lock is held and the
// queue settled (SETTLED, the flush it needed): saved by another save (then
// true, with what the try reached), or taken back so that this save puts the
// entry on the wall itself.
bool saved_by_another(Queued &queued, const Place &place, const Status &settled, Try &t,
                      Status &step) {
  if (!queued.copy) return false;
  QueueState state = queue_state(queued);
  if (state == QueueState::waiting && leave_queue(queued)) {
    if (queued.wants_out) step = cancelled();
    return queued.wants_out;
  }
  state = queue_state(queued);
  if (state == QueueState::saved) {
    t.reached.whole = true;
    return true;
  }
  if (state == QueueState::taken && queued_in(queued, place) && !settled) {
    // On the wall, which the settling found its own copy on: but the
    // directory's flush failed.
    t.reached.whole = true;
    t.reached.durable = settled;
    return true;
  }
  if (state == QueueState::none || state == QueueState::gone) return false;
  // Taken, and not settled here: by a save to a wall whose path now leads
  // elsewhere. Its entry must not go on this one too.
  step =
      start_over(failure("cannot replace", place.path, "its entry is being saved by another save"));
  return true;
}

// One try of a save. A step that fails leaves the wall exactly as it was,
// and says whether the save may start over.
Status save_once(const std::string &path, Try &t, TimesSeen &seen, Queued &queued) {
  // A stop that came while the progress line waited for room on the output.
  if (stop_requested() && may_end(queued)) return cancelled();

  // 1. Look up: the entry, and the wall's own name with its links followed.
  Status step = open_regular(temp_file_name, 0, t.entry, t.entry_seen);
  if (step) step = find_place(path, t.wall.place);
  if (step) step = open_wall(t.wall, t.entry_seen, temp_file_name);
  if (!step) return step;
  const bool new_wall = !t.wall.old;
  const struct stat &keep = new_wall ? t.entry_seen : t.wall.seen;

  if (new_wall) {
    // No wall, no lock, no queue: a copy still taken is another save's.
    Status held;
    if (saved_by_another(queued, t.wall.place, {}, t, held)) return held;
  } else {
    // 2. Hold and lock: saves to one wall take turns, on every client.
    step = open_to_lock(t.wall);
    if (step) step = wait_for_wall(t.wall, t.entry.get(), t.entry_seen, queued);
    if (step && queue_state(queued) == QueueState::saved) {
      t.reached.whole = true;
      return {};
    }
    if (step) step = check_locked(t.wall, path, seen);
    if (!step) return step;
    // 3. Clear leftovers, only while the lock is held, when no other save
    // renames here: on GlusterFS a directory read that meets another client's
    // rename can leave the server with the replaced file under the wall's
    // name, which every client then fails to open until the name changes.
    remove_leftovers(t.wall.place, t.wall.seen);
    // The queue's too: what a killed save had taken, and the copies of
    // waiters that are gone.
    const Status settled = settle_queue(t.wall.place, t.wall.seen);
    if (saved_by_another(queued, t.wall.place, settled, t, step)) return step;
  }

  // 4. Make the new file beside the wall.
  step = create_beside(t.next);
  // The entries that wait beside the wall go into this one rewrite.
  if (step && !new_wall && may_queue(t.wall.place, t.wall.old.get()))
    take_queue(t.group, t.wall.seen, t.next.fd.get());
  // 5. Keep who may use the wall (a new wall: the entry's owner and bits).
  if (step) step = keep_attributes(t.wall.place, t.wall.old.get(), keep, t.next.fd.get());
  // 6. Fill: the entries' bytes, newest first, then the old wall's.
  if (step) step = append_entries(t.next, t.group, t.entry.get(), t.entry_seen, queued.key);
  if (step && !new_wall) step = append_to(t.next, t.wall.old.get(), t.wall.seen, t.wall.place.path);
  if (!step) return step;
  t.reached.whole = true;

  // 7. Flush the new file: on disk before the name points at it, or a power
  // cut could leave the wall's name on a file whose data never got there.
  step = flush_new(t.next);
  if (step) step = write_record(t.group, entries_size(t.group, t.entry_seen) + t.wall.seen.st_size);
  if (!step) return step;

  // 8. Replace: in one step, so that at no instant is there no wall; a
  // symbolic link at the wall's path stays.
  if (new_wall) {
    step = take_name(t.next);
  } else {
    // The old wall's bytes begin in the new one behind the entry's.
    const int copy = t.next.fd.get();
    const off_t copy_at = entries_size(t.group, t.entry_seen);
    step = name_hidden(t.next);
    if (step) step = check_unchanged(t.wall, t.wall.place.name, false, copy, copy_at, seen);
    bool swapped = false;
    if (step) step = replace_with(t.next, swapped);
    t.group.replaced = step.ok;
    // What came out from under the wall's name must be the locked wall,
    // unchanged: a program that takes no lock may have put its own file in
    // its place, or written to it, in the instant before. Then the names go
    // back, so that its change stays, and the save gives way or starts over.
    if (step && swapped) {
      step = check_unchanged(t.wall, t.next.temp, true, copy, copy_at, seen);
      t.group.replaced = step.ok;
      if (step) {
        remove_swapped_out(t.next);  // before the flush: the directory keeps no trace
      } else if (t.reached.put_back = swap_back(t.next); !t.reached.put_back) {
        t.group.replaced = true;
        // The entry is on the wall all the same, and what came out keeps
        // the hidden name: said so, and not as a failed save.
        step = {};
      }
    }
  }
  if (!step) return step;

  // 9. Flush the directory: the new name lives in it, and until it is on
  // disk a power cut may undo the save. The wall is replaced either way.
  t.reached.durable = flush_directory(t.wall.place);
  // Only now may the waiters whose entries it holds say saved.
  if (t.reached.durable) release_group(t.group);
  return {};
}

// Tries the save until it is done, or a try fails for good: the one place
// that decides whether to start over, within the cap on tries and on the
// waits for a stale name.
Status save_with_tries(const std::string &path, Reached &reached) {
  int stale_wait_ms = 0, stale_run_ms = 0, stale_waits_ms = 0, taken_waits = 0;
  TimesSeen seen;
  Queued queued;  // asked for now: its place in the order of the entries
  // A save ends on a failure only where its entry is on no other save's
  // way to the wall: one that another save has taken may be on it by now,
  // so the save goes on until that is known, within a bound.
  auto ends = [&](const Status &step) {
    if (step || may_end(queued) || ++taken_waits >= most_taken_waits) return true;
    (void)::poll(nullptr, 0, look_every_ms);
    return false;
  };
  for (int tries = 0;;) {
    Try t;  // each try looks the wall up afresh
    Status step = save_once(path, t, seen, queued);
    reached = t.reached;
    if (step.retry == Retry::give_up) {
      if (ends(step)) return step;
      continue;
    }
    if (step.retry != Retry::after_stale_name) {
      if (++tries >= most_tries && ends(step)) return step;
      stale_wait_ms = stale_run_ms = 0;
      continue;
    }
    // A shared file system's client may for a while still hold the name of
    // a wall that another client replaced (a second or more, on GlusterFS):
    // it is given a little longer each time to look the name up again. A
    // name still stale after all the waits is not tried again.
    if (stale_waits_ms >= most_stale_waits_ms && ends(step)) return step;
    stale_wait_ms = stale_run_ms < stepped_stale_waits_ms
                        ? stale_step_ms
                        : std::clamp(2 * stale_wait_ms, 10, longest_stale_wait_ms);
    if (given_up_within(stale_wait_ms) && may_end(queued)) return cancelled();
    stale_run_ms += stale_wait_ms;
    stale_waits_ms += stale_wait_ms;
  }  // each try's lock is let go as it ends
}

void report_failure(const Status &step) {
  write_text(text::save_failed);
  write_text(step.reason);
  write_text("\n");
}

}  // namespace

// The new wall, the entry and then the old wall's bytes, is built beside the
// wall and takes its name in one step; a save that fails leaves the wall
// exactly as it was.
void save_entry(const std::string &wall) {
  write_text(text::save_rest);
  // Nothing goes out while the wall is locked: a caller whose
  // output stalls holds up nobody but itself.
  flush_output();
  Reached reached;
  Status step;
  if (wall.empty()) {
    // No file has that name, and no try would find one.
    step = failure("cannot read", wall, ENOENT);
  } else if (wall.size() > longest_wall_path) {
    step =
        failure("wall path too long: " + shown_name(wall) + " has " + std::to_string(wall.size()) +
                " characters, at most " + std::to_string(longest_wall_path));
  } else {
    step = save_with_tries(wall, reached);
  }
  if (reached.whole) write_text(text::save_purging);
  if (!step && step.error == ECANCELED) return write_text(text::save_cancelled);
  if (!step) return report_failure(step);
  write_text(text::save_done);
  if (!reached.put_back)
    write_text(std::string(text::save_not_put_back) + reached.put_back.reason + "\n");
  if (!reached.durable)
    write_text(std::string(text::save_not_durable) + reached.durable.reason + "\n");
}
