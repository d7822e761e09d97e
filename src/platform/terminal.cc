#include "platform/terminal.h"

#include <termios.h>
#include <unistd.h>

#include "platform/job_control.h"
#include "platform/signals.h"

namespace {

constexpr tcflag_t local_off = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
constexpr tcflag_t input_off = IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK;

bool is_terminal = false;
bool raw = false;
termios saved{}, settings{};

// Whether the program has the terminal: it is in the terminal's foreground
// process group, or the terminal controls no job. Where it has not, its
// settings are the foreground job's, and are left alone.
bool in_foreground() {
  pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
  return foreground <= 0 || foreground == ::getpgrp();
}

// These three are also called from signal handlers.
bool reach_foreground() {
  while (!in_foreground())
    if (stop_requested() || !stop_job()) return false;
  return true;
}

// Whether the terminal still has the settings that the program set.
bool still_ours() {
  termios now{};
  return ::tcgetattr(STDIN_FILENO, &now) == 0 && now.c_lflag == settings.c_lflag &&
         now.c_iflag == settings.c_iflag && now.c_cc[VMIN] == settings.c_cc[VMIN] &&
         now.c_cc[VTIME] == settings.c_cc[VTIME];
}

// Out of the foreground, settings that are still the program's were left
// to a shell that took the terminal back from a job that ended under the
// program: they are put back too. SIGTTOU, held back, lets the change through.
void give_back() {
  if (raw && (in_foreground() || still_ours())) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

bool take_back() {
  if (!reach_foreground()) return false;
  if (raw) ::tcsetattr(STDIN_FILENO, TCSANOW, &settings);
  return true;
}

}  // namespace

// Output processing stays as the user has it. Started in the background, it
// first stops until it is in the foreground, before it changes anything. A
// crash puts the user's settings back; so does a job-control stop, until the
// program goes on in the foreground and takes raw mode again.
void start_terminal() {
  if (!::isatty(STDIN_FILENO)) return;
  is_terminal = true;
  look_after_terminal(give_back, take_back);
  // Where no shell can bring it to the foreground, the terminal is not the
  // program's: it is left as it is, and no key is read from it.
  if (!reach_foreground() || ::tcgetattr(STDIN_FILENO, &saved) != 0) return;
  settings = saved;
  settings.c_lflag &= ~local_off;
  settings.c_iflag &= ~input_off;
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &settings) != 0) return;
  // tcsetattr succeeds when any one of the changes took: only the settings
  // read back tell. Half of raw mode is no use; the user's settings stay.
  termios now{};
  raw = ::tcgetattr(STDIN_FILENO, &now) == 0 && (now.c_lflag & local_off) == 0 &&
        (now.c_iflag & input_off) == 0 && now.c_cc[VMIN] == 1 && now.c_cc[VTIME] == 0;
  if (!raw) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  if (raw) stop_when_parent_ends();
}

bool terminal_is_raw() {
  return raw;
}

bool terminal_in_background() {
  return is_terminal && !in_foreground();
}

// It cannot where no shell will bring it back, or a stop signal has come:
// the terminal's keys are then not its own.
bool wait_for_foreground() {
  return !is_terminal || take_back();
}

void end_terminal() {
  give_back();
}
