#pragma once
// The history as zarvo_status reads it: the last jobs that ended, a job
// start without its end, the run of the queue's holder and the failed jobs.
// A history may be of any size (a sparse file of terabytes costs its maker
// nothing), so it is read through a window of fixed size and only a line's
// first bytes are kept: the memory a reading takes is the same whatever
// the file's size.

#include <cstdint>
#include <string_view>

#include "status/output.hpp"

namespace zarvo {

/// A line of the history as kept: where it is in the file open on |fd|,
/// its length without its line feed, and its first bytes (all of it where
/// it is short enough, as every line but a long command's is).
struct HeldLine {
  static constexpr std::size_t kHeldBytes = 4096;
  int fd = -1;
  std::uint64_t at = 0;
  std::uint64_t length = 0;
  std::size_t held = 0;
  char bytes[kHeldBytes];
  bool empty() const { return fd < 0; }
  bool whole() const { return held == length; }
  std::string_view text() const { return std::string_view(bytes, held); }
};

/// Writes |field|, the last field of |line| as it is held, at most |limit|
/// bytes of it as putBytes does: where the line is longer than what is
/// held and no limit cuts it, the rest is read from the file.
void putLastField(Output& out, const HeldLine& line, std::string_view field, std::size_t limit = SIZE_MAX);

/// The queue file's lines as zarvo_status counts them: pending and done, and
/// the last one marked done, held as a line of the history is (its first
/// bytes; the rest read again where it is shown whole).
struct QueueCount {
  std::int64_t pending = 0;
  std::int64_t done = 0;
  std::int64_t lastDoneLine = 0;
  HeldLine lastDone;  // empty where no line is marked done
};

/// Counts the lines of the queue file open on |fd|, of |size| bytes, through
/// the same window as the history, a last line without its line feed among
/// them: the memory it takes is the same whatever the file's size.
void countQueue(int fd, std::uint64_t size, QueueCount& count);

/// What the history says.
struct HistorySummary {
  static constexpr int kLastShown = 10;
  HeldLine ended[kLastShown];  // the last job ends, oldest first
  int endedCount = 0;
  HeldLine openStart;    // the last job start with no end after it
  HeldLine holderStart;  // the last run start of the holder's process
  HeldLine holderEnd;    // that run's end, when it has one
  // A run start of the holder's process ID and host that could not be told
  // from an older run's (pid reuse, another host of the same name), and so
  // was not taken for the holder's.
  bool holderUntold = false;
  std::int64_t skipped = 0;  // lines read that are not of the history's form
  std::int64_t failed = 0;   // jobs listed by --failed
};

struct Query {
  bool failedOnly = false;  // --failed: list the job ends other than "exit 0"
  bool lastJobs = true;     // the last jobs and the one running are wanted, not only the holder's run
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
  std::uint64_t holderFrom = 0;
  std::int64_t holderSinceMs = INT64_MIN;
};

/// Reads the history open on |fd|, of |size| bytes, as |query| asks: with
/// query.failedOnly from its start, writing each failed job's end to |out|
/// as it goes (putJobEnd); otherwise from its end back, only as far as the
/// last jobs (query.lastJobs) and the holder's run start need. A last line
/// without its line feed, one being written, is not read.
void readHistory(int fd, std::uint64_t size, const Query& query, Output& out, HistorySummary& summary);

}  // namespace zarvo
