// Preloaded into scrivet by the tests: fsync fails with EIO on a directory
// when SCRIVET_TEST_FAIL_FSYNC=directory, or on a file when =file.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int fsync(int fd) {
  const char *which = ::getenv("SCRIVET_TEST_FAIL_FSYNC");
  struct stat st;
  if (which && ::fstat(fd, &st) == 0 &&
      S_ISDIR(st.st_mode) == (::strcmp(which, "directory") == 0)) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
