#pragma once
// What the file layer's sources share among themselves; nothing above the
// layer includes it.

#include <span>

#include "files/files.hpp"

namespace zarvo {

/// Resolves |name| into |ch|'s path, or leaves the path empty: a diagnostic
/// then names the file "Unknown". Returns whether it resolved.
bool resolveOrClear(Channel& ch, std::span<const char> name);

}  // namespace zarvo
