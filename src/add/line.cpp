#include "add/line.hpp"

#include <cstring>

#include "outcome/outcome.hpp"

namespace zarvo {
namespace {

// Bytes the shell takes as they are in a word, wherever the word stands.
bool plain(unsigned char c) {
  return c != 0 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr("_-./,:+@%", c) != nullptr);
}

// The words that, unquoted in a command's place, are the shell's own
// (bash's too, where /bin/sh is bash) and name no command.
bool reserved(std::string_view word) {
  constexpr std::string_view kReserved[] = {"case",  "do",   "done",   "elif",     "else",  "esac",
                                            "fi",    "for",  "if",     "in",       "then",  "until",
                                            "while", "time", "select", "function", "coproc"};
  for (const std::string_view w : kReserved) {
    if (word == w) return true;
  }
  return false;
}

// Whether |word| goes into the line as it is. '=' only after the command:
// in its place it would make an assignment of "NAME=value".
bool bare(std::string_view word, bool command) {
  if (word.empty() || (command && (reserved(word) || word[0] == '-' || word[0] == '+'))) return false;
  for (const char c : word) {
    if (!plain(static_cast<unsigned char>(c)) && (command || c != '=')) return false;
  }
  return true;
}

}  // namespace

std::size_t quoteWords(int count, char* const* words, char* out, std::size_t room) {
  std::size_t length = 0;
  for (int i = 0; i < count; ++i) {
    const std::string_view word = words[i];
    length += i > 0 ? 1 : 0;
    if (bare(word, i == 0)) {
      length += word.size();
      continue;
    }
    length += 2;
    for (const char c : word) length += c == '\'' ? 4 : 1;
  }
  if (length > room) return length;
  char* at = out;
  for (int i = 0; i < count; ++i) {
    const std::string_view word = words[i];
    if (i > 0) *at++ = ' ';
    if (bare(word, i == 0)) {
      std::memcpy(at, word.data(), word.size());
      at += word.size();
      continue;
    }
    *at++ = '\'';
    for (const char c : word) {
      if (c == '\'') {
        std::memcpy(at, "'\\''", 4);
        at += 4;
      } else {
        *at++ = c;
      }
    }
    *at++ = '\'';
  }
  return length;
}

LineFault lineFault(std::string_view line, std::size_t longest) {
  if (line.find('\n') != std::string_view::npos) return LineFault::kLineFeed;
  if (line.find('\0') != std::string_view::npos) return LineFault::kNul;
  // The runner reads a line that ends in a carriage return as one of a
  // file written with CR LF line ends: the return goes, then the blanks
  // before it.
  std::size_t ended = line.size();
  if (ended > 0 && line[ended - 1] == '\r') --ended;
  std::size_t kept = ended;
  while (kept > 0 && line[kept - 1] == ' ') --kept;
  if (shellLineLength(line.data(), kept) > longest) return LineFault::kTooLong;
  if (line.starts_with("**")) return LineFault::kMarkedDone;
  // An odd run of backslashes before the blanks ends in one that escapes
  // the first blank; after an even run, backslashes alone, the blanks part
  // no word and mean nothing. Counted as if no quote or comment stood
  // before them: a blank that is inside a quote at the line's end is in one
  // never closed, and a comment that ends so is refused too, where leaving
  // out its blanks would do.
  std::size_t backslashes = 0;
  while (kept > backslashes && line[kept - 1 - backslashes] == '\\') ++backslashes;
  if (kept < ended && backslashes % 2 == 1) return LineFault::kEscapedBlankAtEnd;
  return LineFault::kNone;
}

std::string_view faultText(LineFault fault) {
  switch (fault) {
    case LineFault::kLineFeed:
      return "holds a line feed, and would be two lines of the queue";
    case LineFault::kNul:
      return "holds a NUL byte, which no shell line can";
    case LineFault::kTooLong:
      return "is longer than the job's shell takes, and would never run";
    case LineFault::kMarkedDone:
      return "begins with **, and would count as done and never run";
    case LineFault::kEscapedBlankAtEnd:
      return "ends in a blank after a backslash, and would not run as written: the runner drops a line's "
             "trailing blanks, which leaves the backslash at its end (put the blank in quotes: ' ')";
    case LineFault::kNone:
      break;
  }
  return "";
}

}  // namespace zarvo
