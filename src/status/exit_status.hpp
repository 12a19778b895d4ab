#pragma once
// zarvo_status's exit statuses and options, as its manual page lists them:
// the documents' tests hold the page to these tables.

#include <string_view>

namespace zarvo {

inline constexpr int kStatusAnswered = 0;
inline constexpr int kStatusRunFailed = 1;    // --wait: the run ended other than with exit 0
inline constexpr int kStatusUsage = 2;        // a wrong argument, a directory that cannot be opened
inline constexpr int kStatusEndNotKnown = 3;  // --wait: the runner ended, how is not in the history

inline constexpr int kStatusExits[] = {kStatusAnswered, kStatusRunFailed, kStatusUsage, kStatusEndNotKnown};

/// Every option zarvo_status takes.
inline constexpr std::string_view kStatusOptions[] = {"--tsv",  "--failed", "--since",
                                                      "--wait", "-h",       "--help"};

inline constexpr std::string_view kStatusUsageText =
    "usage: zarvo_status [--tsv] [--failed [--since TIME] | --wait] [DIRECTORY]\n";

}  // namespace zarvo
