/*
 * Composes the fields of a history line from clock readings, signal numbers and shell outcomes,
 * and splits a finished line back into its fields. The append functions add to the caller's
 * buffer, so calls in sequence build up one line. Parsing copies nothing, so the line's storage
 * must outlive the result.
 */
#include "history/fields.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <cerrno>

namespace zarvo {

void appendSeconds(TextBuffer& out, const timespec& from, const timespec& to) {
  // Widened before multiplying. A negative nanosecond difference borrows by itself: 5.9 s to 7.1 s
  // is 2'000'000'000 - 800'000'000 = 1'200'000'000.
  const std::int64_t ns = (static_cast<std::int64_t>(to.tv_sec) - from.tv_sec) * 1'000'000'000 +
                          (static_cast<std::int64_t>(to.tv_nsec) - from.tv_nsec);
  const std::int64_t ms = ns > 0 ? ns / 1'000'000 : 0;
  appendDecimal(out, ms / 1000);
  appendText(out, ".");
  // Without the padding 7200005 ms would read "7200.5" instead of "7200.005".
  appendZeroPadded(out, ms % 1000, 3);
}

void appendSignal(TextBuffer& out, int signal) {
  appendText(out, "signal ");
  const char* name = sigabbrev_np(signal);
  if (name == nullptr) {
    appendDecimal(out, signal);
    return;
  }
  appendText(out, "SIG");
  appendText(out, name);
  appendText(out, " (");
  appendDecimal(out, signal);
  appendText(out, ")");
}

void appendJobEnding(TextBuffer& out, const ShellOutcome& outcome) {
  const std::int32_t status = outcome.status;
  const int error = outcome.error;
  // Tested first, since -1 is no wait status for the macros below to take apart.
  if (status == -1) {
    // No command line was made, or system itself failed.
    if (error == E2BIG) {
      appendText(out, "not run (line too long for the shell)");
    } else if (error == ENOMEM) {
      appendText(out, "not run (out of memory)");
    } else {
      appendText(out, "not known (");
      appendText(out, strerror(error));
      appendText(out, ")");
    }
    return;
  }
  if (WIFSIGNALED(status)) {
    appendSignal(out, WTERMSIG(status));
    return;
  }
  // Must precede the exit text: a shell that never started can also carry status 127.
  if (shellNotStarted(outcome)) {
    appendText(out, "not run (shell not started: ");
    appendText(out, strerror(error));
    appendText(out, ")");
    return;
  }
  appendText(out, "exit ");
  appendDecimal(out, WIFEXITED(status) ? WEXITSTATUS(status) : status);
}

HistoryLine parseHistoryLine(std::string_view line) {
  // Views made by hand, not by substr, whose range check would link the
  // C++ library's exceptions into the runner.
  std::string_view fields[5];
  std::size_t begin = 0;
  for (std::string_view& field : fields) {
    const std::size_t tab = line.find('\t', begin);
    // Five tabs are required; later ones stay in the last field.
    if (tab == std::string_view::npos) return {};
    field = std::string_view(line.data() + begin, tab - begin);
    begin = tab + 1;
  }
  return {fields[0], fields[1], fields[2],
          fields[3], fields[4], std::string_view(line.data() + begin, line.size() - begin)};
}

}  // namespace zarvo
