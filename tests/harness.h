// Runs the real scrivet the way a caller does: in a directory of its own,
// with a "graffiti" file, keys on a pipe or a terminal, and every byte it
// writes kept.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end of the test.
class Scratch {
 public:
  explicit Scratch(const fs::path &parent = fs::temp_directory_path());
  ~Scratch();
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  const fs::path &path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

struct Options {
  rlim_t file_size_limit = RLIM_INFINITY;
  // A command that scrivet runs under, e.g. {"strace", "-o", "log"}.
  std::vector<std::string> wrapper = {};
  // Takes standard output and error both, unread here; by default each
  // goes to a pipe of its own that is read here.
  int out_fd = -1;
  // Input, output and error on a fresh pseudo-terminal that is scrivet's
  // controlling terminal, in place of the pipes.
  bool terminal = false;
  // A program that runs in scrivet's place, such as a shell that starts it.
  std::vector<std::string> in_place = {};
};

// Whether two terminal settings are the same in all that scrivet may change.
bool same_settings(const termios &a, const termios &b);

// scrivet running in DIR, with keys typed as the test goes on.
class Session {
 public:
  Session(const fs::path &dir, const std::vector<std::string> &args, const Options &options = {});
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  void type(std::string_view keys);
  // Ends the keys on a pipe, as a caller that has no more to say does.
  void end_keys();
  // Reads until TEXT comes, behind what was waited for before; false after
  // ten seconds of silence, or at the end.
  bool read_until(std::string_view text);
  // Ends the keys (a terminal stays open) and waits up to thirty seconds for
  // the end, reading what comes; -2 when scrivet hung and had to be killed.
  int finish();
  pid_t pid() const { return pid_; }
  // Standard output as read so far (all of it, on a terminal), and standard error.
  const std::string &seen() const { return seen_; }
  const std::string &errors() const { return errors_; }
  // Where in seen() the text the last read_until waited for ends.
  size_t mark() const { return mark_; }
  // On a terminal: whether its settings are as they were before scrivet started.
  bool terminal_as_found() const;
  // On a terminal: its settings now, and the process group in its foreground.
  termios settings() const;
  pid_t foreground() const { return ::tcgetpgrp(keys_); }

 private:
  // Opens the ends, the child's among them (IN, OUT, ERR), and starts it.
  void start(const fs::path &dir, std::vector<char *> &argv, const Options &options, int &in,
             int &out, int &err);
  void close_ends();
  // Takes in what has come on the outputs read here; false when nothing
  // came for TIMEOUT_MS, or none is left open.
  bool take_output(int timeout_ms);

