// The wait for the old wall's lock: saves to one wall take turns.
#pragma once

#include "save/held_wall.h"
#include "save/queue.h"
#include "save/step.h"

// Waits until the wall is locked for this save, or until a save that holds
// it has put ENTRY, which waits beside the wall as QUEUED, on it (then
// QUEUED says saved): in the kernel where that is safe, else by trying
// again and again. Gives up on the user's give-up key
// or a stop, and on a reader that holds on too long; finds the wall replaced
// where its name no longer names the file it waits for (a lock on a
// replaced wall may never be granted: seen on CephFS).
Step wait_for_wall(const HeldWall &wall, const Entry &entry, Queued &queued);
