// shown_name on any bytes, in the C and a UTF-8 locale: what it shows holds
// no control character, and a quoted name reads back, as a shell reads
// $'...', as the bytes it stands for.
#include "platform/quoting.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

namespace {

int digit(char c, int base) {
  int d = c >= '0' && c <= '9'   ? c - '0'
          : c >= 'a' && c <= 'f' ? c - 'a' + 10
          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                 : 99;
  return d < base ? d : -1;
}

// BODY, the text between $' and ', as bash reads it.
std::string unquoted(std::string_view body) {
  std::string bytes;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 == body.size()) {
      bytes += body[i];
      continue;
    }
    const char c = body[++i];
    static constexpr std::string_view from = "abeEfnrtv\\'\"?", to = "\a\b\033\033\f\n\r\t\v\\'\"?";
    if (size_t at = from.find(c); at != from.npos) {
      bytes += to[at];
    } else if (digit(c, 8) >= 0) {
      int value = 0, n = 0;
      for (; n < 3 && i < body.size() && digit(body[i], 8) >= 0; ++n, ++i)
        value = value * 8 + digit(body[i], 8);
      --i;
      bytes += static_cast<char>(value);
    } else if (c == 'x' && i + 1 < body.size() && digit(body[i + 1], 16) >= 0) {
      int value = 0;
      for (int n = 0; n < 2 && i + 1 < body.size() && digit(body[i + 1], 16) >= 0; ++n)
        value = value * 16 + digit(body[++i], 16);
      bytes += static_cast<char>(value);
    } else {
      bytes += '\\';
      bytes += c;
    }
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the locale; the rest is the name.
  const bool utf8 = data[0] & 1;
  ::setenv("LC_ALL", utf8 ? "C.UTF-8" : "C", 1);
  const std::string_view name(reinterpret_cast<const char *>(data) + 1, size - 1);
  const std::string shown = shown_name(name);
  for (unsigned char c : shown)
    if (c < 0x20 || c == 0x7f || (!utf8 && c >= 0x80)) abort();
  if (shown == name) {
    if (name.empty() || name.starts_with("$'")) abort();
    return 0;
  }
  if (shown.size() < 3 || !shown.starts_with("$'") || !shown.ends_with('\'')) abort();
  const std::string_view body = std::string_view(shown).substr(2, shown.size() - 3);
  // A quote inside would end the quoting early.
  for (size_t i = 0; i < body.size(); ++i)
    if (body[i] == '\\')
      ++i;
    else if (body[i] == '\'')
      abort();
  if (unquoted(body) != name) abort();
  return 0;
}
