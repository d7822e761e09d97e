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

// Where the bytes of a listing leave the output's last line, NULs not
// counted: a reader that reads lines drops them. A line end (CR and LF, as
// many CRs as there are, at most one LF) right after the listing's text is
// open: an output that ended there would end on a whole line of it.
// A second LF closes it, as a blank line is no line of text.
struct LineEnd {
  enum Kind { closed, text, open } kind = closed;  // closed: after scrivet's own text too
  bool has_lf = false;
  size_t length = 0;  // of an open line end, in bytes

  void take(char c) {
    if (c == '\0') {
      if (kind == open) ++length;
    } else if (c != '\r' && c != '\n') {
      *this = {text};
    } else if (kind == text) {
      *this = {open, c == '\n', 1};
    } else if (kind == open && c == '\n' && has_lf) {
      *this = {closed};
    } else if (kind == open) {
      has_lf = has_lf || c == '\n';
      ++length;
    }
  }
};

// The longest open line end that a listing writes: with the byte that
// closes it, it fits in one write that the output takes whole (PIPE_BUF),
// so that no write need end within it. A longer one cuts the listing short
// where it begins (the manual says so too).
constexpr size_t longest_open_end = PIPE_BUF - 1;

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
  // whole line of its text: they go out with the text that follows it.
  std::string held;
  LineEnd written;               // where the listing's bytes written so far leave the line
  bool hold_line_break = false;  // as asked by hold_back_trailing_line_break()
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

// Where the listing's SIZE bytes at DATA, after what was written, may end a
// write without leaving a line end open: the last such place (0 when there
// is none), and where the first open line end longer than longest_open_end
// begins (SIZE when there is none).
struct SafePart {
  size_t size;
  size_t too_long;
};

bool ends_lines(char c) {
  return c == '\r' || c == '\n' || c == '\0';
}

// Takes the line-end bytes DATA[FROM, TO) into AT, LAST_SAFE the last place
// after which no line end is open; false where one grows too long.
bool walk(const char *data, size_t from, size_t to, LineEnd &at, size_t &last_safe) {
  for (size_t i = from; i < to; ++i) {
    at.take(data[i]);
    if (at.kind != LineEnd::open)
      last_safe = i + 1;
    else if (at.length > longest_open_end)
      return false;
  }
  return true;
}

// Only a run of CR, LF and NUL bytes holds a line end open: the runs at
// both ends are walked byte by byte, and of those between only the ones that
// might be too long, which hold one of every `step` places. So a listing
// costs about what its copy does.
SafePart safe_part(const char *data, size_t size) {
  if (!output.hold_line_break) return {size, size};
  size_t lead = 0;
  while (lead < size && ends_lines(data[lead])) ++lead;
  LineEnd at = output.written;
  size_t last_safe = 0;
  if (!walk(data, 0, lead, at, last_safe)) return {last_safe, last_safe};
  if (lead == size) return {at.kind == LineEnd::open ? last_safe : size, size};
  size_t tail = size;
  while (ends_lines(data[tail - 1])) --tail;  // data[lead] is text: it stops there
  constexpr size_t step = (longest_open_end + 1) / 2;
  for (size_t j = (lead / step + 1) * step; j < tail; j += step) {
    if (!ends_lines(data[j])) continue;
    // Text stands at LEAD and before TAIL: the run ends within them.
    size_t from = j, to = j;
    while (ends_lines(data[from - 1])) --from;
    while (ends_lines(data[to])) ++to;
    LineEnd in{LineEnd::text};
    size_t safe = from;
    if (!walk(data, from, to, in, safe)) return {safe, safe};
    j = (to + step - 1) / step * step - step;  // the next place past this run
  }
  at = {LineEnd::text};
  last_safe = tail;
  if (!walk(data, tail, size, at, last_safe)) return {last_safe, last_safe};
  return {at.kind == LineEnd::open ? last_safe : size, size};
}

// Where SIZE bytes of a listing at DATA, written after AT, leave the line:
// only what follows their last byte of text counts.
LineEnd after(LineEnd at, const char *data, size_t size) {
  size_t from = size;
  while (from > 0 && ends_lines(data[from - 1])) --from;
  if (from > 0) at = {LineEnd::text};
  for (size_t i = from; i < size; ++i) at.take(data[i]);
  return at;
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
  // A piece that cannot end safely anywhere starts within an open line end
  // (a terminal took part of a write): it goes out as it is.
  if (const size_t safe = own ? 0 : safe_part(data, piece.size).size; safe > 0) piece.size = safe;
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
      if (own) {
        output.written = {};
      } else {
        output.written = after(output.written, data, static_cast<size_t>(n));
      }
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

// Held back: a line end right after text, NULs not counted; it goes out with
// what follows. A line end of more than PIPE_BUF - 1 bytes of CRs and NULs cuts.
void hold_back_trailing_line_break() {
  output.hold_line_break = true;
}

// Waits for room where the output is full or non-blocking, unless a stop was
// asked for. False, with errno: the write's own error where the output is
// gone, EINTR where a stop left no room, EMSGSIZE where a held-back line end
// was too long; the rest is dropped, and the text that follows still goes out.
bool write_output(const char *data, size_t size) {
  std::string joined;
  after_held(data, size, joined);
  // The bytes that may not end the output yet wait for what follows.
  const SafePart part = safe_part(data, size);
  const bool cut = part.too_long < size;
  if (!cut) output.held.assign(data + part.size, size - part.size);
  if (!write_all(data, part.size, false)) {
    output.held.clear();  // what follows the cut goes with it
    return false;
  }
  if (cut) errno = EMSGSIZE;
  return !cut;
}

void reset_display() {
  // SGR 0, G0 and G1 designated US ASCII, shift in: the VT100's own
  // sequences, which every terminal descended from it (xterm, tmux, screen,
  // the Linux console) understands. Their ESC also cancels a control
  // sequence that a listing, whole or cut short, left unfinished.
  constexpr std::string_view plain = "\033[0m\033(B\033)B\017";
  if (output.out_is_terminal) put(plain.data(), plain.size());
}

// The few seconds are for all waits after a stop together.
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
