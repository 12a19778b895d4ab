#include "status/report.hpp"

#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "history/fields.hpp"
#include "records/records.hpp"
#include "status/slices.hpp"
#include "status/times.hpp"

namespace zarvo {
namespace {

// Milliseconds since the epoch as a local time, "2027-01-02 21:30:05".
void putLocalTime(Output& out, std::int64_t ms) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  tm local{};
  char text[64];
  if (localtime_r(&seconds, &local) == nullptr ||
      strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    putNumber(out, ms / 1000);
    return;
  }
  put(out, text);
}

// A history time as a local time in the plain form, as it stands (UTC)
// in the tab-separated one.
void putTime(Output& out, std::string_view time) {
  std::int64_t ms = 0;
  if (!out.tabs && parseHistoryTime(time, ms)) {
    putLocalTime(out, ms);
  } else {
    putBytes(out, time, 40);
  }
}

// Seconds as "1 h 02 min", "3 min 05 s" or "12 s".
void putDuration(Output& out, std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds >= 3600) {
    putNumber(out, seconds / 3600);
    put(out, " h ");
    if (seconds / 60 % 60 < 10) put(out, "0");
    putNumber(out, seconds / 60 % 60);
    put(out, " min");
  } else if (seconds >= 60) {
    putNumber(out, seconds / 60);
    put(out, " min ");
    if (seconds % 60 < 10) put(out, "0");
    putNumber(out, seconds % 60);
    put(out, " s");
  } else {
    putNumber(out, seconds);
    put(out, " s");
  }
}

// How a job ended, and in the plain form what an exit above 128 may mean:
// /bin/sh does not exec the command, so a command killed inside the job's
// shell is an exit of 128 + the signal's number, not a signal.
void putEnding(Output& out, std::string_view ending) {
  putBytes(out, ending, 200);
  if (out.tabs || ending.size() <= 5 || head(ending, 5) != "exit ") return;
  const std::string_view status = from(ending, 5);
  if (!isDigits(status) || status.size() > 3) return;
  const std::int64_t value = digitsValue(status);
  if (value <= 128 || value > 128 + 64) return;
  const char* name = sigabbrev_np(static_cast<int>(value - 128));
  if (name == nullptr) return;
  put(out, " (SIG");
  put(out, name);
  put(out, " inside the job?)");
}

