// The queue driver: passes over "zarvo_batch.lst" until no line is pending.
// Each pass marks the first pending line done in a rewritten copy, puts the
// copy in place, and only then runs the line, so a line never runs twice.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "carry/carry.hpp"
#include "files/files.hpp"
#include "history/history.hpp"
#include "lock/lock.hpp"
#include "names/names.hpp"
#include "records/records.hpp"
#include "runner/exit_status.hpp"
#include "runner/shell.hpp"
#include "runner/signals.hpp"
#include "text/text.hpp"
#include "trace/trace.hpp"

namespace zarvo {
namespace {

// A fixed-width text field: the characters, blank-padded to the width.
template <std::size_t N>
struct Field {
  char text[N];
};

template <std::size_t N>
constexpr Field<N> blankPadded(std::string_view text) {
  Field<N> field{};
  for (std::size_t i = 0; i < N; ++i) field.text[i] = i < text.size() ? text[i] : ' ';
  return field;
}

Field<kNameWidth> NAMIN;
Field<kExtWidth> EXTSTD;
Field<kNameWidth> NAME;
Field<kExtWidth> EXT;
std::int32_t baseLength = 0;
Field<kNameWidth> TEXTWD;
Record ZEILE;
Record ZEILE2;
std::int32_t found = 0;
// The lock was let go with nothing pending, and the queue file has changed
// since: the next pass takes it again.
bool lockLetGo = false;

constexpr Field<19> kTempName = blankPadded<19>("tmp_zarvo_batch.lst");
constexpr Field<16> kLockName = blankPadded<16>("zarvo_batch.lock");
// Forced, so that neither asks a question at a terminal (a read-only file,
// a mask of 222) and leaves the queue waiting for an answer.
constexpr Field<25> kRemoveCommand = blankPadded<25>("rm -f tmp_zarvo_batch.lst");
// The copy takes the queue file's name itself, whatever stands there: never
// "into" a directory that name may lead to by then (a symbolic link put in
// place of the queue file as the copy was made), which would put the user's
// file where the runner, root say, may write and the user may not. GNU,
// BusyBox and toybox mv say so with -T; the BSDs' and macOS's, which lack
// it, with -h (a link to a directory at the target is not followed), but
// for OpenBSD's and NetBSD's, which know neither.
#if defined(__APPLE__) || defined(__FreeBSD__) || defined(__DragonFly__)
constexpr Field<42> kReplaceCommand = blankPadded<42>("mv -fh tmp_zarvo_batch.lst zarvo_batch.lst");
#elif defined(__OpenBSD__) || defined(__NetBSD__)
constexpr Field<41> kReplaceCommand = blankPadded<41>("mv -f tmp_zarvo_batch.lst zarvo_batch.lst");
#else
constexpr Field<42> kReplaceCommand = blankPadded<42>("mv -fT tmp_zarvo_batch.lst zarvo_batch.lst");
#endif
// Where the mv on PATH knows no such option: the plain move, and only onto
// a name that is neither a link nor a directory just before.
constexpr Field<41> kPlainReplaceCommand = blankPadded<41>("mv -f tmp_zarvo_batch.lst zarvo_batch.lst");
constexpr std::string_view kMissingMessage = " ERROR: zarvo_batch.lst NOT FOUND!";

// The copy is made under the name every runner and script knows, unless
// what stands there is another user's that this runner may not remove (in a
// sticky directory anyone may put a name there, and only its owner take it
// away): then under a name of this user's own, "tmp_zarvo_batch.lst.<uid>",
// the same at every start, so that the next runner finds and removes a
// copy a kill left there. A copy's name and the commands that remove what
// is stale there and put the copy in place from it.
struct CopyName {
  std::span<const char> name;
  std::span<const char> remove;
  std::span<const char> replace;
  std::span<const char> plainReplace;
};

constexpr std::size_t kOwnCopyWidth = 19 + 1 + 10;  // the name, a dot, a user ID
Field<kOwnCopyWidth> OWNTMP;
Field<sizeof kRemoveCommand.text + 11> OWNRM;
Field<sizeof kReplaceCommand.text + 11> OWNMV;
Field<sizeof kPlainReplaceCommand.text + 11> OWNPLAINMV;

constexpr CopyName kSharedCopy{kTempName.text, kRemoveCommand.text, kReplaceCommand.text,
                               kPlainReplaceCommand.text};
const CopyName kOwnCopy{OWNTMP.text, OWNRM.text, OWNMV.text, OWNPLAINMV.text};

// |command| with |name| in place of the shared copy's name, blank-padded.
template <std::size_t N, std::size_t M>
void withOwnCopy(const Field<N>& command, std::string_view name, Field<M>& out) {
  const std::string_view text(command.text, N);
  const std::string_view shared = trimmedName(kTempName.text);
  const std::size_t at = text.find(shared);
  TextBuffer buffer{out.text};
  // Views made by hand, not by substr, whose range check would link the C++
  // library's exceptions into the runner.
  appendText(buffer, std::string_view(text.data(), at));
  appendText(buffer, name);
  appendText(buffer, std::string_view(text.data() + at + shared.size(), N - at - shared.size()));
  for (std::size_t i = buffer.used; i < M; ++i) out.text[i] = ' ';
}

// Makes the user's own copy name and its commands, once at the start.
void makeOwnCopyName() {
  TextBuffer buffer{OWNTMP.text};
  appendText(buffer, trimmedName(kTempName.text));
  appendText(buffer, ".");
  appendDecimal(buffer, static_cast<std::int64_t>(geteuid()));
  for (std::size_t i = buffer.used; i < kOwnCopyWidth; ++i) OWNTMP.text[i] = ' ';
  const std::string_view own(OWNTMP.text, buffer.used);
  withOwnCopy(kRemoveCommand, own, OWNRM);
  withOwnCopy(kReplaceCommand, own, OWNMV);
  withOwnCopy(kPlainReplaceCommand, own, OWNPLAINMV);
}

ShellOutcome runCommand(std::span<const char> command) {
  return runShellCommand(command.data(), command.size());
}

ShellOutcome runCommandHoldingStops(std::span<const char> command) {
  return runShellCommandHoldingStops(command.data(), command.size());
}

// The name this pass makes its copy under, once what is stale at it is
// removed: the shared one where it is this user's to use, else the user's
// own. Where another user's file stands at both, the run ends with 77.
const CopyName& copyNameOrFail() {
  // rm is not tried where it cannot work: it would say so at every pass.
  // A directory is no stale copy, and rm -f leaves it.
  const NameUse shared = nameUse(kSharedCopy.name);
  if (shared == NameUse::kTaken) runCommand(kSharedCopy.remove);
  // A copy a kill left at the user's own name goes too, whichever is used:
  // looked for at the first pass, as a run's own passes leave none there.
  static bool ownLooked = false;
  if (shared != NameUse::kAnothers && ownLooked) return kSharedCopy;
  ownLooked = true;
  const NameUse own = nameUse(kOwnCopy.name);
  if (own == NameUse::kTaken) runCommand(kOwnCopy.remove);
  if (shared != NameUse::kAnothers) return kSharedCopy;
  if (own == NameUse::kAnothers) failFatal(kCopyNamesTaken, kTempChannel, kOwnCopy.name);
  return kOwnCopy;
}

void start() {
  NAMIN = blankPadded<kNameWidth>("zarvo_batch");
  EXTSTD = blankPadded<kExtWidth>("lst");
  chknam(NAMIN.text, NAME.text, EXT.text,
         std::span<const char, kDefaultExtWidth>(EXTSTD.text, kDefaultExtWidth), baseLength);
  // The base name, a dot and the first three characters of the extension.
  // What does not fit in the field is cut.
  std::size_t n = baseLength > 0 ? static_cast<std::size_t>(baseLength) : 0;
  char joined[sizeof NAME.text + 4];
  std::memcpy(joined, NAME.text, n);
  joined[n] = '.';
  std::memcpy(joined + n + 1, EXT.text, kDefaultExtWidth);
  TEXTWD = blankPadded<kNameWidth>(std::string_view(joined, n + 1 + kDefaultExtWidth));
}

// Says on standard error which job was not run, and why: the system hands
// the shell no single argument this long.
void warnLineTooLong(std::string_view job) {
  char detail[160];
  TextBuffer out{detail};
  appendLongLineDetail(out, job);
  writeWarning(kLineTooLong, kQueueChannel, TEXTWD.text, std::string_view(detail, out.used));
}

// Puts the copy this pass wrote in place of the queue file with "mv" and
// proves it is there: the queue file's name must stand for the very file
// written, or the process ends with 51, the chosen line not run. The copy
// and then its name are on stable storage before it returns (else 38).
// Returns a read-only descriptor of the replaced queue file, where the
// pass's reading stopped (-1 when there is none), which |carry| has named
// beside the queue file, the last |unended| bytes read not taken; |written|
// and |length| are the copy's identity and length.
int putCopyInPlaceOrFail(CarryOver& carry, const CopyName& copyName, std::size_t unended,
                         FileIdentity& written, off_t& length) {
  // Flush: on stable storage before "mv" gives it the queue's name, so that
  // a power cut finds the old queue file or this whole copy there, never an
  // empty or partly written one.
  flushFileOrFail(kTempChannel);
  written = channelRecord(kTempChannel).identity;
  // Held until the proof below, so that no other file can take its inode.
  const int pinned = closeKeepingDuplicateOrFail(kTempChannel);
  struct stat copy;
  length = fstat(pinned, &copy) == 0 ? copy.st_size : -1;
  const int old = closeKeepingDuplicateOrFail(kQueueChannel);
  // Name: the old file gets a name beside the queue file that also names
  // the copy, so that whatever ends the runner from here on, the next one
  // can tell whether "mv" was done.
  if (const int taken = carry.nameReplacedOrFail(old, unended, pinned); taken != 0) {
    close(pinned);
    if (old >= 0) close(old);
    removeIfNameOf(copyName.name, written);
    failFatal(kCannotReplace, kQueueChannel, TEXTWD.text, taken);
  }
  // Mv. A stop request waits until "mv" has ended and the old file's name
  // says what it did: a runner ended at once would leave its "mv" running,
  // to put this copy in place after the next runner had taken the queue and
  // read the old file, still at the queue's name; what was appended to the
  // queue file in between went into this copy, which that runner's pass
  // then replaced, and was lost (and the old file's later lines with it,
  // where that runner read the copy).
  ShellOutcome moved = runCommandHoldingStops(copyName.replace);
  // Prove: "in place" means the very file this pass wrote. A failed "mv",
  // or one that did something else and said it worked, leaves the line
  // pending in the queue file, and running it now would run it again next
  // pass.
  bool inPlace = nameLeadsTo(TEXTWD.text, written);
  // An mv that ran, failed and moved nothing may not know the option: the
  // plain one is tried, onto a plain file only.
  if (!inPlace && moved.status != 0 && !shellNotStarted(moved) && nameLeadsTo(copyName.name, written) &&
      nameIsPlainFile(TEXTWD.text)) {
    moved = runCommandHoldingStops(copyName.plainReplace);
    inPlace = nameLeadsTo(TEXTWD.text, written);
  }
  close(pinned);
  // Confirm: the old file's name says the copy is in place, or goes.
  carry.confirmReplaced(inPlace);
  letHeldStopsGo();
  if (!inPlace) {
    if (old >= 0) close(old);
    // A copy this runner could not put in place is of use to no one, and
    // left at its name it would stand in the way of the queue's own runner
    // (one who may read the queue but not replace it ran this one); so
    // above.
    removeIfNameOf(copyName.name, written);
    // The shell that was to run "mv" could not be started: say why.
    failFatal(kCannotReplace, kQueueChannel, TEXTWD.text, shellNotStarted(moved) ? moved.error : 0);
  }
  // The new name on stable storage before the job starts: else a power cut
  // could bring back the old queue file, without the mark of a line whose
  // job has already run.
  flushDirectoryOrFail(kQueueChannel, TEXTWD.text);
  return old;
}

// The bytes of the line just read when it is a last line without its line
// feed that a writer may still be in the middle of, else 0: taken now, it
// would run cut, and its rest later as a line of its own. Such a line is
// carried from the old file once whole, or once no one can write to it.
std::size_t unendedLastLine(CarryOver& carry) {
  const std::size_t unended = unendedBytes(kQueueChannel);
  if (unended == 0) return 0;
  const int fd = channelRecord(kQueueChannel).descriptor;
  return carry.lastLineIsWhole(fd, lseek(fd, 0, SEEK_CUR)) ? 0 : unended;
}

// Nothing is pending and no one is adding: the run ends, letting go of the
// lock first. A line appended after this pass read the queue file may come
// from an adder (zarvo_add) that found this runner holding the queue after
// its write, and so started none: with the lock gone, the queue file is
// looked at once more, and where it is not the copy this pass left (grown,
// or replaced), the lock is taken again and the passes go on. A runner
// that holds it by then took it after the write and reads the line itself.
// The run's end goes into the history before the lock is let go, so that
// the lines of a runner that takes the queue next come after it; where
// this one takes the queue again, its next job begins a new run. A stop
// request waits from that end until the queue is taken again, where it
// ends the runner with a run of its own in the history, its start and its
// end; where the runner does not take it again, until the process ends as
// its run did, with 0. Taking its course in between, it would end the
// process otherwise than the history says, and write that, if at all,
// beside the lines of a runner that has taken the queue meanwhile.
// Returns whether another pass follows.
bool letGoOfQueue(const FileIdentity& copy, off_t length) {
  holdStopRequests();
  historyRunEnd(kExitNormal);
  releaseQueueLock(kLockChannel);
  lockLetGo = nameIsTaken(TEXTWD.text) && !nameLeadsTo(TEXTWD.text, copy, length);
  return lockLetGo;
}

// One pass; returns whether another pass follows.
bool runPassOrFail(CarryOver& carry) {
  if (!fileExistsOrFail(kQueueChannel, TEXTWD.text)) {
    writeMessageLineOrFail(kStdoutChannel, kMissingMessage);
    return false;
  }
  openExistingOrFail(kQueueChannel, TEXTWD.text);
  // Before anything is changed: a second runner would run lines twice.
  bool taken = false;
  if (lockLetGo) {
    lockLetGo = false;
    const TakenAgain again = takeQueueLockAgainOrFail(kLockChannel, kLockName.text);
    if (again == TakenAgain::kHeldByAnother) {
      closeFileOrFail(kQueueChannel);
      return false;
    }
    // Held again: a stop request that came since the run's end takes its
    // course now, as a run of its own.
    letStopRequestsGo();
    taken = again == TakenAgain::kTaken;
  } else {
    taken = takeQueueLockOrFail(kLockChannel, kLockName.text);
  }
  if (taken) {
    // The lock may have come only as another runner ended, after the file
    // opened here was replaced by its last pass: the pass begins again,
    // under the lock, on the queue file as it is now. What runners before
    // it left in replaced files is carried over first.
    closeFileOrFail(kQueueChannel);
    // A stopped runner's job that still runs ends before a line starts.
    awaitLeftJob();
    carry.takeUpLeftFiles();
    return true;
  }
  historyRunStart();
  // What old queue files got since the last pass is read by this one; the
  // reading has not begun yet.
  carry.carryHeldFilesOrFail();
  carry.makeRoomToHoldOrFail();
  const CopyName& copyName = copyNameOrFail();
  openOrCreateOrFail(kTempChannel, copyName.name, kQueueChannel);
  // A first part of a carry that a runner before this one left glued to
  // another writer's line goes from the queue file with this copy.
  off_t tornFrom = 0;
  off_t tornTo = 0;
  const bool leavesOut = carry.tornPartOf(channelRecord(kQueueChannel).descriptor, tornFrom, tornTo);
  if (leavesOut) leaveOutOfReading(kQueueChannel, tornFrom, tornTo);
  found = 0;
  std::size_t unended = 0;
  std::int64_t lines = 0;
  std::int64_t jobLine = 0;
  for (;;) {
    // Lines that are their own records already, as the done lines of a long
    // queue are, go over as they stand, each in its write straight from the
    // read block; each other line is read into a record and written from
    // there.
    lines +=
        copyStandingLinesOrFail(kQueueChannel, kTempChannel, found ? LinesCopied::kAny : LinesCopied::kDone);
    if (!readRecordOrFail(kQueueChannel, ZEILE)) break;
    // Left in the old file, to be carried once whole.
    unended = unendedLastLine(carry);
    if (unended > 0) break;
    ++lines;
    std::string_view line = recordText(ZEILE);
    if (markedDone(line.data()) || found) {
      writeRecordOrFail(kTempChannel, ZEILE);
      continue;
    }
    writeMarkedRecordOrFail(kTempChannel, kDoneMarker, ZEILE);
    writeMarkedRecordOrFail(kStdoutChannel, kDoneMarker, ZEILE);
    // ZEILE is read afresh before it is looked at again, so the chosen line
    // moves to ZEILE2 instead of being copied: a long line is held once.
    std::swap(ZEILE, ZEILE2);
    found = 1;
    jobLine = lines;
  }
  if (leavesOut) carry.tornPartLeftOut(leftOutOfReading(kQueueChannel));
  FileIdentity copy{};
  off_t copyLength = 0;
  const int old = putCopyInPlaceOrFail(carry, copyName, unended, copy, copyLength);
  // Lines appended while the pass rewrote the queue file went to the old
  // file; they are carried over to the new one, and so is what it gets
  // later from writers that still hold it open.
  std::uint64_t carried = carry.holdReplacedOrFail(old, lastBytesRead(kQueueChannel), unended);
  if (!found) {
    // Nothing pending: the run ends only once no one can add lines, to the
    // old files or to the copy now in place.
    if (carried > 0 || carry.awaitLastWritersOrFail(copy, copyLength)) return true;
    return letGoOfQueue(copy, copyLength);
  }
  std::string_view job = recordText(ZEILE2);
  historyJobStart(jobLine, job);
  const ShellOutcome ended = runJobOrFail(job, jobLine, ZEILE2, TEXTWD.text);
  historyJobEnd(ended);
  if (lineTooLongForShell(ended)) warnLineTooLong(job);
  // The job has run and its text is not needed again; a long line let go
  // here is not held beside the next pass's copy of it.
  releaseRecord(ZEILE2);
  return true;
}

}  // namespace
}  // namespace zarvo

int main() {
  zarvo::guardStandardDescriptors();
  zarvo::holdWorkingDirectory();
  zarvo::prepareDiagnostics();
  zarvo::installSignalHandling();
  zarvo::start();
  zarvo::makeOwnCopyName();
  zarvo::CarryOver carry(zarvo::TEXTWD.text, zarvo::kTempName.text, zarvo::OWNTMP.text,
                         zarvo::workingDirectory());
  while (zarvo::runPassOrFail(carry)) {
  }
  // From the run's end on, the process ends as the history says.
  zarvo::holdStopRequests();
  zarvo::historyRunEnd(zarvo::kExitNormal);
  zarvo::closeOpenChannels();
  return zarvo::kExitNormal;
}
