#include "history/fields.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <cerrno>

namespace zarvo {
namespace {

// |value| in at least |width| digits, zeros in front.
void appendZeroPadded(TextBuffer& out, std::int64_t value, int width) {
  char digits[24];
  TextBuffer number{digits};
  appendDecimal(number, value);
  for (int n = static_cast<int>(number.used); n < width; ++n) appendText(out, "0");
  appendText(out, std::string_view(digits, number.used));
}

}  // namespace

void appendUtcTime(TextBuffer& out, const timespec& time) {
  // The civil date of a day count, by hand: gmtime_r takes the time zone's
  // lock, which a signal may have interrupted.
  std::int64_t seconds = time.tv_sec;
  std::int64_t days = seconds / 86400;
  std::int64_t inDay = seconds % 86400;
  if (inDay < 0) {
    inDay += 86400;
    --days;
  }
  // Days since 0000-03-01, in eras of 400 years of 146097 days each.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t dayOfEra = z - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
  const std::int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  appendZeroPadded(out, year, 4);
  appendText(out, "-");
  appendZeroPadded(out, month, 2);
  appendText(out, "-");
  appendZeroPadded(out, day, 2);
  appendText(out, "T");
  appendZeroPadded(out, inDay / 3600, 2);
  appendText(out, ":");
  appendZeroPadded(out, inDay / 60 % 60, 2);
  appendText(out, ":");
  appendZeroPadded(out, inDay % 60, 2);
  appendText(out, ".");
  appendZeroPadded(out, time.tv_nsec / 1'000'000, 3);
  appendText(out, "Z");
}

void appendSeconds(TextBuffer& out, const timespec& from, const timespec& to) {
  const std::int64_t ns = (static_cast<std::int64_t>(to.tv_sec) - from.tv_sec) * 1'000'000'000 +
                          (static_cast<std::int64_t>(to.tv_nsec) - from.tv_nsec);
  const std::int64_t ms = ns > 0 ? ns / 1'000'000 : 0;
  appendDecimal(out, ms / 1000);
  appendText(out, ".");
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
    if (tab == std::string_view::npos) return {};
    field = std::string_view(line.data() + begin, tab - begin);
    begin = tab + 1;
  }
  return {fields[0], fields[1], fields[2],
          fields[3], fields[4], std::string_view(line.data() + begin, line.size() - begin)};
}

}  // namespace zarvo
