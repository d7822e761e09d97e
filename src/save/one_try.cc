#include "save/one_try.h"

#include <errno.h>
#include <unistd.h>

#include <optional>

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
Step check_or_swap_back(Try &attempt, const Copied &copy) {
  Step came_out = check_swapped_out(attempt.wall, attempt.new_wall_file.temp, copy);
  if (came_out) {
    remove_swapped_out(attempt.new_wall_file);  // before the flush: the directory keeps no trace
    return {};
  }
  attempt.outcome.put_back = swap_back(attempt.new_wall_file);
  if (!attempt.outcome.put_back) return {};
  return came_out;
}

// The new wall takes the old one's name, after a last look that the old
// wall is as it was when locked.
Step replace_wall(Try &attempt, TimesSeen &seen) {
  // The old wall's bytes begin in the new one behind the entries'.
  const Copied copy{attempt.new_wall_file.fd.get(),
                    entries_size(attempt.group, attempt.entry_seen)};
  Step step = name_hidden(attempt.new_wall_file);
  if (step) step = check_unchanged(attempt.wall, copy, seen);
  bool swapped = false;
  if (step) step = replace_with(attempt.new_wall_file, swapped);
  attempt.group.replaced = step.ok;
  if (!step || !swapped) return step;
  step = check_or_swap_back(attempt, copy);
  attempt.group.replaced = step.ok;
  return step;
}

// Where this save's own copy is, once the wall's lock is held and the
// queue settled (SETTLED, the flush that needed): saved by another save
// (then true, with what the try reached, in STEP), or taken back, so that
// this save puts the entry on the wall itself.
bool saved_by_another(Queued &queued, const Place &place, const Status &settled, Try &attempt,
                      Step &step) {
  if (!queued.copy) return false;
  if (queue_state(queued) == QueueState::waiting) {
    // Where its name cannot be removed, the copy's lock goes instead: a copy
    // without one is a dead waiter's, which no save takes. Else this save's
    // own take, or a later one's, would put the entry on a second time.
    if (!leave_queue(queued) && queue_state(queued) == QueueState::waiting) queued.copy.reset();
    if (!queued.copy) {
      if (queued.wants_out) step = cancelled();
      return queued.wants_out;
    }
  }
  switch (queue_state(queued)) {
    case QueueState::saved:
      attempt.outcome.whole = true;
      return true;
    case QueueState::taken:
      break;
    default:
      return false;
  }
  if (queued_in(queued, place) && !settled) {
    // The settling found it on the wall, but the directory's flush failed.
    attempt.outcome.whole = true;
    attempt.outcome.durable = settled;
    return true;
  }
  // Taken, and not settled here: by a save to a wall whose path now leads
  // elsewhere. Its entry must not go on this one too.
  step = failed_by(Cause::changed, failure("cannot replace", place.path,
                                           "its entry is being saved by another save"));
  return true;
}

// 6. Fills the new file: the entries' bytes, newest first, then the old
// wall's; 7. flushes it: on disk before the name points at it, or a power
// cut could leave the wall's name on a file whose data never got there.
Status fill_new(Try &attempt, const char *entry, const std::string &key) {
  const HeldWall &wall = attempt.wall;
  attempt.outcome.whole = false;
  Status step = append_entries(attempt.new_wall_file, attempt.group, attempt.entry.get(),
                               attempt.entry_seen, entry, key);
  if (step && wall.opened)
    step = append_to(attempt.new_wall_file, wall.opened.get(), wall.seen, wall.place.path);
  if (!step) return step;
  attempt.outcome.whole = true;
  return flush_new(attempt.new_wall_file);
}

// Empties the new file and reads the entry and the wall again from the start.
Status rewind_all(Try &attempt, const char *entry) {
  const int fd = attempt.new_wall_file.fd.get();
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
    return failure("cannot write the new wall in", attempt.wall.place.dir_path, errno);
  if (::lseek(attempt.entry.get(), 0, SEEK_SET) != 0) return failure("cannot read", entry, errno);
  if (attempt.wall.opened && ::lseek(attempt.wall.opened.get(), 0, SEEK_SET) != 0)
    return failure("cannot read", attempt.wall.place.path, errno);
  return {};
}

// 1. Look up: the entry, and the wall's own name with its links followed.
Step look_up(const char *entry, const std::string &path, Try &attempt) {
  Step step = open_regular(entry, 0, attempt.entry, attempt.entry_seen);
  if (step) step = find_place(path, attempt.wall.place);
  if (step) step = open_wall(attempt.wall, attempt.entry_seen, entry);
  return step;
}

// 2. Hold and lock: saves to one wall take turns, on every client. The
// try's end where it ends here (another save put the entry on), else none.
std::optional<Step> hold_and_lock(Try &attempt, const char *entry, const std::string &path,
                                  SaveState &so_far) {
  HeldWall &wall = attempt.wall;
  Step step = open_to_lock(wall);
  if (step)
    step = wait_for_wall(wall, {attempt.entry.get(), attempt.entry_seen, entry}, so_far.waits,
                         so_far.queued);
  if (step && queue_state(so_far.queued) == QueueState::saved) {
    attempt.outcome.whole = true;
    return Step{};
  }
  if (step) step = check_locked(wall, path, so_far.times);
  if (!step) return step;
  return std::nullopt;
}

