// The lock file: made, opened and locked so that a runner on another host
// of a network file system is kept off too, and so that its claim names
// the runner that holds it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "files/files.hpp"
#include "lock/claim.hpp"
#include "lock/internal.hpp"
#include "lock/lock.hpp"

namespace zarvo {
namespace {

// A FUSE view keeps a name it looked up for about a second (bindfs's entry
// time-out): one removed beneath it meanwhile is opened, O_CREAT or not,
// and the open says ENOENT until the view looks again. Tries over 3 s
// outlast that; a local file system never gets here.
constexpr int kGoneTries = 300;

constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// One try at the lock file, as the steps below share it.
struct Try {
  std::int32_t channel;
  std::span<const char> name;
  const QueuePlace& place;
  bool directoryLocked;
  mode_t mode;  // of a lock file made anew
  int attempt;
  // Where not null, a runner's lock is left to it at once, and said here.
  bool* heldByAnother;
};

// What a step leaves to the next: go on with this file, try again from the
// open (the file let go of), or give up without the lock file's lock.
enum class Next { kGoOn, kAgain, kNotTaken };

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
[[noreturn]] void refuse(std::int32_t channel, std::span<const char> name, const QueuePlace& place,
                         int locked, int claim) {
  char holder[640];
  std::string_view who = describeHolder(locked, 0, place, claim, true, holder);
  releaseChannel(channel);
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
// not the runner's to remove: the directory's lock holds alone; without
// it, the run ends with 72.
Next leaveAloneOrFail(const Try& t, std::string_view what) {
  releaseChannel(t.channel);
  if (t.directoryLocked) return Next::kNotTaken;
  failFatal(kLockNameTaken, t.channel, t.name, 0, what);
}

// Opens the lock file, made where it is missing, for reading only where it
// may not be written, into |fd|, and attaches it to the channel. What is no
// lock file of a runner's side is left as it is.
Next openLockFileOrFail(const Try& t, int& gone, int& fd) {
  Channel& ch = channelRecord(t.channel);
  // Whether this runner made the file: one it made and cannot use is its
  // own litter, which it removes.
  bool made = false;
  for (;;) {
    nameChannelOrFail(t.channel, t.name);
    fd = openNamed(t.channel, O_RDWR | O_CREAT | O_EXCL | kOpenFlags, t.mode);
    made = fd >= 0;
    if (!made && errno == EEXIST) fd = openNamed(t.channel, O_RDWR | kOpenFlags);
    // A runner that ended removed the name between the look-up and the
    // open: a local file system then makes the file anew, a FUSE view or
    // NFS says it is gone (ENOENT, ESTALE) until it looks the name up
    // again. A later try makes it.
    if (fd >= 0 || (errno != ENOENT && errno != ESTALE) || ++gone >= kGoneTries) break;
    pauseBeforeTrying();
  }
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    fd = openNamed(t.channel, O_RDONLY | kOpenFlags);
    if (fd < 0 && errno == ENOENT) return Next::kNotTaken;
    ch.readOnly = fd >= 0;
  }
  // A link, a directory or a socket at the name, as a neighbour may leave
  // in a sticky directory: not followed, not opened, left as it is.
  if (const char* what = fd < 0 ? takenBy(errno) : nullptr; what != nullptr) return leaveAloneOrFail(t, what);
  // A FIFO or device of one who could not run the queue (planted in a
  // sticky directory) is left as it is too; one of a runner's side is
  // refused with 44, as the queue file would be.
  if (struct stat st;
      fd >= 0 && fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !ownerCouldRunQueue(st.st_uid, t.place)) {
    close(fd);
    return leaveAloneOrFail(t, "another user's FIFO or device");
  }
  attachRegularFileOrFail(t.channel, fd);
  // A file of one who could not run the queue (planted in a sticky
  // directory): its locks are no runner's, and it is not this runner's.
  if (!ownerCouldRunQueue(ch.owner, t.place)) {
    if (!made) return leaveAloneOrFail(t, "another user's file");
    // This runner's own, made just now: its user could not run the queue
    // (a sticky directory, the queue file another's), and no one else may
    // remove the file (the directory's owner aside). It goes while the name
    // still leads to it, and the directory's lock holds alone.
    removeIfNameOf(t.name, ch.identity);
    releaseChannel(t.channel);
    if (t.directoryLocked) return Next::kNotTaken;
    failFatal(kNotTheUsersQueue, t.channel, t.name);
  }
  return Next::kGoOn;
}

// A lock file no runner holds and this one cannot lock: it may not be
// written (left by a runner killed under a mask of 222, made so by hand, of
// another user's in a sticky directory), and a read lock is all it takes;
// or others hold read locks on it. Neither keeps anyone off. It is removed
// and made anew where the directory allows (one held by read locks only
// under the directory's lock, as a runner could take it the moment they
// go); one that stays is of no use.
Next passOverUnlockableOrFail(const Try& t) {
  const bool readOnly = channelRecord(t.channel).readOnly;
  if (t.attempt < kTries && (readOnly || t.directoryLocked) && removeNamed(t.channel)) {
    releaseChannel(t.channel);
    return Next::kAgain;
  }
  if (!readOnly) return leaveAloneOrFail(t, "a file others hold read locks on");
  releaseChannel(t.channel);
  if (t.directoryLocked) return Next::kNotTaken;
  failFatal(kLockFileReadOnly, t.channel, t.name);
}

// Locks the lock file open on |fd|, or finds what keeps this runner from
// it: a runner's write lock (tried again, then refused with 52); read locks
// only, which anyone who may read the file can take and which keep no one
// off; or, for one it may not write, nothing. A lock let go of between the
// try and the look is tried again.
Next lockOrFail(const Try& t, int fd) {
  const bool readOnly = channelRecord(t.channel).readOnly;
  if (!readOnly) {
    const int refused = lockFile(fd);
    if (refused == 0) return Next::kGoOn;
    if (refused != EAGAIN && refused != EACCES) {
      releaseChannel(t.channel);
      failFatal(kCannotLock, t.channel, t.name, refused);
    }
  }
  const short other = lockOnFirstByte(fd);
  if (other == F_WRLCK && t.heldByAnother != nullptr) {
    releaseChannel(t.channel);
    *t.heldByAnother = true;
    return Next::kNotTaken;
  }
  if (other == F_WRLCK || (other == F_UNLCK && !readOnly)) {
    if (t.attempt < kTries) {
      releaseChannel(t.channel);
      pauseBeforeTrying();
      return Next::kAgain;
    }
    if (other == F_WRLCK) refuse(t.channel, t.name, t.place, fd, fd);
  }
  return passOverUnlockableOrFail(t);
}

// Whether the locked file is the lock file still, and one of its own.
Next stillTheLockFileOrFail(const Try& t) {
  Channel& ch = channelRecord(t.channel);
  // A runner that ended between the open and the lock may have removed
  // the name: a lock on a file the name no longer leads to keeps no one off.
  if (!nameLeadsTo(t.name, ch.identity)) {
    releaseChannel(t.channel);
    return Next::kAgain;
  }
  // A second name of some other file: its bytes and its other name are
  // not the runner's to change or remove, and a descriptor open for
  // writing on it is one more writer of that file, which may be the
  // queue file itself. The directory's lock holds instead; without it,
  // such a lock file is refused.
  if (ch.links != 1) {
    releaseChannel(t.channel);
    if (t.directoryLocked) return Next::kNotTaken;
    failFatal(kLockFileNotOwn, t.channel, t.name);
  }
  return Next::kGoOn;
}

// The locked lock file made this runner's: its mode, its owner, its
// removal at the end and its claim.
void settleLockFileOrFail(const Try& t, int fd) {
  Channel& ch = channelRecord(t.channel);
  // One made before, by hand or under a wider mode, is narrowed to what
  // no one who could not run the queue may open. Made by root, it is the
  // queue's user's, as the copy is, so that this user's runner may open it
  // after a root runner was killed.
  if ((ch.mode & 0777 & ~t.mode) != 0 && ch.owner == geteuid()) fchmod(fd, ch.mode & t.mode);
  if (ch.owner == 0 && geteuid() == 0 && t.place.queueOwner != 0) {
    if (fchown(fd, t.place.queueOwner, static_cast<gid_t>(-1)) != 0) {
      // Root's it stays: what another runner then cannot open, it leaves
      // to the directory's lock.
    }
  }
  ch.removeAtEnd = true;
  writeClaimOrFail(t.channel, fd, t.place);
}

}  // namespace

bool takeLockFileOrFail(std::int32_t channel, std::span<const char> name, const QueuePlace& place,
                        bool directoryLocked, bool* heldByAnother) {
  Try t{channel, name, place, directoryLocked, lockFileMode(place), 0, heldByAnother};
  int gone = 0;
  for (t.attempt = 1;; ++t.attempt) {
    int fd = -1;
    Next next = openLockFileOrFail(t, gone, fd);
    if (next == Next::kGoOn) next = lockOrFail(t, fd);
    if (next == Next::kGoOn) next = stillTheLockFileOrFail(t);
    if (next == Next::kAgain) continue;
    if (next == Next::kNotTaken) return false;
    settleLockFileOrFail(t, fd);
    return true;
  }
}

}  // namespace zarvo
