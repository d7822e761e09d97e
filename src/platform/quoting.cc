#include "platform/quoting.h"

#include <locale.h>
#include <wchar.h>
#include <wctype.h>
// Only strsnvisx is used, which both of libbsd's strnvis flavours share.
#define LIBBSD_NETBSD_VIS
#include <bsd/vis.h>

#include <algorithm>
#include <vector>

namespace {

// vis(3) on a run of bytes: C escapes where there are some (\n, \r, \a,
// \t, ...), three octal digits for every other byte outside printable
// ASCII, byte by byte whatever the locale, and a backslash before each
// backslash and quote.
constexpr int vis_flags = VIS_CSTYLE | VIS_OCTAL | VIS_TAB | VIS_NL | VIS_NOLOCALE;
constexpr char vis_extra[] = "'";

// Characters that the C library counts as printable but that a terminal
// shows as nothing, or that reorder the text around them where it lays out
// text of both directions: the format characters (soft hyphen, zero-width
// spaces and joiners, direction marks and overrides, the byte order mark,
// tags) and the invisible fillers.
bool is_invisible(wchar_t c) {
  struct Range {
    wchar_t first, last;
  };
  static constexpr Range ranges[] = {
      {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},
      {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x115f, 0x1160},
      {0x180e, 0x180e},   {0x200b, 0x200f},   {0x202a, 0x202e},   {0x2060, 0x206f},
      {0x3164, 0x3164},   {0xfeff, 0xfeff},   {0xffa0, 0xffa0},   {0xfff9, 0xfffb},
      {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},
      {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f},
  };
  return std::any_of(std::begin(ranges), std::end(ranges),
                     [c](const Range &r) { return c >= r.first && c <= r.last; });
}

// The environment's character set, for as long as a name is looked at; the
// program's own locale stays "C", so nothing else changes with it.
class EnvironmentCharacters {
 public:
  EnvironmentCharacters() : own_(::newlocale(LC_CTYPE_MASK, "", nullptr)) {
    if (own_) before_ = ::uselocale(own_);
  }
  ~EnvironmentCharacters() {
    if (!own_) return;
    ::uselocale(before_);
    ::freelocale(own_);
  }
  EnvironmentCharacters(const EnvironmentCharacters &) = delete;
  EnvironmentCharacters &operator=(const EnvironmentCharacters &) = delete;

 private:
  locale_t own_;
  locale_t before_ = nullptr;
};

bool is_printable_ascii(unsigned char c) {
  return c >= 0x20 && c < 0x7f;
}

// A stretch of a name: printable ASCII and bytes to escape, or characters
// beyond ASCII that the locale has and the terminal shows as themselves.
struct Stretch {
  size_t at = 0, size = 0;
  bool beyond_ascii = false;
};

// Splits NAME into stretches; ESCAPED tells whether any byte needs escaping.
std::vector<Stretch> split(std::string_view name, bool &escaped) {
  EnvironmentCharacters characters;
  std::vector<Stretch> stretches;
  mbstate_t state{};
  escaped = false;
  // A combining mark stands for itself only on a character shown before
  // it; not on a blank or on the slash before a name in a path.
  bool on_base = false;
  for (size_t at = 0; at < name.size();) {
    const unsigned char first = static_cast<unsigned char>(name[at]);
    size_t length = 1;
    bool beyond_ascii = false;
    if (first >= 0x80) {
      wchar_t c;
      // (size_t)-1 and -2: no character, or not all of one.
      const size_t n = ::mbrtowc(&c, name.data() + at, name.size() - at, &state);
      if (n >= 1 && n <= name.size() - at && ::iswprint(static_cast<wint_t>(c)) &&
          !is_invisible(c) && (on_base || ::wcwidth(c) != 0)) {
        length = n;
        beyond_ascii = true;
      } else {
        state = {};  // its first byte is escaped, and the rest looked at anew
      }
    }
    if (!beyond_ascii && !is_printable_ascii(first)) escaped = true;
    on_base = beyond_ascii || (is_printable_ascii(first) && first != ' ' && first != '/');
    if (stretches.empty() || stretches.back().beyond_ascii != beyond_ascii)
      stretches.push_back({at, 0, beyond_ascii});
    stretches.back().size += length;
    at += length;
  }
  return stretches;
}

}  // namespace

// A name the terminal shows as itself stays; any other is quoted as $'...',
// each control character, byte that is no character of the locale
// (LC_CTYPE), quote and backslash escaped as a shell's $'...' reads them: so
// nothing of a name can end a line or drive the terminal, and a quoted name
// reads back as its bytes. The empty name is $''.
std::string shown_name(std::string_view name) {
  // A name shown as it is is never empty and never looks quoted.
  const bool may_stand = !name.empty() && !name.starts_with("$'");
  // Most names are printable ASCII, which needs no look at the locale.
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) {
    return is_printable_ascii(static_cast<unsigned char>(c));
  });
  if (may_stand && ascii) return std::string(name);
  bool escaped;
  const std::vector<Stretch> stretches = split(name, escaped);
  if (may_stand && !escaped) return std::string(name);
  std::string shown = "$'";
  std::vector<char> visible;
  for (const Stretch &stretch : stretches) {
    const std::string_view bytes = name.substr(stretch.at, stretch.size);
    if (stretch.beyond_ascii) {
      shown += bytes;
      continue;
    }
    // vis(3) writes at most four bytes for each byte, and a terminating zero.
    visible.resize(4 * bytes.size() + 1);
    const int n = ::strsnvisx(visible.data(), visible.size(), bytes.data(), bytes.size(), vis_flags,
                              vis_extra);
    // Cannot be, with that room; were it so, no byte of the stretch is shown raw.
    if (n < 0) {
      shown += "\\?";
      continue;
    }
    shown.append(visible.data(), static_cast<size_t>(n));
  }
  shown += '\'';
  return shown;
}