// 3. Clear leftovers, only while the lock is held, when no other save
// renames here: on GlusterFS a directory read that meets another client's
// rename can leave the server with the replaced file under the wall's
// name, which every client then fails to open until the name changes.
// Where others than the wall's writers may make names beside it, the
// directory is not read on a local file system, where a save names
// only an unnamed new file, and first by one name: thousands of names
// made by others would cost every save more than its own work. The try's
// end where it ends here, else none.
std::optional<Step> clear_leftovers(Try &attempt, Queued &queued) {
  const HeldWall &wall = attempt.wall;
  const bool trusted = trusts_queue(wall.place, wall.opened.get());
  remove_leftovers(wall.place, wall.opened.get(), wall.seen,
                   trusted || !may_block_for_lock(wall.opened.get()));
  // The queue's too: what a killed save had taken, and the copies of
  // waiters that are gone. Where others than the wall's writers may make
  // names beside it, none of them is looked at: only this save's own copy
  // is settled, should it have queued before the directory let others in.
  const Settled settled = trusted
                              ? settle_queue(wall.place, wall.opened.get(), wall.seen)
                              : settle_own(queued, wall.place, wall.opened.get(), wall.seen, false);
  if (queued.unknown) return Step{settled.kept};
  const bool waited = static_cast<bool>(queued.copy);
  Step step;
  if (saved_by_another(queued, wall.place, settled.flushed, attempt, step)) return step;
  if (!settled.kept) return Step{settled.kept};
  // Savers that came while the last save ran are likely still coming.
  if (waited && trusted) let_queue_fill(wall.place);
  return std::nullopt;
}

// 4. Makes the new file beside the wall, with the entries that wait beside
// it; 5. keeps who may use the wall (a new wall: the entry's owner and bits).
Step make_new_wall(Try &attempt, bool new_wall) {
  const HeldWall &wall = attempt.wall;
  Step step = create_beside(attempt.new_wall_file);
  // The entries that wait beside the wall go into this one rewrite.
  if (step && !new_wall && may_queue(wall.place, wall.opened.get()))
    take_queue(attempt.group, wall.opened.get(), wall.seen, attempt.entry_seen);
  const struct stat &attributes_from = new_wall ? attempt.entry_seen : wall.seen;
  if (step)
    step = keep_attributes(wall.place, wall.opened.get(), attributes_from,
                           attempt.new_wall_file.fd.get());
  return step;
}

// 6, 7. Fills and flushes the new file, with the group's record written.
Step fill_with_group(Try &attempt, const char *entry, const std::string &key) {
  Step step = fill_new(attempt, entry, key);
  if (!step) return step;
  if (!write_record(attempt.group, attempt.new_wall_file.fd.get(),
                    entries_size(attempt.group, attempt.entry_seen))) {
    // The group's own step failed: its copies go back, and the save goes on
    // alone, in a new file without them.
    give_back(attempt.group);
    step = rewind_all(attempt, entry);
    if (step) step = fill_new(attempt, entry, key);
  }
  return step;
}

}  // namespace

// The hidden name goes first, while the wall's directory is open; then the
// members close, the new file before the wall, whose close lets its lock go.
Try::~Try() {
  discard(new_wall_file);
}

Step save_once(const char *entry, const std::string &path, Try &attempt, SaveState &so_far) {
  // A stop that came while the progress line waited for room on the output.
  Queued &queued = so_far.queued;
  if (stop_requested() && ask_out_of_queue(queued)) return cancelled();
  HeldWall &wall = attempt.wall;

  Step step = look_up(entry, path, attempt);
  if (!step) return step;
  const bool new_wall = !wall.opened;
  if (new_wall) {
    // No wall, no lock, no queue: a copy still taken is another save's.
    if (saved_by_another(queued, wall.place, {}, attempt, step)) return step;
  } else {
    if (std::optional<Step> ended = hold_and_lock(attempt, entry, path, so_far)) return *ended;
    if (std::optional<Step> ended = clear_leftovers(attempt, queued)) return *ended;
  }
  step = make_new_wall(attempt, new_wall);
  if (step) step = fill_with_group(attempt, entry, queued.key);
  if (!step) return step;

  // 8. Replace: in one step, so that at no instant is there no wall; a
  // symbolic link at the wall's path stays.
  step = new_wall ? take_name(attempt.new_wall_file) : replace_wall(attempt, so_far.times);
  if (!step) return step;

  // 9. Flush the directory: the new name lives in it, and until it is on
  // disk a power cut may undo the save. The wall is replaced either way.
  attempt.outcome.durable = flush_directory(wall.place);
  // Only now may the waiters whose entries it holds say saved.
  if (attempt.outcome.durable) release_group(attempt.group);
  return {};
}
