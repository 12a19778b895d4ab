#include "lock/holder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text/text.hpp"

namespace zarvo {
namespace {

// How a lock of this host names its holder: by process ID, or not at all
// (open file description locks belong to no process).
enum class Listed { kByProcess, kNotListed, kNoList };

// Looks up in /proc/locks, the system's list of the locks of this host,
// a lock on the file |st| that names the process holding it. Locks of
// other hosts on a network file system are not in the list.
Listed listedHolder(const struct stat& st, long& pid) {
#ifndef __linux__
  (void)st;
  (void)pid;
  return Listed::kNoList;
#else
  int fd = open("/proc/locks", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Listed::kNoList;
  // Each line: "<n>: <class> <ADVISORY|MANDATORY> <READ|WRITE> <pid>
  // <major>:<minor>:<inode> <start> <end>"; a waiter's has "->" after "<n>:".
  char file[64];
  std::snprintf(file, sizeof file, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  char block[8192];
  std::size_t held = 0;
  Listed found = Listed::kNotListed;
  for (;;) {
    ssize_t n = read(fd, block + held, sizeof block - 1 - held);
    if (n <= 0) break;
    held += static_cast<std::size_t>(n);
    block[held] = '\0';
    char* line = block;
    for (char* end; (end = std::strchr(line, '\n')) != nullptr; line = end + 1) {
      *end = '\0';
      char* at = std::strstr(line, file);
      if (at == nullptr || std::strstr(line, "->") != nullptr) continue;
      // The process ID is the word before the file.
      char* word = at;
      while (word > line && word[-1] != ' ') --word;
      const long listed = std::strtol(word, nullptr, 10);
      if (listed > 0) {
        pid = listed;
        found = Listed::kByProcess;
      }
    }
    // What is left is the start of a line the next read completes; a line
    // longer than the block is not one of the list's.
    held = static_cast<std::size_t>(block + held - line);
    std::memmove(block, line, held);
    if (held == sizeof block - 1) held = 0;
  }
  close(fd);
  return found;
#endif
}

// Says what to do about the holder of the lock, process |pid| (empty when
// unknown) on host |host| (empty when not named): wait, or stop it there.
void appendHolderAdvice(TextBuffer& out, std::string_view pid, std::string_view host) {
  appendText(out, "; wait for it to end");
  if (pid.empty()) return;
  appendText(out, ", or stop it");
  char ours[256];
  if (!host.empty() &&
      (gethostname(ours, sizeof ours) != 0 || std::string_view(ours, strnlen(ours, sizeof ours)) != host)) {
    // A process ID means nothing on another host: the kill is to be run there.
    appendText(out, " on host ");
    appendText(out, host);
  }
  appendText(out, " with kill ");
  appendText(out, pid);
}

// Reads the claim of the lock file open on |claim| (-1 for none) into
// |held|: "<pid> <host>", the process ID and the host as views into it.
// False when it holds no such two words.
bool readClaim(int claim, char (&held)[256], std::string_view& id, std::string_view& host) {
  ssize_t n = claim >= 0 ? pread(claim, held, sizeof held - 1, 0) : -1;
  std::size_t size = n > 0 ? static_cast<std::size_t>(n) : 0;
  while (size > 0 && (held[size - 1] == '\n' || held[size - 1] == ' ')) --size;
  const char* blank = static_cast<const char*>(std::memchr(held, ' ', size));
  if (blank == nullptr || blank == held || blank + 1 >= held + size) return false;
  id = std::string_view(held, static_cast<std::size_t>(blank - held));
  host = std::string_view(blank + 1, static_cast<std::size_t>(held + size - blank - 1));
  return true;
}

void appendProcess(TextBuffer& out, long pid, bool withHost) {
  char digits[24];
  TextBuffer number{digits};
  appendDecimal(number, pid);
  const std::string_view id(digits, number.used);
  appendText(out, "process ");
  appendText(out, id);
  char host[256] = "";
  if (withHost && gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    appendText(out, " on host ");
    appendText(out, host);
  }
  appendHolderAdvice(out, id, "");
}

}  // namespace

std::string_view describeHolder(int locked, int claim, char (&text)[640]) {
  TextBuffer out{text};
  struct stat st;
  long pid = 0;
  const Listed listed = fstat(locked, &st) == 0 ? listedHolder(st, pid) : Listed::kNoList;
  if (listed == Listed::kByProcess) {
    appendProcess(out, pid, true);
    return std::string_view(text, out.used);
  }
  if (listed == Listed::kNoList) {
    // No list to look in: a record lock names its process, of this host
    // or, on a network file system, of any; the host is not known.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fcntl(locked, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid > 0) {
      appendProcess(out, probe.l_pid, false);
      return std::string_view(text, out.used);
    }
  }
  char held[256];
  std::string_view id;
  std::string_view host;
  if (readClaim(claim, held, id, host)) {
    appendText(out, "the lock file names process ");
    appendHarmless(out, id);
    appendText(out, " on host ");
    appendHarmless(out, host);
    // A kill is advised only for what reads as a process ID.
    bool number = true;
    for (const char c : id) number = number && c >= '0' && c <= '9';
    char shownHost[256];
    TextBuffer hostOut{shownHost};
    appendHarmless(hostOut, host);
    appendHolderAdvice(out, number ? id : "", std::string_view(shownHost, hostOut.used));
    return std::string_view(text, out.used);
  }
  appendText(out, "holder unknown");
  appendHolderAdvice(out, "", "");
  return std::string_view(text, out.used);
}

bool lockedByAnother(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
#ifdef F_OFD_GETLK
  if (fcntl(fd, F_OFD_GETLK, &probe) == 0) return probe.l_type != F_UNLCK;
  probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
#endif
  return fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
}

QueueHolder findQueueHolder(int directory, const char* lockName) {
  QueueHolder holder;
  struct stat st;
  long pid = 0;
  const Listed dir = fstat(directory, &st) == 0 ? listedHolder(st, pid) : Listed::kNoList;
  bool held = dir == Listed::kByProcess;
  bool known = dir != Listed::kNoList;
  const int fd = openat(directory, lockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  char text[256];
  std::string_view id;
  std::string_view host;
  bool claim = false;
  if (fd >= 0) {
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      // The lock file's lock is what a runner on another host meets; a
      // probe sees it, and the system's list names a holder of this host.
      known = true;
      if (lockedByAnother(fd)) {
        held = true;
        if (pid == 0) listedHolder(st, pid);
      }
      claim = readClaim(fd, text, id, host);
    }
    close(fd);
  } else if (errno == ENOENT) {
    // A runner removes its lock file as it ends.
    known = known || dir == Listed::kNotListed;
  }
  holder.state = held    ? QueueHolder::State::kHeld
                 : known ? QueueHolder::State::kFree
                         : QueueHolder::State::kUnknown;
  if (!held) return holder;
  if (pid > 0) {
    holder.pid = pid;
    if (gethostname(holder.host, sizeof holder.host - 1) != 0) holder.host[0] = '\0';
    return holder;
  }
  if (claim) {
    // Only the claim names the holder: a runner of another host, or of
    // this one where the system keeps no list.
    long claimed = 0;
    bool number = !id.empty() && id.size() < 12;
    for (const char c : id) {
      number = number && c >= '0' && c <= '9';
      if (number) claimed = claimed * 10 + (c - '0');
    }
    holder.pid = number ? claimed : 0;
    const std::size_t n = host.size() < sizeof holder.host - 1 ? host.size() : sizeof holder.host - 1;
    std::memcpy(holder.host, host.data(), n);
    holder.host[n] = '\0';
    holder.claimed = true;
  }
  return holder;
}

}  // namespace zarvo
