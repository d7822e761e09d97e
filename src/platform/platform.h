// The console, file and command operations the program is built on.
// None of them throws; those whose outcome a caller may need return a Status.
#pragma once

#include <string>
#include <string_view>

#include "platform/fd.h"

// Whether an operation worked and, when not, why, in words for the user:
// what failed, on which file, and the system's error text.
struct Status {
  bool ok = true;
  std::string reason;
  explicit operator bool() const { return ok; }
};

// "cannot WHAT PATH: <strerror(err)>"
Status failure(std::string_view what, std::string_view path, int err);

// Sets up the console for the whole run: single keys from a terminal,
// SIGHUP/SIGTERM/SIGINT held back except while a key is awaited.
void start_console();
// Writes out what is buffered, restores the terminal and exits.
[[noreturn]] void end_console(int status);

// Writes TEXT to standard output; each '\n' goes out as "\r\n".
void write_text(std::string_view text);
// As above, with each "%c" in FORMAT written as the single byte CODE.
void write_text(std::string_view format, unsigned char code);

// Waits for one key, 0 to 255. At end of input, or when a stop signal
// arrives while waiting, it delivers 'q'.
int read_key();

inline constexpr int end_of_file = -1;
// The first character of the text file PATH, or end_of_file when the text is
// empty or the file cannot be read. Carriage returns are skipped and Ctrl-Z
// ends the text.
int read_first_char(const char *path);

// Runs LINE through the built-in command interpreter: "type NAME" lists a
// file on standard output, "type NAME>>TARGET" appends it to TARGET.
Status run_command(std::string_view line);

// Removes PATH; a file that is not there counts as removed.
Status delete_file(const char *path);

// Puts FROM in place of TO in one atomic, durable step: TO is never missing,
// keeps its permission bits and owner, and a symbolic link at TO keeps
// pointing where it did. Works across file systems by copying.
Status rename_file(const char *from, const std::string &to);

// Holds an exclusive lock on the directory that TO lives in, so that saves to
// one wall take turns. Released when LOCK goes away.
Status lock_directory(const std::string &to, Fd &lock);
