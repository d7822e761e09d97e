// One try of a save, step by step: the entry and the old wall looked up,
// the wall held and locked, the new wall made beside it, filled, flushed,
// and given the wall's name.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/fd.h"
#include "save/held_wall.h"
#include "save/lock_wait.h"
#include "save/new_wall.h"
#include "save/queue.h"
#include "save/step.h"

// What a try got to, for the lines that tell it.
struct TryOutcome {
  bool whole = false;  // the new wall is whole: what follows replaces the wall
  Status durable;      // whether the new name survives a power cut
  Status put_back;     // whether what came out of an exchange got the name back
};

// What one try works on. The new file is made in the held wall's
// directory; ~Try removes its hidden name before any member closes, and the
// entries it took go back to their waiters before the wall lets its lock go.
struct Try {
  Try() : new_wall_file(wall.place), group(wall.place) {}
  ~Try();
  Try(const Try &) = delete;
  Try &operator=(const Try &) = delete;
  Fd entry;
  struct stat entry_seen {};
  HeldWall wall;
  NewFile new_wall_file;
  Group group;  // after the wall: gone while its lock is held
  TryOutcome outcome;
};

// What a save carries from one try to the next.
struct SaveState {
  TimesSeen times;
  LockWaits waits;
  Queued queued;  // its place among the entries that wait beside the wall
};

// One try of a save of the entry in the file ENTRY to the wall at PATH,
// with the entries waiting beside it. A step that fails leaves the wall
// exactly as it was, and says what it found.
Step save_once(const char *entry, const std::string &path, Try &attempt, SaveState &so_far);
