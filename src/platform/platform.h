// The console, file and command operations the program is built on.
// None of them throws; those whose outcome a caller may need return a Status.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/fd.h"

// Whether an operation worked and, when not, why, in words for the user:
// what failed, on which file, and the system's error text.
struct [[nodiscard]] Status {
  bool ok = true;
  std::string reason;
  int error = 0;       // errno, where the system gave one
  bool again = false;  // worth another try from the start: what it found has changed
  explicit operator bool() const { return ok; }
};

// "cannot WHAT PATH: <strerror(err)>"
Status failure(std::string_view what, std::string_view path, int err);
// A failure for which the system gave no error: REASON says it all.
Status failure(std::string reason);

// Sets up the console for the whole run: single keys from a terminal, and
// the signals that ask the program to stop held back except where it waits.
void start_console();
// Writes out what is buffered, restores the terminal and exits.
[[noreturn]] void end_console(int status);

// Writes TEXT to standard output; each '\n' goes out as "\r\n".
void write_text(std::string_view text);
// As above, with each "%c" in FORMAT written as the single byte CODE.
void write_text(std::string_view format, unsigned char code);
// Writes out text that is waiting in the output buffer.
void flush_output();

// A cursor or function key, read from a terminal as one key.
inline constexpr int function_key = 0;
// Waits for one key, 0 to 255. On a terminal, a key that sends several bytes
// (a cursor or function key, a multi-byte character) is one key. At end of
// input, or when a stop signal arrives while waiting, it delivers 'q'.
int read_key();

inline constexpr int end_of_file = -1;
// The first character of the text file PATH, or end_of_file when the text is
// empty or PATH is not a regular file that can be read. Carriage returns are
// skipped and Ctrl-Z ends the text.
int read_first_char(const char *path);

// Runs LINE through the built-in command interpreter, which knows one
// command: "type NAME" lists a file on standard output.
Status run_command(std::string_view line);

// Removes PATH; a file that is not there counts as removed.
Status delete_file(const char *path);

// A new wall in the making: a file of its own in the wall's directory, and
// the old wall, locked so that saves to one wall take turns, on every client
// of a shared file system. Whatever has not taken the wall's name is removed
// when it goes away, and the lock is let go.
struct NewWall {
  NewWall();
  ~NewWall();
  NewWall(const NewWall &) = delete;
  NewWall &operator=(const NewWall &) = delete;
  struct Parts;  // known only to the file operations
  std::unique_ptr<Parts> parts;
};

// Opens ENTRY and the wall at WALL, waits for the wall's lock (unless a stop
// signal comes), and creates the new wall's file with the old wall's owner
// and permission bits (for a new wall, those of ENTRY). Refuses a wall that
// is not a regular file, has no write permission, or is ENTRY itself. Asks
// for another try (`again`) when the path no longer names the file it locked.
Status open_new_wall(const std::string &wall, const char *entry, NewWall &next);
// Writes the entry's bytes into the new wall, then the old wall's.
Status fill_new_wall(NewWall &next);
// Makes the new wall durable, then gives it the wall's name in one step: at
// no instant is there no wall. A symbolic link at the wall's path stays.
// Asks for another try when a new wall finds that a wall appeared meanwhile.
Status replace_wall(NewWall &next);
// Flushes the wall's directory, so that the new name survives a power cut.
Status flush_directory(const NewWall &next);
