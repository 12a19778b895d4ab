#pragma once
// Who holds the queue's lock, for the refusal of a runner it keeps off.

#include <string_view>

namespace zarvo {

/// Describes the holder of the lock on the open file or directory |locked|,
/// and what to do about it, into |text|: "process <pid> on host <host>" as
/// the system reports the lock (a process of this host that holds it);
/// failing that, what the lock file open on |claim| says, given as its
/// claim ("the lock file names process <pid> on host <host>"), as anyone who
/// may write the directory may have written it; failing that, "holder
/// unknown". |claim| may be -1.
std::string_view describeHolder(int locked, int claim, char (&text)[640]);

/// Whether another holds a lock on any part of the open file |fd|, asked
/// without taking one; one the system cannot say of counts as held.
bool lockedByAnother(int fd);

/// Who holds the queue's lock in the directory open on |directory|, asked
/// without taking, making or changing anything, for a reader that must not
/// keep a runner off: the system's list of locks for the directory's lock
/// and the lock file's, a probe of the lock file's lock, and the lock file's
/// text ("<pid> <host>").
struct QueueHolder {
  enum class State : char { kFree, kHeld, kUnknown };
  State state = State::kUnknown;
  long pid = 0;  // 0 when not known
  // As the system names it (this host), or as the lock file claims it:
  // anyone who may write the directory may have written the claim, whose
  // bytes stand as they are (the reader shows them safely). Empty when not known.
  char host[256] = "";
  bool claimed = false;  // pid and host are the lock file's claim
};
QueueHolder findQueueHolder(int directory, const char* lockName);

}  // namespace zarvo
