#include "platform/terminal.h"

#include <termios.h>
#include <unistd.h>

#include "platform/signals.h"

namespace {

bool raw = false;
termios saved{};

// Also called from a signal handler.
void put_back() {
  if (raw) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

}  // namespace

void start_terminal() {
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved) != 0) return;
  on_crash(put_back);
  termios settings = saved;
  settings.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  settings.c_iflag &= ~(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK);
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  raw = ::tcsetattr(STDIN_FILENO, TCSANOW, &settings) == 0;
}

bool terminal_is_raw() {
  return raw;
}

void end_terminal() {
  put_back();
}
