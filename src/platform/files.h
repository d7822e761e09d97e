// The file operations: the entry's first character, removing a file, and a
// save's steps on a new wall.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "platform/fd.h"
#include "platform/status.h"

inline constexpr int end_of_file = -1;
// The first character of the text file PATH, or end_of_file when the text is
// empty or PATH is not a regular file that can be read. Carriage returns are
// skipped and Ctrl-Z ends the text.
int read_first_char(const char *path);

// Removes PATH; a file that is not there counts as removed.
Status delete_file(const char *path);

// A new wall in the making: a file of its own in the wall's directory, and
// the old wall, locked so that saves to one wall take turns, on every client
// of a shared file system. Whatever has not taken the wall's name is removed
// when it goes away, and the lock is let go.
struct NewWall {
  NewWall();
  ~NewWall();
  NewWall(const NewWall &) = delete;
  NewWall &operator=(const NewWall &) = delete;
  struct Parts;  // known only to the file operations
  std::unique_ptr<Parts> parts;
};

// Opens ENTRY and the wall at WALL, waits for the wall's lock (unless a stop
// signal comes), and creates the new wall's file with what says who may use
// the old wall (for a new wall, ENTRY's owner and bits). Refuses a wall that
// is not a regular file, has no write permission, or is ENTRY itself. Asks
// for another try (`again`) when the path no longer names the file it locked.
Status open_new_wall(const std::string &wall, const char *entry, NewWall &next);
// Writes the entry's bytes into the new wall, then the old wall's.
Status fill_new_wall(NewWall &next);
// Makes the new wall durable, then gives it the wall's name in one step: at
// no instant is there no wall. A symbolic link at the wall's path stays.
// Asks for another try when a new wall finds that a wall appeared meanwhile.
Status replace_wall(NewWall &next);
// Flushes the wall's directory, so that the new name survives a power cut.
Status flush_directory(const NewWall &next);

// Opens PATH for reading when it is a regular file, and tells its kind,
// size and attributes in ST. The one place that decides a file's kind before
// it is read: the open does not wait (a FIFO or a device cannot hold it up),
// and anything but a regular file is refused. FLAGS are added to the open's.
Status open_regular(const char *path, int flags, Fd &fd, struct stat &st);
