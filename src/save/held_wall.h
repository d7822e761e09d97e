// The old wall, held: opened, opened again for writing, locked, and then
// checked to be still the file its path names and unchanged until the rename;
// and the wait for its lock, where saves to one wall take turns.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/lock.h"
#include "platform/paths.h"
#include "save/queue.h"
#include "save/step.h"

// The wall's times over a save's tries; a pair seen again is a cache, not a change (doc/save.md).
struct TimesSeen {
  struct Times {
    dev_t dev;
    ino_t ino;
    timespec modified, changed;
  };
  std::vector<Times> all;
};

struct HeldWall {
  Place place;          // where the wall is, its links followed
  Fd opened;            // the old wall, none while there is no wall
  struct stat seen {};  // what the old wall was when looked at, once locked
  Fd reopened;          // the old wall again, once locked
};

// What the new wall holds of the old one: its bytes, from AT in FD.
struct Copied {
  int fd;
  off_t at;
};

// Opens the wall at WALL.place (none: WALL.opened closed); refuses a non-regular one or ENTRY's.
Step open_wall(HeldWall &wall, const struct stat &entry, const std::string &entry_path);
// Opens the old wall again for writing, which its lock wants, once it is known to be writable.
Step open_to_lock(HeldWall &wall);
// Whether the wall's name still names the held file at a quick look, for a save waiting to lock.
bool looks_still_named(const HeldWall &wall);
// Once locked: checks that PATH, looked up again, names the locked file, writable; notes SEEN.
Step check_locked(HeldWall &wall, const std::string &path, TimesSeen &seen);
// Right before the replace: whether the wall's name names the held wall as locked (COPY, SEEN).
Step check_unchanged(const HeldWall &wall, const Copied &copy, TimesSeen &seen);
// After an exchange of names: whether what came out under HIDDEN is the held wall as locked.
Step check_swapped_out(const HeldWall &wall, const std::string &hidden, const Copied &copy);

// What the waits for the wall's lock saw over a save's tries: a new try waits on, same bounds.
struct LockWaits {
  long long started = -1;      // when the first wait began, on the monotonic clock
  long long reader_ms = 0;     // how long readers have held the lock, as seen
  Holder told = Holder::none;  // what the user has been told the save waits for
  // The flow's lines: it waits for a holder; the progress line again after a stop buried it.
  void (*tell_waiting_for)(Holder holder, const std::string &wall) = nullptr;
  void (*redraw_if_buried)(Holder told, const std::string &wall) = nullptr;
};

// Waits until this save holds the wall's lock or a holder put ENTRY (QUEUED) on it (SAVED).
Step wait_for_wall(const HeldWall &wall, const Entry &entry, LockWaits &so_far, Queued &queued,
                   bool &saved);
// Waits MS, or less where the user gives up (a give-up key, a stop signal): then true.
bool given_up_within(int ms);
