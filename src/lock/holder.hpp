#pragma once
// Who holds the queue's lock, for the refusal of a runner it keeps off, and
// who could run the queue at all: only a runner may keep a runner out, so a
// lock that no process able to run the queue holds keeps no one off.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lock/claim.hpp"
#include "lock/job.hpp"

namespace zarvo {

/// The queue's directory and the queue file's owner, as far as who may run
/// the queue goes, and which directory it is (its device and inode), as far
/// as whose job a lock file names goes.
struct QueuePlace {
  uid_t directoryOwner;
  gid_t directoryGroup;
  mode_t directoryMode;
  uid_t queueOwner;
  std::uint64_t directoryDevice = 0;
  std::uint64_t directoryInode = 0;
};

/// The identity a process acts with on files (its file system user and
/// group) and its other groups; those beyond the room here are left out.
struct Credentials {
  uid_t user = 0;
  gid_t group = 0;
  gid_t groups[64] = {};
  std::size_t groupCount = 0;
};

/// Whether a process acting as |who| could run the queue at |place|: root,
/// or one who may write and search the directory and, in a sticky one,
/// replace the queue file (its owner, or the directory's).
bool couldRunQueue(const Credentials& who, const QueuePlace& place);

/// Whether |user|, the owner of a file in the queue's directory, could run
/// the queue: as couldRunQueue, where whoever made a file in a directory
/// that is not sticky may write it.
bool ownerCouldRunQueue(uid_t user, const QueuePlace& place);

/// Reads |who| from the text of /proc/<pid>/status, as the process acts on
/// files (its file system user and group); false where the text lacks the
/// lines.
bool parseCredentials(std::string_view status, Credentials& who);
/// Reads both a process's real credentials and those it acts on files with
/// from the text of /proc/<pid>/status; false where the text lacks the lines.
bool parseCredentials(std::string_view status, Credentials& real, Credentials& acting);

/// A lock of the system's list of the locks of this host (/proc/locks).
struct ListedLock {
  bool whole;  // a flock of the whole file, not a lock of some bytes
  bool write;  // exclusive
  long pid;    // the process that took it; -1 for a lock of no process
};

/// Reads |line| of the list as a lock on |file| (" <major>:<minor>:<inode> "
/// as the list writes it); false for another file's lock, or a waiter's.
bool parseListedLock(std::string_view line, std::string_view file, ListedLock& lock);

/// Whether the text of one of a process's /proc/<pid>/fdinfo entries shows
/// |lock| on |file| (its "lock:" lines, as the system's list writes them):
/// the process holds that very lock through that descriptor.
bool descriptorHoldsLock(std::string_view fdinfo, std::string_view file, const ListedLock& lock);

/// The facts a reader gathers about the process a listed lock names.
struct ListedProcess {
  bool isReader = false;  // the reader's own process
  bool seen = false;      // its entry under /proc could be read: not gone, nor hidden from the reader
  // Whether it started after the list was read: a later process with the
  // listed ID, not the one the list names.
  bool startedSince = false;
  Credentials real;    // its real user and group, and its groups
  Credentials acting;  // its file system user and group, and its groups
  // What its descriptors show: the lock among them, not among them, or
  // nothing, as the reader may not read them (another user's process, or
  // one of a setuid program, for a reader that is not root).
  enum class Descriptors : char {
    kLockFound,
    kLockNotFound,
    kUnreadable
  } descriptors = Descriptors::kUnreadable;
  bool runsTheRunner = false;  // its program's name is the runner's, zarvo_executor
};

/// What a listed lock is on: the queue's directory or its lock file.
enum class LockedObject : char { kDirectory, kLockFile };

/// Whether |lock|, listed on |object|, is held now by a process that could
/// run the queue at |place|, from what was gathered about that process:
/// the one rule by which a runner is refused and zarvo_status names a
/// holder (ARCHITECTURE.md, "Who holds the queue"). A runner's lock on the
/// directory is an exclusive flock, which the list names by its process;
/// one on the lock file a write lock. The reader's own process, a process
/// gone, one that started since, one whose real or file system user could
/// not run the queue, and one whose descriptors show no such lock hold none;
/// where its descriptors cannot be read, only a process of the runner's
/// program does.
bool holdsForARunner(const ListedLock& lock, LockedObject object, const ListedProcess& process,
                     const QueuePlace& place);

/// Whether some process that holds a lock on the directory open on |dir|
/// holds it for a runner (holdsForARunner), into |holder| its process ID
/// (0 where none is named); true where the system does not say who holds
/// it, as where the holder let go meanwhile.
bool directoryHeldByRunner(int dir, const QueuePlace& place, long& holder);

/// Whether another holds a write lock on the lock file open on |fd|, as a
/// runner does (on its first byte), asked without taking one; one the system
/// cannot say of counts as held. A read lock, which anyone who may read the
/// file can take, is no runner's.
bool writeLockedByAnother(int fd);
/// The kind of lock another holds on the first byte of the file open on
/// |fd| (F_WRLCK, F_RDLCK, or F_UNLCK for none); F_WRLCK where the system
/// cannot say.
short lockOnFirstByte(int fd);

/// Who holds the queue's lock in the directory open on |directory|, whose
/// queue file is |queueName|, asked without taking, making or changing
/// anything, for a reader that must not keep a runner off: as a runner
/// judges it, only a process that could run the queue holds the directory's
/// lock, and only a lock file of one who could run it counts.
struct QueueHolder {
  enum class State : char { kFree, kHeld, kUnknown };
  State state = State::kUnknown;
  long pid = 0;  // 0 when not known
  // As the system names it (this host), or as the lock file claims it:
  // anyone who may write the directory may have written the claim, whose
  // bytes stand as they are (the reader shows them safely). Empty when not known.
  char host[256] = "";
  bool claimed = false;  // pid and host are the lock file's claim
  // The job the lock file's claim names, where that very process still runs
  // on this host: the holder's own, or one a stopped runner (job.runner)
  // left running, held or not.
  bool jobRuns = false;
  JobProcess job;
};
QueueHolder findQueueHolder(int directory, const char* queueName, const char* lockName);

/// Describes the holder of the lock on the open file or directory |locked|,
/// and what to do about it, into |text|: "process <pid> on host <host>" for
/// |holder|, a process already proven to hold it (0 for none), else for one
/// proven so now (holdsForARunner at |place|): one the system lists for the
/// lock, or the one the lock file open on |claim| (-1 for none) names;
/// failing that, what that lock file claims ("the lock file names process
/// <pid> on host <host>"); failing that, "holder unknown". A kill is advised
/// only for a process this runner may signal, never for process 1, and for
/// a claim only where |claimTrusted| (the lock file's owner could run the
/// queue).
std::string_view describeHolder(int locked, long holder, const QueuePlace& place, int claim,
                                bool claimTrusted, char (&text)[640]);

}  // namespace zarvo
