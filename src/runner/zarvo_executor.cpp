// The queue driver: passes over "zarvo_batch.lst" until no line is pending.
// Each pass marks the first pending line done in a rewritten copy, puts the
// copy in place, and only then runs the line, so a line never runs twice.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

constexpr Field<19> kTempName = blankPadded<19>("tmp_zarvo_batch.lst");
constexpr Field<16> kLockName = blankPadded<16>("zarvo_batch.lock");
// Forced, so that neither asks a question at a terminal (a read-only file,
// a mask of 222) and leaves the queue waiting for an answer.
constexpr Field<25> kRemoveCommand = blankPadded<25>("rm -f tmp_zarvo_batch.lst");
constexpr Field<41> kReplaceCommand = blankPadded<41>("mv -f tmp_zarvo_batch.lst zarvo_batch.lst");
constexpr char kDoneMarker[2] = {'*', '*'};
constexpr std::string_view kMissingMessage = " ERROR: zarvo_batch.lst NOT FOUND!";

template <std::size_t N>
std::int32_t runCommand(const Field<N>& command) {
  return runShellCommand(command.text, N);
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
  appendDecimal(out, static_cast<std::int64_t>(job.size()));
  appendText(out, " bytes, \"");
  constexpr std::size_t kShown = 60;
  // Shown as it begins; a byte that would act on a terminal shows as '?'.
  for (std::size_t i = 0; i < job.size() && i < kShown; ++i) {
    const unsigned char c = static_cast<unsigned char>(job[i]);
    appendText(out, c < 32 || c == 127 ? std::string_view("?") : job.substr(i, 1));
  }
  appendText(out, job.size() > kShown ? "...\"" : "\"");
  writeWarning(kLineTooLong, kQueueChannel, TEXTWD.text, std::string_view(detail, out.used));
}

// The job's shell could not be started (no process to be had, no memory
// for its command line), so the job never ran: its line goes back to the
// queue file, pending, at its end, in one write as any appender's.
void requeueJobOrFail(Record& record) { appendRecordOrFail(kQueueChannel, TEXTWD.text, record); }

// A shell the system refuses to start (a full process table, a process
// limit reached in a burst of other processes) can mostly be had moments
// later: it is tried this many times, waiting kFirstWait, then twice as long
// each time, some 5 s in all, before the run ends with 60.
constexpr int kStartTries = 9;
constexpr long kFirstWaitMilliseconds = 20;

// The stop requests that may come while the runner waits to try again.
sigset_t stopRequests() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&set, signal);
  return set;
}

