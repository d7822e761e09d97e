// Who may use a file: owner, group, permission bits, ACL and extended
// attributes, handed on to the file that replaces it. The only user of
// libacl and libattr.
#pragma once

#include <sys/stat.h>

#include "platform/paths.h"
#include "platform/status.h"

// Gives the new TO, in PLACE's directory, who may use FROM_FD (FROM); fails only on a loss.
Status keep_attributes(const Place &place, int from_fd, const struct stat &from, int to);
// Whether user UID may write FD (ST) by owner, mode, groups and ACL; root if a write bit is set.
bool may_write(uid_t uid, int fd, const struct stat &st);
// Whether all who may create a file in directory DIR may also write FD (ST); in doubt, false.
bool only_writers_create(int dir, int fd, const struct stat &st);
// Whether only those who may write FD may make a name in PLACE's directory, as it is now.
bool only_writers_name_in(const Place &place, int fd);
// Lets just those who may read FROM (FROM_ST) read TO, this user's; TO's owner may read and write.
Status share_reading(int from, const struct stat &from_st, int to);
