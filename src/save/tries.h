// The tries of a save: the one place that decides whether to start over.
#pragma once

#include <string>

#include "save/one_try.h"
#include "save/step.h"

// Tries the save of the entry in the file ENTRY to the wall at PATH until
// it is done, or a try fails for good, within the cap on tries and on the
// waits for a stale name. OUTCOME is what the last try got to.
Step save_with_tries(const char *entry, const std::string &path, TryOutcome &outcome);
