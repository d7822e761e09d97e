#include "platform/keys.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "platform/output.h"
#include "platform/terminal.h"
#include "platform/waits.h"

namespace {

// How long the rest of a key's bytes may take to follow its first.
constexpr int key_bytes_wait_ms = 50;
constexpr int longest_sequence = 32;

struct Keys {
  bool input_ended = false;
  std::string pending_keys;
};

Keys keys;

// One read of standard input: a byte, read_again, or -1 at the end of input.
constexpr int read_again = -4;
int read_byte() {
  unsigned char key;
  ssize_t n = ::read(STDIN_FILENO, &key, 1);
  if (n == 1) return key;
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return read_again;
  // EIO from a terminal in the background is no end of input.
  if (n < 0 && errno == EIO && terminal_in_background()) return read_again;
  return -1;  // end of input, or a line that hung up
}

// The next byte of input, a kept one first; -1 when none came within
// TIMEOUT_MS (no limit when negative), at the end of input, or on a stop;
// resumed when waiting without limit on a terminal and continued after a
// job-control stop.
int next_byte(int timeout_ms) {
  if (!keys.pending_keys.empty()) {
    unsigned char key = keys.pending_keys.front();
    keys.pending_keys.erase(0, 1);
    return key;
  }
  while (!keys.input_ended) {
    // A terminal's keys are for the job in its foreground: in the background
    // the program stops until it is that job, as a read there would stop it.
    if (terminal_in_background()) {
      if (!wait_for_foreground()) break;
      if (timeout_ms < 0 && terminal_is_raw()) return resumed;
    }
    Wait wait = wait_for(STDIN_FILENO, false, timeout_ms, timeout_ms < 0 && terminal_is_raw());
    if (wait == Wait::resumed) return resumed;
    if (wait == Wait::timed_out) return -1;
    if (wait == Wait::stopped) break;
    const int byte = read_byte();
    if (byte >= 0) return byte;
    if (byte != read_again) break;
  }
  keys.input_ended = true;
  return -1;
}

void keep_for_later(int byte) {
  keys.pending_keys.insert(keys.pending_keys.begin(), static_cast<char>(byte));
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

// After an Esc from a terminal: the rest of a cursor or function key's
// sequence, or the key that Alt was held with, if one follows at once, taken
// as one key; else the Esc alone.
int read_escape_sequence() {
  int next = next_byte(key_bytes_wait_ms);
  if (next < 0) return escape;
  if (next == 'O') {  // Esc O and one byte
    next_byte(key_bytes_wait_ms);
    return function_key;
  }
  if (next == escape) {  // a key of its own, maybe the start of a sequence
    keep_for_later(next);
    return escape;
  }
  if (next != '[') {  // Alt and a key: Esc, then the key's own bytes
    if (next >= 0xc2 && next <= 0xf4) read_rest_of_character(next);
    return function_key;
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

// KEY, the first byte of a key, and the rest of a terminal's key that
// follows it.
int whole_key(int key) {
  // A pipe's bytes are the keys, one by one; a terminal's keys may be several.
  if (!terminal_is_raw()) return key;
  if (key == escape) return read_escape_sequence();
  if (key >= 0xc2 && key <= 0xf4) return read_rest_of_character(key);
  return key;
}

}  // namespace

// On a terminal a key of several bytes (a cursor, function or Alt key, a
// multi-byte character) is one key. In the terminal's background it stops
// until in the foreground; where no shell can bring it there, input has ended.
int read_key() {
  flush_output();
  int key = next_byte(-1);
  if (key == resumed) return resumed;
  if (key < 0) return input_ended;
  return whole_key(key);
}

// No key also on a stop or at the end of input.
int key_within(int timeout_ms) {
  int key = keys.input_ended ? -1 : next_byte(timeout_ms);
  if (key >= 0) return whole_key(key);
  // Nothing more can come: a wait for a key would end at once.
  if (keys.input_ended) (void)wait_for(-1, false, timeout_ms);
  return no_key;
}

// Other keys typed meanwhile are kept for read_key.
bool listing_interrupted() {
  // A stop that has come, or is held back, is let through here.
  if (wait_for(-1, false, 0) == Wait::stopped) return true;
  if (!terminal_is_raw()) return false;
  bool interrupted = false;
  pollfd in{STDIN_FILENO, POLLIN, 0};
  while (!interrupted && ::poll(&in, 1, 0) == 1 && (in.revents & POLLIN)) {
    unsigned char key;
    if (::read(STDIN_FILENO, &key, 1) != 1) break;
    if (key == ctrl_c)
      interrupted = true;
    else
      keys.pending_keys += static_cast<char>(key);
  }
  return interrupted;
}
