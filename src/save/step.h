// How a step of a save ended: a status, and why it failed, from which the
// tries alone decide whether to start over.
#pragma once

#include <errno.h>

#include <utility>

#include "platform/status.h"

// Why a step failed.
enum class Cause {
  fault,       // what its reason says, and nothing more
  replaced,    // the wall's name names another file now: a fresh look-up finds it
  changed,     // what it looked at is no longer as it was: a fresh look-up may do
  stale_name,  // a shared file system's client still holds a replaced wall's name
  uncertain,   // the new wall may have taken its name already: never tried again
};

struct [[nodiscard]] Step : Status {
  Cause cause = Cause::fault;
  Step() = default;
  Step(Status status, Cause cause = Cause::fault) : Status(std::move(status)), cause(cause) {}
};

// STATUS, a failure, with its cause WHY.
inline Step failed_by(Cause why, Status status) {
  status.ok = false;
  return {std::move(status), why};
}

// A save given up before it wrote anything: as if Quit had been chosen.
inline Step cancelled() {
  Status step = failure("cancelled");
  step.error = ECANCELED;
  return step;
}
// Whether STEP is a save given up so.
inline bool is_cancelled(const Status &step) {
  return !step && step.error == ECANCELED;
}
