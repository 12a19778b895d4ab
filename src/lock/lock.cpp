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
#include "lock/internal.hpp"

namespace zarvo {
namespace {

// Whether this runner holds the queue's lock: on the directory, on the
// lock file, or both.
bool gQueueLockHeld = false;
bool gDirectoryLocked = false;

}  // namespace

void pauseBeforeTrying() {
  constexpr long kPauseNs = 10'000'000;
  timespec pause{0, kPauseNs};
  nanosleep(&pause, nullptr);
}

namespace {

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
enum class Outcome { kTaken, kHeld, kNone };

Outcome lockDirectory(const QueuePlace& place, long& holder) {
  if (!workingDirectoryReadable()) return Outcome::kNone;
  while (flock(workingDirectory(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Outcome::kNone;
    return directoryHeldByRunner(workingDirectory(), place, holder) ? Outcome::kHeld : Outcome::kNone;
  }
  return Outcome::kTaken;
}

// Ends the process with 52 for the holder of the directory's lock, |holder|
// where the look that found it held named it, else with what the lock file
// says, where it is a regular file, to go by.
[[noreturn]] void refuseForDirectory(std::int32_t channel, std::span<const char> name,
                                     const QueuePlace& place, long holder) {
  nameChannelOrFail(channel, name);
  int claim = openNamed(channel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  if (claim >= 0 && (fstat(claim, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(claim);
    claim = -1;
  }
  char words[640];
  std::string_view who = describeHolder(workingDirectory(), holder, place, claim,
                                        claim >= 0 && ownerCouldRunQueue(st.st_uid, place), words);
  if (claim >= 0) close(claim);
  failFatal(kQueueInUse, channel, name, 0, who);
}

// Takes the directory's lock, tried again while a runner holds it, and
// refused with 52 once it still does; whether it was taken. With
// |heldByAnother|, a runner's lock is left to it at once, and said there.
bool lockDirectoryOrFail(std::int32_t channel, std::span<const char> name, const QueuePlace& place,
                         bool* heldByAnother) {
  long holder = 0;
  for (int attempt = 1;; ++attempt) {
    const Outcome locked = lockDirectory(place, holder);
    if (locked != Outcome::kHeld) return locked == Outcome::kTaken;
    if (heldByAnother != nullptr) {
      *heldByAnother = true;
      return false;
    }
    if (attempt == kTries) refuseForDirectory(channel, name, place, holder);
    pauseBeforeTrying();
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
namespace {

void releaseDirectoryLock() {
  if (gDirectoryLocked) flock(workingDirectory(), LOCK_UN);
  gDirectoryLocked = false;
}

// As takeQueueLockOrFail; with |heldByAnother|, a runner holding either
// lock keeps this one off at once, without a word: nothing is held, and
// that is said there.
bool takeOrLeaveOrFail(std::int32_t channel, std::span<const char> name, bool* heldByAnother) {
  struct stat directory {};
  fstat(workingDirectory(), &directory);
  const QueuePlace place{directory.st_uid,
                         directory.st_gid,
                         directory.st_mode,
                         channelRecord(kQueueChannel).owner,
                         static_cast<std::uint64_t>(directory.st_dev),
                         static_cast<std::uint64_t>(directory.st_ino)};
  gDirectoryLocked = lockDirectoryOrFail(channel, name, place, heldByAnother);
  if (heldByAnother != nullptr && *heldByAnother) return false;
  // The lock file too: the lock on it is the one a runner on another host
  // of a network file system meets, and its text names this runner.
  const bool fileLocked = takeLockFileOrFail(channel, name, place, gDirectoryLocked, heldByAnother);
  if (heldByAnother != nullptr && *heldByAnother) {
    releaseDirectoryLock();
    return false;
  }
  gQueueLockHeld = gDirectoryLocked || fileLocked;
  return gQueueLockHeld;
}

}  // namespace

bool takeQueueLockOrFail(std::int32_t channel, std::span<const char> name) {
  if (gQueueLockHeld) {
    checkQueueLockOrFail(channel, name);
    return false;
  }
  const bool taken = takeOrLeaveOrFail(channel, name, nullptr);
  if (taken) warnWhereLocksStayHere(channel, name);
  return taken;
}

void releaseQueueLock(std::int32_t channel) {
  // The lock file's name and lock first, then the directory's: a runner
  // that finds the directory free finds no lock file of this one's.
  closeChannelAsAtEnd(channel);
  releaseDirectoryLock();
  gQueueLockHeld = false;
}

TakenAgain takeQueueLockAgainOrFail(std::int32_t channel, std::span<const char> name) {
  // Warned of once a run, at the first take.
  bool heldByAnother = false;
  if (takeOrLeaveOrFail(channel, name, &heldByAnother)) return TakenAgain::kTaken;
  return heldByAnother ? TakenAgain::kHeldByAnother : TakenAgain::kNotTaken;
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
