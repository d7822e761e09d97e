#include "platform/console.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace {

constexpr int stop_signals[] = {SIGHUP, SIGTERM, SIGINT};
// Signals that still end the program at once; the terminal is put back first.
constexpr int fatal_signals[] = {SIGQUIT, SIGABRT,   SIGALRM, SIGUSR1,
                                 SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU};
constexpr unsigned char ctrl_c = 3;

struct Console {
  bool out_is_terminal = false;
  bool out_broken = false;  // a failed write: the reader is gone
  bool input_ended = false;
  bool raw = false;
  termios saved{};
  sigset_t stops{};
  sigset_t waiting_mask{};  // the signal mask while a key is awaited
  std::string pending_keys;
  char buffer[512];
  size_t buffered = 0;
};

Console console;
volatile sig_atomic_t stop_requested = 0;

void note_stop(int) {
  stop_requested = 1;
}

void restore_and_die(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &console.saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered as soon as this handler returns
}

void write_out(const char *data, size_t size) {
  while (size > 0 && !console.out_broken) {
    ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {  // an output left non-blocking by the caller
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      ::poll(&out, 1, -1);
    } else if (n == 0 || errno != EINTR) {
      console.out_broken = true;
    }
  }
}

void put(const char *data, size_t size) {
  if (console.out_is_terminal) return write_out(data, size);
  while (size > 0) {
    if (console.buffered == sizeof console.buffer) flush_output();
    size_t room = sizeof console.buffer - console.buffered;
    size_t n = size < room ? size : room;
    std::copy(data, data + n, console.buffer + console.buffered);
    console.buffered += n;
    data += n;
    size -= n;
  }
}

// Single keys, no echo, no signals or flow control from the keyboard; output
// processing stays as the user has it.
void enter_raw_mode() {
  if (::tcgetattr(STDIN_FILENO, &console.saved) != 0) return;
  termios raw = console.saved;
  raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_iflag &= ~(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  console.raw = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  if (!console.raw) return;
  struct sigaction action {};
  action.sa_handler = restore_and_die;
  sigemptyset(&action.sa_mask);
  for (int sig : fatal_signals) ::sigaction(sig, &action, nullptr);
}

}  // namespace

void start_console() {
  ::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a failed write, not death
  ::signal(SIGXFSZ, SIG_IGN);  // a file-size limit is a failed write too
  struct sigaction action {};
  action.sa_handler = note_stop;
  sigemptyset(&action.sa_mask);
  sigemptyset(&console.stops);
  for (int sig : stop_signals) {
    ::sigaction(sig, &action, nullptr);
    sigaddset(&console.stops, sig);
  }
  // Held back everywhere but in read_key, so no step is cut in the middle.
  ::sigprocmask(SIG_BLOCK, &console.stops, &console.waiting_mask);
  for (int sig : stop_signals) sigdelset(&console.waiting_mask, sig);

  console.out_is_terminal = ::isatty(STDOUT_FILENO);
  if (::isatty(STDIN_FILENO)) enter_raw_mode();
}

void end_console(int status) {
  flush_output();
  if (console.raw) ::tcsetattr(STDIN_FILENO, TCSANOW, &console.saved);
  std::exit(status);
}

void flush_output() {
  write_out(console.buffer, console.buffered);
  console.buffered = 0;
}

void write_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  put(out.data(), out.size());
}

void write_text(std::string_view format, unsigned char code) {
  std::string text;
  for (size_t at = 0;;) {
    size_t mark = format.find("%c", at);
    text.append(format.substr(at, mark - at));
    if (mark == std::string_view::npos) break;
    // Kept apart from the line-break translation: the code goes out raw.
    write_text(text);
    text.clear();
    put(reinterpret_cast<const char *>(&code), 1);
    at = mark + 2;
  }
  write_text(text);
}

int read_key() {
  flush_output();
  if (!console.pending_keys.empty()) {
    unsigned char key = console.pending_keys.front();
    console.pending_keys.erase(0, 1);
    return key;
  }
  while (!console.input_ended) {
    fd_set in;
    FD_ZERO(&in);
    FD_SET(STDIN_FILENO, &in);
    // The only place where stop signals get through.
    if (::pselect(STDIN_FILENO + 1, &in, nullptr, nullptr, nullptr, &console.waiting_mask) < 0) {
      if (errno == EINTR && !stop_requested) continue;
      break;
    }
    unsigned char key;
    ssize_t n = ::read(STDIN_FILENO, &key, 1);
    if (n == 1) return key;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;  // end of input, or a line that hung up
  }
  console.input_ended = true;
  return 'q';
}

bool listing_interrupted() {
  sigset_t pending;
  if (::sigpending(&pending) == 0) {
    for (int sig : stop_signals)
      if (sigismember(&pending, sig)) return true;
  }
  if (!console.raw) return false;
  bool interrupted = false;
  pollfd in{STDIN_FILENO, POLLIN, 0};
  while (!interrupted && ::poll(&in, 1, 0) == 1 && (in.revents & POLLIN)) {
    unsigned char key;
    if (::read(STDIN_FILENO, &key, 1) != 1) break;
    if (key == ctrl_c)
      interrupted = true;
    else
      console.pending_keys += static_cast<char>(key);
  }
  return interrupted;
}
