#include "status/report.hpp"

#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "history/fields.hpp"
#include "records/records.hpp"
#include "text/text.hpp"

namespace zarvo {
namespace {

// Views made by hand, not by substr, whose range check would link the C++
// library's exceptions into the program.
std::string_view head(std::string_view text, std::size_t n) {
  return std::string_view(text.data(), n < text.size() ? n : text.size());
}
std::string_view from(std::string_view text, std::size_t n) {
  return n < text.size() ? std::string_view(text.data() + n, text.size() - n) : std::string_view();
}

bool isDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::int64_t digitsValue(std::string_view text) {
  std::int64_t value = 0;
  for (const char c : text) value = value * 10 + (c - '0');
  return value;
}

// Days since 1970-01-01 of a civil date.
std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// The field of |text| from |at|, |width| digits long; false when it is not.
bool digitsAt(std::string_view text, std::size_t at, std::size_t width, std::int64_t& value) {
  if (at + width > text.size()) return false;
  const std::string_view field(text.data() + at, width);
  if (!isDigits(field)) return false;
  value = digitsValue(field);
  return true;
}

// A local time of day and date as seconds on a clock that never goes back
// nor jumps, for comparing the times a local clock shows.
std::int64_t wallSeconds(const tm& t) {
  return ((daysFromCivil(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday) * 24 + t.tm_hour) * 60 + t.tm_min) * 60 +
         t.tm_sec;
}

std::int64_t wallSecondsAt(time_t moment) {
  tm local{};
  return localtime_r(&moment, &local) != nullptr ? wallSeconds(local) : INT64_MIN;
}

// The first moment at which the local clock shows |wanted| or a later time:
// where the clocks go back over it, the first of the two moments it is
// shown; where they jump ahead over it, the moment of the jump. A "since"
// then leaves out no job that ended at or after that time by the clock.
// mktime takes the one or the other as the zone's rules of the moment have
// it, and a time in a jump to past the jump's end.
bool firstLocalMoment(const tm& wanted, time_t& moment) {
  const std::int64_t want = wallSeconds(wanted);
  bool exact = false;
  bool any = false;
  time_t low = 0;
  time_t high = 0;
  for (const int dst : {-1, 0, 1}) {
    tm each = wanted;
    each.tm_isdst = dst;
    const time_t t = mktime(&each);
    if (t == static_cast<time_t>(-1)) continue;
    if (wallSecondsAt(t) == want && (!exact || t < moment)) {
      moment = t;
      exact = true;
    }
    low = any && low < t ? low : t;
    high = any && high > t ? high : t;
    any = true;
  }
  if (exact) return true;
  if (!any) return false;
  // In a jump: the first moment past it, between the two readings of it.
  if (wallSecondsAt(low) >= want || wallSecondsAt(high) < want) {
    moment = wallSecondsAt(low) >= want ? low : high;
    return true;
  }
  while (high - low > 1) {
    const time_t middle = low + (high - low) / 2;
    (wallSecondsAt(middle) >= want ? high : low) = middle;
  }
  moment = high;
  return true;
}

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

void putField(Output& out, std::string_view name) {
  put(out, name);
  put(out, out.tabs ? "\t" : ": ");
}

std::string_view lineAt(std::string_view bytes, std::size_t begin, std::size_t& next) {
  const void* feed = std::memchr(bytes.data() + begin, '\n', bytes.size() - begin);
  const std::size_t end = feed == nullptr
                              ? bytes.size()
                              : static_cast<std::size_t>(static_cast<const char*>(feed) - bytes.data());
  next = end + 1;
  return std::string_view(bytes.data() + begin, end - begin);
}

// The pending and done lines of a queue file, and the last line marked done.
struct QueueCount {
  std::int64_t pending = 0;
  std::int64_t done = 0;
  std::int64_t lastDoneLine = 0;
  std::string_view lastDone;
};

QueueCount countQueue(std::string_view bytes) {
  QueueCount count;
  std::int64_t number = 0;
  for (std::size_t at = 0, next = 0; at < bytes.size(); at = next) {
    const std::string_view line = lineAt(bytes, at, next);
    ++number;
    if (line.size() >= 2 && markedDone(line.data())) {
      ++count.done;
      count.lastDoneLine = number;
      count.lastDone = from(line, 2);
    } else {
      ++count.pending;
    }
  }
  return count;
}

std::string_view withoutPadding(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

void put(Output& out, std::string_view text) {
  while (!text.empty()) {
    if (out.used == sizeof out.block) flush(out);
    const std::size_t room = sizeof out.block - out.used;
    const std::size_t n = text.size() < room ? text.size() : room;
    std::memcpy(out.block + out.used, text.data(), n);
    out.used += n;
    text.remove_prefix(n);
  }
}

void putNumber(Output& out, std::int64_t value) {
  char digits[24];
  TextBuffer number{digits};
  appendDecimal(number, value);
  put(out, std::string_view(digits, number.used));
}

void putBytes(Output& out, std::string_view bytes, std::size_t limit) {
  const bool raw = out.tabs && !out.terminal;
  if (raw) {
    put(out, bytes);
    return;
  }
  const bool cut = bytes.size() > limit;
  if (cut) bytes = head(bytes, limit);
  // In pieces, through the text layer, which shows what would act on a
  // terminal as "?".
  while (!bytes.empty()) {
    char shown[512];
    TextBuffer piece{shown};
    const std::string_view part = head(bytes, sizeof shown);
    appendHarmless(piece, part);
    put(out, std::string_view(shown, piece.used));
    bytes.remove_prefix(part.size());
  }
  if (cut) put(out, "...");
}

void flush(Output& out) {
  if (out.used > 0) {
    const int error = writeWhole(STDOUT_FILENO, out.block, out.used);
    if (out.error == 0) out.error = error;
  }
  out.used = 0;
}

bool parseHistoryTime(std::string_view text, std::int64_t& ms) {
  std::int64_t year, month, day, hour, minute, second, milli;
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.' || text[23] != 'Z') {
    return false;
  }
  if (!digitsAt(text, 0, 4, year) || !digitsAt(text, 5, 2, month) || !digitsAt(text, 8, 2, day) ||
      !digitsAt(text, 11, 2, hour) || !digitsAt(text, 14, 2, minute) || !digitsAt(text, 17, 2, second) ||
      !digitsAt(text, 20, 3, milli)) {
    return false;
  }
  ms = ((daysFromCivil(year, month, day) * 24 + hour) * 60 + minute) * 60000 + second * 1000 + milli;
  return true;
}

bool parseSince(std::string_view text, std::int64_t nowMs, std::int64_t& ms) {
  if (text.size() >= 2 && isDigits(head(text, text.size() - 1))) {
    const std::int64_t count = digitsValue(head(text, text.size() - 1));
    const char unit = text.back();
    const std::int64_t scale = unit == 'm' ? 60000 : unit == 'h' ? 3600000 : unit == 'd' ? 86400000 : 0;
    if (scale == 0 || text.size() > 10) return false;
    ms = nowMs - count * scale;
    return true;
  }
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::size_t at = 0;
  tm local{};
  const time_t now = static_cast<time_t>(nowMs / 1000);
  localtime_r(&now, &local);
  if (text.size() >= 10 && text[4] == '-' && text[7] == '-') {
    if (!digitsAt(text, 0, 4, year) || !digitsAt(text, 5, 2, month) || !digitsAt(text, 8, 2, day))
      return false;
    at = 10;
    if (at < text.size()) {
      // A separator goes before a time only.
      if ((text[at] != ' ' && text[at] != 'T') || at + 1 == text.size()) return false;
      ++at;
    }
  } else if (text.empty()) {
    return false;
  } else {
    year = local.tm_year + 1900;
    month = local.tm_mon + 1;
    day = local.tm_mday;
  }
  bool utc = false;
  if (at < text.size()) {
    if (!digitsAt(text, at, 2, hour) || at + 2 >= text.size() || text[at + 2] != ':' ||
        !digitsAt(text, at + 3, 2, minute)) {
      return false;
    }
    at += 5;
    if (at < text.size() && text[at] == ':') {
      if (!digitsAt(text, at + 1, 2, second)) return false;
      at += 3;
    }
    if (at < text.size() && text[at] == 'Z') {
      utc = true;
      ++at;
    }
    if (at != text.size()) return false;
  }
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60) return false;
  // A day past its month's end is no date, though mktime would make one of
  // it in the next month.
  if (day > daysFromCivil(month == 12 ? year + 1 : year, month == 12 ? 1 : month + 1, 1) -
                daysFromCivil(year, month, 1)) {
    return false;
  }
  if (utc) {
    ms = ((daysFromCivil(year, month, day) * 24 + hour) * 60 + minute) * 60000 + second * 1000;
    return true;
  }
  tm wanted{};
  wanted.tm_year = static_cast<int>(year - 1900);
  wanted.tm_mon = static_cast<int>(month - 1);
  wanted.tm_mday = static_cast<int>(day);
  wanted.tm_hour = static_cast<int>(hour);
  wanted.tm_min = static_cast<int>(minute);
  wanted.tm_sec = static_cast<int>(second);
  time_t seconds = 0;
  if (!firstLocalMoment(wanted, seconds)) return false;
  ms = static_cast<std::int64_t>(seconds) * 1000;
  return true;
}

HistorySummary readHistory(std::string_view bytes, const Query& query, Output& out) {
  HistorySummary summary;
  char pid[24];
  TextBuffer pidText{pid};
  if (query.holderPid > 0) appendDecimal(pidText, query.holderPid);
  const std::string_view holder(pid, pidText.used);
  int nextEnded = 0;
  for (std::size_t at = 0, next = 0; at < bytes.size(); at = next) {
    const std::string_view line = lineAt(bytes, at, next);
    // A last line without its line feed is one being written, or cut off.
    if (next > bytes.size()) break;
    const HistoryLine fields = parseHistoryLine(line);
    if (fields.kind == "job-end") {
      summary.openStart = {};
      summary.ended[nextEnded] = line;
      nextEnded = (nextEnded + 1) % HistorySummary::kLastShown;
      if (summary.endedCount < HistorySummary::kLastShown) ++summary.endedCount;
      if (query.failedOnly && fields.ending != "exit 0") {
        std::int64_t ms = 0;
        if (query.sinceMs == INT64_MIN || (parseHistoryTime(fields.time, ms) && ms >= query.sinceMs)) {
          ++summary.failed;
          putJobEnd(out, line);
        }
      }
    } else if (fields.kind == "job-start") {
      summary.openStart = line;
    } else if (fields.kind == "run-start") {
      if (!holder.empty() && fields.number == holder && fields.last == query.holderHost) {
        std::int64_t ms = 0;
        const bool after =
            at >= query.holderFrom || (query.holderSinceMs != INT64_MAX &&
                                       parseHistoryTime(fields.time, ms) && ms >= query.holderSinceMs);
        // One that is not surely the holder's is no start of its run; nor
        // is an end after it.
        summary.holderStart = after ? line : std::string_view();
        summary.holderEnd = {};
        summary.holderUntold = !after;
      }
    } else if (fields.kind == "run-end") {
      if (!holder.empty() && fields.number == holder && fields.last == query.holderHost &&
          !summary.holderStart.empty())
        summary.holderEnd = line;
    } else {
      ++summary.skipped;
    }
  }
  // Oldest first.
  if (summary.endedCount == HistorySummary::kLastShown && nextEnded != 0) {
    std::string_view ordered[HistorySummary::kLastShown];
    for (int i = 0; i < HistorySummary::kLastShown; ++i) {
      ordered[i] = summary.ended[(nextEnded + i) % HistorySummary::kLastShown];
    }
    for (int i = 0; i < HistorySummary::kLastShown; ++i) summary.ended[i] = ordered[i];
  }
  return summary;
}

void putJobEnd(Output& out, std::string_view line) {
  const HistoryLine fields = parseHistoryLine(line);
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
    putBytes(out, fields.last);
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
  putBytes(out, fields.last, 120);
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
  // The queue file.
  putField(out, "queue");
  QueueCount count;
  switch (queue.found) {
    case MappedFile::Found::kFile:
      count = countQueue(queue.bytes);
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

  // The runner.
  const bool held = holder.state == QueueHolder::State::kHeld;
  putField(out, "runner");
  if (out.tabs) {
    put(out, held ? "held\t" : holder.state == QueueHolder::State::kFree ? "none\t" : "unknown\t");
    if (holder.pid > 0) {
      putNumber(out, holder.pid);
    } else {
      put(out, "-");
    }
    put(out, "\t");
    putBytes(out, holder.host[0] != '\0' ? std::string_view(holder.host) : "-", 255);
    put(out, holder.claimed ? "\tclaimed" : "\tsystem");
  } else if (held) {
    put(out, holder.claimed ? "the lock is held; the lock file names process " : "process ");
    if (holder.pid > 0) {
      putNumber(out, holder.pid);
    } else {
      put(out, "(not known)");
    }
    if (holder.host[0] != '\0') {
      put(out, " on host ");
      putBytes(out, holder.host, 255);
    }
    if (!holder.claimed) put(out, " holds the queue");
    if (!summary.holderStart.empty()) {
      put(out, ", since ");
      putTime(out, parseHistoryLine(summary.holderStart).time);
    }
  } else if (holder.state == QueueHolder::State::kFree) {
    put(out, "none holds the queue");
  } else {
    put(out, "not known: this system lists no locks, and there is no lock file");
  }
  put(out, "\n");

  // The job running now.
  const bool withHistory = history.found == MappedFile::Found::kFile;
  if (withHistory && !summary.openStart.empty()) {
    const HistoryLine start = parseHistoryLine(summary.openStart);
    putField(out, held ? "running" : "left");
    if (out.tabs) {
      putBytes(out, start.number);
      put(out, "\t");
      putBytes(out, start.time);
      put(out, "\t");
      putBytes(out, start.last);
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
      putBytes(out, start.last, 120);
      if (!held)
        put(out,
            "\n  its runner is gone without writing its end; the next runner to start writes it, unknown");
    }
    put(out, "\n");
  } else if (held && !withHistory && count.lastDoneLine > 0) {
    // Without a history the last line marked done is the one the runner
    // took last: running now, or just ended.
    putField(out, "running");
    if (out.tabs) {
      putNumber(out, count.lastDoneLine);
      put(out, "\t-\t");
      putBytes(out, withoutPadding(count.lastDone));
    } else {
      put(out, "probably line ");
      putNumber(out, count.lastDoneLine);
      put(out, " (the last marked done; since when is not known without a history): ");
      putBytes(out, withoutPadding(count.lastDone), 120);
    }
    put(out, "\n");
  }

  putHistoryNote(out, history);
  if (!withHistory) return;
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

}  // namespace zarvo
