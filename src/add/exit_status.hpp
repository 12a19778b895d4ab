#pragma once
// zarvo_add's exit statuses and options, as its manual page lists them: the
// documents' tests hold the page to these tables.

#include <string_view>

namespace zarvo {

inline constexpr int kAddQueued = 0;        // every line queued, and a runner holds the queue or ran it
inline constexpr int kAddUsage = 2;         // a wrong argument, a directory that cannot be opened
inline constexpr int kAddLineRefused = 3;   // a line that cannot be one pending line: nothing of it queued
inline constexpr int kAddQueueRefused = 4;  // the queue file is no regular file, or was not written
inline constexpr int kAddNoRunner = 5;      // queued, but no runner could be started

inline constexpr int kAddExits[] = {kAddQueued, kAddUsage, kAddLineRefused, kAddQueueRefused, kAddNoRunner};

/// Every option zarvo_add takes.
inline constexpr std::string_view kAddOptions[] = {"-C", "-c", "-h", "--help"};

inline constexpr std::string_view kAddUsageText = "usage: zarvo_add [-C DIR] [-c LINE | COMMAND [ARG...]]\n";

}  // namespace zarvo
