#include "history/history.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <span>

#include "files/files.hpp"
#include "history/fields.hpp"
#include "records/records.hpp"
#include "text/text.hpp"
#include "trace/trace.hpp"

namespace zarvo {
namespace {

constexpr char kHistoryPath[] = "zarvo_batch.history";
static_assert(std::string_view(kHistoryPath) == kHistoryName);

bool gRunStarted = false;
// Whether the run's start went to a history: it is written before the
// run's first line of any other kind, so that a run with nothing to do,
// which ends with 0 at once, leaves no line at all (a loop that starts a
// runner every few seconds would otherwise bury the jobs under its runs).
std::atomic<bool> gRunStartWritten{false};
// Set by the first run end, in the driver or on the way out of a diagnostic.
std::atomic<bool> gRunEnded{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads it");
// Whether a job's start is in the history and its end is not: the way out
// of a diagnostic then writes the end it cannot see. Set only once the
// start is written and cleared before the end is, so that no end ever goes
// without its start; a stop that falls between leaves the start open, and
// the next run's start closes it (closeLeftJob).
std::atomic<bool> gJobOpen{false};
// One warning per run: a full disk would otherwise give one per job.
bool gWarned = false;
// Whether a line of this run reached the history: a history gone after that
// was removed or moved away during the run, which is said once.
bool gWritten = false;
// Whether a history was there at some moment of this run.
bool gSeen = false;
// Whether the history's last byte was looked at, at the first open for a
// line of this run; and whether it was not a line feed (a user's printf
// into the file, a disk that filled, an editor), so that the run's first
// line begins with one instead of being glued onto the last line, where
// every reader would miss it. Cleared once a line went.
bool gEndLooked = false;
std::atomic<bool> gLeadingFeed{false};
uid_t gUser = 0;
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

// Why a line did not reach the history: |text|, or the system's |error|.
struct Refusal {
  const char* text;
  int error;
};

// Opens the history for one line, in the directory the runner's other files
// are in, never following a link or making it, and not blocking, so that a
// FIFO in its place is refused at once instead of waiting for a reader.
// Returns the descriptor, or -1 with why: no refusal at all when there is
// no history.
int openHistory(Refusal& why, int access = O_WRONLY) {
  const int fd =
      openRetrying(kHistoryPath, access | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) {
      why = {"a symbolic link", 0};
    } else if (error == ENXIO || error == EISDIR) {
      // A FIFO without a reader, a device without its peer, a directory.
      why = {"not a regular file", 0};
    } else {
      // With no descriptor to spare (a low ulimit -n) the open fails whether
      // a history is there or not; where none is, there is nothing to say.
      // Nor where the name cannot even be looked up (a job took the search
      // permission off the directory) and no history was seen in this run:
      // nothing says there is one.
      struct stat st;
      const bool there = fstatat(workingDirectory(), kHistoryPath, &st, AT_SYMLINK_NOFOLLOW) == 0;
      const bool none = !there && (errno == ENOENT || !gSeen);
      gSeen = gSeen || there;
      why = {nullptr, none ? ENOENT : error};
    }
    return -1;
  }
  gSeen = true;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    why = {nullptr, errno};
  } else if (!S_ISREG(st.st_mode)) {
    why = {"not a regular file", 0};
  } else if (st.st_nlink != 1) {
    // A second name of some other file, which is not the queue's to grow.
    why = {"a file with another link", 0};
  } else if (st.st_uid != gUser && (gUser != 0 || st.st_uid != channelRecord(kQueueChannel).owner)) {
    // The history is its user's choice: a file of another user's beside the
    // queue (planted in a directory others may write, such as a sticky one)
    // gets none of this user's commands, which its owner could read. Root
    // writes into its own, or into one of the queue's owner, whose queue
    // root runs.
    why = {"another user's file", 0};
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

// Hands the whole line in |parts| to |fd|. A line that cannot be written
// whole is cut off again, so that none stays half written; returns 0, or the
// error that stopped it.
int appendWhole(int fd, std::span<iovec> given) {
  // The line feed a line glued onto the file's last would want goes in the
  // same writev, so that the line stays one write.
  iovec all[4];
  const bool feed = gLeadingFeed.load();
  std::size_t count = 0;
  if (feed) all[count++] = {const_cast<char*>("\n"), 1};
  for (const iovec& part : given) {
    if (count < sizeof all / sizeof all[0]) all[count++] = part;
  }
  const std::span<iovec> parts(all, count);
  std::size_t total = 0;
  for (const iovec& part : parts) total += part.iov_len;
  ssize_t n;
  do {
    n = writev(fd, parts.data(), static_cast<int>(parts.size()));
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(total)) {
    if (feed) gLeadingFeed = false;
    return 0;
  }
  if (n < 0) return errno;
  // Part of it went (a file size limit, a disk filling up): the rest is
  // tried, for the reason it cannot go, and what went is cut off again.
  std::size_t written = static_cast<std::size_t>(n);
  std::size_t index = 0;
  std::size_t offset = written;
  int error = EIO;
  for (;;) {
    while (index < parts.size() && offset >= parts[index].iov_len) offset -= parts[index++].iov_len;
    if (index == parts.size()) break;
    parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + offset;
    parts[index].iov_len -= offset;
    offset = 0;
    n = writev(fd, parts.data() + index, static_cast<int>(parts.size() - index));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) error = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
    offset = static_cast<std::size_t>(n);
  }
  if (written == total) {
    if (feed) gLeadingFeed = false;
    return 0;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= written) {
    // The warning gives the write's reason, whether the cut works or not.
    const int cut = ftruncate(fd, st.st_size - static_cast<off_t>(written));
    static_cast<void>(cut);
  }
  return error;
}

// Says once per run why the history was not written. Not for the way out of
// a diagnostic, which is the run's last word.
void warn(const Refusal& why) {
  if (gWarned) return;
  gWarned = true;
  const std::string_view detail = why.text != nullptr ? why.text : std::strerror(why.error);
  writeWarning(kHistoryNotWritten, kHistoryChannel, std::span<const char>(kHistoryName), detail);
}

// Opens the history for a line; -1 when there is none to write to. The line
// is composed only once it opened, so that a run without a history spends
// one failed open on it. |warnings| is false on the way out of a diagnostic.
int openForLine(bool warnings) {
  Refusal why{nullptr, 0};
  // The first open that finds a history reads its last byte, and so opens
  // it for reading too; one this runner may append to but not read is
  // taken as it stands. Without a history it is the one failed open.
  int fd = openHistory(why, gEndLooked ? O_WRONLY : O_RDWR);
  if (fd < 0 && !gEndLooked && why.text == nullptr && why.error == EACCES) {
    why = {nullptr, 0};
    fd = openHistory(why);
    gEndLooked = fd >= 0;
  }
  if (fd >= 0 && !gEndLooked) {
    gEndLooked = true;
    struct stat st;
    char last = '\n';
    if (fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
      gLeadingFeed = true;
    }
  }
  if (fd < 0) {
    // No history at all is no failure, unless this run wrote to one that is
    // now gone.
    const bool absent = why.text == nullptr && why.error == ENOENT;
    if (warnings && (!absent || gWritten)) warn(why);
  }
  return fd;
}

// Appends the line made of |parts| to the history open on |fd|, and closes
// it; whether the line went.
bool writeLine(int fd, std::span<iovec> parts, bool warnings) {
  const int error = appendWhole(fd, parts);
  close(fd);
  if (error == 0) {
    gWritten = true;
  } else if (warnings) {
    warn({nullptr, error});
  }
  return error == 0;
}

void writeText(int fd, std::string_view text, bool warnings) {
  iovec part = {const_cast<char*>(text.data()), text.size()};
  writeLine(fd, std::span<iovec>(&part, 1), warnings);
}

void appendNow(TextBuffer& out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  appendUtcTime(out, now);
}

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
  const int error = appendWhole(fd, std::span<iovec>(&part, 1));
  if (error == 0) {
    gWritten = true;
  } else if (warnings) {
    warn({nullptr, error});
  }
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
void writeRunEnd(const ProcessEnd& ending, bool warnings) {
  if (!gRunStarted || gRunEnded.exchange(true)) return;
  timespec ended{};
  clock_gettime(CLOCK_MONOTONIC, &ended);
  const bool quiet = ending.signal == 0 && ending.status == 0 && ending.diagnostic == 0;
  if (quiet && !gRunStartWritten.load()) return;
  writeJobLeft(ending, warnings);
  const int fd = openForLine(warnings);
  if (fd < 0) return;
  writeRunStartOn(fd, warnings);
  char line[512];
  TextBuffer out{line};
  appendNow(out);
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

// The kinds of line that may follow a job's start whose end was never
// written: the ends and starts of runs, at most one of each a run.
constexpr int kLinesAfterAnOpenStart = 3;

// Where a runner before this one stopped without writing its job's end
// (killed with -9, by a signal it does not report, or between the job's
// start and the note of it), the job's start is the last job line of the
// history: this run's start writes the end that was never written, its
// ending unknown, so that every start has one end. Only by the holder of
// the queue's lock, whom no other runner writes beside.
void closeLeftJob() {
  Refusal why{nullptr, 0};
  // Read and appended to on one descriptor; a history this runner may
  // append to but not read is left as it is.
  const int fd = openHistory(why, O_RDWR);
  if (fd < 0) {
    // Said here, where the run takes the queue, as a run that finds
    // nothing to do writes no line that would say it.
    const bool absent = why.text == nullptr && why.error == ENOENT;
    if (!absent && !(why.text == nullptr && why.error == EACCES)) warn(why);
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 2) {
    close(fd);
    return;
  }
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) {
    close(fd);
    return;
  }
  const std::string_view text(static_cast<const char*>(mapped), size);
  std::string_view open;
  if (text.back() == '\n') {
    std::size_t end = size - 1;
    for (int n = 0; n <= kLinesAfterAnOpenStart; ++n) {
      const std::size_t begin = end == 0 ? 0 : text.rfind('\n', end - 1);
      const std::size_t from = begin == std::string_view::npos ? 0 : begin + 1;
      const std::string_view line(text.data() + from, end - from);
      const HistoryLine fields = parseHistoryLine(line);
      if (fields.kind == "job-end") break;
      if (fields.kind == "job-start") {
        open = line;
        break;
      }
      if (fields.kind != "run-start" && fields.kind != "run-end") break;
      if (from == 0) break;
      end = from - 1;
    }
  }
  if (!open.empty()) {
    const HistoryLine fields = parseHistoryLine(open);
    char head[160];
    TextBuffer out{head};
    appendNow(out);
    appendText(out, "\tjob-end\t");
    appendText(out, fields.number);
    appendText(out, "\tunknown (runner gone)\t-\t");
    iovec parts[] = {{head, out.used},
                     {const_cast<char*>(fields.last.data()), fields.last.size()},
                     {const_cast<char*>("\n"), 1}};
    const int error = appendWhole(fd, parts);
    if (error == 0) {
      gWritten = true;
    } else {
      warn({nullptr, error});
    }
  }
  munmap(mapped, size);
  close(fd);
}

void endThroughDiagnostic(const ProcessEnd& ending) { writeRunEnd(ending, false); }

}  // namespace

void historyRunStart() {
  if (gRunStarted) return;
  gRunStarted = true;
  clock_gettime(CLOCK_MONOTONIC, &gRunBegan);
  clock_gettime(CLOCK_REALTIME, &gRunBeganClock);
  gUser = geteuid();
  gPid = getpid();
  char host[256] = "unknown";
  if (gethostname(host, sizeof host) != 0) std::memcpy(host, "unknown", 8);
  host[sizeof host - 1] = '\0';
  // A field never split, and nothing that acts on a terminal that shows it.
  TextBuffer name{gHost};
  appendHarmless(name, host);
  gHostLength = name.used;
  setEndingHook(endThroughDiagnostic);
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
