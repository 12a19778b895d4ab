#include "lock/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "files/files.hpp"
#include "lock/holder.hpp"
#include "text/text.hpp"

namespace zarvo {
namespace {

// Whether this runner holds the queue's lock: on the directory, on the
// lock file, or both.
bool gQueueLockHeld = false;
bool gDirectoryLocked = false;
// Taking the lock again after letting it go: a runner holding it then
// reads the queue after it took it, and this one leaves the queue to it.
bool gLeaveToHolder = false;
bool gHeldByAnother = false;

// A runner just killed may still be on its way out; its locks go with its
// last descriptor, a moment later. A live holder keeps them.
constexpr int kTries = 20;
constexpr long kPauseNs = 10'000'000;
// A FUSE view keeps a name it looked up for about a second (bindfs's entry
// time-out): one removed beneath it meanwhile is opened, O_CREAT or not,
// and the open says ENOENT until the view looks again. Tries over 3 s
// outlast that; a local file system never gets here.
constexpr int kGoneTries = 300;

void pauseBeforeTrying() {
  timespec pause{0, kPauseNs};
  nanosleep(&pause, nullptr);
}

enum class Outcome { kTaken, kHeld, kNone };

void releaseDirectoryLock() {
  if (gDirectoryLocked) flock(workingDirectory(), LOCK_UN);
  gDirectoryLocked = false;
}

// Locks the working directory itself, which no one can remove or replace
// while the queue file is in it, whatever becomes of any name in it: the
// lock file may be removed, replaced, made read-only or a second name of
// another file, and the directory's lock still keeps every runner of this
// host off. kNone where the system gives no such lock: a directory held as
// a bare path (this runner may not read it), or a network file system that
// takes none on a directory; and where only processes that could not run
// the queue hold a lock on it (anyone who may read a directory may lock it,
// and only a runner may keep a runner out): the lock file alone then keeps
// runners off each other, as every runner takes it too.
Outcome lockDirectory(const QueuePlace& place) {
  if (!workingDirectoryReadable()) return Outcome::kNone;
  while (flock(workingDirectory(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Outcome::kNone;
    return directoryHeldByRunner(workingDirectory(), place) ? Outcome::kHeld : Outcome::kNone;
  }
  return Outcome::kTaken;
}

// A write lock on byte |at| of the open file |fd|, of the open file
// description or, with |ofd| false, of the process.
int setWriteLock(int fd, off_t at, bool ofd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
#ifdef F_OFD_SETLK
  if (ofd) return fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
#else
  (void)ofd;
#endif
  return fcntl(fd, F_SETLK, &lock) == 0 ? 0 : errno;
}

// Locks the lock file open on |fd|: 0, or the system's refusal. The lock
// that keeps others off belongs to the open file description, not to the
// process, so that closing another descriptor of the same file (the queue
// file's, when the lock file is a second name of it) does not let go of it.
// A record lock of the process on the next byte names this runner to the
// system, as such locks carry a process ID and the other kind does not.
// Where the system has no locks of the first kind, a record lock serves.
int lockFile(int fd) {
#ifdef F_OFD_SETLK
  int refused = setWriteLock(fd, 0, true);
  if (refused != EINVAL) {
    if (refused == 0) setWriteLock(fd, 1, false);
    return refused;
  }
#endif
  return setWriteLock(fd, 0, false);
}

// Ends the process with 52 for the holder of the lock on |locked|, read in
// the lock file open on |claim| when the system does not name it.
[[noreturn]] void refuse(std::int32_t channel, std::span<const char> name, int locked, int claim) {
  char holder[640];
  std::string_view who = describeHolder(locked, claim, true, holder);
  releaseChannel(channel);
  failFatal(kQueueInUse, channel, name, 0, who);
}

// Ends the process with 52 for the holder of the directory's lock, with
// what the lock file says, where it is a regular file, to go by.
[[noreturn]] void refuseForDirectory(std::int32_t channel, std::span<const char> name,
                                     const QueuePlace& place) {
  nameChannelOrFail(channel, name);
  int claim = openNamed(channel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  if (claim >= 0 && (fstat(claim, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(claim);
    claim = -1;
  }
  char holder[640];
  std::string_view who =
      describeHolder(workingDirectory(), claim, claim >= 0 && ownerCouldRunQueue(st.st_uid, place), holder);
  if (claim >= 0) close(claim);
  failFatal(kQueueInUse, channel, name, 0, who);
}

// The lock file's permission bits: no one but those who could run the
// queue may open it, and so lock it. The group may where it may write the
// directory, others where they may write one that is not sticky.
mode_t lockFileMode(const QueuePlace& place) {
  mode_t mode = 0600;
  if ((place.directoryMode & 020) != 0) mode |= 060;
  if ((place.directoryMode & 002) != 0 && (place.directoryMode & S_ISVTX) == 0) mode |= 006;
  return mode;
}

// What stands at the lock file's name, from the refusal of its open, when
// it is no lock file at all; nullptr for another refusal.
const char* takenBy(int error) {
  switch (error) {
    case ELOOP:
      return "a symbolic link";
    case EISDIR:
      return "a directory";
    case ENXIO:
    case EOPNOTSUPP:
      return "a socket";
    case EACCES:
      return "a file this runner may not open";
    default:
      return nullptr;
  }
}

// What stands at the lock file's name is no lock a runner could hold, and
// not the runner's to remove: the directory's lock holds alone (false);
// without it, the run ends with 72.
bool leaveAloneOrFail(std::int32_t channel, std::span<const char> name, std::string_view what) {
  releaseChannel(channel);
  if (gDirectoryLocked) return false;
  failFatal(kLockNameTaken, channel, name, 0, what);
}

// Writes this runner's process ID and host into the lock file open on |fd|.
void writeClaimOrFail(std::int32_t channel, int fd) {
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
}

// Takes the lock on the lock file |name| on |channel|; whether it was
// taken. False where no lock file can be made (a directory this runner may
// not write), or where what is at the name is of no use and the directory's
// lock keeps others off. Never opens anything that could block: a FIFO or
// device at the name is refused with 44.
bool takeLockFileOrFail(std::int32_t channel, std::span<const char> name, const QueuePlace& place) {
  Channel& ch = channelRecord(channel);
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const mode_t mode = lockFileMode(place);
  int gone = 0;
  for (int attempt = 1;; ++attempt) {
    nameChannelOrFail(channel, name);
    int fd = openNamed(channel, O_RDWR | O_CREAT | kFlags, mode);
    // A runner that ended removed the name between the look-up and the
    // open: a local file system then makes the file anew, a FUSE view or
    // NFS says it is gone (ENOENT, ESTALE) until it looks the name up
    // again. A later try makes it.
    if (fd < 0 && (errno == ENOENT || errno == ESTALE) && ++gone < kGoneTries) {
      --attempt;
      pauseBeforeTrying();
      continue;
    }
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
      fd = openNamed(channel, O_RDONLY | kFlags);
      if (fd < 0 && errno == ENOENT) return false;
      ch.readOnly = fd >= 0;
    }
    // A link, a directory or a socket at the name, as a neighbour may leave
    // in a sticky directory: not followed, not opened, left as it is.
    if (const char* what = fd < 0 ? takenBy(errno) : nullptr; what != nullptr) {
      return leaveAloneOrFail(channel, name, what);
    }
    // A FIFO or device of one who could not run the queue (planted in a
    // sticky directory) is left as it is too; one of a runner's side is
    // refused with 44, as the queue file would be.
    if (struct stat st;
        fd >= 0 && fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !ownerCouldRunQueue(st.st_uid, place)) {
      close(fd);
      return leaveAloneOrFail(channel, name, "another user's FIFO or device");
    }
    attachRegularFileOrFail(channel, fd);
    // A file of one who could not run the queue (planted in a sticky
    // directory): its locks are no runner's, and it is not this runner's.
    if (!ownerCouldRunQueue(ch.owner, place)) return leaveAloneOrFail(channel, name, "another user's file");
    bool taken = false;
    if (!ch.readOnly) {
      const int refused = lockFile(fd);
      if (refused != 0 && refused != EAGAIN && refused != EACCES) {
        releaseChannel(channel);
        failFatal(kCannotLock, channel, name, refused);
      }
      taken = refused == 0;
    }
    // What keeps this runner from it: a runner's write lock; read locks
    // only, which anyone who may read the file can take and which keep no
    // one off; or, for one it may not write, nothing. A lock let go of
    // between the try and the look is tried again.
    const short other = taken ? static_cast<short>(F_UNLCK) : lockOnFirstByte(fd);
    if (!taken && other == F_WRLCK && gLeaveToHolder) {
      releaseChannel(channel);
      gHeldByAnother = true;
      return false;
    }
    if (!taken && (other == F_WRLCK || (other == F_UNLCK && !ch.readOnly))) {
      if (attempt < kTries) {
        releaseChannel(channel);
        pauseBeforeTrying();
        continue;
      }
      if (other == F_WRLCK) refuse(channel, name, fd, fd);
    }
    if (!taken) {
      // No runner holds it, and this one cannot: it may not be written
      // (left by a runner killed under a mask of 222, made so by hand, of
      // another user's in a sticky directory), and a read lock is all it
      // takes; or others hold read locks on it. Neither keeps anyone off.
      // It is removed and made anew where the directory allows (one held
      // by read locks only under the directory's lock, as a runner could
      // take it the moment they go); one that stays is of no use.
      const bool readOnly = ch.readOnly;
      if (attempt < kTries && (readOnly || gDirectoryLocked) && removeNamed(channel)) {
        releaseChannel(channel);
        continue;
      }
      if (!readOnly) return leaveAloneOrFail(channel, name, "a file others hold read locks on");
      releaseChannel(channel);
      if (gDirectoryLocked) return false;
      failFatal(kLockFileReadOnly, channel, name);
    }
    // A runner that ended between the open and the lock may have removed
    // the name: a lock on a file the name no longer leads to keeps no one off.
    if (!nameLeadsTo(name, ch.identity)) {
      releaseChannel(channel);
      continue;
    }
    // A second name of some other file: its bytes and its other name are
    // not the runner's to change or remove, and a descriptor open for
    // writing on it is one more writer of that file, which may be the
    // queue file itself. The directory's lock holds instead; without it,
    // such a lock file is refused.
    if (ch.links != 1) {
      releaseChannel(channel);
      if (gDirectoryLocked) return false;
      failFatal(kLockFileNotOwn, channel, name);
    }
    // One made before, by hand or under a wider mode, is narrowed to what
    // no one who could not run the queue may open. Made by root, it is the
    // queue's user's, as the copy is, so that this user's runner may open it
    // after a root runner was killed.
    if ((ch.mode & 0777 & ~mode) != 0 && ch.owner == geteuid()) fchmod(fd, ch.mode & mode);
    if (ch.owner == 0 && geteuid() == 0 && place.queueOwner != 0) {
      if (fchown(fd, place.queueOwner, static_cast<gid_t>(-1)) != 0) {
        // Root's it stays: what another runner then cannot open, it leaves
        // to the directory's lock.
      }
    }
    ch.removeAtEnd = true;
    writeClaimOrFail(channel, fd);
    return true;
  }
}

// Says once where this runner's lock may keep no one off: a file system
// that keeps locks to itself, where the same directory is reached another
// way (a FUSE view such as bindfs, whose program may pass no lock on), or
// a network file system mounted to lock on this host only.
void warnWhereLocksStayHere(std::int32_t channel, std::span<const char> name) {
#ifndef __linux__
  (void)channel;
  (void)name;
#else
  struct statfs fs;
  if (fstatfs(workingDirectory(), &fs) != 0) return;
  constexpr long kFuse = 0x65735546;
  constexpr long kNfs = 0x6969;
  if (fs.f_type == kFuse) {
    writeWarning(kLocksMayStayHere, channel, name, "a FUSE file system");
    return;
  }
  if (fs.f_type != kNfs) return;
  struct stat st;
  FILE* mounts = fstat(workingDirectory(), &st) == 0 ? std::fopen("/proc/self/mountinfo", "re") : nullptr;
  if (mounts == nullptr) return;
  // "<id> <parent> <major>:<minor> <root> <mount point> ... - <type> <source> <options>"
  char device[32];
  std::snprintf(device, sizeof device, " %u:%u ", major(st.st_dev), minor(st.st_dev));
  char line[4096];
  while (std::fgets(line, sizeof line, mounts) != nullptr) {
    if (std::strstr(line, device) == nullptr) continue;
    if (std::strstr(line, "local_lock=all") != nullptr || std::strstr(line, "local_lock=posix") != nullptr) {
      writeWarning(kLocksMayStayHere, channel, name, "NFS locking on this host only");
      break;
    }
  }
  std::fclose(mounts);
#endif
}

}  // namespace

// Two locks: the directory's (flock), which no one can take away by removing
// or replacing a name, and the lock file's (a lock of the open file
// description, which no close of another descriptor lets go of), which is
// what runners on other hosts of a network file system meet and whose text
// names this runner. Either held by a runner ends this one with 52. Where
// no lock file can be made (a directory this runner may not write) the
// directory's lock holds alone, or none is taken: such a runner cannot
// replace the queue file either.
bool takeQueueLockOrFail(std::int32_t channel, std::span<const char> name) {
  if (gQueueLockHeld) {
    checkQueueLockOrFail(channel, name);
    return false;
  }
  struct stat directory {};
  fstat(workingDirectory(), &directory);
  const QueuePlace place{directory.st_uid, directory.st_gid, directory.st_mode,
                         channelRecord(kQueueChannel).owner};
  for (int attempt = 1;; ++attempt) {
    const Outcome locked = lockDirectory(place);
    if (locked == Outcome::kHeld && gLeaveToHolder) {
      gHeldByAnother = true;
      return false;
    }
    if (locked == Outcome::kHeld) {
      if (attempt < kTries) {
        pauseBeforeTrying();
        continue;
      }
      refuseForDirectory(channel, name, place);
    }
    gDirectoryLocked = locked == Outcome::kTaken;
    break;
  }
  // The lock file too: the lock on it is the one a runner on another host
  // of a network file system meets, and its text names this runner.
  const bool fileLocked = takeLockFileOrFail(channel, name, place);
  if (gHeldByAnother) {
    releaseDirectoryLock();
    return false;
  }
  gQueueLockHeld = gDirectoryLocked || fileLocked;
  // Once a run: not again where it takes the lock again.
  if (gQueueLockHeld && !gLeaveToHolder) warnWhereLocksStayHere(channel, name);
  return gQueueLockHeld;
}

void releaseQueueLock(std::int32_t channel) {
  // The lock file's name first, so that no runner finds it held once the
  // directory is free.
  closeChannelAsAtEnd(channel);
  releaseDirectoryLock();
  gQueueLockHeld = false;
}

TakenAgain takeQueueLockAgainOrFail(std::int32_t channel, std::span<const char> name) {
  gLeaveToHolder = true;
  gHeldByAnother = false;
  const bool taken = takeQueueLockOrFail(channel, name);
  gLeaveToHolder = false;
  if (taken) return TakenAgain::kTaken;
  return gHeldByAnother ? TakenAgain::kHeldByAnother : TakenAgain::kNotTaken;
}

// Removed or replaced, the lock file keeps no runner started from now on
// off: the next pass does not begin.
void checkQueueLockOrFail(std::int32_t channel, std::span<const char> name) {
  // The directory's lock depends on no name.
  if (gDirectoryLocked) return;
  Channel& ch = channelRecord(channel);
  if (!ch.open || nameLeadsTo(name, ch.identity)) return;
  // A runner started now would make a lock file anew and take it: this one
  // goes no further. What is at the name now is not this runner's.
  ch.removeAtEnd = false;
  failFatal(kLockFileGone, channel);
}

}  // namespace zarvo
