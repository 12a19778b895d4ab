// The README's exit statuses, and the full tables of signals and diagnostics
// in doc/guarantees.md, against the tables the code ends the process by: a
// row changed on one side only shows here.

#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "documents.hpp"
#include "runner/exit_status.hpp"

namespace zarvo {
namespace {

// The part of a failure's template that the documents quote: the channel and
// the file are filled in at run time.
constexpr std::string_view kFailureTail = ", unit %d, file %s";

TEST(ExitStatus, DocumentsHaveEveryRowOfTheHandlerTable) {
  const std::string section = docs::markdownSection(docs::readDocument(ZARVO_README), "Exit status");
  ASSERT_NE(section, "") << "no section Exit status in the README";
  const std::string signals =
      docs::markdownSection(docs::readDocument(docs::kGuaranteesPage), "Exit status and signals");
  ASSERT_NE(signals, "") << "no section Exit status and signals in " << docs::kGuaranteesPage;
  for (const SignalReport& r : kSignalReports) {
    const std::string end =
        r.end == SignalEnd::kAbort ? "ended by SIGABRT" : "status " + std::to_string(r.status);
    const std::string row = "| " + docs::signalName(r.signal) + " | `zarvo: " + r.severity + " (" +
                            std::to_string(r.number) + "): " + r.message + "` | " + end + " |";
    EXPECT_NE(signals.find(row), std::string::npos) << "the signal table of the guarantees lacks " << row;
    // ... and the status itself in the table of all statuses.
    const std::string status =
        r.end == SignalEnd::kAbort ? "| ended by SIGABRT |" : "| " + std::to_string(r.status) + " |";
    EXPECT_NE(section.find("\n" + status), std::string::npos) << "the README's status table lacks " << status;
  }
}

TEST(ExitStatus, DiagnosticsHaveARowForEveryFailureAndWarning) {
  const std::string section = docs::markdownSection(docs::readDocument(docs::kGuaranteesPage), "Diagnostics");
  ASSERT_NE(section, "") << "no section Diagnostics in " << docs::kGuaranteesPage;
  const auto expectRow = [&](std::int32_t number, const char* message) {
    const std::string text = docs::messageHead(message);
    ASSERT_NE(text, "") << "no \"" << kFailureTail << "\" at the end of " << number << ": " << message;
    const std::string row = "\n| " + std::to_string(number) + " | " + text + " | ";
    EXPECT_NE(section.find(row), std::string::npos)
        << "the Diagnostics of the guarantees lack a row for " << number << ": " << text;
  };
  for (const Failure* f : kFailures) expectRow(f->number, f->text);
  for (const Warning* w : kWarnings) expectRow(w->number, w->text);
}

}  // namespace
}  // namespace zarvo
