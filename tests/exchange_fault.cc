// Preloaded into scrivet by the tests: another program that changes the
// wall in the instant before a save's exchange of names, on a file system
// that then fails to exchange them back. With SCRIVET_TEST_EXCHANGE_FAULT
// set, the first exchange first takes the write permission of its group and
// others away from the file at the second name, and the next fails with EIO.
// With SCRIVET_TEST_NO_EXCHANGE set, every exchange fails with EINVAL, as on
// a file system that has none (many FUSE and network ones); with
// SCRIVET_TEST_HOLD_RENAME=PATH, the first plain rename first makes the file
// PATH and waits until it is gone: the test acts at that instant.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

extern "C" int renameat2(int from_dir, const char *from, int to_dir, const char *to,
                         unsigned flags) {
  using Rename = int (*)(int, const char *, int, const char *, unsigned);
  static const Rename real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "renameat2"));
  static int exchanges = 0;
  if ((flags & RENAME_EXCHANGE) && ::getenv("SCRIVET_TEST_NO_EXCHANGE")) {
    errno = EINVAL;
    return -1;
  }
  if ((flags & RENAME_EXCHANGE) && ::getenv("SCRIVET_TEST_EXCHANGE_FAULT")) {
    if (++exchanges == 1) {
      struct stat st;
      if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          ::fchmodat(to_dir, to, st.st_mode & 0755, 0) != 0)
        return -1;  // the test sees the save fail
    } else {
      errno = EIO;
      return -1;
    }
  }
  return real(from_dir, from, to_dir, to, flags);
}

extern "C" int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  using Rename = int (*)(int, const char *, int, const char *);
  static const Rename real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "renameat"));
  static bool held = false;
  const char *hold = ::getenv("SCRIVET_TEST_HOLD_RENAME");
  if (hold && !held) {
    held = true;
    ::close(::open(hold, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    const timespec pause{0, 5 * 1000 * 1000};
    while (::access(hold, F_OK) == 0) ::nanosleep(&pause, nullptr);
  }
  return real(from_dir, from, to_dir, to);
}
