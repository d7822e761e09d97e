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
// The start of every hidden name of the wall at PLACE: a dot, its name cut to leave ROOM, a tag.
std::string hidden_prefix(const Place &place, size_t room);
// SIZE random characters of random_characters.
std::string random_text(size_t size);

// The new file, made in PLACE's directory, which must stay open until discard() has been called.
struct NewFile {
  explicit NewFile(const Place &place) : place(place) {}
  NewFile(const NewFile &) = delete;
  NewFile &operator=(const NewFile &) = delete;
  const Place &place;  // the wall's place: the new file is made in its directory
  Fd fd;
  std::string temp;  // its hidden name in the directory, while it has one
};

// Removes the new file's hidden name, if it still has one: at the end of each try.
void discard(NewFile &file);
// With the wall's lock held: removes killed saves' leftovers of WALL_FD (WALL) beside it in PLACE.
void remove_leftovers(const Place &place, int wall_fd, const struct stat &wall, bool every_name);
// Creates the new file, unnamed where it can, and locks it: no other save takes it for a leftover.
Status create_beside(NewFile &file);
// Appends all of IN (ST, NAME) to the new file; fails when IN ends short of ST's size.
Status append_to(NewFile &file, int in, const struct stat &st, const std::string &name);
// Makes the new file's bytes durable.
Status flush_new(const NewFile &file);
// Gives an unnamed new file its hidden name, for the rename.
Status name_hidden(NewFile &file);
// Gives the new file the wall's name where there is no wall, never over one (then: replaced).
Step take_name(NewFile &file);
// Gives the hidden new file the wall's name in one step, by an exchange (SWAPPED) where it can.
Step replace_with(NewFile &file, bool &swapped);
// After an exchange: whether FILE went in under the wall's name, not a file put in its place.
bool went_in(const NewFile &file);
// After an exchange: removes what the hidden name holds, the old wall.
void remove_swapped_out(NewFile &file);
// After an exchange: exchanges the names back, removing the new file under its hidden name.
Status swap_back(NewFile &file);
