#include "status/history_reader.hpp"

#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "history/fields.hpp"
#include "records/records.hpp"
#include "status/report.hpp"
#include "status/slices.hpp"
#include "status/times.hpp"
#include "text/text.hpp"

namespace zarvo {
namespace {

// The window the history is read through, the most of it held at once.
constexpr std::size_t kWindow = 64 * 1024;
char gWindow[kWindow];
// Where the rest of a long line is read to, while the window holds the
// part of the file being read.
char gRest[16 * 1024];

// Reads |n| bytes at |at| of |fd| into |to|; fewer where the file ends
// sooner (cut short while it is read), 0 on an error.
std::size_t readAt(int fd, char* to, std::size_t n, std::uint64_t at) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = pread(fd, to + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// Whether the bytes from |from| up to |to| are all a hole of the file, which
// reads as zeros and so holds no line feed: a sparse file's gigabytes are
// passed over without being read.
bool isHole(int fd, std::uint64_t from, std::uint64_t to) {
  const off_t data = lseek(fd, static_cast<off_t>(from), SEEK_DATA);
  if (data < 0) return errno == ENXIO;
  return static_cast<std::uint64_t>(data) >= to;
}

// Adds |n| bytes to |line|, of which it keeps what room it has: the bytes
// at |bytes|, or zeros for a hole (|bytes| null).
void addToLine(HeldLine& line, const char* bytes, std::uint64_t n) {
  const std::size_t room = HeldLine::kHeldBytes - line.held;
  const std::size_t kept = n < room ? static_cast<std::size_t>(n) : room;
  if (bytes != nullptr) {
    std::memcpy(line.bytes + line.held, bytes, kept);
  } else {
    std::memset(line.bytes + line.held, 0, kept);
  }
  line.held += kept;
  line.length += n;
}

// Calls |each| with every line of the first |size| bytes of |fd| that a line
// feed ends, first to last, until it returns false.
template <typename Each>
void eachLine(int fd, std::uint64_t size, Each each) {
  HeldLine line;
  line.fd = fd;
  for (std::uint64_t pos = 0; pos < size;) {
    const std::size_t want = size - pos < kWindow ? static_cast<std::size_t>(size - pos) : kWindow;
    if (isHole(fd, pos, pos + want)) {
      addToLine(line, nullptr, want);
      pos += want;
      continue;
    }
    const std::size_t n = readAt(fd, gWindow, want, pos);
    for (std::size_t cursor = 0; cursor < n;) {
      const void* feed = std::memchr(gWindow + cursor, '\n', n - cursor);
      const std::size_t end =
          feed == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(feed) - gWindow);
      addToLine(line, gWindow + cursor, end - cursor);
      if (feed == nullptr) break;
      if (!each(static_cast<const HeldLine&>(line))) return;
      cursor = end + 1;
      line.at = pos + cursor;
      line.length = 0;
      line.held = 0;
    }
    if (n < want) return;  // cut short meanwhile
    pos += n;
  }
}

// The line from |begin| to |end| of |fd|, its first bytes taken from the
// window (which holds the file's bytes from |windowAt|, |windowUsed| of
// them) where they are there, else read.
void holdLine(HeldLine& line, int fd, std::uint64_t begin, std::uint64_t end, std::uint64_t windowAt,
              std::size_t windowUsed) {
  line.fd = fd;
  line.at = begin;
  line.length = end - begin;
  line.held =
      line.length < HeldLine::kHeldBytes ? static_cast<std::size_t>(line.length) : HeldLine::kHeldBytes;
  if (begin >= windowAt && begin + line.held <= windowAt + windowUsed) {
    std::memcpy(line.bytes, gWindow + (begin - windowAt), line.held);
  } else {
    line.held = readAt(fd, line.bytes, line.held, begin);
  }
}

// Calls |each| with every line of the first |size| bytes of |fd| that a line
// feed ends, last to first, until it returns false.
template <typename Each>
void eachLineBack(int fd, std::uint64_t size, Each each) {
  HeldLine line;
  bool feedFound = false;
  std::uint64_t lineEnd = 0;  // the line feed that ends the line before the one found last
  for (std::uint64_t pos = size; pos > 0;) {
    const std::size_t want = pos < kWindow ? static_cast<std::size_t>(pos) : kWindow;
    const std::uint64_t start = pos - want;
    pos = start;
    if (isHole(fd, start, start + want)) continue;
    if (readAt(fd, gWindow, want, start) < want) return;  // cut short meanwhile
    for (std::size_t i = want; i > 0;) {
      const void* feed = memrchr(gWindow, '\n', i);
      if (feed == nullptr) break;
      const std::size_t f = static_cast<std::size_t>(static_cast<const char*>(feed) - gWindow);
      if (feedFound) {
        holdLine(line, fd, start + f + 1, lineEnd, start, want);
        if (!each(static_cast<const HeldLine&>(line))) return;
      }
      feedFound = true;
      lineEnd = start + f;
      i = f;
    }
  }
  if (feedFound) {
    holdLine(line, fd, 0, lineEnd, 0, 0);
    each(static_cast<const HeldLine&>(line));
  }
}

// The reading from the end back: what it found so far.
struct Reading {
  const Query& query;
  std::string_view holder;  // the holder's process ID as the history writes it
  HistorySummary& summary;
  int endedBack = 0;        // job ends found, newest first, at the end of summary.ended
  bool jobSeen = false;     // a job line was found: the last one decides the open start
  bool holderDone = false;  // the holder's last run start was found, or none is looked for
  HeldLine holderEnd;       // the holder's last run end, found before its start
};

bool ofHolder(const Reading& reading, const HeldLine& line, const HistoryLine& fields) {
  return !reading.holder.empty() && line.whole() && fields.number == reading.holder &&
         fields.last == reading.query.holderHost;
}

// A run start of the holder's process ID and host: the last one, which
// is its run's only where it was surely written since the holder started.
void readHolderStart(Reading& reading, const HeldLine& line, const HistoryLine& fields) {
  const Query& query = reading.query;
  std::int64_t ms = 0;
  const bool after =
      line.at >= query.holderFrom ||
      (query.holderSinceMs != INT64_MAX && parseHistoryTime(fields.time, ms) && ms >= query.holderSinceMs);
  // One that is not surely the holder's is no start of its run; nor is an
  // end after it.
  HistorySummary& summary = reading.summary;
  if (after) {
    summary.holderStart = line;
    summary.holderEnd = reading.holderEnd;
  }
  summary.holderUntold = !after;
  reading.holderDone = true;
}

// One line, read from the end back; whether more lines are needed.
bool readLineBack(Reading& reading, const HeldLine& line) {
  const HistoryLine fields = parseHistoryLine(line.text());
  HistorySummary& summary = reading.summary;
  if (fields.kind == "job-end") {
    if (reading.endedBack < HistorySummary::kLastShown) {
      summary.ended[HistorySummary::kLastShown - 1 - reading.endedBack++] = line;
    }
    reading.jobSeen = true;
  } else if (fields.kind == "job-start") {
    if (!reading.jobSeen) summary.openStart = line;
    reading.jobSeen = true;
  } else if (fields.kind == "run-start") {
    if (!reading.holderDone && ofHolder(reading, line, fields)) readHolderStart(reading, line, fields);
  } else if (fields.kind == "run-end") {
    if (!reading.holderDone && reading.holderEnd.empty() && ofHolder(reading, line, fields))
      reading.holderEnd = line;
  } else {
    ++summary.skipped;
  }
  const bool jobsDone =
      !reading.query.lastJobs || (reading.jobSeen && reading.endedBack == HistorySummary::kLastShown);
  return !(jobsDone && reading.holderDone);
}

// The last job ends, found newest first at the end of the table: moved to
// its start, oldest first.
void orderEnded(Reading& reading) {
  HistorySummary& summary = reading.summary;
  summary.endedCount = reading.endedBack;
  const int first = HistorySummary::kLastShown - reading.endedBack;
  if (first == 0) return;
  for (int i = 0; i < reading.endedBack; ++i) summary.ended[i] = summary.ended[first + i];
}

// --failed: each job end other than "exit 0" since the time asked, in order.
void listFailed(int fd, std::uint64_t size, const Query& query, Output& out, HistorySummary& summary) {
  eachLine(fd, size, [&](const HeldLine& line) {
    const HistoryLine fields = parseHistoryLine(line.text());
    if (fields.kind != "job-end" || fields.ending == "exit 0") return true;
    std::int64_t ms = 0;
    if (query.sinceMs == INT64_MIN || (parseHistoryTime(fields.time, ms) && ms >= query.sinceMs)) {
      ++summary.failed;
      putJobEnd(out, line);
    }
    return true;
  });
}

}  // namespace

void putLastField(Output& out, const HeldLine& line, std::string_view field, std::size_t limit) {
  if (line.whole() || limit != SIZE_MAX) {
    putBytes(out, field, limit);
    if (!line.whole() && field.size() <= limit) put(out, "...");
    return;
  }
  putBytes(out, field);
  // The rest of a long line, through the window, piece by piece.
  for (std::uint64_t at = line.at + line.held, end = line.at + line.length; at < end;) {
    const std::size_t want = end - at < sizeof gRest ? static_cast<std::size_t>(end - at) : sizeof gRest;
    const std::size_t n = readAt(line.fd, gRest, want, at);
    putBytes(out, std::string_view(gRest, n));
    if (n < want) return;
    at += n;
  }
}

void countQueue(int fd, std::uint64_t size, QueueCount& count) {
  // Of each line only its first two bytes, the mark, are looked at, and no
  // byte of it is copied: the last line marked done is read again once, at
  // the end, from where it stands. A mark that a window's end cuts is
  // gathered across it.
  std::uint64_t lineAt = 0;
  char mark[2];
  std::size_t marked = 0;
  std::uint64_t lastAt = 0;
  std::uint64_t lastLength = 0;
  // Counted in locals, which no call in the loop may change.
  std::int64_t lines = 0;
  std::int64_t doneLines = 0;
  std::int64_t lastDoneLine = 0;
  const auto lineEnds = [&](std::uint64_t end, bool done) {
    ++lines;
    if (done) {
      ++doneLines;
      lastDoneLine = lines;
      lastAt = lineAt;
      lastLength = end - lineAt;
    }
    lineAt = end + 1;
    marked = 0;
  };
  std::uint64_t pos = 0;
  while (pos < size) {
    const std::size_t want = size - pos < kWindow ? static_cast<std::size_t>(size - pos) : kWindow;
    if (isHole(fd, pos, pos + want)) {
      // Zeros, and no line feed, up to the next bytes written: a hole of
      // terabytes is passed over in one step, not a window at a time.
      const off_t data = lseek(fd, static_cast<off_t>(pos + want), SEEK_DATA);
      const std::uint64_t next =
          data < 0 || static_cast<std::uint64_t>(data) > size ? size : static_cast<std::uint64_t>(data);
      for (std::size_t i = 0; marked < 2 && i < 2; ++i) mark[marked++] = '\0';
      pos = next;
      continue;
    }
    const std::size_t n = readAt(fd, gWindow, want, pos);
    for (std::size_t cursor = 0; cursor < n;) {
      const char* line = gWindow + cursor;
      const void* feed = std::memchr(line, '\n', n - cursor);
      const std::size_t end =
          feed == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(feed) - gWindow);
      // A line feed among the mark's bytes ends the line before it is marked.
      bool done = false;
      if (marked == 0 && end - cursor >= 2) {
        done = markedDone(line);
      } else {
        for (std::size_t i = cursor; marked < 2 && i < end; ++i) mark[marked++] = gWindow[i];
        done = marked == 2 && markedDone(mark);
      }
      if (feed == nullptr) {
        // The line goes on in the next window, its mark gathered so far.
        if (marked == 0 && end - cursor >= 2) mark[0] = line[0], mark[1] = line[1], marked = 2;
        break;
      }
      lineEnds(pos + end, done);
      cursor = end + 1;
    }
    pos += n;
    if (n < want) break;  // cut short meanwhile: counted as far as it goes
  }
  // A last line without its line feed is a line too.
  if (pos > lineAt) lineEnds(pos, marked == 2 && markedDone(mark));
  count.done = doneLines;
  count.pending = lines - doneLines;
  count.lastDoneLine = lastDoneLine;
  if (lastDoneLine > 0) holdLine(count.lastDone, fd, lastAt, lastAt + lastLength, 0, 0);
}

void readHistory(int fd, std::uint64_t size, const Query& query, Output& out, HistorySummary& summary) {
  if (query.failedOnly) {
    listFailed(fd, size, query, out, summary);
    return;
  }
  char pid[24];
  TextBuffer pidText{pid};
  if (query.holderPid > 0) appendDecimal(pidText, query.holderPid);
  Reading reading{query, std::string_view(pid, pidText.used), summary, 0, false, false, {}};
  reading.holderDone = reading.holder.empty();
  eachLineBack(fd, size, [&](const HeldLine& line) { return readLineBack(reading, line); });
  orderEnded(reading);
}

}  // namespace zarvo
