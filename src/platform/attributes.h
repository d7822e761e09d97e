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
