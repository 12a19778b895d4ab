#include "add/queue.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zarvo {
namespace {

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "a device";
}

}  // namespace

QueueFile openQueue(int directory, const char* name) {
  QueueFile queue;
  // Read too where it may be, for the last byte; O_NONBLOCK so that a FIFO
  // with no reader refuses at once and one with a reader is not waited on;
  // O_NOFOLLOW so that a link is never written through.
  constexpr int kFlags = O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  struct stat st;
  // A device is not even opened: an open may act on it.
  if (fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    queue.what = kindOf(st.st_mode);
    return queue;
  }
  int fd;
  do {
    fd = openat(directory, name, O_RDWR | kFlags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == EACCES) {
    do {
      fd = openat(directory, name, O_WRONLY | kFlags, 0666);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) {
    queue.error = errno;
    // What stands there, for a refusal that is about its kind.
    if ((errno == ELOOP || errno == EISDIR || errno == ENXIO || errno == EOPNOTSUPP || errno == EMLINK) &&
        fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      queue.what = kindOf(st.st_mode);
      queue.error = 0;
    }
    return queue;
  }
  // Put there between the look and the open.
  if (fstat(fd, &st) != 0) {
    queue.error = errno;
    close(fd);
    return queue;
  }
  if (!S_ISREG(st.st_mode)) {
    queue.what = kindOf(st.st_mode);
    close(fd);
    return queue;
  }
  // Not blocking matters only for the open; a regular file never blocks.
  fcntl(fd, F_SETFL, O_APPEND | (fcntl(fd, F_GETFL) & O_ACCMODE));
  queue.fd = fd;
  queue.device = st.st_dev;
  queue.inode = st.st_ino;
  queue.mode = st.st_mode & 07777;
  return queue;
}

int appendLine(const QueueFile& queue, char* line, std::size_t size, std::size_t& written) {
  written = 0;
  char* from = line;
  std::size_t n = size + 1;
  struct stat st;
  if (fstat(queue.fd, &st) != 0) return errno;
  char last = '\n';
  if (st.st_size > 0 && pread(queue.fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    --from;
    *from = '\n';
    ++n;
  }
#ifdef __linux__
  // Room kept first where the file system keeps it: a full disk then
  // refuses the line whole, where a write would put a first part of it in.
  if (fallocate(queue.fd, FALLOC_FL_KEEP_SIZE, st.st_size, static_cast<off_t>(n)) != 0 && errno == ENOSPC)
    return ENOSPC;
#endif
  ssize_t done;
  do {
    done = write(queue.fd, from, n);
  } while (done < 0 && errno == EINTR);
  if (done < 0) return errno;
  written = static_cast<std::size_t>(done);
  return written == n ? 0 : ENOSPC;
}

}  // namespace zarvo
