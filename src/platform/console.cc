#include "platform/console.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace {

// Signals whose default is to end the process: each asks the run to stop,
// which it does at the next wait, as if Quit had been chosen.
constexpr int stop_signals[] = {
    SIGHUP,    SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};
// Signals of a program gone wrong: the terminal is put back, and the signal
// ends the process as it would have.
constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};

constexpr int ctrl_c = 3;
constexpr int escape = 27;
// How long the rest of a key's bytes may take to follow its first.
constexpr int key_bytes_wait_ms = 50;
constexpr int longest_sequence = 32;

struct Console {
  bool out_is_terminal = false;
  bool out_may_stall = false;  // a pipe, socket or terminal: it may have no room for a while
  bool out_broken = false;     // a failed write: the reader is gone
  bool input_ended = false;
  bool raw = false;
  termios saved{};
  sigset_t stops{};
  sigset_t waiting_mask{};  // the signal mask while the program waits
  std::string pending_keys;
  char buffer[512];
  size_t buffered = 0;
};

Console console;
volatile sig_atomic_t stop_flag = 0;

void note_stop(int) {
  stop_flag = 1;
}

void restore_and_die(int sig) {
  if (console.raw) ::tcsetattr(STDIN_FILENO, TCSANOW, &console.saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered as soon as this handler returns
}

template <typename F>
void for_each_stop_signal(F f) {
  for (int sig : stop_signals) f(sig);
#ifdef SIGRTMIN
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
#endif
}

void put(const char *data, size_t size) {
  if (console.out_is_terminal) {
    write_output(data, size);
    return;
  }
  while (size > 0) {
    if (console.buffered == sizeof console.buffer) flush_output();
    size_t n = std::min(size, sizeof console.buffer - console.buffered);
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
}

// The next byte of input, a kept one first; -1 when none came within
// TIMEOUT_MS (no limit when negative), at the end of input, or on a stop.
int next_byte(int timeout_ms) {
  if (!console.pending_keys.empty()) {
    unsigned char key = console.pending_keys.front();
    console.pending_keys.erase(0, 1);
    return key;
  }
  while (!console.input_ended) {
    Wait wait = wait_for(STDIN_FILENO, false, timeout_ms);
    if (wait == Wait::timed_out) return -1;
    if (wait == Wait::stopped) break;
    unsigned char key;
    ssize_t n = ::read(STDIN_FILENO, &key, 1);
    if (n == 1) return key;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;  // end of input, or a line that hung up
  }
  console.input_ended = true;
  return -1;
}

void keep_for_later(int byte) {
  console.pending_keys.insert(console.pending_keys.begin(), static_cast<char>(byte));
}

// After an Esc from a terminal: the rest of a cursor or function key's
// sequence, if one follows at once, taken as one key; else the Esc alone.
int read_escape_sequence() {
  int next = next_byte(key_bytes_wait_ms);
  if (next < 0) return escape;
  if (next == 'O') {  // Esc O and one byte
    next_byte(key_bytes_wait_ms);
    return function_key;
  }
  if (next != '[') {
    keep_for_later(next);
    return escape;
  }
  // Esc [, parameter and intermediate bytes, one final byte. The Linux
  // console's F1 to F5 are Esc [ [ and a letter.
  for (int i = 0; i < longest_sequence; ++i) {
    int byte = next_byte(key_bytes_wait_ms);
    if (byte < 0) break;
    if (byte == '[' && i == 0) continue;
    if (byte >= 0x40 && byte <= 0x7e) break;
    if (byte < 0x20 || byte > 0x3f) {
      keep_for_later(byte);
      break;
    }
  }
  return function_key;
}

// After the first byte LEAD of a UTF-8 character: its other bytes, if they
// follow at once, taken with it as one key.
int read_rest_of_character(int lead) {
  int more = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : 1;
  for (int i = 0; i < more; ++i) {
    int byte = next_byte(key_bytes_wait_ms);
    if (byte < 0) break;
    if ((byte & 0xc0) != 0x80) {
      keep_for_later(byte);
      break;
    }
  }
  return lead;
}

// Whether standard output has room for PIPE_BUF bytes, which a pipe then
// takes without waiting. Waits for it unless a stop has come.
bool room_for_output() {
  if (wait_for(STDOUT_FILENO, true, -1) == Wait::ready) return true;
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT);
}

}  // namespace

