// Job control: stops by the terminal's signals, each with the terminal given
// back to the user meanwhile, and the program's own stop in the background.
#pragma once

// Stops the program's process group by job control, as the terminal stops a
// job in the background that uses it, and returns once it goes on. False
// where it was not stopped: in an orphaned process group, which no shell
// continues, the system drops such a stop; and the caller may ignore them.
bool stop_job();

// Lets a job-control stop that has come or waits take effect now, and
// returns once the program goes on; it notes a stop signal too.
void let_stops_through();

// How many times the program went on after a job-control stop: for a wait
// whose line the shell's own lines may have buried meanwhile.
int times_continued();
