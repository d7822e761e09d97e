#include "platform/output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/clock.h"
#include "platform/signals.h"
#include "platform/stoppable.h"
#include "platform/waits.h"

namespace {

// Once a stop has come, the run's own last lines wait this long in all for
// room on a stalled output (the manual says so too); then it is cut.
constexpr int end_wait_ms = 5000;

struct Output {
  bool out_is_terminal = false;
  bool out_may_stall = false;  // a pipe, socket or terminal: it may have no room for a while
  bool out_is_pipe = false;
  bool out_is_socket = false;
  bool out_nowait = true;          // the kernel gives up a write to it that would wait
  bool out_broken = false;         // a failed write, or no room until the end's wait ran out
  int out_error = 0;               // and why
  long long end_deadline_ms = -1;  // set by the first wait for room after a stop
  char buffer[512];
  size_t buffered = 0;
  // A listing's last bytes, held back where they would end the output on a
  // whole line of the entry: they go out with the text that follows it.
  std::string held;
  char last_written = 0;
};

Output output;

bool write_all(const char *data, size_t size, bool own);

// DATA behind the listing's bytes held back so far, which go out first;
// JOINED holds them both where there are any.
void after_held(const char *&data, size_t &size, std::string &joined) {
  if (output.held.empty()) return;
  joined = std::move(output.held);
  output.held.clear();
  joined.append(data, size);
  data = joined.data();
  size = joined.size();
}

void put(const char *data, size_t size) {
  std::string joined;
  after_held(data, size, joined);
  if (output.out_is_terminal) {
    write_all(data, size, true);
    return;
  }
  while (size > 0) {
    if (output.buffered == sizeof output.buffer) flush_output();
    size_t n = std::min(size, sizeof output.buffer - output.buffered);
    std::copy(data, data + n, output.buffer + output.buffered);
    output.buffered += n;
    data += n;
    size -= n;
  }
}

// Whether standard output has room, for PIPE_BUF bytes at least. Waits for
// it until a stop comes; then only the program's OWN text waits on, until
// the end's deadline.
bool wait_for_room(bool own) {
  if (!stop_requested() && wait_for(STDOUT_FILENO, true, -1) == Wait::ready) return true;
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  if (!own) return ::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT);
  if (output.end_deadline_ms < 0) output.end_deadline_ms = monotonic_ms() + end_wait_ms;
  // The stop signals are held back here: a poll that they would cut short
  // waits on.
  for (;;) {
    const long long left = output.end_deadline_ms - monotonic_ms();
    const int n = ::poll(&out, 1, static_cast<int>(std::max(left, 0LL)));
    if (n == 1) return (out.revents & POLLOUT) != 0 || (out.revents & (POLLERR | POLLHUP));
    if (n == 0 || errno != EINTR) return false;
  }
}

// How many bytes standard output takes now without blocking, once it has
// room at all; 0 when a stop left it none. A pipe with room takes PIPE_BUF,
// into one free buffer; an empty one all it holds. With anything in it, its
// free room is not to be seen: FIONREAD counts bytes, but a write waits for
// whole free buffers, and a buffer partly read is not free.
size_t room_for_output(bool own) {
  if (!wait_for_room(own)) return 0;
#ifdef F_GETPIPE_SZ
  int unread = 0;
  if (output.out_is_pipe && ::ioctl(STDOUT_FILENO, FIONREAD, &unread) == 0 && unread == 0) {
    int size = ::fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
    if (size > PIPE_BUF) return static_cast<size_t>(size);
  }
#endif
  return PIPE_BUF;
}

struct Piece {
  const char *data;
  size_t size;
};

int write_piece(void *piece) {
  const Piece &p = *static_cast<const Piece *>(piece);
  return static_cast<int>(::write(STDOUT_FILENO, p.data, p.size));
}

bool is_line_end(char c) {
  return c == '\r' || c == '\n';
}

