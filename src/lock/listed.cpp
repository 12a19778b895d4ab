// What the system lists: the locks of this host (/proc/locks), and of the
// process a lock names its name, start time, credentials and descriptors
// (/proc/<pid>/stat, status and fdinfo), read and parsed; the facts the
// rule of who holds the queue (holdsForARunner) goes by.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif

#include <cerrno>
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

namespace {

// The credentials after |field| of the "Uid:" and "Gid:" lines, "<real>
// <effective> <saved> <file system>", and the groups, into |who|.
bool credentialsAt(std::string_view status, std::size_t field, Credentials& who) {
  unsigned long ids[4];
  if (numbersAfter(status, "Uid:", ids, 4) != 4) return false;
  who.user = static_cast<uid_t>(ids[field]);
  if (numbersAfter(status, "Gid:", ids, 4) != 4) return false;
  who.group = static_cast<gid_t>(ids[field]);
  unsigned long groups[sizeof who.groups / sizeof who.groups[0]];
  who.groupCount = numbersAfter(status, "Groups:", groups, sizeof who.groups / sizeof who.groups[0]);
  for (std::size_t i = 0; i < who.groupCount; ++i) who.groups[i] = static_cast<gid_t>(groups[i]);
  return true;
}

}  // namespace

bool parseCredentials(std::string_view status, Credentials& who) { return credentialsAt(status, 3, who); }

bool parseCredentials(std::string_view status, Credentials& real, Credentials& acting) {
  return credentialsAt(status, 0, real) && credentialsAt(status, 3, acting);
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
  listedFileName(st, file);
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

bool descriptorHoldsLock(std::string_view fdinfo, std::string_view file, const ListedLock& lock) {
  constexpr std::string_view kLockLine = "lock:\t";
  for (std::size_t at = 0; at < fdinfo.size();) {
    std::size_t end = fdinfo.find('\n', at);
    if (end == std::string_view::npos) end = fdinfo.size();
    const std::string_view line(fdinfo.data() + at, end - at);
    ListedLock shown;
    if (line.size() > kLockLine.size() && std::string_view(line.data(), kLockLine.size()) == kLockLine &&
        parseListedLock(std::string_view(line.data() + kLockLine.size(), line.size() - kLockLine.size()),
                        file, shown) &&
        shown.whole == lock.whole && shown.write == lock.write && shown.pid == lock.pid) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

namespace {

// Reads the file |name| under the directory open on |dir| into |text|, as
// much as it holds room for; its size, or -1 with errno.
ssize_t readEntry(int dir, const char* name, char* text, std::size_t room) {
  const int fd = openat(dir, name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t size = 0;
  for (ssize_t n; size < room && (n = read(fd, text + size, room - size)) > 0;)
    size += static_cast<std::size_t>(n);
  close(fd);
  return static_cast<ssize_t>(size);
}

// The system's clock since it started, in the ticks of a process's start
// time.
long long ticksSinceBoot() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const long hz = sysconf(_SC_CLK_TCK);
  return static_cast<long long>(now.tv_sec) * hz + now.tv_nsec / (1'000'000'000L / (hz > 0 ? hz : 100));
}

// A look at a process's entry under /proc, open on |entry|: every fact is
// read through that one descriptor, which stays the entry of that process
// and is never the one of another that gets its ID once it ends. Its name,
// start time and credentials into |process|.
void readFacts(int entry, long long listedAt, ListedProcess& process) {
  if (entry < 0) return;
  char stat[1024];
  const ssize_t statSize = readEntry(entry, "stat", stat, sizeof stat);
  ProcessStat facts;
  if (statSize <= 0 || !parseProcessStat(std::string_view(stat, static_cast<std::size_t>(statSize)), facts)) {
    return;
  }
  const long long started = static_cast<long long>(facts.startTicks);
  char status[8192];
  const ssize_t statusSize = readEntry(entry, "status", status, sizeof status);
  if (statusSize <= 0 || !parseCredentials(std::string_view(status, static_cast<std::size_t>(statusSize)),
                                           process.real, process.acting)) {
    return;
  }
  process.seen = true;
  process.startedSince = started > listedAt;
  process.runsTheRunner = facts.name == "zarvo_executor";
}

// Whether one of the descriptors of the process whose entry is open on
// |entry| holds |lock| on |file|.
ListedProcess::Descriptors lookForLock(int entry, std::string_view file, const ListedLock& lock) {
  const int fdinfo = entry >= 0 ? openat(entry, "fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  DIR* entries = fdinfo >= 0 ? fdopendir(fdinfo) : nullptr;
  if (entries == nullptr) {
    if (fdinfo >= 0) close(fdinfo);
    return ListedProcess::Descriptors::kUnreadable;
  }
  auto found = ListedProcess::Descriptors::kLockNotFound;
  while (const dirent* one = readdir(entries)) {
    if (one->d_name[0] < '0' || one->d_name[0] > '9') continue;
    char text[4096];
    const ssize_t n = readEntry(dirfd(entries), one->d_name, text, sizeof text);
    // Only root, and the process's own user while it is not a setuid
    // program's, may read them; one closed meanwhile is passed over.
    if (n < 0 && (errno == EACCES || errno == EPERM)) {
      found = ListedProcess::Descriptors::kUnreadable;
      break;
    }
    if (n > 0 && descriptorHoldsLock(std::string_view(text, static_cast<std::size_t>(n)), file, lock)) {
      found = ListedProcess::Descriptors::kLockFound;
      break;
    }
  }
  closedir(entries);
  return found;
}

}  // namespace

void listedFileName(const struct stat& st, char (&file)[64]) {
#ifdef __linux__
  std::snprintf(file, sizeof file, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
#else
  std::snprintf(file, sizeof file, " %llu ", static_cast<unsigned long long>(st.st_ino));
#endif
}

bool heldForARunner(const ListedLock& lock, LockedObject object, const struct stat& st,
                    const QueuePlace& place, long long listedAt, ListedProcess* facts) {
  ListedProcess scratch;
  ListedProcess& process = facts != nullptr ? *facts : scratch;
  process.isReader = lock.pid == getpid();
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%ld", lock.pid);
  // No destructor closes it: one would tie the C++ library's unwinding to
  // the runner.
  const int entry = lock.pid > 0 && !process.isReader ? open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  readFacts(entry, listedAt, process);
  // Its descriptors are looked at only where they could make it a runner's.
  process.descriptors = ListedProcess::Descriptors::kLockFound;
  bool held = holdsForARunner(lock, object, process, place);
  if (held) {
    char file[64];
    listedFileName(st, file);
    process.descriptors = lookForLock(entry, file, lock);
    held = holdsForARunner(lock, object, process, place);
  }
  if (entry >= 0) close(entry);
  return held;
}

long long listReadAt() { return ticksSinceBoot(); }

Listed listedHolder(const struct stat& st, const QueuePlace& place, long& pid) {
  const LockedObject object = S_ISDIR(st.st_mode) ? LockedObject::kDirectory : LockedObject::kLockFile;
  const long long listedAt = listReadAt();
  bool named = false;
  auto each = [&](const ListedLock& lock) {
    named = heldForARunner(lock, object, st, place, listedAt);
    if (named) pid = lock.pid;
    return !named;
  };
  const Listed listed = forEachListedLock(st, each);
  return named ? Listed::kByProcess : listed;
}

}  // namespace zarvo
