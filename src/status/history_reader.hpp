#pragma once
// The history as zarvo_status reads it: the last jobs that ended, a job
// start without its end, the run of the queue's holder and the failed jobs,
// found in one pass over the file.

#include <cstdint>
#include <string_view>

#include "status/output.hpp"

namespace zarvo {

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
/// job's end to |out| as it goes (putJobEnd).
HistorySummary readHistory(std::string_view bytes, const Query& query, Output& out);

}  // namespace zarvo
