// The lines a save writes while it waits: what it waits for, over the
// progress line, which then begins again below it, so that a script that
// looks for the outcome line still finds it whole; so it does after a
// job-control stop, where the shell's lines may have buried it. Written only
// while the lock is not held, so a stalled output holds up nobody else.
#pragma once

#include <string>

#include "platform/lock.h"

// Writes the start of the progress line, after the echoed "S".
void begin_progress();
// True when job control has stopped and continued the program since the
// progress line was last written; from then on the line counts as written.
bool progress_buried();

// Says that the save waits for HOLDER (a save or a reader) of WALL.
void tell_waiting_for(Holder holder, const std::string &wall);
// Begins the progress line again, as it stands, below what the shell wrote
// while the program was stopped: the waiting line too, where one was told.
void redraw_progress(Holder told, const std::string &wall);
// Lets a job-control stop that came during the save take effect, and writes
// REST behind the progress line: below what the shell wrote meanwhile, the
// whole line again, also after a stop while REST goes out.
void end_progress(const std::string &rest);
