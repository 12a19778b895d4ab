#include "lock/lock.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "files/files.hpp"
#include "text/text.hpp"

namespace zarvo {
namespace {

// Asks the system into |probe| which lock of another process on the open
// file |fd| a write lock on all of it would meet (l_type F_UNLCK: none).
// False when the system cannot say.
bool probeLock(int fd, struct flock& probe) {
  probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  return fcntl(fd, F_GETLK, &probe) == 0;
}

// Whether another process holds a lock on the open file |fd|; one the
// system cannot say of counts as held.
bool lockedByAnother(int fd) {
  struct flock probe;
  return !probeLock(fd, probe) || probe.l_type != F_UNLCK;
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

// What the holder of the lock file wrote into it, for the diagnostic of a
// runner it keeps off: "process <pid> on host <host>", and what to do.
std::string_view describeHolder(int fd, char (&text)[640]) {
  char held[256];
  ssize_t n = pread(fd, held, sizeof held - 1, 0);
  std::size_t size = n > 0 ? static_cast<std::size_t>(n) : 0;
  while (size > 0 && (held[size - 1] == '\n' || held[size - 1] == ' ')) --size;
  const char* blank = static_cast<const char*>(std::memchr(held, ' ', size));
  TextBuffer out{text};
  if (blank != nullptr && blank > held && blank + 1 < held + size) {
    std::string_view pid(held, static_cast<std::size_t>(blank - held));
    std::string_view host(blank + 1, static_cast<std::size_t>(held + size - blank - 1));
    appendText(out, "process ");
    appendText(out, pid);
    appendText(out, " on host ");
    appendText(out, host);
    appendHolderAdvice(out, pid, host);
    return std::string_view(text, out.used);
  }
  // The holder has not written its name yet, or writes none: ask the system.
  struct flock probe;
  if (probeLock(fd, probe) && probe.l_type != F_UNLCK && probe.l_pid > 0) {
    char digits[24];
    TextBuffer pid{digits};
    appendDecimal(pid, probe.l_pid);
    appendText(out, "process ");
    appendText(out, std::string_view(digits, pid.used));
    appendHolderAdvice(out, std::string_view(digits, pid.used), "");
    return std::string_view(text, out.used);
  }
  appendText(out, "holder unknown");
  appendHolderAdvice(out, "", "");
  return std::string_view(text, out.used);
}

}  // namespace

bool takeQueueLock(std::int32_t channel, std::span<const char> name) {
  Channel& ch = channelRecord(channel);
  if (ch.open) return false;
  // A runner just killed may still be on its way out; its lock goes with
  // its last descriptor, a moment later. A live holder keeps it.
  constexpr int kTries = 20;
  constexpr long kPauseNs = 10'000'000;
  for (int attempt = 1;; ++attempt) {
    nameChannel(channel, name);
    int fd = openNamed(channel, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
      // No lock file can be made here, so this runner cannot replace the
      // queue file either; a lock file that is there still shows a holder.
      fd = openNamed(channel, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) return false;
      ch.readOnly = fd >= 0;
    }
    adoptRegularFile(channel, fd);
    // A lock file that may not be written (left by a runner killed under a
    // mask of 222, or made so by hand) gets only a read lock, and read locks
    // keep no second runner off, while a directory that lets it be removed
    // lets the queue file be replaced too. One that no one holds is removed
    // and made anew; one that is held, or cannot be removed, stays.
    if (ch.readOnly && attempt < kTries && !lockedByAnother(fd) && removeNamed(channel)) {
      releaseChannel(channel);
      continue;
    }
    struct flock lock {};
    lock.l_type = ch.readOnly ? F_RDLCK : F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) != 0) {
      if (errno != EAGAIN && errno != EACCES) {
        const int error = errno;
        releaseChannel(channel);
        failFatal(kCannotLock, channel, name, error);
      }
      if (attempt < kTries) {
        releaseChannel(channel);
        timespec pause{0, kPauseNs};
        nanosleep(&pause, nullptr);
        continue;
      }
      char holder[640];
      std::string_view who = describeHolder(fd, holder);
      releaseChannel(channel);
      failFatal(kQueueInUse, channel, name, 0, who);
    }
    // A runner that ended between the open and the lock may have removed
    // the name: a lock on a file the name no longer stands for keeps no
    // one off.
    if (!nameLeadsTo(name, ch.identity)) {
      releaseChannel(channel);
      continue;
    }
    if (ch.readOnly) return true;
    // A second name of some other file still holds the lock, but the file's
    // bytes and its other name are not the runner's to change or remove.
    if (ch.links != 1) return true;
    ch.removeAtEnd = true;
    char text[320];
    TextBuffer out{text};
    appendDecimal(out, getpid());
    appendText(out, " ");
    char host[256] = "unknown";
    if (gethostname(host, sizeof host) != 0) std::memcpy(host, "unknown", 8);
    host[sizeof host - 1] = '\0';
    appendText(out, host);
    appendText(out, "\n");
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, out.used, 0) != static_cast<ssize_t>(out.used)) {
      failFatal(kWriteFailed, channel, errno);
    }
    return true;
  }
}

}  // namespace zarvo
