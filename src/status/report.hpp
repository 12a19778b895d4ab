#pragma once
// What zarvo_status says of a queue's directory, in its views: the queue
// file, the lock's holder, the job running now and the last jobs that
// ended, as plain text for people or tab-separated lines for scripts.

#include <cstdint>
#include <string_view>

#include "lock/holder.hpp"
#include "status/files.hpp"
#include "status/history_reader.hpp"
#include "status/output.hpp"

namespace zarvo {

/// Writes a job's end, a history line, in the form of |out|.
void putJobEnd(Output& out, const HeldLine& line);

/// The default report: the queue, its runner, the job running now and the
/// last jobs that ended.
void putReport(Output& out, const MappedFile& queue, const QueueHolder& holder, const MappedFile& history,
               const HistorySummary& summary, std::int64_t nowMs);

/// Says what the history is when it cannot be read, or whose it is when it
/// is another user's; nothing for the user's own.
void putHistoryNote(Output& out, const MappedFile& history);

/// The holder's process ID and host: "<pid>\t<host>" for scripts, "<pid> on
/// host <host>" for people; "-" or "(not known)" for what is not known.
void putHolder(Output& out, const QueueHolder& holder);

}  // namespace zarvo
