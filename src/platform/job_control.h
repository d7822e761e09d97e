// Job control: stops by the terminal's signals, each with the terminal given
// back to the user meanwhile, and the program's own stop in the background.
#pragma once

// Stops the process group as the terminal stops a background job; false where it was not stopped.
bool stop_job();

// Lets a pending job-control stop take effect, returning once it goes on; notes stop signals too.
void let_stops_through();

// How many times the program went on after a job-control stop, for a line the shell may bury.
int times_continued();
