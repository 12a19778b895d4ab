#pragma once
// The lock that keeps a second runner off a queue, on top of the file layer:
// the lock file is one of its channels.

#include <cstdint>
#include <span>

#include "files/failures.hpp"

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
/// A warning: one line, and the run goes on.
inline constexpr Warning kLocksMayStayHere{
    65,
    "the lock may keep off only runners on this host that reach the directory the same way (%x), unit %d, "
    "file %s"};

/// Takes the lock that keeps a second runner off the queue, before any file
/// is touched, on two things: the working directory itself (flock), which
/// no one can take away by removing or replacing a name, and the lock file
/// |name| in it on |channel| (a lock of the open file description, which no
/// close of another descriptor lets go of), which is what runners on other
/// hosts of a network file system meet and what names this runner: it holds
/// this runner's process ID and host. One that is a second name of another
/// file is left as it is, the directory's lock holding alone (else 58).
/// Both die with the process, kill -9 included, and no job inherits them. Either held by another ends
/// this one with 52, naming the holder as the system reports it, or what
/// the lock file claims, said to be its claim. Nothing that could block is
/// opened: a FIFO or device at the name ends the run with 44. A lock file
/// that may only be read and that no one holds is made anew where the
/// directory allows; where it stays, the directory's lock alone holds, and
/// without that the run ends with 56. Where no lock file can be made (a
/// directory this runner may not write) the directory's lock holds alone,
/// or none is taken: such a runner cannot replace the queue file either.
/// Warns (65) where the file system may keep its locks to itself. Returns
/// whether the lock was taken by this call; once held, each later call
/// checks it (checkQueueLockOrFail) and returns false.
bool takeQueueLockOrFail(std::int32_t channel, std::span<const char> name);

/// Where the lock file's lock is all this runner holds (no lock on the
/// directory could be had), ends the run with 57 when |name| no longer leads
/// to the locked file: removed or replaced, it keeps no runner started from
/// now on off. A pass that has begun is not stopped; the next one does not
/// begin.
void checkQueueLockOrFail(std::int32_t channel, std::span<const char> name);

}  // namespace zarvo
