// Saves that queue on one wall, saved together: a saver that finds the wall
// locked leaves a copy of its entry beside the wall, and the save that holds
// the lock takes every live copy into its one rewrite. doc/group-save.md
// tells why no entry can be lost or put on twice.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/status.h"
#include "save/new_wall.h"

// A save's place in the queue, over all its tries. Going away, it takes its
// copy back where it still waits, and removes its name once saved.
struct Queued {
  Queued();
  ~Queued();
  Queued(const Queued &) = delete;
  Queued &operator=(const Queued &) = delete;
  std::string key;         // when the save was asked for, then random letters
  Fd copy;                 // its copy beside the wall, locked while it lives; none: not queued
  Fd directory;            // the directory the copy is in
  std::string prefix;      // the hidden names' beginning there
  bool tried = false;      // a copy was made, or could not be: made once
  bool wants_out = false;  // given up once its copy was taken
  bool unknown = false;    // taken by a killed save, and whether it is on the wall cannot be told
  // Its copy's name as last found: a save that finds a name taken gives it
  // another (a look that only finds it keeps it here).
  mutable std::string name;
};

// A saver's own entry: open, and as it was when looked at.
struct Entry {
  int fd;
  const struct stat &seen;
  const char *name;  // for the reasons
};

// Whether saves to the wall at PLACE, open as WALL, may queue: on a local
// file system whose directory can be read, where every name and lock
// beside the wall is exact, and only those who may write the wall may
// make a name there.
bool may_queue(const Place &place, int wall);
// Whether the names beside the wall at PLACE, open as WALL, may be looked
// at: only those who may write the wall may make a name there.
bool trusts_queue(const Place &place, int wall);
// Leaves a copy of ENTRY beside the wall at PLACE, readable by whoever may
// read the wall WALL_FD (WALL); locked, then named in one step.
Status join_queue(const Place &place, const Entry &entry, int wall_fd, const struct stat &wall,
                  Queued &queued);
// Whether the save's entry waits in no queue now, so that the save may end
// with it on no wall: never queued, gone, or its copy taken back now.
bool take_out_of_queue(Queued &queued);
// Whether the user's give-up ends the save now, as take_out_of_queue; else
// notes it, for the save to honour once its copy is given back.
bool ask_out_of_queue(Queued &queued);

// The copies that the save which holds the lock has taken. Going away
// before they are on the wall, it gives them back to their waiters.
struct Group {
  struct Taken {
    std::string bytes;  // the entry, as read once taken
    std::string key;
  };
  explicit Group(const Place &place) : place(place) {}
  ~Group();
  Group(const Group &) = delete;
  Group &operator=(const Group &) = delete;
  const Place &place;
  std::vector<Taken> taken;  // in the order they were asked for
  std::string id;            // the group's name in the names of its copies and record
  std::string record;        // the record's name, once made
  Fd record_fd;              // the record, locked while this save lives
  bool replaced = false;     // the new wall has the wall's name
};

// What the settling of a killed save's group did.
struct Settled {
  Status flushed;  // the directory's flush, which copies found on the wall needed
  Status kept;     // that a group on the wall whose copies stay is marked so
};
// With the wall's lock held, WALL (open as WALL_FD) as locked: settles what
// a killed save left: the copies it had taken are saved where the wall
// begins with its record's bytes or a mark says so, else given back; the
// copies of waiters that are gone are removed. A save whose settling was
// not kept must not change the wall: the group is on it, its copies not
// all told, and only the wall's beginning says so.
Settled settle_queue(const Place &place, int wall_fd, const struct stat &wall);
// With the wall locked, for reading at least (WALL_FD, WALL, its name still
// its own): settles QUEUED's copy alone where a killed save had taken it, as
// settle_queue would, but for the names of others. Where other saves may
// have put entries on top unsettled (EVERY_SAVE_SETTLES false) and the
// wall no longer begins with the group's, notes that it cannot be told.
Settled settle_own(Queued &queued, const Place &place, int wall_fd, const struct stat &wall,
                   bool every_save_settles);
// With the wall's lock held: makes GROUP's record, locked, and takes the
// live waiting copies into GROUP, beside the saver's own entry OWN; takes
// none where any of that cannot be done.
void take_queue(Group &group, int wall_fd, const struct stat &wall, const struct stat &own);
// Gives GROUP's copies back to their waiters and removes its record: the
// save goes on alone.
void give_back(Group &group);
// The bytes of GROUP's entries and the saver's own, OWN.
off_t entries_size(const Group &group, const struct stat &own);
// Appends GROUP's entries and the saver's own (ENTRY, OWN, in the file NAME,
// asked for as KEY), newest first, to FILE.
Status append_entries(NewFile &file, const Group &group, int entry, const struct stat &own,
                      const char *name, const std::string &key);
// Records, before the replace, that GROUP's copies are on the wall once the
// wall begins with the SIZE bytes of entries that NEW_FILE begins with: the
// bytes in the record, then their size in its name.
Status write_record(Group &group, int new_file, off_t size);
// Once GROUP's new wall has the wall's name and the directory is flushed:
// tells every waiter of it that its entry is saved, and removes the record.
void release_group(Group &group);

// The group save's points, where a try or a lock wait meets it.

// Where a try stands after one of them: going on, or ENDED with STEP, the
// entry on the wall where WHOLE, and DURABLE the flush that needed.
struct GroupEnd {
  bool ended = false;
  Step step;
  bool whole = false;
  Status durable;
};
// Whether another save has put QUEUED's entry on the wall.
bool is_saved(const Queued &queued);
// Whether another save has QUEUED's copy now, and may yet put it on.
bool is_taken(const Queued &queued);
// In the lock wait: queues ENTRY once beside the wall at PLACE (WALL_FD, as
// WALL) where it may; true once saved; STEP fails where the wait must end.
bool look_at_queue(const Place &place, const Entry &entry, int wall_fd, const struct stat &wall,
                   Queued &queued, Step &step);
// After the lock (TRUSTED: trusts_queue): settles what a killed save left,
// takes this save's own copy back or finds it saved, lets the queue fill.
GroupEnd after_lock(Queued &queued, const Place &place, int wall_fd, const struct stat &wall,
                    bool trusted);
// Where no wall or lock is: finds QUEUED's copy saved, taken or taken back;
// SETTLED is the flush a settling needed.
GroupEnd own_copy_settled(Queued &queued, const Place &place, const Status &settled);
// When the try fills: takes the waiting copies into GROUP where saves to the
// wall (WALL_FD, as WALL) may queue, beside the saver's own entry OWN.
void take_waiting(Group &group, int wall_fd, const struct stat &wall, const struct stat &own);
// Once the new file NEW_FILE is filled: writes GROUP's record, else gives
// its copies back (false: the save refills alone).
bool record_or_give_back(Group &group, int new_file, const struct stat &own);
