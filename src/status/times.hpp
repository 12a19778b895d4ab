#pragma once
// The times zarvo_status reads: the history's own, in UTC, and those given
// to --since.

#include <cstdint>
#include <string_view>

namespace zarvo {

/// A history time, "2026-12-20T15:19:03.123Z", as milliseconds since the
/// epoch; false when |text| is not one.
bool parseHistoryTime(std::string_view text, std::int64_t& ms);

/// A time given to --since, in local time ("2027-01-02", "2027-01-02
/// 21:30", "2027-01-02T21:30:05", "21:30" today), in UTC with a Z at its
/// end, or a time ago ("90m", "12h", "2d"), as milliseconds since the epoch.
bool parseSince(std::string_view text, std::int64_t nowMs, std::int64_t& ms);

}  // namespace zarvo
