#pragma once
// The lock that keeps a second runner off a queue, on top of the file layer:
// the lock file is one of its channels.

#include <cstdint>
#include <span>

#include "files/failures.hpp"
#include "lock/job.hpp"

namespace zarvo {

// The detail names the holder and says what to do about it.
inline constexpr Failure kQueueInUse{52, "queue in use by another runner (%x), unit %d, file %s",
                                     Ending::kRefusal};
inline constexpr Failure kCannotLock{53, "cannot lock the queue, unit %d, file %s"};
inline constexpr Failure kLockFileReadOnly{56,
                                           "lock file may only be read and cannot be made anew, and the "
                                           "directory cannot be locked, unit %d, file %s"};
inline constexpr Failure kLockFileGone{
    57, "lock file removed or replaced during the run, the queue is no longer locked, unit %d, file %s"};
inline constexpr Failure kLockFileNotOwn{
    58, "lock file is a second name of another file, and the directory cannot be locked, unit %d, file %s"};
// The detail says what stands at the name.
inline constexpr Failure kLockNameTaken{
    72, "lock file's name is taken (%x) and the directory cannot be locked, unit %d, file %s"};
// A runner whose user may not replace the queue file (a sticky directory,
// the queue file another user's) makes no lock that keeps a runner off.
inline constexpr Failure kNotTheUsersQueue{
    82,
    "queue may not be run by this user (in a sticky directory, only the queue file's owner or the "
    "directory's may) and the directory cannot be locked, unit %d, file %s"};
/// A warning: one line, and the run goes on.
inline constexpr Warning kLocksMayStayHere{
    65,
    "the lock may keep off only runners on this host that reach the directory the same way (%x), unit %d, "
    "file %s"};

/// A warning: a runner that takes the lock while the job of a stopped runner
/// still runs waits for that job; the detail names it and says how to stop it.
inline constexpr Warning kWaitingForLeftJob{
    71,
    "a stopped runner's job still runs (%x); waiting for it to end before the next line, unit %d, file %s"};

/// A warning: the claim could not name the job that starts, so a runner
/// started after a stop of this one would not wait for it.
inline constexpr Warning kJobNotClaimed{
    73,
    "the lock file cannot name the job's process (%x), a runner started after a stop will not wait for it, "
    "unit %d, file %s"};

/// Takes the lock that keeps a second runner off the queue, before any file
/// is touched: on the working directory and on the lock file |name| in it,
/// on |channel|. It dies with the process and no job inherits it. Held by
/// another runner: ends the run with 52, naming the holder; where no lock
/// can keep runners off, with 53, 56-58, 72 or 82; a FIFO or device at |name|
/// of one who could run the queue, never waited on, with 44. Warns (65)
/// where it may keep off only some. Returns whether the lock was taken by
/// this call; once held, each later call checks it (checkQueueLockOrFail)
/// and returns false.
bool takeQueueLockOrFail(std::int32_t channel, std::span<const char> name);

/// Lets go of the queue's lock before the process ends: the lock file goes
/// (by its name, where it still leads to it) and is closed, then the
/// directory's lock goes. Failures are ignored; the lock is then not held.
void releaseQueueLock(std::int32_t channel);

/// As takeQueueLockOrFail, for a runner that let go of the lock
/// (releaseQueueLock) and takes it again: taken, or not taken as no lock
/// can be here (the passes go on as before without it); but where another
/// runner holds it now, nothing is held, without a word: that runner reads
/// the queue after it took the lock.
enum class TakenAgain : char { kTaken, kNotTaken, kHeldByAnother };
TakenAgain takeQueueLockAgainOrFail(std::int32_t channel, std::span<const char> name);

/// Where the lock file's lock is all this runner holds, ends the run with 57
/// once |name| no longer leads to the locked file; a pass that has begun is
/// not stopped.
void checkQueueLockOrFail(std::int32_t channel, std::span<const char> name);

/// The job of a stopped runner of this host that still ran when this runner
/// took the lock file, which its claim names as well until unclaimJob; null
/// when there is none.
const JobProcess* leftJob();

/// Names |job|, which this runner has just started, in the lock file's
/// claim, and keeps the lock file at the end, so that a runner started after
/// a stop of this one waits for the job; 0, or why it could not be written.
/// Nothing is named where this runner holds no lock file.
int claimJob(const JobProcess& job);

/// The claim names no job again, and the lock file goes at the end.
void unclaimJob();

}  // namespace zarvo
