// Time on a clock that only goes forward, for waits and their deadlines.
#pragma once

#include <time.h>

// Milliseconds on that clock, from an arbitrary start.
long long monotonic_ms();
// The instant MS milliseconds from now on that clock.
timespec deadline_after(int ms);
// The time left until DEADLINE on that clock, none once it has passed.
timespec left_until(const timespec &deadline);
