#pragma once
// The lock that keeps a second runner off a queue, on top of the file layer:
// the lock file is one of its channels.

#include <cstdint>
#include <span>

#include "files/failures.hpp"

namespace zarvo {

inline constexpr std::int32_t kLockChannel = 112;

// The detail names the holder and says what to do about it.
inline constexpr Failure kQueueInUse{52, "queue in use by another runner (%x), unit %d, file %s",
                                     Ending::kRefusal};
inline constexpr Failure kCannotLock{53, "cannot lock the queue, unit %d, file %s"};

/// Takes the lock that keeps a second runner off the queue: an fcntl lock on
/// the lock file |name| in the queue's directory, on |channel|; the file
/// holds this runner's process ID and host, unless it is a second name of
/// another file, which is locked but left as it is. The lock dies with the
/// process, kill -9 included, and no job inherits it. One held by another process
/// ends this one with 52, naming the holder, before any file is touched.
/// A lock file that may only be read and that no one holds is made anew
/// where the directory allows. Where no lock file can be made (a directory
/// this runner may not write), none is taken: such a runner cannot replace
/// the queue file either. Returns whether the lock was taken by this call:
/// false when it was held already or none could be taken.
bool takeQueueLock(std::int32_t channel, std::span<const char> name);

}  // namespace zarvo
