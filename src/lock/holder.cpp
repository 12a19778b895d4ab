#include "lock/holder.hpp"

#include <fcntl.h>
#include <signal.h>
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

bool couldRunQueue(const Credentials& who, const QueuePlace& place) {
  if (who.user == 0) return true;
  // The permission bits that apply, as the system picks them: the owner's,
  // else the group's for a member, else the others'.
  mode_t bits = place.directoryMode & 07;
  if (who.user == place.directoryOwner) {
    bits = (place.directoryMode >> 6) & 07;
  } else {
    bool member = who.group == place.directoryGroup;
    for (std::size_t i = 0; i < who.groupCount && !member; ++i)
      member = who.groups[i] == place.directoryGroup;
    if (member) bits = (place.directoryMode >> 3) & 07;
  }
  // Write to make the copy and put it in place, search to reach the names.
  if ((bits & 03) != 03) return false;
  return ownerCouldRunQueue(who.user, place);
}

bool ownerCouldRunQueue(uid_t user, const QueuePlace& place) {
  // In a sticky directory only these may replace the queue file.
  return user == 0 || (place.directoryMode & S_ISVTX) == 0 || user == place.queueOwner ||
         user == place.directoryOwner;
}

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

bool parseClaim(std::string_view text, std::string_view& pid, std::string_view& host) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos || blank == 0 || blank + 1 >= text.size()) return false;
  pid = std::string_view(text.data(), blank);
  host = std::string_view(text.data() + blank + 1, text.size() - blank - 1);
  return true;
}

namespace {

// How a lock of this host names its holder: by process ID, or not at all
// (open file description locks belong to no process).
enum class Listed { kByProcess, kNotListed, kNoList };

// Calls |each| with every lock in the system's list of the locks of this
// host on the file |st| while it returns true; kNoList where there is no
// list. Locks of other hosts on a network file system are not in it.
template <typename Each>
Listed forEachListedLock(const struct stat& st, Each each) {
#ifndef __linux__
  (void)st;
  (void)each;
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
      if (parseListedLock(std::string_view(block + line, end - line), file, lock)) going = each(lock);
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

// Whether process |pid| could run the queue at |place|; a process gone (or
// hidden from this one) holds no runner's lock, as a runner's locks go with
// it.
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

// Looks up a lock on the file |st| that names the process holding it.
Listed listedHolder(const struct stat& st, long& pid) {
  bool named = false;
  const Listed listed = forEachListedLock(st, [&](const ListedLock& lock) {
    if (lock.pid > 0) {
      pid = lock.pid;
      named = true;
    }
    return true;
  });
  return named ? Listed::kByProcess : listed;
}

// Whether this runner may signal process |pid| of this host: never process 1,
// whose end would be the system's, nor another user's process.
bool maySignal(long pid) { return pid > 1 && kill(static_cast<pid_t>(pid), 0) == 0; }

// Says what to do about the holder of the lock, process |pid| (empty when
// no kill is to be advised) on host |host| (empty when not named): wait, or
// stop it there.
void appendHolderAdvice(TextBuffer& out, std::string_view pid, std::string_view host) {
  appendText(out, "; wait for it to end");
  if (pid.empty()) return;
  appendText(out, ", or stop it");
  if (!host.empty()) {
    // A process ID means nothing on another host: the kill is to be run there.
    appendText(out, " on host ");
    appendText(out, host);
  }
  appendText(out, " with kill ");
  appendText(out, pid);
}

// Whether |host| is this host's name.
bool isThisHost(std::string_view host) {
  char ours[256];
  return gethostname(ours, sizeof ours) == 0 && std::string_view(ours, strnlen(ours, sizeof ours)) == host;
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
    appendHarmless(out, host);
  }
  appendHolderAdvice(out, maySignal(pid) ? id : "", "");
}

}  // namespace

short lockOnFirstByte(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_len = 1;
#ifdef F_OFD_GETLK
  if (fcntl(fd, F_OFD_GETLK, &probe) == 0) return probe.l_type;
  probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_len = 1;
#endif
  return fcntl(fd, F_GETLK, &probe) == 0 ? probe.l_type : static_cast<short>(F_WRLCK);
}

