#include "files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <type_traits>

#include "files/internal.hpp"
#include "text/text.hpp"

namespace zarvo {
namespace {

// A record for each channel of the program, in the order of kChannels,
// there from the start.
Channel gChannels[] = {
    {.number = kStdoutChannel,
     .descriptor = STDOUT_FILENO,
     .pathLength = sizeof "standard output" - 1,
     .path = "standard output"},
    {.number = kQueueChannel},
    {.number = kTempChannel},
    {.number = kLockChannel},
    {.number = kHistoryChannel},
};
static_assert(std::extent_v<decltype(gChannels)> == std::size(kChannels), "a record for each channel");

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

// Resolves |name| into the channel, or fails the open with 43.
void resolveForOpenOrFail(Channel& ch, std::span<const char> name) {
  ch.readOnly = false;
  ch.descriptor = -1;
  if (!resolveOrClear(ch, name)) {
    ch.nameAt = 0;
    failFatal(kBadFileName, ch.number);
  }
  ch.nameAt = ch.pathLength - trimmedName(name).size();
}

// The name the channel's file is opened by in the working directory.
const char* openedName(const Channel& ch) { return ch.path + ch.nameAt; }

// Takes the open descriptor |fd| into the channel, with the file's status.
void attachOrFail(Channel& ch, int fd, struct stat& st) {
  ch.descriptor = fd;
  if (fstat(fd, &st) != 0) {
    if (errno != ENOTSUP) failFatal(kCannotStat, ch.number, errno);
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
  ch.links = static_cast<std::uint32_t>(st.st_nlink);
  ch.open = true;
  ch.flushAhead = false;
  ch.written = 0;
  ch.writtenBack = 0;
  ++ch.opening;
}

// Takes the result |fd| of an open into the channel: a refused open fails
// with its number, and anything but a regular file with 44.
void attachRegularOrFail(Channel& ch, int fd, struct stat& st) {
  if (fd < 0) failFatal(openFailureFor(errno), ch.number, errno);
  attachOrFail(ch, fd, st);
  if (!S_ISREG(st.st_mode)) failFatal(kNotRegularFile, ch.number);
}

void forget(Channel& ch) {
  ch.open = false;
  ch.descriptor = -1;
  ch.readOnly = false;
  ch.path[0] = '\0';
  ch.pathLength = 0;
}

}  // namespace

Channel& channelRecord(std::int32_t number) {
  // Every line read or written asks for one of these, which stay first.
  if (number == kQueueChannel) return gChannels[1];
  if (number == kTempChannel) return gChannels[2];
  std::size_t i = 0;
  // A number of no channel is a slip of the program, found by the unit
  // tests: it gets the history's record, the last, which only names a file.
  while (i + 1 < std::size(gChannels) && gChannels[i].number != number) ++i;
  return gChannels[i];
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

void openExistingOrFail(std::int32_t channel, std::span<const char> name) {
  Channel& ch = channelRecord(channel);
  resolveForOpenOrFail(ch, name);
  // Read only: the queue file is never written through this channel, and a
  // descriptor open for writing would keep the file from ever seeming done
  // with by its writers. Not blocking, so that a FIFO opens at once and is
  // refused below instead of waiting for a writer.
  int fd = openRetrying(openedName(ch), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  attachRegularOrFail(ch, fd, st);
}

int openAppendingOrFail(std::int32_t channel, std::span<const char> name) {
  char file[kMaxPath + 1];
  if (!nameToOpen(name, file)) failFatal(kBadFileName, channel, name);
  // For reading too where the file may be read, so that the carry-over can
  // look at its last byte; write only where it may not.
  int fd = openRetrying(file, O_RDWR | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES)
    fd = openRetrying(file, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0)
    failFatal(fd < 0 ? openFailureFor(errno) : kCannotStat, channel, name, errno);
  if (!S_ISREG(st.st_mode)) failFatal(kNotRegularFile, channel, name);
  return fd;
}

void openOrCreateOrFail(std::int32_t channel, std::span<const char> name, std::int32_t model) {
  Channel& ch = channelRecord(channel);
  const Channel& like = channelRecord(model);
  resolveForOpenOrFail(ch, name);
  // Made anew, exclusively and never through a link, so that no file but
  // the one made here is ever written, and nothing outside this directory
  // is made. It is never more readable than the queue file: the mask can
  // only take bits away, and the exact bits are set before a byte is in.
  const mode_t mode = like.mode;
  int fd = openRetrying(openedName(ch), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  const bool made = fd >= 0;
  if (!made && errno == EEXIST) {
    // A stale file that "rm" could not remove, or one made since.
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    fd = openRetrying(openedName(ch), O_RDWR | flags);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
      fd = openRetrying(openedName(ch), O_RDONLY | flags);
      ch.readOnly = fd >= 0;
    }
    if (fd < 0 && errno == ELOOP) failFatal(kUnsafeTemporary, channel);
  }
  if (fd < 0) failFatal(openFailureFor(errno), channel, errno);
  struct stat st;
  attachOrFail(ch, fd, st);
  // A stale file that may not be written would otherwise be put in place of
  // the queue file with its old lines, or with none of this pass.
  if (ch.readOnly) failFatal(kWriteToReadOnly, channel);
  // Another's file, a second name of some other file, or no file at all:
  // writing into it would change what is not the runner's to change.
  if (!made && (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid())) {
    failFatal(kUnsafeTemporary, channel);
  }
  // Emptied, so that what is put in place of the queue file holds exactly
  // the records of this pass.
  if (!made && ftruncate(fd, 0) != 0) failFatal(kWriteFailed, channel, errno);
  // The copy takes the queue file's owner and group where the runner may
  // (root may; anyone may give a file a group of their own), so that a
  // queue run by root stays its user's; failing that it stays the runner's.
  if (st.st_gid != like.group && fchown(fd, static_cast<uid_t>(-1), like.group) == 0) st.st_gid = like.group;
  if (st.st_uid != like.owner && fchown(fd, like.owner, static_cast<gid_t>(-1)) == 0) st.st_uid = like.owner;
  if ((st.st_mode & 07777) != mode) fchmod(fd, mode);
  ch.owner = st.st_uid;
  ch.group = st.st_gid;
  ch.mode = mode;
  // The copy, flushed whole before it is put in place.
  ch.flushAhead = true;
}

void closeFileOrFail(std::int32_t channel) {
  Channel& ch = channelRecord(channel);
  if (!ch.open) return;
  int fd = ch.descriptor;
  forget(ch);
  if (fd > STDERR_FILENO && close(fd) != 0 && errno != EINTR) failFatal(kCloseRefused, channel, errno);
}

namespace {

void closeAsAtEnd(Channel& ch) {
  if (!ch.open) return;
  // A file to go goes while it is still open, so that nothing held
  // through its descriptor is let go before its name is gone.
  if (ch.removeAtEnd) {
    // By its name in the working directory, where it was made, and only
    // while the name still stands for this file: one made by another at
    // the name since is not this runner's to remove.
    struct stat st;
    if (fstatat(workingDirectory(), openedName(ch), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        static_cast<std::uint64_t>(st.st_dev) == ch.identity.device &&
        static_cast<std::uint64_t>(st.st_ino) == ch.identity.inode) {
      unlinkat(workingDirectory(), openedName(ch), 0);
    }
    ch.removeAtEnd = false;
  }
  if (ch.descriptor > STDERR_FILENO) close(ch.descriptor);
  ch.open = false;
}

}  // namespace

void closeOpenChannels() {
  for (std::size_t i = 0; i < std::size(gChannels); ++i) closeAsAtEnd(gChannels[i]);
}

void closeChannelAsAtEnd(std::int32_t channel) {
  Channel& ch = channelRecord(channel);
  closeAsAtEnd(ch);
  forget(ch);
}

void nameChannelOrFail(std::int32_t channel, std::span<const char> name) {
  Channel& ch = channelRecord(channel);
  resolveForOpenOrFail(ch, name);
  ch.removeAtEnd = false;
}

int openNamed(std::int32_t channel, int flags, unsigned mode) {
  return openRetrying(openedName(channelRecord(channel)), flags, static_cast<mode_t>(mode));
}

void attachRegularFileOrFail(std::int32_t channel, int descriptor) {
  struct stat st;
  attachRegularOrFail(channelRecord(channel), descriptor, st);
}

bool removeNamed(std::int32_t channel) {
  return unlinkat(workingDirectory(), openedName(channelRecord(channel)), 0) == 0;
}

void releaseChannel(std::int32_t channel) {
  Channel& ch = channelRecord(channel);
  if (ch.open && ch.descriptor > STDERR_FILENO) close(ch.descriptor);
  forget(ch);
  ch.removeAtEnd = false;
}

int closeKeepingDuplicateOrFail(std::int32_t channel) {
  Channel& ch = channelRecord(channel);
  int tail = -1;
  if (ch.open) {
    tail = fcntl(ch.descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (tail < 0) failFatal(kOpenFailure, channel, errno);
  }
  closeFileOrFail(channel);
  return tail;
}

void writeAllOrFail(Channel& ch, const char* bytes, std::size_t size) {
  if (const int error = writeWhole(ch.descriptor, bytes, size); error != 0)
    failFatal(kWriteFailed, ch.number, error);
  if (ch.flushAhead) {
    ch.written += size;
    if (ch.written - ch.writtenBack >= kWriteBackBytes) startWriteBack(ch);
  }
}

}  // namespace zarvo
