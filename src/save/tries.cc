#include "save/tries.h"

#include <errno.h>
#include <sys/types.h>

#include <algorithm>
#include <optional>

#include "save/give_up.h"

namespace {

// A save starts over when another save replaced the wall while it waited
// (each time, that other save is done), or when what it looked at changed
// otherwise, or a shared file system's server forgot a file. Only tries that
// found the wall that the try before found count against this bound, for a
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

// What comes after a try.
enum class Next { done, give_up, start_over, wait_for_name };

Next next_after(const Step &step) {
  if (step) return Next::done;
  switch (step.found) {
    case Found::replaced:
    case Found::changed:
      return Next::start_over;
    case Found::stale_name:
      return Next::wait_for_name;
    case Found::uncertain:
      return Next::give_up;
    case Found::fault:
      break;
  }
  // A shared file system's server may forget a file that a client still
  // holds: a fresh look-up finds it again.
  return step.error == ESTALE ? Next::start_over : Next::give_up;
}

// The waits for a shared file system's client that still holds the name of
// a wall that another client replaced (a second or more, on GlusterFS).
struct StaleWaits {
  int last_ms = 0;      // the latest wait
  int this_run_ms = 0;  // waited since a try last found the name good
  int all_ms = 0;       // waited over the whole save
};

// Which file a try found under the wall's name, if any.
struct WallFound {
  bool there = false;
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const WallFound &) const = default;
};

WallFound wall_found(const Try &attempt) {
  if (!attempt.wall.old) return {};
  return {true, attempt.wall.seen.st_dev, attempt.wall.seen.st_ino};
}

// The next wait: a little longer each time, after the first second.
int next_wait_ms(const StaleWaits &waits) {
  if (waits.this_run_ms < stepped_stale_waits_ms) return stale_step_ms;
  return std::clamp(2 * waits.last_ms, 10, longest_stale_wait_ms);
}

}  // namespace

Step save_with_tries(const char *entry, const std::string &path, TryOutcome &outcome) {
  SoFar so_far;
  StaleWaits stale;
  std::optional<WallFound> before;  // what the try before found
  for (int still_tries = 0;;) {
    Try attempt;  // each try looks the wall up afresh, and lets its lock go as it ends
    Step step = save_once(entry, path, attempt, so_far);
    outcome = attempt.outcome;
    const WallFound found_now = wall_found(attempt);
    const bool moved = before && *before != found_now;
    before = found_now;
    switch (next_after(step)) {
      case Next::done:
      case Next::give_up:
        return step;
      case Next::start_over:
        if (!moved && ++still_tries == most_tries) return step;
        stale.last_ms = stale.this_run_ms = 0;
        break;
      case Next::wait_for_name:
        // A name still stale after all the waits is not tried again.
        if (stale.all_ms >= most_stale_waits_ms) return step;
        stale.last_ms = next_wait_ms(stale);
        if (given_up_within(stale.last_ms)) return cancelled();
        stale.this_run_ms += stale.last_ms;
        stale.all_ms += stale.last_ms;
        break;
    }
  }
}
