#include "status/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "text/text.hpp"

namespace zarvo {

namespace {

// What stands at the name open on |path|, an O_PATH descriptor, which
// reads nothing and opens no FIFO or device: kFile for a regular file.
MappedFile::Found lookAt(int path, struct stat& st, int& error) {
  if (fstat(path, &st) != 0) {
    error = errno;
    return MappedFile::Found::kUnreadable;
  }
  if (S_ISLNK(st.st_mode)) return MappedFile::Found::kLink;
  if (!S_ISREG(st.st_mode)) return MappedFile::Found::kNotRegular;
  return MappedFile::Found::kFile;
}

// Opens for reading the very file |path| stands for, through the system's
// name of the descriptor, so that a file put at the name since the look is
// not the one opened. Without /proc the name is opened again, and the
// descriptor checked against the look: a FIFO put there in between is then
// opened for an instant (without waiting, and never read).
int openLookedAt(int path, int directory, const char* name) {
  char self[48];
  TextBuffer text{self};
  appendText(text, "/proc/self/fd/");
  appendDecimal(text, path);
  self[text.used < sizeof self ? text.used : sizeof self - 1] = '\0';
  const int fd = open(self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) return fd;
  struct stat proc;
  if (stat("/proc/self/fd", &proc) == 0) return fd;
  return openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

MappedFile openFile(int directory, const char* name) {
  MappedFile file;
  const int path = openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (path < 0) {
    file.found = errno == ENOENT ? MappedFile::Found::kAbsent : MappedFile::Found::kUnreadable;
    file.error = errno;
    return file;
  }
  struct stat looked;
  file.found = lookAt(path, looked, file.error);
  if (file.found != MappedFile::Found::kFile) {
    close(path);
    return file;
  }
  const int fd = openLookedAt(path, directory, name);
  const int error = errno;
  close(path);
  struct stat st;
  if (fd < 0) {
    file.found = error == ELOOP    ? MappedFile::Found::kLink
                 : error == ENOENT ? MappedFile::Found::kAbsent
                                   : MappedFile::Found::kUnreadable;
    file.error = error;
    return file;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != looked.st_dev ||
      st.st_ino != looked.st_ino) {
    file.found = MappedFile::Found::kNotRegular;
    close(fd);
    return file;
  }
  file.found = MappedFile::Found::kFile;
  file.owner = st.st_uid;
  file.device = st.st_dev;
  file.inode = st.st_ino;
  file.fd = fd;
  file.size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

}  // namespace zarvo
