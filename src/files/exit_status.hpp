#pragma once
// Every exit status of the process, and the message that goes with each
// fatal number. A caller of the runner sees exactly these numbers.

#include <cstdint>

namespace zarvo {

/// The normal stop: no pending line, or no queue file.
inline constexpr std::int32_t kExitNormal = 0;
/// An interrupt (SIGINT) or a termination request (SIGTERM) reached the runner.
inline constexpr std::int32_t kExitStopped = 1;

/// A fatal failure: its number is the exit status, its template the message.
struct Failure {
  std::int32_t number;
  const char* text;  // "%d" is the channel number, "%s" the file text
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

}  // namespace zarvo
