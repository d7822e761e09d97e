/*
 * Marks a give-up as a failed step whose error is ECANCELED, the number that later tells it from
 * other failures, and watches for one during waits.
 */
#include "save/give_up.h"

#include <errno.h>

#include "platform/clock.h"
#include "platform/keys.h"
#include "platform/signals.h"

namespace {

// The keys that give up at the menu give up a wait too.
bool gives_up(int key) {
  return key == 'q' || key == 'Q' || key == escape || key == ctrl_c;
}

}  // namespace

Step cancelled() {
  Status step = failure("cancelled");
  step.error = ECANCELED;
  return step;
}

bool is_cancelled(const Status &step) {
  return !step && step.error == ECANCELED;
}

bool given_up_within(int ms) {
  const long long end = monotonic_ms() + ms;
  // Other keys use up the same deadline rather than restart it; an MS of 0 still looks once.
  for (long long left = ms; left >= 0; left = end - monotonic_ms()) {
    const int key = key_within(static_cast<int>(left));
    if (stop_requested() || gives_up(key)) return true;
    if (key == no_key) return false;
  }
  return false;
}
