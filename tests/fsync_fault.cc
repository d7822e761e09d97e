// Preloaded into scrivet by the tests: fsync fails with EIO on a directory
// when SCRIVET_TEST_FAIL_FSYNC=directory, or on a file when =file. With
// SCRIVET_TEST_HOLD_DIRECTORY_FSYNC=PATH, a directory's fsync first makes
// the file PATH and waits until it is gone: the test acts at that instant.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

extern "C" int fsync(int fd) {
  const char *which = ::getenv("SCRIVET_TEST_FAIL_FSYNC");
  const char *hold = ::getenv("SCRIVET_TEST_HOLD_DIRECTORY_FSYNC");
  struct stat st;
  if ((which || hold) && ::fstat(fd, &st) == 0) {
    if (which && S_ISDIR(st.st_mode) == (::strcmp(which, "directory") == 0)) {
      errno = EIO;
      return -1;
    }
    if (hold && S_ISDIR(st.st_mode)) {
      ::close(::open(hold, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      const timespec pause{0, 5 * 1000 * 1000};
      while (::access(hold, F_OK) == 0) ::nanosleep(&pause, nullptr);
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
