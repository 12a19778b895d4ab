#pragma once
// What the file layer's sources share among themselves; nothing above the
// layer includes it.

#include <cstdint>
#include <span>
#include <string_view>

#include "files/files.hpp"

namespace zarvo {

/// Copies |name| (blank-padded) as the name to open it by in the working
/// directory; false when it is longer than any path.
bool nameToOpen(std::span<const char> name, char (&out)[kMaxPath + 1]);

/// Resolves |name| into |ch|'s path, or leaves the path empty: a diagnostic
/// then names the file "Unknown". Returns whether it resolved.
bool resolveOrClear(Channel& ch, std::span<const char> name);

/// Hands what was written to |ch|, a file to be flushed whole later, to
/// write-back since the last call, without waiting for it.
void startWriteBack(Channel& ch);

/// How much of a file to be flushed is written before its write-back starts.
inline constexpr std::uint64_t kWriteBackBytes = 1 << 20;

}  // namespace zarvo
