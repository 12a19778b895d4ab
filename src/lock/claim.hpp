#pragma once
// The lock file's text, its claim: which process of which host holds the
// lock. Written by the runner that takes it, read by a refused runner and
// by zarvo_status; its form is read and written here alone.

#include <cstddef>
#include <string_view>

namespace zarvo {

/// Room for a claim as writeClaim makes it.
inline constexpr std::size_t kClaimRoom = 320;

/// This process's claim, "<pid> <host>\n" (host "unknown" where the system
/// names none), into |out|; the bytes used.
std::size_t formatClaim(char (&out)[kClaimRoom]);

/// Where the record of the job a runner runs begins in its lock file: past
/// the 255 bytes runners read of a claim, so that the claim reads to every
/// runner as it did (blanks fill the gap, and a line feed ends it).
inline constexpr std::size_t kJobRecordAt = 256;

/// Reads a lock file's text "<pid> <host>", its first line; false unless
/// both are there.
bool parseClaim(std::string_view text, std::string_view& pid, std::string_view& host);

}  // namespace zarvo
