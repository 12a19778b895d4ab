// Flushes to stable storage: a file's written bytes, and the working
// directory's names.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "files/files.hpp"
#include "files/internal.hpp"

namespace zarvo {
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

void startWriteBack(Channel& ch) {
  // On a disk the flush would otherwise write the whole file back while the
  // runner waits; started as the file grows, the write-back goes on while
  // the lines after it are written, and the flush waits only for its end.
  // A failure shows in the flush, which the system tells of every error of
  // the write-back since the file was opened.
#ifdef SYNC_FILE_RANGE_WRITE
  sync_file_range(ch.descriptor, static_cast<off_t>(ch.writtenBack),
                  static_cast<off_t>(ch.written - ch.writtenBack), SYNC_FILE_RANGE_WRITE);
#endif
  ch.writtenBack = ch.written;
}

void flushFileOrFail(std::int32_t channel) {
  Channel& ch = channelRecord(channel);
  if (!ch.open) return;
  // Not tried again after a failure: the system may have dropped the
  // unwritten bytes and would then report the next flush as done.
  if (const int error = flushWritten(ch.descriptor); error != 0) failFatal(kWriteFailed, channel, error);
}

int flushEntries(std::span<const char> name) {
  int error = 0;
  // The directory held since the start where it may be read; else one
  // opened now (none was held), which fails where it may not be read.
  const bool held = workingDirectoryReadable();
  int fd = held ? workingDirectory() : openRetrying(".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    error = flushRetrying(fd, false);
    if (!held) close(fd);
  } else if (errno == EACCES) {
    // A directory that may be written and searched but not read gives no
    // descriptor to flush: the whole file system is flushed instead,
    // through the queue file that is now there.
#ifdef __linux__
    char file[kMaxPath + 1];
    fd = nameToOpen(name, file) ? openRetrying(file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
    error = fd >= 0 && syncfs(fd) == 0 ? 0 : errno;
    if (fd >= 0) close(fd);
#else
    sync();
#endif
  } else {
    error = errno;
  }
  return error;
}

void flushDirectoryOrFail(std::int32_t channel, std::span<const char> name) {
  if (const int error = flushEntries(name); error != 0) failFatal(kWriteFailed, channel, name, error);
}

}  // namespace zarvo
