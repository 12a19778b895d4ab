// The working directory, held once at start, and what names in it stand
// for: the files of the runner are known by their names relative to it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "files/files.hpp"
#include "files/internal.hpp"

namespace zarvo {
namespace {

// The working directory as the runner started in it; see holdWorkingDirectory.
int gDirectory = AT_FDCWD;
bool gDirectoryReadable = false;

}  // namespace

std::string_view trimmedName(std::span<const char> name) {
  std::size_t begin = 0;
  std::size_t end = name.size();
  while (begin < end && name[begin] == ' ') ++begin;
  while (end > begin && (name[end - 1] == ' ' || name[end - 1] == '\0')) --end;
  return std::string_view(name.data() + begin, end - begin);
}

bool nameToOpen(std::span<const char> name, char (&out)[kMaxPath + 1]) {
  std::string_view text = trimmedName(name);
  if (text.size() > kMaxPath) return false;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return true;
}

bool resolvePath(std::span<const char> name, char (&path)[kMaxPath + 1], std::size_t& length) {
  // The directory is asked for afresh each time, as it may have been moved:
  // getcwd names the directory the process is in, whatever its name now.
  std::string_view text = trimmedName(name);
  std::size_t used = 0;
  if (text.empty() || text[0] != '/') {
    if (getcwd(path, kMaxPath) == nullptr) return false;
    used = std::strlen(path);
    if (used == 0 || path[used - 1] != '/') path[used++] = '/';
  }
  if (used + text.size() > kMaxPath) return false;
  std::memcpy(path + used, text.data(), text.size());
  used += text.size();
  path[used] = '\0';
  length = used;
  return true;
}

bool resolveOrClear(Channel& ch, std::span<const char> name) {
  if (resolvePath(name, ch.path, ch.pathLength)) return true;
  ch.path[0] = '\0';
  ch.pathLength = 0;
  return false;
}

void holdWorkingDirectory() {
  if (gDirectory != AT_FDCWD) return;
  int fd;
  do {
    fd = open(".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  gDirectoryReadable = fd >= 0;
  // A directory that may be searched but not read is held as a bare path.
#ifdef O_PATH
  if (fd < 0) fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
  if (fd >= 0) gDirectory = fd;
}

int workingDirectory() { return gDirectory; }

bool workingDirectoryReadable() { return gDirectoryReadable; }

bool fileExistsOrFail(std::int32_t channel, std::span<const char> name) {
  char file[kMaxPath + 1];
  struct stat st;
  if (!nameToOpen(name, file)) return false;
  if (fstatat(gDirectory, file, &st, 0) == 0) return !S_ISDIR(st.st_mode);
  // Not allowed to look is no proof of absence: saying "not found" and
  // ending as if the queue were done would report a failure as success.
  if (errno == EACCES) failFatal(kPermissionDenied, channel, name, errno);
  return false;
}

bool nameIsTaken(std::span<const char> name) {
  char file[kMaxPath + 1];
  struct stat st;
  return nameToOpen(name, file) && fstatat(gDirectory, file, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         !S_ISDIR(st.st_mode);
}

bool nameIsPlainFile(std::span<const char> name) {
  char file[kMaxPath + 1];
  struct stat st;
  return nameToOpen(name, file) && fstatat(gDirectory, file, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
}

NameUse nameUse(std::span<const char> name) {
  char file[kMaxPath + 1];
  struct stat st;
  if (!nameToOpen(name, file) || fstatat(gDirectory, file, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return NameUse::kFree;
  // The system's rule for a sticky directory: only the entry's owner, the
  // directory's and root may remove or replace an entry.
  const uid_t self = geteuid();
  struct stat directory;
  if (self != 0 && st.st_uid != self && fstat(gDirectory, &directory) == 0 &&
      (directory.st_mode & S_ISVTX) != 0 && directory.st_uid != self) {
    return NameUse::kAnothers;
  }
  return S_ISDIR(st.st_mode) ? NameUse::kDirectory : NameUse::kTaken;
}

bool removeIfNameOf(std::span<const char> name, const FileIdentity& identity) {
  char file[kMaxPath + 1];
  struct stat st;
  return nameToOpen(name, file) && fstatat(gDirectory, file, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         static_cast<std::uint64_t>(st.st_dev) == identity.device &&
         static_cast<std::uint64_t>(st.st_ino) == identity.inode && unlinkat(gDirectory, file, 0) == 0;
}

bool nameLeadsTo(std::span<const char> name, const FileIdentity& identity, off_t length) {
  char file[kMaxPath + 1];
  struct stat st;
  return nameToOpen(name, file) && fstatat(gDirectory, file, &st, 0) == 0 &&
         static_cast<std::uint64_t>(st.st_dev) == identity.device &&
         static_cast<std::uint64_t>(st.st_ino) == identity.inode && (length < 0 || st.st_size == length);
}

}  // namespace zarvo