// How much of the SIZE bytes of a listing at DATA may go out in one write
// without ending the output just after a line of the entry (CR, LF or CR
// LF after other text), which a cut output would show as its last line.
size_t safe_part(const char *data, size_t size) {
  size_t run = 0;
  while (run < size && run < 3 && is_line_end(data[size - 1 - run])) ++run;
  if (run == 0 || run == 3) return size;
  const char before = run < size ? data[size - 1 - run] : output.last_written;
  const bool one_break = run == 1 || (data[size - 2] == '\r' && data[size - 1] == '\n');
  return before != 0 && !is_line_end(before) && one_break ? size - run : size;
}

// Writes as much of DATA as standard output takes without blocking, waiting
// for room first where it may stall: the bytes written, 0 when a stop left
// no room, or -1 and errno. OWN: the program's own text, which waits on for
// room after a stop, until the end's deadline; else a listing's, which
// goes out in writes that the output takes whole or not at all.
ssize_t write_part(const char *data, size_t size, bool own) {
  if (!output.out_may_stall) return ::write(STDOUT_FILENO, data, size);
#ifdef RWF_NOWAIT
  // A pipe's or a socket's write can be told to give up rather than wait.
  while (own && output.out_nowait && (output.out_is_pipe || output.out_is_socket)) {
    iovec part{const_cast<char *>(data), size};
    ssize_t n = ::pwritev2(STDOUT_FILENO, &part, 1, -1, RWF_NOWAIT);
    if (n < 0 && errno == EAGAIN) {
      if (!wait_for_room(own)) return 0;
      continue;
    }
    if (n >= 0 || (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS)) return n;
    output.out_nowait = false;  // not for this output or kernel: named FIFOs, older kernels
  }
#endif
  size_t room = room_for_output(own);
  if (room == 0) return 0;
  Piece piece{data, std::min(size, room)};
  if (!own) piece.size = safe_part(data, piece.size);
  // A terminal may still take less than PIPE_BUF: until a stop has come,
  // stop signals are let through so that they can cut the write short.
  return stop_requested() ? write_piece(&piece) : stoppable(write_piece, &piece);
}

// Writes all of DATA, or what a stop leaves room for where it is not OWN
// text (false, errno EINTR, the output still good); false with errno when
// the output is gone or, after a stop, stayed full until the end's deadline.
bool write_all(const char *data, size_t size, bool own) {
  while (size > 0 && !output.out_broken) {
    ssize_t n = write_part(data, size, own);
    if (n > 0) {
      output.last_written = data[n - 1];
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n == 0 && !own && stop_requested()) {
      errno = EINTR;
      return false;
    } else if (n == 0) {
      output.out_error = ETIMEDOUT;  // the end's wait ran out
      output.out_broken = true;
    } else if (errno == EAGAIN) {  // an output left non-blocking by the caller
      output.out_may_stall = true;
    } else if (errno == EINTR) {
      continue;  // a stop cut the write short: the wait for room tells what now
    } else {
      output.out_error = errno;
      output.out_broken = true;
    }
  }
  if (output.out_broken) errno = output.out_error;
  return !output.out_broken;
}

}  // namespace

void start_output() {
  output.out_is_terminal = ::isatty(STDOUT_FILENO);
  struct stat out;
  if (!output.out_is_terminal && ::fstat(STDOUT_FILENO, &out) == 0) {
    output.out_is_pipe = S_ISFIFO(out.st_mode);
    output.out_is_socket = S_ISSOCK(out.st_mode);
  }
  output.out_may_stall = output.out_is_terminal || output.out_is_pipe || output.out_is_socket;
}

bool write_output(const char *data, size_t size) {
  std::string joined;
  after_held(data, size, joined);
  // The bytes that may not end the output yet wait for what follows.
  const size_t now = safe_part(data, size);
  output.held.assign(data + now, size - now);
  if (write_all(data, now, false)) return true;
  output.held.clear();  // what follows the cut goes with it
  return false;
}

void flush_output() {
  write_all(output.buffer, output.buffered, true);
  output.buffered = 0;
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
