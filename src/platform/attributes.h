// Who may use a file: owner, group, permission bits, ACL and extended
// attributes, handed on to the file that replaces it. The only user of
// libacl and libattr.
#pragma once

#include <sys/stat.h>

#include "platform/paths.h"
#include "platform/status.h"

// Gives the new file TO, in PLACE's directory, what says who may use the old
// file FROM_FD, which FROM describes; where there is none (FROM_FD -1), FROM's
// owner and bits, and the directory's group where the directory hands its
// group down. Fails only where something would be lost.
Status keep_attributes(const Place &place, int from_fd, const struct stat &from, int to);
// Whether the user UID may write the file FD, which ST describes, by its
// owner, mode, the user's groups and its ACL; root may where a write bit is
// set. A user the system cannot name counts by owner and other only.
bool may_write(uid_t uid, int fd, const struct stat &st);
// Whether every user who may create a file in the directory DIR may also
// write the file FD (ST); where anything leaves doubt, not.
bool only_writers_create(int dir, int fd, const struct stat &st);
// Whether only those who may write the file FD may make a name in PLACE's directory, as it is now.
bool only_writers_name_in(const Place &place, int fd);
// Lets those read TO, a file of this user's, who may read FROM (FROM_ST)
// and no one more; TO's owner may read and write it.
Status share_reading(int from, const struct stat &from_st, int to);
