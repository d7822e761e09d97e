#include "platform/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/output.h"
#include "platform/signals.h"
#include "platform/terminal.h"

void start_console() {
  // A caller may have closed standard input, output or error; /dev/null
  // takes their place, so that no file opened later can land there.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (::fcntl(fd, F_GETFD) < 0) (void)::open("/dev/null", O_RDWR);
  start_signals();
  start_output();
  start_terminal();
}

void end_console(int status) {
  flush_output();
  end_terminal();
  std::exit(status);
}
