#include "runner/shell.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "files/files.hpp"
#include "history/history.hpp"
#include "lock/job.hpp"
#include "lock/lock.hpp"
#include "text/text.hpp"

extern char** environ;

namespace zarvo {
namespace {

// The job's shell could not be started (no process to be had, no memory
// for its command line), so the job never ran: its line goes back to the
// queue file, pending, at its end, in one write as any appender's.
void requeueJobOrFail(Record& record, std::span<const char> queue) {
  appendRecordOrFail(kQueueChannel, queue, record);
}

// The stop requests that end the runner while a command of its runs, which
// has SIGINT and SIGQUIT ignored meanwhile, as system(3) does.
constexpr int kEndingStops[] = {SIGTERM, SIGHUP};

sigset_t endingStops() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kEndingStops) sigaddset(&set, signal);
  return set;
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

// What system(3) is, as POSIX describes it and glibc does it: "/bin/sh -c
// LINE" in a process of a vfork-like spawn (no copy of the runner's pages,
// so a job costs what it did), SIGINT and SIGQUIT ignored and SIGCHLD blocked
// here while the shell runs, and the shell given the mask and the actions the
// runner had. Started here rather than by system(), so that the runner knows
// the job's process: |started| (when not null) gets it before the wait, with
// the stop requests held off until it returns, so that no stop ends the
// runner between the start and what |started| records of it.
ShellOutcome spawnShellAndWait(char* line, void (*started)(pid_t), bool keepHeld) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction interrupt {};
  struct sigaction quit {};
  sigaction(SIGINT, &ignore, &interrupt);
  sigaction(SIGQUIT, &ignore, &quit);
  sigset_t held;
  if (started != nullptr) {
    held = stopRequests();
  } else if (keepHeld) {
    held = endingStops();
  } else {
    sigemptyset(&held);
  }
  sigaddset(&held, SIGCHLD);
  sigset_t before;
  sigprocmask(SIG_BLOCK, &held, &before);
  // The shell gets back what was ignored only here; a signal the runner
  // started with ignored stays ignored for the job too.
  sigset_t reset;
  sigemptyset(&reset);
  if (interrupt.sa_handler != SIG_IGN) sigaddset(&reset, SIGINT);
  if (quit.sa_handler != SIG_IGN) sigaddset(&reset, SIGQUIT);
  // The shell gets the mask the runner had before the command: the stop
  // requests held off for the runner's sake are not held off for it.
  sigset_t given = before;
  if (keepHeld) {
    for (const int signal : kEndingStops) sigdelset(&given, signal);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setsigmask(&attributes, &given);
  posix_spawnattr_setsigdefault(&attributes, &reset);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char shellName[] = "sh";
  char option[] = "-c";
  char* arguments[] = {shellName, option, line, nullptr};
  pid_t pid = -1;
  const int refused = posix_spawn(&pid, "/bin/sh", nullptr, &attributes, arguments, environ);
  posix_spawnattr_destroy(&attributes);
  if (refused == 0 && started != nullptr) {
    started(pid);
    // The stop requests take their course again; SIGCHLD stays blocked.
    sigset_t waiting = before;
    sigaddset(&waiting, SIGCHLD);
    sigprocmask(SIG_SETMASK, &waiting, nullptr);
  }
  // A shell that could not be started ends as one that exited with 127,
  // the error number saying why, as system() reports it.
  int status = W_EXITCODE(kShellNotStarted, 0);
  int error = refused;
  while (refused == 0 && waitpid(pid, &status, 0) != pid) {
    if (errno == EINTR) continue;
    status = -1;
    error = errno;
    break;
  }
  sigaction(SIGINT, &interrupt, nullptr);
  sigaction(SIGQUIT, &quit, nullptr);
  // Where |keepHeld|, |before| holds them held off already.
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return {status, error};
}

// The job being started, for noteJobStarted: its line's number and text.
std::int64_t gJobLine = 0;
std::string_view gJobText;

// The job's shell has started: the lock file's claim names its process
// before the wait, so that a runner started after a stop of this one waits
// for it. A claim that cannot be written is said, and the job runs on.
void noteJobStarted(pid_t pid) {
  const int refused = claimJob(startedJob(pid, gJobLine, gJobText));
  // The lock file is open: its channel names it.
  if (refused != 0) writeWarning(kJobNotClaimed, kLockChannel, {}, std::strerror(refused));
}

}  // namespace

void awaitLeftJob() {
  const JobProcess* job = leftJob();
  if (job == nullptr) return;
  char detail[320];
  TextBuffer out{detail};
  appendLeftJobDetail(out, *job);
  writeWarning(kWaitingForLeftJob, kLockChannel, {}, std::string_view(detail, out.used));
  awaitJobEnd(*job);
  unclaimJob();
}

namespace {

// runShellCommand, with the stop requests that end the runner still held
// off when it returns where |keepHeld|.
ShellOutcome runShellLine(const char* text, std::size_t width, void (*started)(pid_t), bool keepHeld) {
  if (keepHeld) {
    // Held off before anything: also where no shell can be had at all.
    const sigset_t ending = endingStops();
    sigprocmask(SIG_BLOCK, &ending, nullptr);
  }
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
  const ShellOutcome outcome = spawnShellAndWait(line, started, keepHeld);
  std::free(line);
  return outcome;
}

}  // namespace

ShellOutcome runShellCommand(const char* text, std::size_t width, void (*started)(pid_t)) {
  return runShellLine(text, width, started, false);
}

ShellOutcome runShellCommandHoldingStops(const char* text, std::size_t width) {
  return runShellLine(text, width, nullptr, true);
}

void letHeldStopsGo() {
  const sigset_t ending = endingStops();
  sigprocmask(SIG_UNBLOCK, &ending, nullptr);
}

void holdStopRequests() {
  const sigset_t requests = stopRequests();
  sigprocmask(SIG_BLOCK, &requests, nullptr);
}

void letStopRequestsGo() {
  const sigset_t requests = stopRequests();
  sigprocmask(SIG_UNBLOCK, &requests, nullptr);
}

bool tryAgain(const ShellOutcome& outcome) { return shellNotStarted(outcome) && outcome.error != E2BIG; }

long waitBeforeTry(int tried) { return kFirstWaitMilliseconds << (tried > 1 ? tried - 1 : 0); }

ShellOutcome runJobOrFail(std::string_view job, std::int64_t line, Record& record,
                          std::span<const char> queue) {
  gJobLine = line;
  gJobText = job;
  ShellOutcome outcome = runShellCommand(job.data(), job.size(), noteJobStarted);
  unclaimJob();
  for (int tried = 1; tryAgain(outcome); ++tried) {
    if (tried == kStartTries) {
      historyJobEnd(outcome);
      requeueJobOrFail(record, queue);
      failFatal(kJobNotStarted, kQueueChannel, queue, outcome.error);
    }
    if (tried == 1) writeWarning(kShellRefused, kQueueChannel, queue, std::strerror(outcome.error));
    waitToTryAgainOrFail(waitBeforeTry(tried), outcome, record, queue);
    outcome = runShellCommand(job.data(), job.size(), noteJobStarted);
    unclaimJob();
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