  pid_t pid_ = -1;
  int keys_ = -1, out_ = -1, err_ = -1, tty_ = -1;
  bool terminal_ = false, ended_ = false;
  termios before_{};
  std::string seen_, errors_;
  size_t mark_ = 0;
};

// A save of WALL started from DIR: scrivet with the key S typed.
std::unique_ptr<Session> start_save(const fs::path &dir, const std::string &wall);

// Sends SIG to PID, a process of the test's own. A pid of 0 or less would
// reach a process group or every process there is: refused, as a failure.
bool send_signal(pid_t pid, int sig);

// Runs scrivet to the end with KEYS as all its input, and keeps all it wrote.
Outcome run_scrivet(const fs::path &dir, const std::vector<std::string> &args,
                    std::string_view keys, const Options &options = {});
int wait_status(pid_t pid);

// Reads FD to its end and closes it.
std::string drain(int fd);
// Runs COMMAND with sh; its exit status, -1 if a signal ended it.
int sh(const std::string &command);
// What COMMAND prints, its last line break taken off.
std::string output_of(const std::string &command);
// What a shell command printed, its standard error with it, and how it ended.
struct Ran {
  int status = -1;  // as wait gives it
  std::string out;  // its last line break taken off
  bool ok() const { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};
Ran shell(const std::string &command);
// The number in the environment variable NAME, or FALLBACK where it is unset.
int env_number(const char *name, int fallback);

std::string read_file(const fs::path &path);
void write_file(const fs::path &path, std::string_view bytes);
// The names in DIR, sorted.
std::vector<std::string> names_in(const fs::path &dir);

inline std::string s(std::string_view v) {
  return std::string(v);
}

// The console's texts as they go out: line breaks as CR LF.
inline constexpr std::string_view menu_heading = "\r\n\r\nGraffiti Menu\r\n-------------\r\n";
inline constexpr std::string_view prompt = "\r\n List  Save  Quit? ";
inline constexpr std::string_view quit_tail = "Quit\r\n  Entry cancelled\r\n";
inline constexpr std::string_view saved_tail = "Saving ..\r\n  [inserting, purging, saved!]\r\n";

// The manual page's check of a run's OUT, run as a shell script: whether it
// tells that the entry was saved.
bool told_saved(std::string_view out);

// TEXT as a terminal shows it: its own output processing turns each line
// feed into CR LF.
std::string as_terminal_shows(std::string_view text);

// What a save that fails for REASON writes, the progress line up to the fault
// being PROGRESS.
inline std::string failed_save(const std::string &reason,
                               std::string_view progress = "[inserting") {
  return s(menu_heading) + s(prompt) + "Saving ..\r\n  " + s(progress) +
         ", failed!]\r\n  Entry not saved: " + reason + "\r\n";
}

// A directory on another file system than the temp directory, or none.
std::optional<fs::path> other_file_system();

// Whether PROGRAM is on the PATH.
bool have_program(const std::string &program);
// Whether WHAT comes true within ten seconds, looked at every 10 ms.
bool soon(const std::function<bool()> &what);
// How many times TEXT holds PART.
int times_in(const std::string &text, const std::string &part);
// Output on one line, for failure messages.
std::string one_line(std::string text);
// Up to ten lines of a list, each on a line of its own, and how many more there were.
std::string listed(const std::vector<std::string> &lines);
// Writes BYTES to PATH and flushes them to its disk; false on any failure.
bool write_durably(const fs::path &path, std::string_view bytes);
// Whether PID runs; one that is no child of ours may stay a zombie for a while.
bool running(pid_t pid);

// A wall of SIZE bytes or a line more, whose every line is different.
std::string make_wall(size_t size);

// Whether GOT holds the bytes of WANT; where not, says where they part.
// EXPECT_EQ cannot be used on walls: its line diff of two walls of a
// million lines each needs terabytes, and the test dies unheard.
testing::AssertionResult same_bytes(const char *got_text, const char *want_text,
                                    std::string_view got, std::string_view want);
#define EXPECT_BYTES(got, want) EXPECT_PRED_FORMAT2(same_bytes, got, want)
#define ASSERT_BYTES(got, want) ASSERT_PRED_FORMAT2(same_bytes, got, want)

// Holds the lock of the wall at PATH, as a save under way holds it.
class WallLock {
 public:
  explicit WallLock(const fs::path &wall);
  ~WallLock() { release(); }
  WallLock(const WallLock &) = delete;
  WallLock &operator=(const WallLock &) = delete;
  // Waits up to ten seconds for another process to wait for this lock.
  bool waited_for() const;
  void release();

 private:
  int fd_ = -1;
  ino_t inode_ = 0;
};

// A file system image mounted at path() for one test, by a kind below that
// unmounts it at the end.
class Volume {
 public:
  Volume(const Volume &) = delete;
  Volume &operator=(const Volume &) = delete;
  // Why it could not be mounted; empty where it was.
  const std::string &why_not() const { return why_not_; }
  fs::path path() const { return dir_ / "mnt"; }

 protected:
  Volume() { fs::create_directory(path()); }
  ~Volume() = default;
  Scratch dir_;
  std::string why_not_;
  bool mounted_ = false;
};

// A small FAT volume through FUSE: no owners, no modes, no ACLs, no
// attributes; chmod and chown answer ENOSYS.
class FatVolume : public Volume {
 public:
  FatVolume();
  ~FatVolume();
};
