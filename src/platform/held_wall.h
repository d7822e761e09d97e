// The old wall, held: opened, opened again for writing, locked, and then
// checked to be still the file its path names and unchanged until the rename.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/status.h"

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
// written. Asks to start over where it does not.
Status check_locked(HeldWall &wall, const std::string &path);
// Whether the held wall is still as it was when locked, right before the
// rename: named the same, same size and modification time, nothing beyond
// its end. Asks to start over when only its change time moved.
Status check_unchanged(const HeldWall &wall);
