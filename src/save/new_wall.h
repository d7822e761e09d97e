// The new wall, made beside the old one in the wall's directory: unnamed or
// under a hidden name until it takes the wall's name, and the leftovers of
// a save that was killed found and removed.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/paths.h"
#include "save/step.h"

// The letters of the random part of a hidden name.
inline constexpr std::string_view random_characters = "0123456789abcdefghijklmnopqrstuvwxyz";
// The beginning of every hidden name of the wall at PLACE: a dot, the wall's
// name cut so that ROOM more characters fit in a name, and a tag.
std::string hidden_prefix(const Place &place, size_t room);
// SIZE random characters of random_characters.
std::string random_text(size_t size);

// The new file, made in PLACE's directory, which must stay open until
// discard() has been called.
struct NewFile {
  explicit NewFile(const Place &place) : place(place) {}
  NewFile(const NewFile &) = delete;
  NewFile &operator=(const NewFile &) = delete;
  const Place &place;  // the wall's place: the new file is made in its directory
  Fd fd;
  std::string temp;  // its hidden name in the directory, while it has one
};

// Removes the new file's hidden name, if it still has one: whatever has not
// taken the wall's name by the end of a try.
void discard(NewFile &file);
// Removes what killed saves left in PLACE's directory under a hidden name of
// this wall, whose lock no live save holds, made by one who may write the
// wall (WALL_FD, WALL); never the held wall itself. Looks at EVERY_NAME in
// the directory, else only at the name that an unnamed new file gets first.
// Call only while holding the wall's lock.
void remove_leftovers(const Place &place, int wall_fd, const struct stat &wall, bool every_name);
// Creates the new file, unnamed where the system allows it, and locks it, so
// that no other save takes it for a leftover.
Status create_beside(NewFile &file);
// Appends all of IN, which ST describes and NAME names, to the new file;
// fails when IN ends short of ST's size.
Status append_to(NewFile &file, int in, const struct stat &st, const std::string &name);
// Makes the new file's bytes durable.
Status flush_new(const NewFile &file);
// Gives an unnamed new file its hidden name, for the rename.
Status name_hidden(NewFile &file);
// Gives the new file the wall's name where there is no wall, never over one:
// finds the wall replaced when one appeared meanwhile.
Step take_name(NewFile &file);
// Gives the hidden new file the wall's name in one step; a failure is
// uncertain, never to be tried again. Where the file system can, the two names are
// exchanged (SWAPPED): the hidden name then holds what the wall's name held,
// to be looked at, and removed or put back. Elsewhere a rename.
Step replace_with(NewFile &file, bool &swapped);
// After an exchange: whether FILE went in under the wall's name (it is there,
// or was replaced or removed there since), and not a file that another
// program put under the hidden name in the instant before, FILE kept aside.
bool went_in(const NewFile &file);
// After an exchange: removes what the hidden name holds, the old wall.
void remove_swapped_out(NewFile &file);
// After an exchange: exchanges the names back, so that what the wall's name
// held has it again and the new file its hidden name (removed as it goes).
Status swap_back(NewFile &file);
