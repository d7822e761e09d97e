#include "platform/output.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/signals.h"

namespace {

struct Output {
  bool out_is_terminal = false;
  bool out_may_stall = false;  // a pipe, socket or terminal: it may have no room for a while
  bool out_broken = false;     // a failed write: the reader is gone
  bool out_stopped = false;    // a stop came while it had no room, and cut the output short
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

// Whether standard output has room for PIPE_BUF bytes, which a pipe then
// takes without waiting. Waits for it unless a stop has come.
bool room_for_output() {
  if (wait_for(STDOUT_FILENO, true, -1) == Wait::ready) return true;
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  if (::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT)) return true;
  output.out_stopped = true;
  return false;
}

struct Piece {
  const char *data;
  size_t size;
};

int write_piece(void *piece) {
  const Piece &p = *static_cast<const Piece *>(piece);
  return static_cast<int>(::write(STDOUT_FILENO, p.data, p.size));
}

}  // namespace

void start_output() {
  output.out_is_terminal = ::isatty(STDOUT_FILENO);
  struct stat out;
  output.out_may_stall =
      output.out_is_terminal ||
      (::fstat(STDOUT_FILENO, &out) == 0 && (S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode)));
}

bool write_output(const char *data, size_t size) {
  bool stopped = false;  // from then on, only what there is room for goes out
  while (size > 0 && !output.out_broken) {
    const bool may_stall = output.out_may_stall;
    if (may_stall && !room_for_output()) break;
    // A terminal may still take less than PIPE_BUF: until a stop has come,
    // stop signals are let through so that they can cut the write short.
    ssize_t n;
    if (may_stall && !stopped) {
      Piece piece{data, std::min<size_t>(size, PIPE_BUF)};
      n = stoppable(write_piece, &piece);
    } else {
      n = ::write(STDOUT_FILENO, data, may_stall ? std::min<size_t>(size, PIPE_BUF) : size);
    }
    int err = errno;
    if (n < 0 && err == EINTR) stopped = true;
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && err == EAGAIN) {  // an output left non-blocking by the caller
      output.out_may_stall = true;
    } else if (n == 0 || err != EINTR) {
      output.out_broken = true;
    }
  }
  if (size > 0) output.out_broken = true;
  return !output.out_broken;
}

bool output_stopped() {
  return output.out_stopped;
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
