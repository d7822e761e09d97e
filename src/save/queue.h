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
// Where a try stands after the group save's point: going on, or ended.
struct GroupEnd {
  bool ended = false;
  Step step;           // how the try ends, where it ends
  bool whole = false;  // the entry is on the wall
  Status durable;      // the flush that the entry's being on the wall needed
};

// The points where a try meets the group save: after the lock, when it fills, after the flush.

// After the lock, or where no wall is (WALL_FD -1): settles what killed saves left, and its own.
GroupEnd after_lock(Queued &queued, const Place &place, int wall_fd, const struct stat &wall,
                    bool trusted);
// With the wall's lock held: takes the live waiting copies into GROUP, beside the entry OWN.
void take_waiting(Group &group, int wall_fd, const struct stat &wall, const struct stat &own);
// Appends GROUP's entries and OWN (asked for as KEY), newest first, to FILE; SIZE their bytes.
Status append_entries(NewFile &file, const Group &group, const Entry &own, const std::string &key,
                      off_t &size);
// Once NEW_FILE is filled: records GROUP, else gives its copies back (false: refill alone).
bool record_or_give_back(Group &group, int new_file, const struct stat &own);
// Once GROUP's new wall has the wall's name and the directory is flushed: tells its waiters.
void release_group(Group &group);

// Where a waiter meets the group save: in the lock wait, and as it leaves.

// Queues ENTRY beside the wall once, where it may; true once saved; STEP fails to end the wait.
bool look_at_queue(const Place &place, const Entry &entry, int wall_fd, const struct stat &wall,
                   Queued &queued, Step &step);
// Whether another save has put QUEUED's entry on the wall and flushed it.
bool is_saved(const Queued &queued);
// Whether another save has QUEUED's copy now, and may yet put it on the wall.
bool is_taken(const Queued &queued);
// With the wall (WALL_FD, still named) read-locked: settles QUEUED's copy that a killed save took.
Status settle_own_copy(Queued &queued, const Place &place, int wall_fd);
// Whether the save's entry waits in no queue now: never queued, gone, or taken back now.
bool take_out_of_queue(Queued &queued);
// As take_out_of_queue, for a user who gives up; else notes it, for once the copy is back.
bool ask_out_of_queue(Queued &queued);

// With the wall's lock held (WALL_FD, WALL): settles every copy and record killed saves left.
Settled settle_queue(const Place &place, int wall_fd, const struct stat &wall);
