// The listing's hold-back rule, through write_output on a pipe: after each
// write, what has gone out never ends on a line end right after the entry's
// text, NULs not counted; once scrivet's own text follows, all of it has.
#include "platform/output.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace {

int pipe_out = -1;  // the pipe's end to read standard output from

// What has come down the pipe since last time. One byte is always left in
// it, so that its room is PIPE_BUF and a listing goes out in pieces.
std::string taken() {
  std::string got;
  char chunk[65536];
  for (ssize_t n; (n = ::read(pipe_out, chunk, sizeof chunk)) > 0;) got.append(chunk, n);
  if (got.empty() || got[0] != 'k' || ::write(STDOUT_FILENO, "k", 1) != 1) abort();
  return got.substr(1);
}

// Whether OUT, a listing's bytes after a line of scrivet's own, ends on a
// line end (CRs and at most one LF) right after text, NULs not counted.
bool ends_after_text(std::string_view out) {
  std::string shown;
  for (char c : out)
    if (c != '\0') shown += c;
  size_t run = 0, lfs = 0;
  while (run < shown.size() &&
         (shown[shown.size() - 1 - run] == '\r' || shown[shown.size() - 1 - run] == '\n'))
    lfs += shown[shown.size() - 1 - run++] == '\n';
  return run > 0 && run < shown.size() && lfs <= 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  int ends[2];
  if (::pipe(ends) != 0 || ::dup2(ends[1], STDOUT_FILENO) < 0) abort();
  ::close(ends[1]);
  pipe_out = ends[0];
  if (::fcntl(pipe_out, F_SETFL, O_NONBLOCK) != 0 || ::write(STDOUT_FILENO, "k", 1) != 1) abort();
  start_output();
  hold_back_trailing_line_break();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // The first byte is the size of the writes; the rest, the listing.
  const size_t piece = 1 + data[0] * 67u;
  const std::string_view listing(reinterpret_cast<const char *>(data) + 1, size - 1);
  std::string out;
  size_t listed = listing.size();
  for (size_t at = 0; at < listing.size(); at += piece) {
    const std::string_view part = listing.substr(at, piece);
    const bool whole = write_output(part.data(), part.size());
    out += taken();
    if (ends_after_text(out)) abort();
    if (!whole) {
      // Only a line end too long to hold back cuts the listing, where it begins.
      listed = out.size();
      if (errno != EMSGSIZE || (listing[listed] != '\r' && listing[listed] != '\n')) abort();
      break;
    }
  }
  write_text(" --- end of text.\n");
  flush_output();
  out += taken();
  if (out != std::string(listing.substr(0, listed)) + " --- end of text.\r\n") abort();
  return 0;
}
