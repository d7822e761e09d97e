#include "save/one_try.h"

#include "platform/attributes.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "save/give_up.h"
#include "save/lock_wait.h"

namespace {

// What came out from under the wall's name in the exchange must be the
// locked wall, unchanged: a program that takes no lock may have put its own
// file in its place, or written to it, in the instant before. Then the names
// go back, so that its change stays, and the save gives way or starts over.
// Where they cannot go back, the entry is on the wall all the same, and what
// came out keeps the hidden name: the try is done, and tells it apart.
Step settle_exchange(Try &attempt, const Copied &copy) {
  Step came_out = check_swapped_out(attempt.wall, attempt.next.temp, copy);
  if (came_out) {
    remove_swapped_out(attempt.next);  // before the flush: the directory keeps no trace
    return {};
  }
  attempt.outcome.put_back = swap_back(attempt.next);
  if (!attempt.outcome.put_back) return {};
  return came_out;
}

// The new wall takes the old one's name, after a last look that the old
// wall is as it was when locked.
Step replace_wall(Try &attempt, TimesSeen &seen) {
  // The old wall's bytes begin in the new one behind the entry's.
  const Copied copy{attempt.next.fd.get(), attempt.entry_seen.st_size};
  Step step = name_hidden(attempt.next);
  if (step) step = check_unchanged(attempt.wall, copy, seen);
  bool swapped = false;
  if (step) step = replace_with(attempt.next, swapped);
  if (!step || !swapped) return step;
  return settle_exchange(attempt, copy);
}

}  // namespace

// The hidden name goes first, while the wall's directory is open; then the
// members close, the new file before the wall, whose close lets its lock go.
Try::~Try() {
  discard(next);
}

Step save_once(const char *entry, const std::string &path, Try &attempt, SoFar &so_far) {
  // A stop that came while the progress line waited for room on the output.
  if (stop_requested()) return cancelled();
  HeldWall &wall = attempt.wall;

  // 1. Look up: the entry, and the wall's own name with its links followed.
  Step step = open_regular(entry, 0, attempt.entry, attempt.entry_seen);
  if (step) step = find_place(path, wall.place);
  if (step) step = open_wall(wall, attempt.entry_seen, entry);
  if (!step) return step;
  const bool new_wall = !wall.old;
  const struct stat &attributes_from = new_wall ? attempt.entry_seen : wall.seen;

  if (!new_wall) {
    // 2. Hold and lock: saves to one wall take turns, on every client.
    step = open_to_lock(wall);
    if (step) step = wait_for_wall(wall, so_far.waits);
    if (step) step = check_locked(wall, path, so_far.times);
    if (!step) return step;
    // 3. Clear leftovers, only while the lock is held, when no other save
    // renames here: on GlusterFS a directory read that meets another client's
    // rename can leave the server with the replaced file under the wall's
    // name, which every client then fails to open until the name changes.
    remove_leftovers(wall.place, wall.seen);
  }

  // 4. Make the new file beside the wall.
  step = create_beside(attempt.next);
  // 5. Keep who may use the wall (a new wall: the entry's owner and bits).
  if (step)
    step = keep_attributes(wall.place, wall.old.get(), attributes_from, attempt.next.fd.get());
  // 6. Fill: the entry's bytes, then the old wall's.
  if (step) step = append_to(attempt.next, attempt.entry.get(), attempt.entry_seen, entry);
  if (step && !new_wall) step = append_to(attempt.next, wall.old.get(), wall.seen, wall.place.path);
  if (!step) return step;
  attempt.outcome.whole = true;

  // 7. Flush the new file: on disk before the name points at it, or a power
  // cut could leave the wall's name on a file whose data never got there.
  step = flush_new(attempt.next);
  if (!step) return step;

  // 8. Replace: in one step, so that at no instant is there no wall; a
  // symbolic link at the wall's path stays.
  step = new_wall ? take_name(attempt.next) : replace_wall(attempt, so_far.times);
  if (!step) return step;

  // 9. Flush the directory: the new name lives in it, and until it is on
  // disk a power cut may undo the save. The wall is replaced either way.
  attempt.outcome.durable = flush_directory(wall.place);
  return {};
}
