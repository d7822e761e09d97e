/*
 * Runs a program in a child process on pipes or a fresh pseudo-terminal, feeds it keys and gathers
 * what it writes, with helpers for shell commands, files, locks and mounts that tests need around
 * such a run. The Session constructor opens the descriptors and forks. After that, typing, waiting
 * for text and finishing each pump the child's output through take_output, which fills seen_ and
 * errors_, so neither side blocks on a full pipe. finish reaps the child and sets ended_, which
 * tells the destructor that there is nothing left to kill.
 */
#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

Scratch::Scratch(const fs::path &parent) {
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer of our own.
  std::string tmpl = (parent / "scrivet-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

Scratch::~Scratch() {
  std::error_code ec;
  // A test may have made things read-only; give them back first.
  for (auto &entry : fs::recursive_directory_iterator(path_, ec))
    fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

namespace {

// Exit code 3 stays 3, while death by signal 9 gives 128 + 9 = 137, as a shell reports it. The
// result is never negative, which leaves -1 and -2 free for callers.
int decoded(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// Goes field by field, since a memcmp of the whole struct would also compare the line speeds and
// any padding.
bool same_settings(const termios &a, const termios &b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

Session::Session(const fs::path &dir, const std::vector<std::string> &args, const Options &options)
    : terminal_(options.terminal) {
  // A scrivet that has ended already reads no more keys; that is no error.
  ::signal(SIGPIPE, SIG_IGN);
  // The pointers borrow from options and args, which outlive start(). A wrapper {"strace", "-o",
  // "log"} with args {"wall"} runs strace -o log SCRIVET_BINARY wall; in_place takes only the
  // binary's position.
  std::vector<char *> argv;
  for (const std::string &arg : options.wrapper) argv.push_back(const_cast<char *>(arg.c_str()));
  if (options.in_place.empty()) argv.push_back(const_cast<char *>(SCRIVET_BINARY));
  for (const std::string &arg : options.in_place) argv.push_back(const_cast<char *>(arg.c_str()));
  for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);

  // The child's ends: input, output, error.
  int in = -1, out = options.out_fd, err = options.out_fd;
  // A constructor that throws gets no destructor call, so the cleanup has to happen here. start()
  // takes in, out and err by reference so that this handler sees whatever was opened before the
  // failure. options.out_fd belongs to the caller and is left open.
  try {
    start(dir, argv, options, in, out, err);
  } catch (...) {
    // Nothing opened here outlives a start that failed.
    for (int fd : {in, out, err})
      if (fd >= 0 && fd != options.out_fd) ::close(fd);
    close_ends();
    throw;
  }
}

void Session::start(const fs::path &dir, std::vector<char *> &argv, const Options &options, int &in,
                    int &out, int &err) {
  std::string tty_name;
  if (terminal_) {
    // O_NOCTTY keeps the test process itself from gaining this as its controlling terminal.
    keys_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (keys_ < 0 || ::grantpt(keys_) != 0 || ::unlockpt(keys_) != 0)
      throw std::runtime_error("no pseudo-terminal");
    // One descriptor both takes keys and yields output here; close_ends relies on the two being
    // equal to close it once. err_ stays -1, so on a terminal everything lands in seen_.
    out_ = keys_;
    tty_name = ::ptsname(keys_);
    // Held open here, so the settings can be read after scrivet is gone.
    tty_ = ::open(tty_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Taken before the fork, so before_ cannot hold anything the child has changed.
    if (tty_ < 0 || ::tcgetattr(tty_, &before_) != 0)
      throw std::runtime_error("cannot open the pseudo-terminal");
  } else {
    int fds[2];
    // Close-on-exec matters: dup2 copies in the child lose the flag and survive exec, the
    // originals do not. Otherwise the child would hold the writing end of its own input and never
    // see it end.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    in = fds[0];
    keys_ = fds[1];
    if (options.out_fd < 0) {
      if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      out_ = fds[0];
      out = fds[1];
      if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      err_ = fds[0];
      err = fds[1];
    }
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // setsid comes first because only a session leader without a terminal may take one as its
    // controlling terminal.
    if (terminal_) {
      ::setsid();
      in = out = err = ::open(tty_name.c_str(), O_RDWR);
      ::ioctl(in, TIOCSCTTY, 0);
    }
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Set in the child, so the limit does not touch the test process.
    if (options.file_size_limit != RLIM_INFINITY) {
      rlimit limit{options.file_size_limit, options.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // 127 is what a shell gives for a command it cannot find; here it also covers a failed chdir.
    // _exit skips the exit handlers and stdio buffers that fork copied from the test.
    if (::chdir(dir.c_str()) == 0) ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // The parent must drop its copies of the child's ends, or the output pipes would never reach
  // their end. Each becomes -1 so that the constructor's handler cannot close it again.
  if (!terminal_) {
    ::close(std::exchange(in, -1));
    if (options.out_fd < 0) {
      ::close(std::exchange(out, -1));
      ::close(std::exchange(err, -1));
    }
  }
  // Keys go in without blocking, so that a big output cannot hold up either side.
  ::fcntl(keys_, F_SETFL, O_NONBLOCK);
}

void Session::close_ends() {
  // Resetting all four to -1 afterwards makes a second call harmless.
  for (int fd : {keys_, out_ == keys_ ? -1 : out_, err_, tty_})
    if (fd >= 0) ::close(fd);
  keys_ = out_ = err_ = tty_ = -1;
}

Session::~Session() {
  // Once reaped, the pid may belong to another process, so it is signalled only while ended_ is
  // false.
  if (!ended_ && pid_ > 0) {
    send_signal(pid_, SIGKILL);
    wait_status(pid_);
  }
  close_ends();
}

// Does one round of poll and reads at most one chunk from each output. True means that something
// happened, which may be just an end of file, so callers loop until the text is there or this says
// false.
bool Session::take_output(int timeout_ms) {
  pollfd p[2];
  nfds_t n = 0;
  for (int fd : {out_, err_})
    if (fd >= 0) p[n++] = {fd, POLLIN, 0};
  if (n == 0 || ::poll(p, n, timeout_ms) <= 0) return false;
  for (nfds_t i = 0; i < n; ++i) {
    // Tests for any event, not just POLLIN: a pipe whose writer is gone may report only POLLHUP,
    // and the read of 0 bytes is what closes it below.
    if (!p[i].revents) continue;
    char chunk[65536];
    ssize_t got = ::read(p[i].fd, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    std::string &to = p[i].fd == out_ ? seen_ : errors_;
    if (got > 0) {
      to.append(chunk, static_cast<size_t>(got));
    } else if (terminal_) {  // held open here, it only ends if something broke
      return false;
    } else {
      ::close(p[i].fd);
      (p[i].fd == out_ ? out_ : err_) = -1;
    }
  }
  return true;
}

// keys_ does not block, so a full pipe gives EAGAIN. Reading output at that point frees a child
// that is itself stuck writing, and it can then read more keys. After EPIPE the remaining keys are
// dropped. Not for use after end_keys() on a pipe.
void Session::type(std::string_view keys) {
  while (!keys.empty()) {
    ssize_t n = ::write(keys_, keys.data(), keys.size());
    if (n > 0) {
      keys.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      take_output(100);  // room comes as scrivet goes on
    } else if (n < 0 && errno == EPIPE) {
      return;
    } else if (!(n < 0 && errno == EINTR)) {
      throw std::runtime_error("cannot type");
    }
  }
}

bool Session::read_until(std::string_view text) {
  for (;;) {
    // Searches everything behind mark_ again after each chunk, so a text split between two reads
    // is still found. With "ab ab" in seen_, a first wait for "ab" sets mark_ to 2 and a second
    // one to 5. A failed wait leaves mark_ alone.
    if (size_t at = seen_.find(text, mark_); at != std::string::npos) {
      mark_ = at + text.size();
      return true;
    }
    if (!take_output(10000)) return false;
  }
}

void Session::end_keys() {
  // On a terminal keys_ is also the reading end, so closing it would lose the output.
  if (!terminal_ && keys_ >= 0) {
    ::close(keys_);
    keys_ = -1;
  }
}

// Polls with WNOHANG instead of blocking, because a child with a full output pipe could not exit
// until somebody reads. Once both pipes have ended, take_output returns at once, and the short
// sleep keeps the loop from spinning. Call it once: it reaps the child.
int Session::finish() {
  end_keys();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      // The rest: up to the end of the pipes, or a pause on a terminal.
      while (take_output(terminal_ ? 50 : 1000)) {
      }
      return decoded(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      send_signal(pid_, SIGKILL);
      wait_status(pid_);
      ended_ = true;
      return -2;
    }
    // Its output keeps flowing meanwhile.
    if (!take_output(100) && out_ < 0 && err_ < 0) ::usleep(10000);
  }
}

termios Session::settings() const {
  // Zeroed, so that without a terminal the result is all zeros and not stack contents.
  termios now{};
  ::tcgetattr(tty_, &now);
  return now;
}

bool Session::terminal_as_found() const {
  termios now;
  return tty_ >= 0 && ::tcgetattr(tty_, &now) == 0 && same_settings(before_, now);
}

Outcome run_scrivet(const fs::path &dir, const std::vector<std::string> &args,
                    std::string_view keys, const Options &options) {
  Session run(dir, args, options);
  run.type(keys);
  Outcome outcome;
  // finish() must come before the copies below, as it reads the last of the output.
  outcome.status = run.finish();
  outcome.out = run.seen();
  outcome.err = run.errors();
  return outcome;
}

bool send_signal(pid_t pid, int sig) {
  if (pid <= 0) {
    ADD_FAILURE() << "refused to send signal " << sig << " to pid " << pid;
    return false;
  }
  return ::kill(pid, sig) == 0;
}

int wait_status(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return decoded(status);
}

std::string drain(int fd) {
  std::string all;
  char chunk[65536];
  // An interrupted read is tried again; any other error ends the loop like an end of file, and
  // what came so far is returned.
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    all.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return all;
}

// A CR already there is kept, so "\r\n" comes out as "\r\r\n".
std::string as_terminal_shows(std::string_view text) {
  std::string shown;
  for (char c : text) shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return shown;
}

std::unique_ptr<Session> start_save(const fs::path &dir, const std::string &wall) {
  auto save = std::make_unique<Session>(dir, std::vector<std::string>{wall});
  // Returns without waiting for the save, so the caller can act while it is under way.
  save->type("s");
  return save;
}

std::optional<fs::path> other_file_system() {
  struct stat here, shm;
  if (::stat(fs::temp_directory_path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0)
    return std::nullopt;
  return fs::path("/dev/shm");
}

std::string make_wall(size_t size) {
  std::string wall;
  // A line takes at most 9 + 20 + 1 = 30 bytes, so the 32 spare ones cover the last line's
  // overshoot. make_wall(20) adds two lines of 11 bytes and returns 22.
  wall.reserve(size + 32);
  for (size_t i = 0; wall.size() < size; ++i) wall += "old line " + std::to_string(i) + "\n";
  return wall;
}

testing::AssertionResult same_bytes(const char *got_text, const char *want_text,
                                    std::string_view got, std::string_view want) {
  if (got == want) return testing::AssertionSuccess();
  auto shown = [](std::string_view bytes) { return testing::PrintToString(std::string(bytes)); };
  testing::AssertionResult failure = testing::AssertionFailure();
  failure << got_text << " is not " << want_text << ":\n";
  constexpr size_t whole = 2048, around = 48;
  if (got.size() <= whole && want.size() <= whole)
    return failure << "  got  " << shown(got) << "\n  want " << shown(want);
  // Compares only the common length. Where one text is the start of the other, at is the length of
  // the shorter, which keeps both substr calls below in range.
  const size_t at = static_cast<size_t>(
      std::mismatch(got.begin(), got.begin() + std::min(got.size(), want.size()), want.begin())
          .first -
      got.begin());
  // Goes back 48 bytes but stops at 0 without unsigned wraparound: at = 100 gives 52, at = 10
  // gives 0.
  const size_t from = at - std::min(at, around);
  const auto line = std::count(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(at), '\n');
  return failure << "  got " << got.size() << " bytes, want " << want.size()
                 << "; they part at byte " << at << ", in line " << line + 1 << "\n  got  ..."
                 << shown(got.substr(from, at - from + around)) << "...\n  want ..."
                 << shown(want.substr(from, at - from + around)) << "...";
}

bool told_saved(std::string_view out) {
  // The script first wants the last line to end in CR, then drops the three kinds of notice and
  // wants the last line left to be exactly the saved line. A save followed by a "Temp file kept"
  // notice therefore still counts.
  Scratch dir;
  write_file(dir / "out", out);
  // As the manual page gives it.
  return sh("out=" + (dir / "out").string() +
            "; cr=$(printf '\\r')\n"
            "tail -n 1 \"$out\" | grep -q \"$cr\\$\" &&\n"
            "grep -v -e '^  Not put back: ' -e '^  Entry may not survive a power cut: ' \\\n"
            "    -e '^  Temp file kept: ' \"$out\" | tail -n 1 |\n"
            "  grep -qxF \"  [inserting, purging, saved!]$cr\"") == 0;
}

int sh(const std::string &command) {
  int status = std::system(command.c_str());
  // A system() that could not start a child returns -1, which does not count as an exit and also
  // ends up as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the shell command LINE prints on its standard output.
static Ran read_from(const std::string &line) {
  Ran r;
  if (FILE *p = ::popen(line.c_str(), "r")) {
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, p)) > 0;) r.out.append(chunk, n);
    r.status = ::pclose(p);
  }
  // Takes off one line break only: "a\n\n" becomes "a\n".
  if (r.out.ends_with('\n')) r.out.pop_back();
  return r;
}

std::string output_of(const std::string &command) {
  return read_from(command).out;
}

Ran shell(const std::string &command) {
  // The parentheses make the redirection cover the whole command; in "a; b 2>&1" it would apply to
  // b alone.
  return read_from("(" + command + ") 2>&1");
}

int env_number(const char *name, int fallback) {
  const char *value = std::getenv(name);
  // A value that is set but does not start with a number gives 0, not the fallback.
  return value ? std::atoi(value) : fallback;
}

bool have_program(const std::string &program) {
  return sh("command -v " + program + " >/dev/null") == 0;
}

bool soon(const std::function<bool()> &what) {
  for (int i = 0; i < 1000; ++i) {
    if (what()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int times_in(const std::string &text, const std::string &part) {
  int n = 0;
  // Moves on by one character, so overlapping matches count: "aa" is in "aaa" twice.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string one_line(std::string text) {
  // CR LF has to go first, since replacing line feeds first would leave stray CRs. "a\r\nb\nc"
  // becomes "a | b|c".
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, " | ");
  for (char &c : text)
    if (c == '\n') c = '|';
  return text;
}

std::string listed(const std::vector<std::string> &lines) {
  std::string text;
  for (size_t i = 0; i < lines.size() && i < 10; ++i) text += "\n  " + lines[i];
  if (lines.size() > 10) text += "\n  ... and " + std::to_string(lines.size() - 10) + " more";
  return text;
}

bool write_durably(const fs::path &path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
            ::fsync(fd) == 0;
  // close stands left of ok so that it runs even when the write or fsync failed. A short write
  // counts as a failure too.
  return ::close(fd) == 0 && ok;
}

bool running(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold ") ", so the last one is taken; the
  // state letter follows it. For a process that is gone the text is empty and the answer is false.
  size_t end = stat.rfind(") ");
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void write_file(const fs::path &path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> names_in(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Directory order is unspecified; sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

WallLock::WallLock(const fs::path &wall) {
  fd_ = ::open(wall.c_str(), O_RDWR | O_CLOEXEC);
  // Zeroed fields make the lock cover the whole file, and l_pid must be 0 for F_OFD_SETLK. Such a
  // lock belongs to the open file, not to the process, so closing fd_ is enough to release it.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  struct stat st {};
  EXPECT_EQ(::fcntl(fd_, F_OFD_SETLK, &lock), 0) << wall;
  EXPECT_EQ(::fstat(fd_, &st), 0) << wall;
  inode_ = st.st_ino;
}

bool WallLock::waited_for() const {
  // /proc/locks gives a file as major:minor:inode and marks waiters with "->". The colon and the
  // space keep inode 123 from matching 1123 or 1234.
  const std::string inode = ":" + std::to_string(inode_) + " ";
  for (int tries = 0; tries < 1000; ++tries) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
      if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos)
        return true;
    ::usleep(10000);
  }
  return false;
}

void WallLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The steps run in order and the first that fails leaves its reason in why_not_. mounted_ becomes
// true only after the last one, so the destructor unmounts only what was mounted.
FatVolume::FatVolume() {
  const std::string image = (dir_ / "image").string(), mount = path().string();
  if (sh("command -v mkfs.vfat >/dev/null && command -v fusefat >/dev/null") != 0) {
    why_not_ = "no mkfs.vfat or fusefat here (dosfstools, fusefat)";
  } else if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    why_not_ = "no /dev/fuse here";
  } else if (sh("mkfs.vfat -C " + image + " 1024 >/dev/null 2>&1") != 0) {
    why_not_ = "mkfs.vfat failed";
  } else if (sh("fusefat -o rw+ " + image + " " + mount + " >/dev/null 2>&1") != 0) {
    why_not_ = "fusefat cannot mount here";
  } else {
    mounted_ = true;
  }
}

// Runs before the base's dir_ is destroyed, so the volume is unmounted before Scratch removes the
// directory it sits in.
FatVolume::~FatVolume() {
  if (mounted_)
    sh("fusermount -u " + path().string() + " 2>/dev/null || umount -l " + path().string());
}
