// The key decoder on any bytes, as from a raw terminal and as from a pipe.
// It is built here with the terminal and the waits replaced: input comes
// from a pipe that holds the whole input, and a wait for more ends at once.
// Every key is a byte's value or function_key, each takes at least one
// byte, and all the input is taken.
#include "platform/keys.cc"

#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

namespace {

bool raw = false;

}  // namespace

bool terminal_is_raw() {
  return raw;
}
bool terminal_in_background() {
  return false;
}
bool wait_for_foreground() {
  return true;
}
void flush_output() {}

// No byte more is coming when the pipe is empty: a wait with no limit ends
// as a stop would end it, the end of input; any other times out.
Wait wait_for(int fd, bool, int timeout_ms, bool) {
  pollfd in{fd, POLLIN, 0};
  if (fd >= 0 && ::poll(&in, 1, 0) == 1) return Wait::ready;
  return fd >= 0 && timeout_ms < 0 ? Wait::stopped : Wait::timed_out;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  int ends[2];
  if (::pipe(ends) != 0 || ::dup2(ends[0], STDIN_FILENO) < 0) abort();
  ::close(ends[0]);
  if (::dup2(ends[1], 100) < 0) abort();  // the writing end, out of the way
  ::close(ends[1]);
  return 0;
}

namespace {

// Whether a key is still to come: kept, or in the pipe.
bool more_input() {
  pollfd in{STDIN_FILENO, POLLIN, 0};
  return !keys.pending_keys.empty() || ::poll(&in, 1, 0) == 1;
}

std::string without_ctrl_c(std::string text) {
  std::erase(text, static_cast<char>(ctrl_c));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 60000) return 0;  // within the pipe's room
  // The first byte: a raw terminal or not, whether a listing looks for
  // Ctrl-C before each key, whether every other key is waited for briefly.
  raw = data[0] & 1;
  const bool listing = data[0] & 2, briefly = data[0] & 4;
  const std::string_view bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
  keys = Keys{};
  if (!bytes.empty() && ::write(100, bytes.data(), bytes.size()) != ssize_t(bytes.size())) abort();
  std::string got;
  for (size_t turn = 0; more_input(); ++turn) {
    if (listing) (void)listing_interrupted();
    if (!more_input()) break;
    const int key = briefly && turn % 2 ? key_within(0) : read_key();
    if (key < 0 || key > 255 || got.size() == bytes.size()) abort();  // none out of nothing
    got += static_cast<char>(key);
  }
  if (read_key() != input_ended) abort();  // at the end of input
  // A pipe's bytes are the keys; so are a terminal's without an Esc or a
  // character's first byte, but for the Ctrl-Cs that a listing takes.
  const bool one_byte_keys = !raw || std::none_of(bytes.begin(), bytes.end(), [](char c) {
    return c == escape ||
           (static_cast<unsigned char>(c) >= 0xc2 && static_cast<unsigned char>(c) <= 0xf4);
  });
  if (!one_byte_keys) return 0;
  if (raw && listing ? without_ctrl_c(got) != without_ctrl_c(std::string(bytes)) : got != bytes)
    abort();
  return 0;
}
