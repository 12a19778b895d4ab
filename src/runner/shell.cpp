#include "runner/shell.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zarvo {
namespace {

// The longest command line the shell can be handed: Linux takes no single
// argument of 32 pages or more, whatever the total room for arguments.
std::size_t longestCommand() {
#ifdef __linux__
  const long page = sysconf(_SC_PAGESIZE);
  return static_cast<std::size_t>(page > 0 ? page : 4096) * 32 - 1;
#else
  const long room = sysconf(_SC_ARG_MAX);
  return room > 0 ? static_cast<std::size_t>(room) : SIZE_MAX;
#endif
}

}  // namespace

std::int32_t runShellCommand(const char* text, std::size_t width) {
  if (text == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::size_t kept = width;
  while (kept > 0 && text[kept - 1] == ' ') --kept;
  if (kept > longestCommand()) {
    errno = E2BIG;
    return -1;
  }
  // The command line lives only as long as the command: a long line is not
  // held twice beyond it.
  char* line = static_cast<char*>(std::malloc(kept + 1));
  if (line == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(line, text, kept);
  line[kept] = '\0';
  // A shell that could not be started at all shows only in errno: glibc
  // then returns the status of a shell that exited with kShellNotStarted.
  errno = 0;
  int status = std::system(line);
  std::free(line);
  return status;
}

bool shellNotStarted(std::int32_t status, int error) {
  return status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == kShellNotStarted && error != 0);
}

}  // namespace zarvo
