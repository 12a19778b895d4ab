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

}  // namespace zarvo
