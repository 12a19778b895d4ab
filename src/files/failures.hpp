#pragma once
// The numbered failures of the file and record layers: each number is the
// exit status of the process that ends with it, each template its message.

#include <cstdint>

namespace zarvo {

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

/// Every failure above, for the documents' tests.
inline constexpr const Failure* kFailures[] = {
    &kCloseRefused, &kFileNotFound, &kOpenFailure,   &kPermissionDenied, &kWriteFailed, &kReadFailed,
    &kNoSuchDevice, &kBadFileName,  &kWriteToReadOnly, &kCannotReplace,  &kNoLineMemory, &kCannotStat,
};

}  // namespace zarvo
