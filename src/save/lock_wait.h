// The wait for the old wall's lock: saves to one wall take turns.
#pragma once

#include "platform/lock.h"
#include "save/held_wall.h"
#include "save/queue.h"
#include "save/step.h"

// What the waits for the wall's lock have seen over all of a save's tries:
// a save that starts over waits on, for the same bounds.
struct LockWaits {
  long long started = -1;      // when the first wait began, on the monotonic clock
  long long reader_ms = 0;     // how long readers have held the lock, as seen
  Holder told = Holder::none;  // what the user has been told the save waits for
};

// Waits until the wall is locked for this save, or until a save that holds
// it has put ENTRY, which waits beside the wall as QUEUED, on it (then
// QUEUED says saved): in the kernel where that is safe, else by trying
// again and again. Gives up on the user's give-up key
// or a stop, and on a reader that holds on too long; finds the wall replaced
// where its name no longer names the file it waits for (a lock on a
// replaced wall may never be granted: seen on CephFS). SO_FAR is the
// save's, over all its tries.
Step wait_for_wall(const HeldWall &wall, const Entry &entry, LockWaits &so_far, Queued &queued);
