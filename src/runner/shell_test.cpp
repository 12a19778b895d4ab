// The shell step's small decisions, each against a table worked out by
// hand: what a shell's outcome says, whether a job is tried again and after
// how long, what warning 62 shows of a long line; and the shell step itself
// on the real /bin/sh.

#include "runner/shell.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zarvo {
namespace {

// One outcome of a shell and the answer expected of each of the three predicates. They are listed
// separately because they don't follow from one another: a line too long counts as not started,
// yet isn't tried again.
struct OutcomeCase {
  const char* what;
  ShellOutcome outcome;
  bool notStarted;  // shellNotStarted
  bool tooLong;     // lineTooLongForShell
  bool again;       // tryAgain
};

// The status alone doesn't decide: 127 with error 0 is the shell's own "command not found", while
// 127 with EAGAIN means there was no shell. A status of -1 counts as not started whatever its
// error here, and E2BIG alone rules out another try, as the same line would be refused again.
const OutcomeCase kOutcomes[] = {
    {"success", {W_EXITCODE(0, 0), 0}, false, false, false},
    {"a failure", {W_EXITCODE(3, 0), 0}, false, false, false},
    // errno may be left set by a shell that ran: only 127 with it counts.
    {"a failure with an error number left", {W_EXITCODE(3, 0), EINTR}, false, false, false},
    {"a shell that ran and found no command", {W_EXITCODE(127, 0), 0}, false, false, false},
    {"no process for the shell", {W_EXITCODE(127, 0), EAGAIN}, true, false, true},
    {"no memory for the shell's process", {W_EXITCODE(127, 0), ENOMEM}, true, false, true},
    {"killed", {W_EXITCODE(0, SIGKILL), 0}, false, false, false},
    {"a line too long for the shell", {-1, E2BIG}, true, true, false},
    {"no storage for the command line", {-1, ENOMEM}, true, false, true},
    {"system failed otherwise", {-1, ECHILD}, true, false, true},
};

TEST(ShellOutcome, SaysWhetherTheShellRanAndWhetherToTryAgain) {
  for (const OutcomeCase& c : kOutcomes) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shellNotStarted(c.outcome), c.notStarted);
    EXPECT_EQ(lineTooLongForShell(c.outcome), c.tooLong);
    EXPECT_EQ(tryAgain(c.outcome), c.again);
  }
}

TEST(ShellStep, WaitsTwiceAsLongBeforeEachTryAndSomeFiveSecondsInAll) {
  // Written out rather than computed, so that a slip in the shift shows: the first wait is 20 << 0
  // = 20, the eighth 20 << 7 = 2560.
  const long kWaits[] = {20, 40, 80, 160, 320, 640, 1280, 2560};
  static_assert(std::size(kWaits) == kStartTries - 1, "a wait between each two tries");
  long total = 0;
  // Stops before kStartTries, since runJobOrFail gives up after the last try and doesn't wait
  // again.
  for (int tried = 1; tried < kStartTries; ++tried) {
    SCOPED_TRACE(tried);
    EXPECT_EQ(waitBeforeTry(tried), kWaits[tried - 1]);
    total += waitBeforeTry(tried);
  }
  EXPECT_EQ(total, 5100);
}

// The buffer needs room for the length, the quotes, the dots and at most 60 bytes of the job,
// however long the job is. The result is a copy, as the buffer ends with the call.
std::string detailOf(std::string_view job) {
  char text[160];
  TextBuffer out{text};
  appendLongLineDetail(out, job);
  return std::string(text, out.used);
}

TEST(ShellStep, LongLineWarningShowsItsLengthAndHowItBegins) {
  const std::string sixty(60, 'a');
  struct Case {
    const char* what;
    std::string job;
    std::string detail;
  };
  // Replacement goes byte by byte, so the two bytes of one UTF-8 letter become two '?'. The row
  // with a NUL gives its length explicitly, or the string would end at the first 'a'.
  const Case kCases[] = {
      {"short", "echo hi", "7 bytes, \"echo hi\""},
      {"sixty bytes, all shown", sixty, "60 bytes, \"" + sixty + "\""},
      {"one more, cut", sixty + "b", "61 bytes, \"" + sixty + "...\""},
      {"control bytes", std::string("a\tb\x1b[2Jc\x7f", 9), "9 bytes, \"a?b?[2Jc?\""},
      {"a NUL byte", std::string("a\0b", 3), "3 bytes, \"a?b\""},
      {"bytes above 127, the 8-bit controls among them", "\xc3\xa9\x9b", "3 bytes, \"???\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(detailOf(c.job), c.detail);
  }
}

TEST(ShellStep, RunsTheCommandWithoutItsTrailingBlanks) {
  struct Case {
    const char* what;
    std::string text;
    int status;
  };
  const Case kCases[] = {
      {"an exit status", "exit 3", 3},
      // Blanks kept would make "exit 4   x" of a width beyond the text.
      {"trailing blanks dropped", "exit 4      ", 4},
      {"a command of the shell", "test a = a", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const ShellOutcome outcome = runShellCommand(c.text.data(), c.text.size());
    // Must hold before WEXITSTATUS is read, which means something only for a shell that exited.
    ASSERT_TRUE(WIFEXITED(outcome.status)) << outcome.status;
    EXPECT_EQ(WEXITSTATUS(outcome.status), c.status);
    EXPECT_FALSE(shellNotStarted(outcome));
  }
}

TEST(ShellStep, ShellKilledBySignalIsNotANotStartedShell) {
  // $$ is the process of the shell itself, so the signal ends the very process the runner waits
  // for, not a child of it.
  const std::string_view command = "kill -9 $$";
  const ShellOutcome outcome = runShellCommand(command.data(), command.size());
  ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.status;
  EXPECT_EQ(WTERMSIG(outcome.status), SIGKILL);
  EXPECT_FALSE(shellNotStarted(outcome));
}

TEST(ShellStep, LineTooLongForTheSystemIsNotHandedToTheShell) {
#ifndef __linux__
  GTEST_SKIP() << "the longest command line is known only on Linux (32 pages)";
#endif
  // Linux takes no single argument of 32 pages or more.
  const long page = sysconf(_SC_PAGESIZE);
  // With pages of 4096 bytes this is 5 + 131072 = 131077 bytes. Had the shell run it, "true" would
  // have given status 0, so the -1 below shows that no shell was started.
  const std::string line = "true " + std::string(static_cast<std::size_t>(page) * 32, 'x');
  const ShellOutcome outcome = runShellCommand(line.data(), line.size());
  EXPECT_EQ(outcome.status, -1);
  EXPECT_EQ(outcome.error, E2BIG);
  EXPECT_TRUE(lineTooLongForShell(outcome));
  EXPECT_FALSE(tryAgain(outcome));
}

TEST(ShellStep, NoTextIsNoCommand) {
  // A null text is turned away before its width or bytes are looked at, with an error of its own,
  // distinct from the E2BIG and ENOMEM of a line that can't be made.
  const ShellOutcome outcome = runShellCommand(nullptr, 0);
  EXPECT_EQ(outcome.status, -1);
  EXPECT_EQ(outcome.error, EINVAL);
}

}  // namespace
}  // namespace zarvo
