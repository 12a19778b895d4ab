#include "status/wait.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>

#include "history/fields.hpp"
#include "lock/holder.hpp"
#include "status/exit_status.hpp"
#include "status/files.hpp"
#include "status/history_reader.hpp"
#include "status/output.hpp"
#include "status/query.hpp"
#include "status/report.hpp"
#include "status/times.hpp"
#include "text/text.hpp"

namespace zarvo {
namespace {

// How often --wait asks whether the runner still holds the queue.
constexpr long kWaitPollNs = 50'000'000;

bool sameHolder(const QueueHolder& a, const QueueHolder& b) {
  return a.state == b.state && a.pid == b.pid && std::string_view(a.host) == std::string_view(b.host);
}

// What tells the holder's run start from an older run's of the same
// process ID: the history as it stood when the holder was seen (a start
// written after that is the holder's), and when the holder started. Both
// taken while it holds the queue.
struct HolderSeen {
  bool historySeen = false;
  struct stat history {};
  std::int64_t sinceMs = INT64_MAX;
  // Whose history the runner writes to: the user it acts as, and the queue
  // file's owner, whose history a root runner writes to as well.
  bool userKnown = false;
  uid_t user = 0;
  bool queueOwnerKnown = false;
  uid_t queueOwner = 0;
  // The history had the holder's run start already, told by its time: a
  // history that lost it while this waited was cut short meanwhile.
  bool startSeen = false;
};

HolderSeen lookAtHolder(int directory, const QueueHolder& waited) {
  HolderSeen seen;
  seen.historySeen = fstatat(directory, kHistoryFileName, &seen.history, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISREG(seen.history.st_mode);
  seen.sinceMs = waited.state == QueueHolder::State::kHeld ? holderSince(directory, waited) : INT64_MAX;
  seen.userKnown = holderUser(directory, waited, seen.user);
  struct stat queue;
  seen.queueOwnerKnown =
      fstatat(directory, kQueueFileName, &queue, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(queue.st_mode);
  seen.queueOwner = queue.st_uid;
  return seen;
}

// Whether |history| is one the runner writes to, as the runner itself
// decides (its user's; root's runner's, or the queue file's owner's): a
// history of anyone else's was not written by it, and what it says of the
// run is its owner's word, which no script's "zarvo_status --wait || exit 1"
// may take for the run's. Where the runner's user cannot be told, only
// the queue file's owner's history counts.
bool historyIsRunners(const MappedFile& history, const HolderSeen& seen) {
  const bool ofQueueOwner = seen.queueOwnerKnown && history.owner == seen.queueOwner;
  if (!seen.userKnown) return ofQueueOwner;
  return history.owner == seen.user || (seen.user == 0 && ofQueueOwner);
}

// Said on standard error too, as --failed says it: a script that reads only
// the status learns why it is 3.
void sayNotRunnersHistory(const MappedFile& history) {
  sayHistoryIsUsers(history.owner, "'s file, not the runner's: how its run ended cannot be told from it\n");
}

// Says whom it waits for, first, so that whoever waits on this one knows;
// then asks until another holds the queue, or none, and the holder's
// process has ended. A runner that finds nothing pending lets go of the
// queue before it ends, looks at the queue file once more and takes the
// queue again where the file changed meanwhile (a line added then): the
// lock let go is no end while its process runs. The process is told by its
// start time, read while it holds the queue (a look after the reading
// still finds it holding), so that a later process with its ID is not
// waited for; one the lock file's claim alone names (a runner of another
// host, a system that lists no locks) cannot be looked at, and the lock
// alone tells its end.
// |lettingGo|: the holder was found letting go of the queue, its process
// told already, and it is waited for while it runs, held or not.
void awaitHolderEnd(int directory, const QueueHolder& waited, bool lettingGo, Output& out) {
  put(out, out.tabs ? "waiting\t" : "waiting for process ");
  putHolder(out, waited);
  put(out, out.tabs ? "\n" : " to end\n");
  flush(out);
  const JobProcess process =
      !waited.claimed && waited.pid > 0 ? runningProcess(static_cast<pid_t>(waited.pid)) : JobProcess{};
  bool told = lettingGo;
  for (;;) {
    if (sameHolder(findQueueHolder(directory, kQueueFileName, kLockFileName), waited)) {
      told = true;
    } else if (!told || jobState(process) != JobState::kRuns) {
      break;
    }
    timespec pause{0, kWaitPollNs};
    nanosleep(&pause, nullptr);
  }
}

// Waits for |job|, left running by its stopped runner, saying so first.
void awaitLeftJob(const JobProcess& job, Output& out) {
  put(out, out.tabs ? "waiting-job\t" : "waiting for process ");
  putNumber(out, job.pid);
  put(out, out.tabs ? "\n" : ", the job its stopped runner left running, to end\n");
  flush(out);
  awaitJobEnd(job);
}

// The holder's job, where the holder was stopped while it ran and it still
// runs: the queue's work goes on until it ends.
void awaitHoldersJob(int directory, const QueueHolder& waited, Output& out) {
  const QueueHolder after = findQueueHolder(directory, kQueueFileName, kLockFileName);
  if (after.jobRuns && after.job.runner == waited.pid) awaitLeftJob(after.job, out);
}

// The holder's run as the history has it, a run start its own only where
// it stands at or after the byte |from| or was written since the holder
// started.
void readHolderRun(const MappedFile& history, const QueueHolder& waited, const HolderSeen& seen,
                   std::uint64_t from, Output& out, HistorySummary& summary) {
  if (history.found != MappedFile::Found::kFile || waited.pid <= 0) return;
  Query query;
  query.lastJobs = false;
  char host[1024];
  aimAtHolder(query, waited, host);
  query.holderFrom = from;
  query.holderSinceMs = seen.sinceMs;
  readHistory(history.fd, history.size, query, out, summary);
}

// Whether the history the runner writes to has the holder's run start now.
bool holderStartThere(int directory, const QueueHolder& waited, const HolderSeen& seen, Output& out) {
  MappedFile history = openFile(directory, kHistoryFileName);
  if (history.found != MappedFile::Found::kFile) return false;
  HistorySummary summary;
  if (historyIsRunners(history, seen)) readHolderRun(history, waited, seen, UINT64_MAX, out, summary);
  close(history.fd);
  return !summary.holderStart.empty();
}

// Where the history is the file seen as the holder was, a start written
// after it stood then is the holder's; where it was replaced since (a
// rotation), its bytes say nothing of when they were written.
std::uint64_t writtenSinceSeen(const MappedFile& history, const HolderSeen& seen) {
  const bool sameFile =
      seen.historySeen && history.device == seen.history.st_dev && history.inode == seen.history.st_ino;
  return sameFile ? static_cast<std::uint64_t>(seen.history.st_size) : UINT64_MAX;
}

// Whether the history was cut short while this waited (a rotation in
// place), and the run's lines with it: it is the file seen as the holder
// was and smaller now, or it lost the holder's run start it had.
bool cutWhileWaiting(const MappedFile& history, const HolderSeen& seen, const HistorySummary& summary) {
  if (history.found != MappedFile::Found::kFile) return false;
  const bool smaller = writtenSinceSeen(history, seen) != UINT64_MAX &&
                       history.size < static_cast<std::uint64_t>(seen.history.st_size);
  return smaller || (seen.startSeen && summary.holderStart.empty());
}

// Why the history does not say how the run ended, in the plain form.
void putEndNotKnown(Output& out, const MappedFile& history, const HistorySummary& summary, bool runners,
                    bool cut) {
  if (history.found != MappedFile::Found::kFile) {
    put(out, "; how is not known without a history");
  } else if (!runners) {
    put(out, "; how cannot be told: zarvo_batch.history is user ");
    putNumber(out, history.owner);
    put(out, "'s file, not the runner's");
  } else if (cut && summary.holderStart.empty()) {
    put(out,
        "; how is not known: the history was cut short while this waited, and its lines of the run with it");
  } else if (!summary.holderStart.empty()) {
    put(out, " without writing its end (killed with kill -9, or by a signal it does not report)");
  } else if (summary.holderUntold) {
    put(out,
        "; how is not known: the history's run of this process ID and host cannot be told from an older "
        "run's of the same ID");
  } else {
    put(out,
        "; the history has no line of it: it ran no job (a run with nothing to do ends with 0 and writes "
        "nothing), was killed before its first, or its lines were cut from the history");
  }
}

// The answer: how the holder's run ended, and what the history is.
void putRunEnd(Output& out, const QueueHolder& waited, const MappedFile& history,
               const HistorySummary& summary, bool runners, bool cut) {
  const HistoryLine end = parseHistoryLine(summary.holderEnd.text());
  if (out.tabs) {
    // Before the last line, as --failed gives it: what the history is
    // when it is not read, or whose it is when it is another user's.
    putHistoryNote(out, history);
    put(out, "ended\t");
    putHolder(out, waited);
    put(out, "\t");
    putBytes(out, summary.holderEnd.empty() ? "-" : end.ending);
    put(out, "\n");
    return;
  }
  put(out, "runner: process ");
  putHolder(out, waited);
  put(out, " has ended");
  if (!summary.holderEnd.empty()) {
    put(out, ": ");
    putBytes(out, end.ending, 200);
  } else {
    putEndNotKnown(out, history, summary, runners, cut);
  }
  put(out, "\n");
  putHistoryNote(out, history);
}

// The history's last line, into |line| (at most its room; a longer one is
// none this looks for); false where it has none there.
bool lastHistoryLine(const MappedFile& history, std::span<char> room, std::string_view& line) {
  const std::size_t n = history.size < room.size() ? static_cast<std::size_t>(history.size) : room.size();
  const std::uint64_t at = history.size - n;
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = pread(history.fd, room.data() + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  const std::string_view text(room.data(), n);
  if (text.size() < 2 || text.back() != '\n') return false;
  const std::size_t begin = text.rfind('\n', text.size() - 2);
  if (begin == std::string_view::npos && at != 0) return false;
  // A view made by hand, not by substr, whose range check would link the
  // C++ library's exceptions into zarvo_status.
  const std::size_t from = begin == std::string_view::npos ? 0 : begin + 1;
  line = std::string_view(text.data() + from, text.size() - 1 - from);
  return true;
}

// Whether the queue file has a line pending.
bool linesPending(int directory) {
  MappedFile queue = openFile(directory, kQueueFileName);
  if (queue.found != MappedFile::Found::kFile) return false;
  QueueCount count;
  countQueue(queue.fd, queue.size, count);
  close(queue.fd);
  return count.pending > 0;
}

// A runner that has found nothing pending writes its run's end into the
// history, lets go of the queue and only then looks at the queue file once
// more, taking the queue again where a line was added meanwhile: looked at
// in that moment, the queue is held by none, and no lock file names the
// runner (its own goes first). Where lines are pending and the history the
// runner writes to ends with such an end, of a runner of this host whose
// very process still runs (it started before it wrote the end), that
// runner is the one waited for, into |waited|. A history's end tells
// nothing of a runner of another host, nor without a history.
bool runnerLettingGo(int directory, QueueHolder& waited) {
  MappedFile history = openFile(directory, kHistoryFileName);
  if (history.found != MappedFile::Found::kFile) return false;
  char room[1024];
  std::string_view line;
  const bool found = lastHistoryLine(history, room, line);
  close(history.fd);
  if (!found) return false;
  const HistoryLine end = parseHistoryLine(line);
  char host[sizeof waited.host];
  if (end.kind != "run-end" || gethostname(host, sizeof host - 1) != 0) return false;
  host[sizeof host - 1] = '\0';
  std::int64_t endedMs = 0;
  long pid = 0;
  for (const char c : end.number) {
    if (c < '0' || c > '9' || pid > 100'000'000) return false;
    pid = pid * 10 + (c - '0');
  }
  if (end.last != std::string_view(host) || pid <= 0 || !parseHistoryTime(end.time, endedMs) ||
      runnerStartMs(pid) > endedMs || !linesPending(directory))
    return false;
  QueueHolder letting;
  letting.state = QueueHolder::State::kHeld;
  letting.pid = pid;
  std::memcpy(letting.host, host, sizeof letting.host);
  // Its history only: another user's planted end names no runner of ours.
  if (!historyIsRunners(history, lookAtHolder(directory, letting))) return false;
  waited = letting;
  return true;
}

}  // namespace

int waitForRunner(int directory, Output& out) {
  QueueHolder waited = findQueueHolder(directory, kQueueFileName, kLockFileName);
  if (waited.state == QueueHolder::State::kUnknown) {
    say("zarvo_status: cannot tell whether a runner holds the queue: this system lists no locks, and there "
        "is no lock file\n");
    return kStatusUsage;
  }
  const bool lettingGo =
      waited.state == QueueHolder::State::kFree && !waited.jobRuns && runnerLettingGo(directory, waited);
  if (waited.state == QueueHolder::State::kFree) {
    if (waited.jobRuns) awaitLeftJob(waited.job, out);
    put(out, out.tabs ? "ended\t-\t-\t-\n" : "runner: none holds the queue\n");
    flush(out);
    return kStatusAnswered;
  }
  HolderSeen seen = lookAtHolder(directory, waited);
  seen.startSeen = holderStartThere(directory, waited, seen, out);
  awaitHolderEnd(directory, waited, lettingGo, out);
  awaitHoldersJob(directory, waited, out);
  MappedFile history = openFile(directory, kHistoryFileName);
  const bool runners = history.found != MappedFile::Found::kFile || historyIsRunners(history, seen);
  HistorySummary summary;
  if (runners) readHolderRun(history, waited, seen, writtenSinceSeen(history, seen), out, summary);
  if (!runners) sayNotRunnersHistory(history);
  putRunEnd(out, waited, history, summary, runners, cutWhileWaiting(history, seen, summary));
  flush(out);
  if (summary.holderEnd.empty()) return kStatusEndNotKnown;
  return parseHistoryLine(summary.holderEnd.text()).ending == "exit 0" ? kStatusAnswered : kStatusRunFailed;
}

}  // namespace zarvo
