#include "status/history_reader.hpp"

#include "history/fields.hpp"
#include "status/report.hpp"
#include "status/slices.hpp"
#include "status/times.hpp"
#include "text/text.hpp"

namespace zarvo {
namespace {

// The pass over the history: what it found so far and where the ring of
// the last job ends goes on.
struct Reading {
  const Query& query;
  Output& out;
  std::string_view holder;  // the holder's process ID as the history writes it
  HistorySummary summary;
  int nextEnded = 0;
};

void readJobEnd(Reading& reading, std::string_view line, const HistoryLine& fields) {
  HistorySummary& summary = reading.summary;
  summary.openStart = {};
  summary.ended[reading.nextEnded] = line;
  reading.nextEnded = (reading.nextEnded + 1) % HistorySummary::kLastShown;
  if (summary.endedCount < HistorySummary::kLastShown) ++summary.endedCount;
  const Query& query = reading.query;
  if (!query.failedOnly || fields.ending == "exit 0") return;
  std::int64_t ms = 0;
  if (query.sinceMs == INT64_MIN || (parseHistoryTime(fields.time, ms) && ms >= query.sinceMs)) {
    ++summary.failed;
    putJobEnd(reading.out, line);
  }
}

bool ofHolder(const Reading& reading, const HistoryLine& fields) {
  return !reading.holder.empty() && fields.number == reading.holder &&
         fields.last == reading.query.holderHost;
}

// A run start of the holder's process ID and host, at byte |at|.
void readHolderStart(Reading& reading, std::size_t at, std::string_view line, const HistoryLine& fields) {
  const Query& query = reading.query;
  std::int64_t ms = 0;
  const bool after =
      at >= query.holderFrom ||
      (query.holderSinceMs != INT64_MAX && parseHistoryTime(fields.time, ms) && ms >= query.holderSinceMs);
  // One that is not surely the holder's is no start of its run; nor is an
  // end after it.
  HistorySummary& summary = reading.summary;
  summary.holderStart = after ? line : std::string_view();
  summary.holderEnd = {};
  summary.holderUntold = !after;
}

void readLine(Reading& reading, std::size_t at, std::string_view line) {
  const HistoryLine fields = parseHistoryLine(line);
  HistorySummary& summary = reading.summary;
  if (fields.kind == "job-end") {
    readJobEnd(reading, line, fields);
  } else if (fields.kind == "job-start") {
    summary.openStart = line;
  } else if (fields.kind == "run-start") {
    if (ofHolder(reading, fields)) readHolderStart(reading, at, line, fields);
  } else if (fields.kind == "run-end") {
    if (ofHolder(reading, fields) && !summary.holderStart.empty()) summary.holderEnd = line;
  } else {
    ++summary.skipped;
  }
}

// The ring of the last job ends, oldest first.
void orderEnded(Reading& reading) {
  HistorySummary& summary = reading.summary;
  if (summary.endedCount < HistorySummary::kLastShown || reading.nextEnded == 0) return;
  std::string_view ordered[HistorySummary::kLastShown];
  for (int i = 0; i < HistorySummary::kLastShown; ++i) {
    ordered[i] = summary.ended[(reading.nextEnded + i) % HistorySummary::kLastShown];
  }
  for (int i = 0; i < HistorySummary::kLastShown; ++i) summary.ended[i] = ordered[i];
}

}  // namespace

HistorySummary readHistory(std::string_view bytes, const Query& query, Output& out) {
  char pid[24];
  TextBuffer pidText{pid};
  if (query.holderPid > 0) appendDecimal(pidText, query.holderPid);
  Reading reading{query, out, std::string_view(pid, pidText.used), {}, 0};
  for (std::size_t at = 0, next = 0; at < bytes.size(); at = next) {
    const std::string_view line = lineAt(bytes, at, next);
    // A last line without its line feed is one being written, or cut off.
    if (next > bytes.size()) break;
    readLine(reading, at, line);
  }
  orderEnded(reading);
  return reading.summary;
}

}  // namespace zarvo
