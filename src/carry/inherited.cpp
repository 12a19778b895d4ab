// Descriptors of the queue file that the runner was handed at its start.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "carry/carry.hpp"
#include "carry/held.hpp"
#include "files/files.hpp"

namespace zarvo {
namespace {

constexpr std::string_view kHeldInfix = ".held.";

// A descriptor the runner may have been handed open for writing on a
// regular file, with the file's identity.
struct Writer {
  int descriptor;
  dev_t device;
  ino_t inode;
};

// Room for this many such descriptors; a caller that hands on more has each
// looked at in turn.
constexpr int kMaxWriters = 64;

bool openForWritingOnAFile(int fd, Writer& writer) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  writer = {fd, st.st_dev, st.st_ino};
  return true;
}

// Whether a replaced queue file of an earlier run that keeps its name beside
// the queue file |queue| is the file |writer| is open on.
bool isLeftHeldFile(int directory, std::string_view queue, const Writer& writer) {
  const int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* entries = fdopendir(fd);
  if (entries == nullptr) {
    close(fd);
    return false;
  }
  bool found = false;
  while (const dirent* entry = readdir(entries)) {
    const std::string_view name(entry->d_name);
    if (name.size() <= queue.size() + kHeldInfix.size() || name.substr(0, queue.size()) != queue ||
        name.substr(queue.size(), kHeldInfix.size()) != kHeldInfix) {
      continue;
    }
    struct stat st;
    if (fstatat(directory, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == writer.device &&
        st.st_ino == writer.inode) {
      found = true;
      break;
    }
  }
  closedir(entries);
  return found;
}

// Whether |writer| is open on the queue file |queue| or on a replaced one
// of an earlier run.
bool onTheQueue(int directory, std::string_view queue, const Writer& writer) {
  char file[kMaxPath + 1];
  if (queue.empty() || queue.size() > kMaxPath || queue.find('/') != std::string_view::npos) return false;
  std::memcpy(file, queue.data(), queue.size());
  file[queue.size()] = '\0';
  struct stat st;
  if (fstatat(directory, file, &st, 0) == 0 && st.st_dev == writer.device && st.st_ino == writer.inode) {
    return true;
  }
  return isLeftHeldFile(directory, queue, writer);
}

// The descriptors above the standard ones that are open for writing on a
// regular file, as many as |writers| holds: from the list of the process's
// descriptors where the system has one, else by trying each number below
// the limit.
int findWriters(Writer (&writers)[kMaxWriters]) {
  int count = 0;
  if (DIR* own = opendir("/proc/self/fd")) {
    const int listing = dirfd(own);
    while (const dirent* entry = readdir(own)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == listing) continue;
      if (count < kMaxWriters && openForWritingOnAFile(static_cast<int>(fd), writers[count])) ++count;
    }
    closedir(own);
    return count;
  }
  struct rlimit limit;
  constexpr rlim_t kTried = 4096;
  const rlim_t last =
      getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < kTried ? limit.rlim_cur : kTried;
  for (int fd = STDERR_FILENO + 1; static_cast<rlim_t>(fd) < last && count < kMaxWriters; ++fd) {
    if (openForWritingOnAFile(fd, writers[count])) ++count;
  }
  return count;
}

}  // namespace

void closeInheritedWriters(std::span<const char> name) {
  Writer writers[kMaxWriters];
  const int count = findWriters(writers);
  if (count == 0) return;
  const std::string_view queue = held::trimmedName(name);
  const int directory = workingDirectory();
  for (int i = 0; i < count; ++i) {
    if (onTheQueue(directory, queue, writers[i])) close(writers[i].descriptor);
  }
}

}  // namespace zarvo
