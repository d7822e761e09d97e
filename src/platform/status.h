// Whether an operation worked and, when not, why, in words for the user, and
// whether a save may try again.
#pragma once

#include <string>
#include <string_view>

// What a save may do after a step failed.
enum class Retry {
  give_up,
  start_over,        // what the step found has changed: a fresh look-up may do
  after_stale_name,  // a server's client still holds a replaced file's name: wait, then start over
};

// What failed, on which file, and the system's error text.
struct [[nodiscard]] Status {
  bool ok = true;
  std::string reason;
  int error = 0;  // errno, where the system gave one
  Retry retry = Retry::give_up;
  explicit operator bool() const { return ok; }
};

// "cannot WHAT PATH: <strerror(err)>". A shared file system's server may
// forget a file that a client still holds (ESTALE): such a failure asks to
// start over, since a fresh look-up finds the file again.
Status failure(std::string_view what, std::string_view path, int err);
// A failure the system gave no error for, told by REASON alone.
Status failure(std::string reason);
// STEP, which found that what it looked at has changed, as a reason to start over.
Status start_over(Status step);