std::string_view withoutPadding(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The queue file's line: its pending and done lines, counted into |count|,
// or what stands at its name instead.
void putQueue(Output& out, const MappedFile& queue, QueueCount& count) {
  putField(out, "queue");
  switch (queue.found) {
    case MappedFile::Found::kFile:
      countQueue(queue.fd, queue.size, count);
      if (out.tabs) {
        putNumber(out, count.pending);
        put(out, "\t");
        putNumber(out, count.done);
      } else {
        putNumber(out, count.pending);
        put(out, count.pending == 1 ? " line pending, " : " lines pending, ");
        putNumber(out, count.done);
        put(out, " done");
        if (queue.owner != geteuid()) {
          put(out, " (user ");
          putNumber(out, queue.owner);
          put(out, "'s file)");
        }
      }
      break;
    case MappedFile::Found::kAbsent:
      put(out, out.tabs ? "none" : "no zarvo_batch.lst here");
      break;
    case MappedFile::Found::kLink:
      put(out,
          out.tabs ? "link" : "zarvo_batch.lst is a symbolic link, not read (a runner ends with 44 on it)");
      break;
    case MappedFile::Found::kNotRegular:
      put(out, out.tabs ? "not-regular"
                        : "zarvo_batch.lst is not a regular file, not read (a runner ends with 44 on it)");
      break;
    case MappedFile::Found::kUnreadable:
      put(out, out.tabs ? "unreadable\t" : "zarvo_batch.lst not read: ");
      put(out, strerror(queue.error));
      break;
  }
  put(out, "\n");
}

// The runner's line: who holds the queue, and since when.
void putRunner(Output& out, const QueueHolder& holder, const HistorySummary& summary) {
  const bool held = holder.state == QueueHolder::State::kHeld;
  putField(out, "runner");
  if (out.tabs) {
    put(out, held ? "held\t" : holder.state == QueueHolder::State::kFree ? "none\t" : "unknown\t");
    putHolder(out, holder);
    put(out, holder.claimed ? "\tclaimed" : "\tsystem");
  } else if (held) {
    put(out, holder.claimed ? "the lock is held; the lock file names process " : "process ");
    putHolder(out, holder);
    if (!holder.claimed) put(out, " holds the queue");
    if (!summary.holderStart.empty()) {
      put(out, ", since ");
      putTime(out, parseHistoryLine(summary.holderStart.text()).time);
    }
  } else if (holder.state == QueueHolder::State::kFree) {
    put(out, "none holds the queue");
  } else {
    put(out, "not known: this system lists no locks, and there is no lock file");
  }
  put(out, "\n");
}

// The job's process, as the lock file's claim names it while that very
// process runs: the holder's own job, or one a stopped runner left running,
// which a runner waits for before its next line.
void putJob(Output& out, const QueueHolder& holder, std::int64_t nowMs) {
  if (!holder.jobRuns) return;
  const JobProcess& job = holder.job;
  const bool holders = holder.state == QueueHolder::State::kHeld && job.runner == holder.pid;
  putField(out, "job");
  if (out.tabs) {
    putNumber(out, job.pid);
    put(out, "\t");
    char since[40];
    TextBuffer time{since};
    appendUtcTime(time, timespec{static_cast<time_t>(job.startedMs / 1000),
                                 static_cast<long>(job.startedMs % 1000) * 1000000L});
    put(out, std::string_view(since, time.used));
    put(out, "\t");
    putNumber(out, job.runner);
    put(out, holders ? "\tholder\n" : "\tstopped\n");
    return;
  }
  put(out, "process ");
  putNumber(out, job.pid);
  if (!holders) {
    put(out, ", left running by a stopped runner (process ");
    putNumber(out, job.runner);
    put(out, ")");
  }
  put(out, ", since ");
  putLocalTime(out, job.startedMs);
  put(out, " (");
  putDuration(out, (nowMs - job.startedMs) / 1000);
  put(out, "), line ");
  putNumber(out, job.line);
  put(out, holders ? "; stop it with kill " : "; a runner runs no line before it ends; stop it with kill ");
  putNumber(out, job.pid);
  put(out, "\n");
}

// What becomes of a job start whose runner is gone: the next runner to
// take the queue writes its end, unknown; where the lock file names a job
// of a stopped runner that still runs, that runner first waits for the job
// to end (warning 71), and where that job is the start's own, it has not
// ended at all.
void putWhatBecomesOfIt(Output& out, const HistoryLine& start, const QueueHolder& holder) {
  put(out, "\n  its runner is gone without writing its end");
  if (!holder.jobRuns) {
    put(out, "; the next runner to start writes it, unknown");
    return;
  }
  // Its own where the line is the same and the job began after the start
  // was written, just before the job's shell started.
  std::int64_t startMs = 0;
  const bool its = isDigits(start.number) && digitsValue(start.number) == holder.job.line &&
                   parseHistoryTime(start.time, startMs) && holder.job.startedMs >= startMs;
  put(out, its ? ", and its job still runs (process " : "; a stopped runner's job still runs (process ");
  putNumber(out, holder.job.pid);
  put(out, its ? "): the next runner to start waits for it to end, then writes its end, unknown"
               : "): the next runner to start waits for it to end, then writes this end, unknown");
}

// The job the history has started and not ended: running, or left by a
// runner that is gone.
void putOpenStart(Output& out, const HeldLine& line, const QueueHolder& holder, std::int64_t nowMs) {
  const bool held = holder.state == QueueHolder::State::kHeld;
  const HistoryLine start = parseHistoryLine(line.text());
  putField(out, held ? "running" : "left");
  if (out.tabs) {
    putBytes(out, start.number);
    put(out, "\t");
    putBytes(out, start.time);
    put(out, "\t");
    putLastField(out, line, start.last);
  } else {
    put(out, "line ");
    putBytes(out, start.number, 20);
    put(out, held ? ", since " : ", started ");
    putTime(out, start.time);
    std::int64_t ms = 0;
    if (held && parseHistoryTime(start.time, ms)) {
      put(out, " (");
      putDuration(out, (nowMs - ms) / 1000);
      put(out, ")");
    }
    put(out, ": ");
    putLastField(out, line, start.last, 120);
    if (!held) putWhatBecomesOfIt(out, start, holder);
  }
  put(out, "\n");
}

// Without a history the last line marked done is the one the runner took
// last: running now, or just ended. Where the lock's record names the job
// running that line, it is no guess, and since when is the job's start.
void putLastMarked(Output& out, const QueueCount& count, const QueueHolder& holder, std::int64_t nowMs) {
  putField(out, "running");
  // The line without its mark, and without the blanks that pad a record
  // (a line longer than what is held has none).
  const HeldLine& line = count.lastDone;
  const std::string_view text = line.whole() ? withoutPadding(from(line.text(), 2)) : from(line.text(), 2);
  if (out.tabs) {
    putNumber(out, count.lastDoneLine);
    put(out, "\t-\t");
    putLastField(out, line, text);
  } else if (holder.jobRuns && holder.job.line == count.lastDoneLine) {
    put(out, "line ");
    putNumber(out, count.lastDoneLine);
    put(out, ", since ");
    putLocalTime(out, holder.job.startedMs);
    put(out, " (");
    putDuration(out, (nowMs - holder.job.startedMs) / 1000);
    put(out, "): ");
    putLastField(out, line, text, 120);
  } else {
    put(out, "probably line ");
    putNumber(out, count.lastDoneLine);
    put(out, " (the last marked done; since when is not known without a history): ");
    putLastField(out, line, text, 120);
  }
  put(out, "\n");
}

// The last jobs that ended, and the lines of the history left out.
void putEndedJobs(Output& out, const HistorySummary& summary) {
  if (!out.tabs) {
    if (summary.endedCount == 0) {
      put(out, "ended: no job yet\n");
    } else {
      put(out, "ended (the last ");
      putNumber(out, summary.endedCount);
      put(out, summary.endedCount == 1 ? " job, local time):\n" : " jobs, local time):\n");
    }
  }
  for (int i = 0; i < summary.endedCount; ++i) putJobEnd(out, summary.ended[i]);
  if (summary.skipped > 0 && !out.tabs) {
    put(out, "  (");
    putNumber(out, summary.skipped);
    put(out, summary.skipped == 1 ? " line of the history is" : " lines of the history are");
    put(out, " not of its form and left out)\n");
  }
}

}  // namespace

