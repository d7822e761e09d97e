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

// The wall's times as a save has seen them, over all its tries: times that
// go back to a pair seen before are a client's cache, not a change
// (doc/save.md, "Stale names and starting over").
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

// Opens the wall at WALL.place, which find_place looked up; a wall that is
// not there leaves WALL.opened closed. Refuses a wall that is not a regular
// file or is the file ENTRY describes. Finds a stale name where a shared
// file system's client still holds a replaced wall's name.
Step open_wall(HeldWall &wall, const struct stat &entry, const std::string &entry_path);
// Opens the old wall again for writing, which its lock wants, once it is
// known to be writable.
Step open_to_lock(HeldWall &wall);
// Whether the wall's name still names the held file, as far as a quick look
// tells: for a save that waits for its lock.
bool looks_still_named(const HeldWall &wall);
// Once the wall is locked: makes sure that PATH, looked up again, still
// names the locked file in the same directory, and that it still may be
// written. Notes the wall's times in SEEN.
Step check_locked(HeldWall &wall, const std::string &path, TimesSeen &seen);
// Right before the replace: whether the wall's name still names the held
// wall, as it was when locked: the same file and size, nothing beyond its
// end, and the same times, or else the same bytes as COPY holds. Times that
// alone moved, to a pair not in SEEN (noted there then), are a change.
Step check_unchanged(const HeldWall &wall, const Copied &copy, TimesSeen &seen);
// After an exchange of names: whether what came out under HIDDEN is the
// held wall as it was when locked. Its change time is the exchange's, so who
// may use it is looked at in its place.
Step check_swapped_out(const HeldWall &wall, const std::string &hidden, const Copied &copy);

// What the waits for the wall's lock have seen over all of a save's tries:
// a save that starts over waits on, for the same bounds.
struct LockWaits {
  long long started = -1;      // when the first wait began, on the monotonic clock
  long long reader_ms = 0;     // how long readers have held the lock, as seen
  Holder told = Holder::none;  // what the user has been told the save waits for
  // The flow's lines for the wait: that it waits for a holder of the wall,
  // and the progress line again after a job-control stop buried it.
  void (*tell_waiting_for)(Holder holder, const std::string &wall) = nullptr;
  void (*redraw_if_buried)(Holder told, const std::string &wall) = nullptr;
};

// Waits until the wall is locked for this save, or until a save that holds
// it has put ENTRY, which waits beside the wall as QUEUED, on it (then
// SAVED, unlocked): in the kernel where that is safe, else by trying
// again and again. Gives up on the user's give-up key
// or a stop, and on a reader that holds on too long; finds the wall replaced
// where its name no longer names the file it waits for (whose lock may never
// come: doc/save.md). SO_FAR is the save's, over all its tries.
Step wait_for_wall(const HeldWall &wall, const Entry &entry, LockWaits &so_far, Queued &queued,
                   bool &saved);
// Waits MS, or less where the user gives up meanwhile (a give-up key, a
// stop signal): then true. Other keys are let go by.
bool given_up_within(int ms);
