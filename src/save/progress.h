// The lines a save writes while it waits: what it waits for, over the
// progress line, which then begins again below it, so that a script that
// looks for the outcome line still finds it whole. Written only while the
// lock is not held, so a stalled output holds up nobody else.
#pragma once

#include <string>

#include "platform/lock.h"

// Says that the save waits for HOLDER (a save or a reader) of WALL.
void tell_waiting_for(Holder holder, const std::string &wall);
// Begins the progress line again, as it stands, below what the shell wrote
// while the program was stopped: the waiting line too, where one was told.
void redraw_progress(Holder told, const std::string &wall);