void start_console() {
  // A caller may have closed standard input, output or error; /dev/null
  // takes their place, so that no file opened later can land there.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (::fcntl(fd, F_GETFD) < 0) (void)::open("/dev/null", O_RDWR);
  ::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a failed write, not death
  ::signal(SIGXFSZ, SIG_IGN);  // a file-size limit is a failed write too

  struct sigaction stop {};
  stop.sa_handler = note_stop;  // no SA_RESTART: a stop cuts a wait short
  sigemptyset(&stop.sa_mask);
  sigemptyset(&console.stops);
  for_each_stop_signal([&](int sig) {
    struct sigaction old {};
    // One the caller ignores (nohup's SIGHUP) stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    ::sigaction(sig, &stop, nullptr);
    sigaddset(&console.stops, sig);
  });
  // Held back everywhere but in the waits, so that no step is cut in the middle.
  ::sigprocmask(SIG_BLOCK, &console.stops, &console.waiting_mask);
  for_each_stop_signal([](int sig) { sigdelset(&console.waiting_mask, sig); });

  struct sigaction crash {};
  crash.sa_handler = restore_and_die;
  sigemptyset(&crash.sa_mask);
  for (int sig : crash_signals) ::sigaction(sig, &crash, nullptr);

  console.out_is_terminal = ::isatty(STDOUT_FILENO);
  struct stat out;
  console.out_may_stall =
      console.out_is_terminal ||
      (::fstat(STDOUT_FILENO, &out) == 0 && (S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode)));
  if (::isatty(STDIN_FILENO)) enter_raw_mode();
}

void end_console(int status) {
  flush_output();
  if (console.raw) ::tcsetattr(STDIN_FILENO, TCSANOW, &console.saved);
  std::exit(status);
}

bool stop_requested() {
  if (stop_flag) return true;
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  bool waiting = false;
  for_each_stop_signal([&](int sig) { waiting = waiting || sigismember(&pending, sig) == 1; });
  return waiting;
}

int stoppable(int (*call)(void *), void *arg) {
  for (;;) {
    if (stop_flag) {
      errno = EINTR;
      return -1;
    }
    ::sigprocmask(SIG_SETMASK, &console.waiting_mask, nullptr);
    int result = call(arg);
    int err = errno;
    ::sigprocmask(SIG_BLOCK, &console.stops, nullptr);
    if (result != -1 || err != EINTR || stop_flag) {
      errno = err;
      return result;
    }
  }
}

Wait wait_for(int fd, bool write, int timeout_ms) {
  timespec limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  for (;;) {
    if (stop_flag) return Wait::stopped;
    fd_set set;
    FD_ZERO(&set);
    if (fd >= 0) FD_SET(fd, &set);
    int n = ::pselect(fd + 1, write ? nullptr : &set, write ? &set : nullptr, nullptr,
                      timeout_ms < 0 ? nullptr : &limit, &console.waiting_mask);
    if (n > 0) return Wait::ready;
    if (n == 0) return Wait::timed_out;
    // Anything but a signal: the caller's own read or write meets the fault.
    if (errno != EINTR) return Wait::ready;
  }
}

bool write_output(const char *data, size_t size) {
  while (size > 0 && !console.out_broken) {
    const bool may_stall = console.out_may_stall;
    if (may_stall && !room_for_output()) break;
    // A terminal may still take less than PIPE_BUF: stop signals are let
    // through so that they can cut the write short.
    if (may_stall) ::sigprocmask(SIG_SETMASK, &console.waiting_mask, nullptr);
    ssize_t n = ::write(STDOUT_FILENO, data, may_stall ? std::min<size_t>(size, PIPE_BUF) : size);
    int err = errno;
    if (may_stall) ::sigprocmask(SIG_BLOCK, &console.stops, nullptr);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && err == EAGAIN) {  // an output left non-blocking by the caller
      console.out_may_stall = true;
    } else if (n == 0 || err != EINTR) {
      console.out_broken = true;
    }
  }
  if (size > 0) console.out_broken = true;
  return !console.out_broken;
}

void flush_output() {
  write_output(console.buffer, console.buffered);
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
  int key = next_byte(-1);
  if (key < 0) return 'q';
  // A pipe's bytes are the keys, one by one; a terminal's keys may be several.
  if (!console.raw) return key;
  if (key == escape) return read_escape_sequence();
  if (key >= 0xc2 && key <= 0xf4) return read_rest_of_character(key);
  return key;
}

bool listing_interrupted() {
  if (stop_requested()) return true;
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
