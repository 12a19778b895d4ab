#include "files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "trace/trace.hpp"

namespace zarvo {
namespace {

Channel gChannels[] = {
    {kStdoutChannel,
     false,
     false,
     STDOUT_FILENO,
     0,
     sizeof "standard output" - 1,
     "standard output",
     0,
     {},
     0,
     0,
     0},
    {kQueueChannel, false, false, -1, 0, 0, "", 0, {}, 0, 0, 0},
    {kTempChannel, false, false, -1, 0, 0, "", 0, {}, 0, 0, 0},
    {kLockChannel, false, false, -1, 0, 0, "", 0, {}, 0, 0, 0},
};

// Set while this runner holds the lock file under a write lock it made
// itself: then it, and only it, removes the file on the way out.
volatile bool gLockFileOurs = false;

// The fatal diagnostic is composed here: nothing is allocated on the way out.
char gMessage[kMaxPath + 512];
char gDiagnostic[64 * 1024];

constexpr std::string_view kUnknownFile = "\"Unknown\"";

std::string_view trimmed(std::span<const char> name) {
  std::size_t begin = 0;
  std::size_t end = name.size();
  while (begin < end && name[begin] == ' ') ++begin;
  while (end > begin && (name[end - 1] == ' ' || name[end - 1] == '\0')) --end;
  return std::string_view(name.data() + begin, end - begin);
}

}  // namespace

bool resolvePath(std::span<const char> name, char (&path)[kMaxPath + 1], std::size_t& length) {
  // The directory is asked for afresh each time, as it may have been moved.
  std::string_view text = trimmed(name);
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

namespace {

void resolveInto(Channel& ch, std::span<const char> name) {
  if (!resolvePath(name, ch.path, ch.pathLength)) {
    ch.path[0] = '\0';
    ch.pathLength = 0;
  }
}

const Failure& openFailureFor(int error) {
  switch (error) {
    case ENOENT:
      return kFileNotFound;
    case EACCES:
    case EROFS:
      return kPermissionDenied;
    case ENOTDIR:
    case ENAMETOOLONG:
      return kBadFileName;
    case ENXIO:
      return kNoSuchDevice;
    default:
      return kOpenFailure;
  }
}

// A failed open frees the channel at once, so that only the channels that
// did open are closed on the way out.
[[noreturn]] void failOpen(const Failure& failure, Channel& ch) {
  if (ch.descriptor > STDERR_FILENO) close(ch.descriptor);
  ch.descriptor = -1;
  ch.open = false;
  failFatal(failure, ch.number);
}

int openRetrying(const char* path, int flags, mode_t mode = 0666) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Resolves |name| into the channel, or fails the open with 43.
void resolveForOpen(Channel& ch, std::span<const char> name) {
  ch.savedError = 0;
  ch.readOnly = false;
  ch.descriptor = -1;
  if (!resolvePath(name, ch.path, ch.pathLength)) {
    ch.path[0] = '\0';
    ch.pathLength = 0;
    failOpen(kBadFileName, ch);
  }
}

// Takes the open descriptor |fd| into the channel, with the file's status.
void adopt(Channel& ch, int fd, struct stat& st) {
  ch.descriptor = fd;
  if (fstat(fd, &st) != 0) {
    if (errno != ENOTSUP) {
      ch.savedError = errno;
      failOpen(kCannotStat, ch);
    }
    // Nothing known of the file: take it as a plain file that only its
    // owner may read, so that nothing made after it is more readable.
    st = {};
    st.st_mode = S_IFREG | 0600;
    st.st_nlink = 1;
    st.st_uid = geteuid();
    st.st_gid = getegid();
  }
  ch.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  ch.mode = st.st_mode & 0777;
  ch.owner = st.st_uid;
  ch.group = st.st_gid;
  ch.open = true;
  ++ch.opening;
}

// Takes the result |fd| of an open into the channel: a refused open fails
// with its number, and anything but a regular file with 44.
void adoptRegular(Channel& ch, int fd, struct stat& st) {
  if (fd < 0) {
    ch.savedError = errno;
    failOpen(openFailureFor(errno), ch);
  }
  adopt(ch, fd, st);
  if (!S_ISREG(st.st_mode)) failOpen(kNotRegularFile, ch);
}

void forget(Channel& ch) {
  ch.open = false;
  ch.descriptor = -1;
  ch.readOnly = false;
  ch.path[0] = '\0';
  ch.pathLength = 0;
}

// Fills in the message of |failure| for |channel|: its number for "%d",
// its file for "%s", |detail| for "%x".
std::string_view composeMessage(const Failure& failure, const Channel& ch, std::string_view detail) {
  TextBuffer message{gMessage};
  for (const char* t = failure.text; *t != '\0'; ++t) {
    if (t[0] == '%' && t[1] == 'd') {
      appendDecimal(message, ch.number);
      ++t;
    } else if (t[0] == '%' && t[1] == 's') {
      appendText(message, ch.pathLength ? std::string_view(ch.path, ch.pathLength) : kUnknownFile);
      ++t;
    } else if (t[0] == '%' && t[1] == 'x') {
      appendText(message, detail);
      ++t;
    } else {
      appendText(message, std::string_view(t, 1));
    }
  }
  return std::string_view(gMessage, message.used);
}

// The one way out of a failure. |skip| is the number of frames of the
// failure routines themselves, this one included, left out of the trace.
[[noreturn]] __attribute__((noinline)) void endWith(const Failure& failure, std::int32_t channel,
                                                    std::string_view detail, int skip) {
  Channel& ch = channelRecord(channel);
  if (ch.savedError != 0) {
    TextBuffer line{gMessage};
    appendText(line, kDiagnosticTag);
    appendText(line, ": ");
    appendText(line, std::strerror(ch.savedError));
    appendText(line, "\n");
    writeStandardError(std::string_view(gMessage, line.used));
    ch.savedError = 0;
  }
  writeDiagnostic(gDiagnostic, "severe", failure.number, composeMessage(failure, ch, detail), skip);
  closeOpenChannels();
  std::exit(failure.number);
}

// Whether another process holds a lock on the open file |fd|; one the
// system cannot say of counts as held.
bool lockedByAnother(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  return fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
}

// What the holder of the lock file wrote into it, for the diagnostic of a
// runner it keeps off: "process <pid> on host <host>".
std::string_view describeHolder(int fd, char (&text)[320]) {
  char held[256];
  ssize_t n = pread(fd, held, sizeof held - 1, 0);
  std::size_t size = n > 0 ? static_cast<std::size_t>(n) : 0;
  while (size > 0 && (held[size - 1] == '\n' || held[size - 1] == ' ')) --size;
  const char* blank = static_cast<const char*>(std::memchr(held, ' ', size));
  TextBuffer out{text};
  if (blank != nullptr && blank > held && blank + 1 < held + size) {
    appendText(out, "process ");
    appendText(out, std::string_view(held, static_cast<std::size_t>(blank - held)));
    appendText(out, " on host ");
    appendText(out, std::string_view(blank + 1, static_cast<std::size_t>(held + size - blank - 1)));
    return std::string_view(text, out.used);
  }
  // The holder has not written its name yet, or writes none: ask the system.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid > 0) {
    appendText(out, "process ");
    appendDecimal(out, probe.l_pid);
    return std::string_view(text, out.used);
  }
  return "holder unknown";
}

}  // namespace

Channel& channelRecord(std::int32_t number) {
  for (Channel& ch : gChannels) {
    if (ch.number == number) return ch;
  }
  // Channel numbers are fixed in the program; any other is a coding error.
  std::abort();
}

void guardStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

bool fileExists(std::int32_t channel, std::span<const char> name) {
  char path[kMaxPath + 1];
  std::size_t length = 0;
  struct stat st;
  // A path of kMaxPath bytes resolves, but the system takes one byte less.
  if (!resolvePath(name, path, length) || (stat(path, &st) != 0 && errno == ENAMETOOLONG)) {
    // Too long to name in full: ask about the file itself, so that a queue
    // file that is there is not reported missing, and its open fails with 43.
    std::string_view text = trimmed(name);
    if (text.size() > kMaxPath) return false;
    std::memcpy(path, text.data(), text.size());
    path[text.size()] = '\0';
  }
  if (stat(path, &st) == 0) return !S_ISDIR(st.st_mode);
  // Not allowed to look is no proof of absence: saying "not found" and
  // ending as if the queue were done would report a failure as success.
  if (errno == EACCES) {
    Channel& ch = channelRecord(channel);
    ch.savedError = errno;
    failFatal(kPermissionDenied, channel, name);
  }
  return false;
}

bool entryExists(std::span<const char> name) {
  char path[kMaxPath + 1];
  std::size_t length = 0;
  struct stat st;
  return resolvePath(name, path, length) && lstat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

void openExisting(std::int32_t channel, std::span<const char> name) {
  Channel& ch = channelRecord(channel);
  resolveForOpen(ch, name);
  // Read only: the queue file is never written through this channel, and a
  // descriptor open for writing would keep the file from ever seeming done
  // with by its writers. Not blocking, so that a FIFO opens at once and is
  // refused below instead of waiting for a writer.
  int fd = openRetrying(ch.path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  adoptRegular(ch, fd, st);
}

int openAppending(std::int32_t channel, std::span<const char> name) {
  char path[kMaxPath + 1];
  std::size_t length = 0;
  if (!resolvePath(name, path, length)) failFatal(kBadFileName, channel, name);
  int fd = openRetrying(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    channelRecord(channel).savedError = errno;
    failFatal(fd < 0 ? openFailureFor(errno) : kCannotStat, channel, name);
  }
  if (!S_ISREG(st.st_mode)) failFatal(kNotRegularFile, channel, name);
  return fd;
}

void openOrCreate(std::int32_t channel, std::span<const char> name, std::int32_t model) {
  Channel& ch = channelRecord(channel);
  const Channel& like = channelRecord(model);
  resolveForOpen(ch, name);
  // Made anew, exclusively and never through a link, so that no file but
  // the one made here is ever written, and nothing outside this directory
  // is made. It is never more readable than the queue file: the mask can
  // only take bits away, and the exact bits are set before a byte is in.
  const mode_t mode = like.mode;
  int fd = openRetrying(ch.path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  const bool made = fd >= 0;
  if (!made && errno == EEXIST) {
    // A stale file that "rm" could not remove, or one made since.
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    fd = openRetrying(ch.path, O_RDWR | flags);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
      fd = openRetrying(ch.path, O_RDONLY | flags);
      ch.readOnly = fd >= 0;
    }
    if (fd < 0 && errno == ELOOP) failOpen(kUnsafeTemporary, ch);
  }
  if (fd < 0) {
    ch.savedError = errno;
    failOpen(openFailureFor(errno), ch);
  }
  struct stat st;
  adopt(ch, fd, st);
  // A stale file that may not be written would otherwise be put in place of
  // the queue file with its old lines, or with none of this pass.
  if (ch.readOnly) failFatal(kWriteToReadOnly, channel);
  // Another's file, a second name of some other file, or no file at all:
  // writing into it would change what is not the runner's to change.
  if (!made && (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid())) {
    failOpen(kUnsafeTemporary, ch);
  }
  // Emptied, so that what is put in place of the queue file holds exactly
  // the records of this pass.
  if (!made && ftruncate(fd, 0) != 0) {
    ch.savedError = errno;
    failFatal(kWriteFailed, channel);
  }
  // The copy takes the queue file's owner and group where the runner may
  // (root may; anyone may give a file a group of their own), so that a
  // queue run by root stays its user's; failing that it stays the runner's.
  if (st.st_gid != like.group && fchown(fd, static_cast<uid_t>(-1), like.group) == 0) st.st_gid = like.group;
  if (st.st_uid != like.owner && fchown(fd, like.owner, static_cast<gid_t>(-1)) == 0) st.st_uid = like.owner;
  if ((st.st_mode & 07777) != mode) fchmod(fd, mode);
  ch.owner = st.st_uid;
  ch.group = st.st_gid;
  ch.mode = mode;
}

namespace {

// Flushes |descriptor|: its data and what reading them back needs (the
// size) when |dataOnly|, else all of it, as a directory needs.
int flushRetrying(int descriptor, bool dataOnly) {
  int result;
  do {
#if defined(_POSIX_SYNCHRONIZED_IO) && _POSIX_SYNCHRONIZED_IO > 0
    result = dataOnly ? fdatasync(descriptor) : fsync(descriptor);
#else
    (void)dataOnly;
    result = fsync(descriptor);
#endif
  } while (result != 0 && errno == EINTR);
  // Some pseudo file systems refuse a flush as unsupported: there is no
  // disk under them to put the bytes on, so nothing is left to wait for.
  if (result != 0 && errno != EINVAL) return errno;
  return 0;
}

}  // namespace

int flushWritten(int descriptor) { return flushRetrying(descriptor, true); }

void flushFile(std::int32_t channel) {
  Channel& ch = channelRecord(channel);
  if (!ch.open) return;
  // Not tried again after a failure: the system may have dropped the
  // unwritten bytes and would then report the next flush as done.
  if (const int error = flushWritten(ch.descriptor); error != 0) {
    ch.savedError = error;
    failFatal(kWriteFailed, channel);
  }
}

void flushDirectory(std::int32_t channel, std::span<const char> name) {
  int error = 0;
  int fd = openRetrying(".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    error = flushRetrying(fd, false);
    close(fd);
  } else if (errno == EACCES) {
    // A directory that may be written and searched but not read gives no
    // descriptor to flush: the whole file system is flushed instead,
    // through the queue file that is now there.
#ifdef __linux__
    char path[kMaxPath + 1];
    std::size_t length = 0;
    fd = resolvePath(name, path, length) ? openRetrying(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                                         : -1;
    error = fd >= 0 && syncfs(fd) == 0 ? 0 : errno;
    if (fd >= 0) close(fd);
#else
    sync();
#endif
  } else {
    error = errno;
  }
  if (error != 0) {
    channelRecord(channel).savedError = error;
    failFatal(kWriteFailed, channel, name);
  }
}

void closeFile(std::int32_t channel) {
  Channel& ch = channelRecord(channel);
  if (!ch.open) return;
  int fd = ch.descriptor;
  forget(ch);
  if (fd > STDERR_FILENO && close(fd) != 0 && errno != EINTR) {
    ch.savedError = errno;
    failFatal(kCloseRefused, channel);
  }
}

void closeOpenChannels() {
  for (Channel& ch : gChannels) {
    if (!ch.open) continue;
    // The lock file goes while it is still locked, so that no runner takes
    // a lock on a file that is then removed.
    if (ch.number == kLockChannel && gLockFileOurs) {
      // By its name in the working directory, where it was made: the path
      // may no longer be searchable, or may by now lead to another
      // directory's lock file.
      const char* slash = std::strrchr(ch.path, '/');
      unlink(slash != nullptr ? slash + 1 : ch.path);
      gLockFileOurs = false;
    }
    if (ch.descriptor > STDERR_FILENO) close(ch.descriptor);
    ch.open = false;
  }
}

int closeKeepingDescriptor(std::int32_t channel) {
  Channel& ch = channelRecord(channel);
  int tail = -1;
  if (ch.open) {
    tail = fcntl(ch.descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (tail < 0) {
      ch.savedError = errno;
      failFatal(kOpenFailure, channel);
    }
  }
  closeFile(channel);
  return tail;
}

bool standsFor(std::span<const char> name, const FileIdentity& identity) {
  char path[kMaxPath + 1];
  std::size_t length = 0;
  struct stat st;
  return resolvePath(name, path, length) && stat(path, &st) == 0 &&
         static_cast<std::uint64_t>(st.st_dev) == identity.device &&
         static_cast<std::uint64_t>(st.st_ino) == identity.inode;
}

bool takeQueueLock(std::int32_t channel, std::span<const char> name) {
  Channel& ch = channelRecord(channel);
  if (ch.open) return false;
  char path[kMaxPath + 1];
  std::size_t length = 0;
  if (!resolvePath(name, path, length)) {
    ch.path[0] = '\0';
    ch.pathLength = 0;
    failOpen(kBadFileName, ch);
  }
  // A runner just killed may still be on its way out; its lock goes with
  // its last descriptor, a moment later. A live holder keeps it.
  constexpr int kTries = 20;
  constexpr long kPauseNs = 10'000'000;
  for (int attempt = 1;; ++attempt) {
    ch.savedError = 0;
    ch.readOnly = false;
    std::memcpy(ch.path, path, length + 1);
    ch.pathLength = length;
    int fd = openRetrying(ch.path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
      // No lock file can be made here, so this runner cannot replace the
      // queue file either; a lock file that is there still shows a holder.
      fd = openRetrying(ch.path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) return false;
      ch.readOnly = fd >= 0;
    }
    struct stat st;
    adoptRegular(ch, fd, st);
    // A lock file that may not be written (left by a runner killed under a
    // mask of 222, or made so by hand) gets only a read lock, and read locks
    // keep no second runner off, while a directory that lets it be removed
    // lets the queue file be replaced too. One that no one holds is removed
    // and made anew; one that is held, or cannot be removed, stays.
    if (ch.readOnly && attempt < kTries && !lockedByAnother(fd) && unlink(ch.path) == 0) {
      close(fd);
      forget(ch);
      continue;
    }
    struct flock lock {};
    lock.l_type = ch.readOnly ? F_RDLCK : F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) != 0) {
      if (errno != EAGAIN && errno != EACCES) {
        ch.savedError = errno;
        failOpen(kCannotLock, ch);
      }
      if (attempt < kTries) {
        close(fd);
        forget(ch);
        timespec pause{0, kPauseNs};
        nanosleep(&pause, nullptr);
        continue;
      }
      char holder[320];
      std::string_view who = describeHolder(fd, holder);
      close(fd);
      ch.descriptor = -1;
      ch.open = false;
      failFatalWith(kQueueInUse, channel, name, who);
    }
    // A runner that ended between the open and the lock may have removed
    // the name: a lock on a file the name no longer stands for keeps no
    // one off.
    if (!standsFor(std::span<const char>(ch.path, ch.pathLength), ch.identity)) {
      close(fd);
      forget(ch);
      continue;
    }
    if (ch.readOnly) return true;
    // A second name of some other file still holds the lock, but the file's
    // bytes and its other name are not the runner's to change or remove.
    if (st.st_nlink != 1) return true;
    gLockFileOurs = true;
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
      ch.savedError = errno;
      failFatal(kWriteFailed, channel);
    }
    return true;
  }
}

void writeAll(Channel& ch, const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(ch.descriptor, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ch.savedError = n < 0 ? errno : EIO;
      failFatal(kWriteFailed, ch.number);
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

__attribute__((noinline)) void failFatal(const Failure& failure, std::int32_t channel) {
  endWith(failure, channel, "", 2);
}

__attribute__((noinline)) void failFatal(const Failure& failure, std::int32_t channel,
                                         std::span<const char> name) {
  Channel& ch = channelRecord(channel);
  if (!ch.open) resolveInto(ch, name);
  endWith(failure, channel, "", 2);
}

__attribute__((noinline)) void failFatalWith(const Failure& failure, std::int32_t channel,
                                             std::span<const char> name, std::string_view detail) {
  Channel& ch = channelRecord(channel);
  if (!ch.open) resolveInto(ch, name);
  endWith(failure, channel, detail, 2);
}

void writeWarning(const Failure& warning, std::int32_t channel, std::span<const char> name,
                  std::string_view detail) {
  Channel& ch = channelRecord(channel);
  if (!ch.open) resolveInto(ch, name);
  char line[kMaxPath + 640];
  TextBuffer out{line};
  appendDiagnosticLine(out, "warning", warning.number, composeMessage(warning, ch, detail));
  writeWarningLine(std::string_view(line, out.used));
}

}  // namespace zarvo
