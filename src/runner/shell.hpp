#pragma once
// The runner's one way to run a command: a line handed to the shell with
// system(3), waited for.

#include <cstddef>
#include <cstdint>

namespace zarvo {

/// Runs the command in |text| (|width| columns, trailing blanks dropped)
/// through the shell and waits for it. Returns the status of system, or -1
/// with errno set when no command line could be made: E2BIG when it is too
/// long for the system to hand to the shell, ENOMEM without storage. errno
/// is not 0 afterwards when the shell itself could not be started.
std::int32_t runShellCommand(const char* text, std::size_t width);

/// The exit status system(3) reports for a shell that could not be started
/// (with errno set), as a shell does for a command it cannot find.
inline constexpr int kShellNotStarted = 127;

/// Whether the |status| of runShellCommand, with |error| the errno it left,
/// says that no shell ran at all.
bool shellNotStarted(std::int32_t status, int error);

}  // namespace zarvo
