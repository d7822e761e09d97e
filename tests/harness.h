// Runs the real scrivet the way a caller does: in a directory of its own,
// with a "graffiti" file, keys on a pipe, and every byte it writes kept.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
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
  std::vector<std::string> wrapper;
};

// Starts scrivet in DIR with ARGS; KEYS are fed to it and the pipe closed.
// Returns the pid; standard output goes to OUT_FD, standard error to ERR_FD.
pid_t start_scrivet(const fs::path &dir, const std::vector<std::string> &args,
                    std::string_view keys, int out_fd, int err_fd, const Options &options = {});
// Runs scrivet to the end and keeps all it wrote.
Outcome run_scrivet(const fs::path &dir, const std::vector<std::string> &args,
                    std::string_view keys, const Options &options = {});
int wait_status(pid_t pid);

// Reads FD into SEEN until TEXT has come; false after ten seconds of
// silence, or at the end.
bool read_until(int fd, std::string &seen, std::string_view text);
// Reads FD to its end and closes it.
std::string drain(int fd);

// scrivet running in DIR, with keys typed as the test goes on. Its standard
// output and error come to a pipe read here, unless OUT_FD is given.
class Session {
 public:
  Session(const fs::path &dir, const std::vector<std::string> &args, int out_fd = -1);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  void type(std::string_view keys);
  // Reads until TEXT has come; false after ten seconds of silence, or at the end.
  bool read_until(std::string_view text) { return ::read_until(out_, seen_, text); }
  // Ends the keys and waits up to ten seconds for the end, reading what
  // comes; -2 when scrivet hung and had to be killed.
  int finish();
  pid_t pid() const { return pid_; }
  const std::string &seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int keys_ = -1, out_ = -1;
  bool ended_ = false;
  std::string seen_;
};

// Runs COMMAND with sh; its exit status, -1 if a signal ended it.
int sh(const std::string &command);
// What COMMAND prints, its last line break taken off.
std::string output_of(const std::string &command);

std::string read_file(const fs::path &path);
void write_file(const fs::path &path, std::string_view bytes);

inline std::string s(std::string_view v) {
  return std::string(v);
}

// The console's texts as they go out: line breaks as CR LF.
inline constexpr std::string_view menu_heading = "\r\n\r\nGraffiti Menu\r\n-------------\r\n";
inline constexpr std::string_view prompt = "\r\n List  Save  Quit? ";
inline constexpr std::string_view quit_tail = "Quit\r\n  Entry cancelled\r\n";
inline constexpr std::string_view saved_tail = "Saving ..\r\n  [inserting, purging, saved!]\r\n";
