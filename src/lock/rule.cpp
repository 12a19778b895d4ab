// Who could run the queue at all: only a runner may keep a runner out, so
// only such a one's locks and files count.

#include <sys/stat.h>

#include "lock/holder.hpp"

namespace zarvo {

bool couldRunQueue(const Credentials& who, const QueuePlace& place) {
  if (who.user == 0) return true;
  // The permission bits that apply, as the system picks them: the owner's,
  // else the group's for a member, else the others'.
  mode_t bits = place.directoryMode & 07;
  if (who.user == place.directoryOwner) {
    bits = (place.directoryMode >> 6) & 07;
  } else {
    bool member = who.group == place.directoryGroup;
    for (std::size_t i = 0; i < who.groupCount && !member; ++i)
      member = who.groups[i] == place.directoryGroup;
    if (member) bits = (place.directoryMode >> 3) & 07;
  }
  // Write to make the copy and put it in place, search to reach the names.
  if ((bits & 03) != 03) return false;
  return ownerCouldRunQueue(who.user, place);
}

bool ownerCouldRunQueue(uid_t user, const QueuePlace& place) {
  // In a sticky directory only these may replace the queue file.
  return user == 0 || (place.directoryMode & S_ISVTX) == 0 || user == place.queueOwner ||
         user == place.directoryOwner;
}

bool holdsForARunner(const ListedLock& lock, LockedObject object, const ListedProcess& process,
                     const QueuePlace& place) {
  // A runner locks the directory with an exclusive flock, which names its
  // process; a shared one, a record lock, or a lock of an open file
  // description (of no process) is anyone's who may read the directory.
  if (object == LockedObject::kDirectory && !(lock.whole && lock.write && lock.pid > 0)) return false;
  // On the lock file, which only those who could run the queue may open, a
  // write lock of a named process; an open file description's is named by
  // none.
  if (object == LockedObject::kLockFile && !(lock.write && lock.pid > 0)) return false;
  // The reader's own process holds none that keeps it out: the list names
  // it only where another took the lock with the same ID before.
  if (process.isReader || !process.seen || process.startedSince) return false;
  // A setuid program acts as another than the one who started it: both its
  // real user and the one it acts on files as must be able to run the queue.
  if (!couldRunQueue(process.real, place) || !couldRunQueue(process.acting, place)) return false;
  switch (process.descriptors) {
    case ListedProcess::Descriptors::kLockFound:
      return true;
    case ListedProcess::Descriptors::kLockNotFound:
      // Handed on to another process, whose taker ended, and the ID given
      // to this one since.
      return false;
    case ListedProcess::Descriptors::kUnreadable:
      break;
  }
  // Another user's process, whose descriptors only root may read: of the
  // runner's program, as no process of a neighbour's can be (its real user
  // could not run the queue), it is taken for the runner it is.
  return process.runsTheRunner;
}

}  // namespace zarvo
