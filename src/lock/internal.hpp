#pragma once
// What the lock's sources share among themselves; nothing above the layer
// includes it.

#include <sys/stat.h>

#include <cstdint>
#include <span>

#include "lock/holder.hpp"

namespace zarvo {

/// A runner just killed may still be on its way out; its locks go with its
/// last descriptor, a moment later. A live holder keeps them: so many tries,
/// pauseBeforeTrying apart, before a runner is refused.
inline constexpr int kTries = 20;
void pauseBeforeTrying();

/// Takes the lock on the lock file |name| on |channel|; whether it was
/// taken. False where no lock file can be made (a directory this runner may
/// not write), or where what is at the name is of no use and the directory's
/// lock (|directoryLocked|) keeps others off. Never opens anything that
/// could block: a FIFO or device at the name is refused with 44. With
/// |heldByAnother|, a runner's lock on it is not tried again nor refused:
/// false, and *heldByAnother set.
bool takeLockFileOrFail(std::int32_t channel, std::span<const char> name, const QueuePlace& place,
                        bool directoryLocked, bool* heldByAnother = nullptr);

/// Writes this runner's claim into the lock file on |channel|, open on
/// |fd|, over what was there (else 38). Where that named the job of a
/// stopped runner of this host that still runs, and may be a job of this
/// queue at |place| (jobMayBeOfQueue), the claim names that job too
/// (leftJob) and the lock file stays at the end. The jobs it names from
/// then on name this queue.
void writeClaimOrFail(std::int32_t channel, int fd, const QueuePlace& place);

/// How a lock of this host names its holder: by process ID, or not at all
/// (open file description locks belong to no process); kNoList where the
/// system keeps no list of its locks.
enum class Listed { kByProcess, kNotListed, kNoList };

/// Calls |each| with |context| and every lock in the system's list of the
/// locks of this host on the file |st| while it returns true; kNoList where
/// there is no list, else kNotListed. Locks of other hosts on a network file
/// system are not in it.
Listed forEachListedLock(const struct stat& st, bool (*each)(const ListedLock& lock, void* context),
                         void* context);

/// As above, with a callable |each| (a lambda).
template <typename Each>
Listed forEachListedLock(const struct stat& st, Each& each) {
  return forEachListedLock(
      st, [](const ListedLock& lock, void* context) { return (*static_cast<Each*>(context))(lock); }, &each);
}

/// The file |st| as the system's list of locks writes it,
/// " <major>:<minor>:<inode> ".
void listedFileName(const struct stat& st, char (&file)[64]);

/// The moment a list of locks is read, to give heldForARunner: in the
/// ticks of a process's start time.
long long listReadAt();

/// Whether |lock|, listed on the file |st| (the directory or the lock file)
/// in a list read at |listedAt|, is held now for a runner that could run
/// the queue at |place|: the facts about its process gathered in one look,
/// and holdsForARunner's answer. |facts|, where given, gets those facts.
bool heldForARunner(const ListedLock& lock, LockedObject object, const struct stat& st,
                    const QueuePlace& place, long long listedAt, ListedProcess* facts = nullptr);

/// Looks up a lock on the file |st| (the directory or the lock file) held
/// for a runner at |place|, into |pid|: kByProcess where one is.
Listed listedHolder(const struct stat& st, const QueuePlace& place, long& pid);

/// Whether process |pid| of this host, which a lock file's claim names,
/// holds the lock on the file |st| (the directory or the lock file) for a
/// runner at |place|, its lock found among its own descriptors: the
/// system's word as much as a line of its list, which a reader may miss
/// while other locks come and go. A claim alone is no word of the system's.
bool claimedHolderProven(const struct stat& st, const QueuePlace& place, long pid);

}  // namespace zarvo
