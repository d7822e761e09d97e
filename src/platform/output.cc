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

#include "platform/signals.h"

namespace {

struct Output {
  bool out_is_terminal = false;
  bool out_may_stall = false;  // a pipe, socket or terminal: it may have no room for a while
  bool out_is_pipe = false;
  bool out_is_socket = false;
  bool out_nowait = true;   // the kernel gives up a write to it that would wait
  bool out_broken = false;  // a failed write: the reader is gone
  int out_error = 0;        // and why
  char buffer[512];
  size_t buffered = 0;
};

Output output;

void put(const char *data, size_t size) {
  if (output.out_is_terminal) {
    write_output(data, size);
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
// it unless a stop has come.
bool wait_for_room() {
  if (wait_for(STDOUT_FILENO, true, -1) == Wait::ready) return true;
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT);
}

// How many bytes standard output takes now without blocking, once it has
// room at all; 0 when a stop left it none. A pipe with room takes PIPE_BUF,
// into one free buffer; an empty one all it holds. With anything in it, its
// free room is not to be seen: FIONREAD counts bytes, but a write waits for
// whole free buffers, and a buffer partly read is not free.
size_t room_for_output() {
  if (!wait_for_room()) return 0;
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

// Writes as much of DATA as standard output takes without blocking, waiting
// for room first where it may stall: the bytes written, 0 when a stop left
// no room, or -1 and errno. STOPPED: a stop has cut a write short already.
ssize_t write_part(const char *data, size_t size, bool stopped) {
  if (!output.out_may_stall) return ::write(STDOUT_FILENO, data, size);
#ifdef RWF_NOWAIT
  // A pipe's or a socket's write can be told to give up rather than wait.
  while (output.out_nowait && (output.out_is_pipe || output.out_is_socket)) {
    iovec part{const_cast<char *>(data), size};
    ssize_t n = ::pwritev2(STDOUT_FILENO, &part, 1, -1, RWF_NOWAIT);
    if (n < 0 && errno == EAGAIN) {
      if (!wait_for_room()) return 0;
      continue;
    }
    if (n >= 0 || (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS)) return n;
    output.out_nowait = false;  // not for this output or kernel: named FIFOs, older kernels
  }
#endif
  size_t room = room_for_output();
  if (room == 0) return 0;
  // A terminal may still take less than PIPE_BUF: until a stop has come,
  // stop signals are let through so that they can cut the write short.
  Piece piece{data, std::min(size, room)};
  return stopped ? write_piece(&piece) : stoppable(write_piece, &piece);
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
  bool stopped = false;  // from then on, only what there is room for goes out
  while (size > 0 && !output.out_broken) {
    ssize_t n = write_part(data, size, stopped);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN) {  // an output left non-blocking by the caller
      output.out_may_stall = true;
    } else if (errno == EINTR) {
      stopped = true;
    } else {
      output.out_error = errno;
      output.out_broken = true;
    }
  }
  if (size > 0 && !output.out_broken) {
    output.out_error = EINTR;  // a stop left no room
    output.out_broken = true;
  }
  if (output.out_broken) errno = output.out_error;
  return !output.out_broken;
}

void flush_output() {
  write_output(output.buffer, output.buffered);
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
