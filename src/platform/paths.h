// Which file a path names: symbolic links followed where the kernel would
// follow them, a file's kind checked once, and the directory a file is in.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/status.h"

// A file's place: its path with every symbolic link followed, and the
// directory that holds its name, open, in which every step works.
struct Place {
  std::string path;      // the file's own path, its symbolic links followed
  std::string dir_path;  // the directory it is in
  std::string name;      // its name there
  Fd directory;          // that directory
  int unreadable = 0;    // why the directory could not be opened for reading, if so
};

// Opens PATH for reading when it is a regular file, and tells its kind,
// size and attributes in ST. The one place that decides a file's kind before
// it is read: the open does not wait (a FIFO or a device cannot hold it up),
// and anything but a regular file is refused. FLAGS are added to the open's.
Status open_regular(const char *path, int flags, Fd &fd, struct stat &st);
// Removes PATH; a file that is not there counts as removed.
Status delete_file(const char *path);

// Follows the symbolic links at PATH to the name that is really meant, and
// refuses a link in a shared sticky directory that neither this user nor
// the directory's owner made.
Status resolve_links(const std::string &path, std::string &real);
// Finds PATH's place and opens its directory; a directory that may be
// written but not read (a drop box) is opened all the same, as unreadable.
// Refuses a directory whose names cannot be removed (append-only).
Status find_place(const std::string &path, Place &place);
// Makes the names in PLACE's directory durable.
Status flush_directory(const Place &place);
// The names in PLACE's directory; none where it cannot be read.
std::vector<std::string> read_names(const Place &place);
// The names in the directory DIRECTORY, open for reading; none where it cannot be read.
std::vector<std::string> read_names(int directory);

// Whether ERR, from a rename given flags, means the file system cannot do
// what they ask: EINVAL (rename(2)), ENOSYS (no such call), ENOTSUP (FUSE, NFS).
bool rename_flags_unsupported(int err);
// Renames FROM to TO in the directory DIR, never over a file at TO (EEXIST
// then): 0 or an errno, ENOTSUP where the file system cannot refuse so.
int rename_no_replace(int dir, const char *from, const char *to);
// As rename_no_replace, but where the file system cannot refuse, looks at TO
// first: only a file named TO in between is replaced.
int rename_if_free(int dir, const char *from, const char *to);

// Whether A and B are one file.
bool same_file(const struct stat &a, const struct stat &b);
#ifdef __linux__
// The path by which the open file FD can be opened again, or linked.
std::string proc_path(int fd);
#endif
