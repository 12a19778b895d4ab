#pragma once
// Every exit status of the process: the normal stop, the numbered failures
// (files/failures.hpp, the lock's in lock/lock.hpp and the carry-over's in
// carry/carry.hpp), and the signals of
// the handler table below. A caller of the runner sees exactly these numbers.

#include <signal.h>

#include <cstdint>

#include "carry/carry.hpp"
#include "files/failures.hpp"
#include "lock/lock.hpp"

namespace zarvo {

/// Every numbered failure, for the documents' tests.
inline constexpr const Failure* kFailures[] = {
    &kCloseRefused,     &kFileNotFound,   &kOpenFailure,    &kPermissionDenied, &kWriteFailed,
    &kReadFailed,       &kNoSuchDevice,   &kBadFileName,    &kWriteToReadOnly,  &kCannotReplace,
    &kNoLineMemory,     &kCannotStat,     &kNotRegularFile, &kUnsafeTemporary,  &kWriteFailedCarrying,
    &kJobNotStarted,    &kQueueInUse,     &kCannotLock,     &kTooManyHeld,      &kLockFileReadOnly,
    &kLockFileGone,     &kLockFileNotOwn, &kLockNameTaken,  &kQueueIsLink,      &kCopyNamesTaken,
    &kNotTheUsersQueue,
};

/// Every warning, for the documents' tests.
inline constexpr const Warning* kWarnings[] = {
    &kChangeOverwritten, &kLineTooLong,       &kShellRefused,     &kHeldLeft,          &kLocksMayStayHere,
    &kHistoryNotWritten, &kLeftWhileReplaced, &kLeftWhileCarried, &kWaitingForLeftJob, &kJobNotClaimed};

/// The normal stop: no pending line, or no queue file.
inline constexpr std::int32_t kExitNormal = 0;
/// An interrupt (SIGINT) or a termination request (SIGTERM) reached the runner.
inline constexpr std::int32_t kExitStopped = 1;
/// A fault signal reached the runner: SIGILL, SIGSEGV, SIGFPE.
inline constexpr std::int32_t kExitIllegalInstruction = 168;
inline constexpr std::int32_t kExitSegmentationFault = 174;
inline constexpr std::int32_t kExitArithmeticFault = 175;

/// How the process ends once the diagnostic of a signal is written.
enum class SignalEnd : std::int8_t {
  kExit,   // _exit with the row's status
  kAbort,  // SIGABRT back to its default action, then abort(): ended by SIGABRT
};

/// One row of the handler table: the signal, its diagnostic
/// "zarvo: <severity> (<number>): <message>" and how the process then ends.
/// Signals not in the table keep the action the process was started with.
struct SignalReport {
  int signal;
  const char* severity;
  std::int32_t number;
  const char* message;
  SignalEnd end;
  std::int32_t status;  // the exit status when |end| is kExit
};

inline constexpr SignalReport kSignalReports[] = {
    {SIGINT, "error", 69, "process interrupted (SIGINT)", SignalEnd::kExit, kExitStopped},
    {SIGTERM, "error", 78, "process killed (SIGTERM)", SignalEnd::kExit, kExitStopped},
    {SIGQUIT, "error", 79, "process quit (SIGQUIT)", SignalEnd::kAbort, 0},
    {SIGABRT, "error", 76, "Abort trap signal", SignalEnd::kAbort, 0},
    {SIGSEGV, "severe", 174, "SIGSEGV, segmentation fault occurred", SignalEnd::kExit,
     kExitSegmentationFault},
    {SIGILL, "severe", 168, "Program Exception - illegal instruction", SignalEnd::kExit,
     kExitIllegalInstruction},
    // The runner does no arithmetic that can fault, so a SIGFPE comes from
    // outside or from a broken build; it ends like the other faults, with a
    // status of its own.
    {SIGFPE, "severe", 175, "SIGFPE, arithmetic exception occurred", SignalEnd::kExit, kExitArithmeticFault},
};

}  // namespace zarvo
