#pragma once
// The job history: when a regular file "zarvo_batch.history" of the runner's
// user (root: of root or of the queue file's owner) is in the queue's
// directory, one tab-separated line is appended to it for each start and end
// of a run and of a job. It is opened afresh for each line and never made;
// without it nothing of the run changes. A history that cannot be written,
// another user's among them, gives warning 66 once per run, and the run goes
// on as without it.

#include <cstdint>
#include <string_view>

#include "outcome/outcome.hpp"

namespace zarvo {

/// The name of the history, in the queue's directory.
inline constexpr std::string_view kHistoryName = "zarvo_batch.history";

/// Notes that this runner now has the queue to itself and writes the run's
/// start; from here on failFatal and the signal handler write the run's end.
/// Calls after the first do nothing, but for the first after a run's end:
/// that begins a new run (a runner that let go of the queue and took it
/// again).
void historyRunStart();

/// Writes the start of the job on line |line| of the queue file, whose
/// record's text is |job|, and starts its clock. |job| must stay valid until
/// historyJobEnd.
void historyJobStart(std::int64_t line, std::string_view job);

/// Writes the end of the job of the last historyJobStart, as its shell
/// ended.
void historyJobEnd(const ShellOutcome& outcome);

/// Writes the end of a run that stops with |status| on its own, not through
/// a diagnostic. Nothing when the run never started, or has ended.
void historyRunEnd(std::int32_t status);

}  // namespace zarvo
