#pragma once
// The numbered failures and warnings, each failure's number the exit status
// of the process that ends with it and each template its message: all but those a
// layer above keeps beside its own code. runner/exit_status.hpp lists
// every one.

#include <cstdint>

namespace zarvo {

/// How a diagnostic that ends the process is written.
enum class Ending : std::int8_t {
  kTraced,   // the line and the trace of the routines: the runner itself failed
  kRefusal,  // the line alone: the runner declined to start, as it is meant to
};

/// A fatal failure: its number is the exit status, its template the message.
struct Failure {
  std::int32_t number;
  const char* text;  // "%d" is the channel number, "%s" the file text, "%x" a detail
  Ending ending = Ending::kTraced;
};

inline constexpr Failure kCloseRefused{28, "CLOSE error, unit %d, file %s"};
inline constexpr Failure kFileNotFound{29, "file not found, unit %d, file %s"};
inline constexpr Failure kOpenFailure{30, "open failure, unit %d, file %s"};
inline constexpr Failure kPermissionDenied{9, "permission to access file denied, unit %d, file %s"};
inline constexpr Failure kWriteFailed{38, "error during write, unit %d, file %s"};
inline constexpr Failure kReadFailed{39, "error during read, unit %d, file %s"};
inline constexpr Failure kNoSuchDevice{42, "no such device, unit %d, file %s"};
inline constexpr Failure kBadFileName{43, "file name specification error, unit %d, file %s"};
inline constexpr Failure kWriteToReadOnly{47, "write to READONLY file, unit %d, file %s"};
inline constexpr Failure kCannotReplace{51, "cannot replace queue file, unit %d, file %s"};
inline constexpr Failure kNoLineMemory{
    98, "cannot allocate memory for the file buffer - out of memory, unit %d, file %s"};
inline constexpr Failure kCannotStat{108, "cannot stat file, unit %d, file %s"};
inline constexpr Failure kNotRegularFile{44, "not a regular file, unit %d, file %s"};
inline constexpr Failure kUnsafeTemporary{
    45, "temporary file is a link or not the runner's own, unit %d, file %s"};
inline constexpr Failure kCopyNamesTaken{
    77, "temporary file's name and the runner's own one are another user's, unit %d, file %s"};
inline constexpr Failure kJobNotStarted{
    60, "job not started, its shell could not be started; its line is queued again, unit %d, file %s"};

/// A warning: one line on standard error, and the run goes on. Its number
/// is never an exit status.
struct Warning {
  std::int32_t number;
  const char* text;  // "%d" is the channel number, "%s" the file text, "%x" a detail
};

inline constexpr Warning kChangeOverwritten{
    61, "the queue file was changed during a pass and the change is overwritten, unit %d, file %s"};
inline constexpr Warning kLineTooLong{
    62, "job not run, its line is too long for the shell (%x), unit %d, file %s"};
inline constexpr Warning kShellRefused{
    67, "the job's shell could not be started (%x), trying again, unit %d, file %s"};
inline constexpr Warning kHistoryNotWritten{66, "job history not written (%x), unit %d, file %s"};

}  // namespace zarvo
