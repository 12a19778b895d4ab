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

#include "files/files.hpp"

namespace zarvo {

// The detail is how many replaced queue files are held.
inline constexpr Failure kTooManyHeld{
    54, "too many replaced queue files still open for writing (%x held), unit %d, file %s"};
inline constexpr Warning kHeldLeft{
    64, "a replaced queue file is left for the next run to carry over (%x held), unit %d, file %s"};
// The detail is the name of the file left.
inline constexpr Warning kLeftWhileReplaced{
    68,
    "lines left in a queue file whose replacing a runner did not finish are not run (%x), unit %d, file %s"};

/// Before a pass replaces the queue file |name| with its copy, the file
/// |copy|: gives the file open on |descriptor|, which the pass read up to
/// where that stands, less an unended last line of |unended| bytes, a
/// second name beside it, "<name>.held.<inode>.<bytes taken>.<copy>", which
/// confirmOldQueueFileName makes "<name>.held.<inode>.<bytes taken>" once
/// the copy is in place, and which it keeps while it is held. A runner that
/// ends any way, kill -9 included, thus leaves it where the next runner
/// finds it, and tells that runner whether "mv" had put the copy in place.
/// Where no link can be made, it is held without a name. Returns EEXIST
/// when something else has that name already (the pass must not replace
/// the queue file then), else 0.
int nameOldQueueFile(int descriptor, std::size_t unended, std::uint64_t copy, std::span<const char> name);

/// The pass's copy is in place of the queue file |name|: the name
/// nameOldQueueFile made says so from now on (else it goes, and the file is
/// held without one).
void confirmOldQueueFileName(std::span<const char> name);

/// The pass did not replace the queue file: the name nameOldQueueFile made
/// goes, while it is still a second name of the queue file.
void unnameOldQueueFile(std::span<const char> name);

/// Takes up the replaced files that runners before this one left named
/// beside the queue file |name| (see nameOldQueueFile), to be carried from
/// where their names say; a name a pass made for a file it did not replace
/// goes, and one whose pass cannot be told to have replaced it or not stays,
/// with warning 68. For a runner that has just taken the queue's lock.
void adoptLeftHeldFiles(std::span<const char> name);

/// Notes whether the runner was started with a descriptor open for writing
/// on the queue file |name| (a script's `exec 3>>zarvo_batch.lst` before it
/// starts the runner): that copy keeps every lease off the file and its
/// jobs may write through it, so the file is held until the run has nothing
/// pending and it has been quiet for kQuietSeconds. Once, at the start.
void noteInheritedWriters(std::span<const char> name);

/// Before a pass replaces the queue file |name|: makes sure that one more
/// replaced file can be held. Where the table is full, one that the system
/// says nothing of (no lease) goes, its name kept for the next runner, with
/// warning 64; where every one is known to be open for writing, the process
/// ends with 54, before the queue file is replaced again.
void makeRoomToHoldOrFail(std::span<const char> name);

/// Takes over |descriptor|, a read-only descriptor of the queue file a pass
/// has just replaced, positioned where the pass's reading ended, and holds
/// the file; |lastRead| are the bytes the pass read last, which the old
/// file must still hold there, and the last |unended| of them an unended
/// last line that the pass left out of its copy. Carries its growth to the
/// queue file |name| as carryHeldFilesOrFail does. An old file that was cut or
/// rewritten since it was read gives one warning and is not held. Returns
/// the bytes carried.
std::uint64_t holdOldQueueFileOrFail(int descriptor, std::string_view lastRead, std::size_t unended,
                                     std::span<const char> name);

/// Whether the file open on |descriptor| is |size| bytes long while no one
/// holds it open for writing, both at one moment: an unended last line in
/// it is then all there will be of that line. False where the system cannot
/// say (no lease), as a writer may then still be in the middle of it.
bool finishedAt(int descriptor, off_t size);

/// Appends to the queue file |name| the whole lines each held file has
/// grown by since, and lets go of each that no one holds open for writing
/// any more (its unfinished last line then goes as a line of its own), its
/// name with it. Where the system cannot say whether anyone writes to a
/// file, it is held until it has not grown for kQuietSeconds. A write that
/// fails cuts off the piece of a line it left, unless others appended
/// behind it, and ends the process with 38; the held files' names still say
/// what was carried. Returns the bytes carried.
std::uint64_t carryHeldFilesOrFail(std::span<const char> name);

/// Carries as carryHeldFilesOrFail does, looking again every kPollMilliseconds,
/// until something is carried, the queue file |name| is no longer the copy
/// |copy| of |length| bytes (someone appended to it), or no file is held any
/// more: the wait of a runner with nothing pending for the last writers.
/// Returns whether another pass is due; false once no one can add lines.
bool awaitLastWritersOrFail(std::span<const char> name, const FileIdentity& copy, off_t length);

/// How long a file the system gives no answer for is held after it last grew.
inline constexpr int kQuietSeconds = 2;

/// How often a runner waiting for the last writers looks at the held files:
/// a writer's next line or its close is seen within this long.
inline constexpr long kPollMilliseconds = 20;

}  // namespace zarvo
