#pragma once
// The runner's one way to run a command, a line handed to "/bin/sh -c" as
// system(3) does and waited for; and the job's step on top of it, which tries a
// shell the system refuses to start again before it gives the job up.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "outcome/outcome.hpp"
#include "records/records.hpp"
#include "text/text.hpp"

namespace zarvo {

/// Runs the command in |text| (|width| columns, trailing blanks dropped)
/// through the shell and waits for it, as system(3) would. The outcome's
/// status is that of system, or -1 when no command line could be made (error
/// E2BIG: too long for the system to hand to the shell; ENOMEM: no storage);
/// its error is not 0 when the shell itself could not be started. |started|,
/// when not null, is handed the shell's process as it starts, before the
/// wait, with SIGINT, SIGTERM, SIGQUIT and SIGHUP held off until it returns.
ShellOutcome runShellCommand(const char* text, std::size_t width, void (*started)(pid_t) = nullptr);

/// As runShellCommand, for a command whose end the runner must see through
/// before it may end: SIGTERM and SIGHUP, the stop requests that end the
/// runner while a command runs (SIGINT and SIGQUIT are ignored meanwhile),
/// are held off from before the command starts, and still are when it
/// returns, until letHeldStopsGo. The command itself gets them as ever.
ShellOutcome runShellCommandHoldingStops(const char* text, std::size_t width);

/// Lets the stop requests runShellCommandHoldingStops held off take their
/// course.
void letHeldStopsGo();

/// Holds off every stop request (SIGINT, SIGTERM, SIGQUIT, SIGHUP) until
/// letStopRequestsGo, or the process ends.
void holdStopRequests();

/// Lets the stop requests holdStopRequests held off take their course.
void letStopRequestsGo();

/// Runs the job in |record|, whose text is |job|, line |line| of the queue
/// file |queue|, and returns how its shell ended. While it runs, the lock
/// file's claim names its process (else warning 73). A shell the system refuses to
/// start is tried again, up to kStartTries in all, waiting longer each time
/// (waitBeforeTry), with warning 67 at the first refusal. A job whose shell
/// could not be had at the last try never ran: the history gets its end,
/// its line is queued again and the process ends with 60, with the
/// system's reason. A stop request while it waits queues the line again
/// before it takes its course.
ShellOutcome runJobOrFail(std::string_view job, std::int64_t line, Record& record,
                          std::span<const char> queue);

/// Where the lock this runner has just taken was left by a stopped runner
/// whose job still runs, says so (warning 71: which process, since when,
/// which line, how to stop it) and waits for that job to end, keeping the
/// lock; a stop request meanwhile takes its course, and no line runs.
void awaitLeftJob();

/// How many times a job's shell is tried, and how long the wait before the
/// second try is; each wait after it is twice the one before, some 5 s in
/// all before the run ends with 60.
inline constexpr int kStartTries = 9;
inline constexpr long kFirstWaitMilliseconds = 20;

/// Whether a job whose shell ended with |outcome| is tried again: its shell
/// never started, for a reason other than a line too long.
bool tryAgain(const ShellOutcome& outcome);

/// The wait, in milliseconds, after the |tried|-th try (from 1) before the
/// next one.
long waitBeforeTry(int tried);

/// Appends what warning 62 says of the job |job| whose line is too long for
/// the shell: its length and how it begins, "4194304 bytes, \"echo aaa...\"",
/// each byte that is not harmless to a terminal as '?' (appendHarmless).
void appendLongLineDetail(TextBuffer& out, std::string_view job);

}  // namespace zarvo