bool writeLockedByAnother(int fd) { return lockOnFirstByte(fd) == F_WRLCK; }

bool directoryHeldByRunner(int dir, const QueuePlace& place) {
  struct stat st;
  if (fstat(dir, &st) != 0) return true;
  bool listed = false;
  bool runner = false;
  const Listed list = forEachListedLock(st, [&](const ListedLock& lock) {
    listed = true;
    // A lock of no process says nothing of who holds it.
    runner = lock.pid <= 0 || processCouldRunQueue(lock.pid, place);
    return !runner;
  });
  // Let go of meanwhile, or in no list: taken as a runner's, to be tried again.
  return list == Listed::kNoList || !listed || runner;
}

std::string_view describeHolder(int locked, int claim, bool claimTrusted, char (&text)[640]) {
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
  ssize_t n = claim >= 0 ? pread(claim, held, sizeof held - 1, 0) : -1;
  std::string_view id, host;
  if (parseClaim(std::string_view(held, n > 0 ? static_cast<std::size_t>(n) : 0), id, host)) {
    appendText(out, "the lock file names process ");
    appendHarmless(out, id);
    appendText(out, " on host ");
    appendHarmless(out, host);
    // A kill is advised only for what reads as a process ID, in a lock file
    // a runner wrote, and on this host only for a process this runner may
    // signal.
    bool number = claimTrusted;
    long value = 0;
    for (const char c : id) {
      number = number && c >= '0' && c <= '9' && value < 1'000'000'000;
      value = value * 10 + (c - '0');
    }
    char shownHost[256];
    TextBuffer hostOut{shownHost};
    appendHarmless(hostOut, host);
    const bool here = isThisHost(host);
    if (here && !maySignal(value)) number = false;
    appendHolderAdvice(out, number ? id : "", here ? "" : std::string_view(shownHost, hostOut.used));
    return std::string_view(text, out.used);
  }
  appendText(out, "holder unknown");
  appendHolderAdvice(out, "", "");
  return std::string_view(text, out.used);
}

QueueHolder findQueueHolder(int directory, const char* queueName, const char* lockName) {
  QueueHolder holder;
  struct stat dir;
  struct stat queue;
  if (fstat(directory, &dir) != 0) return holder;
  // Who could run the queue decides whose locks count, as for a runner.
  // Not through a link: one at the queue's name may lead anywhere, a
  // mount that hangs included, and a runner refuses it anyway.
  const bool queueThere = fstatat(directory, queueName, &queue, AT_SYMLINK_NOFOLLOW) == 0;
  const QueuePlace place{dir.st_uid, dir.st_gid, dir.st_mode, queueThere ? queue.st_uid : dir.st_uid};
  long pid = 0;
  bool known = false;
  bool held = false;
  const Listed list = forEachListedLock(dir, [&](const ListedLock& lock) {
    if (lock.pid > 0 && processCouldRunQueue(lock.pid, place)) {
      pid = lock.pid;
      held = true;
    }
    return !held;
  });
  known = list != Listed::kNoList;
  // Only a regular file is opened: an open of a FIFO would let a writer
  // waiting at it go on, and one of a device may act on the device.
  struct stat st;
  int fd = -1;
  bool absent = false;
  if (fstatat(directory, lockName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    absent = errno == ENOENT;
  } else if (S_ISREG(st.st_mode)) {
    fd = openat(directory, lockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    absent = fd < 0 && errno == ENOENT;
  }
  char text[256];
  std::string_view id;
  std::string_view host;
  bool claim = false;
  if (fd >= 0) {
    // The lock file's lock is what a runner on another host meets; a
    // probe sees it, and the system's list names a holder of this host. A
    // file of one who could not run the queue holds no runner's lock.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ownerCouldRunQueue(st.st_uid, place)) {
      known = true;
      if (writeLockedByAnother(fd)) {
        held = true;
        if (pid == 0) listedHolder(st, pid);
      }
      const ssize_t n = pread(fd, text, sizeof text - 1, 0);
      claim = parseClaim(std::string_view(text, n > 0 ? static_cast<std::size_t>(n) : 0), id, host);
    }
    close(fd);
  } else if (absent) {
    // A runner removes its lock file as it ends.
    known = known || list == Listed::kNotListed;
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