void putHolder(Output& out, const QueueHolder& holder) {
  if (holder.pid > 0) {
    putNumber(out, holder.pid);
  } else {
    put(out, out.tabs ? "-" : "(not known)");
  }
  if (out.tabs) {
    put(out, "\t");
    putBytes(out, holder.host[0] != '\0' ? std::string_view(holder.host) : "-", 255);
  } else if (holder.host[0] != '\0') {
    put(out, " on host ");
    putBytes(out, holder.host, 255);
  }
}

void putJobEnd(Output& out, const HeldLine& line) {
  const HistoryLine fields = parseHistoryLine(line.text());
  if (out.tabs) {
    put(out, "ended\t");
    putBytes(out, fields.time);
    put(out, "\t");
    putBytes(out, fields.number);
    put(out, "\t");
    putBytes(out, fields.ending);
    put(out, "\t");
    putBytes(out, fields.seconds);
    put(out, "\t");
    putLastField(out, line, fields.last);
    put(out, "\n");
    return;
  }
  put(out, "  ");
  putTime(out, fields.time);
  put(out, "  line ");
  putBytes(out, fields.number, 20);
  put(out, "  ");
  putEnding(out, fields.ending);
  if (fields.seconds != "-") {
    put(out, "  ");
    putBytes(out, fields.seconds, 20);
    put(out, " s");
  }
  put(out, "  ");
  putLastField(out, line, fields.last, 120);
  put(out, "\n");
}

void putHistoryNote(Output& out, const MappedFile& history) {
  const char* what = nullptr;
  switch (history.found) {
    case MappedFile::Found::kFile:
      if (history.owner == geteuid()) return;
      putField(out, "history");
      if (out.tabs) {
        put(out, "other-user\t");
        putNumber(out, history.owner);
      } else {
        put(out, "user ");
        putNumber(out, history.owner);
        put(out, "'s file, not yours: what it says is that user's word");
      }
      put(out, "\n");
      return;
    case MappedFile::Found::kAbsent:
      what = out.tabs ? "none" : "none (touch zarvo_batch.history to keep one): how jobs ended is not known";
      break;
    case MappedFile::Found::kLink:
      what = out.tabs ? "link" : "a symbolic link, not read";
      break;
    case MappedFile::Found::kNotRegular:
      what = out.tabs ? "not-regular" : "not a regular file, not read";
      break;
    case MappedFile::Found::kUnreadable:
      putField(out, "history");
      put(out, out.tabs ? "unreadable\t" : "not read: ");
      put(out, strerror(history.error));
      put(out, "\n");
      return;
  }
  putField(out, "history");
  put(out, what);
  put(out, "\n");
}

void putReport(Output& out, const MappedFile& queue, const QueueHolder& holder, const MappedFile& history,
               const HistorySummary& summary, std::int64_t nowMs) {
  QueueCount count;
  putQueue(out, queue, count);
  putRunner(out, holder, summary);
  putJob(out, holder, nowMs);
  const bool held = holder.state == QueueHolder::State::kHeld;
  const bool withHistory = history.found == MappedFile::Found::kFile;
  if (withHistory && !summary.openStart.empty()) {
    putOpenStart(out, summary.openStart, holder, nowMs);
  } else if (held && !withHistory && count.lastDoneLine > 0) {
    putLastMarked(out, count, holder, nowMs);
  }
  putHistoryNote(out, history);
  if (withHistory) putEndedJobs(out, summary);
}

}  // namespace zarvo
