// A save, read top to bottom: save_entry, the loop of tries with its one
// decision, and one try as its numbered steps. The old wall (held_wall), the
// new wall (new_wall) and the group save (queue) are the leaves below.
#include <errno.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "platform/attributes.h"
#include "platform/fd.h"
#include "platform/job_control.h"
#include "platform/output.h"
#include "platform/paths.h"
#include "platform/quoting.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "save/held_wall.h"
#include "save/new_wall.h"
#include "save/queue.h"
#include "save/step.h"
#include "scrivet.h"
#include "texts.h"

namespace {

// The progress line: what a save waits for goes over it, and it then begins
// again below, so that a script that looks for the outcome line still finds
// it whole; so it does after a job-control stop, where the shell's lines may
// have buried it. Written only while the lock is not held, so a stalled
// output holds up nobody else.

// How many times the program had gone on after a job-control stop when the
// progress line was last written.
int written_at_continue = 0;

// Writes the start of the progress line, after the echoed "S".
void begin_progress() {
  written_at_continue = times_continued();
  write_text(text::save_rest);
}

// True when job control has stopped and continued the program since the
// progress line was last written; from then on the line counts as written.
bool progress_buried() {
  if (times_continued() == written_at_continue) return false;
  written_at_continue = times_continued();
  return true;
}

// Says that the save waits for HOLDER (a save or a reader) of WALL.
void tell_waiting_for(Holder holder, const std::string &wall) {
  const bool reader = holder == Holder::reader;
  write_text(reader ? text::waiting_for_reader : text::waiting_for_save, carriage_return);
  write_text(shown_name(wall));
  write_text(reader ? text::waiting_for_reader_rest : text::waiting_for_save_rest);
  flush_output();
}

// Stopped by job control while it waited, and now in the foreground again:
// the shell has written over the progress line, which begins again below,
// as it stands (the waiting line too, where one was TOLD), whole for the
// outcome that follows.
void redraw_if_buried(Holder told, const std::string &wall) {
  if (!progress_buried() || !terminal_is_raw()) return;
  if (told != Holder::none) return tell_waiting_for(told, wall);
  write_text(text::save_again, carriage_return);
  flush_output();
}

// Lets a job-control stop that came during the save take effect, and writes
// REST behind the progress line: below what the shell wrote meanwhile, the
// whole line again, also after a stop while REST goes out.
void end_progress(const std::string &rest) {
  // Each try lets its lock go as it ends: a stop may take effect now.
  let_stops_through();
  for (bool again = progress_buried();; again = progress_buried()) {
    if (again && terminal_is_raw()) write_text(text::save_again, carriage_return);
    write_text(rest);
    flush_output();
    let_stops_through();
    if (!terminal_is_raw() || times_continued() == written_at_continue) return;
  }
}

// What a try got to, for the lines that tell it.
struct TryOutcome {
  bool whole = false;  // the new wall is whole: what follows replaces the wall
  Status durable;      // whether the new name survives a power cut
  Status put_back;     // whether what came out of an exchange got the name back
};

// What one try works on. The new file is made in the held wall's
// directory; ~Try removes its hidden name before any member closes, and the
// entries it took go back to their waiters before the wall lets its lock go.
struct Try {
  Try() : new_wall_file(wall.place), group(wall.place) {}
  ~Try();
  Try(const Try &) = delete;
  Try &operator=(const Try &) = delete;
  Fd entry;
  struct stat entry_seen {};
  HeldWall wall;
  NewFile new_wall_file;
  Group group;              // after the wall: gone while its lock is held
  off_t entries_bytes = 0;  // the entries' bytes in the new file, before the old wall's
  TryOutcome outcome;
};

// What a save carries from one try to the next.
struct SaveState {
  TimesSeen times;
  LockWaits waits;
  Queued queued;  // its place among the entries that wait beside the wall
};

// Tries the save of the entry in the file ENTRY to the wall at PATH until
// it is done, or a try fails for good, within the cap on tries and on the
// waits for a stale name. OUTCOME is what the last try got to.
Step save_with_tries(const char *entry, const std::string &path, TryOutcome &outcome);

// One try of a save of the entry in the file ENTRY to the wall at PATH,
// with the entries waiting beside it. A step that fails leaves the wall
// exactly as it was, and says why.
Step save_once(const char *entry, const std::string &path, Try &attempt, SaveState &so_far);

// The longest wall path a save takes.
constexpr size_t longest_wall_path = 108;

// What the progress line ends in, and the lines after it, for a save that
// ended in STEP, having got to OUTCOME.
std::string outcome_lines(const Step &step, const TryOutcome &outcome) {
  std::string rest(outcome.whole ? text::save_purging : "");
  if (is_cancelled(step)) return rest + std::string(text::save_cancelled);
  if (!step) return rest + std::string(text::save_failed) + step.reason + "\n";
  rest += text::save_done;
  if (!outcome.put_back)
    rest += std::string(text::save_not_put_back) + outcome.put_back.reason + "\n";
  if (!outcome.durable) rest += std::string(text::save_not_durable) + outcome.durable.reason + "\n";
  return rest;
}

}  // namespace

