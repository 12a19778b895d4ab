#pragma once
// The queue files a pass has replaced. A writer that opened the queue file
// before the pass put its copy in place writes on into the old file, which
// no name leads to any more; the runner keeps each old file open, read only,
// and carries what it grows by to the queue file, whole lines only, until
// no one can write to it any more. Each carry is one step that either
// happened or did not: ARCHITECTURE.md ("The carry-over as one step") gives
// the names it keeps beside the queue file and the order of its calls.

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
inline constexpr Warning kLeftWhileCarried{
    70,
    "lines a runner was carrying over when it ended are not run, the queue file was replaced since and "
    "holds some of them (%x), unit %d, file %s"};
// A pass puts its copy in place of the queue's name, which is then the link
// itself: the file the link leads to would be left behind with what writers
// holding it add, and no name beside the queue file can keep it for the
// next run (it has a name of its own, maybe on another file system).
inline constexpr Failure kQueueIsLink{74, "queue file is a symbolic link, unit %d, file %s"};
// The 38 of a failed write, as kWriteFailed, with how many appended bytes
// did not get across in its message: one failure, told where it matters
// most, not a second one under the same number.
inline constexpr Failure kWriteFailedCarrying{
    38, "error during write (%x appended bytes not carried over), unit %d, file %s"};

namespace held {
class Room;
}

/// The carry-over of one run. Made once, at the start, with the queue
/// file's name |name| (blank-padded, as the driver keeps it), the copy's
/// names |temporary| and |ownTemporary| (the user's own, where the first is
/// another user's; a start looks for the copy at both) and the working
/// directory's descriptor |directory|,
/// every file of the carry-over being opened, named and removed relative to
/// it. It owns the table of held files, the name made before "mv", the
/// queue file being appended to and the writer the runner was started with.
/// A small class, not plain procedures over globals: that state is one
/// room, which only these calls change, in the order the driver makes them.
/// It notes at once whether the runner was started with a descriptor open
/// for writing on the queue file (a script's `exec 3>>zarvo_batch.lst`
/// before it starts the runner): that copy keeps every lease off the file
/// and its jobs may write through it, so the file is held until the run has
/// nothing pending and it has been quiet for kQuietSeconds.
class CarryOver {
 public:
  CarryOver(std::span<const char> name, std::span<const char> temporary, std::span<const char> ownTemporary,
            int directory);
  CarryOver(const CarryOver&) = delete;
  CarryOver& operator=(const CarryOver&) = delete;

  /// Takes up the replaced files that runners before this one left named
  /// beside the queue file, to be carried from where their names say; acts
  /// on a name a runner left in the middle of replacing the queue file or
  /// of a carry wherever what the directory holds tells what happened, and
  /// leaves one it cannot tell with warning 68 or 70. For a runner that has
  /// just taken the queue's lock.
  void takeUpLeftFiles();

  /// For a pass about to read the queue file open on |descriptor|: gives
  /// in |from| and |to| the bytes it leaves out of its copy, where a runner
  /// before this one was cut short in a carry that its write left in part,
  /// at a page boundary, and another writer's line followed (glued to it,
  /// that first part would run as one command with the line). The block is
  /// carried again, whole, once the copy is in place. False, as nearly
  /// always, where there are none.
  bool tornPartOf(int descriptor, off_t& from, off_t& to);

  /// Whether the pass's reading left out the bytes tornPartOf gave it.
  void tornPartLeftOut(bool leftOut);

  /// Appends to the queue file the whole lines each held file has grown by
  /// since, and lets go of each that no one holds open for writing any more
  /// (its unfinished last line then goes as a line of its own), its name
  /// with it. Where the system cannot say whether anyone writes to a file,
  /// it is held until it has not grown for kQuietSeconds. Stop requests wait
  /// until it is done. A write that fails cuts off the piece of a line it
  /// left where no one else has the queue file open (else that name stays
  /// under way, for the next start), and ends the process with 38; the held
  /// files' names still say what was carried. Returns the bytes carried.
  std::uint64_t carryHeldFilesOrFail();

  /// Before a pass replaces the queue file: makes sure that one more
  /// replaced file can be held. Where the table is full, it waits, carrying
  /// meanwhile, up to kQuietSeconds and two more for one to be let go; then
  /// one that the system says nothing of (no lease) goes, its name kept for
  /// the next runner, with warning 64; where every one is known to be open
  /// for writing, the process ends with 54, before the queue file is
  /// replaced again.
  void makeRoomToHoldOrFail();

  /// Just before "mv" puts the copy open on |copy| in place of the queue
  /// file: gives the file open on |old|, which the pass read up to where that
  /// stands, less an unended last line of |unended| bytes, a second name
  /// beside it that also names the copy, so that a runner that ends before
  /// confirmReplaced leaves the next one what it needs to tell whether "mv"
  /// was done. Where no link can be made, it is held without a name; where
  /// the queue's name is a symbolic link, the process ends with 74. The
  /// names carries changed since the directory was last flushed are flushed
  /// first (a failure ends the process with 38). Returns EEXIST when
  /// something else has that name already (the pass must not replace the
  /// queue file then), else 0.
  int nameReplacedOrFail(int old, std::size_t unended, int copy);

  /// Just after the replacement was proven |inPlace| or not: the name made
  /// by nameReplacedOrFail says the copy is in place, or goes, while it is still
  /// a second name of the queue file.
  void confirmReplaced(bool inPlace);

  /// Takes over |old|, the read-only descriptor of the queue file a pass has
  /// just replaced, positioned where the pass's reading ended, and holds the
  /// file; |lastRead| are the bytes the pass read last, which the old file
  /// must still hold there, and the last |unended| of them an unended last
  /// line that the pass left out of its copy. Carries its growth as
  /// carryHeldFilesOrFail does. An old file that was cut or rewritten since it was
  /// read gives one warning and is not held. Returns the bytes carried.
  std::uint64_t holdReplacedOrFail(int old, std::string_view lastRead, std::size_t unended);

  /// Carries as carryHeldFilesOrFail does, looking again every kPollMilliseconds,
  /// until something is carried, the queue file is no longer the copy |copy|
  /// of |length| bytes (someone appended to it), or no file is held any
  /// more: the wait of a runner with nothing pending for the last writers.
  /// Returns whether another pass is due; false once no one can add lines.
  bool awaitLastWritersOrFail(const FileIdentity& copy, off_t length);

  /// Whether the file open on |descriptor| is |size| bytes long while no one
  /// holds it open for writing, both at one moment: an unended last line in
  /// it is then all there will be of that line. False where the system cannot
  /// say (no lease), as a writer may then still be in the middle of it.
  bool lastLineIsWhole(int descriptor, off_t size);

 private:
  held::Room& room_;
};

/// How long a file the system gives no answer for is held after it last grew.
inline constexpr int kQuietSeconds = 2;

/// How often a runner waiting for the last writers looks at the held files:
/// a writer's next line or its close is seen within this long.
inline constexpr long kPollMilliseconds = 20;

}  // namespace zarvo
