#pragma once
// The queue file as zarvo_add writes to it: opened for appending, made as
// ">>" would make it, never through a link and never a FIFO, a device or a
// directory; each line one write(2).

#include <sys/types.h>

#include <cstddef>

namespace zarvo {

/// The queue file's name, in the queue's directory.
inline constexpr char kQueueName[] = "zarvo_batch.lst";
/// The lock file a runner holds beside it.
inline constexpr char kLockName[] = "zarvo_batch.lock";

/// The queue file open for appending, and the file it is.
struct QueueFile {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;  // its permission bits
  // Why it could not be opened: the system's error, or 0 with |what| the
  // kind of file that stands at the name.
  int error = 0;
  const char* what = nullptr;
};

/// Opens the queue file |name| in the directory open on |directory| for
/// appending, made (mode 0666 less the umask) where it is missing. Where
/// the name is a link, a FIFO, a device, a socket or a directory, nothing
/// is opened through it (fd -1, |what| says which); a FIFO never blocks.
QueueFile openQueue(int directory, const char* name);

/// Appends the line of |size| bytes at |line|, followed by its line feed
/// (line[size] must be '\n'), to |queue| in one write. Where the queue
/// file's last byte is not a line feed (a last line no one ended), one goes
/// first, in the same write, in the byte before |line| (which must be
/// there for it). Returns 0, or the error that kept it out; a write cut
/// short (a full disk the system did not let room be kept on) leaves
/// |written| bytes of it in the file.
int appendLine(const QueueFile& queue, char* line, std::size_t size, std::size_t& written);

}  // namespace zarvo
