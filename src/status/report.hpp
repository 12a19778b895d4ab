#pragma once
// What zarvo_status says of a queue's directory: the queue file, the lock's
// holder and the history, read without writing any of them, put into plain
// text for people or tab-separated lines for scripts.

#include <cstdint>
#include <string_view>

#include "lock/holder.hpp"
#include "status/files.hpp"

namespace zarvo {

inline constexpr char kQueueFileName[] = "zarvo_batch.lst";
inline constexpr char kLockFileName[] = "zarvo_batch.lock";
inline constexpr char kHistoryFileName[] = "zarvo_batch.history";

/// Standard output, composed in a block and written whole.
struct Output {
  bool tabs = false;      // the tab-separated form
  bool terminal = false;  // standard output is a terminal: no byte of a file goes to it as it is
  char block[64 * 1024];
  std::size_t used = 0;
  int error = 0;  // the first write that failed, which the exit status says
};
void put(Output& out, std::string_view text);
void putNumber(Output& out, std::int64_t value);
/// Bytes of a file, which anyone who could write it chose: each byte that
/// would act on a terminal shows as '?' (always in the plain form, and in
/// the tab-separated one on a terminal), and at most |limit| of them go,
/// "..." after a cut.
void putBytes(Output& out, std::string_view bytes, std::size_t limit = SIZE_MAX);
void flush(Output& out);

/// A history time, "2026-12-20T15:19:03.123Z", as milliseconds since the
/// epoch; false when |text| is not one.
bool parseHistoryTime(std::string_view text, std::int64_t& ms);

/// A time given to --since, in local time ("2027-01-02", "2027-01-02
/// 21:30", "2027-01-02T21:30:05", "21:30" today), in UTC with a Z at its
/// end, or a time ago ("90m", "12h", "2d"), as milliseconds since the epoch.
bool parseSince(std::string_view text, std::int64_t nowMs, std::int64_t& ms);

/// What the history says, from one pass over it.
struct HistorySummary {
  static constexpr int kLastShown = 10;
  std::string_view ended[kLastShown];  // the last job ends, oldest first
  int endedCount = 0;
  std::string_view openStart;    // the last job start with no end after it
  std::string_view holderStart;  // the last run start of the holder's process
  std::string_view holderEnd;    // that run's end, when it has one
  // A run start of the holder's process ID and host that could not be told
  // from an older run's (pid reuse, another host of the same name), and so
  // was not taken for the holder's.
  bool holderUntold = false;
  std::int64_t skipped = 0;  // lines not of the history's form
  std::int64_t failed = 0;   // jobs listed by --failed
};

struct Query {
  bool failedOnly = false;  // --failed: list the job ends other than "exit 0"
  std::int64_t sinceMs = INT64_MIN;
  long holderPid = 0;  // the run start and end of this process are looked for
  // The holder's host, as the history writes it (made harmless): a process
  // ID is the holder's only on its host.
  std::string_view holderHost;
  // A run start of the holder's process ID and host is its own only where it
  // was written at or after the byte |holderFrom| (the history's size when
  // the holder was seen, in the same file), or at or after |holderSinceMs|
  // (when the holder started, as the system or the lock tells it): an older
  // run of the same process ID is neither.
  std::size_t holderFrom = 0;
  std::int64_t holderSinceMs = INT64_MIN;
};

/// Reads the history in |bytes|; with query.failedOnly, writes each failed
/// job's end to |out| as it goes.
HistorySummary readHistory(std::string_view bytes, const Query& query, Output& out);

/// Writes a job's end, a history line, in the form of |out|.
void putJobEnd(Output& out, std::string_view line);

/// The default report: the queue, its runner, the job running now and the
/// last jobs that ended.
void putReport(Output& out, const MappedFile& queue, const QueueHolder& holder, const MappedFile& history,
               const HistorySummary& summary, std::int64_t nowMs);

/// Says what the history is when it cannot be read, or whose it is when it
/// is another user's; nothing for the user's own.
void putHistoryNote(Output& out, const MappedFile& history);

}  // namespace zarvo
