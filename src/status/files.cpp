#include "status/files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zarvo {

MappedFile mapFile(int directory, const char* name) {
  MappedFile file;
  struct stat st;
  if (fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    file.found = errno == ENOENT ? MappedFile::Found::kAbsent : MappedFile::Found::kUnreadable;
    file.error = errno;
    return file;
  }
  if (S_ISLNK(st.st_mode)) {
    file.found = MappedFile::Found::kLink;
    return file;
  }
  if (!S_ISREG(st.st_mode)) {
    file.found = MappedFile::Found::kNotRegular;
    return file;
  }
  // Checked again on the descriptor: the name may have been replaced since.
  const int fd = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    file.found = errno == ELOOP    ? MappedFile::Found::kLink
                 : errno == ENOENT ? MappedFile::Found::kAbsent
                                   : MappedFile::Found::kUnreadable;
    file.error = errno;
    return file;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    file.found = MappedFile::Found::kNotRegular;
    close(fd);
    return file;
  }
  file.found = MappedFile::Found::kFile;
  file.owner = st.st_uid;
  file.device = st.st_dev;
  file.inode = st.st_ino;
  if (st.st_size > 0) {
    void* bytes = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (bytes == MAP_FAILED) {
      file.found = MappedFile::Found::kUnreadable;
      file.error = errno;
    } else {
      file.bytes = std::string_view(static_cast<const char*>(bytes), static_cast<std::size_t>(st.st_size));
    }
  }
  close(fd);
  return file;
}

void unmapFile(MappedFile& file) {
  if (!file.bytes.empty()) munmap(const_cast<char*>(file.bytes.data()), file.bytes.size());
  file.bytes = {};
}

}  // namespace zarvo
