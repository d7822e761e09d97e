// The old wall, held: opened, opened again for writing, locked, and then
// checked to be still the file its path names and unchanged until the rename.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/status.h"

// The wall's times as a save has seen them, over all its tries. A shared
// file system's client may give its own cached times one moment and the
// server's the next, although nobody changed the wall (GlusterFS did, after
// its brick was away). A change sets the change time to the clock's, which no
// program can set back: times that go back to a pair seen before are such a
// report, not a change.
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
  Fd old;               // the old wall, none while there is no wall
  struct stat seen {};  // what the old wall was when looked at, once locked
  Fd reopened;          // the old wall again, once locked
};

// Opens the wall at WALL.place, which find_place looked up; a wall that is
// not there leaves WALL.old closed. Refuses a wall that is not a regular
// file or is the file ENTRY describes. Asks to start over after a wait when
// a shared file system's client still holds a replaced wall's name.
Status open_wall(HeldWall &wall, const struct stat &entry, const std::string &entry_path);
// Opens the old wall again for writing, which its lock wants, once it is
// known to be writable.
Status open_to_lock(HeldWall &wall);
// Whether the wall's name still names the held file, as far as a quick look
// tells: for a save that waits for its lock.
bool still_named(const HeldWall &wall);
// Once the wall is locked: makes sure that PATH, looked up again, still
// names the locked file in the same directory, and that it still may be
// written. Asks to start over where it does not. Notes the wall's times in
// SEEN.
Status check_locked(HeldWall &wall, const std::string &path, TimesSeen &seen);
// Whether the held wall is still as it was when locked, looked at by NAME in
// its directory: right before the replace the wall's own name; after an
// exchange (SWAPPED) the hidden name that then holds what the wall's name
// held, whose change time is the exchange's. The same file and size, nothing
// beyond its end, and the same modification time, or else the same bytes as
// COPY holds from COPY_AT. Asks to start over when only the times moved, to
// a pair not in SEEN (noted there then).
Status check_unchanged(const HeldWall &wall, const std::string &name, bool swapped, int copy,
                       off_t copy_at, TimesSeen &seen);