// The new wall, the entry and then the old wall's bytes, is built beside the
// wall and takes its name in one step; a save that fails leaves the wall
// exactly as it was.
void save_entry(const std::string &wall) {
  begin_progress();
  // Nothing goes out while the wall is locked: a caller whose
  // output stalls holds up nobody but itself.
  flush_output();
  TryOutcome outcome;
  Step step;
  if (wall.empty()) {
    // No file has that name, and no try would find one.
    step = failure("cannot read", wall, ENOENT);
  } else if (wall.size() > longest_wall_path) {
    step =
        failure("wall path too long: " + shown_name(wall) + " has " + std::to_string(wall.size()) +
                " characters, at most " + std::to_string(longest_wall_path));
  } else {
    step = save_with_tries(temp_file_name, wall, outcome);
  }
  end_progress(outcome_lines(step, outcome));
}

namespace {

// The tries of a save: the one place that decides whether to start over.

// Tries on walls an earlier try found: a wall that other saves keep replacing
// is no fault (doc/save.md, "Stale names and starting over").
constexpr int most_tries = 100;
// The waits for a client that holds a stale name of the wall: short steps
// for the first second, then growing to the longest, at most the most in
// all (why: doc/save.md, "Stale names and starting over").
constexpr int stale_step_ms = 5;
constexpr int stepped_stale_waits_ms = 1000;
constexpr int longest_stale_wait_ms = 1280;
constexpr int most_stale_waits_ms = 20000;
// A save whose entry another save has taken waits for the outcome through
// failures of its own at most this many times this long.
constexpr int most_taken_waits = 1200;
constexpr int taken_wait_ms = 50;

// What comes after a try.
enum class Next { done, give_up, start_over, wait_for_name };

Next next_after(const Step &step) {
  if (step) return Next::done;
  switch (step.cause) {
    case Cause::replaced:
    case Cause::changed:
      return Next::start_over;
    case Cause::stale_name:
      return Next::wait_for_name;
    case Cause::uncertain:
      return Next::give_up;
    case Cause::fault:
      break;
  }
  // A shared file system's server may forget a file that a client still
  // holds: a fresh look-up finds it again.
  return step.error == ESTALE ? Next::start_over : Next::give_up;
}

// What a save has spent over all its tries, against the bounds above.
struct Spent {
  int tries_on_old_walls = 0;
  // A save ends with its entry on no wall only where no other save has it:
  // one that another save has taken may be on the wall by now.
  int taken_waits = 0;
  // The waits for a shared file system's client that still holds the name
  // of a wall that another client replaced.
  int stale_last_ms = 0;      // the latest wait
  int stale_this_run_ms = 0;  // waited since a try last found the name good
  int stale_all_ms = 0;       // waited over the whole save
};

// The walls that a save's tries found under the wall's name.
class WallsFound {
 public:
  // Notes what ATTEMPT found; true where no earlier try found it: another
  // save, or another program, made that wall or changed it meanwhile.
  bool note_new(const Try &attempt) {
    const struct stat &st = attempt.wall.seen;
    const Wall looked_up = attempt.wall.opened ? Wall{true, st.st_dev, st.st_ino, st.st_ctim.tv_sec,
                                                      st.st_ctim.tv_nsec}
                                               : Wall{};
    if (std::find(walls_.begin(), walls_.end(), looked_up) != walls_.end()) return false;
    walls_.push_back(looked_up);
    return true;
  }

