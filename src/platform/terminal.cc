#include "platform/terminal.h"

#include <termios.h>
#include <unistd.h>

#include "platform/signals.h"

namespace {

bool raw = false;
termios saved{}, settings{};

// Whether the program has the terminal: it is in the terminal's foreground
// process group, or the terminal controls no job. Where it has not, its
// settings are the foreground job's, and are left alone.
bool in_foreground() {
  pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
  return foreground < 0 || foreground == ::getpgrp();
}

// These two are also called from signal handlers.
void give_back() {
  if (raw && in_foreground()) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

bool take_back() {
  if (!in_foreground()) return false;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &settings);
  return true;
}

}  // namespace

void start_terminal() {
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved) != 0) return;
  settings = saved;
  settings.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  settings.c_iflag &= ~(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK);
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  raw = ::tcsetattr(STDIN_FILENO, TCSANOW, &settings) == 0;
  if (raw) look_after_terminal(give_back, take_back);
}

bool terminal_is_raw() {
  return raw;
}

void end_terminal() {
  give_back();
}