// Waits |milliseconds| before the job's shell is tried again. A stop request
// that comes meanwhile first puts the line in |record| back in the queue, as
// its job never started, and then takes its course.
void waitToTryAgainOrFail(long milliseconds, Record& record) {
  const sigset_t requests = stopRequests();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &requests, &before);
  timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += left.tv_sec + (until.tv_nsec + left.tv_nsec) / 1000000000L;
  until.tv_nsec = (until.tv_nsec + left.tv_nsec) % 1000000000L;
  int signal = -1;
  for (;;) {
    signal = sigtimedwait(&requests, nullptr, &left);
    if (signal >= 0 || errno != EINTR) break;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long rest = (until.tv_sec - now.tv_sec) * 1000000000LL + (until.tv_nsec - now.tv_nsec);
    if (rest <= 0) break;
    left = {static_cast<time_t>(rest / 1000000000LL), static_cast<long>(rest % 1000000000LL)};
  }
  if (signal >= 0) {
    requeueJobOrFail(record);
    // Pending until the mask is restored, then handled as ever.
    raise(signal);
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

// Runs the job in |record|, whose text is |job|, trying again while the
// system refuses to start its shell; warning 67 says so at the first
// refusal. A job whose shell could not be had at the last try never ran:
// its line is queued again and the run ends with 60, with the system's
// reason. Returns the status of the job's shell, with errno as it left it.
std::int32_t runJobOrFail(std::string_view job, Record& record) {
  std::int32_t status = runShellCommand(job.data(), job.size());
  int error = errno;
  long wait = kFirstWaitMilliseconds;
  for (int tried = 1; shellNotStarted(status, error) && error != E2BIG; ++tried) {
    if (tried == kStartTries) {
      historyJobEnd(status, error);
      requeueJobOrFail(record);
      failFatal(kJobNotStarted, kQueueChannel, TEXTWD.text, error);
    }
    if (tried == 1) writeWarning(kShellRefused, kQueueChannel, TEXTWD.text, std::strerror(error));
    waitToTryAgainOrFail(wait, record);
    wait *= 2;
    status = runShellCommand(job.data(), job.size());
    error = errno;
  }
  errno = error;
  return status;
}

// Puts the copy this pass wrote in place of the queue file with "mv" and
// proves it is there: the queue file's name must stand for the very file
// written, or the process ends with 51, the chosen line not run. The copy
// and then its name are on stable storage before it returns (else 38).
// Returns a read-only descriptor of the replaced queue file, where the
// pass's reading stopped (-1 when there is none), which |carry| has named
// beside the queue file, the last |unended| bytes read not taken; |written|
// and |length| are the copy's identity and length.
int putCopyInPlaceOrFail(CarryOver& carry, std::size_t unended, FileIdentity& written, off_t& length) {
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
    failFatal(kCannotReplace, kQueueChannel, TEXTWD.text, taken);
  }
  // Mv.
  const std::int32_t moved = runCommand(kReplaceCommand);
  const int moveError = errno;
  // Prove: "in place" means the very file this pass wrote. A failed "mv",
  // or one that did something else and said it worked, leaves the line
  // pending in the queue file, and running it now would run it again next
  // pass.
  const bool inPlace = nameLeadsTo(TEXTWD.text, written);
  close(pinned);
  // Confirm: the old file's name says the copy is in place, or goes.
  carry.confirmReplaced(inPlace);
  if (!inPlace) {
    if (old >= 0) close(old);
    // The shell that was to run "mv" could not be started: say why.
    failFatal(kCannotReplace, kQueueChannel, TEXTWD.text, shellNotStarted(moved, moveError) ? moveError : 0);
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

// One pass; returns whether another pass follows.
bool runPassOrFail(CarryOver& carry) {
  if (!fileExistsOrFail(kQueueChannel, TEXTWD.text)) {
    writeMessageLineOrFail(kStdoutChannel, kMissingMessage);
    return false;
  }
  openExistingOrFail(kQueueChannel, TEXTWD.text);
  // Before anything is changed: a second runner would run lines twice.
  if (takeQueueLockOrFail(kLockChannel, kLockName.text)) {
    // The lock may have come only as another runner ended, after the file
    // opened here was replaced by its last pass: the pass begins again,
    // under the lock, on the queue file as it is now. What runners before
    // it left in replaced files is carried over first.
    closeFileOrFail(kQueueChannel);
    carry.takeUpLeftFilesOrFail();
    return true;
  }
  historyRunStart();
  // What old queue files got since the last pass is read by this one; the
  // reading has not begun yet.
  carry.carryHeldFilesOrFail();
  carry.makeRoomToHoldOrFail();
  if (nameIsTaken(kTempName.text)) runCommand(kRemoveCommand);
  openOrCreateOrFail(kTempChannel, kTempName.text, kQueueChannel);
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
    if ((line[0] == '*' && line[1] == '*') || found) {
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
  FileIdentity copy{};
  off_t copyLength = 0;
  const int old = putCopyInPlaceOrFail(carry, unended, copy, copyLength);
  // Lines appended while the pass rewrote the queue file went to the old
  // file; they are carried over to the new one, and so is what it gets
  // later from writers that still hold it open.
  std::uint64_t carried = carry.holdReplacedOrFail(old, lastBytesRead(kQueueChannel), unended);
  if (!found) {
    // Nothing pending: the run ends only once no one can add lines, to the
    // old files or to the copy now in place.
    return carried > 0 || carry.awaitLastWritersOrFail(copy, copyLength);
  }
  std::string_view job = recordText(ZEILE2);
  historyJobStart(jobLine, job);
  const std::int32_t status = runJobOrFail(job, ZEILE2);
  const int error = errno;
  historyJobEnd(status, error);
  if (status == -1 && error == E2BIG) warnLineTooLong(job);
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
  zarvo::CarryOver carry(zarvo::TEXTWD.text, zarvo::kTempName.text, zarvo::workingDirectory());
  while (zarvo::runPassOrFail(carry)) {
  }
  zarvo::historyRunEnd(zarvo::kExitNormal);
  zarvo::closeOpenChannels();
  return zarvo::kExitNormal;
}
