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

/// Reads a lock file's text "<pid> <host>"; false unless both are there.
bool parseClaim(std::string_view text, std::string_view& pid, std::string_view& host);

}  // namespace zarvo
