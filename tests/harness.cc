#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

Scratch::Scratch(const fs::path &parent) {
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

pid_t start_scrivet(const fs::path &dir, const std::vector<std::string> &args,
                    std::string_view keys, int out_fd, int err_fd, const Options &options) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char *> argv;
  for (const std::string &arg : options.wrapper) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(const_cast<char *>(SCRIVET_BINARY));
  for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::close(in[0]);
    ::close(in[1]);
    if (options.file_size_limit != RLIM_INFINITY) {
      rlimit limit{options.file_size_limit, options.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (::chdir(dir.c_str()) == 0) ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  // The keys go in from a thread, so a big listing cannot block either side.
  std::thread([fd = in[1], keys = std::string(keys)] {
    signal(SIGPIPE, SIG_IGN);
    for (size_t done = 0; done < keys.size();) {
      ssize_t n = ::write(fd, keys.data() + done, keys.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }).detach();
  return pid;
}

int wait_status(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string drain(int fd) {
  std::string all;
  char chunk[65536];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    all.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return all;
}

bool read_until(int fd, std::string &seen, std::string_view text) {
  while (seen.find(text) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    char chunk[4096];
    ssize_t n = ::poll(&p, 1, 10000) == 1 ? ::read(fd, chunk, sizeof chunk) : 0;
    if (n <= 0) return false;
    seen.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

Outcome run_scrivet(const fs::path &dir, const std::vector<std::string> &args,
                    std::string_view keys, const Options &options) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = start_scrivet(dir, args, keys, out[1], err[1], options);
  ::close(out[1]);
  ::close(err[1]);
  Outcome outcome;
  std::thread errors([&] { outcome.err = drain(err[0]); });
  outcome.out = drain(out[0]);
  errors.join();
  outcome.status = wait_status(pid);
  return outcome;
}

Session::Session(const fs::path &dir, const std::vector<std::string> &args, int out_fd) {
  int keys[2], out[2] = {-1, -1};
  if (::pipe2(keys, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (out_fd < 0 && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int to = out_fd < 0 ? out[1] : out_fd;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(keys[0], 0);
    ::dup2(to, 1);
    ::dup2(to, 2);
    std::vector<char *> argv{const_cast<char *>(SCRIVET_BINARY)};
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    if (::chdir(dir.c_str()) == 0) ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(keys[0]);
  keys_ = keys[1];
  if (out_fd < 0) ::close(out[1]);
  out_ = out[0];
}

Session::~Session() {
  if (!ended_) {
    ::kill(pid_, SIGKILL);
    wait_status(pid_);
  }
  if (keys_ >= 0) ::close(keys_);
  if (out_ >= 0) ::close(out_);
}

void Session::type(std::string_view keys) {
  // A scrivet that has ended already reads no more keys; that is no error.
  ::signal(SIGPIPE, SIG_IGN);
  ssize_t n = ::write(keys_, keys.data(), keys.size());
  if (n != static_cast<ssize_t>(keys.size()) && !(n < 0 && errno == EPIPE))
    throw std::runtime_error("cannot type");
}

int Session::finish() {
  ::close(keys_);
  keys_ = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (pid_t done = ::waitpid(pid_, &status, WNOHANG); done == pid_) {
      ended_ = true;
      if (out_ >= 0) {
        ::fcntl(out_, F_SETFL, O_NONBLOCK);
        char chunk[65536];
        for (ssize_t n; (n = ::read(out_, chunk, sizeof chunk)) > 0;)
          seen_.append(chunk, static_cast<size_t>(n));
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Keep its output flowing meanwhile.
    pollfd p{out_, POLLIN, 0};
    char chunk[65536];
    if (out_ >= 0 && ::poll(&p, 1, 100) == 1) {
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n > 0) seen_.append(chunk, static_cast<size_t>(n));
      if (n == 0) ::usleep(100000);
    } else if (out_ < 0) {
      ::usleep(100000);
    }
  }
  return -2;
}

int sh(const std::string &command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string output_of(const std::string &command) {
  std::string out;
  if (FILE *p = ::popen(command.c_str(), "r")) {
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, p)) > 0;) out.append(chunk, n);
    ::pclose(p);
  }
  if (out.ends_with('\n')) out.pop_back();
  return out;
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
