#include "files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "trace/trace.hpp"

namespace zarvo {
namespace {

Channel gChannels[] = {
    {kStdoutChannel, false, false, STDOUT_FILENO, 0, sizeof "standard output" - 1, "standard output", 0},
    {kQueueChannel, false, false, -1, 0, 0, "", 0},
    {kTempChannel, false, false, -1, 0, 0, "", 0},
};

// What the queue file grew by is carried over through this block.
alignas(64) char gCarryBlock[64 * 1024];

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

int openRetrying(const char* path, int flags) {
  int fd;
  do {
    fd = open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void openChannel(std::int32_t number, std::span<const char> name, bool create) {
  Channel& ch = channelRecord(number);
  ch.savedError = 0;
  ch.readOnly = false;
  ch.descriptor = -1;
  if (!resolvePath(name, ch.path, ch.pathLength)) {
    ch.path[0] = '\0';
    ch.pathLength = 0;
    failOpen(kBadFileName, ch);
  }
  const int extra = O_CLOEXEC | (create ? O_CREAT : 0);
  // The temporary file is emptied as it opens, so that what is put in place
  // of the queue file holds exactly the records of this pass.
  int fd = openRetrying(ch.path, O_RDWR | extra | (create ? O_TRUNC : 0));
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    fd = openRetrying(ch.path, O_RDONLY | extra);
    ch.readOnly = fd >= 0;
  }
  if (fd < 0) {
    ch.savedError = errno;
    failOpen(openFailureFor(errno), ch);
  }
  ch.descriptor = fd;
  struct stat st;
  if (fstat(fd, &st) != 0 && errno != ENOTSUP) {
    ch.savedError = errno;
    failOpen(kCannotStat, ch);
  }
  ch.open = true;
  ++ch.opening;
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

bool fileExists(std::span<const char> name) {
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
  return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

void openExisting(std::int32_t channel, std::span<const char> name) { openChannel(channel, name, false); }

void openOrCreate(std::int32_t channel, std::span<const char> name) {
  openChannel(channel, name, true);
  // A stale file that may not be written would otherwise be put in place of
  // the queue file with its old lines, or with none of this pass.
  if (channelRecord(channel).readOnly) failFatal(kWriteToReadOnly, channel);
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
    if (ch.descriptor > STDERR_FILENO) close(ch.descriptor);
    ch.open = false;
  }
}

QueueTail closeKeepingTail(std::int32_t channel) {
  Channel& ch = channelRecord(channel);
  QueueTail tail{-1};
  if (ch.open) {
    tail.descriptor = fcntl(ch.descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (tail.descriptor < 0) {
      ch.savedError = errno;
      failFatal(kOpenFailure, channel);
    }
  }
  closeFile(channel);
  return tail;
}

std::uint64_t carryTail(QueueTail& tail, std::int32_t channel, std::span<const char> name) {
  if (tail.descriptor < 0) return 0;
  Channel& ch = channelRecord(channel);
  resolveInto(ch, name);
  ch.savedError = 0;
  std::uint64_t carried = 0;
  for (;;) {
    ssize_t n = read(tail.descriptor, gCarryBlock, sizeof gCarryBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ch.savedError = errno;
      failFatal(kReadFailed, channel);
    }
    if (n == 0) break;
    if (!ch.open) {
      if (ch.pathLength == 0) failOpen(kBadFileName, ch);
      // Appending, never creating: a queue file that is gone stays gone.
      int fd = openRetrying(ch.path, O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) {
        ch.savedError = errno;
        failOpen(openFailureFor(errno), ch);
      }
      ch.descriptor = fd;
      ch.open = true;
    }
    writeAll(ch, gCarryBlock, static_cast<std::size_t>(n));
    carried += static_cast<std::uint64_t>(n);
  }
  close(tail.descriptor);
  tail.descriptor = -1;
  closeFile(channel);
  forget(ch);
  return carried;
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
  TextBuffer message{gMessage};
  for (const char* t = failure.text; *t != '\0'; ++t) {
    if (t[0] == '%' && t[1] == 'd') {
      appendDecimal(message, channel);
      ++t;
    } else if (t[0] == '%' && t[1] == 's') {
      appendText(message, ch.pathLength ? std::string_view(ch.path, ch.pathLength) : kUnknownFile);
      ++t;
    } else {
      appendText(message, std::string_view(t, 1));
    }
  }
  writeDiagnostic(gDiagnostic, "severe", failure.number, std::string_view(gMessage, message.used), 1);
  closeOpenChannels();
  std::exit(failure.number);
}

void failFatal(const Failure& failure, std::int32_t channel, std::span<const char> name) {
  resolveInto(channelRecord(channel), name);
  failFatal(failure, channel);
}

}  // namespace zarvo
