// Which file a path names: symbolic links followed where the kernel would
// follow them, a file's kind checked once, and the directory a file is in.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/status.h"

// A file's place: its path, links followed, and the directory with its name, open, for each step.
struct Place {
  std::string path;      // the file's own path, its symbolic links followed
  std::string dir_path;  // the directory it is in
  std::string name;      // its name there
  Fd directory;          // that directory
  int unreadable = 0;    // why the directory could not be opened for reading, if so
};

// Opens PATH, FLAGS added, to read if it is a regular file, without waiting; ST tells what it is.
Status open_regular(const char *path, int flags, Fd &fd, struct stat &st);
// Removes PATH; a file that is not there counts as removed.
Status delete_file(const char *path);

// Follows PATH's links into REAL; refuses, in a sticky directory, one by neither us nor its owner.
Status resolve_links(const std::string &path, std::string &real);
// Finds PATH's place and opens its directory, also one not readable; refuses an append-only one.
Status find_place(const std::string &path, Place &place);
// Makes the names in PLACE's directory durable.
Status flush_directory(const Place &place);
// The names in PLACE's directory; none where it cannot be read.
std::vector<std::string> read_names(const Place &place);
// The names in the directory DIRECTORY, open for reading; none where it cannot be read.
std::vector<std::string> read_names(int directory);

// Whether ERR, from a rename given flags, means the file system cannot do what they ask.
bool rename_flags_unsupported(int err);
// Renames FROM to TO in DIR, never over a file (EEXIST); ENOTSUP where it cannot refuse; else 0.
int rename_no_replace(int dir, const char *from, const char *to);
// As rename_no_replace, else looks at TO first: only a file named TO in between is replaced.
int rename_if_free(int dir, const char *from, const char *to);

// Whether A and B are one file.
bool same_file(const struct stat &a, const struct stat &b);
#ifdef __linux__
// The path by which the open file FD can be opened again, or linked.
std::string proc_path(int fd);
#endif
