// How a step of a save ended: a status, and what the step found, from which
// the tries alone decide whether to start over.
#pragma once

#include <utility>

#include "platform/status.h"

// What a failed step found.
enum class Found {
  fault,       // what its reason says, and nothing more
  replaced,    // the wall's name names another file now: a fresh look-up finds it
  changed,     // what it looked at is no longer as it was: a fresh look-up may do
  stale_name,  // a shared file system's client still holds a replaced wall's name
  uncertain,   // the new wall may have taken its name already: never tried again
};

struct [[nodiscard]] Step : Status {
  Found found = Found::fault;
  Step() = default;
  Step(Status status, Found found = Found::fault) : Status(std::move(status)), found(found) {}
};

// STATUS, a failure, with what was found.
inline Step found(Found what, Status status) {
  status.ok = false;
  return {std::move(status), what};
}
