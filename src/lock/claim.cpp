/*
 * Formats and parses the lock file's claim line; parsing checks only its shape, so callers must
 * judge whether the pid is a number.
 */
#include "lock/claim.hpp"

#include <unistd.h>

#include <cstring>

#include "text/text.hpp"

namespace zarvo {

std::size_t formatClaim(char (&out)[kClaimRoom]) {
  TextBuffer text{out};
  appendDecimal(text, getpid());
  appendText(text, " ");
  char host[256] = "unknown";
  if (gethostname(host, sizeof host) != 0) std::memcpy(host, "unknown", 8);
  // A host name cut to fit may come back without its terminator.
  host[sizeof host - 1] = '\0';
  appendText(text, host);
  appendText(text, "\n");
  return text.used;
}

bool parseClaim(std::string_view text, std::string_view& pid, std::string_view& host) {
  // The record of a job may follow on a line of its own.
  if (const std::size_t end = text.find('\n'); end != std::string_view::npos) {
    text = std::string_view(text.data(), end);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const std::size_t blank = text.find(' ');
  // "4711" and " host" fail here; "4711 a b" passes, with host "a b".
  if (blank == std::string_view::npos || blank == 0 || blank + 1 >= text.size()) return false;
  // Both results point into the caller's buffer, which must outlive them.
  pid = std::string_view(text.data(), blank);
  host = std::string_view(text.data() + blank + 1, text.size() - blank - 1);
  return true;
}

}  // namespace zarvo
