// The settling of a queue that killed saves left, on a directory of any
// names and records beside the wall: names of each of the queue's forms,
// from a few keys and groups so that they meet, and others; records of any
// size and bytes, some of them the wall's beginning; copies locked, as a
// live waiter's are, or not. Whatever the directory holds, the wall keeps
// its bytes, what is not the queue's is left alone, and a live waiter's
// copy keeps its bytes and a name of its key. Every file here is this
// user's, one who may write the wall, so every name of the queue counts.
#include "save/queue.h"

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/lock.h"
#include "platform/paths.h"
#include "save/new_wall.h"
#include "work_dir.h"

namespace fs = std::filesystem;

namespace {

// Keys and groups: a time in hex, and random letters.
const char *const keys[] = {"00000000000000010abcde", "00000000000000020fghij",
                            "0000000000000003klmnop"};

std::string hex(unsigned long long value) {
  char text[17];
  ::snprintf(text, sizeof text, "%016llx", value);
  return text;
}

void put(const std::string &path, const std::string &bytes) {
  FILE *f = ::fopen(path.c_str(), "wb");
  if (!f || ::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || ::fclose(f) != 0) abort();
}

std::string bytes_of(int fd) {
  std::string bytes;
  char chunk[4096];
  for (ssize_t n; (n = ::pread(fd, chunk, sizeof chunk, off_t(bytes.size()))) > 0;)
    bytes.append(chunk, n);
  return bytes;
}

struct Copy {
  Fd fd;  // locked, as its live waiter holds it
  std::string key, bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string dir = work_dir() + "/q";
  fs::remove_all(dir);
  fs::create_directory(dir);
  const std::string wall_bytes = in.ConsumeRandomLengthString(64);
  put(dir + "/wall", wall_bytes);
  Place place;
  if (!find_place(dir + "/wall", place)) abort();
  // The wall's name is short: no room that a name of the queue needs cuts it.
  const std::string prefix = hidden_prefix(place, 64);

  std::vector<Copy> live;
  std::vector<std::pair<std::string, std::string>> others;  // not the queue's: name, bytes
  for (int files = in.ConsumeIntegralInRange(0, 10); files > 0 && in.remaining_bytes(); --files) {
    const char kind = in.PickValueInArray({'q', 't', 's', 'r', 'o', 'x', '?'});
    const std::string key = in.PickValueInArray(keys), group = in.PickValueInArray(keys);
    std::string name, bytes = in.ConsumeRandomLengthString(32);
    switch (kind) {
      case 'q':
      case 's':
        name = prefix + kind + key;
        break;
      case 't':
        name = prefix + "t" + key + "-" + group;
        break;
      case 'o':
        name = prefix + "o" + group;
        break;
      case 'r': {
        if (in.ConsumeBool()) bytes = wall_bytes.substr(0, in.ConsumeIntegral<uint8_t>());
        const bool own_size = in.ConsumeBool();
        name = prefix + "r" + group + "-" +
               hex(own_size ? bytes.size() : in.ConsumeIntegralInRange(0, 80));
        break;
      }
      case 'x':  // any other name beside the wall's, its prefix or not
        name = (in.ConsumeBool() ? prefix : "") + in.ConsumeRandomLengthString(16);
        break;
      default:
        name = prefix + in.ConsumeRandomLengthString(60);
    }
    if (name.empty() || name.size() > 255 || name.find('/') != name.npos ||
        name.find('\0') != name.npos || name == "." || name == ".." || name == "wall" ||
        fs::exists(dir + "/" + name))
      continue;
    put(dir + "/" + name, bytes);
    const bool copy = kind == 'q' || kind == 't' || kind == 's';
    if (copy && in.ConsumeBool()) {
      Fd fd(::open((dir + "/" + name).c_str(), writer_flags));
      if (!fd || !try_lock(fd.get(), name)) abort();
      live.push_back({std::move(fd), key, bytes});
    } else if (!name.starts_with(prefix)) {
      others.emplace_back(name, bytes);
    }
  }

  Fd wall(::open((dir + "/wall").c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!wall || ::fstat(wall.get(), &st) != 0) abort();
  (void)settle_queue(place, wall.get(), st);

  if (bytes_of(wall.get()) != wall_bytes) abort();
  for (const auto &[name, bytes] : others) {
    Fd other(::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!other || bytes_of(other.get()) != bytes) abort();
  }
  for (const Copy &copy : live) {
    struct stat now;
    if (::fstat(copy.fd.get(), &now) != 0 || now.st_nlink == 0) abort();  // removed
    if (bytes_of(copy.fd.get()) != copy.bytes) abort();
    bool named = false;
    for (const auto &entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename();
      struct stat there;
      if (::stat(entry.path().c_str(), &there) == 0 && there.st_ino == now.st_ino)
        // A q or s name that was taken gets a tail of its own.
        named = name.starts_with(prefix + "q" + copy.key) ||
                name.starts_with(prefix + "s" + copy.key) ||
                name.starts_with(prefix + "t" + copy.key + "-");
      if (named) break;
    }
    if (!named) abort();
  }
  return 0;
}
