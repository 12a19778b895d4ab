// What the system lists: the locks of this host (/proc/locks) and a
// process's credentials (/proc/<pid>/status), read and parsed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif

#include <cstdio>
#include <cstring>

#include "lock/holder.hpp"
#include "lock/internal.hpp"

namespace zarvo {
namespace {

// The numbers after |key| at the start of a line of |text|, up to the line's
// end, into |values|; how many there were (as many as there is room for).
std::size_t numbersAfter(std::string_view text, std::string_view key, unsigned long* values,
                         std::size_t room) {
  std::size_t at = text.rfind(key, 0) == 0 ? 0 : std::string_view::npos;
  if (at == std::string_view::npos) {
    char line[32] = "\n";
    const std::size_t n = key.size() < sizeof line - 1 ? key.size() : sizeof line - 2;
    std::memcpy(line + 1, key.data(), n);
    at = text.find(std::string_view(line, n + 1));
    if (at == std::string_view::npos) return 0;
    ++at;
  }
  std::size_t i = at + key.size();
  std::size_t count = 0;
  while (i < text.size() && text[i] != '\n' && count < room) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] < '0' || text[i] > '9') break;
    unsigned long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
    values[count++] = value;
  }
  return count;
}

}  // namespace

bool parseCredentials(std::string_view status, Credentials& who) {
  // "Uid:\t<real>\t<effective>\t<saved>\t<file system>", and so for "Gid:".
  unsigned long ids[4];
  if (numbersAfter(status, "Uid:", ids, 4) != 4) return false;
  who.user = static_cast<uid_t>(ids[3]);
  if (numbersAfter(status, "Gid:", ids, 4) != 4) return false;
  who.group = static_cast<gid_t>(ids[3]);
  unsigned long groups[sizeof who.groups / sizeof who.groups[0]];
  who.groupCount = numbersAfter(status, "Groups:", groups, sizeof who.groups / sizeof who.groups[0]);
  for (std::size_t i = 0; i < who.groupCount; ++i) who.groups[i] = static_cast<gid_t>(groups[i]);
  return true;
}

bool parseListedLock(std::string_view line, std::string_view file, ListedLock& lock) {
  // "<n>: <class> <ADVISORY|MANDATORY> <READ|WRITE> <pid> <major>:<minor>:<inode> <start> <end>";
  // a waiter's line has "->" after "<n>:".
  const std::size_t at = line.find(file);
  if (at == std::string_view::npos || line.find("->") != std::string_view::npos) return false;
  // The process ID is the word before the file.
  std::size_t word = at;
  while (word > 0 && line[word - 1] != ' ') --word;
  // Views made by hand, not by substr, whose range check would link the
  // C++ library's exceptions into the runner.
  const std::string_view pid(line.data() + word, at - word);
  long value = 0;
  bool negative = !pid.empty() && pid[0] == '-';
  for (std::size_t i = negative ? 1 : 0; i < pid.size(); ++i) {
    if (pid[i] < '0' || pid[i] > '9') return false;
    value = value * 10 + (pid[i] - '0');
  }
  lock.pid = negative ? -value : value;
  lock.whole = line.find(" FLOCK ") != std::string_view::npos;
  lock.write = line.find(" WRITE ") != std::string_view::npos;
  return true;
}

Listed forEachListedLock(const struct stat& st, bool (*each)(const ListedLock& lock, void* context),
                         void* context) {
#ifndef __linux__
  (void)st;
  (void)each;
  (void)context;
  return Listed::kNoList;
#else
  int fd = open("/proc/locks", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Listed::kNoList;
  char file[64];
  std::snprintf(file, sizeof file, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  char block[8192];
  std::size_t held = 0;
  bool going = true;
  while (going) {
    ssize_t n = read(fd, block + held, sizeof block - held);
    if (n <= 0) break;
    held += static_cast<std::size_t>(n);
    std::size_t line = 0;
    for (std::size_t end;
         going && (end = std::string_view(block, held).find('\n', line)) != std::string_view::npos;
         line = end + 1) {
      ListedLock lock;
      if (parseListedLock(std::string_view(block + line, end - line), file, lock))
        going = each(lock, context);
    }
    // What is left is the start of a line the next read completes; a line
    // longer than the block is not one of the list's.
    held -= line;
    std::memmove(block, block + line, held);
    if (held == sizeof block) held = 0;
  }
  close(fd);
  return Listed::kNotListed;
#endif
}

bool processCouldRunQueue(long pid, const QueuePlace& place) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%ld/status", pid);
  const int fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[8192];
  std::size_t size = 0;
  for (ssize_t n; size < sizeof text && (n = read(fd, text + size, sizeof text - size)) > 0;) {
    size += static_cast<std::size_t>(n);
  }
  close(fd);
  Credentials who;
  // Unreadable credentials leave it a runner, as where no one can tell.
  return !parseCredentials(std::string_view(text, size), who) || couldRunQueue(who, place);
}

Listed listedHolder(const struct stat& st, long& pid) {
  bool named = false;
  auto each = [&](const ListedLock& lock) {
    if (lock.pid > 0) {
      pid = lock.pid;
      named = true;
    }
    return true;
  };
  const Listed listed = forEachListedLock(st, each);
  return named ? Listed::kByProcess : listed;
}

}  // namespace zarvo
