#include "history/internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <span>

#include "files/files.hpp"
#include "history/fields.hpp"
#include "history/history.hpp"

namespace zarvo {
namespace {

constexpr char kHistoryPath[] = "zarvo_batch.history";
static_assert(std::string_view(kHistoryPath) == kHistoryName);

// One warning per run: a full disk would otherwise give one per job.
bool gWarned = false;
// Whether a line of this run reached the history: a history gone after that
// was removed or moved away during the run, which is said once.
bool gWritten = false;
// Whether a history was there at some moment of this run.
bool gSeen = false;
// Whether the history's last byte was looked at, at the first open for a
// line of this run; and whether it was not a line feed (a user's printf
// into the file, a disk that filled, an editor), so that the run's first
// line begins with one instead of being glued onto the last line, where
// every reader would miss it. Cleared once a line went.
bool gEndLooked = false;
std::atomic<bool> gLeadingFeed{false};
uid_t gUser = 0;

}  // namespace

void setHistoryUser(uid_t user) { gUser = user; }

int openHistory(Refusal& why, int access) {
  const int fd =
      openRetrying(kHistoryPath, access | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) {
      why = {"a symbolic link", 0};
    } else if (error == ENXIO || error == EISDIR) {
      // A FIFO without a reader, a device without its peer, a directory.
      why = {"not a regular file", 0};
    } else {
      // With no descriptor to spare (a low ulimit -n) the open fails whether
      // a history is there or not; where none is, there is nothing to say.
      // Nor where the name cannot even be looked up (a job took the search
      // permission off the directory) and no history was seen in this run:
      // nothing says there is one.
      struct stat st;
      const bool there = fstatat(workingDirectory(), kHistoryPath, &st, AT_SYMLINK_NOFOLLOW) == 0;
      const bool none = !there && (errno == ENOENT || !gSeen);
      gSeen = gSeen || there;
      why = {nullptr, none ? ENOENT : error};
    }
    return -1;
  }
  gSeen = true;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    why = {nullptr, errno};
  } else if (!S_ISREG(st.st_mode)) {
    why = {"not a regular file", 0};
  } else if (st.st_nlink != 1) {
    // A second name of some other file, which is not the queue's to grow.
    why = {"a file with another link", 0};
  } else if (st.st_uid != gUser && (gUser != 0 || st.st_uid != channelRecord(kQueueChannel).owner)) {
    // The history is its user's choice: a file of another user's beside the
    // queue (planted in a directory others may write, such as a sticky one)
    // gets none of this user's commands, which its owner could read. Root
    // writes into its own, or into one of the queue's owner, whose queue
    // root runs.
    why = {"another user's file", 0};
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

namespace {

// Writes what is left of |parts| after the first |written| bytes went, for
// the reason the rest cannot go; adds what goes to |written|, and returns
// the error that stopped it (EIO where the system gave none).
int writeRest(int fd, std::span<iovec> parts, std::size_t& written) {
  std::size_t index = 0;
  std::size_t offset = written;
  for (;;) {
    while (index < parts.size() && offset >= parts[index].iov_len) offset -= parts[index++].iov_len;
    if (index == parts.size()) return 0;
    parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + offset;
    parts[index].iov_len -= offset;
    offset = 0;
    const ssize_t n = writev(fd, parts.data() + index, static_cast<int>(parts.size() - index));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    written += static_cast<std::size_t>(n);
    offset = static_cast<std::size_t>(n);
  }
}

// Cuts the last |written| bytes off the file open on |fd| again, those of a
// line that did not go whole.
void cutOff(int fd, std::size_t written) {
  struct stat st;
  if (fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= written) {
    // The warning gives the write's reason, whether the cut works or not.
    const int cut = ftruncate(fd, st.st_size - static_cast<off_t>(written));
    static_cast<void>(cut);
  }
}

}  // namespace

int appendWhole(int fd, std::span<iovec> given) {
  // The line feed a line glued onto the file's last would want goes in the
  // same writev, so that the line stays one write.
  iovec all[4];
  const bool feed = gLeadingFeed.load();
  std::size_t count = 0;
  if (feed) all[count++] = {const_cast<char*>("\n"), 1};
  for (const iovec& part : given) {
    if (count < sizeof all / sizeof all[0]) all[count++] = part;
  }
  const std::span<iovec> parts(all, count);
  std::size_t total = 0;
  for (const iovec& part : parts) total += part.iov_len;
  ssize_t n;
  do {
    n = writev(fd, parts.data(), static_cast<int>(parts.size()));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  // Where only part of it went (a file size limit, a disk filling up), the
  // rest is tried, for the reason it cannot go, and what went is cut off.
  std::size_t written = static_cast<std::size_t>(n);
  const int error = written == total ? 0 : writeRest(fd, parts, written);
  if (written == total) {
    if (feed) gLeadingFeed = false;
    return 0;
  }
  cutOff(fd, written);
  return error == 0 ? EIO : error;
}

void warnNotWritten(const Refusal& why) {
  if (gWarned) return;
  gWarned = true;
  const std::string_view detail = why.text != nullptr ? why.text : std::strerror(why.error);
  writeWarning(kHistoryNotWritten, kHistoryChannel, std::span<const char>(kHistoryName), detail);
}

void noteAppended(int error, bool warnings) {
  if (error == 0) {
    gWritten = true;
  } else if (warnings) {
    warnNotWritten({nullptr, error});
  }
}

int openForLine(bool warnings) {
  Refusal why{nullptr, 0};
  // The first open that finds a history reads its last byte, and so opens
  // it for reading too; one this runner may append to but not read is
  // taken as it stands. Without a history it is the one failed open.
  int fd = openHistory(why, gEndLooked ? O_WRONLY : O_RDWR);
  if (fd < 0 && !gEndLooked && why.text == nullptr && why.error == EACCES) {
    why = {nullptr, 0};
    fd = openHistory(why);
    gEndLooked = fd >= 0;
  }
  if (fd >= 0 && !gEndLooked) {
    gEndLooked = true;
    struct stat st;
    char last = '\n';
    if (fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
      gLeadingFeed = true;
    }
  }
  if (fd < 0) {
    // No history at all is no failure, unless this run wrote to one that is
    // now gone.
    const bool absent = why.text == nullptr && why.error == ENOENT;
    if (warnings && (!absent || gWritten)) warnNotWritten(why);
  }
  return fd;
}

bool writeLine(int fd, std::span<iovec> parts, bool warnings) {
  const int error = appendWhole(fd, parts);
  close(fd);
  noteAppended(error, warnings);
  return error == 0;
}

void writeText(int fd, std::string_view text, bool warnings) {
  iovec part = {const_cast<char*>(text.data()), text.size()};
  writeLine(fd, std::span<iovec>(&part, 1), warnings);
}

void appendNow(TextBuffer& out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  appendUtcTime(out, now);
}

}  // namespace zarvo
