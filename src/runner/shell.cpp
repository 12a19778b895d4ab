#include "runner/shell.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "files/files.hpp"
#include "history/history.hpp"

namespace zarvo {
namespace {

// The job's shell could not be started (no process to be had, no memory
// for its command line), so the job never ran: its line goes back to the
// queue file, pending, at its end, in one write as any appender's.
void requeueJobOrFail(Record& record, std::span<const char> queue) {
  appendRecordOrFail(kQueueChannel, queue, record);
}

// The stop requests that may come while the runner waits to try again.
sigset_t stopRequests() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&set, signal);
  return set;
}

// Waits |milliseconds| before the job's shell is tried again. A stop request
// that comes meanwhile first ends the job in the history as not run, with
// the refusal of the |last| try (else the way out would write its end as
// unknown, or, for a SIGHUP, the next runner would), puts the line in
// |record| back in the queue, as its job never started, and then takes its
// course.
void waitToTryAgainOrFail(long milliseconds, const ShellOutcome& last, Record& record,
                          std::span<const char> queue) {
  const sigset_t requests = stopRequests();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &requests, &before);
  timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += left.tv_sec + (until.tv_nsec + left.tv_nsec) / 1000000000L;
  until.tv_nsec = (until.tv_nsec + left.tv_nsec) % 1000000000L;
  int signal = -1;
  for (;;) {
    signal = sigtimedwait(&requests, nullptr, &left);
    if (signal >= 0 || errno != EINTR) break;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long rest = (until.tv_sec - now.tv_sec) * 1000000000LL + (until.tv_nsec - now.tv_nsec);
    if (rest <= 0) break;
    left = {static_cast<time_t>(rest / 1000000000LL), static_cast<long>(rest % 1000000000LL)};
  }
  if (signal >= 0) {
    historyJobEnd(last);
    requeueJobOrFail(record, queue);
    // Pending until the mask is restored, then handled as ever.
    raise(signal);
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

ShellOutcome runShellCommand(const char* text, std::size_t width) {
  if (text == nullptr) return {-1, EINVAL};
  std::size_t kept = width;
  while (kept > 0 && text[kept - 1] == ' ') --kept;
  const std::size_t length = shellLineLength(text, kept);
  if (length > longestShellLine()) return {-1, E2BIG};
  // The command line lives only as long as the command: a long line is not
  // held twice beyond it.
  char* line = static_cast<char*>(std::malloc(length + 1));
  if (line == nullptr) return {-1, ENOMEM};
  line[0] = ' ';
  std::memcpy(line + length - kept, text, kept);
  line[length] = '\0';
  // A shell that could not be started at all shows only in errno: glibc
  // then returns the status of a shell that exited with kShellNotStarted.
  errno = 0;
  const int status = std::system(line);
  const int error = errno;
  std::free(line);
  return {status, error};
}

bool tryAgain(const ShellOutcome& outcome) { return shellNotStarted(outcome) && outcome.error != E2BIG; }

long waitBeforeTry(int tried) { return kFirstWaitMilliseconds << (tried > 1 ? tried - 1 : 0); }

ShellOutcome runJobOrFail(std::string_view job, Record& record, std::span<const char> queue) {
  ShellOutcome outcome = runShellCommand(job.data(), job.size());
  for (int tried = 1; tryAgain(outcome); ++tried) {
    if (tried == kStartTries) {
      historyJobEnd(outcome);
      requeueJobOrFail(record, queue);
      failFatal(kJobNotStarted, kQueueChannel, queue, outcome.error);
    }
    if (tried == 1) writeWarning(kShellRefused, kQueueChannel, queue, std::strerror(outcome.error));
    waitToTryAgainOrFail(waitBeforeTry(tried), outcome, record, queue);
    outcome = runShellCommand(job.data(), job.size());
  }
  return outcome;
}

void appendLongLineDetail(TextBuffer& out, std::string_view job) {
  appendDecimal(out, static_cast<std::int64_t>(job.size()));
  appendText(out, " bytes, \"");
  constexpr std::size_t kShown = 60;
  // Shown as it begins, harmless to the terminal that shows the warning.
  appendHarmless(out, std::string_view(job.data(), job.size() < kShown ? job.size() : kShown));
  appendText(out, job.size() > kShown ? "...\"" : "\"");
}

}  // namespace zarvo
