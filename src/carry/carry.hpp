#pragma once
// The queue files a pass has replaced. A writer that opened the queue file
// before the pass put its copy in place writes on into the old file, which
// no name leads to any more; the runner keeps each old file open, read only,
// and carries what it grows by to the queue file, whole lines only, until
// no one can write to it any more.

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace zarvo {

/// Takes over |descriptor|, a read-only descriptor of the queue file a pass
/// has just replaced, positioned where the pass's reading ended, and holds
/// the file; |lastRead| are the bytes the pass read last, which the old
/// file must still hold there, and the last |unended| of them an unended
/// last line that the pass left out of its copy. Carries its growth to the
/// queue file |name| as carryHeldFiles does. An old file that was cut or
/// rewritten since it was read gives one warning and is not held. Returns
/// the bytes carried.
std::uint64_t holdOldQueueFile(int descriptor, std::string_view lastRead, std::size_t unended,
                               std::span<const char> name);

/// Whether the file open on |descriptor| is |size| bytes long while no one
/// holds it open for writing, both at one moment: an unended last line in
/// it is then all there will be of that line. False where the system cannot
/// say (no lease), as a writer may then still be in the middle of it.
bool finishedAt(int descriptor, off_t size);

/// Appends to the queue file |name| the whole lines each held file has
/// grown by since, and lets go of each that no one holds open for writing
/// any more (its unfinished last line then goes as a line of its own). Where
/// the system cannot say whether anyone writes to a file, it is held until
/// it has not grown for kQuietSeconds. A write that fails cuts the queue
/// file back to its length before this carry-over and ends the process with
/// 38. Returns the bytes carried.
std::uint64_t carryHeldFiles(std::span<const char> name);

/// Carries as carryHeldFiles does, looking again every kPollMilliseconds,
/// until something is carried or no file is held any more: the wait of a
/// runner with nothing pending for the last writers of the old files.
/// Returns the bytes carried, 0 once no one can add lines.
std::uint64_t awaitLastWriters(std::span<const char> name);

/// How long a file the system gives no answer for is held after it last grew.
inline constexpr int kQuietSeconds = 2;

/// How often a runner waiting for the last writers looks at the held files:
/// a writer's next line or its close is seen within this long.
inline constexpr long kPollMilliseconds = 20;

}  // namespace zarvo
