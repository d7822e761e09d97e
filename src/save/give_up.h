// A save that the user gives up, by a give-up key or a stop signal.
#pragma once

#include "save/step.h"

// A save given up before it wrote anything: as if Quit had been chosen.
Step cancelled();
// Whether STEP is a save given up so.
bool is_cancelled(const Status &step);
// Waits MS, or less where the user gives up meanwhile (a give-up key, a
// stop signal): then true. Other keys are let go by.
bool given_up_within(int ms);
