#pragma once
// The fields of a history line, composed without storage of their own: the
// seconds a job took and how it ended (its time is appendUtcTime's, in
// text/). Async-signal-safe but for appendJobEnding.

#include <time.h>

#include <cstdint>
#include <string_view>

#include "outcome/outcome.hpp"
#include "text/text.hpp"

namespace zarvo {

/// Appends the seconds from |from| to |to| to the millisecond, rounded down:
/// "12.345"; "0.000" when |to| is not later.
void appendSeconds(TextBuffer& out, const timespec& from, const timespec& to);

/// Appends "signal SIGKILL (9)", or "signal 40" for a signal without a name.
void appendSignal(TextBuffer& out, int signal);

/// Appends how a job ended, from the outcome of its shell: "exit 3",
/// "signal SIGKILL (9)", or "not run (<why>)" for a job whose shell never
/// started.
void appendJobEnding(TextBuffer& out, const ShellOutcome& outcome);

/// The six fields of a history line, as views into it: the time, the kind
/// ("run-start", "job-start", "job-end", "run-end"), the process ID or line
/// number, how it ended, the seconds and the last field (the host or the
/// command, whole, tabs and all). A line of fewer than six fields gives
/// empty views only; |line| is without its line feed.
struct HistoryLine {
  std::string_view time;
  std::string_view kind;
  std::string_view number;
  std::string_view ending;
  std::string_view seconds;
  std::string_view last;
};
HistoryLine parseHistoryLine(std::string_view line);

}  // namespace zarvo
