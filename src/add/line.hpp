#pragma once
// The line zarvo_add queues: a command's words quoted for the POSIX shell,
// and what keeps a line from being one pending line of the queue file.

#include <cstddef>
#include <string_view>

namespace zarvo {

/// Writes into |out| (|room| bytes) the shell line that runs the command
/// |words[0]| with the arguments that follow, exactly those words: each word
/// the shell would take otherwise (blanks, quotes, '$', '*', ';', '#', '~',
/// an empty word; a reserved word, an assignment or a leading '-' or '+' in
/// the command's place)
/// in single quotes, each "'" as '\'', and the words joined by blanks.
/// Returns the line's length; where it exceeds |room|, nothing is written.
std::size_t quoteWords(int count, char* const* words, char* out, std::size_t room);

/// Why |line| cannot be queued as one pending line, the job's shell taking
/// at most |longest| bytes of it (trailing blanks, which the runner drops,
/// not counted) and running it without its trailing blanks.
enum class LineFault : char {
  kNone,
  kLineFeed,    // it would be two lines
  kNul,         // the shell would see only what comes before it
  kTooLong,     // the runner would not run it (warning 62)
  kMarkedDone,  // it begins with "**" and would count as done, never run
  // It ends in a blank that a backslash escapes: the runner drops a line's
  // trailing blanks, and the shell would get the backslash without it.
  kEscapedBlankAtEnd,
};
LineFault lineFault(std::string_view line, std::size_t longest);

/// What a fault says, after "the line ".
std::string_view faultText(LineFault fault);

}  // namespace zarvo
