#pragma once
// The question zarvo_status is asked: its arguments, and the run of the
// queue's holder that the history is searched for.

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "lock/holder.hpp"
#include "status/history_reader.hpp"

namespace zarvo {

/// What the arguments ask.
struct Request {
  bool tabs = false;  // --tsv
  bool wait = false;  // --wait
  bool help = false;  // -h, --help: the usage, and nothing else
  Query query;        // --failed and --since
  const char* path = ".";
};

/// Reads the arguments into |request|, --since as of |nowMs|; the problem
/// with them, for the usage's first line, or nullptr when there is none.
const char* parseArguments(int argc, char** argv, std::int64_t nowMs, Request& request);

/// When the holder began to hold the queue, or started, in milliseconds
/// since the epoch, where the system (for a process of this host) or the
/// lock file in |directory| tells it; INT64_MAX where neither does.
std::int64_t holderSince(int directory, const QueueHolder& holder);

/// When process |pid| of this host started, in milliseconds since the
/// epoch (rounded down), where it runs the runner's program; INT64_MAX where
/// it is gone, runs another program, or the system does not say.
std::int64_t runnerStartMs(long pid);

/// The user the holder acts as on files, where the system (for a process
/// of this host) tells it, or the owner of the lock file whose claim names
/// it; false where neither does. Asked while it holds the queue.
bool holderUser(int directory, const QueueHolder& holder, uid_t& user);

/// Aims |query| at the run of |holder|: its process ID, and its host as the
/// history writes it, composed in |host|, which must outlive the query.
void aimAtHolder(Query& query, const QueueHolder& holder, std::span<char> host);

}  // namespace zarvo
