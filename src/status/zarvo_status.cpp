// zarvo_status: what a queue's directory says of its runner and its jobs,
// from the queue file, the lock and the history, none of which it writes.
//
//   zarvo_status [--tsv] [--failed [--since TIME] | --wait] [DIRECTORY]

#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "lock/holder.hpp"
#include "status/exit_status.hpp"
#include "status/files.hpp"
#include "status/history_reader.hpp"
#include "status/output.hpp"
#include "status/query.hpp"
#include "status/report.hpp"
#include "status/wait.hpp"
#include "text/text.hpp"

namespace zarvo {
namespace {

Output gOut;
bool gWaiting = false;  // --wait, whose status is the run's

[[noreturn]] void usage(std::string_view problem) {
  say("zarvo_status: ");
  say(problem);
  say("\n");
  say(kStatusUsageText);
  _exit(kStatusUsage);
}

std::int64_t nowMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// The directory itself may be reached through a link, as cd would; the
// files in it never are. -1 once said why not.
int openDirectory(const char* path) {
  const int directory = open(path, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
  if (directory < 0) {
    say("zarvo_status: ");
    say(path);
    say(": ");
    say(strerror(errno));
    say("\n");
  }
  return directory;
}

// What --failed lists is piped into a queue, and commands another user
// wrote would then run as this one: a history of another user's is said
// before the jobs, and on standard error too.
void warnOfOthersHistory(const MappedFile& history) {
  if (history.found != MappedFile::Found::kFile || history.owner == geteuid()) return;
  putHistoryNote(gOut, history);
  sayHistoryIsUsers(history.owner, "'s file, not yours: the jobs it lists are that user's word\n");
}

// --failed: the jobs that ended other than with exit 0.
int answerFailed(int directory, const Query& query) {
  MappedFile history = openFile(directory, kHistoryFileName);
  warnOfOthersHistory(history);
  HistorySummary summary;
  if (history.found != MappedFile::Found::kFile) {
    putHistoryNote(gOut, history);
  } else {
    readHistory(history.fd, history.size, query, gOut, summary);
    if (summary.failed == 0 && !gOut.tabs) put(gOut, "no job ended with a status other than 0\n");
  }
  flush(gOut);
  return kStatusAnswered;
}

// The default report.
int answerReport(int directory, std::int64_t now) {
  const QueueHolder holder = findQueueHolder(directory, kQueueFileName, kLockFileName);
  MappedFile history = openFile(directory, kHistoryFileName);
  // The holder's run start, for "since": of its host, and where the holder's
  // start can be told, not before it (an older run of the same process ID).
  Query query;
  char host[1024];
  aimAtHolder(query, holder, host);
  query.holderSinceMs = query.holderPid > 0 ? holderSince(directory, holder) : INT64_MAX;
  query.holderFrom = query.holderSinceMs != INT64_MAX ? UINT64_MAX : 0;
  HistorySummary summary;
  if (history.found == MappedFile::Found::kFile) readHistory(history.fd, history.size, query, gOut, summary);
  // Counted through a window, never mapped: a queue file of gigabytes
  // costs what a small one does.
  const MappedFile queue = openFile(directory, kQueueFileName);
  putReport(gOut, queue, holder, history, summary, now);
  flush(gOut);
  return kStatusAnswered;
}

int run(int argc, char** argv) {
  const std::int64_t now = nowMs();
  Request request;
  if (const char* problem = parseArguments(argc, argv, now, request)) usage(problem);
  if (request.help) {
    writeWhole(STDOUT_FILENO, kStatusUsageText.data(), kStatusUsageText.size());
    return kStatusAnswered;
  }
  gOut.tabs = request.tabs;
  const int directory = openDirectory(request.path);
  if (directory < 0) return kStatusUsage;
  gOut.terminal = isatty(STDOUT_FILENO) == 1;

  gWaiting = request.wait;
  if (request.wait) return waitForRunner(directory, gOut);
  if (request.query.failedOnly) return answerFailed(directory, request.query);
  return answerReport(directory, now);
}

// A report that did not reach its reader (a full disk, a pipe's error) is
// no report: the status says so, save that of --wait, which stays the run's.
int outputChecked(int status) {
  if (gOut.error == 0) return status;
  say("zarvo_status: standard output: ");
  say(strerror(gOut.error));
  say("\n");
  return gWaiting ? status : kStatusUsage;
}

}  // namespace
}  // namespace zarvo

int main(int argc, char** argv) { return zarvo::outputChecked(zarvo::run(argc, argv)); }
