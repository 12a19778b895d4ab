// The fields of a history line, against values worked out by hand.

#include "history/fields.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace zarvo {
namespace {

// Runs one append function on a fresh buffer and returns what it wrote. The string is cut by
// out.used, so the text needs no closing NUL.
template <typename Append>
std::string composed(Append append) {
  char text[256];
  TextBuffer out{text};
  append(out);
  return std::string(text, out.used);
}

TEST(HistoryFields, SecondsBetweenTwoReadingsOfTheClock) {
  struct Case {
    const char* what;
    timespec from;
    timespec to;
    const char* text;
  };
  // The sub-millisecond case differs by 999'899 ns, which divides down to 0 ms; 1'999'999'999 ns
  // gives 1999 ms, so "1.999" and not "2.000". The clock that went back yields a negative
  // difference, which is clamped to zero.
  const Case kCases[] = {
      {"none", {5, 0}, {5, 0}, "0.000"},
      {"below a millisecond", {5, 100}, {5, 999'999}, "0.000"},
      {"a borrow from the seconds", {5, 900'000'000}, {7, 100'000'000}, "1.200"},
      {"rounded down", {0, 0}, {1, 999'999'999}, "1.999"},
      {"hours", {10, 0}, {10 + 7200, 5'000'000}, "7200.005"},
      {"a clock that went back counts none", {9, 0}, {8, 0}, "0.000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(composed([&](TextBuffer& out) { appendSeconds(out, c.from, c.to); }), c.text);
  }
}

TEST(HistoryFields, HowAJobEnded) {
  struct Case {
    const char* what;
    std::int32_t status;
    int error;
    std::string text;
  };
  // W_EXITCODE packs an exit status and a signal as wait reports them. The 0x80 is the core dump
  // flag, which must not change the signal number. Status 127 appears twice: with error 0 the
  // shell ran and exited so, with EAGAIN it never started. SIGRTMIN is known only at run time, so
  // that case computes its expected text.
  const Case kCases[] = {
      {"success", W_EXITCODE(0, 0), 0, "exit 0"},
      {"a failure", W_EXITCODE(3, 0), 0, "exit 3"},
      {"the highest status", W_EXITCODE(255, 0), 0, "exit 255"},
      {"a shell that ran and found no command", W_EXITCODE(127, 0), 0, "exit 127"},
      {"killed", W_EXITCODE(0, SIGKILL), 0, "signal SIGKILL (9)"},
      {"terminated", W_EXITCODE(0, SIGTERM), 0, "signal SIGTERM (15)"},
      {"a fault with a core", W_EXITCODE(0, SIGSEGV) | 0x80, 0, "signal SIGSEGV (11)"},
      {"a signal without a name", W_EXITCODE(0, SIGRTMIN + 1), 0, "signal " + std::to_string(SIGRTMIN + 1)},
      {"a line too long", -1, E2BIG, "not run (line too long for the shell)"},
      {"no storage for the line", -1, ENOMEM, "not run (out of memory)"},
      {"no shell could be started", W_EXITCODE(127, 0), EAGAIN,
       std::string("not run (shell not started: ") + strerror(EAGAIN) + ")"},
      {"system failed otherwise", -1, ECHILD, std::string("not known (") + strerror(ECHILD) + ")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(composed([&](TextBuffer& out) { appendJobEnding(out, {c.status, c.error}); }), c.text);
  }
}

}  // namespace
}  // namespace zarvo
