// A directory of the fuzz run's own, removed at its end: in memory where
// there is /dev/shm, as each input writes files.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

inline const std::string &work_dir() {
  static const std::string dir = [] {
    const char *base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : ::getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/scrivet-fuzz.XXXXXX";
    if (!::mkdtemp(pattern.data())) ::abort();
    static const std::string made = pattern;
    ::atexit([] { std::filesystem::remove_all(made); });
    return pattern;
  }();
  return dir;
}
