#include "save/tries.h"

#include <errno.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "save/give_up.h"

namespace {

// A save starts over when another save replaced the wall while it waited
// (each time, that other save is done), or when what it looked at changed
// otherwise, or a shared file system's server forgot a file. Only tries that
// found a wall that an earlier try found count against this bound, for a
// run that something keeps upsetting: a wall that other saves keep
// replacing is no fault. The tries after a stale name have their own
// bound, in time.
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
  // of a wall that another client replaced (a second or more, on GlusterFS).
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
bool may_end_now(Queued &queued, Spent &spent) {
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

}  // namespace

Step save_with_tries(const char *entry, const std::string &path, TryOutcome &outcome) {
  SaveState so_far;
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
    // Whatever this save finds meanwhile, it looks again after a pause,
    // uncounted, until the save that has its entry is done with it.
    if (!step && !queued.unknown && queue_state(queued) == QueueState::taken &&
        ++spent.taken_waits < most_taken_waits) {
      (void)::poll(nullptr, 0, taken_wait_ms);
      continue;
    }
    // The one decision: done, or a bound spent and the entry on no other
    // save's wall; else another try.
    const Next next = next_after(step);
    if (next == Next::done) return step;
    if (bound_reached(next, new_wall, spent) && may_end_now(queued, spent)) return step;
    if (next == Next::start_over) spent.stale_last_ms = spent.stale_this_run_ms = 0;
    if (next == Next::wait_for_name && !wait_out_stale_name(queued, spent)) return cancelled();
  }
}
