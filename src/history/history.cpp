#include "history/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <span>

#include "history/fields.hpp"
#include "history/internal.hpp"
#include "records/records.hpp"
#include "text/text.hpp"
#include "trace/trace.hpp"

namespace zarvo {
namespace {

bool gRunStarted = false;
// Whether the run's start went to a history: it is written before the
// run's first line of any other kind, so that a run with nothing to do,
// which ends with 0 at once, leaves no line at all (a loop that starts a
// runner every few seconds would otherwise bury the jobs under its runs).
std::atomic<bool> gRunStartWritten{false};
// Set by the first run end, in the driver or on the way out of a diagnostic.
std::atomic<bool> gRunEnded{false};
// When the run ended, on both clocks: where the process is stopped or fails
// after that, before a run begins anew, its own run begins there.
timespec gRunEndedAt{};
timespec gRunEndedClock{};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads it");
// Whether a job's start is in the history and its end is not: the way out
// of a diagnostic then writes the end it cannot see. Set only once the
// start is written and cleared before the end is, so that no end ever goes
// without its start; a stop that falls between leaves the start open, and
// the next run's start closes it (closeLeftJob).
std::atomic<bool> gJobOpen{false};
// The run's process ID and host, as they stand in its start and end.
std::int64_t gPid = 0;
char gHost[256];
std::size_t gHostLength = 0;
timespec gRunBegan{};
timespec gRunBeganClock{};  // CLOCK_REALTIME, for the run's start written later

std::int64_t gJobLine = 0;
std::string_view gJobRecord;
std::string_view gJobCommand;  // found in gJobRecord once a line needs it
timespec gJobBegan{};

// How a run ended, as its end and the end of a job it left say it.
void appendRunEnding(TextBuffer& out, const ProcessEnd& ending) {
  if (ending.signal != 0) {
    appendSignal(out, ending.signal);
  } else {
    appendText(out, "exit ");
    appendDecimal(out, ending.status);
  }
  if (ending.diagnostic != 0) {
    appendText(out, ", diagnostic ");
    appendDecimal(out, ending.diagnostic);
  }
}

// Writes the run's start, with the time the run began, on |fd|, open on
// the history for a line of the run, when no line of the run has gone to a
// history yet: only where there is a history, so that a run without one
// spends no open on it.
void writeRunStartOn(int fd, bool warnings) {
  if (gRunStartWritten.exchange(true)) return;
  char line[512];
  TextBuffer out{line};
  appendUtcTime(out, gRunBeganClock);
  appendText(out, "\trun-start\t");
  appendDecimal(out, gPid);
  appendText(out, "\t-\t-\t");
  appendText(out, std::string_view(gHost, gHostLength));
  appendText(out, "\n");
  iovec part = {line, out.used};
  noteAppended(appendWhole(fd, std::span<iovec>(&part, 1)), warnings);
}

// The job's end that this runner did not see, on the way out of a
// diagnostic: the job may end with the runner (a stop of the whole process
// group) or run on (the runner stopped alone). The seconds are not known.
void writeJobLeft(const ProcessEnd& ending, bool warnings) {
  if (!gJobOpen.exchange(false)) return;
  const int fd = openForLine(warnings);
  if (fd < 0) return;
  char head[512];
  TextBuffer out{head};
  appendNow(out);
  appendText(out, "\tjob-end\t");
  appendDecimal(out, gJobLine);
  appendText(out, "\tunknown (runner stopped: ");
  appendRunEnding(out, ending);
  appendText(out, ")\t-\t");
  iovec parts[] = {{head, out.used},
                   {const_cast<char*>(gJobCommand.data()), gJobCommand.size()},
                   {const_cast<char*>("\n"), 1}};
  writeLine(fd, parts, warnings);
}

// The run's end, from the driver or on the way out of a diagnostic: how it
// ended and the seconds it took. A run that wrote nothing and ends with 0
// (it found nothing to do) leaves no line; any other end is written.
// A runner that has found nothing pending ends its run before it lets go
// of the queue and looks at the queue file once more, and where it then
// takes the queue again for a line added meanwhile, a new run begins only
// once that pass is under way. A stop or a failure in between ends the
// process otherwise than the end written says: that is a run of its own,
// which began as the last ended, with its start and its end, so that the
// last end of a process in the history is how it ended.
void writeRunEnd(const ProcessEnd& ending, bool warnings) {
  if (!gRunStarted) return;
  const bool quiet = ending.signal == 0 && ending.status == 0 && ending.diagnostic == 0;
  timespec ended{};
  clock_gettime(CLOCK_MONOTONIC, &ended);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (gRunEnded.exchange(true)) {
    if (quiet) return;
    gRunStartWritten = false;
    gRunBegan = gRunEndedAt;
    gRunBeganClock = gRunEndedClock;
  } else {
    gRunEndedAt = ended;
    gRunEndedClock = now;
  }
  if (quiet && !gRunStartWritten.load()) return;
  writeJobLeft(ending, warnings);
  const int fd = openForLine(warnings);
  if (fd < 0) return;
  writeRunStartOn(fd, warnings);
  char line[512];
  TextBuffer out{line};
  appendUtcTime(out, now);
  appendText(out, "\trun-end\t");
  appendDecimal(out, gPid);
  appendText(out, "\t");
  appendRunEnding(out, ending);
  appendText(out, "\t");
  appendSeconds(out, gRunBegan, ended);
  appendText(out, "\t");
  appendText(out, std::string_view(gHost, gHostLength));
  appendText(out, "\n");
  writeText(fd, std::string_view(line, out.used), warnings);
}

void endThroughDiagnostic(const ProcessEnd& ending) { writeRunEnd(ending, false); }

}  // namespace

void historyRunStart() {
  if (gRunStarted && !gRunEnded.load()) return;
  // A runner that let go of the queue wrote its run's end first; where it
  // took the queue again, a run begins anew. The end written stays the
  // last word until the new run's start is ready: a stop meanwhile writes
  // nothing.
  gRunStartWritten = false;
  gRunStarted = true;
  clock_gettime(CLOCK_MONOTONIC, &gRunBegan);
  clock_gettime(CLOCK_REALTIME, &gRunBeganClock);
  setHistoryUser(geteuid());
  gPid = getpid();
  char host[256] = "unknown";
  if (gethostname(host, sizeof host) != 0) std::memcpy(host, "unknown", 8);
  host[sizeof host - 1] = '\0';
  // A field never split, and nothing that acts on a terminal that shows it.
  TextBuffer name{gHost};
  appendHarmless(name, host);
  gHostLength = name.used;
  setEndingHook(endThroughDiagnostic);
  gRunEnded = false;
  // The run's own start waits for its first line of another kind.
  closeLeftJob();
}

void historyJobStart(std::int64_t line, std::string_view job) {
  gJobLine = line;
  gJobRecord = job;
  gJobCommand = {};
  const int fd = openForLine(true);
  if (fd >= 0) {
    writeRunStartOn(fd, true);
    // Only for a history that is there: the line is scanned to find it.
    gJobCommand = recordCommand(job);
    const std::string_view command = gJobCommand;
    char head[128];
    TextBuffer out{head};
    appendNow(out);
    appendText(out, "\tjob-start\t");
    appendDecimal(out, line);
    // No end yet, nor seconds: the command stands where the end's stands.
    appendText(out, "\t-\t-\t");
    // The command goes as it stands, however long, without a copy.
    iovec parts[] = {
        {head, out.used}, {const_cast<char*>(command.data()), command.size()}, {const_cast<char*>("\n"), 1}};
    if (writeLine(fd, parts, true)) gJobOpen = true;
  }
  clock_gettime(CLOCK_MONOTONIC, &gJobBegan);
}

void historyJobEnd(const ShellOutcome& outcome) {
  timespec ended{};
  clock_gettime(CLOCK_MONOTONIC, &ended);
  gJobOpen = false;
  const int fd = openForLine(true);
  if (fd < 0) return;
  writeRunStartOn(fd, true);
  // A history made during the job gets the command too.
  if (gJobCommand.data() == nullptr) gJobCommand = recordCommand(gJobRecord);
  char head[512];
  TextBuffer out{head};
  appendNow(out);
  appendText(out, "\tjob-end\t");
  appendDecimal(out, gJobLine);
  appendText(out, "\t");
  appendJobEnding(out, outcome);
  appendText(out, "\t");
  appendSeconds(out, gJobBegan, ended);
  appendText(out, "\t");
  iovec parts[] = {{head, out.used},
                   {const_cast<char*>(gJobCommand.data()), gJobCommand.size()},
                   {const_cast<char*>("\n"), 1}};
  writeLine(fd, parts, true);
}

void historyRunEnd(std::int32_t status) { writeRunEnd({0, status, 0}, true); }

}  // namespace zarvo