 private:
  // A file's number may be another's again once it is gone, but not with
  // the same change time.
  struct Wall {
    bool there = false;  // none, where there was no wall
    dev_t dev = 0;
    ino_t ino = 0;
    time_t changed = 0;
    long changed_ns = 0;
    bool operator==(const Wall &) const = default;
  };
  std::vector<Wall> walls_;
};

// The next wait: a little longer each time, after the first second.
int next_wait_ms(const Spent &spent) {
  if (spent.stale_this_run_ms < stepped_stale_waits_ms) return stale_step_ms;
  return std::clamp(2 * spent.stale_last_ms, 10, longest_stale_wait_ms);
}

// Whether what the save may spend on a failure of NEXT's kind is spent, with
// this try counted; a try that found a new wall counts for nothing.
bool bound_reached(Next next, bool new_wall, Spent &spent) {
  switch (next) {
    case Next::start_over:
      return !new_wall && ++spent.tries_on_old_walls >= most_tries;
    case Next::wait_for_name:
      // A name still stale after all the waits is not tried again.
      return spent.stale_all_ms >= most_stale_waits_ms;
    default:
      return true;
  }
}

// Whether a save may end now with its entry on no wall. A copy that cannot
// leave the queue yet (taken, or its name not removed) keeps the save going,
// with a pause, counted with the waits for a taken one: a step that fails
// for good never spins.
bool may_end_unsaved(Queued &queued, Spent &spent) {
  if (queued.unknown || take_out_of_queue(queued) || spent.taken_waits >= most_taken_waits)
    return true;
  ++spent.taken_waits;
  (void)::poll(nullptr, 0, taken_wait_ms);
  return false;
}

// Waits for a stale name to be good again; false where the user gave up.
bool wait_out_stale_name(Queued &queued, Spent &spent) {
  spent.stale_last_ms = next_wait_ms(spent);
  if (given_up_within(spent.stale_last_ms) && ask_out_of_queue(queued)) return false;
  spent.stale_this_run_ms += spent.stale_last_ms;
  spent.stale_all_ms += spent.stale_last_ms;
  return true;
}

Step save_with_tries(const char *entry, const std::string &path, TryOutcome &outcome) {
  SaveState so_far;
  so_far.waits.tell_waiting_for = tell_waiting_for;
  so_far.waits.redraw_if_buried = redraw_if_buried;
  Spent spent;
  WallsFound walls;
  Queued &queued = so_far.queued;
  for (;;) {
    Step step;
    bool new_wall;
    {
      Try attempt;  // each try looks the wall up afresh
      step = save_once(entry, path, attempt, so_far);
      outcome = attempt.outcome;
      new_wall = walls.note_new(attempt);
    }  // and lets its lock go before any wait below: a stop may come there
    // Another save put the entry on the wall, and flushed it, while this try
    // met something else (the wall it waited for replaced, the new one
    // another user's to read): saved all the same.
    if (!step && is_saved(queued)) {
      outcome = TryOutcome{};
      outcome.whole = true;
      return {};
    }
    // Whatever this save finds meanwhile, it looks again after a pause,
    // uncounted, until the save that has its entry is done with it.
    if (!step && !queued.unknown && is_taken(queued) && ++spent.taken_waits < most_taken_waits) {
      (void)::poll(nullptr, 0, taken_wait_ms);
      continue;
    }
    // The one decision: done, or a bound spent and the entry on no other
    // save's wall; else another try.
    const Next next = next_after(step);
    if (next == Next::done) return step;
    if (bound_reached(next, new_wall, spent) && may_end_unsaved(queued, spent)) return step;
    if (next == Next::start_over) spent.stale_last_ms = spent.stale_this_run_ms = 0;
    if (next == Next::wait_for_name && !wait_out_stale_name(queued, spent)) return cancelled();
  }
}

// One try of a save, step by step: the entry and the old wall looked up,
// the wall held and locked, the new wall made beside it, filled, flushed,
// and given the wall's name.

// After the exchange: the new wall went in and the locked wall came out
// unchanged, else the names go back, so that another program's change stays
// (doc/save.md, "The exchange and the swap back").
Step check_or_swap_back(Try &attempt, const Copied &copy) {
  // In a directory that others may write, another program may have put a
  // file of its own under the hidden name just before: that file must not
  // pass for the new wall, nor the old wall be removed for it.
  const bool ours_in = went_in(attempt.new_wall_file);
  Step came_out = ours_in
                      ? check_swapped_out(attempt.wall, attempt.new_wall_file.temp, copy)
                      : failed_by(Cause::changed, failure("cannot replace", attempt.wall.place.path,
                                                          "another program moved the new wall"));
  if (came_out) {
    remove_swapped_out(attempt.new_wall_file);  // before the flush: the directory keeps no trace
    return {};
  }
  attempt.outcome.put_back = swap_back(attempt.new_wall_file);
  if (!attempt.outcome.put_back) {
    if (ours_in) return {};
    came_out.cause = Cause::fault;  // the entry is on no wall: no try starts over
  }
  return came_out;
}

// The new wall takes the old one's name, after a last look that the old
// wall is as it was when locked.
Step replace_wall(Try &attempt, TimesSeen &seen) {
  // The old wall's bytes begin in the new one behind the entries'.
  const Copied copy{attempt.new_wall_file.fd.get(), attempt.entries_bytes};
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

// The try's end where the group save ended it (END), with what it reached.
std::optional<Step> ended_by_group(const GroupEnd &end, Try &attempt) {
  if (!end.ended) return std::nullopt;
  if (end.whole) attempt.outcome.whole = true;
  if (!end.durable) attempt.outcome.durable = end.durable;
  return end.step;
}

// 6. Fills the new file: the entries' bytes, newest first, then the old
// wall's; 7. flushes it: on disk before the name points at it, or a power
// cut could leave the wall's name on a file whose data never got there.
Status fill_new(Try &attempt, const char *entry, const std::string &key) {
  const HeldWall &wall = attempt.wall;
  attempt.outcome.whole = false;
  Status step =
      append_entries(attempt.new_wall_file, attempt.group,
                     {attempt.entry.get(), attempt.entry_seen, entry}, key, attempt.entries_bytes);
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
  bool saved = false;
  if (step)
    step = wait_for_wall(wall, {attempt.entry.get(), attempt.entry_seen, entry}, so_far.waits,
                         so_far.queued, saved);
  if (step && saved) {
    attempt.outcome.whole = true;
    return Step{};
  }
  if (step) step = check_locked(wall, path, so_far.times);
  if (!step) return step;
  return std::nullopt;
}

// 3. Clears leftovers, under the lock, when no other save renames here; the
// directory unread where others may plant names (TRUSTED; doc/save.md, step 3).
void clear_leftovers(const HeldWall &wall, bool trusted) {
  remove_leftovers(wall.place, wall.opened.get(), wall.seen,
                   trusted || !may_block_for_lock(wall.opened.get()));
}

// 4. Makes the new file beside the wall; 5. keeps who may use the wall (a
// new wall: the entry's owner and bits).
Step make_new_wall(Try &attempt, bool new_wall) {
  const HeldWall &wall = attempt.wall;
  Step step = create_beside(attempt.new_wall_file);
  const struct stat &attributes_from = new_wall ? attempt.entry_seen : wall.seen;
  if (step)
    step = keep_attributes(wall.place, wall.opened.get(), attributes_from,
                           attempt.new_wall_file.fd.get());
  return step;
}

// 6, 7. Fills and flushes the new file, with the entries that wait beside
// the wall, in this one rewrite, and the group's record written.
Step fill_with_group(Try &attempt, const char *entry, const std::string &key) {
  const HeldWall &wall = attempt.wall;
  if (wall.opened) take_waiting(attempt.group, wall.opened.get(), wall.seen, attempt.entry_seen);
  Step step = fill_new(attempt, entry, key);
  if (!step) return step;
  if (!record_or_give_back(attempt.group, attempt.new_wall_file.fd.get(), attempt.entry_seen)) {
    // The group's own step failed: the save goes on alone, in a new file
    // without its copies.
    step = rewind_all(attempt, entry);
    if (step) step = fill_new(attempt, entry, key);
  }
  return step;
}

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
  const int wall_fd = new_wall ? -1 : wall.opened.get();
  bool trusted = false;
  if (!new_wall) {
    if (std::optional<Step> ended = hold_and_lock(attempt, entry, path, so_far)) return *ended;
    trusted = only_writers_name_in(wall.place, wall_fd);
    clear_leftovers(wall, trusted);
  }
  // The group save, after the lock (where there is a wall): what a killed
  // save left beside it, and this save's own copy.
  if (std::optional<Step> ended =
          ended_by_group(after_lock(queued, wall.place, wall_fd, wall.seen, trusted), attempt))
    return *ended;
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

}  // namespace
