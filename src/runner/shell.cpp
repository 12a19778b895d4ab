#include "runner/shell.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zarvo {

std::int32_t runShellCommand(const char* text, std::size_t width) {
  if (text == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::size_t kept = width;
  while (kept > 0 && text[kept - 1] == ' ') --kept;
  // The command line lives only as long as the command: a long line is not
  // held twice beyond it.
  char* line = static_cast<char*>(std::malloc(kept + 1));
  if (line == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(line, text, kept);
  line[kept] = '\0';
  int status = std::system(line);
  std::free(line);
  return status;
}

}  // namespace zarvo
